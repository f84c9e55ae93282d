"""kavrelin.draw: what a person reading the picture must be able to see."""

import base64
import sys
import xml.etree.ElementTree as ET

import pytest

import kavrelin
from kavrelin.drawing import LEFT_OUT_COLOUR, crop_colour

SVG = "{http://www.w3.org/2000/svg}"
ROWS = [(100, 200, 300, 600), (400, 250, 500, 550), (1500, 300, 1600, 500), (2000, 100, 2100, 200)]


@pytest.fixture
def plan():
    return kavrelin.plan(ROWS, 1920, 1080)


def rects(root):
    return [r.attrib for r in root.iter(f"{SVG}rect")]


def texts(root):
    return [t.text for t in root.iter(f"{SVG}text")]


def test_svg_shows_each_crop_its_people_and_who_is_left_out(tmp_path, plan):
    path = tmp_path / "plan.svg"
    kavrelin.draw(plan, ROWS, path)
    root = ET.parse(path).getroot()
    assert len(plan.crops) == 3
    labels = texts(root)
    assert [t for t in labels if t.startswith("crop")] == ["crop 1", "crop 2", "crop 3"]
    assert {"0 in 1", "1 in 1", "2 in 2", "3: reaches outside the image"} <= set(labels)
    outlines = [r for r in rects(root) if r.get("fill") == "none" and r.get("stroke") != "#444444"]
    assert [r["stroke"] for r in outlines] == [crop_colour(k) for k in range(3)]
    assert len({r["stroke"] for r in outlines}) == 3
    [left_out] = [r for r in rects(root) if r.get("stroke-dasharray")]
    assert left_out["stroke"] == LEFT_OUT_COLOUR and left_out["x"] == "2000"
    # The view reaches past the image's right edge to show the person outside it.
    assert float(root.get("viewBox").split()[2]) > 2100


def test_svg_embeds_the_photo(tmp_path, plan):
    Image = pytest.importorskip("PIL.Image")
    photo = tmp_path / "photo.png"
    Image.new("RGB", (1920, 1080), (0, 0, 0)).save(photo)  # upright, the plan's size: as it is
    kavrelin.draw(plan, ROWS, tmp_path / "plan.svg", image=photo)
    [image] = ET.parse(tmp_path / "plan.svg").getroot().iter(f"{SVG}image")
    assert image.get("href") == "data:image/png;base64," + base64.b64encode(
        photo.read_bytes()).decode("ascii")


def test_png_over_a_photo(tmp_path, plan):
    Image = pytest.importorskip("PIL.Image")
    photo = tmp_path / "photo.jpg"
    Image.new("RGB", (1920, 1080), (0, 0, 0)).save(photo)
    kavrelin.draw(plan, ROWS, tmp_path / "plan.png", image=photo)
    with Image.open(tmp_path / "plan.png") as picture:
        width, height = picture.size
        assert width > 1920 and height > 1080  # the margin and the person outside the image
        # The photo's black shows inside the image, away from every box.
        assert picture.getpixel((width // 2, height - 60))[:3] == (0, 0, 0)


def test_non_finite_crops_are_left_undrawn(tmp_path):
    rows = [(0, 0, float("inf"), 10), (100, 100, 200, 200)]
    p = kavrelin.plan(rows, 1920, 1080)
    kavrelin.draw(p, rows, tmp_path / "plan.svg")
    labels = texts(ET.parse(tmp_path / "plan.svg").getroot())
    assert len([t for t in labels if t.startswith("crop")]) == len(p.crops) - 1


def test_unknown_format_and_missing_pillow(tmp_path, plan, monkeypatch):
    with pytest.raises(ValueError, match=r"use \.svg, \.png or \.jpg"):
        kavrelin.draw(plan, ROWS, tmp_path / "plan.bmp")
    monkeypatch.setitem(sys.modules, "PIL", None)
    with pytest.raises(ImportError, match=r"kavrelin\[pictures\]"):
        kavrelin.draw(plan, ROWS, tmp_path / "plan.png")

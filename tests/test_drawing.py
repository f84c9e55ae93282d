"""kavrelin.draw: what a person reading the picture must be able to see."""

import base64
import itertools
import math
import sys
import xml.etree.ElementTree as ET

import pytest
from conftest import DATA, real_scenes
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import kavrelin
import kavrelin.drawing
from kavrelin.drawing import LEFT_OUT_COLOUR, crop_colour
from kavrelin.labels import Label, overlap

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
    assert {"0 in 1", "1 in 1", "2 in 2", "3: lies wholly outside the image"} <= set(labels)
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
        photo.read_bytes()
    ).decode("ascii")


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


@pytest.mark.parametrize(
    "boxes", [ROWS + [(0, 0, 10, 10)], ROWS[:3], []], ids=["one-more", "one-fewer", "none"]
)
def test_boxes_that_are_not_the_plans_are_refused(tmp_path, plan, boxes):
    with pytest.raises(
        ValueError, match=f"the plan is of 4 person boxes, and {len(boxes)} were given"
    ):
        kavrelin.draw(plan, boxes, tmp_path / "plan.svg")
    assert not (tmp_path / "plan.svg").exists()


def test_dropped_boxes_are_not_drawn_and_formats_match_the_plan(tmp_path):
    rows = [(100, 200, 200, 400, 0.9), (400, 250, 100, 300, 0.1), (1500, 300, 100, 200, 0.8)]
    p = kavrelin.plan(rows, 1920, 1080, box_format="xywh", min_score=0.5)
    kavrelin.draw(p, rows, tmp_path / "plan.svg", box_format="xywh")
    root = ET.parse(tmp_path / "plan.svg").getroot()
    people = [t for t in texts(root) if not t.startswith("crop")]
    assert sorted(people) == ["0 in 1", "2 in 2"]
    assert {"x": "1500", "width": "100"}.items() <= next(
        r for r in rects(root) if r.get("x") == "1500"
    ).items()


@pytest.mark.parametrize("format", ["svg", "png"])
def test_draw_into_a_file_object(tmp_path, plan, format):
    import io

    buffer = io.BytesIO()
    kavrelin.draw(plan, ROWS, buffer, format=format)
    kavrelin.draw(plan, ROWS, tmp_path / f"plan.{format}")
    assert buffer.getvalue() == (tmp_path / f"plan.{format}").read_bytes()
    with pytest.raises(ValueError, match="a file object needs format="):
        kavrelin.draw(plan, ROWS, io.BytesIO())


# --- Labels, colours and sizes of crowded pictures ---------------------------------------------


def crowded_scenes():
    """The real street scenes with the most people or the most crops (50 or more people, or 12
    or more crops), and line 54, whose crop labels once hid each other."""
    scenes = real_scenes("citypersons-scenes.jsonl")
    if scenes is None:
        pytest.skip(f"the real scenes are not in {DATA}")
    picked = []
    for number, scene in enumerate(scenes, start=1):
        p = kavrelin.plan(scene["boxes"], scene["width"], scene["height"])
        if len(scene["boxes"]) >= 50 or len(p.crops) >= 12 or number == 54:
            picked.append((number, scene, p))
    return picked


def overlapping_pairs(labels):
    return [(a.text, b.text) for a, b in itertools.combinations(labels, 2) if overlap(a.box, b.box)]


def check_layout(labels, plan, bounds):
    """What every picture's labels must keep: none overlaps another, all lie inside the picture,
    each crop is named once in its colour."""
    assert overlapping_pairs(labels) == []
    outside = [
        label.text
        for label in labels
        if not (
            bounds[0] <= label.box[0]
            and bounds[1] <= label.box[1]
            and label.box[2] <= bounds[2]
            and label.box[3] <= bounds[3]
        )
    ]
    assert outside == []
    crops = [(label.text, label.colour) for label in labels if label.kind == "crop"]
    assert crops == [(f"crop {k + 1}", crop_colour(k)) for k in range(len(plan.crops))]


def svg_labels(root):
    """The labels of a written SVG, read back from their background rectangles."""
    out = []
    texts_after = iter(root.iter(f"{SVG}text"))
    for r in root.iter(f"{SVG}rect"):
        kind = r.get("class", "")
        if not kind.endswith("-label"):
            continue
        kind = kind.removesuffix("-label")
        x, y, w, h = (float(r.get(k)) for k in ("x", "y", "width", "height"))
        out.append(Label(next(texts_after).text, r.get("fill"), kind, (x, y, x + w, y + h)))
    return out


@pytest.fixture(scope="module")
def crowded():
    return crowded_scenes()


def test_crowded_real_scenes_label_every_crop_with_no_overlap(tmp_path, crowded):
    pytest.importorskip("PIL")
    shown = hidden = 0
    for number, scene, p in crowded:
        path = tmp_path / f"{number}.svg"
        kavrelin.draw(p, scene["boxes"], path)
        root = ET.parse(path).getroot()
        vx, vy, vw, vh = (float(v) for v in root.get("viewBox").split())
        check_layout(svg_labels(root), p, (vx, vy, vx + vw, vy + vh))
        # More than ten crops still have as many outline colours as crops.
        outlines = [
            r["stroke"]
            for r in rects(root)
            if r.get("fill") == "none" and r.get("stroke") != "#444444"
        ]
        assert len(set(outlines)) == len(p.crops)

        labels = kavrelin.drawing.labels_of(p, scene["boxes"], raster=True)
        check_layout(labels, p, (0, 0, *png_size(root)))
        people = sum(1 for label in labels if label.kind != "crop")
        shown, hidden = shown + people, hidden + len(scene["boxes"]) - people
    # Person labels give way where they do not fit, but most people in these crowds keep theirs.
    assert shown > hidden


def png_size(svg_root):
    """A PNG has the size at which the SVG of the same plan shows."""
    return round(float(svg_root.get("width"))), round(float(svg_root.get("height")))


def test_crowded_png_draws_each_label_where_the_layout_puts_it(tmp_path, crowded):
    Image = pytest.importorskip("PIL.Image")
    for number, scene, p in sorted(crowded, key=lambda c: -len(c[1]["boxes"]))[:4]:
        path = tmp_path / f"{number}.png"
        kavrelin.draw(p, scene["boxes"], path)
        labels = kavrelin.drawing.labels_of(p, scene["boxes"], raster=True)
        with Image.open(path) as picture:
            check_layout(labels, p, (0, 0, *picture.size))
            # The corner of each label shows its colour: drawn there, and covered by nothing.
            corners = [picture.getpixel((int(label.box[0]), int(label.box[1]))) for label in labels]
        assert corners == [hex_rgb(label.colour) for label in labels]


def hex_rgb(colour):
    return tuple(int(colour[i : i + 2], 16) for i in (1, 3, 5))


# Many small people packed in a small image: more crops than there are free corners, so that
# labels must move further out or, for people, be left out.
crowds = st.lists(
    st.tuples(st.integers(0, 600), st.integers(0, 400), st.integers(4, 60), st.integers(8, 120)),
    min_size=1,
    max_size=60,
)


@settings(max_examples=25, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(crowds, st.sampled_from(["all", "crops"]))
def test_made_up_crowds_keep_labels_apart(rows, labels):
    pytest.importorskip("PIL")
    boxes = [(x, y, x + w, y + h) for x, y, w, h in rows]
    p = kavrelin.plan(boxes, 640, 480, max_crop_size=120, padding=4)
    for raster in (False, True):
        placed = kavrelin.drawing.labels_of(p, boxes, raster=raster, labels=labels)
        assert overlapping_pairs(placed) == []
        assert len([label for label in placed if label.kind == "crop"]) <= len(p.crops)
        if labels == "crops":
            assert {label.kind for label in placed} <= {"crop"}


@pytest.mark.parametrize(
    "labels, kinds",
    [
        ("all", {"crop", "person", "left-out"}),
        ("crops", {"crop"}),
        ("none", set()),
    ],
)
def test_labels_option_chooses_what_is_labelled(tmp_path, plan, labels, kinds):
    kavrelin.draw(plan, ROWS, tmp_path / "plan.svg", labels=labels)
    root = ET.parse(tmp_path / "plan.svg").getroot()
    assert {label.kind for label in svg_labels(root)} == kinds
    assert len(texts(root)) == len(svg_labels(root))
    # The outlines stay whatever the labels.
    assert len([r for r in rects(root) if r.get("fill") == "none"]) == 1 + len(plan.crops)
    pytest.importorskip("PIL")
    assert {
        label.kind for label in kavrelin.drawing.labels_of(plan, ROWS, raster=True, labels=labels)
    } == kinds


def test_an_unknown_labels_choice_is_refused(tmp_path, plan):
    with pytest.raises(ValueError, match=r"labels is one of 'all', 'crops', 'none', not 'some'"):
        kavrelin.draw(plan, ROWS, tmp_path / "plan.svg", labels="some")
    assert not (tmp_path / "plan.svg").exists()


def oklab(colour):
    """A colour "#rrggbb" in Oklab, where distance follows how different colours look."""

    def linear(c):
        return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4

    r, g, b = (linear(v / 255) for v in hex_rgb(colour))
    l = (0.4122214708 * r + 0.5363575099 * g + 0.0514003185 * b) ** (1 / 3)
    m = (0.2119034982 * r + 0.6806995451 * g + 0.1073969566 * b) ** (1 / 3)
    s = (0.0883024619 * r + 0.2817188376 * g + 0.6299787005 * b) ** (1 / 3)
    return (
        0.2104542553 * l + 0.7936177850 * m - 0.0040720468 * s,
        1.9779984951 * l - 2.4285922050 * m + 0.4505937099 * s,
        0.0259040371 * l + 0.7827717662 * m - 0.8086757660 * s,
    )


def hue_apart(colour, other):
    """Degrees between the hues of two colours."""
    _, a1, b1 = oklab(colour)
    _, a2, b2 = oklab(other)
    apart = abs(math.degrees(math.atan2(b1, a1) - math.atan2(b2, a2))) % 360
    return min(apart, 360 - apart)


def contrast_with_white(colour):
    def linear(c):
        return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4

    r, g, b = (linear(v / 255) for v in hex_rgb(colour))
    return 1.05 / (0.2126 * r + 0.7152 * g + 0.0722 * b + 0.05)


def test_crop_colours_stay_apart_past_ten_crops():
    colours = [crop_colour(k) for k in range(60)]
    assert all(len(c) == 7 and int(c[1:], 16) >= 0 for c in colours)
    distance = {
        (i, j): math.dist(oklab(colours[i]), oklab(colours[j]))
        for i, j in itertools.combinations(range(60), 2)
    }
    # Any two of the first ten differ clearly, and each crop from the eight before it (in
    # Oklab, 0.02 is a difference barely seen side by side).
    assert min(d for (i, j), d in distance.items() if j < 10) > 0.1
    assert min(d for (i, j), d in distance.items() if j - i <= 8) > 0.1
    assert min(distance.values()) > 0.02  # no colour comes back in sixty crops
    # Red is kept for the people left out; the labels' white text reads on every colour.
    assert min(math.dist(oklab(c), oklab(LEFT_OUT_COLOUR)) for c in colours) > 0.12
    assert min(hue_apart(c, LEFT_OUT_COLOUR) for c in colours) > 40  # no darker or paler red
    assert min(contrast_with_white(c) for c in colours) > 3


@pytest.mark.parametrize(
    "width, height",
    [
        (100, 80),
        (640, 480),
        (2048, 1024),
        (8000, 6000),
        (80000, 60000),
    ],
    ids=["thumbnail", "tud", "citypersons", "8000x6000", "80000x60000"],
)
def test_png_size_pens_and_type_follow_the_picture_not_the_scene(tmp_path, width, height):
    Image = pytest.importorskip("PIL.Image")
    # One person in the middle, with room around them inside their crop.
    boxes = [(width * 0.45, height * 0.3, width * 0.55, height * 0.7)]
    p = kavrelin.plan(boxes, width, height, max_crop_size=width, padding=max(1, width // 20))
    kavrelin.draw(p, boxes, tmp_path / "plan.png")
    labels = kavrelin.drawing.labels_of(p, boxes, raster=True)
    with Image.open(tmp_path / "plan.png") as picture:
        longest = max(picture.size)
        # Never larger than 4096 pixels, never so small that a label cannot be read.
        assert 512 <= longest <= 4096
        check_layout(labels, p, (0, 0, *picture.size))
        assert {label.kind for label in labels} == {"crop", "person"}
        for label in labels:
            assert 16 <= label.box[3] - label.box[1] <= max(24, longest / 40)
        # Across the middle row: the image's outline, then the crop's, then the person's.
        row = [picture.getpixel((x, picture.size[1] // 2)) for x in range(picture.size[0])]
        runs = [(colour, len(list(group))) for colour, group in itertools.groupby(row)]
        outline = [n for colour, n in runs if colour == hex_rgb("#444444")][0]
        crop, person = [n for colour, n in runs if colour == hex_rgb(crop_colour(0))][:2]
        assert 1 <= person <= outline < crop
        assert longest / 400 <= crop <= max(3, longest / 200)

"""The plan record that every command writes and reads, and the package's part in batches: boxes
with a NaN coordinate, values kept in range, photos read without surprises."""

import io
import json
import math
import warnings

import numpy as np
import pytest

import kavrelin
from kavrelin.cli import main
from kavrelin.photos import photo_size

Image = pytest.importorskip("PIL.Image")


def write(path, lines):
    path.write_text("".join(json.dumps(x) + "\n" for x in lines))
    return path


def read(path):
    return [json.loads(line) for line in path.read_text().splitlines()]


def photo(path, width=640, height=480, **save):
    x = np.linspace(0, 255, width, dtype=np.uint8)[None, :].repeat(height, 0)
    Image.fromarray(np.stack([x, x, x], axis=2)).save(path, **save)
    return path


SCENE = {
    "image": "a.png",
    "width": 640,
    "height": 480,
    "max_crop_size": 300,
    "boxes": [[100, 100, 200, 300], [420, 80, 520, 400]],
}


@pytest.mark.parametrize(
    "name",
    ["line", "crops", "members", "rect", "output", "pictures", "left_out", "crop_ids", "written"],
)
def test_a_scene_field_of_any_name_is_kept_as_given(tmp_path, name):
    (tmp_path / "photos").mkdir()
    photo(tmp_path / "photos" / "a.png")
    scenes = write(tmp_path / "s.jsonl", [{**SCENE, name: "mine", "sequence": "s", "frame": 1}])
    for args, out in (
        (["plan", "-o"], "p.jsonl"),
        (["video", "--fps", "25", "-o"], "v.jsonl"),
        (["crop", "--images", str(tmp_path / "photos"), "--output"], "c"),
    ):
        assert main([args[0], str(scenes), *args[1:], str(tmp_path / out)]) == 0
        path = tmp_path / out / "manifest.jsonl" if out == "c" else tmp_path / out
        [record] = read(path)
        assert record[name] == "mine" and record["kavrelin"]["line"] == 1
        # and kavrelin's own values are all there, whatever the scene's fields are named
        assert {"crops", "members", "left_out", "dropped", "boxes"} <= record["kavrelin"].keys()


def test_every_command_reads_the_records_of_the_others(tmp_path, capsys):
    (tmp_path / "photos").mkdir()
    photo(tmp_path / "photos" / "a.png")
    scenes = write(tmp_path / "s.jsonl", [{**SCENE, "sequence": "s", "frame": 1}])
    assert main(["video", str(scenes), "--fps", "25", "-o", str(tmp_path / "v.jsonl")]) == 0
    [record] = read(tmp_path / "v.jsonl")
    # Crops moved by hand are cut and drawn as they stand, not planned again.
    record["kavrelin"]["crops"] = [[0, 0, 64, 64], [300, 200, 400, 300]]
    record["kavrelin"]["members"] = [[], []]
    record["kavrelin"]["left_out"] = [
        {"index": 0, "reason": "moved"},
        {"index": 1, "reason": "moved"},
    ]
    moved = write(tmp_path / "moved.jsonl", [record])
    out = tmp_path / "out"
    assert (
        main(["crop", str(moved), "--images", str(tmp_path / "photos"), "--output", str(out)]) == 0
    )
    [cut] = read(out / "manifest.jsonl")
    assert [p["rect"] for p in cut["kavrelin"]["pictures"]] == [
        [0, 0, 64, 64],
        [300, 200, 400, 300],
    ]
    # The manifest's line is a plan record too: drawn with its own crops, and cut again as is.
    (tmp_path / "m.json").write_text(json.dumps(cut))
    assert main(["draw", str(tmp_path / "m.json"), "-o", str(tmp_path / "m.svg")]) == 0
    assert "2 crops, 2 left out" in capsys.readouterr().out
    assert (
        main(
            [
                "crop",
                str(out / "manifest.jsonl"),
                "--images",
                str(tmp_path / "photos"),
                "--output",
                str(tmp_path / "again"),
            ]
        )
        == 0
    )
    [again] = read(tmp_path / "again" / "manifest.jsonl")
    assert [p["rect"] for p in again["kavrelin"]["pictures"]] == [
        [0, 0, 64, 64],
        [300, 200, 400, 300],
    ]
    # A plan written without its boxes cannot be drawn, and says so.
    (tmp_path / "bare.json").write_text(kavrelin.plan(SCENE["boxes"], 640, 480).to_json())
    assert main(["draw", str(tmp_path / "bare.json"), "-o", str(tmp_path / "b.svg")]) == 1
    assert "a plan without its boxes" in capsys.readouterr().err


def test_crop_reads_standard_input(tmp_path, monkeypatch):
    (tmp_path / "photos").mkdir()
    photo(tmp_path / "photos" / "a.png")
    monkeypatch.setattr(
        "sys.stdin", io.TextIOWrapper(io.BytesIO((json.dumps(SCENE) + "\n").encode()))
    )
    assert (
        main(["crop", "-", "--images", str(tmp_path / "photos"), "--output", str(tmp_path / "out")])
        == 0
    )
    assert len(read(tmp_path / "out" / "manifest.jsonl")[0]["kavrelin"]["pictures"]) == 2


@pytest.mark.parametrize(
    "box_format, nan_box", [("xyxy", (math.nan, 0, 100, 100)), ("xywh", (0, math.nan, 100, 100))]
)
def test_a_box_with_a_nan_coordinate_moves_nobody_elses_crop(box_format, nan_box):
    alone = kavrelin.plan([(0, 0, 40, 40)], 1000, 1000, max_crop_size=200, box_format=box_format)
    both = kavrelin.plan(
        [nan_box, (0, 0, 40, 40)], 1000, 1000, max_crop_size=200, box_format=box_format
    )
    assert both.crops == alone.crops and both.members == ((1,),)
    assert both.left_out == (kavrelin.LeftOut(0, "has a NaN coordinate"),)
    [many] = kavrelin.plan_many(
        [{"width": 1000, "height": 1000, "boxes": [nan_box, (0, 0, 40, 40)], "max_crop_size": 200}],
        box_format=box_format,
    )
    assert many == both


@pytest.mark.parametrize(
    "dtype, low, high",
    [(np.float32, 0.0, 1.0), (np.float64, -1.0, 1.0), (np.uint16, 100, 60000), (np.uint8, 20, 200)],
)
def test_crop_images_keeps_an_arrays_values_within_its_range(dtype, low, high):
    # Sharp edges, where Lanczos overshoots most.
    a = np.full((200, 200, 3), low, dtype=dtype)
    a[:, ::7] = high
    a[::5, :] = high
    plan = kavrelin.plan([(20, 20, 120, 170)], 200, 200, padding=0)
    [picture] = kavrelin.crop_images(a, plan, size=(41, 41))
    assert picture.dtype == dtype and picture.min() >= low and picture.max() <= high
    if a.dtype.kind == "f":  # a NaN of the photo does not spread its range to the rest
        a[60, 60] = np.nan
        [picture] = kavrelin.crop_images(a, plan, size=(41, 41))
        assert np.nanmin(picture) >= low and np.nanmax(picture) <= high
        assert np.isfinite(picture).mean() > 0.5


def test_photos_are_read_without_surprises(tmp_path):
    # Orientation from an eXIf chunk after the pixels, read without decoding them.
    exif = Image.Exif()
    exif[0x0112] = 6  # turned a quarter: the upright photo is 48 x 64
    path = tmp_path / "turned.png"
    Image.new("RGB", (64, 48)).save(path, exif=exif.tobytes())
    data = path.read_bytes()
    at = data.index(b"eXIf") - 4
    length = int.from_bytes(data[at : at + 4], "big")
    chunk = data[at : at + 12 + length]
    path.write_bytes(data[:at] + data[at + 12 + length : -12] + chunk + data[-12:])
    with Image.open(path) as raw:
        assert "exif" not in raw.info  # Pillow alone would decode the pixels to find it
    from PIL import ImageFile

    loads = ImageFile.ImageFile.load
    ImageFile.ImageFile.load = None  # any decode fails
    try:
        assert photo_size(path) == (48, 64)
    finally:
        ImageFile.ImageFile.load = loads
    # A truncated file's message names it.
    cut = tmp_path / "cut.png"
    noise = np.random.default_rng(1).integers(0, 255, (480, 640, 3), dtype=np.uint8)
    Image.fromarray(noise).save(tmp_path / "full.png")
    cut.write_bytes((tmp_path / "full.png").read_bytes()[:20000])
    plan = kavrelin.plan([(10, 10, 100, 100)], 640, 480)
    with pytest.raises(kavrelin.PhotoError, match='"[^"]*cut.png": cannot be decoded'):
        kavrelin.crop_images(cut, plan)
    # Corrupt EXIF: Pillow's warnings become one of ours, naming the photo.
    broken = Image.Exif()
    broken[0x0112] = 1
    broken[0x010E] = "x" * 50
    photo(tmp_path / "exif.jpg", exif=broken.tobytes()[:30])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        kavrelin.crop_images(tmp_path / "exif.jpg", plan)
    assert [w.category for w in caught] == [kavrelin.PhotoWarning]
    assert "exif.jpg" in str(caught[0].message) and "\n" not in str(caught[0].message)


@pytest.mark.parametrize(
    "options, message",
    [
        ({"classes": 0}, "classes is a collection"),
        ({"normalized": "yes"}, "normalized is True"),
        ({"min_score": "0.5"}, "min_score is a number"),
    ],
)
def test_bad_argument_types_are_type_errors(options, message):
    with pytest.raises(TypeError, match=message):
        kavrelin.plan([(1, 2, 3, 4, 0.9, 0)], 10, 10, **options)


def test_a_plan_records_own_field_never_takes_kavrelins_value():
    # A plan line read back (by crop or draw) and written again keeps both: its own "members"
    # outside, kavrelin's members inside.
    from kavrelin import records

    line = {
        "members": "mine",
        "kavrelin": {
            "line": 1,
            "width": 640,
            "height": 480,
            "crops": [[0, 0, 100, 100]],
            "members": [[0]],
            "left_out": [],
            "dropped": [],
            "boxes": [[10, 10, 50, 90]],
        },
    }
    plan, boxes = records.read_plan(line)
    again = records.plan_record(plan, 1, boxes, records.own_fields(line))
    assert again == line

"""kavrelin crop: a folder of photos and their boxes in, picture files and a manifest out; and
the scene's own fields kept by kavrelin plan."""

import json
import sys

import numpy as np
import pytest
from conftest import make_photo
from conftest import photo_scene as scene

import kavrelin
from kavrelin.cli import main

Image = pytest.importorskip("PIL.Image")


def write_lines(path, lines):
    path.write_text("".join((x if isinstance(x, str) else json.dumps(x)) + "\n" for x in lines))
    return path


def manifest(out):
    """One entry per picture: the record's own fields, its line and the crop's members beside
    what the manifest lists of the picture."""
    entries = []
    for line in (out / "manifest.jsonl").read_text().splitlines():
        record = json.loads(line)
        ours = record.pop("kavrelin")
        for picture in ours["pictures"]:
            entries.append(
                {
                    **record,
                    "line": ours["line"],
                    "members": ours["members"][picture["crop"] - 1],
                    **picture,
                }
            )
    return entries


@pytest.fixture
def photos(tmp_path):
    root = tmp_path / "photos"
    make_photo(root / "a" / "x.png", shade=10)
    make_photo(root / "b" / "x.png", shade=200)  # the same name in another folder
    make_photo(root / "a" / "x.jpg", shade=90)  # and the same stem
    return root


def test_a_folder_of_photos_gives_pictures_and_a_manifest(tmp_path, photos, capsys):
    scenes = write_lines(
        tmp_path / "s.jsonl",
        [scene("a/x.png", frame=1), scene("b/x.png", frame=2), scene("a/x.jpg", frame=3)],
    )
    out = tmp_path / "out"
    assert (
        main(
            ["crop", str(scenes), "--images", str(photos), "--output", str(out), "--size", "128x96"]
        )
        == 0
    )
    records = manifest(out)
    assert [(r["line"], r["frame"], r["crop"]) for r in records] == [
        (1, 1, 1),
        (1, 1, 2),
        (2, 2, 1),
        (2, 2, 2),
        (3, 3, 1),
        (3, 3, 2),
    ]
    outputs = [r["output"] for r in records]
    assert outputs == [
        "a/x.png.line1-1.png",
        "a/x.png.line1-2.png",
        "b/x.png.line2-1.png",
        "b/x.png.line2-2.png",
        "a/x.jpg.line3-1.jpg",
        "a/x.jpg.line3-2.jpg",
    ]
    plan = kavrelin.plan(scene("")["boxes"], 640, 480, max_crop_size=300)
    for r in records:
        with Image.open(out / r["output"]) as picture:
            assert picture.size == (128, 96) == tuple(r["size"])
            # The blue channel tells the photos apart: each picture comes from its own.
            shade = {"a/x.png": 10, "b/x.png": 200, "a/x.jpg": 90}[r["image"]]
            assert abs(np.asarray(picture)[..., 2].astype(int).mean() - shade) < 4
        assert r["members"] == list(plan.members[r["crop"] - 1])
        x1, y1, x2, y2 = r["rect"]
        assert abs((x2 - x1) * 96 - (y2 - y1) * 128) <= 48  # 4:3 to the nearest pixel
    assert "6 pictures" in capsys.readouterr().err


def test_an_interrupted_batch_goes_on_and_its_manifest_is_whole(tmp_path, photos, capsys):
    scenes = write_lines(tmp_path / "s.jsonl", [scene("a/x.png"), scene("b/x.png")])
    out = tmp_path / "out"
    args = ["crop", str(scenes), "--images", str(photos), "--output", str(out)]
    assert main(args) == 0
    first = manifest(out)
    assert [r["written"] for r in first] == [True] * 4
    (out / "b" / "x.png.line2-2.png").unlink()  # interrupted before the last picture
    assert main(args) == 0
    again = manifest(out)
    assert [r["written"] for r in again] == [False, False, False, True]

    def without_written(records):
        return [{k: v for k, v in r.items() if k != "written"} for r in records]

    assert without_written(again) == without_written(first)
    # A file that is not as the manifest lists it is not ours: it is kept, and its line fails,
    # until --overwrite replaces it.
    other = (out / "a" / "x.png.line1-2.png").read_bytes()
    (out / "a" / "x.png.line1-1.png").write_bytes(other)
    assert main(args) == 1
    assert "not written by kavrelin" in capsys.readouterr().err
    assert (out / "a" / "x.png.line1-1.png").read_bytes() == other
    # The line's earlier record stays, with only the picture still on disk as it lists it.
    assert [(r["line"], r["crop"]) for r in manifest(out)] == [(1, 2), (2, 1), (2, 2)]
    assert main(args + ["--overwrite"]) == 0
    assert manifest(out)[0]["size"] == first[0]["size"]
    assert all(r["written"] for r in manifest(out))


def test_plan_records_are_cut_as_they_stand(tmp_path, photos):
    scenes = write_lines(tmp_path / "s.jsonl", [scene("a/x.png", sequence="walk", frame=7)])
    assert (
        main(["plan", str(scenes), "-o", str(tmp_path / "plans.jsonl"), "--max-crop-size", "300"])
        == 0
    )
    [record] = [json.loads(x) for x in (tmp_path / "plans.jsonl").read_text().splitlines()]
    assert (record["image"], record["sequence"], record["frame"]) == ("a/x.png", "walk", 7)
    assert "max_crop_size" not in record and "boxes" in record["kavrelin"]
    record["kavrelin"]["crops"] = [[0, 0, 64, 64]]  # as a stabiliser might move them
    record["kavrelin"]["members"] = [[0]]
    write_lines(tmp_path / "plans.jsonl", [record])
    out = tmp_path / "out"
    assert (
        main(["crop", str(tmp_path / "plans.jsonl"), "--images", str(photos), "--output", str(out)])
        == 0
    )
    [r] = manifest(out)
    assert (r["rect"], r["size"], r["sequence"], r["frame"], r["line"]) == (
        [0, 0, 64, 64],
        [64, 64],
        "walk",
        7,
        1,
    )


@pytest.mark.parametrize(
    "line, message",
    [
        ("{not json", "not JSON"),
        ({"width": 640, "height": 480, "boxes": []}, "no 'image' field"),
        (scene("/etc/passwd"), "not a path relative"),
        (scene("../outside.png"), "outside the photos folder"),
        (scene("a/missing.png"), "No such file"),
        (scene("bad/not-an-image.png"), "not an image"),
        (scene("bad/truncated.jpg"), "cannot be decoded"),
        (scene("a/x.png", width=320, height=240), "the photo is 640 x 480, its scene 320 x 240"),
        (scene("a/x.png", boxes=[[1, 2, 3]]), "box 0"),
    ],
    ids=[
        "json",
        "no-image",
        "absolute",
        "climbs-out",
        "missing",
        "not-an-image",
        "truncated",
        "size",
        "bad-box",
    ],
)
def test_a_bad_line_is_one_message_and_the_others_are_cut(tmp_path, photos, capsys, line, message):
    make_photo(tmp_path / "outside.png")
    (photos / "bad").mkdir()
    (photos / "bad" / "not-an-image.png").write_text("hello")
    make_photo(photos / "bad" / "full.jpg")
    (photos / "bad" / "truncated.jpg").write_bytes(
        (photos / "bad" / "full.jpg").read_bytes()[:2000]
    )
    scenes = write_lines(tmp_path / "s.jsonl", [scene("a/x.png"), line, scene("b/x.png")])
    out = tmp_path / "out"
    assert main(["crop", str(scenes), "--images", str(photos), "--output", str(out)]) == 1
    err = capsys.readouterr().err.splitlines()
    [problem] = [e for e in err if e.startswith(f"{scenes}:")]
    assert problem.startswith(f"{scenes}:2: ") and message in problem
    assert "kavrelin crop: 1 line not cut" in err
    assert sorted({r["line"] for r in manifest(out)}) == [1, 3]
    leftovers = [p for p in out.rglob("*") if p.name.startswith(".")]
    assert leftovers == [] and not (tmp_path / "out.png-1.png").exists()


def test_on_error_stop_and_jobs(tmp_path, photos, capsys):
    lines = [scene("a/x.png"), scene("b/x.png"), scene("a/x.jpg")] * 3
    scenes = write_lines(tmp_path / "s.jsonl", lines)
    one, two = tmp_path / "one", tmp_path / "two"
    assert main(["crop", str(scenes), "--images", str(photos), "--output", str(one)]) == 0
    assert (
        main(["crop", str(scenes), "--images", str(photos), "--output", str(two), "--jobs", "2"])
        == 0
    )
    assert (one / "manifest.jsonl").read_text().replace("true", "false") == (
        two / "manifest.jsonl"
    ).read_text().replace("true", "false")
    for r in manifest(one):
        assert (one / r["output"]).read_bytes() == (two / r["output"]).read_bytes()
    broken = write_lines(
        tmp_path / "b.jsonl", [scene("a/x.png"), scene("nope.png"), scene("b/x.png")]
    )
    stop = tmp_path / "stop"
    assert (
        main(
            [
                "crop",
                str(broken),
                "--images",
                str(photos),
                "--output",
                str(stop),
                "--on-error",
                "stop",
            ]
        )
        == 1
    )
    assert {r["line"] for r in manifest(stop)} == {1} and not (stop / "b").exists()


def test_one_scene_and_one_photo(tmp_path, photos, capsys):
    path = tmp_path / "scene.json"
    path.write_text(json.dumps(scene("ignored.png"), indent=2))
    out = tmp_path / "out"
    assert (
        main(
            [
                "crop",
                str(path),
                "--image",
                str(photos / "a" / "x.jpg"),
                "--output",
                str(out),
                "--max-side",
                "50",
                "--format",
                "webp",
                "--quality",
                "60",
            ]
        )
        == 0
    )
    records = manifest(out)
    assert [r["output"] for r in records] == ["x.jpg.line1-1.webp", "x.jpg.line1-2.webp"]
    for r in records:
        with Image.open(out / r["output"]) as picture:
            assert picture.format == "WEBP" and max(picture.size) == 50


@pytest.mark.parametrize(
    "args, message",
    [
        (["--size", "512"], "WIDTHxHEIGHT"),
        (["--size", "0x5"], "WIDTHxHEIGHT"),
        (["--max-side", "-3"], "positive integer"),
        (["--quality", "0"], "1 to 100"),
        (["--jobs", "-1"], "0 (one worker per core) or more"),
    ],
)
def test_refused_options_are_usage_errors(tmp_path, capsys, args, message):
    with pytest.raises(SystemExit) as exit:
        main(["crop", "s.jsonl", "--images", ".", "--output", str(tmp_path)] + args)
    assert exit.value.code == 2 and message in capsys.readouterr().err


@pytest.mark.parametrize(
    "args, message",
    [
        ([], "give --images DIR"),
        (["--images", ".", "--image", "x.png"], "give --images DIR"),
        (["--images", ".", "--size", "5x5", "--max-side", "5"], "not both"),
    ],
)
def test_conflicting_options(tmp_path, capsys, args, message):
    assert main(["crop", "s.jsonl", "--output", str(tmp_path)] + args) == 2
    assert message in capsys.readouterr().err


def test_plan_many_and_plan_keep_the_scene_fields(tmp_path):
    scenes = [
        {
            "id": "frame-9",
            "sequence": "TUD",
            "frame": 9,
            "width": 640,
            "height": 480,
            "boxes": [[10, 10, 50, 100]],
            "padding": 5,
        }
    ]
    [p] = kavrelin.plan_many(scenes, jobs=1)
    assert dict(p.fields) == {"id": "frame-9", "sequence": "TUD", "frame": 9}
    with pytest.raises(TypeError):
        p.fields["id"] = "other"  # read-only
    back = kavrelin.Plan.from_json(p.to_json())
    assert back == p and dict(back.fields) == dict(p.fields)
    [in_workers] = kavrelin.plan_many(scenes, jobs=2)
    assert in_workers == p


def test_without_pillow_it_says_how_to_install_it_and_writes_nothing(tmp_path, monkeypatch, capsys):
    scenes = write_lines(tmp_path / "s.jsonl", [scene("a/x.png")])
    monkeypatch.setitem(sys.modules, "PIL", None)  # import PIL now fails
    out = tmp_path / "out"
    (tmp_path / "photos").mkdir()
    assert (
        main(["crop", str(scenes), "--images", str(tmp_path / "photos"), "--output", str(out)]) == 1
    )
    assert "pip install 'kavrelin[pictures]'" in capsys.readouterr().err
    assert not out.exists()


@pytest.mark.parametrize("size, status", [("100x100", 0), ("640x480", 0), ("641x480", 2)])
def test_max_pixels_is_a_limit_at_exactly_its_value(tmp_path, photos, capsys, size, status):
    # The photo is 640 x 480, exactly the limit: it is cut, as is a picture of its size.
    scenes = tmp_path / "s.jsonl"
    scenes.write_text(json.dumps(scene("a/x.png")) + "\n")
    assert (
        main(
            [
                "crop",
                str(scenes),
                "--images",
                str(photos),
                "--output",
                str(tmp_path / "out"),
                "--size",
                size,
                "--max-pixels",
                str(640 * 480),
            ]
        )
        == status
    )
    if status:
        assert "more than the limit of 307,200 (--max-pixels raises it)" in capsys.readouterr().err


def test_a_photo_of_nobody_is_said_and_the_others_are_cut(tmp_path, photos, capsys):
    nobody = {**scene("b/x.png"), "boxes": []}
    scenes = write_lines(tmp_path / "s.jsonl", [scene("a/x.png"), nobody])
    out = tmp_path / "out"
    assert (
        main(
            ["crop", str(scenes), "--images", str(photos), "--output", str(out), "--size", "128x96"]
        )
        == 0
    )
    warned = [line for line in capsys.readouterr().err.splitlines() if "nobody to crop" in line]
    assert warned == [f"{scenes}:2: warning: nobody to crop here, so no picture"]
    assert {r["line"] for r in manifest(out)} == {1}

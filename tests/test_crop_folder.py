"""kavrelin.crop_folder, the crop folder from Python: the same folder as `kavrelin crop`."""

import json

import pytest

import kavrelin
from kavrelin.cli import main

Image = pytest.importorskip("PIL.Image")


@pytest.fixture
def photos(tmp_path):
    folder = tmp_path / "photos"
    folder.mkdir()
    for name, colour in (("a.png", (200, 40, 40)), ("b.jpg", (40, 200, 40))):
        picture = Image.new("RGB", (320, 200), colour)
        picture.paste((20, 20, 20), (50, 40, 120, 180))
        picture.save(folder / name)
    return folder


SCENES = [
    {"image": "a.png", "width": 320, "height": 200, "boxes": [[50, 40, 120, 180]], "id": 1},
    {
        "image": "b.jpg",
        "width": 320,
        "height": 200,
        "boxes": [[10, 10, 60, 90], [250, 20, 300, 190]],
        "max_crop_size": 120,
    },
    {"image": "missing.png", "width": 320, "height": 200, "boxes": [[1, 2, 30, 40]]},
]


def folder_bytes(folder):
    return {
        p.relative_to(folder).as_posix(): p.read_bytes()
        for p in sorted(folder.rglob("*"))
        if p.is_file()
    }


@pytest.mark.parametrize("as_text", [False, True], ids=["mappings", "json-lines"])
def test_the_folder_is_the_commands_byte_for_byte(tmp_path, photos, as_text):
    lines = tmp_path / "scenes.jsonl"
    lines.write_text("".join(json.dumps(s) + "\n" for s in SCENES))
    assert (
        main(
            [
                "crop",
                str(lines),
                "--images",
                str(photos),
                "--output",
                str(tmp_path / "command"),
                "--max-side",
                "90",
            ]
        )
        == 1
    )  # the missing photo
    told = []
    scenes = [json.dumps(s) for s in SCENES] if as_text else SCENES
    report = kavrelin.crop_folder(
        scenes, tmp_path / "library", images=photos, max_side=90, on_line=told.append
    )
    assert folder_bytes(tmp_path / "library") == folder_bytes(tmp_path / "command")
    assert (report.written, report.kept, report.failed) == (3, 0, 1)
    assert report.manifest == tmp_path / "library" / "manifest.jsonl"
    assert [(r.number, r.error is None) for r in told] == [(1, True), (2, True), (3, False)]
    again = kavrelin.crop_folder(scenes, tmp_path / "library", images=photos, max_side=90)
    assert (again.written, again.kept, again.failed) == (0, 3, 1)
    kept = folder_bytes(tmp_path / "library")
    assert kept.pop("manifest.jsonl").count(b'"written":false') == 3
    assert kept == {
        k: v for k, v in folder_bytes(tmp_path / "command").items() if k != "manifest.jsonl"
    }


def test_a_folder_held_by_another_run_is_refused(tmp_path, photos):
    from kavrelin.output_folder import OutputFolder

    held = OutputFolder(str(tmp_path / "out"))
    try:
        with pytest.raises(kavrelin.FolderError, match="another kavrelin crop is writing"):
            kavrelin.crop_folder(SCENES[:1], tmp_path / "out" / "inner", images=photos)
    finally:
        held.close()


@pytest.mark.parametrize(
    "options, message",
    [
        ({}, "give images"),
        ({"images": "x", "image": "y"}, "give images"),
        ({"images": "x", "size": (10, 10), "max_side": 5}, "size or max_side"),
        ({"images": "x", "manifest": "../manifest.jsonl"}, "file name inside output"),
        ({"images": "x", "manifest": ".kavrelin-journal.jsonl"}, "file name inside output"),
    ],
)
def test_refused_options(tmp_path, options, message):
    with pytest.raises(ValueError, match=message):
        kavrelin.crop_folder(SCENES, tmp_path / "out", **options)


def test_overwrite_never_replaces_a_photo_inside_the_photos_folder(photos):
    mine = photos / "a.png.line1-1.png"
    mine.write_bytes(b"the user's own")
    told = []
    report = kavrelin.crop_folder(
        SCENES[:1], photos, images=photos, overwrite=True, on_line=told.append
    )
    assert report.failed == 1 and "was not written by kavrelin" in told[0].error
    assert mine.read_bytes() == b"the user's own"


@pytest.mark.parametrize("jobs", [1, 2])
def test_a_stop_ends_the_run_before_the_next_line_with_the_folder_true(tmp_path, photos, jobs):
    import threading

    scenes = [{**SCENES[n % 2], "id": n} for n in range(6)]
    stop, told = threading.Event(), []

    def on_line(result):
        told.append(result.number)
        if result.number == 2:
            stop.set()

    with pytest.raises(KeyboardInterrupt):
        kavrelin.crop_folder(
            scenes, tmp_path / "out", images=photos, jobs=jobs, on_line=on_line, stop=stop
        )
    assert told == [1, 2]
    manifest = [
        json.loads(line) for line in (tmp_path / "out" / "manifest.jsonl").read_text().splitlines()
    ]
    assert [r["kavrelin"]["line"] for r in manifest] == [1, 2]
    listed = {p["output"] for r in manifest for p in r["kavrelin"]["pictures"]}
    assert {p.name for p in (tmp_path / "out").iterdir()} == listed | {"manifest.jsonl"}
    report = kavrelin.crop_folder(scenes, tmp_path / "out", images=photos)
    assert (report.kept, report.failed) == (len(listed), 0) and report.written > 0

"""What runs leave on disk besides their results: a rerun removes only the pictures that are
still as kavrelin wrote them, a picture is known to the journal before it can be seen under its
name, and pictures and videos get the permissions of the umask."""

import errno
import json
import os

import pytest
from conftest import make_photo
from conftest import photo_scene as scene

from kavrelin.cli import main

Image = pytest.importorskip("PIL.Image")
JOURNAL = ".kavrelin-journal.jsonl"
TWO = ((100, 100, 200, 300), (420, 80, 520, 400))
ONE = ((100, 100, 200, 300),)


def listed(out):
    """The pictures the manifest lists, by name."""
    return {
        p["output"]
        for line in (out / "manifest.jsonl").read_text().splitlines()
        for p in json.loads(line)["kavrelin"]["pictures"]
    }


def on_disk(out):
    return {str(p.relative_to(out)) for p in out.rglob("*.png")}


@pytest.fixture
def folder(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    make_photo(tmp_path / "photos" / "a.png")
    make_photo(tmp_path / "photos" / "day" / "b.png", shade=80)
    return tmp_path


def crop(lines, *more):
    with open("s.jsonl", "w") as f:
        f.write("".join(json.dumps(line) + "\n" for line in lines))
    return main(["crop", "s.jsonl", "--images", "photos", "--output", "out", *more])


@pytest.mark.parametrize("image", ["a.png", "day/b.png"])
@pytest.mark.parametrize(
    "theirs", [None, b"the user's own picture", b""], ids=["ours", "replaced", "emptied"]
)
def test_a_rerun_with_fewer_crops_removes_only_pictures_still_as_written(
    folder, capsys, image, theirs
):
    assert crop([scene(image, boxes=TWO)]) == 0
    first = sorted(listed(folder / "out"))
    assert len(first) == 2
    dropped = folder / "out" / first[1]
    if theirs is not None:
        dropped.write_bytes(theirs)  # no longer as kavrelin wrote it: the user's now
    assert crop([scene(image, boxes=ONE)]) == 0, capsys.readouterr().err
    assert listed(folder / "out") == {first[0]}
    if theirs is None:
        assert on_disk(folder / "out") == {first[0]}
    else:
        assert dropped.read_bytes() == theirs


def test_a_rerun_after_a_kill_removes_only_journaled_pictures_still_as_written(folder):
    # A killed run's pictures are known from the journal alone; one of them replaced since.
    assert crop([scene("a.png", boxes=TWO)]) == 0
    pictures = sorted(listed(folder / "out"))
    manifest = folder / "out" / "manifest.jsonl"
    with open(folder / "out" / JOURNAL, "w") as journal:
        for line in manifest.read_text().splitlines():
            for picture in json.loads(line)["kavrelin"]["pictures"]:
                journal.write(json.dumps({"line": 1, **picture}) + "\n")
    manifest.unlink()
    (folder / "out" / pictures[1]).write_bytes(b"mine")
    assert crop([scene("a.png", boxes=ONE)]) == 0
    assert (folder / "out" / pictures[1]).read_bytes() == b"mine"
    assert on_disk(folder / "out") == set(pictures)


def test_a_picture_that_cannot_be_journaled_is_never_seen(folder, capsys, monkeypatch):
    # A full disk as the journal is appended: the picture must not appear under its name, or
    # the next run would take it for the user's own file.
    real_open = os.open

    def journal_full(path, flags, *args, **kwargs):
        if os.fspath(path).endswith(JOURNAL) and flags & os.O_APPEND:
            raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC), os.fspath(path))
        return real_open(path, flags, *args, **kwargs)

    monkeypatch.setattr(os, "open", journal_full)
    assert crop([scene("a.png", boxes=TWO)]) == 1
    assert "No space left on device" in capsys.readouterr().err
    assert on_disk(folder / "out") == set()
    monkeypatch.setattr(os, "open", real_open)
    assert crop([scene("a.png", boxes=TWO)]) == 0, capsys.readouterr().err
    assert on_disk(folder / "out") == listed(folder / "out") and len(listed(folder / "out")) == 2


@pytest.mark.parametrize("mask", [0o022, 0o027, 0o077])
@pytest.mark.parametrize("crops", ["one", "all"])
def test_videos_get_the_permissions_of_the_umask(tmp_path, mask, crops):
    pytest.importorskip("av")
    from test_paths import tiny_video

    import kavrelin

    entries = tiny_video(tmp_path / "in.mp4")
    old = os.umask(mask)
    try:
        written = kavrelin.reframe(
            tmp_path / "in.mp4",
            tmp_path / "out.mp4",
            size=(32, 48),
            detections=entries,
            crops=crops,
            min_length=0,
            find_cuts=False,
        )
    finally:
        os.umask(old)
    assert written
    assert {w.path.stat().st_mode & 0o777 for w in written} == {0o666 & ~mask}


@pytest.mark.parametrize("mask", [0o022, 0o077])
def test_pictures_and_manifest_get_the_permissions_of_the_umask(folder, mask):
    old = os.umask(mask)
    try:
        assert crop([scene("a.png", boxes=TWO)]) == 0
    finally:
        os.umask(old)
    out = folder / "out"
    modes = {p.stat().st_mode & 0o777 for p in [*out.rglob("*.png"), out / "manifest.jsonl"]}
    assert modes == {0o666 & ~mask}

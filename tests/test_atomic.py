"""The one writer of files (kavrelin.atomic) and what goes through it: pictures, plans and
videos appear whole, flushed to disk before the rename that shows them and with their folder
flushed after it; a file replaced keeps its permissions, a new one gets the umask's."""

import os
import stat

import pytest
from conftest import make_photo, photo_scene

import kavrelin
from kavrelin import atomic
from kavrelin.cli import main

Image = pytest.importorskip("PIL.Image")


def _save_image(tmp_path):
    kavrelin.save_image(Image.new("RGB", (8, 8)), tmp_path / "out.png", overwrite=True)
    return tmp_path / "out.png"


def _plan_output(tmp_path):
    scenes = tmp_path / "scenes.jsonl"
    scenes.write_text(kavrelin.planning.json_encoder().encode(photo_scene("a.png")) + "\n")
    assert main(["plan", str(scenes), "-o", str(tmp_path / "plans.jsonl")]) == 0
    return tmp_path / "plans.jsonl"


def _reframe(tmp_path):
    pytest.importorskip("av")
    from test_reframe import make_video

    entries = make_video(tmp_path / "in.mp4", 6)
    kavrelin.reframe(tmp_path / "in.mp4", tmp_path / "out.mp4", size=(120, 240), detections=entries)
    return tmp_path / "out.mp4"


def _crop_folder(tmp_path):
    make_photo(tmp_path / "photos" / "a.png")
    scenes = tmp_path / "scenes.jsonl"
    scenes.write_text(kavrelin.planning.json_encoder().encode(photo_scene("a.png")) + "\n")
    assert (
        main(
            [
                "crop",
                str(scenes),
                "--images",
                str(tmp_path / "photos"),
                "--output",
                str(tmp_path / "out"),
                "--jobs",
                "1",
            ]
        )
        == 0
    )
    return tmp_path / "out" / "manifest.jsonl"


@pytest.mark.parametrize(
    "write",
    [_save_image, _plan_output, _reframe, _crop_folder],
    ids=lambda w: w.__name__.strip("_"),
)
def test_a_file_is_flushed_before_it_shows_and_its_folder_after(tmp_path, monkeypatch, write):
    events = []
    real_fsync, real_replace = os.fsync, os.replace

    def fsync(fd):
        st = os.fstat(fd)
        events.append(
            ("folder flushed", st.st_ino)
            if stat.S_ISDIR(st.st_mode)
            else ("file flushed", st.st_ino)
        )
        real_fsync(fd)

    def replace(src, dst, **kw):
        real_replace(src, dst, **kw)
        events.append(("renamed", os.stat(dst, dir_fd=kw.get("dst_dir_fd")).st_ino))

    monkeypatch.setattr(os, "fsync", fsync)
    monkeypatch.setattr(os, "replace", replace)
    target = write(tmp_path)
    inode, folder = target.stat().st_ino, target.parent.stat().st_ino
    shown = events.index(("renamed", inode))
    assert ("file flushed", inode) in events[:shown]
    assert ("folder flushed", folder) in events[shown + 1 :]


def test_a_replaced_output_keeps_its_permissions_and_a_new_one_follows_the_umask(tmp_path):
    scenes = tmp_path / "scenes.jsonl"
    scenes.write_text(kavrelin.planning.json_encoder().encode(photo_scene("a.png")) + "\n")
    old = tmp_path / "old.jsonl"
    old.write_text("an older plan\n")
    old.chmod(0o604)
    link = tmp_path / "link.jsonl"
    link.symlink_to(old.name)
    previous = os.umask(0o027)
    try:
        assert main(["plan", str(scenes), "-o", str(link)]) == 0
        assert main(["plan", str(scenes), "-o", str(tmp_path / "new.jsonl")]) == 0
    finally:
        os.umask(previous)
    assert link.is_symlink() and "an older plan" not in old.read_text()
    assert stat.S_IMODE(old.stat().st_mode) == 0o604
    assert stat.S_IMODE((tmp_path / "new.jsonl").stat().st_mode) == 0o640
    assert sorted(p.name for p in tmp_path.iterdir()) == [
        "link.jsonl",
        "new.jsonl",
        "old.jsonl",
        "scenes.jsonl",
    ]


@pytest.mark.parametrize("overwrite", [False, True])
def test_a_file_made_meanwhile_is_kept_unless_overwritten(tmp_path, overwrite):
    folder = os.open(tmp_path, os.O_RDONLY | os.O_DIRECTORY)
    try:

        def write(f):
            f.write(b"new")
            (tmp_path / "name").write_bytes(b"made meanwhile")

        assert atomic.write_file(folder, "name", write, overwrite=overwrite) is overwrite
    finally:
        os.close(folder)
    assert (tmp_path / "name").read_bytes() == (b"new" if overwrite else b"made meanwhile")
    assert [p.name for p in tmp_path.iterdir()] == ["name"]


def test_a_temporary_name_taken_already_is_never_opened(tmp_path):
    names = iter([".taken.part", ".taken.part", ".free.part"])
    (tmp_path / ".taken.part").symlink_to(tmp_path / "elsewhere")
    folder = os.open(tmp_path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        with atomic.AtomicFile(folder, "out", temporary=lambda: next(names)) as f:
            f.stream.write(b"whole")
            assert f.commit()
    finally:
        os.close(folder)
    assert (tmp_path / "out").read_bytes() == b"whole" and not (tmp_path / "elsewhere").exists()
    assert sorted(p.name for p in tmp_path.iterdir()) == [".taken.part", "out"]

"""Batch runs that can be trusted with a day's photos: no input destroyed, a manifest true of the
files on disk, one bad line failing alone in every command, nothing left behind."""

import fcntl
import hashlib
import io
import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import time
import zlib
from pathlib import Path

import numpy as np
import pytest
from conftest import CTRL_C_ON, make_photo
from conftest import photo_scene as scene

from kavrelin.cli import main

Image = pytest.importorskip("PIL.Image")
KAVRELIN = [sys.executable, "-m", "kavrelin"]


def write_lines(path, lines):
    path.write_bytes(
        b"".join(
            (x if isinstance(x, bytes) else (x if isinstance(x, str) else json.dumps(x)).encode())
            + b"\n"
            for x in lines
        )
    )
    return path


def records(manifest):
    return [json.loads(line) for line in manifest.read_text().splitlines()]


def digest(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


def untrue(out):
    """Where the manifest, with the journal, does not tell what the folder holds: a picture it
    lists that is not on disk as the manifest (or, inside its replacement, the journal) has it,
    or a picture on disk that neither names with its digest."""
    listed = (
        {
            p["output"]: p["sha256"]
            for r in records(out / "manifest.jsonl")
            for p in r["kavrelin"]["pictures"]
        }
        if (out / "manifest.jsonl").exists()
        else {}
    )
    journal = out / ".kavrelin-journal.jsonl"
    journaled = (
        {(e["output"], e["sha256"]) for e in map(json.loads, journal.read_text().splitlines())}
        if journal.exists()
        else set()
    )
    on_disk = {
        str(p.relative_to(out)): digest(p)
        for p in out.rglob("*")
        if p.is_file() and not p.name.startswith(".") and p.name != "manifest.jsonl"
    }
    return [
        f"listed, not there: {o}"
        for o, d in listed.items()
        if o not in on_disk or (on_disk[o] != d and (o, on_disk[o]) not in journaled)
    ] + [
        f"named by neither: {o}"
        for o, d in on_disk.items()
        if listed.get(o) != d and (o, d) not in journaled
    ]


def pictures(out):
    """Each picture of a folder by its digest, and the manifest without what was kept."""
    found = {
        str(p.relative_to(out)): digest(p)
        for p in out.rglob("*")
        if p.is_file() and not p.name.startswith(".") and p.name != "manifest.jsonl"
    }
    listed = records(out / "manifest.jsonl")
    for record in listed:
        for picture in record["kavrelin"]["pictures"]:
            del picture["written"]
    return found, listed


def check_folder(out, manifest="manifest.jsonl"):
    """What must hold of an output folder after any run: the manifest parses, every picture it
    lists is there with its listed size, digest and pixel size, and no temporary file is left."""
    listed = set()
    for record in records(out / manifest):
        for picture in record["kavrelin"]["pictures"]:
            path = out / picture["output"]
            assert not path.is_symlink() and path.stat().st_size == picture["bytes"], picture
            assert digest(path) == picture["sha256"], picture
            with Image.open(path) as image:
                assert list(image.size) == picture["size"]
            assert picture["output"] not in listed
            listed.add(picture["output"])
    assert [p for p in out.rglob("*.part")] == []
    return listed


@pytest.fixture
def batch(tmp_path):
    photos = tmp_path / "photos"
    make_photo(photos / "a.png", shade=10)
    make_photo(photos / "b.png", shade=200)
    scenes = write_lines(tmp_path / "s.jsonl", [scene("a.png"), scene("b.png")])
    return tmp_path, photos, scenes


def crop(scenes, photos, out, *more):
    return main(["crop", str(scenes), "--images", str(photos), "--output", str(out), *more])


# Each case: what to set up, the command, its exit status, and then the bytes that must survive
# (every file of the folder given, as it was before the command).
def _same_as_input(tmp, photos, scenes):
    return ["plan", str(scenes), "-o", str(scenes)]


def _link_to_input(tmp, photos, scenes):
    (tmp / "link.jsonl").symlink_to(scenes)
    return ["plan", str(scenes), "-o", str(tmp / "link.jsonl")]


def _video_into_input(tmp, photos, scenes):
    return ["video", str(scenes), "-o", str(scenes)]


def _draw_over_photo(tmp, photos, scenes):
    (tmp / "one.json").write_text(json.dumps(scene("a.png")))
    return [
        "draw",
        str(tmp / "one.json"),
        "--image",
        str(photos / "a.png"),
        "-o",
        str(photos / "a.png"),
    ]


def _manifest_is_scenes(tmp, photos, scenes):
    return [
        "crop",
        str(scenes),
        "--images",
        str(photos),
        "--output",
        str(tmp),
        "--manifest",
        scenes.name,
    ]


def _output_is_images(tmp, photos, scenes):
    make_photo(photos / "a.png.line1-1.png", shade=99)  # a photo named like a crop
    return ["crop", str(scenes), "--images", str(photos), "--output", str(photos), "--overwrite"]


def _output_is_images_meant(tmp, photos, scenes):
    make_photo(photos / "a.png.line1-1.png", shade=99)
    return [
        "crop",
        str(scenes),
        "--images",
        str(photos),
        "--output",
        str(photos),
        "--overwrite",
        "--output-in-images",
    ]


def _mistyped_images(tmp, photos, scenes):
    assert crop(scenes, photos, tmp / "out") == 0
    return ["crop", str(scenes), "--images", str(tmp / "phtoos"), "--output", str(tmp / "out")]


def _bad_jobs(tmp, photos, scenes):
    assert crop(scenes, photos, tmp / "out") == 0
    return [
        "crop",
        str(scenes),
        "--images",
        str(photos),
        "--output",
        str(tmp / "out"),
        "--jobs",
        "-2",
    ]


def _manifest_link(tmp, photos, scenes):
    (tmp / "out").mkdir()
    (tmp / "precious.txt").write_text("keep me")
    (tmp / "out" / "manifest.jsonl").symlink_to(tmp / "precious.txt")
    return ["crop", str(scenes), "--images", str(photos), "--output", str(tmp / "out")]


def _picture_link(tmp, photos, scenes):
    (tmp / "out").mkdir()
    (tmp / "precious.png").write_bytes(b"keep me")
    (tmp / "out" / "a.png.line1-1.png").symlink_to(tmp / "precious.png")
    return [
        "crop",
        str(scenes),
        "--images",
        str(photos),
        "--output",
        str(tmp / "out"),
        "--overwrite",
    ]


def _folder_link(tmp, photos, scenes):
    make_photo(photos / "day" / "c.png")
    write_lines(scenes, [scene("day/c.png"), scene("a.png")])
    (tmp / "elsewhere").mkdir()
    (tmp / "out").mkdir()
    (tmp / "out" / "day").symlink_to(tmp / "elsewhere")
    return ["crop", str(scenes), "--images", str(photos), "--output", str(tmp / "out")]


def _size_past_the_limit(tmp, photos, scenes):
    assert crop(scenes, photos, tmp / "out") == 0
    return [
        "crop",
        str(scenes),
        "--images",
        str(photos),
        "--output",
        str(tmp / "out"),
        "--size",
        "100000x100000",
    ]


def _photo_past_the_limit(tmp, photos, scenes):
    assert crop(scenes, photos, tmp / "out") == 0
    return [
        "crop",
        str(scenes),
        "--images",
        str(photos),
        "--output",
        str(tmp / "out"),
        "--max-pixels",
        "300000",
        "--overwrite",
    ]


def _record_of_many_crops(tmp, photos, scenes):
    assert crop(scenes, photos, tmp / "out") == 0
    [record, _] = records(tmp / "out" / "manifest.jsonl")
    ours = record["kavrelin"]
    ours["crops"] *= 30
    ours["members"] *= 30
    write_lines(scenes, [record])
    return [
        "crop",
        str(scenes),
        "--images",
        str(photos),
        "--output",
        str(tmp / "out"),
        "--max-boxes",
        "50",
    ]


@pytest.mark.parametrize(
    "setup, status, message, kept",
    [
        (_same_as_input, 2, "is the scenes file itself", "."),
        (_link_to_input, 2, "is the scenes file itself", "."),
        (_video_into_input, 2, "is the frames file itself", "."),
        (_draw_over_photo, 2, "is the photo itself", "photos"),
        (_manifest_is_scenes, 2, "is the scenes file itself", "."),
        (_output_is_images, 2, "is inside --images", "photos"),
        (_output_is_images_meant, 1, "was not written by kavrelin", "photos"),
        (_mistyped_images, 2, "is not a folder", "out"),
        (_bad_jobs, 2, "0 (one worker per core) or more", "out"),
        (_manifest_link, 1, "is a symbolic link", "."),
        (_picture_link, 1, "was not written by kavrelin", "."),
        (_folder_link, 1, "is a symbolic link or not a folder", "elsewhere"),
        (
            _size_past_the_limit,
            2,
            "--size 100000x100000 is 10,000,000,000 pixels a picture, "
            "more than the limit of 100,000,000 (--max-pixels raises it)",
            "out",
        ),
        (
            _photo_past_the_limit,
            1,
            'a.png": refused, 640 x 480 is 307,200 pixels, more than '
            "the limit of 300,000 (--max-pixels raises it)",
            "out",
        ),
        (
            _record_of_many_crops,
            1,
            "60 crops, more than the limit of 50 (--max-boxes raises it)",
            "out",
        ),
    ],
    ids=lambda v: v.__name__.strip("_") if callable(v) else None,
)
def test_what_a_command_must_not_destroy(batch, capsys, setup, status, message, kept):
    tmp, photos, scenes = batch
    args = setup(tmp, photos, scenes)
    folder = tmp / kept
    before = {p: p.read_bytes() for p in folder.rglob("*") if p.is_file()}
    try:
        got = main(args)
    except SystemExit as e:  # a mistake found by argparse itself
        got = e.code
    assert got == status
    assert message in capsys.readouterr().err
    after = {p: p.read_bytes() for p in folder.rglob("*") if p.is_file() and p in before}
    assert after == before
    if kept == "elsewhere":
        assert list(folder.iterdir()) == []
    if (tmp / "out" / "manifest.jsonl").is_file() and kept != ".":
        check_folder(tmp / "out")


def test_two_lines_naming_one_photo_get_pictures_of_their_own(batch):
    tmp, photos, scenes = batch
    write_lines(
        scenes,
        [scene("a.png", boxes=[(10, 10, 60, 60)]), scene("a.png", boxes=[(300, 200, 600, 470)])],
    )
    out = tmp / "out"
    assert crop(scenes, photos, out) == 0
    first, second = records(out / "manifest.jsonl")
    assert first["kavrelin"]["pictures"][0]["rect"] != second["kavrelin"]["pictures"][0]["rect"]
    assert len(check_folder(out)) == 2


def test_a_rerun_with_other_settings_cuts_again_or_keeps_and_says_so(batch, capsys):
    tmp, photos, scenes = batch
    out = tmp / "out"
    assert crop(scenes, photos, out, "--max-side", "100") == 0
    # Another size: each picture is cut again, and the manifest tells the new one.
    assert crop(scenes, photos, out, "--max-side", "50") == 0
    assert {
        max(p["size"]) for r in records(out / "manifest.jsonl") for p in r["kavrelin"]["pictures"]
    } == {50}
    check_folder(out)
    capsys.readouterr()
    # With --keep the old pictures stay, and the manifest still tells them as they are.
    assert crop(scenes, photos, out, "--max-side", "80", "--quality", "50", "--keep") == 0
    assert "cut with another size than now" in capsys.readouterr().err  # PNG has no quality
    check_folder(out)
    # A photo replaced by another of the same name is cut again.
    make_photo(photos / "a.png", shade=60)
    assert crop(scenes, photos, out, "--max-side", "50") == 0
    assert [
        all(p["written"] for p in r["kavrelin"]["pictures"])
        for r in records(out / "manifest.jsonl")
    ] == [True, False]
    check_folder(out)


def test_pictures_follow_the_umask_and_long_names_fit(batch):
    tmp, photos, scenes = batch
    # A photo's name of 251 characters, and another of 250 that the same shortened name would
    # give: each picture's name fits, its own.
    names = ["p" * 247 + ".png", "p" * 246 + ".png"]
    for name in names:
        make_photo(photos / name)
    write_lines(scenes, [scene(name) for name in names])
    old = os.umask(0o027)
    try:
        assert crop(scenes, photos, tmp / "out") == 0
    finally:
        os.umask(old)
    pictures = [p for p in (tmp / "out").iterdir() if p.suffix == ".png"]
    assert {p.stat().st_mode & 0o777 for p in pictures} == {0o640}
    assert len(check_folder(tmp / "out")) == len(pictures) == 4


def test_a_second_run_into_a_locked_folder_is_refused(batch, capsys):
    tmp, photos, scenes = batch
    out = tmp / "out"
    assert crop(scenes, photos, out) == 0
    before = (out / "manifest.jsonl").read_bytes()
    held = os.open(out, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(held, fcntl.LOCK_EX)
        assert crop(scenes, photos, out, "--overwrite") == 1
        assert "another kavrelin crop is writing into this folder" in capsys.readouterr().err
        assert (out / "manifest.jsonl").read_bytes() == before
    finally:
        os.close(held)


@pytest.mark.parametrize("held, run", [(".", "inner"), ("inner", "."), ("inner", "inner/deep")])
def test_a_run_into_a_folder_inside_or_around_a_locked_one_is_refused(batch, capsys, held, run):
    tmp, photos, scenes = batch
    from kavrelin.output_folder import OutputFolder

    out = tmp / "out"
    assert crop(scenes, photos, out / "inner") == 0
    (out / "inner" / ".kavrelin-x.part").write_bytes(b"a file being written")
    before = {p: p.read_bytes() for p in out.rglob("*") if p.is_file()}
    lock = OutputFolder(str(out / held))
    try:
        assert crop(scenes, photos, out / run, "--overwrite") == 1
        assert "another kavrelin crop is writing into" in capsys.readouterr().err
    finally:
        lock.close()
    assert {p: p.read_bytes() for p in out.rglob("*") if p.is_file()} == before


@pytest.mark.parametrize("outputs", [("out", "out"), ("out", "out/inner")], ids=["same", "nested"])
def test_two_runs_at_once_into_one_folder(batch, outputs):
    tmp, photos, scenes = batch
    for i in range(10):
        make_photo(photos / f"c{i}.png", shade=i * 20)
    write_lines(scenes, [scene(f"c{i}.png") for i in range(10)])
    runs = [
        subprocess.Popen(
            KAVRELIN
            + [
                "crop",
                str(scenes),
                "--images",
                str(photos),
                "--output",
                str(tmp / out),
                "--overwrite",
            ],
            stderr=subprocess.PIPE,
            text=True,
        )
        for out in outputs
    ]
    results = [(run.wait(timeout=120), run.stderr.read()) for run in runs]
    for run in runs:
        run.stderr.close()
    assert sorted(code for code, _ in results) in ([0, 0], [0, 1])
    for (code, err), out in zip(results, outputs, strict=True):
        assert code == 0 or "another kavrelin crop is writing" in err
        if code == 0:
            assert len(check_folder(tmp / out)) == 20


@pytest.mark.parametrize(
    "kind", [signal.SIGKILL, signal.SIGTERM, signal.SIGHUP], ids=lambda k: k.name
)
def test_a_killed_run_is_finished_by_the_next_whole(tmp_path, kind):
    photos = tmp_path / "photos"
    for i in range(12):
        make_photo(photos / f"p{i}.png", 1200, 900, shade=i * 20)
    scenes = write_lines(
        tmp_path / "s.jsonl",
        [{**scene(f"p{i}.png"), "width": 1200, "height": 900} for i in range(12)],
    )
    out = tmp_path / "out"
    args = KAVRELIN + ["crop", str(scenes), "--images", str(photos), "--output", str(out)]
    journal = out / ".kavrelin-journal.jsonl"
    # Killed at several points: at once, after some pictures, after more, with workers.
    for pictures, more in (
        (0 if kind == signal.SIGKILL else 1, []),
        (3, []),
        (9, ["--jobs", "2", "--overwrite"]),
    ):
        run = subprocess.Popen(args + more, stderr=subprocess.DEVNULL, **CTRL_C_ON)
        deadline = time.monotonic() + 60
        while pictures and time.monotonic() < deadline and run.poll() is None:
            if journal.exists() and journal.read_text().count("\n") >= pictures:
                break
            time.sleep(0.002)
        workers = _children(run.pid)
        if kind == signal.SIGKILL:
            run.send_signal(kind)
        else:  # as `timeout` and a closed terminal send it: to the workers too
            for pid in [run.pid, *workers]:
                os.kill(pid, kind)
        status = run.wait()
        _gone(workers)  # the workers end with their parent
        assert status in ((-9,) if kind == signal.SIGKILL else (130, 0))
        assert untrue(out) == []
        if kind != signal.SIGKILL and status == 130:
            # Ended as by Ctrl-C: the manifest lists what was cut, and only that is there.
            check_folder(out)
            assert not journal.exists()
    assert subprocess.run(args, stderr=subprocess.PIPE).returncode == 0
    listed = check_folder(out)
    assert len(listed) == 24 and not journal.exists()
    on_disk = {str(p.relative_to(out)) for p in out.rglob("*.png")}
    assert on_disk == listed  # nothing missing, nothing unlisted


# What a run does to the folder that a stop can fall between: each rename, removal, write and
# truncation.
_STEPS = ("replace", "unlink", "write", "ftruncate")


def _stopped_at(step, args):
    """Runs ``main(args)`` in a child that dies, as by kill -9, just before its ``step``-th step
    (never, for 0); returns how many steps the run took."""
    read, write = os.pipe()
    child = os.fork()
    if child == 0:  # pragma: no cover (the child)
        os.close(read)
        taken = [0]
        real = {name: getattr(os, name) for name in _STEPS}

        def counted(name):
            def call(*a, **k):
                taken[0] += 1
                if taken[0] == step:
                    os._exit(137)
                return real[name](*a, **k)

            return call

        try:
            quiet = os.open(os.devnull, os.O_WRONLY)
            os.dup2(quiet, 2)
            for name in _STEPS:
                setattr(os, name, counted(name))
            main(args)
            real["write"](write, str(taken[0]).encode())
        finally:
            os._exit(0)
    os.close(write)
    os.waitpid(child, 0)
    with os.fdopen(read) as f:
        return int(f.read() or 0)


@pytest.mark.parametrize(
    "again",
    [
        ["--max-side", "50"],  # every picture replaced
        ["--max-side", "100", "--format", "jpg"],  # every picture of another name
        ["--moved"],  # a photo moved to another folder, another with fewer crops
    ],
    ids=["recut", "renamed", "moved"],
)
def test_a_stop_at_any_step_of_a_recut_leaves_the_folder_true(batch, again):
    tmp, photos, scenes = batch
    out, first = tmp / "out", ["--max-side", "100"]
    assert crop(scenes, photos, out, *first) == 0
    if again == ["--moved"]:
        (photos / "day").mkdir()
        (photos / "a.png").rename(photos / "day" / "a.png")
        write_lines(scenes, [scene("day/a.png"), scene("b.png", boxes=[(10, 10, 60, 60)])])
        again = first
    clean = tmp / "clean"
    assert crop(scenes, photos, clean, *again) == 0
    template = tmp / "template"
    shutil.copytree(out, template)
    args = ["crop", str(scenes), "--images", str(photos), "--output", str(out), *again]
    steps = _stopped_at(0, args)
    assert steps > 6, steps
    for step in range(1, steps + 1):
        shutil.rmtree(out)
        shutil.copytree(template, out)
        _stopped_at(step, args)
        assert untrue(out) == [], f"stopped before step {step}"
        # The next run finishes it: the folder a clean run gives, nothing of kavrelin's left.
        assert main(args) == 0
        assert pictures(out) == pictures(clean), f"stopped before step {step}"
        assert [p.name for p in out.rglob(".kavrelin-*")] == []


def test_a_picture_is_known_by_what_it_holds_not_its_size(batch, capsys):
    tmp, photos, scenes = batch
    out = tmp / "out"
    assert crop(scenes, photos, out) == 0
    [picture, *_] = out.glob("a.png.*")
    data = bytearray(picture.read_bytes())
    data[len(data) // 2] ^= 0xFF  # the same size, another picture
    picture.write_bytes(bytes(data))
    assert crop(scenes, photos, out) == 1
    assert f'"{picture.name}" is in the output folder and was not written by kavrelin' in (
        capsys.readouterr().err
    )
    assert picture.read_bytes() == data


def test_a_picture_no_record_lists_is_removed_unless_the_user_changed_it(batch):
    tmp, photos, scenes = batch
    out = tmp / "out"
    assert crop(scenes, photos, out) == 0
    # Line 1 names another photo now, in another folder, and line 2 has one crop, not two: the
    # pictures of before are kavrelin's to remove, except one the user has written over.
    make_photo(photos / "day" / "c.png")
    write_lines(scenes, [scene("day/c.png"), scene("b.png", boxes=[(10, 10, 60, 60)])])
    [own, gone] = sorted(out.glob("a.png.*"))
    own.write_bytes(b"the user's own")
    assert crop(scenes, photos, out) == 0
    assert own.read_bytes() == b"the user's own" and not gone.exists()
    listed = check_folder(out)
    assert {str(p.relative_to(out)) for p in out.rglob("*.png")} == listed | {own.name}
    assert len(listed) == 3 and not (out / ".kavrelin-journal.jsonl").exists()


def _children(pid):
    try:
        return [int(c) for c in Path(f"/proc/{pid}/task/{pid}/children").read_text().split()]
    except OSError:
        return []


def _gone(pids):
    deadline = time.monotonic() + 10
    for pid in pids:
        while Path(f"/proc/{pid}").exists() and time.monotonic() < deadline:
            status = (
                Path(f"/proc/{pid}/status").read_text() if Path(f"/proc/{pid}").exists() else ""
            )
            if "State:\tZ" in status:
                break
            time.sleep(0.01)
        status = Path(f"/proc/{pid}/status").read_text() if Path(f"/proc/{pid}").exists() else ""
        assert not status or "State:\tZ" in status, f"worker {pid} outlived its parent"


def _odd_png(path):
    """A PNG with a zTXt chunk of an unknown compression after its pixels: Pillow raises
    SyntaxError when it decodes it."""
    buffer = io.BytesIO()
    Image.new("RGB", (640, 480), (10, 20, 30)).save(buffer, "PNG")
    data = buffer.getvalue()
    body = b"Comment\x00\x07" + zlib.compress(b"x")
    chunk = (
        struct.pack(">I", len(body))
        + b"zTXt"
        + body
        + struct.pack(">I", zlib.crc32(b"zTXt" + body))
    )
    path.write_bytes(data[:-12] + chunk + data[-12:])


# Each line, and what it gives: None where it is planned, else the words of its one-line error;
# the last rows are troubles of the photo alone, which only crop opens.
HOSTILE = [
    (
        "nan-field",
        '{"image": "a.png", "width": 640, "height": 480, "boxes": [[1, 2, 30, 40]], '
        '"max_crop_size": 300, "score": NaN, "far": 1e400}',
        None,
    ),
    (
        "huge-int",
        '{"image": "a.png", "width": 640, "height": 480, "boxes": [[1, 2, 30, 40]], '
        '"id": ' + "7" * 5000 + "}",
        "an integer of more than 4300 digits",
    ),
    (
        "big-int",
        '{"image": "a.png", "width": 640, "height": 480, "boxes": [[1, 2, 30, 40]], '
        '"id": 123456789012345678901234567890}',
        None,
    ),
    (
        "surrogate",
        '{"image": "a.png", "width": 640, "height": 480, "boxes": [[1, 2, 30, 40]], '
        '"note": "\\ud800"}',
        None,
    ),
    (
        "deep",
        '{"image": "a.png", "width": 640, "height": 480, "boxes": [], "x": '
        + "[" * 100000
        + "]" * 100000
        + "}",
        "nested too deeply",
    ),
    (
        "not-utf8",
        b'{"image": "a.png", "width": 640, "height": 480, "boxes": [], "n": "\xff"}',
        "not UTF-8",
    ),
    ("too-long", json.dumps({**scene("a.png"), "pad": "x" * 300000}), "longer than the limit"),
    (
        "many-boxes",
        json.dumps(scene("a.png", boxes=[(1, 1, 5, 5)] * 60)),
        "60 boxes, more than the limit of 50",
    ),
    (
        "nan-box",
        json.dumps(scene("a.png", boxes=[(0, 0, 40, 40), (float("nan"), 0, 100, 100)])),
        None,
    ),
    ("array", "[1, 2]", "a scene is an object"),
    ("newline-name", json.dumps(scene("a\nb.png")), 'photo "a\\nb.png": No such file'),
    ("fifo", json.dumps(scene("fifo.png")), "not a regular file"),
    ("odd-png", json.dumps(scene("odd.png")), "Unknown compression method"),
    ("truncated", json.dumps(scene("cut.png")), "cannot be decoded"),
]
PHOTO_TROUBLES = {"newline-name", "fifo", "odd-png", "truncated"}
LIMITS = ["--max-line-bytes", "250000", "--max-boxes", "50"]


@pytest.mark.parametrize("command", ["plan", "crop", "video", "draw"])
@pytest.mark.parametrize("name, line, message", HOSTILE, ids=[n for n, _, _ in HOSTILE])
def test_a_hostile_line_fails_alone_in_every_command(tmp_path, capfd, command, name, line, message):
    photos = tmp_path / "photos"
    make_photo(photos / "a.png")
    os.mkfifo(photos / "fifo.png")
    _odd_png(photos / "odd.png")
    Image.fromarray(np.random.default_rng(0).integers(0, 255, (480, 640, 3), dtype=np.uint8)).save(
        photos / "full.png"
    )
    (photos / "cut.png").write_bytes((photos / "full.png").read_bytes()[:30000])
    good = {**scene("a.png"), "sequence": "s"}
    source = write_lines(tmp_path / "in.jsonl", [good, line, good])
    out = tmp_path / "out"
    if command == "draw":
        write_lines(source, [line])
        args = ["draw", str(source), "-o", str(tmp_path / "d.svg")]
    elif command == "crop":
        args = ["crop", str(source), "--images", str(photos), "--output", str(out)]
    else:
        args = [command, str(source), "-o", str(tmp_path / "out.jsonl")]
        if command == "video":
            args += ["--fps", "25"]
    if command != "crop" and name in PHOTO_TROUBLES:
        message = None
    status = main(args + LIMITS)
    err = capfd.readouterr().err
    assert "Traceback" not in err
    assert status == (0 if message is None else 1)
    problems = [e for e in err.splitlines() if e.startswith(str(source)) and "warning" not in e]
    if message is None:
        assert problems == []
    else:
        [problem] = problems
        assert message in problem and len(problem) < 400
        assert problem.startswith(f"{source}:2: " if command != "draw" else f"{source}")
    if command == "draw":
        return
    planned = (
        records(out / "manifest.jsonl") if command == "crop" else records(tmp_path / "out.jsonl")
    )
    # video groups frames by sequence: the line without one comes after the others
    assert sorted(r["kavrelin"]["line"] for r in planned) == ([1, 3] if message else [1, 2, 3])
    if command == "crop":
        check_folder(out)


def test_a_full_disk_keeps_the_old_manifest_and_names_it(batch, capsys, monkeypatch):
    tmp, photos, scenes = batch
    out = tmp / "out"
    assert crop(scenes, photos, out, "--max-side", "100") == 0
    before = (out / "manifest.jsonl").read_bytes()
    from kavrelin import output_folder as output

    new_manifest = output.OutputFolder.new_manifest

    def full_disk(self):
        name, stream = new_manifest(self)

        class Full:
            def write(self, text):
                raise OSError(28, "No space left on device")

            def close(self):
                stream.close()

        return name, Full()

    monkeypatch.setattr(output.OutputFolder, "new_manifest", full_disk)
    assert crop(scenes, photos, out, "--max-side", "50") == 1
    err = capsys.readouterr().err
    assert f'"{out / "manifest.jsonl"}": cannot write the manifest (No space left on device)' in err
    assert (out / "manifest.jsonl").read_bytes() == before
    monkeypatch.undo()
    # The pictures cut meanwhile are known from the journal: the next run finishes whole.
    assert crop(scenes, photos, out, "--max-side", "50") == 0
    assert len(check_folder(out)) == 4


def test_a_short_journal_write_fails_the_line_and_tears_nothing(batch, capsys, monkeypatch):
    tmp, photos, scenes = batch
    out = tmp / "out"
    assert crop(scenes, photos, out, "--max-side", "100") == 0
    before = pictures(out)
    real_write = os.write

    def full_disk(fd, data):  # the journal gets half a line, then the disk is full
        if not os.readlink(f"/proc/self/fd/{fd}").endswith(".kavrelin-journal.jsonl"):
            return real_write(fd, data)
        if len(data) > 10:
            return real_write(fd, bytes(data[: len(data) // 2]))
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(os, "write", full_disk)
    assert crop(scenes, photos, out, "--max-side", "50") == 1
    err = capsys.readouterr().err
    assert "cannot write the journal" in err and "No space left on device" in err
    monkeypatch.undo()
    # No picture was replaced, and the journal holds no torn line for the next run to trip on.
    assert pictures(out) == before and untrue(out) == []
    journal = out / ".kavrelin-journal.jsonl"
    assert not journal.exists() or all(json.loads(x) for x in journal.read_text().splitlines())
    assert crop(scenes, photos, out, "--max-side", "50") == 0
    assert len(check_folder(out)) == 4


def test_a_line_holds_one_picture_at_a_time(batch, monkeypatch):
    import gc
    import weakref

    from kavrelin import cropping as crop_module

    tmp, photos, scenes = batch
    write_lines(
        scenes,
        [scene("a.png", boxes=[(x, 10, x + 30, 60) for x in range(0, 600, 60)], max_crop_size=40)],
    )
    alive, save = [], crop_module._save

    def saving(settings, folder, wanted, picture):
        gc.collect()
        alive.append(sum(r() is not None for r in refs))
        refs.append(weakref.ref(picture))
        return save(settings, folder, wanted, picture)

    refs: list = []
    monkeypatch.setattr(crop_module, "_save", saving)
    assert crop(scenes, photos, tmp / "out") == 0
    assert len(alive) == 10 and max(alive) == 0

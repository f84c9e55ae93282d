"""What belongs to the whole process stays as the caller set it: a library call (and a command,
once it returns) leaves the umask, the signal handlers and the float environment as it found
them, while another thread of the process goes on creating files.

The umask is the process's, not a thread's: a call that set it to 0 even for a moment, to read
it, gave the files another thread created meanwhile group and other permissions that the user's
umask refuses. The other thread here creates a file whenever the umask is changed, so that such
a moment never goes unseen."""

import os
import platform
import signal
import stat
import threading

import pytest
from conftest import make_photo, photo_scene
from test_float_environment import fenv, native_libraries  # noqa: F401 (fixtures)

import kavrelin
from kavrelin.cli import main

Image = pytest.importorskip("PIL.Image")

UMASK = 0o077
# The float controls of the control word: on x86 MXCSR without its six sticky exception flags,
# which any computation may raise.
CONTROLS = ~0x3F if platform.machine() in ("x86_64", "AMD64", "i386", "i686") else ~0
WATCHED = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


class Bystander(threading.Thread):
    """Another thread of the process: creates files in its own folder until stopped, one more
    whenever ``create_now`` asks, and notes every signal handler it sees that is not the one
    the process had."""

    def __init__(self, folder, handlers):
        super().__init__(daemon=True)
        self.folder = folder
        self.handlers = handlers
        self.seen = set()
        self.created = 0
        self.stopping = threading.Event()
        self.asked = threading.Event()
        self.answered = threading.Event()

    def create(self):
        fd = os.open(self.folder / f"f{self.created}", os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
        os.close(fd)
        self.created += 1

    def create_now(self):
        self.answered.clear()
        self.asked.set()
        assert self.answered.wait(10), "the other thread did not answer"

    def run(self):
        while not self.stopping.is_set():
            self.create()
            if self.asked.is_set():
                self.asked.clear()
                self.create()
                self.answered.set()
            self.seen.update(k for k in WATCHED if signal.getsignal(k) != self.handlers[k])

    def modes(self):
        return {stat.S_IMODE(p.stat().st_mode) for p in self.folder.iterdir()}


def _reframe(tmp_path):
    pytest.importorskip("av")
    from test_reframe import make_video

    entries = make_video(tmp_path / "in.mp4", 12)
    kavrelin.reframe(tmp_path / "in.mp4", tmp_path / "out.mp4", size=(120, 240), detections=entries)
    assert (tmp_path / "out.mp4").stat().st_size > 0


def _save_image(tmp_path):
    picture = Image.new("RGB", (32, 24), "teal")
    assert kavrelin.save_image(picture, tmp_path / "new.png")
    assert kavrelin.save_image(picture, tmp_path / "new.png", overwrite=True)


def _save_crops(tmp_path):
    photo = make_photo(tmp_path / "photo.png")
    plan = kavrelin.plan([(100, 100, 200, 300), (420, 80, 520, 400)], 640, 480, max_crop_size=300)
    from kavrelin import photos

    saved = photos.save_crops(photo, plan, tmp_path / "crops", size=(48, 64), format="webp")
    assert (saved.written, saved.kept, saved.failed) == (2, 0, 0)


def _scenes(tmp_path):
    make_photo(tmp_path / "photos" / "a.png")
    scenes = tmp_path / "scenes.jsonl"
    scenes.write_text(kavrelin.planning.json_encoder().encode(photo_scene("a.png")) + "\n")
    return scenes


def _plan_command(tmp_path):
    scenes = _scenes(tmp_path)
    (tmp_path / "older.jsonl").write_text("an older plan\n")
    for name in ("older.jsonl", "new.jsonl"):  # a file replaced, and a new one
        assert main(["plan", str(scenes), "-o", str(tmp_path / name)]) == 0
        assert (tmp_path / name).read_text().count("\n") == 1


def _crop_command(tmp_path):
    scenes = _scenes(tmp_path)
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


# Each case: the call, and whether it may take signals while it runs (a command may: it is the
# program; a library call never).
CALLS = [
    (_reframe, False),
    (_save_image, False),
    (_save_crops, False),
    (_plan_command, True),
    (_crop_command, True),
]


def _float_control(request):
    """The float-control library of test_float_environment, or None without a C compiler."""
    try:
        return request.getfixturevalue("fenv")
    except pytest.skip.Exception:
        return None


@pytest.mark.parametrize(
    "call, takes_signals", CALLS, ids=[c.__name__.strip("_") for c, _ in CALLS]
)
def test_a_call_leaves_the_process_as_it_found_it(
    tmp_path, monkeypatch, request, call, takes_signals
):
    control_library = _float_control(request)
    if control_library is not None:
        # Not the default, so that a call that resets the environment shows as well.
        control_library.set_flush_to_zero()
        control_library.set_rounding(1)
        control = control_library.control_word() & CONTROLS
    handlers = {
        kind: signal.getsignal(kind)
        for kind in signal.valid_signals()
        if signal.getsignal(kind) is not None
    }
    (tmp_path / "bystander").mkdir()
    work = tmp_path / "work"
    work.mkdir()
    bystander = Bystander(tmp_path / "bystander", handlers)
    real_umask = os.umask

    def umask(mask):
        # A file the other thread creates while the umask is not the user's gets its bits.
        previous = real_umask(mask)
        if mask != UMASK:
            bystander.create_now()
        return previous

    previous = real_umask(UMASK)
    try:
        monkeypatch.setattr(os, "umask", umask)
        bystander.start()
        try:
            call(work)
        finally:
            bystander.stopping.set()
            bystander.join(10)
            monkeypatch.undo()
        assert real_umask(UMASK) == UMASK
    finally:
        real_umask(previous)
    assert bystander.created > 0
    assert bystander.modes() == {0o600}, "another thread's files got permissions the umask refuses"
    if not takes_signals:
        assert bystander.seen == set(), "a library call took signals while it ran"
    assert {kind: signal.getsignal(kind) for kind in handlers} == handlers
    if control_library is not None:
        now = control_library.control_word() & CONTROLS, control_library.rounding()
        assert now == (control, 1), "the float environment changed"
    # What the call wrote (and the test made for it, all under that umask) follows it too.
    assert {stat.S_IMODE(p.stat().st_mode) for p in work.rglob("*") if p.is_file()} == {0o600}

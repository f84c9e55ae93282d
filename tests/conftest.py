import json
import os
import pathlib
import struct

import pytest

import _kavrelin_backend


@pytest.fixture
def bk():
    return _kavrelin_backend


def coords(box):
    return (box.x1, box.y1, box.x2, box.y2)


def float32_bits(values):
    """Bit patterns of float32 values, so that -0.0, +0.0 and NaN are told apart."""
    return struct.pack(f"<{len(values)}f", *values)


def crops_bits(crops):
    return [float32_bits(coords(c)) for c in crops]


# Real annotated scenes live beside the project, not in it; KAVRELIN_DATA points elsewhere.
DATA = pathlib.Path(
    os.environ.get("KAVRELIN_DATA")
    or pathlib.Path(__file__).resolve().parents[2] / "shared" / "data"
)


def real_scenes(name, limit=None):
    """The scenes of one file of the real data, or None when it is not on this machine."""
    path = DATA / name
    if not path.exists():
        return None
    with path.open() as f:
        return [json.loads(line) for line, _ in zip(f, range(limit or 10**9), strict=False)]


def make_photo(path, width=640, height=480, shade=0):
    """A gradient photo (red across, green down, blue the shade), its folders made."""
    import numpy as np
    from PIL import Image

    path.parent.mkdir(parents=True, exist_ok=True)
    x = np.linspace(0, 255, width, dtype=np.uint8)[None, :].repeat(height, 0)
    y = np.linspace(0, 255, height, dtype=np.uint8)[:, None].repeat(width, 1)
    Image.fromarray(np.stack([x, y, np.full_like(x, shade)], axis=2)).save(path)
    return path


def photo_scene(image, boxes=((100, 100, 200, 300), (420, 80, 520, 400)), **extra):
    """A scene line for a photo of make_photo's default size."""
    return {
        "image": image,
        "width": 640,
        "height": 480,
        "boxes": [list(b) for b in boxes],
        "max_crop_size": 300,
        **extra,
    }


def _default_ctrl_c() -> None:
    import signal

    signal.signal(signal.SIGINT, signal.SIG_DFL)
    signal.signal(signal.SIGHUP, signal.SIG_DFL)


# For a child that a test interrupts with Ctrl-C or a hang-up: a shell starts a background job
# with SIGINT ignored, and nohup ignores SIGHUP; a child inherits that, so a test run from such a
# job would see the signal do nothing (as it should). The child starts with the default actions
# instead, as it would from a terminal.
CTRL_C_ON = {"preexec_fn": _default_ctrl_c}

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
DATA = pathlib.Path(os.environ.get("KAVRELIN_DATA")
                    or pathlib.Path(__file__).resolve().parents[2] / "shared" / "data")


def real_scenes(name, limit=None):
    """The scenes of one file of the real data, or None when it is not on this machine."""
    path = DATA / name
    if not path.exists():
        return None
    with path.open() as f:
        return [json.loads(line) for line, _ in zip(f, range(limit or 10**9))]

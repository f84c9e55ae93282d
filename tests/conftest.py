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

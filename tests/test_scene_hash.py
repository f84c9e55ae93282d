"""The installed module plans the scene files that the C++ tool kavrelin_scene_hash hashes on every
platform, and must give the same hash: the module is the same engine, bit for bit, as the builds
for other CPUs that CI runs under emulation."""

import json
import math
import pathlib
import struct

import pytest
from conftest import DATA

import _kavrelin_backend

TOOLS = pathlib.Path(__file__).resolve().parents[1] / "engine" / "tools"
_NON_FINITE = {"NaN": math.nan, "Infinity": math.inf, "-Infinity": -math.inf}
_CANONICAL_NAN = 0x7FC00000


def recorded_hashes():
    """(where, file name, hash) of each line of scene_hashes.txt."""
    rows = []
    for line in (TOOLS / "scene_hashes.txt").read_text().splitlines():
        if line and not line.startswith("#"):
            where, name, value = line.split()[:3]
            rows.append(pytest.param(where, name, int(value, 16), id=name))
    return rows


class Fnv1a:
    """64-bit FNV-1a over 32-bit words, lowest byte first, as the tool folds them."""

    def __init__(self):
        self.value = 14695981039346656037

    def fold(self, word):
        for shift in (0, 8, 16, 24):
            self.value ^= (word >> shift) & 0xFF
            self.value = (self.value * 1099511628211) % 2**64


def float_word(v):
    return struct.unpack("<I", struct.pack("<f", v))[0]


def scene_file_hash(path):
    hash_ = Fnv1a()
    for line in path.read_text().splitlines():
        if not line.strip():
            continue
        scene = json.loads(line)
        boxes = [
            _kavrelin_backend.BBox(*(_NON_FINITE.get(c, c) for c in box)) for box in scene["boxes"]
        ]
        engine = _kavrelin_backend.KavrelinEngine(
            scene.get("max_crop_size", 1280), scene.get("padding", 30)
        )
        crops = engine.cluster_and_crop(boxes, scene["width"], scene["height"])
        hash_.fold(len(crops))
        for crop in crops:
            for v in (crop.x1, crop.y1, crop.x2, crop.y2):
                word = float_word(v)
                if math.isnan(v):
                    assert word == _CANONICAL_NAN, f"{path.name}: a crop holds the NaN {word:#010x}"
                hash_.fold(word)
    return hash_.value


@pytest.mark.parametrize(("where", "name", "expected"), recorded_hashes())
def test_module_gives_the_recorded_scene_hash(where, name, expected):
    path = (DATA if where == "data" else TOOLS) / name
    if not path.exists():
        pytest.skip(f"{path} is missing: the real scenes are not on this machine")
    assert f"{scene_file_hash(path):#018x}" == f"{expected:#018x}"

"""Writes extreme-values.jsonl beside this file: scenes whose boxes and sizes hold the values that
ordinary scenes never reach (NaN, +-inf, -0, subnormals, values near FLT_MAX, huge and negative
image sizes, limits and margins), mixed with ordinary people so that merges still happen.

The file is committed; rerun this only to change the scenes, then record the new hash in
scene_hashes.txt. The output depends on nothing but Python's random module started at 7.
"""

import json
import math
import pathlib
import random
import struct

FLT_MAX = struct.unpack("<f", b"\xff\xff\x7f\x7f")[0]
FLT_MIN = struct.unpack("<f", b"\x00\x00\x80\x00")[0]
SMALLEST_SUBNORMAL = struct.unpack("<f", b"\x01\x00\x00\x00")[0]
LARGEST_SUBNORMAL = struct.unpack("<f", b"\xff\xff\x7f\x00")[0]

SPECIAL_COORDINATES = [
    math.nan, math.inf, -math.inf, -0.0, 0.0,
    SMALLEST_SUBNORMAL, -SMALLEST_SUBNORMAL, LARGEST_SUBNORMAL, FLT_MIN,
    FLT_MAX, -FLT_MAX, FLT_MAX / 2, -FLT_MAX / 4, 1e38, 2.0**24 + 2, 2.0**31, -2.0**31,
]
INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1
SPECIAL_SIZES = [INT32_MIN, -1920, -1, 0, 1, 3, INT32_MAX]
SPECIAL_LIMITS = [INT32_MIN, -1, 0, 1, 64, INT32_MAX]
SPECIAL_MARGINS = [INT32_MIN, -1000, -30, -1, 0, INT32_MAX]


def float32(v: float) -> float:
    return struct.unpack("<f", struct.pack("<f", v))[0]


def encode(v: float) -> float | str:
    """The Python package's JSON spelling of a coordinate."""
    if math.isnan(v):
        return "NaN"
    if math.isinf(v):
        return "Infinity" if v > 0 else "-Infinity"
    return v


def subnormal_scene(rng: random.Random) -> dict[str, object]:
    """One to three tiny people near 0, a few subnormals wide, with small margins: halving an odd
    multiple of the smallest subnormal rounds, so these are the scenes in which a fused
    multiply-add shows (a box one subnormal wide and two high is centred at 1.5 - 1 subnormals:
    2 - 1 = 1 rounded in two steps, 0 fused)."""
    boxes = [[rng.randrange(64) * SMALLEST_SUBNORMAL for _ in range(4)]
             for _ in range(rng.randint(1, 3))]
    return {"width": 1920, "height": 1080, "boxes": boxes, "padding": rng.choice([-1, 0, 0, 1])}


def scene(rng: random.Random) -> dict[str, object]:
    if rng.random() < 0.15:
        return subnormal_scene(rng)
    width, height = 1920, 1080
    if rng.random() < 0.25:
        width = rng.choice(SPECIAL_SIZES)
    if rng.random() < 0.25:
        height = rng.choice(SPECIAL_SIZES)
    # Ordinary people around one or two spots, so that candidates form and merge.
    spots = [(rng.uniform(0, 1900), rng.uniform(0, 1000)) for _ in range(rng.randint(1, 2))]
    boxes = []
    for _ in range(rng.randint(0, 10)):
        cx, cy = rng.choice(spots)
        x1 = cx + rng.uniform(-200, 200)
        y1 = cy + rng.uniform(-150, 150)
        box = [x1, y1, x1 + rng.uniform(-10, 250), y1 + rng.uniform(-10, 450)]
        box = [float32(round(v * 8) / 8 if rng.random() < 0.5 else v) for v in box]
        # About one box in three gets one or two special coordinates.
        if rng.random() < 0.35:
            for _ in range(rng.randint(1, 2)):
                box[rng.randrange(4)] = float32(rng.choice(SPECIAL_COORDINATES))
        boxes.append([encode(v) for v in box])
    out: dict[str, object] = {"width": width, "height": height, "boxes": boxes}
    if rng.random() < 0.3:
        out["max_crop_size"] = rng.choice(SPECIAL_LIMITS)
    if rng.random() < 0.3:
        out["padding"] = rng.choice(SPECIAL_MARGINS)
    return out


def main() -> None:
    rng = random.Random(7)
    lines = [json.dumps(scene(rng), separators=(",", ":")) for _ in range(400)]
    path = pathlib.Path(__file__).with_name("extreme-values.jsonl")
    path.write_text("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()

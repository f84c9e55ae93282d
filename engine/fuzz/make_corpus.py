"""Writes the fuzzer's starting corpus: hand-made scenes in the fuzzer's input format.

Run from anywhere: python engine/fuzz/make_corpus.py. The files it writes are committed; rerun it
after changing the scenes or the format (planner_fuzzer.cpp describes the format).
"""

import math
import pathlib
import struct

HERE = pathlib.Path(__file__).resolve().parent
SPECIAL_FLOATS = {"nan": 9, "inf": 10, "-inf": 11}
SPECIAL_INTS = {2**31 - 1: 6, -(2**31): 7}


def enc_int(v):
    if v in SPECIAL_INTS:
        return bytes([0, SPECIAL_INTS[v]])
    if -(2**15) <= v < 2**15:
        return bytes([1]) + struct.pack("<h", v)
    return bytes([2]) + struct.pack("<i", v)


def enc_float(v):
    if math.isnan(v):
        return bytes([0, SPECIAL_FLOATS["nan"]])
    if math.isinf(v):
        return bytes([0, SPECIAL_FLOATS["inf" if v > 0 else "-inf"]])
    if v == int(v) and -(2**15) <= v < 2**15 and math.copysign(1, v) > 0:
        return bytes([1]) + struct.pack("<h", int(v))
    return bytes([3]) + struct.pack("<f", v)


def scene(boxes, img=(1920, 1080), max_crop_size=1280, padding=30, w_diou=10.0, w_expansion=5.0,
          penalty=50.0, nms=0.3, ratio=1.0, fix=True):
    out = b"".join(enc_int(v) for v in (*img, max_crop_size, padding))
    out += b"".join(enc_float(v) for v in (w_diou, w_expansion, penalty, nms, ratio))
    out += bytes([1 if fix else 0])
    for box in boxes:
        out += bytes([0]) + b"".join(enc_float(v) for v in box)
    return out


def grid_row(col, row, w, h, run):
    """A row of `run` equal boxes (1 to 8) in the fuzzer's grid of 64-pixel cells, from cell
    (col, row) rightwards, w and h in half cells (0 to 3)."""
    return bytes([2, col, row, w, h, run - 1])


def copy_of(earlier):
    """A copy of the earlier box with this index."""
    return bytes([1, earlier])


def integer_box(x, y, w, h):
    return bytes([3]) + struct.pack("<hhbb", x, y, w, h)


NAN, INF = math.nan, math.inf
GROUPS = [(80, 300, 220, 700), (240, 320, 360, 690), (800, 250, 930, 760), (950, 400, 1030, 700),
          (1050, 260, 1180, 770), (1750, 350, 1860, 720)]

# Scenes full of equal costs, which the fast merge search hands to the heap search.
TIES = {
    "duplicates": scene([(100, 100, 200, 300), (700, 100, 760, 250)]) + b"".join(
        copy_of(i % 2) for i in range(10)),
    "equal-grid": scene([(120 * (i % 6), 260 * (i // 6), 120 * (i % 6) + 80, 260 * (i // 6) + 200)
                         for i in range(30)]),
    "grid-rows": scene([]) + b"".join(grid_row(0, 4 * r, 1, 3, 6) for r in range(5)),
    "zero-size-grid": scene([], padding=0) + b"".join(
        grid_row(0, r, r % 2, r % 2, 4) for r in range(3)),
    "integer-boxes": scene([]) + b"".join(
        integer_box(40 * (i % 7), 90 * (i // 7), 30 + 10 * (i % 3), 80 - (i % 2) * 100)
        for i in range(21)),
    "signed-zero-costs": scene([(0, 0, 100, 100), (50, 0, 150, 100), (900, 0, 1000, 100),
                                (1100, 0, 1200, 100)], w_diou=-0.0, w_expansion=0.0),
}

SCENES = {
    "two-neighbours": scene([(100, 200, 300, 600), (400, 250, 500, 550)]),
    "three-groups": scene(GROUPS),
    "identical-boxes": scene([(100, 100, 200, 200)] * 4),
    "points": scene([(5, 5, 5, 5)] * 3, max_crop_size=0, padding=0),
    "nan-and-inf": scene([(NAN, 100, 200, 200), (0, 0, INF, 10), (-INF, 0, 10, 10),
                          (100, 100, 200, 200)]),
    "inverted": scene([(300, 300, 100, 100), (50, 50, 60, 40), (0, 0, 1, 1)]),
    "negative-settings": scene(GROUPS, max_crop_size=-1, padding=-40, nms=-0.5, ratio=-1.0),
    "huge-padding": scene(GROUPS, padding=2**31 - 1, img=(0, 0)),
    "odd-config": scene(GROUPS, w_diou=NAN, w_expansion=-INF, penalty=INF, ratio=0.0, fix=False),
    "outside-image": scene([(-30, 200, 90, 560), (60, 180, 180, 600), (2000, 100, 2100, 200)],
                           img=(1280, 720)),
    "fractional": scene([(136.0, 208.0, 210.364, 361.95), (0.1, 0.2, 50.7, 90.3)]),
}


def main():
    corpus = HERE / "corpus"
    corpus.mkdir(exist_ok=True)
    for name, data in {**SCENES, **TIES}.items():
        (corpus / name).write_bytes(data)
    print(f"wrote {len(SCENES) + len(TIES)} inputs to {corpus}")


if __name__ == "__main__":
    main()

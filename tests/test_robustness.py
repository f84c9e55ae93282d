"""Bad input and repetition: what every call must keep, whatever it is given.

Property tests draw scenes from the whole float32 range (NaN, infinities, -0.0 included) and
check the rules that hold for every input; the repetition tests check that neither successful
nor failing calls leave references or memory behind.
"""

import gc
import math
import struct
import subprocess
import sys
import textwrap

import pytest
from conftest import coords, crops_bits
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st

import _kavrelin_backend as bk

INT32 = st.integers(-(2**31), 2**31 - 1)
ANY_FLOAT = st.floats(width=32, allow_nan=True, allow_infinity=True)
COORD = st.one_of(st.integers(-500, 2500).map(float), ANY_FLOAT)
BOX = st.tuples(COORD, COORD, COORD, COORD)
SMALL_INT = st.one_of(st.integers(-50, 2000), INT32)

PROPERTY = settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])


@st.composite
def calls(draw):
    cfg = bk.Config()
    for field in (
        "w_diou",
        "w_expansion",
        "crop_count_penalty",
        "nms_threshold",
        "target_aspect_ratio",
    ):
        if draw(st.booleans()):
            setattr(cfg, field, draw(ANY_FLOAT))
    cfg.enable_aspect_ratio_fix = draw(st.booleans())
    return dict(
        rows=draw(st.lists(BOX, max_size=40)),
        img_w=draw(SMALL_INT),
        img_h=draw(SMALL_INT),
        max_crop_size=draw(SMALL_INT),
        padding=draw(SMALL_INT),
        cfg=cfg,
    )


def run(call, rows=None):
    engine = bk.KavrelinEngine(call["max_crop_size"], call["padding"])
    boxes = [bk.BBox(*r) for r in (call["rows"] if rows is None else rows)]
    return boxes, engine.cluster_and_crop(boxes, call["img_w"], call["img_h"], call["cfg"])


def ulp(v):
    """The float32 spacing at |v|: crops are float32, so their edges round by these steps (a
    double's spacing would be 2^29 times too fine)."""
    if not math.isfinite(v):
        return 0.0
    magnitude = abs(v)
    (bits,) = struct.unpack("<I", struct.pack("<f", magnitude))
    (above,) = struct.unpack("<f", struct.pack("<I", bits + 1))
    return above - magnitude


# Seven points and a sliver, in an image of no height: the merged crop is exactly 10 wide in
# float32, but its edges -1.00001 and 8.99999 lie 10.0000005 apart in double.
ROUNDED_WIDTH = dict(
    rows=[(0.0, 0.0, 0.0, 0.0)] * 5 + [(0.0, 0.0, 0.0, 1.0), (-1.0000100135803223, 0.0, 0.0, 0.0)],
    img_w=10,
    img_h=0,
    max_crop_size=10,
    padding=5,
    cfg=bk.Config(),
)


@PROPERTY
@given(calls())
@example(ROUNDED_WIDTH)
def test_every_call_keeps_the_rules(call):
    boxes, crops = run(call)
    assert (len(crops) == 0) == (len(boxes) == 0)
    assert len(crops) <= len(boxes)
    # Same arguments, same bits; arguments unchanged; results are new objects.
    assert crops_bits(run(call)[1]) == crops_bits(crops)
    assert crops_bits(boxes) == [struct.pack("<4f", *r) for r in call["rows"]]
    assert all(c is not b for c in crops for b in boxes)
    # A crop larger than max_crop_size is exactly one person box's own window. The measured
    # extent x2 - x1 may stray from the window size by the roundings of the two operations.
    limit = float(call["max_crop_size"])
    windows = None
    for crop in crops:
        slack = 4 * max(ulp(crop.x1), ulp(crop.x2), ulp(crop.y1), ulp(crop.y2))
        if crop.x2 - crop.x1 > limit + slack or crop.y2 - crop.y1 > limit + slack:
            if windows is None:
                windows = {crops_bits(run(call, [r])[1])[0] for r in call["rows"]}
            assert crops_bits([crop])[0] in windows


@PROPERTY
@given(
    st.lists(
        st.tuples(st.integers(0, 200), st.integers(1, 200), st.integers(1, 300)),
        min_size=1,
        max_size=8,
    )
)
def test_people_too_far_apart_get_their_windows_in_input_order(sizes):
    # Boxes 3000 pixels apart can never share a crop.
    rows = [
        (3000.0 * i + x, 100.0, 3000.0 * i + x + w, 100.0 + h) for i, (x, w, h) in enumerate(sizes)
    ]
    engine = bk.KavrelinEngine()
    crops = engine.cluster_and_crop([bk.BBox(*r) for r in rows], 30000, 1080)
    alone = [engine.cluster_and_crop([bk.BBox(*r)], 30000, 1080)[0] for r in rows]
    assert crops_bits(crops) == crops_bits(alone)


@PROPERTY
@given(calls())
def test_calls_never_change_the_default_config(call):
    run(call)
    engine = bk.KavrelinEngine()
    boxes = [bk.BBox(100, 200, 300, 600), bk.BBox(400, 250, 500, 550)]
    assert crops_bits(engine.cluster_and_crop(boxes, 1920, 1080)) == crops_bits(
        engine.cluster_and_crop(boxes, 1920, 1080, bk.Config())
    )


def test_changing_a_result_changes_nothing_else():
    boxes = [bk.BBox(100, 200, 300, 600)]
    engine = bk.KavrelinEngine()
    first = engine.cluster_and_crop(boxes, 1920, 1080)
    first[0].x1 = 999
    assert coords(boxes[0]) == (100, 200, 300, 600)
    assert coords(engine.cluster_and_crop(boxes, 1920, 1080)[0]) == (0, 170, 460, 630)


class Boom(Exception):
    pass


def raising_midway():
    yield bk.BBox(0, 0, 10, 10)
    raise Boom


FAILING_CALLS = [
    (lambda e, b, c: e.cluster_and_crop(b, 1920.0, 1080, c), TypeError),
    (lambda e, b, c: e.cluster_and_crop(b + [None], 1920, 1080, c), TypeError),
    (lambda e, b, c: e.cluster_and_crop(b, 1920, 1080, None), TypeError),
    (lambda e, b, c: e.cluster_and_crop(iter(b), 1920, 1080, c), TypeError),
    (lambda e, b, c: e.cluster_and_crop(raising_midway(), 1920, 1080, c), Boom),
]


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc/self/statm")
def test_repeated_calls_leave_references_and_memory_flat():
    engine = bk.KavrelinEngine()
    cfg = bk.Config()
    boxes = [bk.BBox(100 + 150 * i, 200, 200 + 150 * i, 600) for i in range(10)]

    def exercise(times):
        for _ in range(times):
            engine.cluster_and_crop(boxes, 1920, 1080, cfg)
            for call, error in FAILING_CALLS:
                # Plain try/except: pytest.raises keeps bookkeeping of its own.
                try:
                    call(engine, boxes, cfg)
                except error:
                    pass
                else:
                    raise AssertionError(f"{error.__name__} not raised")

    exercise(1000)  # reach a steady state of caches and allocator pools
    watched = [engine, cfg, boxes, *boxes]
    refs = [sys.getrefcount(o) for o in watched]
    gc.collect()
    blocks = sys.getallocatedblocks()
    rss = rss_bytes()
    exercise(5000)
    assert [sys.getrefcount(o) for o in watched] == refs
    gc.collect()
    # A leaked Python object in any one kind of call would add 5,000 blocks; what the
    # interpreter's own caches still settle is far less. A leaked C++ buffer per call would add
    # some hundreds of kilobytes.
    assert sys.getallocatedblocks() - blocks < 1000
    assert rss_bytes() - rss < 256 * 1024


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="limits the address space")
def test_running_out_of_memory_is_memory_error_and_the_module_keeps_working(tmp_path):
    # 20,000 boxes that all fit one crop need a candidate heap of 200 million pairs (4 GB): under
    # a 1.5 GB address-space limit the call must fail cleanly, and the next call must work.
    script = textwrap.dedent(
        """
        import resource
        import _kavrelin_backend as bk
        limit = 1536 * 1024 * 1024
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        boxes = [bk.BBox(i % 200, i % 150, i % 200 + 20, i % 150 + 40) for i in range(20000)]
        engine = bk.KavrelinEngine()
        try:
            engine.cluster_and_crop(boxes, 1920, 1080)
        except MemoryError:
            print("MemoryError")
        [crop] = engine.cluster_and_crop([bk.BBox(100, 200, 300, 600)], 1920, 1080)
        print(crop.x1, crop.y1, crop.x2, crop.y2)
        """
    )
    run = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, cwd=tmp_path, timeout=300
    )
    assert run.returncode == 0, run.stderr
    assert run.stdout.split("\n")[:2] == ["MemoryError", "0.0 170.0 460.0 630.0"]

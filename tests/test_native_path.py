"""The native path of plan() and of the command line (kavrelin._fast) against the Python path,
which stays the reference: the same plan, bit for bit, the same warnings and the same errors,
whatever the numbers."""

import math
import struct
import warnings

import numpy as np
import pytest
from conftest import real_scenes
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import kavrelin
from kavrelin import planning, scenes
from kavrelin.boxes import read_and_doubt


def plan_key(plan):
    """Everything a plan says, with each crop coordinate as its bits (-0.0 is not 0.0, and a NaN
    equals a NaN)."""
    return (
        plan.width,
        plan.height,
        [struct.pack("<4d", *c) for c in plan.crops],
        plan.members,
        plan.left_out,
        dict(plan.fields),
        plan.dropped,
    )


def python_path(boxes, width, height, max_crop_size=1280, padding=30, config=None, **options):
    given_, found = read_and_doubt(boxes, width, height, **options)
    plan = planning.plan_given(
        given_, width, height, max_crop_size, padding, planning.make_config(config)
    )
    return plan_key(plan), found


def native_path(boxes, width, height, max_crop_size=1280, padding=30, config=None, **options):
    done = planning.plan_plain(
        boxes, width, height, max_crop_size, padding, planning.make_config(config), **options
    )
    assert done is not None, "plain rows must take the native path"
    plan, found = done
    return plan_key(plan), found


@pytest.fixture
def python_only(monkeypatch):
    """plan() and plan_scene() with the native path switched off."""

    def switch_off():
        monkeypatch.setattr(planning._fast, "plan_rows", lambda *args: None)

    return switch_off


# Every kind of double a box can hold: the whole range, NaN, the infinities, -0.0, values past
# float32's range, ints a double holds exactly; and numbers near a small image, where people are
# framed or left out, so that membership is tested on more than empty plans.
ANY_FLOAT = st.floats(allow_nan=True, allow_infinity=True, width=64)
SPECIAL = st.sampled_from(
    [
        0.0,
        -0.0,
        0.5,
        1.0,
        math.nan,
        -math.nan,
        math.inf,
        -math.inf,
        3.4028234663852886e38,
        3.4028235677973366e38,
        1e39,
        -1e39,
        16777217.0,
        2**53,
        -(2**53),
        2**31,
        -(2**31) - 1,
    ]
)
NEAR = st.one_of(st.integers(-50, 700), st.floats(-50.0, 700.0))
NUMBER = st.one_of(NEAR, NEAR, NEAR, ANY_FLOAT, SPECIAL)
ROW = st.tuples(NUMBER, NUMBER, NUMBER, NUMBER)
# BBox objects hold float32 values, NaN, the infinities and -0.0 among them, and mix with rows.
FLOAT = st.one_of(st.floats(-50.0, 700.0), ANY_FLOAT, SPECIAL.map(float))
BOX = st.builds(kavrelin.BBox, FLOAT, FLOAT, FLOAT, FLOAT)
ROWS = st.one_of(
    st.lists(st.one_of(ROW, ROW.map(list)), max_size=12),
    st.lists(BOX, max_size=12),
    st.lists(st.one_of(ROW, BOX), max_size=12),
)


@settings(max_examples=400, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(
    rows=ROWS,
    width=st.integers(1, 700),
    height=st.integers(1, 700),
    max_crop_size=st.sampled_from([1280, 200, 40, 1, 0, -5]),
    padding=st.sampled_from([30, 0, -20, 400]),
    config=st.sampled_from(
        [
            None,
            {"target_aspect_ratio": 0.5},
            {"nms_threshold": 0.0},
            {"enable_aspect_ratio_fix": False},
        ]
    ),
)
def test_the_native_path_plans_as_the_python_path(
    rows, width, height, max_crop_size, padding, config
):
    assert native_path(rows, width, height, max_crop_size, padding, config) == python_path(
        rows, width, height, max_crop_size, padding, config
    )


# Scores and classes as detectors give them: a few values, so that filters keep some boxes and
# drop others, NaN among them.
SCORE = st.sampled_from([0.0, 0.25, 0.5, 0.9, 1.0, -0.0, math.nan, math.inf])
LABEL = st.sampled_from([0, 1, 2, 0.0, 1.5, -0.0, math.nan, 2**53])
SCORED = st.tuples(NUMBER, NUMBER, NUMBER, NUMBER, SCORE)
LABELLED = st.tuples(NUMBER, NUMBER, NUMBER, NUMBER, SCORE, LABEL)
# Rows of 4 to 6 numbers (a score and a class only where every row has them), and BBox objects.
DETECTED = st.one_of(
    st.lists(st.one_of(ROW, SCORED, LABELLED, BOX), max_size=10),
    st.lists(SCORED, max_size=10),
    st.lists(LABELLED.map(list), max_size=10),
)
OPTIONS = st.fixed_dictionaries(
    {
        "box_format": st.sampled_from(["xyxy", "xywh", "cxcywh"]),
        "normalized": st.booleans(),
        "min_score": st.sampled_from([None, 0.5, 0, 1.0, -math.inf, math.nan]),
        "classes": st.sampled_from([None, [0], (1, 2), {0, 1.5}, frozenset(), [2**53]]),
    }
)


def filters_apply(rows, options):
    """Whether the Python path can apply the filters: a score (class) on every row."""

    def every(column):
        return all(not isinstance(r, kavrelin.BBox) and len(r) > column for r in rows)

    return (options["min_score"] is None or not rows or every(4)) and (
        options["classes"] is None or not rows or every(5)
    )


@settings(max_examples=400, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(rows=DETECTED, width=st.integers(1, 700), height=st.integers(1, 700), options=OPTIONS)
def test_formats_and_filters_plan_as_the_python_path(rows, width, height, options):
    if not filters_apply(rows, options):
        assert (
            planning.plan_plain(
                rows, width, height, 1280, 30, planning.make_config(None), **options
            )
            is None
        )
        return
    assert native_path(rows, width, height, **options) == python_path(
        rows, width, height, **options
    )


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(
    rows=st.lists(st.tuples(FLOAT, FLOAT, FLOAT, FLOAT, SCORE, LABEL), min_size=1, max_size=10),
    columns=st.sampled_from([4, 5, 6]),
    dtype=st.sampled_from([np.float32, np.float64]),
    layout=st.sampled_from(["c", "fortran", "strided", "one"]),
    width=st.integers(1, 700),
    height=st.integers(1, 700),
    options=OPTIONS,
)
def test_arrays_plan_as_the_python_path(rows, columns, dtype, layout, width, height, options):
    with np.errstate(over="ignore"):  # past float32's range: infinite, as for a BBox
        array = np.array(rows, dtype=np.float64)[:, :columns].astype(dtype)
    if layout == "fortran":
        array = np.asfortranarray(array)
    elif layout == "strided":
        array = np.repeat(array, 2, axis=0)[::2]
    elif layout == "one":
        array = array[0]
    if not filters_apply([list(range(columns))], options):
        assert (
            planning.plan_plain(
                array, width, height, 1280, 30, planning.make_config(None), **options
            )
            is None
        )
        return
    assert native_path(array, width, height, **options) == python_path(
        array, width, height, **options
    )


@pytest.mark.parametrize("shape", [(0, 4), (0, 6), (0,), (3, 0, 2)])
def test_empty_arrays_plan_natively_as_the_python_path(shape):
    # A scene with nobody is common: it must not fall back to the Python path.
    empty = np.zeros(shape, dtype=np.float32)
    assert native_path(empty, 640, 480, min_score=0.5) == python_path(
        empty, 640, 480, min_score=0.5
    )


def test_real_scenes_plan_the_same_both_ways():
    scenes = (real_scenes("citypersons-scenes.jsonl") or []) + (
        real_scenes("tud-frames.jsonl") or []
    )
    if not scenes:
        pytest.skip("the real scenes (../shared/data) are not on this machine")
    for i, s in enumerate(scenes):
        assert native_path(s["boxes"], s["width"], s["height"]) == python_path(
            s["boxes"], s["width"], s["height"]
        ), f"scene {i}"


# What each doubt needs, so that each message is produced both ways at least once.
DOUBTFUL = [
    ([[0.1, 0.2, 0.3, 0.4], [0.5, 0.5, 0.9, 1.0]], 640, 480),
    ([[100, 50, 30, 80], [200, 60, 40, 90], [10, 10, 50, 50]], 640, 480),
    ([[5000, 5000, 5100, 5200], [-300, 10, -200, 90]], 640, 480),
    ([[10, 500, 100, 600], [200, 20, 300, 630]], 640, 480),
    ([[10, 500, 100, 600], [math.nan, 20, 300, 630]], 640, 480),
    ([[math.nan, 5000, 1, 5100], [5000, 5000, 5100, 5200]], 640, 480),
]


@pytest.mark.parametrize(
    "rows, width, height",
    DOUBTFUL,
    ids=["fractions", "xywh", "elsewhere", "swapped", "swapped-with-nan", "nan-first"],
)
def test_every_doubt_is_found_both_ways(rows, width, height):
    native = native_path(rows, width, height)
    assert native == python_path(rows, width, height)
    assert native[1], "the case must raise a doubt"


# Boxes the native path hands back to the Python one: anything but a list or tuple of BBox
# objects (not a subclass's) and lists and tuples of four to six plain ints and floats, and ints
# a double does not hold exactly; and any array but a float32 or float64 numpy array of at least
# one box of four numbers in the machine's byte order.
class Row(list):
    pass


class Box(kavrelin.BBox):
    pass


@pytest.mark.parametrize(
    "boxes",
    [
        [[1, 2, 3, True]],
        [[1, 2, 3, 4, 0.9, 0, 7]],
        [[1, 2, 3]],
        [Row([1, 2, 3, 4])],
        Row([[1, 2, 3, 4]]),
        [[1, 2, 3, 2**53 + 1]],
        [[1, 2, 3, -(2**53) - 1]],
        [[1, 2, 3, 10**400]],
        [[1, 2, 3, "4"]],
        [Box(1, 2, 3, 4)],
        [kavrelin.BBox(1, 2, 3, 4), None],
        np.array([[1, 2, 3, 4]]),
        np.array([[1, 2, 3, 4]], dtype=np.float16),
        np.array([[1, 2, 3, 4]], dtype=">f8"),
        np.zeros((2, 3)),
        np.zeros((1, 1, 4)),
        np.ma.masked_array(np.zeros((1, 4))),
        np.zeros((1, 4)).tolist().__iter__(),
    ],
    ids=[
        "bool",
        "seven-numbers",
        "three",
        "list-subclass-row",
        "list-subclass",
        "int-past-2^53",
        "int-below-2^53",
        "int-past-float",
        "string",
        "bbox-subclass",
        "none",
        "int-array",
        "float16-array",
        "big-endian-array",
        "three-columns",
        "three-dimensions",
        "array-subclass",
        "iterator",
    ],
)
def test_other_boxes_take_the_python_path(boxes):
    assert planning.plan_plain(boxes, 640, 480, 1280, 30, planning.make_config(None)) is None


# Options the native path leaves to the Python one, which refuses them or reads them its own way.
@pytest.mark.parametrize(
    "options",
    [
        {"box_format": "xywh "},
        {"normalized": 1},
        {"normalized": np.True_},
        {"min_score": np.float32(0.5)},
        {"min_score": True},
        {"min_score": 10**400},
        {"classes": range(3)},
        {"classes": [np.int64(0)]},
        {"classes": [2**53 + 1]},
        {"classes": [math.nan]},
        {"classes": "0"},
        {"min_score": 0.5, "boxes": [[1, 2, 3, 4]]},
        {"classes": [0], "boxes": [[1, 2, 3, 4, 0.9]]},
        {"classes": [0], "boxes": np.zeros((1, 5))},
    ],
    ids=[
        "bad-format",
        "int-normalized",
        "numpy-normalized",
        "numpy-score",
        "bool-score",
        "huge-score",
        "range-classes",
        "numpy-class",
        "class-past-2^53",
        "nan-class",
        "string-classes",
        "score-without-scores",
        "class-without-classes",
        "array-without-classes",
    ],
)
def test_other_options_take_the_python_path(options):
    boxes = options.pop("boxes", [[1, 2, 3, 4, 0.9, 0]])
    assert (
        planning.plan_plain(boxes, 640, 480, 1280, 30, planning.make_config(None), **options)
        is None
    )


def outcome(call):
    """A call's plan (or error) and the warnings it gave."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            result = plan_key(call())
        except Exception as e:
            result = (type(e), str(e))
    return result, [(w.category, str(w.message), w.filename) for w in caught]


# Whole calls, errors and warnings included: a bad setting and bad boxes together must fail on
# what the Python path checks first.
CALLS = [
    ("plain", [[10, 20, 300, 400]], 640, 480, {}),
    ("doubt", [[0.1, 0.2, 0.3, 0.4]], 640, 480, {}),
    ("settings", [[10, 20, 300, 400]], 640, 480, {"max_crop_size": 100.0, "padding": 0}),
    ("config", [[10, 20, 300, 400]], 640, 480, {"config": {"target_aspect_ratio": 2}}),
    ("bad-setting", [[10, 20, 300, 400]], 640, 480, {"padding": 1.5}),
    ("bad-config", [[10, 20, 300, 400]], 640, 480, {"config": {"nope": 1}}),
    ("bad-boxes-and-setting", [[10, 20, 300, None]], 640, 480, {"padding": "x"}),
    ("doubt-and-bad-setting", [[0.1, 0.2, 0.3, 0.4]], 640, 480, {"max_crop_size": 2**40}),
    ("bad-width", [[10, 20, 300, 400]], 0, 480, {}),
    ("huge-int", [[10, 20, 300, 10**400]], 640, 480, {}),
    (
        "bboxes",
        [kavrelin.BBox(10, 20, 300, 400), kavrelin.BBox(350.5, 20, 400, 90)],
        640,
        480,
        {"padding": 8},
    ),
    ("bbox-doubt", [kavrelin.BBox(0.1, 0.2, 0.3, 0.4)], 640, 480, {}),
    ("bbox-and-bad-setting", [kavrelin.BBox(10, 20, 300, 400)], 640, 480, {"padding": 1.5}),
    ("array", np.array([[10, 20, 300, 400], [350.5, 20, 400, 90]], dtype=np.float32), 640, 480, {}),
    (
        "array-filters",
        np.array([[10, 20, 30, 40, 0.9, 0], [350.5, 20, 40, 60, 0.2, 1]]),
        640,
        480,
        {"box_format": "xywh", "min_score": 0.5, "classes": [0]},
    ),
    ("normalized", [[0.1, 0.2, 0.3, 0.4, 0.9, 1]], 640, 480, {"normalized": True}),
    ("all-dropped", [[10, 20, 300, 400, 0.1]], 640, 480, {"min_score": 0.5}),
    (
        "nan-dropped-and-kept",
        [[math.nan, 20, 300, 400, 0.9], [10, 20, 300, 400, 0.1], [5, 5, 50, 50, 0.8]],
        640,
        480,
        {"min_score": 0.5},
    ),
    ("score-without-scores", [[10, 20, 300, 400]], 640, 480, {"min_score": 0.5}),
    ("bad-format-and-bad-boxes", [[10, 20, 300]], 640, 480, {"box_format": "xyz"}),
    ("array-doubt", np.array([[0.1, 0.2, 0.3, 0.4]]), 640, 480, {}),
    ("empty-array", np.zeros((0, 4)), 640, 480, {"min_score": 0.5, "classes": [0]}),
    ("empty-array-of-any-shape", np.zeros((3, 0, 2), dtype=np.float32), 640, 480, {}),
]


@pytest.mark.parametrize(
    "rows, width, height, options", [c[1:] for c in CALLS], ids=[c[0] for c in CALLS]
)
def test_plan_gives_the_same_plans_errors_and_warnings(python_only, rows, width, height, options):
    native = outcome(lambda: kavrelin.plan(rows, width, height, **options))
    python_only()
    assert native == outcome(lambda: kavrelin.plan(rows, width, height, **options))


SCENES = [
    ("plain", {"width": 640, "height": 480, "boxes": [[10, 20, 300, 400]], "image": "a.jpg"}, {}),
    (
        "own-settings",
        {
            "width": 640,
            "height": 480,
            "boxes": [[10, 20, 300, 400]],
            "max_crop_size": 90,
            "padding": 5,
        },
        {},
    ),
    (
        "set",
        {"width": 640, "height": 480, "boxes": [[10, 20, 300, 400]]},
        {"config": {"target_aspect_ratio": 0.5}},
    ),
    (
        "own-config",
        {
            "width": 640,
            "height": 480,
            "boxes": [[10, 20, 300, 400]],
            "config": {"target_aspect_ratio": 3},
        },
        {},
    ),
    ("doubt", {"width": 640, "height": 480, "boxes": [[0.1, 0.2, 0.3, 0.4]]}, {}),
    (
        "filter",
        {"width": 640, "height": 480, "boxes": [[10, 20, 300, 400, 0.2]]},
        {"min_score": 0.5},
    ),
    (
        "bad-boxes-and-padding",
        {"width": 640, "height": 480, "boxes": [[1, 2, 3]], "padding": "x"},
        {},
    ),
    ("bad-width", {"width": -3, "height": 480, "boxes": [[10, 20, 300, 400]]}, {}),
    ("missing", {"width": 640, "boxes": []}, {}),
    ("not-an-object", [[10, 20, 300, 400]], {}),
]


@pytest.mark.parametrize("scene, options", [c[1:] for c in SCENES], ids=[c[0] for c in SCENES])
def test_plan_scene_is_check_scene_then_plan_job(python_only, scene, options):
    def both_ways():
        found = []
        return outcome(lambda: scenes.plan_scene(scene, **options, doubts_found=found)), found

    native = both_ways()
    python_only()
    assert native == both_ways()


# A crop's right and bottom edges round up to whole pixels on both paths, as a person's shown
# part does: with no padding and no aspect fix the crop is the box itself, so the person is
# framed exactly when both round alike. Rows at, just past and just short of the half pixel, on
# whole pixels and at the image's edge.
@pytest.mark.parametrize("edge", [50.5, 50.01, 50.99, 50.0, 639.5, 639.99, 640.0, 640.5])
@pytest.mark.parametrize("axis", ["right", "bottom"])
def test_right_and_bottom_edges_round_up_on_both_paths(axis, edge):
    box = [10, 10, edge, 60] if axis == "right" else [10, 10, 60, edge]
    config = {"enable_aspect_ratio_fix": False}
    native = native_path([box], 640, 640, padding=0, config=config)
    assert native == python_path([box], 640, 640, padding=0, config=config)
    members, left_out = native[0][3], native[0][4]
    assert members == ((0,),) and left_out == ()


# A person's shown part rounds its right and bottom edges up as well: a person a fraction of a
# pixel past another's crop is not in it. No merge (an infinite distance weight) and no
# consolidation leave each person with a crop of their own, and the second one's box reaches
# past the first one's crop on one side only.
@pytest.mark.parametrize("past", [0.5, 0.01, 0.99])
@pytest.mark.parametrize("axis", ["right", "bottom"])
def test_a_person_past_a_crop_by_a_fraction_is_not_in_it(axis, past):
    first = [10, 10, 60, 60]
    second = [20, 20, 60 + past, 50] if axis == "right" else [20, 20, 50, 60 + past]
    config = {"enable_aspect_ratio_fix": False, "w_diou": math.inf, "nms_threshold": 1.0}
    native = native_path([first, second], 640, 640, padding=0, config=config)
    assert native == python_path([first, second], 640, 640, padding=0, config=config)
    assert native[0][3] == ((0,), (1,))

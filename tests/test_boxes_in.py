"""Boxes as people pass them: detector arrays and records, box formats, score and class
filters, and the warnings for boxes that look like a mistake."""

import contextlib
import dataclasses
import math
import warnings

import numpy as np
import pytest
from conftest import crops_bits, float32_bits, real_scenes

import kavrelin

W, H = 1920, 1080
XYXY = [(100, 200, 300, 600), (400, 250, 500, 550), (1500.5, 300.25, 1600.75, 500.1)]


def module_bits(bk, rows, width=W, height=H):
    boxes = [bk.BBox(*r) for r in rows]
    return crops_bits(bk.KavrelinEngine().cluster_and_crop(boxes, width, height))


def plan_bits(p):
    return [float32_bits(c) for c in p.crops]


def as_xywh(r):
    return (r[0], r[1], r[2] - r[0], r[3] - r[1])


def as_cxcywh(r):
    return ((r[0] + r[2]) / 2, (r[1] + r[3]) / 2, r[2] - r[0], r[3] - r[1])


def scaled(r, width=W, height=H):
    return (r[0] / width, r[1] / height, r[2] / width, r[3] / height)


# Boxes chosen so that each conversion is exact in float64: the plan must be the module's on the
# xyxy pixel boxes, bit for bit.
EXACT = [(128, 256, 384, 640), (512, 192, 640, 576), (1536, 320, 1664, 512)]


@pytest.mark.parametrize(
    "rows, options",
    [
        ([as_xywh(r) for r in EXACT], {"box_format": "xywh"}),
        ([as_cxcywh(r) for r in EXACT], {"box_format": "cxcywh"}),
        ([scaled(r) for r in EXACT], {"normalized": True}),
        ([as_xywh(scaled(r)) for r in EXACT], {"box_format": "xywh", "normalized": True}),
        (
            np.array([as_cxcywh(scaled(r)) for r in EXACT]),
            {"box_format": "cxcywh", "normalized": True},
        ),
    ],
    ids=["xywh", "cxcywh", "normalized", "xywh-normalized", "cxcywh-normalized-array"],
)
def test_box_formats_are_converted_before_planning(bk, rows, options):
    assert plan_bits(kavrelin.plan(rows, W, H, **options)) == module_bits(bk, EXACT)
    [p] = kavrelin.plan_many([{"width": W, "height": H, "boxes": rows}], **options)
    assert plan_bits(p) == module_bits(bk, EXACT)


@dataclasses.dataclass
class Found:
    """Shaped like a detector toolkit's detections record."""

    xyxy: np.ndarray
    confidence: np.ndarray | None = None
    class_id: np.ndarray | None = None


SCORES = [0.9, 0.2, 0.7]
CLASSES = [0, 0, 2]
DETECTOR_ROWS = np.array(
    [[*r, s, c] for r, s, c in zip(XYXY, SCORES, CLASSES, strict=True)], dtype=np.float32
)
FOUND = Found(
    DETECTOR_ROWS[:, :4].copy(), DETECTOR_ROWS[:, 4].copy(), DETECTOR_ROWS[:, 5].astype(np.int64)
)


@pytest.mark.parametrize(
    "boxes",
    [
        DETECTOR_ROWS,
        DETECTOR_ROWS[:, :5],
        FOUND,
        Found(FOUND.xyxy),
        [list(map(float, row)) for row in DETECTOR_ROWS],
    ],
    ids=["n6-array", "n5-array", "detections", "detections-boxes-only", "rows-of-six"],
)
def test_detector_outputs_plan_their_boxes(bk, boxes):
    rows = DETECTOR_ROWS[:, :4].tolist()
    assert plan_bits(kavrelin.plan(boxes, W, H)) == module_bits(bk, rows)


@pytest.mark.parametrize(
    "box",
    [np.array(XYXY[0]), list(XYXY[0]), np.array([*XYXY[0], 0.5])],
    ids=["array-4", "list-4", "array-5"],
)
def test_one_box_on_its_own(bk, box):
    assert plan_bits(kavrelin.plan(box, W, H)) == module_bits(bk, [XYXY[0]])


@pytest.mark.parametrize(
    "boxes, options, kept",
    [
        (DETECTOR_ROWS, {"min_score": 0.5}, [0, 2]),
        (FOUND, {"min_score": 0.5}, [0, 2]),
        (FOUND, {"classes": [2]}, [2]),
        (DETECTOR_ROWS, {"classes": {0}, "min_score": 0.8}, [0]),
        (FOUND, {"min_score": 0.1, "classes": [0, 2]}, [0, 1, 2]),
        (FOUND, {"min_score": 0.95}, []),
    ],
    ids=["score-array", "score-detections", "class", "both", "none-dropped", "all-dropped"],
)
def test_filters_keep_indices_of_the_boxes_as_given(bk, boxes, options, kept):
    # Filters that leave nothing say so, where a plan of no crops would look like no people.
    with (
        pytest.warns(kavrelin.SceneWarning, match="dropped every one of the 3 boxes")
        if not kept
        else contextlib.nullcontext()
    ):
        p = kavrelin.plan(boxes, W, H, **options)
    rows = [XYXY[i] for i in kept]
    assert plan_bits(p) == module_bits(bk, np.array(rows, dtype=np.float32).tolist())
    assert p.dropped == tuple(i for i in range(3) if i not in kept)
    # Every kept box is framed or left out under its own index, and no dropped one is.
    seen = sorted({i for m in p.members for i in m} | {o.index for o in p.left_out})
    assert seen == kept
    assert kavrelin.Plan.from_json(p.to_json()) == p


def test_centre_boxes_of_odd_sizes_keep_their_half_pixels():
    # 51 x 75 around (100.5, 200): the halves 25.5 and 37.5 are exact, so the plan is bitwise
    # that of the corners.
    centred = kavrelin.plan([(100.5, 200, 51, 75), (400, 400.5, 33, 17)], W, H, box_format="cxcywh")
    corners = kavrelin.plan([(75, 162.5, 126, 237.5), (383.5, 392, 416.5, 409)], W, H)
    assert plan_bits(centred) == plan_bits(corners)


PAIR = [(100, 200, 300, 600), (400, 250, 500, 550)]


def scored(*scores_and_classes):
    return [(*box, *extra) for box, extra in zip(PAIR, scores_and_classes, strict=True)]


# The bounds of the filters: a score equal to min_score is kept, min_score 0 still filters, an
# empty class list keeps nobody, and a class is compared as given, never truncated.
@pytest.mark.parametrize(
    "rows, options, dropped",
    [
        (scored((0.5,), (0.9,)), {"min_score": 0.5}, ()),
        (scored((0.5,), (0.9,)), {"min_score": 0.5000001}, (0,)),
        (scored((0.9,), (0.49999997,)), {"min_score": 0.5}, (1,)),
        (scored((-0.25,), (0.0,)), {"min_score": 0}, (0,)),
        (scored((-0.25,), (0.0,)), {"min_score": -0.25}, ()),
        (scored((0.9, 0), (0.9, 1)), {"classes": []}, (0, 1)),
        (scored((0.9, 0), (0.9, 1)), {"classes": [0]}, (1,)),
        (scored((0.9, 1.5), (0.9, 1)), {"classes": [1]}, (0,)),
        (scored((0.9, 0.0), (0.9, 2.0)), {"classes": {2}}, (0,)),
        (scored((0.5, 2), (0.9, 1)), {"classes": [1, 2], "min_score": 0.5}, ()),
    ],
    ids=[
        "score-at-bound",
        "score-just-below",
        "other-score-just-below",
        "zero-bound",
        "negative-bound",
        "no-classes",
        "class-zero",
        "fractional-class",
        "float-class",
        "both-at-bounds",
    ],
)
def test_filter_bounds(rows, options, dropped):
    if len(dropped) == len(rows):  # said so, and planned all the same
        with pytest.warns(kavrelin.SceneWarning, match="dropped every one"):
            p = kavrelin.plan(rows, W, H, **options)
    else:
        p = kavrelin.plan(rows, W, H, **options)
    assert p.dropped == dropped
    kept = [i for i in range(len(rows)) if i not in dropped]
    assert sorted({i for m in p.members for i in m} | {o.index for o in p.left_out}) == kept


def test_plans_of_filtered_boxes_use_the_indices_as_given():
    # Box 0 is dropped; box 1 is framed, box 2 lies outside the image and box 3 has a NaN.
    rows = [
        (100, 200, 300, 600, 0.1),
        (400, 250, 500, 550, 0.9),
        (5000, 10, 5100, 90, 0.9),
        (math.nan, 10, 50, 90, 0.8),
    ]
    p = kavrelin.plan(rows, W, H, min_score=0.5)
    assert p.dropped == (0,)
    assert {i for m in p.members for i in m} == {1}
    assert p.left_out == (
        kavrelin.LeftOut(2, "lies wholly outside the image"),
        kavrelin.LeftOut(3, "has a NaN coordinate"),
    )
    unfiltered = kavrelin.plan([r[:4] for r in rows[1:]], W, H)
    assert plan_bits(p) == plan_bits(unfiltered)


def test_a_nan_score_passes_no_threshold():
    rows = [(100, 200, 300, 600, math.nan), (400, 250, 500, 550, 0.9)]
    assert kavrelin.plan(rows, W, H, min_score=-math.inf).dropped == (0,)


@pytest.mark.parametrize(
    "boxes, options, message",
    [
        (XYXY, {"min_score": 0.5}, "min_score needs scores"),
        (Found(FOUND.xyxy), {"min_score": 0.5}, "min_score needs scores"),
        (DETECTOR_ROWS[:, :5], {"classes": [0]}, "classes needs class numbers"),
        (FOUND, {"box_format": "xywh"}, "detections hold xyxy boxes"),
        (Found(FOUND.xyxy, np.zeros(2)), {}, "3 boxes but 2 confidence"),
        (XYXY, {"box_format": "ltrb"}, "box_format must be one of xyxy, xywh, cxcywh"),
    ],
    ids=["no-scores", "no-confidence", "no-classes", "detections-format", "short-column", "format"],
)
def test_filters_and_formats_that_cannot_apply(boxes, options, message):
    with pytest.raises(kavrelin.SceneError, match=message):
        kavrelin.plan(boxes, W, H, **options)


@pytest.mark.parametrize(
    "boxes, width, height, options, message",
    [
        ([scaled(r) for r in XYXY], W, H, {}, "within 0-1, as if normalised"),
        (
            [as_xywh(r) for r in [(300, 400, 350, 600), (900, 500, 1000, 700)]],
            W,
            H,
            {},
            "2 of 2 boxes have x2 < x1: xywh boxes",
        ),
        (
            [(300, 400, 50, 200), (900, 500, 100, 200), (100, 200, 300, 600)],
            W,
            H,
            {},
            "2 of 3 boxes have x2 < x1",
        ),
        (
            [(1e30, 1e30, 1e30, 1e30), (1e39, 0, 1e39, 10)],
            W,
            H,
            {},
            "no box touches the 1920 x 1080",
        ),
        ([(5000, 100, 5200, 400)], W, H, {}, "no box touches"),
        (
            [(100, 200, 300, 600), (1300, 100, 1500, 400)],
            H,
            W,
            {},
            "fit a 1920 x 1080 image, not 1080 x 1920",
        ),
    ],
    ids=["normalised-as-pixels", "xywh-as-xyxy", "most-inverted", "huge", "other-image", "swapped"],
)
def test_mistaken_looking_boxes_are_warned_about_and_planned(
    bk, boxes, width, height, options, message
):
    with pytest.warns(kavrelin.SceneWarning, match=message):
        p = kavrelin.plan(boxes, width, height, **options)
    assert plan_bits(p) == module_bits(bk, boxes, width, height)
    with pytest.warns(kavrelin.SceneWarning, match="scene 1: .*" + message):
        list(
            kavrelin.plan_many(
                [
                    {"width": 10, "height": 10, "boxes": []},
                    {"width": width, "height": height, "boxes": boxes},
                ]
            )
        )


@pytest.mark.parametrize(
    "boxes, options",
    [
        ([scaled(r) for r in XYXY], {"normalized": True}),
        ([as_xywh(r) for r in XYXY], {"box_format": "xywh"}),
        ([(0, 0, 0, 0)], {}),
        ([(0, 0, 1, 1)], {}),  # one pixel, not fractions
        ([(-30, 200, 90, 560), (1900, 100, 2000, 400)], {}),  # reaching out at the edges
        ([(300, 300, 250, 250), (100, 200, 300, 600), (400, 250, 500, 550)], {}),  # one inverted
        ([(300, 300, 250, 250), (100, 200, 300, 600)], {}),  # half inverted: not most
        ([(100, 200, 300, 600), (2000, 100, 2100, 200)], {}),  # one wholly outside
        ([(math.nan, 1e30, 1e30, 1e30), (100, 200, 300, 600)], {}),
        ([(0.5, 0.5, 0.7, math.nan)], {}),
        # Boxes that only touch the image's edge from outside still touch it (arrays take the
        # Python path, plain rows the native one).
        (np.array([(-100, 200, 0, 600)]), {}),
        (np.array([(100, -50, 200, 0)]), {}),
        (np.array([(W, 200, W + 80, 600)]), {}),
        (np.array([(100, H, 200, H + 120)]), {}),
        ([(-100, 200, 0, 600)], {}),
        # Beside a box wholly outside, which makes the edges be looked at box by box.
        (np.array([(5000, 100, 5200, 400), (-100, 200, 0, 600)]), {}),
        (np.array([(5000, 100, 5200, 400), (100, -50, 200, 0)]), {}),
        (np.array([(5000, 100, 5200, 400), (W, 200, W + 80, 600)]), {}),
        (np.array([(5000, 100, 5200, 400), (100, H, 200, H + 120)]), {}),
    ],
    ids=[
        "normalized",
        "xywh",
        "zero-box",
        "one-pixel",
        "edges",
        "one-inverted",
        "half-inverted",
        "one-outside",
        "nan-far",
        "nan-small",
        "touching-left",
        "touching-top",
        "touching-right",
        "touching-bottom",
        "touching-left-rows",
        "one-outside-one-touching-left",
        "one-outside-one-touching-top",
        "one-outside-one-touching-right",
        "one-outside-one-touching-bottom",
    ],
)
def test_plausible_boxes_raise_no_warning(boxes, options):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        kavrelin.plan(boxes, W, H, **options)


@pytest.mark.parametrize("name", ["citypersons-scenes.jsonl", "tud-frames.jsonl"])
def test_real_scenes_raise_no_warning(name):
    scenes = real_scenes(name)
    if scenes is None:
        pytest.skip(f"{name} is not on this machine")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        for s in scenes:
            kavrelin.plan(s["boxes"], s["width"], s["height"])

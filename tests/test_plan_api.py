"""kavrelin.plan and Plan: the forms of input it takes, what a plan says, plans as JSON."""

import dataclasses
import json
import math

import numpy as np
import pytest

import kavrelin
from conftest import crops_bits, float32_bits

ROWS = [(100, 200, 300, 600), (400, 250, 500, 550), (1500.5, 300.25, 1600.75, 500.1)]


def module_crops(bk, rows, width=1920, height=1080, cfg=None, max_crop_size=1280, padding=30):
    engine = bk.KavrelinEngine(max_crop_size, padding)
    return crops_bits(engine.cluster_and_crop([bk.BBox(*r) for r in rows], width, height,
                                              cfg or bk.Config()))


def plan_bits(p):
    return [float32_bits(c) for c in p.crops]


@pytest.mark.parametrize(
    "make",
    [
        lambda bk: [bk.BBox(*r) for r in ROWS],
        lambda bk: ROWS,
        lambda bk: [list(r) for r in ROWS],
        lambda bk: np.array(ROWS, dtype=np.float64),
        lambda bk: np.array(ROWS, dtype=np.float32),
        lambda bk: np.array(ROWS, dtype=np.float32).tolist(),
        lambda bk: [tuple(np.float32(v) for v in r) for r in ROWS],
    ],
    ids=["bbox", "tuples", "lists", "float64", "float32", "float32-as-list", "numpy-scalars"],
)
def test_every_form_of_boxes_gives_the_module_bits(bk, make):
    assert plan_bits(kavrelin.plan(make(bk), 1920, 1080)) == module_crops(bk, ROWS)


@pytest.mark.parametrize("dtype", [np.int16, np.int64, np.uint16, np.float16])
def test_integer_and_small_float_arrays(bk, dtype):
    rows = [(100, 200, 300, 600), (400, 250, 500, 550)]
    assert plan_bits(kavrelin.plan(np.array(rows, dtype=dtype), 1920, 1080)) == module_crops(bk, rows)


@pytest.mark.parametrize(
    "boxes, message",
    [
        (np.zeros((3,)), "shape"),
        (np.zeros((2, 5)), "shape"),
        (np.zeros((2, 4), dtype=complex), "real numbers"),
        (np.array([["a", "b", "c", "d"]]), "real numbers"),
        ([(1, 2, 3)], "box 0"),
        ([(1, 2, 3, 4), (1, 2, "x", 4)], "box 1"),
        ([(1, 2, 3, 4), None], "box 1"),
        ("1234", "sequence of boxes"),
        (5, "sequence of boxes"),
    ],
    ids=["1d", "five-columns", "complex", "strings", "three-numbers", "word", "none", "str", "int"],
)
def test_refused_boxes_name_the_problem(boxes, message):
    with pytest.raises(kavrelin.SceneError, match=message):
        kavrelin.plan(boxes, 1920, 1080)


@pytest.mark.parametrize("boxes", [[], (), np.zeros((0, 4)), np.zeros((0,))])
def test_no_people_no_crops(boxes):
    p = kavrelin.plan(boxes, 640, 480)
    assert (p.crops, p.members, p.left_out) == ((), (), ())


def test_config_as_object_or_mapping(bk):
    cfg = bk.Config()
    cfg.target_aspect_ratio = 2.0
    cfg.enable_aspect_ratio_fix = True
    want = module_crops(bk, ROWS, cfg=cfg)
    assert plan_bits(kavrelin.plan(ROWS, 1920, 1080, config=cfg)) == want
    assert plan_bits(kavrelin.plan(ROWS, 1920, 1080, config={"target_aspect_ratio": 2})) == want
    settings = dict(max_crop_size=300, padding=5)
    assert plan_bits(kavrelin.plan(ROWS, 1920, 1080, **settings)) == module_crops(bk, ROWS, **settings)


@pytest.mark.parametrize(
    "config, message",
    [
        ({"threshold": 0.5}, "unknown Config field 'threshold'; valid fields: w_diou, "),
        ({"nms_threshold": "high"}, "must be a number"),
        ({"enable_aspect_ratio_fix": 1}, "true or false"),
    ],
)
def test_refused_config(config, message):
    with pytest.raises(kavrelin.SceneError, match=message):
        kavrelin.plan(ROWS, 1920, 1080, config=config)


@pytest.mark.parametrize(
    "width, ok", [(1920, True), (1920.0, True), (1920.5, False), (True, False), (2**31, False),
                  ("1920", False)],
)
def test_image_size_must_be_an_int32(width, ok):
    if ok:
        kavrelin.plan(ROWS, width, 1080)
    else:
        with pytest.raises(kavrelin.SceneError, match="width"):
            kavrelin.plan(ROWS, width, 1080)


def test_members_and_people_left_out():
    rows = [
        (100, 200, 300, 600),
        (400, 250, 500, 550),
        (2000, 100, 2100, 200),  # right of the image: its crop is moved in and misses it
        (math.nan, 100, 200, 200),
        (300, 300, 250, 250),  # inverted: its corners are what must be inside
        (420, 300, math.nan, 400),  # a NaN second in a pair of edges
    ]
    p = kavrelin.plan(rows, 1920, 1080)
    assert p.crops[0] == (70, 170, 530, 630)
    assert p.members[0] == (0, 1, 4)
    assert p.left_out == (
        kavrelin.LeftOut(2, "reaches outside the image"),
        kavrelin.LeftOut(3, "has a NaN coordinate"),
        kavrelin.LeftOut(5, "has a NaN coordinate"),
    )
    assert all(i not in m for m in p.members for i in (2, 3, 5))


def test_plans_are_frozen():
    p = kavrelin.plan(ROWS, 1920, 1080)
    with pytest.raises(dataclasses.FrozenInstanceError):
        p.crops = ()


def strict_json(text):
    def refuse(name):
        raise ValueError(f"{name} is not standard JSON")

    return json.loads(text, parse_constant=refuse)


def test_json_round_trip_is_exact_and_standard():
    # An infinitely wide box gives a crop with infinite and NaN coordinates.
    rows = [(0.1, 0.2, 50.7, 90.3), (0, 0, math.inf, 10), (136.0, 208.0, 210.364, 361.95)]
    p = kavrelin.plan(rows, 1920, 1080)
    text = p.to_json()
    data = strict_json(text)
    assert ["-Infinity", 0.0, "NaN", 1080.0] in data["crops"]
    back = kavrelin.Plan.from_json(text)
    assert [float32_bits(c) for c in back.crops] == plan_bits(p)
    assert (back.members, back.left_out, back.width, back.height) == (
        p.members, p.left_out, p.width, p.height)
    assert kavrelin.Plan.from_dict(p.to_dict()).to_json() == text


@pytest.mark.parametrize("text", ['{"width": 1}', '{"width": 1, "height": 2, "crops": [[1, 2]], '
                                  '"members": [], "left_out": []}', "[]"])
def test_from_json_refuses_what_is_not_a_plan(text):
    with pytest.raises(ValueError, match="not a plan"):
        kavrelin.Plan.from_json(text)

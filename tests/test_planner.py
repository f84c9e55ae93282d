"""The whole planner through cluster_and_crop: grouping, choice of the best grouping, stability."""

import math
import random

import pytest
from conftest import DATA, coords, crops_bits, float32_bits, real_scenes


def plan(bk, rows, img_w=1920, img_h=1080, cfg=None, max_crop_size=1280, padding=30):
    engine = bk.KavrelinEngine(max_crop_size, padding)
    boxes = [bk.BBox(*row) for row in rows]
    if cfg is None:
        return engine.cluster_and_crop(boxes, img_w, img_h)
    return engine.cluster_and_crop(boxes, img_w, img_h, cfg)


def contains(crop, box):
    return crop.x1 <= box[0] and crop.y1 <= box[1] and crop.x2 >= box[2] and crop.y2 >= box[3]


def test_two_neighbours_share_one_crop(bk):
    crops = plan(bk, [(100, 200, 300, 600), (400, 250, 500, 550)])
    assert crops_bits(crops) == crops_bits([bk.BBox(70, 170, 530, 630)])


def test_best_grouping_can_be_neither_the_first_nor_the_last(bk):
    # Two pairs: each pair shares a crop (4 -> 2 crops), but one crop for all four would be
    # mostly empty, so the grouping after two of the three merges wins.
    left = [(100, 300, 200, 600), (220, 300, 320, 600)]
    right = [(1000, 300, 1100, 600), (1120, 300, 1220, 600)]
    crops = plan(bk, left + right)
    assert [coords(c) for c in crops] == [(30, 270, 390, 630), (930, 270, 1290, 630)]


def test_a_higher_crop_penalty_favours_fewer_crops(bk):
    left = [(100, 300, 200, 600), (220, 300, 320, 600)]
    right = [(1000, 300, 1100, 600), (1120, 300, 1220, 600)]
    cfg = bk.Config()
    cfg.crop_count_penalty = 500.0
    [crop] = plan(bk, left + right, cfg=cfg)
    assert all(contains(crop, box) for box in left + right)


# Equally sized boxes in a row: several merges cost exactly the same, and the engine's own heap
# (the order of the pairs, its tie rules and the stale entries earlier merges leave in it) decides
# which comes first. The same scenes as the engine's C++ tests, through the module.
@pytest.mark.parametrize(
    "max_crop_size, padding, nms_threshold, rows, want",
    [
        (
            500,
            0,
            0.3,
            [(155, 210, 275, 490), (296, 210, 416, 490), (14, 210, 134, 490), (437, 210, 557, 490)],
            [(155, 149, 557, 551), (0, 210, 280, 490)],
        ),
        (
            200,
            0,
            0.3,
            [(159, 200, 199, 360), (219, 200, 259, 360), (279, 200, 319, 360), (99, 200, 139, 360)],
            [(99, 200, 259, 360), (219, 200, 379, 360)],
        ),
        (
            300,
            10,
            1.0,
            [(46, 200, 126, 400), (166, 200, 246, 400), (256, 200, 336, 400), (376, 200, 456, 400)],
            [(0, 190, 220, 410), (161, 150, 461, 450)],
        ),
        (
            400,
            20,
            0.3,
            [(220, 237, 340, 517), (400, 227, 520, 507), (40, 247, 160, 527)],
            [(200, 202, 540, 542), (0, 227, 320, 547)],
        ),
        (
            400,
            10,
            1.0,
            [
                (79, 235, 159, 395),
                (180, 235, 260, 395),
                (441, 235, 521, 395),
                (340, 245, 420, 405),
                (260, 235, 340, 395),
            ],
            [(29, 225, 209, 405), (170, 139.5, 531, 500.5)],
        ),
        (
            500,
            20,
            1.0,
            [
                (241, 200, 321, 480),
                (512, 200, 592, 480),
                (431, 200, 511, 480),
                (61, 200, 141, 480),
                (151, 200, 231, 480),
                (331, 200, 411, 480),
            ],
            [(31, 180, 351, 500), (301.5, 180, 621.5, 500)],
        ),
    ],
    ids=[
        "four-apart-by-21",
        "four-apart-by-20",
        "four-uneven",
        "three-staggered",
        "five-one-lowered",
        "six-shuffled",
    ],
)
def test_equal_costs_merge_in_the_heaps_order(
    bk, max_crop_size, padding, nms_threshold, rows, want
):
    cfg = bk.Config()
    cfg.nms_threshold = nms_threshold
    crops = plan(bk, rows, cfg=cfg, max_crop_size=max_crop_size, padding=padding)
    assert crops_bits(crops) == crops_bits([bk.BBox(*c) for c in want])


@pytest.mark.parametrize(
    "rows",
    [
        [(math.nan, 0, 10, 10), (0, 0, 10, 10), (5, 5, 6, 6)],
        [(0, 0, math.inf, 10), (-math.inf, 0, 10, 10), (0, 0, 0, 0)],
        [(10, 10, 5, 5), (7, 7, 7, 7), (-100, -100, -50, -50)],
    ],
    ids=["nan", "infinite", "degenerate"],
)
def test_non_finite_and_degenerate_boxes_give_results(bk, rows):
    crops = plan(bk, rows)
    assert 1 <= len(crops) <= len(rows)
    assert crops_bits(crops) == crops_bits(plan(bk, rows))


@pytest.mark.parametrize(
    "field, value",
    [
        ("w_diou", math.nan),
        ("w_expansion", -math.inf),
        ("crop_count_penalty", math.inf),
        ("nms_threshold", -1.0),
        ("target_aspect_ratio", 0.0),
        ("target_aspect_ratio", math.nan),
    ],
)
def test_any_config_value_gives_a_result(bk, field, value):
    cfg = bk.Config()
    setattr(cfg, field, value)
    rows = [(100, 200, 300, 600), (400, 250, 500, 550), (1500, 100, 1600, 300)]
    crops = plan(bk, rows, cfg=cfg)
    assert 1 <= len(crops) <= len(rows)


def test_thousand_boxes_that_all_fit_one_crop(bk):
    rng = random.Random(7)
    rows = []
    for _ in range(1000):
        x, y = rng.uniform(0, 900), rng.uniform(0, 600)
        rows.append((x, y, x + rng.uniform(10, 80), y + rng.uniform(30, 200)))
    crops = plan(bk, rows)
    assert 1 <= len(crops) <= len(rows)
    assert all(c.width <= 1280 and c.height <= 1280 for c in crops)


def test_real_scenes_are_stable_and_leave_their_arguments_alone(bk):
    engine = bk.KavrelinEngine()
    cfg = bk.Config()
    scenes = real_scenes("tud-frames.jsonl", 60)
    if scenes is None:
        pytest.skip(f"the real scenes are not in {DATA}")
    for scene in scenes:
        boxes = [bk.BBox(*b) for b in scene["boxes"]]
        first = engine.cluster_and_crop(boxes, scene["width"], scene["height"], cfg)
        again = engine.cluster_and_crop(boxes, scene["width"], scene["height"], cfg)
        assert crops_bits(first) == crops_bits(again)
        assert crops_bits(boxes) == [float32_bits(b) for b in scene["boxes"]]
        assert 1 <= len(first) <= len(boxes) or not boxes
    assert cfg.nms_threshold == 0.30000001192092896 and cfg.w_diou == 10.0

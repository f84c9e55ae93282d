"""Whole-pixel crops and membership by what the image shows (kavrelin.pixels)."""

import math
import random

import pytest
from conftest import real_scenes

import kavrelin
from kavrelin.pixels import fit_aspect, frames, members_shown, pixel_rect, scaled_size, shown_part

INF, NAN = math.inf, math.nan


@pytest.mark.parametrize(
    "crop, policy, want",
    [
        ((10.2, 20.7, 50.5, 60.0), "shift", (10, 20, 51, 60)),  # outward: never a lost fraction
        ((-30.5, 10, 70, 50), "shift", (0, 10, 101, 50)),  # moved in, keeping its 101 px
        ((150, -5, 230.25, 40), "shift", (119, 0, 200, 45)),  # moved in from the right and top
        ((-30.5, 10, 70, 50), "pad", (-31, 10, 70, 50)),  # kept outside, to be filled
        ((-10, 5, 260, 50), "shift", (0, 5, 200, 50)),  # wider than the image: clipped to it
        ((-10, 5, 260, 50), "pad", (-10, 5, 260, 50)),
        ((70, 50, 10, 20), "shift", (10, 20, 70, 50)),  # inverted: corners swapped
        ((70, 20, 10, 50), "shift", (10, 20, 70, 50)),  # inverted on one axis only
        ((10, 50, 70, 20), "shift", (10, 20, 70, 50)),
        ((40, 40, 40, 40), "shift", (40, 40, 41, 41)),  # zero extent: one pixel
        ((199.5, 10, 199.5, 20), "shift", (199, 10, 200, 20)),
        ((-INF, 0, NAN, 100), "shift", (0, 0, 200, 100)),  # an infinite box's crop: image edges
        ((-INF, 0, NAN, 100), "pad", (0, 0, 200, 100)),
        ((10, NAN, 50, 60), "shift", (10, 0, 50, 60)),  # a NaN edge is the image's edge
        ((10, 20, 50, INF), "shift", (10, 20, 50, 100)),
        ((NAN, NAN, NAN, NAN), "shift", (0, 0, 200, 100)),
    ],
)
def test_pixel_rect(crop, policy, want):
    assert pixel_rect(crop, 200, 100, policy) == want


def test_pixel_rect_refuses_an_unknown_policy():
    with pytest.raises(ValueError, match="shift, pad"):
        pixel_rect((0, 0, 1, 1), 10, 10, "stretch")


def test_plan_pixel_crops_leave_the_float_crops_as_they_are():
    p = kavrelin.plan([(2000, 352, 2051, 477), (10.5, 10.5, 60.25, 90.75)], 2048, 1024)
    before = p.crops
    assert p.pixel_crops == tuple(pixel_rect(c, 2048, 1024) for c in p.crops)
    assert p.pixel_crops_by("pad") == tuple(pixel_rect(c, 2048, 1024, "pad") for c in p.crops)
    assert all(isinstance(v, int) for r in p.pixel_crops for v in r)
    assert (
        p.crops == before
        and kavrelin.plan([(2000, 352, 2051, 477), (10.5, 10.5, 60.25, 90.75)], 2048, 1024).crops
        == before
    )


@pytest.mark.parametrize(
    "box, want",
    [
        ((2000, 352, 2051, 477), (2000, 352, 2048, 477)),  # 3 px past the right edge
        ((-4.5, -1, 10.2, 20.5), (0, 0, 11, 21)),
        ((30, 40, 10, 20), (10, 20, 30, 40)),  # inverted
        ((2048, 10, 2100, 20), (2048, 10, 2048, 20)),  # touching the edge: a thin shown part
        ((2049, 10, 2100, 20), None),  # wholly outside
        ((10, NAN, 20, 30), None),
        ((-INF, 10, INF, 20), (0, 10, 2048, 20)),
    ],
)
def test_shown_part(box, want):
    assert shown_part(box, 2048, 1024) == want


@pytest.mark.parametrize(
    "rects, boxes, want",
    [
        ([(1863, 322, 2048, 507)], [(2000, 352, 2051, 477)], ((0,),)),
        # Float rounding puts a crop edge 0.0002 px inside the box; at pixels it is inside.
        ([(0, 605, 1280, 2907)], [(43.61, 605.36, 764.11, 2906.51)], ((0,),)),
        (
            [(0, 0, 100, 100), (50, 0, 150, 100)],
            [(10, 10, 60, 60), (60, 0, 140, 100)],
            ((0,), (1,)),
        ),
        ([(0, 0, 100, 100)], [(10, 10, 100.5, 60)], ((),)),  # half a pixel out: out
        ([(0, 0, 100, 100)], [(NAN, 10, 20, 20), (3000, 10, 3100, 20)], ((),)),
    ],
    ids=["past-the-edge", "float-rounding", "two-crops", "half-pixel-out", "not-shown"],
)
def test_members_shown(rects, boxes, want):
    assert members_shown(rects, boxes, 2048, 4000) == want


def test_the_people_of_real_scenes_are_all_in_some_crop():
    scenes = real_scenes("citypersons-scenes.jsonl")
    if scenes is None:
        pytest.skip("the CityPersons scenes are not on this machine")
    for s in scenes:
        p = kavrelin.plan(s["boxes"], s["width"], s["height"])
        assert all(p.members), s["image"]  # every crop frames someone
        for o in p.left_out:  # only those the image does not show are left out
            assert shown_part(s["boxes"][o.index], s["width"], s["height"]) is None
            assert o.reason == "lies wholly outside the image"


def test_a_person_taller_than_the_crop_limit_is_in_their_own_crop():
    rng = random.Random(7)
    for _ in range(2000):
        x1, y1 = rng.uniform(0, 3000), rng.uniform(0, 1600)
        box = (x1, y1, x1 + rng.uniform(40, 1000), y1 + rng.uniform(1300, 3024 - y1))
        p = kavrelin.plan([box], 4032, 3024)
        assert p.members == ((0,),) and p.left_out == (), box


def fits(rect, aspect):
    """Whether a whole-pixel rectangle is as near the aspect ratio as whole pixels allow."""
    w, h = rect[2] - rect[0], rect[3] - rect[1]
    return abs(w - h * aspect) <= 0.5 or abs(h - w / aspect) <= 0.5


@pytest.mark.parametrize("aspect", [1.0, 16 / 9, 0.75, 3.0])
@pytest.mark.parametrize("policy", ["shift", "pad"])
def test_fit_aspect_grows_around_the_rectangle(aspect, policy):
    rng = random.Random(11)
    width, height = 1200, 800
    for _ in range(3000):
        x1, y1 = rng.randrange(-100, width), rng.randrange(-100, height)
        crop = (x1, y1, x1 + rng.randrange(1, 900), y1 + rng.randrange(1, 900))
        rect = pixel_rect(crop, width, height, policy)
        grown = fit_aspect(rect, aspect, width, height, policy)
        assert frames(grown, rect), (rect, grown)  # holds all of it
        assert fits(grown, aspect), (rect, grown)
        w, h = grown[2] - grown[0], grown[3] - grown[1]
        assert w == rect[2] - rect[0] or h == rect[3] - rect[1]  # only one axis grows
        if policy == "shift":
            for lo, hi, size in ((grown[0], grown[2], width), (grown[1], grown[3], height)):
                if hi - lo <= size:  # inside the image where it fits
                    assert 0 <= lo and hi <= size, (rect, grown)
                else:  # else over all of it, padded evenly
                    assert lo <= 0 and size <= hi and abs(-lo - (hi - size)) <= 1, (rect, grown)


def test_fit_aspect_keeps_every_member_of_real_crops():
    scenes = real_scenes("citypersons-scenes.jsonl", 1500)
    if scenes is None:
        pytest.skip("the CityPersons scenes are not on this machine")
    for s in scenes:
        p = kavrelin.plan(s["boxes"], s["width"], s["height"])
        for aspect in (1.0, 0.5, 2.5):
            grown = [fit_aspect(r, aspect, p.width, p.height) for r in p.pixel_crops]
            for g, m in zip(grown, p.members, strict=True):
                assert set(m) <= set(members_shown([g], s["boxes"], p.width, p.height)[0])


@pytest.mark.parametrize(
    "rect, max_side, want",
    [
        ((0, 0, 400, 200), None, (400, 200)),
        ((0, 0, 400, 200), 100, (100, 50)),
        ((0, 0, 400, 200), 1000, (400, 200)),
        ((0, 0, 3, 1000), 10, (1, 10)),
    ],
    ids=["as-is", "down", "never-up", "thin"],
)
def test_scaled_size(rect, max_side, want):
    assert scaled_size(rect, max_side) == want

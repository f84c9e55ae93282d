"""The virtual camera over video: each rule on generated people walking, meeting and parting at
known speeds, the kinds of detector noise on generated noisy sequences, and the rules that hold
on every frame (whole pixels, the aspect ratio, nobody confirmed cut, the speed limit) on those
and on real frames."""

import json
import math

import pytest
from conftest import real_scenes
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st

import kavrelin
from kavrelin.cli import main
from kavrelin.pixels import shown_part
from kavrelin.video import VideoPlan, VideoSettings, plan_video
from kavrelin.video.synthetic import Noise, noisy_frames

W, H, FPS = 1920, 1080, 25
# A small largest crop, so that two people part into two crops within a few metres.
ENGINE = {"max_crop_size": 400}
DEFAULTS = VideoSettings()


def px(pixels, long_side=W):
    """A distance (or speed) in pixels of a frame of this long side, as the camera's settings
    take it: a share of the long side."""
    return pixels / long_side


def step_limit(fps, long_side, settings=DEFAULTS):
    """The most an edge may move in a frame, px, and 2 px of whole-pixel rounding."""
    return min(settings.max_speed / fps, settings.max_step) * long_side + 2


def person(cx, cy=540.0, w=60.0, h=160.0):
    return [cx - w / 2, cy - h / 2, cx + w / 2, cy + h / 2]


def frames(positions, sequence="walk", width=W, height=H):
    """Scenes from a list of frames, each a list of people's centres (x, or (x, y))."""
    return [
        {
            "width": width,
            "height": height,
            "sequence": sequence,
            "frame": t,
            "boxes": [person(*(p if isinstance(p, tuple) else (p,))) for p in people],
        }
        for t, people in enumerate(positions)
    ]


def parting(speed=100.0, n=100, gap=80.0):
    """Two people side by side who walk apart, each at ``speed`` px/s."""
    return frames(
        [[960 - gap / 2 - speed * t / FPS, 960 + gap / 2 + speed * t / FPS] for t in range(n)]
    )


def live(scenes, **options):
    options = {"fps": FPS, **ENGINE, **options}
    options.pop("look_ahead", None)
    stabilizer = kavrelin.Stabilizer(**options)
    return [stabilizer.update(scene) for scene in scenes]


def ahead(scenes, **options):
    return list(plan_video(scenes, **{"fps": FPS, **ENGINE, **options}))


PLANNERS = {"Stabilizer": live, "plan_video": ahead}


def edge_steps(plans, skip_snaps=True):
    """Every edge's step from a frame to the next, crops by id, leaving out steps into a frame
    that starts a shot (and, by default, frames that snapped)."""
    steps = []
    for p, q in zip(plans, plans[1:], strict=False):
        if q.cut or (skip_snaps and q.snap):
            continue
        for crop, ident in zip(q.crops, q.crop_ids, strict=True):
            if ident in p.crop_ids:
                before = p.crops[p.crop_ids.index(ident)]
                steps += [abs(u - v) for u, v in zip(crop, before, strict=True)]
    return steps


def assert_sound(scenes, plans, size=None):
    """On every frame: whole-pixel crops inside the image, with the aspect ratio where a size
    is given and a crop of it fits (else the whole of the image on one axis); members as the
    crops show them; and every confirmed person shown by the image inside a crop."""
    plans = list(plans)
    assert len(plans) == len(scenes)
    for t, (scene, plan) in enumerate(zip(scenes, plans, strict=True)):
        assert isinstance(plan, VideoPlan)
        width, height = scene["width"], scene["height"]
        for x1, y1, x2, y2 in plan.crops:
            assert all(type(v) is int for v in (x1, y1, x2, y2)), f"frame {t}"
            w, h = x2 - x1, y2 - y1
            assert w >= 1 and h >= 1
            if size is not None and w < width and h < height:
                assert w == max(1, round(h * size[0] / size[1])), f"frame {t}: {w}x{h}"
            elif size is not None:  # the whole of the image on one axis, more than the shape's
                assert (
                    w >= round(h * size[0] / size[1]) - 1
                    if w < width
                    else h >= round(w * size[1] / size[0]) - 1 or h == height
                ), f"frame {t}: {w}x{h}"
            assert 0 <= x1 and x2 <= width and 0 <= y1 and y2 <= height, f"frame {t}"
        people = [(b.x1, b.y1, b.x2, b.y2) for b in kavrelin.planning.person_boxes(scene["boxes"])]
        assert plan.members == kavrelin.members_shown(plan.crops, people, width, height)
        framed = {i for m in plan.members for i in m}
        for i, (box, sure) in enumerate(zip(people, plan.confirmed, strict=True)):
            if sure and shown_part(box, width, height) is not None:
                assert i in framed, f"frame {t}: confirmed person {i} cut"
    return plans


@pytest.mark.parametrize("planner", PLANNERS)
def test_a_still_group_gets_still_crops(planner):
    # Three people standing still, their boxes shaken by the detector by up to 5 px a frame.
    shake = [0, 3, -2, 5, -4, 1, -5, 2, 4, -3]
    scenes = frames(
        [
            [
                (800 + shake[t % 10], 540 + shake[(t + 3) % 10]),
                900 + shake[(t + 5) % 10],
                (1000 - shake[(t + 7) % 10], 540),
            ]
            for t in range(60)
        ]
    )
    plans = assert_sound(scenes, PLANNERS[planner](scenes))
    assert len({p.crops for p in plans[10:]}) == 1
    assert not any(p.snap for p in plans)


@pytest.mark.parametrize("hold_time", [0.4, 1.0, 2.0])
@pytest.mark.parametrize("planner", PLANNERS)
def test_parting_people_get_two_crops_after_the_hold_time_and_not_before(planner, hold_time):
    scenes = parting()
    plans = assert_sound(
        scenes,
        PLANNERS[planner](
            scenes, hold_time=hold_time, max_speed=px(400), max_acceleration=px(4000)
        ),
    )
    counts = [len(p.crops) for p in plans]
    split = counts.index(2)
    assert set(counts[split:]) == {2} and set(counts[:split]) == {1}
    # Live, the new grouping must have held (most of) the hold time; looking ahead (1 s), it is
    # known that much sooner.
    live_split = [
        len(p.crops)
        for p in live(scenes, hold_time=hold_time, max_speed=px(400), max_acceleration=px(4000))
    ].index(2)
    ahead_split = [
        len(p.crops)
        for p in ahead(scenes, hold_time=hold_time, max_speed=px(400), max_acceleration=px(4000))
    ].index(2)
    assert live_split - ahead_split >= round(0.75 * min(hold_time, 1.0) * FPS) - 2


@pytest.mark.parametrize("together", [10, 60, 150], ids=["brief", "a-while", "long"])
@pytest.mark.parametrize("planner", PLANNERS)
def test_people_who_meet_share_a_crop_only_if_they_stay_together(planner, together):
    # Two people walk towards each other at 200 px/s, stand together, and walk apart again.
    def x(t):
        approach, leave = 40, 40 + together
        d = 200.0 / FPS * (max(approach - t, 0) + max(t - leave, 0)) + 40
        return [960 - d, 960 + d]

    scenes = frames([x(t) for t in range(together + 130)])
    counts = [len(p.crops) for p in per_frame(scenes)]
    one = [t for t, c in enumerate(counts) if c == 1]
    assert counts[0] == counts[-1] == 2 and one == list(range(one[0], one[-1] + 1))
    hold_time = 2.5
    # Live, the crops merge (and part again) once the people have been together for most of
    # the hold time; looking ahead, only where they stay together for all of the 4 s that the
    # grouping sees ahead.
    long_enough = 0.75 * hold_time * FPS if planner == "Stabilizer" else 4 * FPS
    changes = 2 if len(one) >= long_enough else 0
    plans = assert_sound(
        scenes,
        PLANNERS[planner](
            scenes, hold_time=hold_time, max_speed=px(400), max_acceleration=px(4000)
        ),
    )
    stable = [len(p.crops) for p in plans]
    assert sum(a != b for a, b in zip(stable, stable[1:], strict=False)) == changes


def per_frame(scenes):
    return [kavrelin.plan(s["boxes"], s["width"], s["height"], **ENGINE) for s in scenes]


@pytest.mark.parametrize("speed, direction", [(400, 1), (1500, 1), (1500, -1), (3000, 1)])
@pytest.mark.parametrize("planner", PLANNERS)
def test_a_runner_is_never_cut_and_a_jump_is_a_snap(planner, speed, direction):
    # A group of three; one of them runs out of the picture far faster than any crop may move.
    scenes = frames(
        [
            [
                860,
                960,
                1060 + direction * (speed * max(t - 10, 0) / FPS + (200 if direction < 0 else 0)),
            ]
            for t in range(60)
        ]
    )
    plans = assert_sound(scenes, PLANNERS[planner](scenes, max_speed=px(60)))
    steps = edge_steps(plans)
    assert max(steps) <= 60 / FPS + 2  # outside snaps, within the limit
    # Live, the crop jumps to keep the runner in (looking ahead, it may also start another crop
    # for them in time). Faster, the runner's boxes are too far apart to be one track.
    if speed <= 400 and planner == "Stabilizer":
        assert (
            any(p.snap for p in plans) and max(edge_steps(plans, skip_snaps=False)) > 60 / FPS + 2
        )


@pytest.mark.parametrize("size", [None, (608, 1080), (1920, 1080)])
@pytest.mark.parametrize("fps", [25, 50])
@pytest.mark.parametrize("planner", PLANNERS)
def test_crops_follow_a_walker_within_the_speed_and_acceleration_limits(planner, fps, size):
    # One person walks right at 40 px/s, slower than the crops' 60 px/s: the crop keeps up
    # without ever having to jump, its edges within the limits (and a pixel of rounding each
    # for the centre and the size).
    speed, accel = 60.0, 240.0
    scenes = frames([[400 + 40.0 * t / fps] for t in range(8 * fps)])
    plans = assert_sound(
        scenes,
        PLANNERS[planner](
            scenes, fps=fps, size=size, max_speed=px(speed), max_acceleration=px(accel)
        ),
        size,
    )
    assert not any(p.snap for p in plans)
    edges = [p.crops[0] for p in plans]
    assert edges[-1][2] - edges[0][2] > 250  # it did follow
    assert max(edge_steps(plans)) <= speed / fps + 2
    for t in range(2, len(edges)):
        for k in range(4):
            change = (edges[t][k] - edges[t - 1][k]) - (edges[t - 1][k] - edges[t - 2][k])
            assert abs(change) <= accel / fps**2 + 4, (t, k)


@pytest.mark.parametrize("planner", PLANNERS)
def test_a_crop_waits_in_its_dead_zone(planner):
    # A person sways 10 px either way, keeping well clear of the crop's edges: it holds still.
    # Swaying 70 px they come into the dead zone, and the crop moves live; looking ahead, the
    # path solved over the sway finds a still crop that holds the whole of it cheaper than
    # following them to and fro.
    def sway(amplitude):
        return frames([[900 + amplitude * math.sin(t / 5)] for t in range(80)])

    still = assert_sound(sway(10), PLANNERS[planner](sway(10), dead_zone=px(16)))
    moved = assert_sound(sway(70), PLANNERS[planner](sway(70), dead_zone=px(16)))
    assert len({p.crops for p in still}) == 1
    assert (len({p.crops for p in moved}) == 1) == (planner == "plan_video")


CUTS = {
    "new-sequence": lambda s: {**s, "sequence": "next"},
    "marked": lambda s: {**s, "cut": True} if s["frame"] == 20 else s,
    "image-size": lambda s: {**s, "width": 1280, "height": 720},
}


@pytest.mark.parametrize("cut", CUTS)
@pytest.mark.parametrize("planner", PLANNERS)
def test_a_cut_starts_afresh(planner, cut):
    walk = frames([[300 + 2.0 * t, 420 + 2.0 * t] for t in range(40)])
    scenes = walk[:20] + [CUTS[cut](s) for s in walk[20:]]
    plans = assert_sound(scenes, PLANNERS[planner](scenes))
    assert [t for t, p in enumerate(plans) if p.cut] == [0, 20]
    assert not set(plans[20].crop_ids) & set(plans[19].crop_ids)
    fresh = PLANNERS[planner]([{**s, "cut": False} for s in scenes[20:]])
    assert [p.crops for p in plans[20:]] == [p.crops for p in fresh]


@pytest.mark.parametrize("planner", PLANNERS)
def test_a_cut_without_pixels_is_found_and_a_dropout_is_not(planner):
    # People vanish and others appear at once: a cut, found on its frame looking ahead and on
    # the next frame live. Most people missed for one frame, again and again: no cut.
    cut, _ = noisy_frames(
        3, frames=120, fps=10.0, cut_at=60, noise=Noise(dropout_every=0, false_rate=0)
    )
    plans = assert_sound(cut, PLANNERS[planner](cut, fps=10))
    marked = [t for t, p in enumerate(plans) if p.cut]
    assert marked == [0, 60 if planner == "plan_video" else 61]
    dropouts, _ = noisy_frames(
        4, frames=200, fps=10.0, noise=Noise(dropout_every=10, dropout_share=1.0)
    )
    plans = assert_sound(dropouts, PLANNERS[planner](dropouts, fps=10))
    assert [t for t, p in enumerate(plans) if p.cut] == [0]


# A 16:9 crop 207.55 px tall: 208 whole pixels high and 370 wide, more than a pixel wider than
# it is (368.98 px), so that rounding its start alone would push it off the image.
TALL = 207.55
WIDE = TALL * 16 / 9


@pytest.mark.parametrize(
    "shape, expected",
    [
        ([WIDE / 2 + 0.005, 300, WIDE, TALL], (0, 196, 370, 404)),  # just inside the left edge
        ([W - WIDE / 2 - 0.005, 300, WIDE, TALL], (W - 370, 196, W, 404)),  # just inside the right
        ([WIDE / 2 - 3, 300, WIDE, TALL], (0, 196, 370, 404)),  # at the left edge
        ([600, 500, 2000, 1125], (0, 0, W, H)),  # larger than the image: the whole of it
        ([600, 500, 1900, 1080.4], (0, 0, W, H)),  # as tall as the image but for rounding
    ],
    ids=["inside-left", "inside-right", "at-edge", "larger", "image-tall"],
)
def test_a_crop_at_whole_pixels_keeps_its_shape_inside_the_image(shape, expected):
    from kavrelin.video.camera import pixels

    assert pixels(shape, 16 / 9, W, H) == expected


@pytest.mark.parametrize("planner", PLANNERS)
def test_one_of_two_whose_track_breaks_is_no_cut(planner):
    # A tracker gives one of two people a new id halfway: one person gone and one new is not
    # a new shot (more than half of the people must go).
    scenes = [
        {**s, "ids": [1 if t < 20 else 5, 2]} for t, s in enumerate(frames([[500, 1400]] * 40))
    ]
    plans = assert_sound(scenes, PLANNERS[planner](scenes))
    assert [t for t, p in enumerate(plans) if p.cut] == [0]


def test_people_are_tracks():
    # A walker whose box is missed for a few frames keeps their track; one gone for longer
    # comes back as a new one. A tracker's ids are used as they are.
    def walker(gone):
        return [
            {"width": W, "height": H, "boxes": [] if t in gone else [person(300 + 12.0 * t)]}
            for t in range(40)
        ]

    short = ahead(walker(range(10, 14)))
    assert {p.tracks for p in short if p.tracks} == {(0,)}
    long = ahead(walker(range(10, 30)))
    assert {p.tracks for p in long if p.tracks} == {(0,), (1,)}
    given = [{**s, "ids": [7]} for s in walker(())]
    assert {p.tracks for p in ahead(given)} == {(7,)}
    # Live, a new person is confirmed once seen for 0.4 s (10 frames at 25 fps), looking ahead
    # from their first.
    assert [p.confirmed for p in live(walker(()))[:6]] == [(True,)] * 6  # the shot's first people
    late = walker(()) + []
    for t, scene in enumerate(late):
        scene["boxes"] = scene["boxes"] + ([person(1500)] if t >= 10 else [])
    assert [p.confirmed[1] for p in live(late)[10:22]] == [False] * 9 + [True] * 3
    assert [p.confirmed[1] for p in ahead(late)[10:22]] == [True] * 12
    assert_sound(late, ahead(late))  # and framed from their first frame


@pytest.mark.parametrize("planner", PLANNERS)
def test_a_false_box_never_moves_a_crop(planner):
    # A box far away for three frames, fewer than it takes to be confirmed: the crops are the
    # same as without it.
    clean = frames([[900, 1000]] * 40)
    noisy = [
        dict(s, boxes=s["boxes"] + ([person(200, 300)] if 15 <= t < 18 else []))
        for t, s in enumerate(clean)
    ]
    assert [p.crops for p in PLANNERS[planner](noisy)] == [
        p.crops for p in PLANNERS[planner](clean)
    ]


@pytest.mark.parametrize("planner", PLANNERS)
def test_a_crop_framing_nobody_ends_after_the_hold_time(planner):
    # Two people far apart, each in a crop; one walks out of the picture for good.
    scenes = frames([[400, 1500 + (0 if t < 20 else 60.0 * (t - 20))] for t in range(80)])
    plans = assert_sound(scenes, PLANNERS[planner](scenes, hold_time=1.0))
    assert len(plans[10].crops) == 2 and len(plans[-1].crops) == 1
    gone = next(t for t, s in enumerate(scenes) if s["boxes"][1][0] > W)
    ended = next(t for t, p in enumerate(plans) if len(p.crops) == 1)
    assert ended - gone <= FPS + round(0.5 * FPS) + 1  # coasting, then the hold time


@pytest.mark.parametrize("planner", PLANNERS)
def test_crops_merge_without_a_jump(planner):
    # Two people walk towards each other at 200 px/s and stay together: the two crops become
    # one, and the one that goes keeps framing its person until the other has reached them.
    d = [max(40 - t, 0) * 200.0 / FPS + 40 for t in range(120)]
    scenes = frames([[960 - x, 960 + x] for x in d])
    plans = assert_sound(
        scenes, PLANNERS[planner](scenes, max_speed=px(400), max_acceleration=px(4000))
    )
    assert len(plans[0].crops) == 2 and len(plans[-1].crops) == 1
    assert not any(p.snap for p in plans)
    assert max(edge_steps(plans)) <= 400 / FPS + 2


@pytest.mark.parametrize("planner", PLANNERS)
def test_one_camera_follows_the_largest_group(planner):
    scenes = frames([[300, 360, 1500] for _ in range(40)])
    plans = assert_sound(
        [{**s, "boxes": s["boxes"][:2]} for s in scenes],
        [p for p in PLANNERS[planner]([{**s, "boxes": s["boxes"][:2]} for s in scenes], cameras=1)],
    )
    plans = PLANNERS[planner](scenes, cameras=1)
    assert {len(p.crops) for p in plans} == {1}
    assert {p.members for p in plans} == {((0, 1),)}


@pytest.mark.parametrize("size", [(608, 1080), (1080, 1080), (1920, 1080)])
@pytest.mark.parametrize("planner", PLANNERS)
def test_noisy_detections_give_a_steady_camera(planner, size):
    # Jitter, misses, false boxes, people walking in and out, one-frame dropouts of most people.
    scenes, _ = noisy_frames(5, frames=300, width=768, height=576, fps=10.0, people=5)
    plans = assert_sound(scenes, PLANNERS[planner](scenes, fps=10, size=size), size)
    assert [t for t, p in enumerate(plans) if p.cut] == [0]
    assert max(edge_steps(plans)) <= step_limit(10, 768)
    # Looking ahead, confirmed people are seen coming: at most one snap in 100 frames.
    assert sum(p.snap for p in plans) <= (1 if planner == "plan_video" else 3) * len(plans) / 100
    per_frame = [len(kavrelin.plan(s["boxes"], 768, 576).crops) for s in scenes]
    changes = sum(len(p.crops) != len(q.crops) for p, q in zip(plans, plans[1:], strict=False))
    assert changes <= sum(a != b for a, b in zip(per_frame, per_frame[1:], strict=False)) / 4


@pytest.mark.parametrize("planner", PLANNERS)
def test_the_same_frames_give_the_same_plans(planner):
    scenes = parting() + frames([[500, 560, 1400]] * 30, sequence="other")
    assert PLANNERS[planner](scenes) == PLANNERS[planner](scenes)


def test_plan_video_reads_only_as_far_ahead_as_it_looks():
    read = []

    def source():
        for t in range(200):
            read.append(t)
            yield {"width": W, "height": H, "boxes": [person(500 + t)]}

    plans = plan_video(source(), fps=10, look_ahead=1.5)
    assert read == []  # lazy
    for t, _ in zip(range(50), plans, strict=False):
        assert len(read) <= t + math.ceil(1.5 * 10) + 1


@pytest.mark.parametrize(
    "options, message",
    [
        ({"fps": 0}, "fps must be a positive number"),
        ({"max_speed": -1}, "max_speed must be a finite number, 0 or more"),
        ({"hold_time": float("inf")}, "hold_time must be a finite number"),
        ({"dead_zone": float("nan")}, "dead_zone must be a finite number"),
        ({"vertical_slack": -1}, "vertical_slack must be a finite number, 0 or more"),
        ({"confirm_time": -0.1}, "confirm_time must be a finite number of seconds, 0 or more"),
        ({"tightness": math.inf}, "tightness must be a finite number, 0 or more"),
        ({"max_step": -0.01}, "max_step must be a finite number, 0 or more"),
        # Pixels, as these settings once were: refused, not read as shares of the frame.
        (
            {"max_speed": 240},
            r"max_speed is a share of the frame's long side \(a second\), at most 10",
        ),
        (
            {"dead_zone": 16},
            r"dead_zone is a share of the frame's long side \(a distance\), at most 1",
        ),
        ({"max_acceleration": 600}, r"max_acceleration is a share .* at most 100"),
        ({"size": (0, 10)}, "size is"),
        ({"cameras": 2}, "cameras is 1 or None"),
    ],
)
def test_settings_out_of_range_are_refused(options, message):
    with pytest.raises(ValueError, match=message):
        kavrelin.Stabilizer(**{"fps": 25, **options})
    with pytest.raises(ValueError, match=message):
        plan_video(parting(n=2), **{"fps": 25, **options})


def test_an_unknown_setting_is_refused():
    with pytest.raises(TypeError, match="max_sped"):
        kavrelin.Stabilizer(fps=25, max_sped=3)


def test_a_bad_frame_names_its_index_and_leaves_the_stabilizer_as_it_was():
    scenes = parting(n=30)
    result = plan_video(scenes[:12] + [{"width": W, "boxes": []}] + scenes[12:], fps=FPS)
    assert (
        len([p for _, p in zip(range(12), result, strict=False)]) == 12
    )  # the plans before it come first
    with pytest.raises(kavrelin.SceneError, match="frame 12: missing 'height'"):
        next(result)
    stabilizer = kavrelin.Stabilizer(fps=FPS, **ENGINE)
    plans = [stabilizer.update(s) for s in scenes[:12]]
    for bad in (
        {"width": W, "height": H, "boxes": [[1, 2, 3]]},
        {"width": W, "height": H, "boxes": [person(5)], "ids": [1, 2]},
    ):
        with pytest.raises(kavrelin.SceneError):
            stabilizer.update(bad)
    plans += [stabilizer.update(s) for s in scenes[12:]]
    assert plans == live(scenes)


@st.composite
def wanderers(draw):
    """A short sequence in a small image: people who walk at up to 30 px a frame, drop out of
    the detections now and then, walk out of the picture, or have a NaN or inverted box."""
    width, height = draw(st.sampled_from([(64, 48), (320, 240)]))
    coordinate = st.floats(-100, 400, allow_nan=False)
    step = st.floats(-30, 30, allow_nan=False)
    people = draw(
        st.lists(
            st.tuples(coordinate, coordinate, st.floats(1, 200), st.floats(1, 200), step, step),
            max_size=5,
        )
    )
    scenes = []
    for t in range(draw(st.integers(1, 30))):
        boxes = []
        for x, y, w, h, dx, dy in people:
            kind = draw(st.sampled_from(["box"] * 8 + ["missing", "nan", "inverted"]))
            x1, y1 = x + dx * t, y + dy * t
            box = [x1, y1, x1 + w, y1 + h]
            if kind == "missing":
                continue
            boxes.append(
                [math.nan, *box[1:]]
                if kind == "nan"
                else box[2:] + box[:2]
                if kind == "inverted"
                else box
            )
        scenes.append(
            {
                "width": width,
                "height": height,
                "sequence": draw(st.sampled_from("aab")),
                "frame": t,
                "boxes": boxes,
            }
        )
    return scenes


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(
    wanderers(),
    st.sampled_from([(100, 0), (400, 30)]),
    st.sampled_from([0.0, 240.0]),
    st.sampled_from([0.0, 0.2]),
    st.sampled_from([None, (9, 16), (4, 3)]),
)
# Someone walks out of the picture's bottom beside two others whom another crop inside theirs
# follows: their crop, left following nobody, must not take the others over.
@example(
    [
        {
            "width": 64,
            "height": 48,
            "sequence": "a",
            "frame": t,
            "boxes": [
                [0.0, 0.0, 1.0, 1.0],
                [0.0, 0.0, 1.0, 1.0],
                [0.0, 5.0 * t, 33.0, 10.0 + 5.0 * t],
            ],
        }
        for t in range(11)
    ],
    (100, 0),
    0.0,
    0.0,
    (9, 16),
)
# Someone walks six times faster than a crop may move, in a crop that may not accelerate:
# more jumps than a path is cut at, and still nobody cut.
@example(
    [
        {
            "width": 64,
            "height": 48,
            "sequence": "a",
            "frame": t,
            "boxes": [[4.0 * t, 0.0, 4.0 * t + 7, 16.0]],
        }
        for t in range(16)
    ],
    (100, 0),
    0.0,
    0.0,
    (9, 16),
)
def test_any_sequence_gives_sound_crops(scenes, engine, acceleration, hold_time, size):
    # No acceleration at all, or no hold time, are limits too.
    options = {
        "fps": FPS,
        "max_crop_size": engine[0],
        "padding": engine[1],
        "size": size,
        "max_acceleration": px(acceleration),
        "hold_time": hold_time,
    }
    stabilizer = kavrelin.Stabilizer(**options)
    assert_sound(scenes, [stabilizer.update(s) for s in scenes], size)
    assert_sound(scenes, plan_video(scenes, **options), size)


@pytest.fixture(scope="module")
def tud():
    scenes = real_scenes("tud-frames.jsonl")
    if scenes is None:
        pytest.skip("the TUD frames are not on this machine (../shared/data/tud-frames.jsonl)")
    sequences = {}
    for scene in scenes:
        sequences.setdefault(scene["sequence"], []).append(scene)
    return [sorted(s, key=lambda f: f["frame"]) for s in sequences.values()]


@pytest.mark.parametrize("size", [None, (608, 1080)])
@pytest.mark.parametrize("planner", PLANNERS)
def test_the_real_frames_give_sound_crops(tud, planner, size):
    for scenes in tud:
        plans = assert_sound(scenes, PLANNERS[planner](scenes, size=size, max_crop_size=1280), size)
        assert [t for t, p in enumerate(plans) if p.cut] == [0]
        assert max(edge_steps(plans)) <= step_limit(FPS, 640)


@pytest.mark.parametrize("planner", PLANNERS)
def test_a_box_that_flickers_is_never_confirmed(planner):
    # A false box at one place on every other frame: each sighting is a new track, missed
    # before it is confirmed, so however long it flickers it never moves a crop.
    clean = frames([[900, 1000]] * 60)
    flicker = [
        dict(s, boxes=s["boxes"] + ([person(200, 300)] if t >= 4 and t % 2 == 0 else []))
        for t, s in enumerate(clean)
    ]
    plans = PLANNERS[planner](flicker)
    assert [p.crops for p in plans] == [p.crops for p in PLANNERS[planner](clean)]
    assert not any(p.confirmed[2:] and p.confirmed[2] for p in plans)


@pytest.mark.parametrize("planner", PLANNERS)
def test_a_crop_framing_nobody_ends_though_no_grouping_holds(planner):
    # Two people who step back and forth, grouped by the engine on every other frame, so that no
    # grouping ever holds; a third, far off, is gone from frame 20 on. Their crop frames nobody
    # once their track has ended, and ends after the hold time all the same.
    scenes = frames(
        [[800, 800 + (340 if t % 2 else 360)] + ([1700] if t < 20 else []) for t in range(120)]
    )
    plans = assert_sound(scenes, PLANNERS[planner](scenes))
    coast, hold = round(0.5 * FPS), FPS
    framing = [any(c[0] <= 1670 and 1730 <= c[2] for c in p.crops) for p in plans]
    assert framing[19] and not any(framing[20 + coast + hold + 2 :])


def test_a_person_two_engine_crops_hold_goes_with_the_smaller():
    # The engine's crops of people who stand close overlap: each person belongs to the group of
    # the smallest crop that holds them, so the large crop's group is not the small one's too.
    from kavrelin.video.plans import _Layer

    layer = _Layer(
        fps=FPS,
        size=None,
        cameras=None,
        look_ahead=0,
        max_crop_size=400,
        padding=30,
        config=None,
        box_format="xyxy",
        normalized=False,
        min_score=None,
        classes=None,
        settings={},
    )
    frame = layer.read({"width": W, "height": H, "boxes": [person(500), person(700)]})
    layer._crops = lambda frame, boxes: [(400, 400, 800, 700), (640, 440, 760, 640)]
    assert layer.view(frame, frame.index).groups == [frozenset({0}), frozenset({1})]


@pytest.mark.parametrize("planner", PLANNERS)
def test_people_who_part_further_than_a_crop_holds_get_two_crops_without_padding(planner):
    # Portrait output on a landscape video: no crop of that shape inside the image is wider
    # than 608 px. Two people run apart past that, within a second; the engine frames them together until
    # then. The crop parts them as soon as one crop cannot hold them, rather than growing
    # past the image (and being padded) until the engine's new grouping has held.
    scenes = parting(speed=400, n=60, gap=80)
    plans = assert_sound(
        scenes,
        PLANNERS[planner](
            scenes,
            size=(608, 1080),
            max_crop_size=1280,
            max_speed=px(800),
            max_acceleration=px(8000),
        ),
        (608, 1080),
    )
    assert len(plans[-1].crops) == 2
    assert all(c[2] - c[0] <= W and c[3] - c[1] <= H for p in plans for c in p.crops)
    assert not any(p.snap for p in plans)


@pytest.mark.parametrize("planner", PLANNERS)
def test_people_who_walk_together_keep_one_crop(planner):
    # Two people side by side run across at 600 px/s: on every frame one crop of the output's
    # shape holds them, though not the whole way they run in a second.
    scenes = frames([[200 + 600.0 * t / FPS, 300 + 600.0 * t / FPS] for t in range(60)])
    plans = assert_sound(
        scenes,
        PLANNERS[planner](
            scenes,
            size=(608, 1080),
            max_crop_size=1280,
            max_speed=px(900),
            max_acceleration=px(9000),
        ),
        (608, 1080),
    )
    assert {len(p.crops) for p in plans} == {1}
    assert not any(p.snap for p in plans)


@pytest.mark.parametrize("planner", PLANNERS)
def test_pairs_merge_though_the_grouping_of_everyone_never_holds(planner):
    # Two people step back and forth where the engine groups them on every other frame, so
    # the grouping of the whole frame never holds; far off, two others walk together and stay.
    # Their two crops become one all the same.
    scenes = frames(
        [
            [
                300,
                300 + (340 if t % 2 else 360),
                1300 - max(30 - t, 0) * 8.0,
                1600 + max(30 - t, 0) * 8.0,
            ]
            for t in range(120)
        ]
    )
    plans = assert_sound(scenes, PLANNERS[planner](scenes))
    last = plans[-1]
    assert any(set(m) >= {2, 3} for m in last.members)


@pytest.mark.parametrize(
    "outside",
    [
        lambda t: t % 5 == 4,  # on every fifth frame
        lambda t: (
            20 <= t < 40
        ),  # for 20 frames on end, long enough for the grouping without them to hold
    ],
    ids=["every-fifth-frame", "twenty-frames"],
)
def test_someone_missing_from_a_frame_and_back_keeps_their_crop(outside):
    # A person at the image's left edge whose box lies wholly outside it for a while; another
    # far off. Looking ahead, their crop waits for them instead of going and coming back.
    scenes = [
        {
            "width": W,
            "height": H,
            "sequence": "edge",
            "frame": t,
            "boxes": [
                [-64.0, 460, -1.0, 620] if outside(t) else [-40.0, 460, 25.0, 620],
                person(1500),
            ],
        }
        for t in range(100)
    ]
    plans = assert_sound(scenes, ahead(scenes))
    assert {len(p.crops) for p in plans[5:]} == {2}
    assert len({p.crop_ids for p in plans[5:]}) == 1


@pytest.mark.parametrize("planner", PLANNERS)
def test_a_still_persons_crop_is_the_engines(planner):
    # Looking ahead, nothing is added around a person who stands still: the crop, once still,
    # is the one the engine plans for them on a frame, give or take the detector's shake. Live,
    # the crop keeps one and a half dead zones around them too, so that it is not crowded at
    # once (the engine's padding is pixels, the dead zone a share of the frame).
    shake = [0, 3, -2, 5, -4, 1, -5, 2, 4, -3]
    scenes = frames([[(900 + shake[t % 10], 540 + shake[(t + 3) % 10])] for t in range(60)])
    plans = assert_sound(scenes, PLANNERS[planner](scenes))
    x1, y1, x2, y2 = kavrelin.pixel_rect(per_frame(scenes)[-1].crops[0], W, H)
    if planner == "Stabilizer":
        room = 1.5 * DEFAULTS.dead_zone * W
        x1, y1, x2, y2 = (
            min(x1, 870 - room),
            min(y1, 460 - room),
            max(x2, 930 + room),
            max(y2, 620 + room),
        )
    engine = (x1, y1, x2, y2)
    assert all(abs(a - b) <= 12 for a, b in zip(plans[-1].crops[0], engine, strict=True)), (
        plans[-1].crops,
        engine,
    )


def test_a_person_walking_in_from_the_edge_is_taken_in_ahead_of_time():
    # One person stands near the left edge; another walks in from beyond it to stand by them.
    # Looking ahead, the crop widens in time to take them in from their first visible pixel,
    # without a jump.
    scenes = frames([[300, -200 + min(t, 72) * 5.0] for t in range(110)])
    plans = assert_sound(scenes, ahead(scenes))
    assert not any(p.snap for p in plans)
    assert len(plans[-1].crops) == 1


# The command line.


def write(path, scenes):
    path.write_text("".join((s if isinstance(s, str) else json.dumps(s)) + "\n" for s in scenes))
    return str(path)


def test_video_command_groups_sequences_and_orders_frames(tmp_path):
    first = parting(n=30)
    second = frames([[500, 560]] * 10, sequence="second")
    lines = [dict(s, image=f"{s['sequence']}-{s['frame']:03}.jpg") for s in first + second]
    shuffled = lines[::3] + lines[1::3] + lines[2::3]
    out = tmp_path / "plans.jsonl"
    source = write(tmp_path / "frames.jsonl", shuffled)
    assert (
        main(
            [
                "video",
                source,
                "-o",
                str(out),
                "--fps",
                "25",
                "--max-crop-size",
                "400",
                "--size",
                "608x1080",
            ]
        )
        == 0
    )
    records = [json.loads(line) for line in out.read_text().splitlines()]
    # The plan record's shape: the frame's own fields, then kavrelin's under one key.
    records = [
        {**{k: v for k, v in r.items() if k != "kavrelin"}, **r["kavrelin"]} for r in records
    ]
    assert [(r["sequence"], r["frame"]) for r in records] == [
        (s["sequence"], s["frame"]) for s in lines
    ]
    for record, line in zip(records, lines, strict=True):
        assert record["image"] == line["image"] and record["boxes"] == line["boxes"]
        assert shuffled.index(line) + 1 == record["line"]
    for scenes in (first, second):
        plans = ahead(scenes, size=(608, 1080))
        mine = [r for r in records if r["sequence"] == scenes[0]["sequence"]]
        assert [r["crops"] for r in mine] == [[list(c) for c in p.crops] for p in plans]
        assert all(type(v) is int for r in mine for c in r["crops"] for v in c)
        assert [r["crop_ids"] for r in mine] == [list(p.crop_ids) for p in plans]
        assert [r["members"] for r in mine] == [[list(m) for m in p.members] for p in plans]
        assert [(r["cut"], r["snap"]) for r in mine] == [(p.cut, p.snap) for p in plans]


def test_video_command_frame_rate(tmp_path, capsys):
    scenes = parting(n=5)
    source = write(tmp_path / "frames.jsonl", scenes)
    assert main(["video", source, "-o", str(tmp_path / "a")]) == 1
    assert "no frame rate: give --fps, or an fps field in the lines" in capsys.readouterr().err
    assert main(["video", source, "-o", str(tmp_path / "b"), "--fps", "25"]) == 0
    assert capsys.readouterr().err == ""  # the rate given is the rate used: nothing to warn of
    rated = write(tmp_path / "rated.jsonl", [{**s, "fps": 10} for s in scenes])
    assert main(["video", rated, "-o", str(tmp_path / "c")]) == 0
    assert capsys.readouterr().err == ""
    assert main(["video", rated, "-o", str(tmp_path / "d"), "--fps", "25"]) == 0
    assert "--fps 25 overrides the lines' fps 10" in capsys.readouterr().err
    # The rate read from the lines plans as that rate given.
    fps_field = [json.loads(r)["kavrelin"] for r in (tmp_path / "c").read_text().splitlines()]
    given = list(plan_video(scenes, fps=10))
    assert [r["crops"] for r in fps_field] == [[list(c) for c in p.crops] for p in given]


def test_video_command_takes_the_box_filters(tmp_path):
    scenes = [
        {**s, "boxes": [b + [0.9, 0] for b in s["boxes"]] + [person(1700) + [0.2, 0]]}
        for s in parting(n=10)
    ]
    out = tmp_path / "plans.jsonl"
    assert (
        main(
            [
                "video",
                write(tmp_path / "f.jsonl", scenes),
                "-o",
                str(out),
                "--fps",
                "25",
                "--min-score",
                "0.5",
            ]
        )
        == 0
    )
    records = [json.loads(r)["kavrelin"] for r in out.read_text().splitlines()]
    assert all(r["dropped"] == [2] for r in records)
    assert all(2 not in m for r in records for m in r["members"])


@pytest.mark.parametrize(
    "line, message",
    [
        ("{not json", "not JSON"),
        ({"width": W, "boxes": [], "sequence": "walk", "frame": 3}, "missing 'height'"),
        (
            {"width": W, "height": H, "boxes": [], "sequence": "walk", "frame": "third"},
            "frame must be a number",
        ),
        (
            {"width": W, "height": H, "boxes": [], "sequence": "walk", "frame": 1},
            "frame 1 of this sequence is given twice (line 2 too)",
        ),
    ],
    ids=["json", "missing", "frame", "twice"],
)
def test_video_command_reports_a_bad_line_and_plans_the_rest(tmp_path, capsys, line, message):
    scenes = parting(n=6)
    out = tmp_path / "plans.jsonl"
    source = write(tmp_path / "frames.jsonl", scenes[:3] + [line] + scenes[3:])
    assert main(["video", source, "-o", str(out), "--fps", "25"]) == 1
    err = capsys.readouterr().err
    assert f"frames.jsonl:4: {message}" in err and "kavrelin video: 1 line not planned" in err
    assert [json.loads(r)["kavrelin"]["line"] for r in out.read_text().splitlines()] == [
        1,
        2,
        3,
        5,
        6,
        7,
    ]


def test_video_command_refuses_a_setting_out_of_range(tmp_path, capsys):
    source = write(tmp_path / "frames.jsonl", parting(n=1))
    assert main(["video", source, "--fps", "25", "--max-speed", "-5"]) == 2
    err = capsys.readouterr().err.strip()
    message = err.splitlines()[-1]
    assert err.startswith("usage: kavrelin video")
    assert message == (
        "kavrelin video: error: max_speed must be a finite number, 0 or more, not -5.0"
    )


def test_the_engine_groups_people_as_the_output_shape_can_frame_them():
    # Two people 340 px apart in a 768 x 576 video, for a portrait output: one crop of both
    # would be far wider than the 324 px that a portrait crop inside the image can be, so the
    # engine, capped at that, frames them apart and nothing needs padding.
    scenes = [
        {"width": 768, "height": 576, "boxes": [[100, 200, 160, 400], [500, 200, 560, 400]]}
    ] * 30
    for planner in PLANNERS.values():
        plans = assert_sound(
            scenes, planner(scenes, fps=10, size=(608, 1080), max_crop_size=1280), (608, 1080)
        )
        assert all(len(p.crops) == 2 for p in plans)
        assert all(
            0 <= c[1] and c[3] <= 576 and 0 <= c[0] and c[2] <= 768 for p in plans for c in p.crops
        )


@pytest.mark.parametrize("fps", [10, 25])
def test_people_seen_long_before_a_cut_stay_framed_up_to_it(fps):
    # Confirmed on the first frame and still there seconds later: the frames that wait in the
    # look-ahead when the cut comes still show them, and frame them, however long ago they
    # were confirmed.
    n = 12 * fps
    scenes = frames([[500, 1400]] * n) + [
        {**s, "cut": True} if t == 0 else s for t, s in enumerate(frames([[900]] * 20))
    ]
    plans = assert_sound(scenes, ahead(scenes, fps=fps))
    assert [t for t, p in enumerate(plans) if p.cut] == [0, n]
    unframed = [
        t for t, p in enumerate(plans[:n]) if sorted(i for m in p.members for i in m) != [0, 1]
    ]
    assert unframed == []


@pytest.mark.parametrize("variant", [4, 5])
@pytest.mark.parametrize("planner", PLANNERS)
def test_one_camera_on_noisy_people_shows_one_crop_and_stays_with_it(planner, variant):
    # Groups of the same size far apart, dropouts and false boxes: one camera shows one crop a
    # frame, moves it within the speed limit but on the frames it marks as snaps or cuts, and
    # goes over to another crop only after that one has framed more people for the hold time,
    # with a cut (never a snap, nor a whip across the picture).
    fps = 10
    scenes, _ = noisy_frames(
        variant, frames=300, width=768, height=576, fps=fps, people=5, cut_at=160
    )
    plans = PLANNERS[planner](scenes, fps=fps, size=(608, 1080), cameras=1)
    assert [len(p.crops) for p in plans] == [1] * len(plans)
    limit = step_limit(fps, 768) - 1
    for t, (p, q) in enumerate(zip(plans, plans[1:], strict=False), 1):
        if not (q.cut or q.snap):
            assert max(abs(a - b) for a, b in zip(p.crops[0], q.crops[0], strict=True)) <= limit, (
                f"frame {t}"
            )
    shot = {160, 161}  # the shot's own cut (live, found a frame late)
    switches = [
        t
        for t, (p, q) in enumerate(zip(plans, plans[1:], strict=False), 1)
        if p.crop_ids != q.crop_ids and t not in shot
    ]
    assert all(plans[t].cut and not plans[t].snap for t in switches), switches
    cuts = {t for t, p in enumerate(plans) if p.cut}
    assert cuts - shot == {0, *switches} and cuts & shot
    hold = round(VideoSettings().hold_time * fps)
    assert all(b - a >= hold for a, b in zip(switches, switches[1:], strict=False)), switches
    assert sum(p.snap for p in plans) <= 6


@pytest.mark.parametrize("planner", PLANNERS)
def test_a_person_missed_just_before_a_cut_does_not_coast_into_the_new_shot(planner):
    # The person at the right is missed on the two frames before a cut that only the tracks
    # show: their track ends with the old shot, and no crop of the new one goes on framing
    # where they were.
    old = frames([[300, 700] + ([1500] if t < 38 else []) for t in range(40)])
    new = frames([[900, 1000] for _ in range(30)])
    scenes = [{**s, "frame": t} for t, s in enumerate(old + new)]
    plans = assert_sound(scenes, PLANNERS[planner](scenes))
    assert [t for t, p in enumerate(plans) if p.cut] == [0, 40 if planner == "plan_video" else 41]
    after = plans[42:]
    assert all(m for p in after for m in p.members), [
        p.members for p in after if not all(p.members)
    ][:3]
    assert not any(p.snap for p in after)


def test_a_crop_inside_another_merges_with_it_only_after_the_hold_time():
    # Two people the engine frames apart on a shot's first frame and together from then on;
    # the crop of one lies mostly inside the other's. They become one crop once that has held
    # for the hold time, not at once: a grouping of one frame moves nothing.
    from kavrelin.video.camera import Camera, CameraSettings, View

    people = {1: (900.0, 400.0, 960.0, 560.0), 2: (910.0, 410.0, 970.0, 570.0)}

    def goal_of(view, group):
        x1, y1, x2, y2 = (
            min(view.people[i][0] for i in group),
            min(view.people[i][1] for i in group),
            max(view.people[i][2] for i in group),
            max(view.people[i][3] for i in group),
        )
        return (x1 - 40, y1 - 40, x2 + 40, y2 + 40)

    def view(groups, cut=False):
        shell = View(W, H, people, [], [])
        return View(W, H, people, groups, [goal_of(shell, g) for g in groups], cut)

    camera = Camera(CameraSettings(fps=FPS, hold_time=1.0), None, goal_of, looks_ahead=False)
    counts = [len(camera.step(view([frozenset({1}), frozenset({2})], cut=True)).crops)]
    counts += [len(camera.step(view([frozenset({1, 2})])).crops) for _ in range(2 * FPS)]
    assert counts[0] == 2 and counts[-1] == 1
    assert counts.index(1) >= round(0.75 * FPS)


@pytest.mark.parametrize("start", [400, 300], ids=["two-crops-first", "one-crop-throughout"])
def test_looking_ahead_a_crop_zooms_in_on_people_who_drew_together_for_a_while(start):
    # Two people ``start`` px apart walk together (in 20 frames), stand side by side for 3 s,
    # and walk apart again: the crop that holds both is no wider than the engine's crop of
    # them, plus the zoom slack in area (and two pixels each side for rounding), while they
    # stand together; it does not hold the wide shot throughout. (300 px apart, the engine
    # frames them together from the start, so one crop holds them all the way.)
    step = (start - 80) / 20
    gap = [
        start - step * min(max(t - 20, 0), 20) + step * min(max(t - 115, 0), 20) for t in range(150)
    ]
    scenes = frames([[900, 900 + g] for g in gap])
    plans = assert_sound(scenes, ahead(scenes))
    engine = per_frame(scenes)
    for t in range(70, 90):
        ((x1, y1, x2, y2),) = plans[t].crops
        e = kavrelin.pixel_rect(engine[t].crops[0], W, H)
        assert (x2 - x1) * (y2 - y1) <= 1.25 * (e[2] - e[0]) * (e[3] - e[1]) + 4 * (
            e[2] - e[0] + e[3] - e[1]
        ), t


def step_apart(back, n=200, shake=(0, 3, -2, 4, -4, 1, -3, 2, 4, -1)):
    """Two people side by side who walk apart at 500 px/s to 600 px apart from frame 50, and
    back together from frame ``back`` (None: never); the detector shakes their boxes and
    misses the second one on every ninth frame."""

    def gap(t):
        out = min(max(t - 50, 0) * 500.0 / FPS, 520.0)
        if back is not None and t > back:
            out = max(out - (t - back) * 500.0 / FPS, 0.0)
        return 80 + out

    scenes = []
    for t in range(n):
        left, right = 960 - gap(t) / 2 + shake[t % 10], 960 + gap(t) / 2 - shake[(t + 4) % 10]
        scenes.append([left] if t % 9 == 4 else [left, right])
    return frames(scenes)


@pytest.mark.parametrize("back, changes", [(80, 0), (None, 1)], ids=["for-a-moment", "for-good"])
def test_looking_ahead_a_crop_parts_only_when_its_people_part_for_good(back, changes):
    # Apart for 1.2 s (more than most of the hold time) before they come back: one crop holds
    # them throughout, though the engine frames them apart. Apart for good: one change, once.
    scenes = step_apart(back)
    assert max(len(p.crops) for p in per_frame(scenes)) == 2
    plans = assert_sound(scenes, ahead(scenes))
    crop_sets = [set(p.crop_ids) for p in plans]
    assert sum(a != b for a, b in zip(crop_sets, crop_sets[1:], strict=False)) == changes
    assert not any(p.snap for p in plans)


def test_looking_ahead_someone_missed_on_the_first_frames_is_framed_from_the_first():
    # The detector misses the second of two people far apart on the shot's first two frames:
    # their crop is there from the first frame, not born a moment into the shot.
    scenes = frames([[300, 1500]] * 60)
    for scene in scenes[:2]:
        scene["boxes"] = scene["boxes"][:1]
    plans = assert_sound(scenes, ahead(scenes))
    assert len(plans[0].crops) == 2
    assert {p.crop_ids for p in plans} == {plans[0].crop_ids}


def test_looking_ahead_the_crop_of_someone_who_walks_out_ends_and_takes_nobody_over():
    # Two people stand in a corner; a third, in a crop that holds the corner too, walks out of
    # the picture's bottom: that crop ends as they go, and the corner's own crop goes on (the
    # one left would otherwise take the two over, or linger on them as a copy).
    scenes = [
        {
            "width": 64,
            "height": 48,
            "sequence": "a",
            "frame": t,
            "boxes": [
                [0.0, 0.0, 1.0, 1.0],
                [0.0, 0.0, 1.0, 1.0],
                [0.0, 5.0 * t, 33.0, 10.0 + 5.0 * t],
            ],
        }
        for t in range(11)
    ]
    plans = assert_sound(
        scenes, ahead(scenes, max_crop_size=100, padding=0, size=(9, 16), hold_time=0.0), (9, 16)
    )
    assert len(plans[0].crops) == 2 and plans[-1].crop_ids == plans[0].crop_ids[:1]

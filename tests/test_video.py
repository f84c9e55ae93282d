"""Stabilised plans of video: each rule on generated sequences of people walking, meeting and
parting at known speeds, and the rule that nobody is ever cut, on those and on real frames."""

import json
import math
import warnings

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import kavrelin
from kavrelin.cli import main
from conftest import real_scenes

W, H, FPS = 1920, 1080, 25
# A small largest crop, so that two people part into two crops within a few metres.
ENGINE = {"max_crop_size": 400}


def person(cx, cy=540.0, w=60.0, h=160.0):
    return [cx - w / 2, cy - h / 2, cx + w / 2, cy + h / 2]


def frames(positions, sequence="walk", width=W, height=H):
    """Scenes from a list of frames, each a list of people's centres (x, or (x, y))."""
    return [{"width": width, "height": height, "sequence": sequence, "frame": t,
             "boxes": [person(*(p if isinstance(p, tuple) else (p,))) for p in people]}
            for t, people in enumerate(positions)]


def parting(speed=100.0, n=100, gap=80.0):
    """Two people side by side who walk apart, each at ``speed`` px/s."""
    return frames([[960 - gap / 2 - speed * t / FPS, 960 + gap / 2 + speed * t / FPS] for t in range(n)])


def live(scenes, **settings):
    stabilizer = kavrelin.Stabilizer(**ENGINE, **settings)
    plans, ids = [], []
    for scene in scenes:
        plans.append(stabilizer.update(scene))
        ids.append(stabilizer.crop_ids)
    return plans, ids


def ahead(scenes, **settings):
    pairs = list(kavrelin.video.plan_video_ids(scenes, **ENGINE, **settings))
    return [p for p, _ in pairs], [i for _, i in pairs]


PLANNERS = {"Stabilizer": live, "plan_video": ahead}


def per_frame(scenes, **engine):
    # The generated frames have people walking out of the picture, which plan() warns about.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", kavrelin.SceneWarning)
        return [kavrelin.plan(s["boxes"], s["width"], s["height"], **(engine or ENGINE))
                for s in scenes]


def framed(plan, scene):
    return {i for m in plan.members for i in m}


def assert_nobody_cut(scenes, plans, engine=None):
    """Everyone whom the per-frame plan frames is inside a stabilised crop, on every frame, and
    the stabilised crops are whole-pixel rectangles inside the image with their members."""
    for t, (scene, base, plan) in enumerate(zip(scenes, per_frame(scenes, **(engine or {})), plans)):
        assert framed(base, scene) <= set().union(*map(set, plan.members)), f"frame {t}"
        for crop in plan.crops:
            assert all(v == math.floor(v) for v in crop), f"frame {t}: {crop}"
            assert 0 <= crop[0] < crop[2] <= scene["width"] and 0 <= crop[1] < crop[3] <= scene["height"]
        people = [(b.x1, b.y1, b.x2, b.y2) for b in kavrelin.planning.person_boxes(scene["boxes"])]
        assert plan.members == kavrelin.members_shown(plan.pixel_crops, people, scene["width"],
                                                      scene["height"])


@pytest.mark.parametrize("planner", PLANNERS)
def test_a_still_group_gets_still_crops(planner):
    # Three people standing still, their boxes shaken by the detector by up to 5 px a frame.
    shake = [0, 3, -2, 5, -4, 1, -5, 2, 4, -3]
    scenes = frames([[(800 + shake[t % 10], 540 + shake[(t + 3) % 10]), 900 + shake[(t + 5) % 10],
                      (1000 - shake[(t + 7) % 10], 540)] for t in range(60)])
    base = per_frame(scenes)
    assert sum(a.crops != b.crops for a, b in zip(base, base[1:])) > 50  # these crops shake
    plans, _ = PLANNERS[planner](scenes)
    assert len({p.crops for p in plans}) == 1
    assert_nobody_cut(scenes, plans)


@pytest.mark.parametrize("hold_time", [0.4, 1.0, 2.0])
@pytest.mark.parametrize("planner", PLANNERS)
def test_parting_people_get_two_crops_after_the_hold_time_and_not_before(planner, hold_time):
    scenes = parting()
    counts = [len(p.crops) for p in per_frame(scenes)]
    split = counts.index(2)
    assert set(counts[split:]) == {2} and set(counts[:split]) == {1}
    plans, _ = PLANNERS[planner](scenes, hold_time=hold_time)
    # Live, the new number must have held for the hold time; looking ahead, it is known then.
    expected = split + round(hold_time * FPS) - 1 if planner == "Stabilizer" else split
    assert [len(p.crops) for p in plans] == [1] * expected + [2] * (len(scenes) - expected)
    assert_nobody_cut(scenes, plans)


@pytest.mark.parametrize("together, changes", [(10, 0), (60, 2)], ids=["brief", "long"])
@pytest.mark.parametrize("planner", PLANNERS)
def test_people_who_meet_share_a_crop_only_if_they_stay_together(planner, together, changes):
    # Two people walk towards each other at 200 px/s, stand together, and walk apart again.
    def x(t):
        approach, leave = 40, 40 + together
        d = 200.0 / FPS * (max(approach - t, 0) + max(t - leave, 0)) + 40
        return [960 - d, 960 + d]

    scenes = frames([x(t) for t in range(together + 130)])
    counts = [len(p.crops) for p in per_frame(scenes)]
    one = [t for t, c in enumerate(counts) if c == 1]
    assert counts[0] == counts[-1] == 2 and one == list(range(one[0], one[-1] + 1))
    hold_time = 2.0
    # Shorter than the hold time, or longer: the crops merge and part again only in the latter.
    assert (len(one) < hold_time * FPS) == (changes == 0)
    plans, _ = PLANNERS[planner](scenes, hold_time=hold_time)
    stable = [len(p.crops) for p in plans]
    assert sum(a != b for a, b in zip(stable, stable[1:])) == changes
    assert_nobody_cut(scenes, plans)


@pytest.mark.parametrize("speed, direction", [(400, 1), (1500, 1), (1500, -1), (3000, 1)])
@pytest.mark.parametrize("planner", PLANNERS)
def test_a_runner_is_never_cut(planner, speed, direction):
    # A group of three; one of them runs out of the picture far faster than any crop may move.
    scenes = frames([[860, 960, 1060 + direction * (speed * max(t - 10, 0) / FPS + (200 if direction < 0 else 0))]
                     for t in range(60)])
    plans, _ = PLANNERS[planner](scenes, max_speed=60)
    assert_nobody_cut(scenes, plans)


@pytest.mark.parametrize("fps", [25, 50])
@pytest.mark.parametrize("planner", PLANNERS)
def test_crops_follow_a_walker_within_the_speed_and_acceleration_limits(planner, fps):
    # One person walks right at 40 px/s (per second, whatever the frame rate), slower than the
    # crops' 60 px/s, so the crop keeps up without ever having to jump.
    speed, accel = 60.0, 240.0
    scenes = frames([[400 + 40.0 * t / fps] for t in range(8 * fps)])
    plans, _ = PLANNERS[planner](scenes, fps=fps, max_speed=speed, max_acceleration=accel)
    assert_nobody_cut(scenes, plans)
    edges = [p.crops[0] for p in plans]
    assert edges[-1][2] - edges[0][2] > 250  # it did follow, its leading edge at least
    # Rounded outward to whole pixels, an edge may show up to a pixel more than it moved.
    for t in range(1, len(edges)):
        for k in range(4):
            assert abs(edges[t][k] - edges[t - 1][k]) <= speed / fps + 1, (t, k)
    for t in range(2, len(edges)):
        for k in range(4):
            change = (edges[t][k] - edges[t - 1][k]) - (edges[t - 1][k] - edges[t - 2][k])
            assert abs(change) <= accel / fps**2 + 2, (t, k)


@pytest.mark.parametrize("planner", PLANNERS)
def test_a_crop_waits_in_its_dead_zone(planner):
    # A person 60 px wide sways 10 px either way in a crop 220 px square, keeping 70 px from
    # its side edges, more than the 16 px dead zone: the crop holds still. Swaying 70 px they
    # come within 10 px, still inside the crop but inside the dead zone, and the crop moves.
    def sway(amplitude):
        return frames([[900 + amplitude * math.sin(t / 5)] for t in range(80)])

    still, _ = PLANNERS[planner](sway(10), dead_zone=16)
    moved, _ = PLANNERS[planner](sway(70), dead_zone=16)
    assert [p.crops for p in still] == [per_frame(sway(10))[0].crops] * 80
    x1, _, x2, _ = per_frame(sway(70))[0].crops[0]
    assert all(x1 < s["boxes"][0][0] and s["boxes"][0][2] < x2 for s in sway(70))  # never out
    assert len({p.crops for p in moved}) > 1


# People standing still, and what the stabilised crop settles on: the engine's crop, or that crop
# held above and below to the people's boxes padded as the engine pads (30 px).
ROW = [person(800 + 95 * i, w=40, h=80) for i in range(4)]  # 325 px wide, 80 px tall
TALL = [person(900, w=60, h=300)]
STILL_PEOPLE = {
    # The engine's square crop of a wide row reaches 122.5 px above and below their padded boxes:
    # more than a vertical slack of 96 px, so the crop closes in there; not more than 192 px.
    "wide-row-closes-in": (ROW, {"vertical_slack": 96}, True),
    "wide-row-within-the-slack": (ROW, {"vertical_slack": 192}, False),
    # The square of one tall person reaches 120 px past them at either side, more than the
    # slack: sideways the engine's crop is kept all the same.
    "tall-person-kept-sideways": (TALL, {"slack": 96, "vertical_slack": 96}, False),
}


@pytest.mark.parametrize("case", STILL_PEOPLE)
@pytest.mark.parametrize("planner", PLANNERS)
def test_a_crop_closes_in_above_and_below_still_people(planner, case):
    people, settings, held = STILL_PEOPLE[case]
    scenes = [{"width": W, "height": H, "sequence": "still", "frame": t, "boxes": people} for t in range(150)]
    x1, y1, x2, y2 = per_frame(scenes)[0].crops[0]
    plans, ids = PLANNERS[planner](scenes, **settings)
    # It starts as the engine's crop and gets there at the speed limit.
    assert plans[0].crops == ((x1, math.floor(y1), x2, math.ceil(y2)),)
    assert largest_step(plans, ids) <= 48 / FPS + 1
    if held:
        y1, y2 = min(b[1] for b in people) - 30, max(b[3] for b in people) + 30
    assert plans[-1].crops == ((x1, math.floor(y1), x2, math.ceil(y2)),)
    assert len({p.crops for p in plans[-30:]}) == 1  # and holds still there
    assert_nobody_cut(scenes, plans)


CUTS = {
    "new-sequence": lambda s: {**s, "sequence": "next"},
    "jump": lambda s: {**s, "boxes": [[x1 + 700, y1, x2 + 700, y2] for x1, y1, x2, y2 in s["boxes"]]},
    "image-size": lambda s: {**s, "width": 1280, "height": 720},
}


@pytest.mark.parametrize("cut", CUTS)
@pytest.mark.parametrize("planner", PLANNERS)
def test_a_scene_cut_starts_afresh(planner, cut):
    walk = frames([[300 + 2.0 * t, 420 + 2.0 * t] for t in range(40)])
    scenes = walk[:20] + [CUTS[cut](s) for s in walk[20:]]
    plans, ids = PLANNERS[planner](scenes)
    fresh, fresh_ids = PLANNERS[planner](scenes[20:])
    assert plans[20:] == fresh
    assert not set(ids[20]) & set(ids[19])
    assert_nobody_cut(scenes, plans)


@pytest.mark.parametrize("planner", PLANNERS)
def test_no_cut_while_people_walk_on(planner):
    scenes = frames([[300 + 2.0 * t, 420 + 2.0 * t] for t in range(40)])
    _, ids = PLANNERS[planner](scenes)
    assert len(set(ids)) == 1


@pytest.mark.parametrize("planner", PLANNERS)
def test_the_same_frames_give_the_same_plans(planner):
    scenes = parting() + frames([[500, 560, 1400]] * 30, sequence="other")
    first = PLANNERS[planner](scenes)
    assert PLANNERS[planner](scenes) == first


def largest_step(plans, ids):
    """The largest move of any crop edge from one frame to the next, crops by identity."""
    steps = [0.0]
    for p, q, a, b in zip(plans, plans[1:], ids, ids[1:]):
        for crop, ident in zip(q.crops, b):
            if ident in a:
                steps += [abs(u - v) for u, v in zip(crop, p.crops[a.index(ident)])]
    return max(steps)


def test_looking_ahead_moves_before_the_people_get_there():
    # Someone walks into the picture at the left edge, next to a pair standing 40 px from it:
    # live, their crop must jump to take them in on the frame they appear; looking ahead, it
    # widens beforehand at its own speed.
    scenes = frames([[120, 180] + ([] if t < 30 else [-20.0 + 4.0 * (t - 30)]) for t in range(60)])
    steps = {}
    for name, planner in PLANNERS.items():
        plans, ids = planner(scenes, max_speed=60)
        assert {len(p.crops) for p in plans} == {1}
        steps[name] = largest_step(plans, ids)
        assert_nobody_cut(scenes, plans)
    assert steps["plan_video"] <= 60.0 / FPS + 1 < 40 <= steps["Stabilizer"]


def test_looking_ahead_starts_a_move_early():
    # A walker at 46 px/s, a crop allowed 48 px/s but slow to speed up (60 px/s²): live, the
    # crop starts when the walker is within the dead zone and cannot get away before they reach
    # its edge; looking a second ahead, it starts in time and keeps them clear of the edge.
    scenes = frames([[400 + 46.0 * t / FPS] for t in range(200)])
    room = {}
    for name, planner in PLANNERS.items():
        plans, _ = planner(scenes, max_speed=48, max_acceleration=60, dead_zone=16)
        room[name] = min(p.crops[0][2] - s["boxes"][0][2] for p, s in zip(plans, scenes))
    assert room["Stabilizer"] < 2 and room["plan_video"] > 16


@pytest.mark.parametrize("planner", PLANNERS)
def test_crops_merge_without_a_jump(planner):
    # Two people walk towards each other at 200 px/s and stay together. Each crop keeps up
    # (their edges may move at 400 px/s); when the two crops become one, the one that goes
    # keeps framing the other person until the one that stays has reached them.
    d = [max(40 - t, 0) * 200.0 / FPS + 40 for t in range(120)]
    scenes = frames([[960 - x, 960 + x] for x in d])
    plans, ids = PLANNERS[planner](scenes, max_speed=400, max_acceleration=4000, hold_time=1.0)
    assert len(plans[0].crops) == 2 and len(plans[-1].crops) == 1
    assert largest_step(plans, ids) <= 400 / FPS + 1
    assert_nobody_cut(scenes, plans)


@pytest.mark.parametrize(
    "settings, message",
    [
        ({"fps": 0}, "fps must be a positive number"),
        ({"max_speed": -1}, "max_speed must be a finite number, 0 or more"),
        ({"hold_time": float("inf")}, "hold_time must be a finite number"),
        ({"dead_zone": float("nan")}, "dead_zone must be a finite number"),
        ({"vertical_slack": -1}, "vertical_slack must be a finite number, 0 or more"),
        ({"cut_threshold": 1.5}, "cut_threshold is a share of the people, 0 to 1"),
    ],
)
def test_settings_out_of_range_are_refused(settings, message):
    with pytest.raises(ValueError, match=message):
        kavrelin.Stabilizer(**settings)
    with pytest.raises(ValueError, match=message):
        kavrelin.plan_video(parting(n=2), **settings)


def test_an_unknown_setting_is_refused():
    with pytest.raises(TypeError, match="max_sped"):
        kavrelin.Stabilizer(max_sped=3)


def test_a_bad_frame_names_its_index_and_leaves_the_stabilizer_as_it_was():
    scenes = parting(n=30)
    with pytest.raises(kavrelin.SceneError, match="frame 12: missing 'height'"):
        kavrelin.plan_video(scenes[:12] + [{"width": W, "boxes": []}] + scenes[12:])
    stabilizer = kavrelin.Stabilizer(**ENGINE)
    plans = [stabilizer.update(s) for s in scenes[:12]]
    with pytest.raises(kavrelin.SceneError):
        stabilizer.update({"width": W, "height": H, "boxes": [[1, 2, 3]]})
    plans += [stabilizer.update(s) for s in scenes[12:]]
    assert plans == live(scenes)[0]


@st.composite
def wanderers(draw):
    """A short sequence in a small image: people who walk at up to 30 px a frame, drop out of
    the detections now and then, walk out of the picture, or have a NaN or inverted box."""
    width, height = draw(st.sampled_from([(64, 48), (320, 240)]))
    coordinate = st.floats(-100, 400, allow_nan=False)
    step = st.floats(-30, 30, allow_nan=False)
    people = draw(st.lists(st.tuples(coordinate, coordinate, st.floats(1, 200), st.floats(1, 200), step, step),
                           max_size=5))
    scenes = []
    for t in range(draw(st.integers(1, 30))):
        boxes = []
        for k, (x, y, w, h, dx, dy) in enumerate(people):
            kind = draw(st.sampled_from(["box"] * 8 + ["missing", "nan", "inverted"]))
            x1, y1 = x + dx * t, y + dy * t
            box = [x1, y1, x1 + w, y1 + h]
            if kind == "missing":
                continue
            boxes.append([math.nan, *box[1:]] if kind == "nan"
                         else box[2:] + box[:2] if kind == "inverted" else box)
        scenes.append({"width": width, "height": height, "sequence": draw(st.sampled_from("aab")),
                       "frame": t, "boxes": boxes})
    return scenes


@settings(max_examples=80, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(wanderers(), st.sampled_from([(100, 0), (400, 30)]), st.sampled_from([0.0, 240.0]),
       st.sampled_from([0.0, 0.2]))
def test_any_sequence_gives_whole_pixel_crops_that_cut_nobody(scenes, engine, acceleration, hold_time):
    # No acceleration at all, or no hold time, are limits too: they must still cut nobody.
    engine = {"max_crop_size": engine[0], "padding": engine[1]}
    video = {"max_acceleration": acceleration, "hold_time": hold_time}
    stabilizer = kavrelin.Stabilizer(**engine, **video)
    assert_nobody_cut(scenes, [stabilizer.update(s) for s in scenes], engine=engine)
    assert_nobody_cut(scenes, kavrelin.plan_video(scenes, **engine, **video), engine=engine)


@pytest.fixture(scope="module")
def tud():
    scenes = real_scenes("tud-frames.jsonl")
    if scenes is None:
        pytest.skip("the TUD frames are not on this machine (../shared/data/tud-frames.jsonl)")
    sequences = {}
    for scene in scenes:
        sequences.setdefault(scene["sequence"], []).append(scene)
    return [sorted(s, key=lambda f: f["frame"]) for s in sequences.values()]


@pytest.mark.parametrize("planner", PLANNERS)
def test_nobody_is_cut_on_the_real_frames(tud, planner):
    for scenes in tud:
        stabilizer = kavrelin.Stabilizer()
        plans = ([stabilizer.update(s) for s in scenes] if planner == "Stabilizer"
                 else kavrelin.plan_video(scenes))
        assert_nobody_cut(scenes, plans, engine={"max_crop_size": 1280})


# The command line.

def test_video_command_groups_sequences_and_orders_frames(tmp_path):
    first = parting(n=30)
    second = frames([[500, 560]] * 10, sequence="second")
    lines = [dict(s, image=f"{s['sequence']}-{s['frame']:03}.jpg") for s in first + second]
    shuffled = lines[::3] + lines[1::3] + lines[2::3]
    source = tmp_path / "frames.jsonl"
    source.write_text("".join(json.dumps(line) + "\n" for line in shuffled))
    out = tmp_path / "plans.jsonl"
    assert main(["video", str(source), "-o", str(out), "--max-crop-size", "400"]) == 0
    records = [json.loads(line) for line in out.read_text().splitlines()]
    # The plan record's shape: the frame's own fields, then kavrelin's under one key.
    records = [{**{k: v for k, v in r.items() if k != "kavrelin"}, **r["kavrelin"]}
               for r in records]
    assert [(r["sequence"], r["frame"]) for r in records] == [(s["sequence"], s["frame"]) for s in lines]
    for record, line in zip(records, lines):
        assert record["image"] == line["image"] and record["boxes"] == line["boxes"]
        assert shuffled.index(line) + 1 == record["line"]
    for scenes in (first, second):
        pairs = list(kavrelin.video.plan_video_ids(scenes, **ENGINE))
        mine = [r for r in records if r["sequence"] == scenes[0]["sequence"]]
        assert [r["crops"] for r in mine] == [[list(c) for c in p.crops] for p, _ in pairs]
        assert [r["crop_ids"] for r in mine] == [list(i) for _, i in pairs]
        assert [r["members"] for r in mine] == [[list(m) for m in p.members] for p, _ in pairs]


@pytest.mark.parametrize(
    "line, message",
    [
        ("{not json", "not JSON"),
        ({"width": W, "boxes": [], "sequence": "walk", "frame": 3}, "missing 'height'"),
        ({"width": W, "height": H, "boxes": [], "sequence": "walk", "frame": "third"},
         "frame must be a number"),
    ],
    ids=["json", "missing", "frame"],
)
def test_video_command_reports_a_bad_line_and_plans_the_rest(tmp_path, capsys, line, message):
    scenes = parting(n=6)
    source = tmp_path / "frames.jsonl"
    source.write_text("".join((s if isinstance(s, str) else json.dumps(s)) + "\n"
                              for s in scenes[:3] + [line] + scenes[3:]))
    out = tmp_path / "plans.jsonl"
    assert main(["video", str(source), "-o", str(out)]) == 1
    err = capsys.readouterr().err
    assert f"frames.jsonl:4: {message}" in err and "1 line(s) not planned" in err
    assert [json.loads(r)["kavrelin"]["line"] for r in out.read_text().splitlines()] == [
        1, 2, 3, 5, 6, 7]


def test_video_command_refuses_a_setting_out_of_range(tmp_path, capsys):
    source = tmp_path / "frames.jsonl"
    source.write_text(json.dumps(parting(n=1)[0]) + "\n")
    assert main(["video", str(source), "--max-speed", "-5"]) == 2
    err = capsys.readouterr().err.strip()
    message = err.splitlines()[-1]
    assert err.startswith("usage: kavrelin video")
    assert message == ("kavrelin video: error: max_speed must be a finite number, 0 or more, "
                       "not -5.0")

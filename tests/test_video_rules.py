"""The video layer's rules at exactly their limits: the tracker's timing (coasting, the velocity
after a gap, confirmation, cuts one after the other), the camera's thresholds (dead zone, slack,
arrival, the image's border, the hold time, the one camera's snap) and the crop paths (short
lives, the step limit, snaps only where the limit cannot hold someone)."""

import math

import pytest

from kavrelin.video.camera import Camera, CameraSettings, View, shape_of
from kavrelin.video.paths import PathProblem, solve
from kavrelin.video.plans import VideoSettings, plan_video
from kavrelin.video.tracks import Tracker

W, H, FPS = 1920, 1080, 25
DEFAULTS = VideoSettings()


def box(cx, cy=540.0, w=60.0, h=160.0):
    return (cx - w / 2, cy - h / 2, cx + w / 2, cy + h / 2)


# -- the tracker


@pytest.mark.parametrize("gone, same", [(12, True), (13, False)], ids=["coast-time", "one-more"])
def test_a_still_person_missed_for_the_coast_time_keeps_their_confirmed_track(gone, same):
    # Coasting lasts 12 frames (0.5 s at 25 fps): missed for exactly that, a still person comes
    # back as their own track, confirmed; one frame more and they are someone new.
    tracker = Tracker(confirm_frames=5, coast_frames=12)
    for t in range(10):
        tracker.update(t, [box(900)])
    for t in range(10, 10 + gone):
        missed = tracker.update(t, []).missed
    assert [s.ident for s in missed] == (
        [0] if same else []
    )  # coasting on its last frame, or ended
    back = tracker.update(10 + gone, [box(900)])
    assert (back.tracks == [0]) == same
    assert (tracker.live[back.tracks[0]].confirmed_at is not None) == same


@pytest.mark.parametrize("gap", [1, 2, 4])
def test_the_velocity_after_a_gap_is_the_walk_a_frame(gap):
    # A walker at 12 px a frame, missed for gap - 1 frames: the step over the gap counts as
    # that many frames of walking, so that the prediction neither races ahead nor lags.
    tracker = Tracker(confirm_frames=1, coast_frames=5)
    for t in range(6):
        tracker.update(t, [box(300 + 12.0 * t)])
    t = 5 + gap
    tracker.update(t, [box(300 + 12.0 * t)])
    assert tracker.live[0].velocity[0] == pytest.approx(12.0, abs=0.5)
    # and it goes on being found where it walks
    assert tracker.update(t + 1, [box(300 + 12.0 * (t + 1))]).tracks == [0]


def test_a_second_cut_right_after_a_first_is_found_too():
    # Three shots: people change after frame 19 and again after frame 21 (a shot of two
    # frames). Both are cuts, on their own frames, looking ahead.
    def scene(t):
        xs = [300, 700] if t < 20 else [1000, 1400] if t < 22 else [200, 1700]
        return {"width": W, "height": H, "boxes": [list(box(x)) for x in xs]}

    plans = list(plan_video([scene(t) for t in range(40)], fps=FPS))
    assert [t for t, p in enumerate(plans) if p.cut] == [0, 20, 22]


@pytest.mark.parametrize("fps, frames, misses", [(10, 5, 1), (25, 10, 2), (30, 12, 2)])
def test_a_person_counts_once_seen_for_the_confirm_time_with_a_few_misses(fps, frames, misses):
    # 0.4 s (at least five frames), of which a fifth may be missed: seen on all but that many
    # of those frames, a person counts on the last of them; missed once more, never.
    settings = VideoSettings(fps=fps)
    assert settings.confirm_frames() == (frames, misses)
    for extra, counts in ((0, True), (1, False)):
        tracker = Tracker(frames, 5, misses=misses)
        tracker.update(0, [box(100)])  # the shot's first person, confirmed at once
        missed = set(range(11, 11 + misses + extra))
        confirmed_on = None
        for t in range(10, 10 + frames + extra):
            result = tracker.update(t, [box(100)] + ([] if t in missed else [box(1500)]))
            ident = next((i for i in result.tracks if i != 0), None)
            if (
                ident is not None
                and tracker.live[ident].confirmed_at is not None
                and confirmed_on is None
            ):
                confirmed_on = t
        assert (confirmed_on == 10 + frames - 1 + extra) == counts, confirmed_on


@pytest.mark.parametrize("fps", [10, 25, 30])
def test_a_false_box_of_a_few_frames_never_counts_at_any_rate(fps):
    # Four frames of a box (0.4 s at 10 fps: shorter than five frames), or one that flickers.
    settings = VideoSettings(fps=fps)
    frames, misses = settings.confirm_frames()
    for seen in ([True] * 4, [True, False] * 20):
        tracker = Tracker(frames, 5, misses=misses)
        tracker.update(0, [box(100)])
        for t, there in enumerate(seen, 1):
            tracker.update(t, [box(100)] + ([box(1500)] if there else []))
        assert set(tracker.confirmed_at) == {0}


# -- the camera's thresholds, one step either side


def padded(view, group):
    """The engine's crop, as the tests take it: the group's boxes with 40 px around."""
    boxes = [view.people[i] for i in group]
    return (
        min(b[0] for b in boxes) - 40,
        min(b[1] for b in boxes) - 40,
        max(b[2] for b in boxes) + 40,
        max(b[3] for b in boxes) + 40,
    )


def view_of(people, width=W, cut=False, goal_of=padded):
    shell = View(width, H, people, [], [])
    groups = [frozenset(people)] if people else []
    return View(width, H, people, groups, [goal_of(shell, g) for g in groups], cut)


def camera(**settings):
    options = {
        "fps": FPS,
        "dead_zone": 20 / W,
        "slack": 1.0,
        "vertical_slack": 1.0,
        "max_acceleration": 100.0,
        **settings,
    }
    return Camera(CameraSettings(**options), None, padded, looks_ahead=False)


@pytest.mark.parametrize(
    "start, shift, moves",
    [
        (900, 20, False),  # the box's edge exactly the dead zone inside the crop's
        (900, 21, True),  # a pixel further
        (W - 70, 20, False),  # at the image's right border, the crop cannot move that way:
        (W - 70, 21, False),  # the dead zone does not count there
    ],
)
def test_a_crop_moves_once_its_person_is_in_the_dead_zone_and_not_at_the_border(
    start, shift, moves
):
    cam = camera()
    first = cam.step(view_of({1: box(start)}, cut=True)).crops
    after = cam.step(view_of({1: box(start + shift)})).crops
    assert (after != first) == moves, (first, after)


@pytest.mark.parametrize(
    "axis, shift, moves", [(0, 100, False), (0, 101, True), (1, 50, False), (1, 51, True)]
)
def test_a_crop_moves_once_its_goal_is_further_than_the_slack(axis, shift, moves):
    # 100 px of slack sideways and 50 up or down, no dead zone: a goal that far off is near
    # enough, a pixel further is not. The goal has 200 px around the person, who stays well
    # inside it and the crop.
    offset = [0.0, 0.0]

    def goal_of(view, group):
        x1, y1, x2, y2 = view.people[1]
        return (
            x1 - 200 + offset[0],
            y1 - 200 + offset[1],
            x2 + 200 + offset[0],
            y2 + 200 + offset[1],
        )

    settings = CameraSettings(
        fps=FPS, dead_zone=0.0, slack=100 / W, vertical_slack=50 / W, max_acceleration=100.0
    )
    cam = Camera(settings, None, goal_of, looks_ahead=False)
    first = cam.step(view_of({1: box(900)}, cut=True, goal_of=goal_of)).crops
    offset[axis] = shift
    after = cam.step(view_of({1: box(900)}, goal_of=goal_of)).crops
    assert (after != first) == moves, (first, after)


def test_a_moving_crop_arrives_at_its_goal_exactly():
    # Without a dead zone to settle in, a crop that drives to its goal ends on it, to the
    # pixel, and stops there.
    cam = camera(dead_zone=0.0, slack=0.0, vertical_slack=0.0, max_acceleration=1.0)
    cam.step(view_of({1: box(900)}, cut=True))
    for _ in range(60):
        cam.step(view_of({1: box(1100)}))
    track = cam.tracks[0]
    assert track.shape[0] == (1100 - 30 - 40 + 1100 + 30 + 40) / 2 and track.velocity == [0.0] * 4


@pytest.mark.parametrize("hold_time, frames", [(0.41, 10), (0.43, 11), (0.0, 1)])
def test_a_crop_framing_nobody_lasts_the_hold_time_in_whole_frames(hold_time, frames):
    # 0.41 s at 25 fps is 10.25 frames and 0.43 s 10.75: the hold time rounds to the nearest
    # frame, and no hold time is one frame. The crop goes once the grouping of nobody has held
    # for that many frames (the shot's first frame among them).
    cam = camera(hold_time=hold_time)
    cam.step(view_of({1: box(900)}, cut=True))
    lasted = 0
    while cam.step(view_of({})).crops:
        lasted += 1
    assert lasted == max(frames - 2, 0)


def grouped(people, groups, cut=False):
    shell = View(W, H, people, [], [])
    groups = [frozenset(g) for g in groups]
    return View(W, H, people, groups, [padded(shell, g) for g in groups], cut)


@pytest.mark.parametrize(
    "looks_ahead, back, seen, lasts",
    [
        (False, False, 30, True),
        (True, False, 30, False),
        (True, False, 24, False),
        (True, False, 23, True),  # the shot ends within the hold time: nothing known beyond
        (True, True, 30, True),
    ],
)
def test_looking_ahead_a_crop_whose_people_are_gone_for_good_ends_at_once(
    looks_ahead, back, seen, lasts
):
    # Three people far apart, a crop each; the first goes, while the engine's grouping of the
    # other two tips one way and the other (so no new grouping holds). Live, the first's crop
    # waits the hold time (25 frames) for them to come back; looking ahead that far, it waits
    # only for someone seen again ahead.
    two, three = {2: box(900), 3: box(1500)}, {1: box(300), 2: box(900), 3: box(1500)}
    cam = Camera(
        CameraSettings(fps=FPS, dead_zone=20 / W, hold_time=1.0),
        None,
        padded,
        looks_ahead=looks_ahead,
    )
    cam.step(grouped(three, [{1}, {2}, {3}], cut=True), [grouped(three, [{1}, {2}, {3}])] * seen)
    ahead = [grouped(two, [{2}, {3}] if k % 2 else [{2, 3}]) for k in range(seen - back)]
    ahead += [grouped(three, [{1}, {2}, {3}])] if back else []
    crops = cam.step(grouped(two, [{2}, {3}]), ahead if looks_ahead else ()).crops
    assert len(crops) == (3 if lasts else 2)


def test_looking_ahead_the_grouping_window_is_the_look_ahead_and_at_least_the_hold_time():
    # The window is the frame and all the frames ahead. Near the end, fewer frames are ahead
    # than the hold time: it takes as many of the frames just past, and is never shorter.
    cam = Camera(CameraSettings(fps=10, hold_time=0.5), None, padded, looks_ahead=True)
    views = [view_of({1: box(900 + t)}, cut=t == 0) for t in range(14)]
    for t in range(7):
        cam.step(views[t], views[t + 1 : t + 6])
    cam.recent.append(views[7])  # as stepping it would
    for ahead in (6, 4, 3, 1, 0):
        short = max(0, 4 - ahead)  # the frame itself and four ahead make the hold time
        window = cam._window(views[7], views[8 : 8 + ahead])
        assert [views.index(v) for v in window] == list(range(7 - short, 8 + ahead))


def test_one_camera_marks_a_snap_only_past_the_step_limit():
    # The one crop shown moves by the step limit and a pixel of rounding: no snap. A pixel
    # more is one.
    from kavrelin.video.plans import _Layer

    layer = _Layer(
        fps=FPS,
        size=None,
        cameras=1,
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
    layer.camera.scale_to(W, H)
    view = view_of({1: box(900)})
    limit = math.floor(layer.camera.speed) + 1
    crop = (800, 400, 1000, 700)
    assert layer._one_camera(view, (crop,), (0,)) == ((crop,), (0,), False, False)
    for shift, snap in ((limit, False), (limit + 1, True)):
        moved = (crop[0] + shift, crop[1], crop[2] + shift, crop[3])
        assert layer._one_camera(view, (moved,), (0,))[2] == snap
        layer._one_camera(view, (crop,), (0,))


# -- crop paths


def problem(needs, history=(), step=20.0, aspect=None):
    goals = [None if n is None else (n[0] - 30, n[1] - 30, n[2] + 30, n[3] + 30) for n in needs]
    return PathProblem(W, H, aspect, FPS, step, needs, goals, history, tightness=10.0)


def assert_holds(path, needs, step):
    for shape, need in zip(path.shapes, needs, strict=True):
        cx, cy, w, h = shape
        x1, y1, x2, y2 = cx - w / 2, cy - h / 2, cx + w / 2, cy + h / 2
        assert -1e-6 <= x1 and x2 <= W + 1e-6 and -1e-6 <= y1 and y2 <= H + 1e-6
        if need is not None:
            assert (
                x1 <= need[0] - 0.5
                and need[2] + 0.5 <= x2
                and y1 <= need[1] - 0.5
                and need[3] + 0.5 <= y2
            )


@pytest.mark.parametrize("frames", [1, 2, 3, 4])
@pytest.mark.parametrize("history", [0, 1, 3])
def test_a_crop_path_of_a_few_frames_holds_its_person(frames, history):
    # The shortest lives, with none, one or three frames before them: too few for the second
    # and third differences, or just enough.
    needs = [box(900 + 5 * t) for t in range(frames)]
    past = [(900.0 - 5 * k, 540.0, 200.0, 300.0) for k in range(history, 0, -1)]
    path = solve(problem(needs, past))
    assert len(path.shapes) == frames and path.snaps == []
    assert_holds(path, needs, 20.0)
    if past:
        before = past[-1]
        assert (
            max(abs(a - b) for a, b in zip(path.shapes[0][:2], before[:2], strict=True))
            <= 20.0 + 1e-6
        )


@pytest.mark.parametrize("jump, at, snaps", [(60.0, 10, []), (400.0, 10, [10]), (120.0, 1, [1])])
def test_a_crop_path_snaps_only_where_the_step_limit_cannot_hold_its_person(jump, at, snaps):
    # A person who jumps (a new person confirmed beside them) on frame 10: looking ahead, a
    # 60-px jump is taken in by steps of at most 20 px before it; 400 px is not, and the crop
    # jumps on that frame, and on no other. On the frame after the path before, 120 px leave
    # them 31 px beyond what a step can reach: a jump too, not a person cut by a little.
    needs = [box(900 + (jump if t >= at else 0)) for t in range(30)]
    path = solve(problem(needs, [(900.0, 540.0, 200.0, 300.0)] * 3))
    assert path.snaps == snaps
    assert_holds(path, needs, 20.0)
    for t, (a, b) in enumerate(zip(path.shapes, path.shapes[1:], strict=False), 1):
        if t not in snaps:
            edge = max(
                abs(a[0] - b[0]) + abs(a[2] - b[2]) / 2, abs(a[1] - b[1]) + abs(a[3] - b[3]) / 2
            )
            assert edge <= 20.0 + 1e-6, t


def test_a_still_person_gets_a_still_path_and_a_walker_a_steady_pan():
    still = [box(900)] * 40
    path = solve(problem(still))
    assert len({tuple(round(v, 6) for v in s) for s in path.shapes}) == 1
    walk = [box(600 + 8.0 * t) for t in range(60)]
    path = solve(problem(walk))
    steps = [
        round(b[0] - a[0], 3) for a, b in zip(path.shapes[20:40], path.shapes[21:41], strict=True)
    ]
    assert len(set(steps)) == 1 and steps[0] == pytest.approx(8.0, abs=1.0)


@pytest.mark.parametrize("aspect", [None, 608 / 1080])
@pytest.mark.parametrize("zoom_slack, loose", [(None, True), (0.25, False)])
def test_a_crop_path_zooms_in_on_people_who_drew_together_for_a_while(aspect, zoom_slack, loose):
    # Two people 400 px apart for 10 frames, one of them alone for 60, then both again: by
    # the size cost alone a zoom in and out costs more than the wide shot held through the
    # lull; held within the slack of its room (in area), the crop zooms in for it.
    wide = (box(700)[0], box(700)[1], box(1100)[2], box(1100)[3])
    needs = [wide if t < 10 or t >= 70 else box(900) for t in range(80)]
    base = problem(needs, aspect=aspect)
    path = solve(PathProblem(**{**base.__dict__, "zoom_slack": zoom_slack}))
    assert path.snaps == []
    assert_holds(path, needs, 20.0)
    room = base.goals[40]
    room_w, room_h = room[2] - room[0], room[3] - room[1]
    if aspect is not None:
        room_h = max(room_h, room_w / aspect)
        room_w = room_h * aspect
    largest = max(s[2] * s[3] for s in path.shapes[30:50]) / (room_w * room_h)
    assert (largest > 1.25 * (1 + 1e-6)) == loose, largest


def share_inside(rect, shape):
    cx, cy, w, h = shape
    ix = min(rect[2], cx + w / 2) - max(rect[0], cx - w / 2)
    iy = min(rect[3], cy + h / 2) - max(rect[1], cy - h / 2)
    return max(ix, 0.0) * max(iy, 0.0) / ((rect[2] - rect[0]) * (rect[3] - rect[1]))


@pytest.mark.parametrize("aspect", [None, 608 / 1080])
@pytest.mark.parametrize(
    "beside, inside",
    [(975.0, 0.0), (950.0, 1.0), (825.0, 0.0), (850.0, 1.0)],
)
def test_a_crop_path_leaves_out_or_takes_in_a_bystander_rather_than_slicing_them(
    aspect, beside, inside
):
    # Someone the crop does not follow stands beside its person, to the right or the left:
    # the room around the person would run its edge through them. Clear of the person's box
    # they are left out; reaching into it, they are taken in whole.
    needs = [box(900)] * 30
    base = problem(needs, aspect=aspect)
    sliced = [share_inside(box(beside), s) for s in solve(base).shapes]
    assert all(0.15 <= share <= 0.85 for share in sliced), sliced
    path = solve(PathProblem(**{**base.__dict__, "others": [[box(beside)]] * 30}))
    assert path.snaps == []
    assert_holds(path, needs, 20.0)
    assert [share_inside(box(beside), s) for s in path.shapes] == pytest.approx(
        [inside] * 30, abs=0.02
    )


def test_looking_ahead_crops_slice_far_fewer_bystanders_than_paths_blind_to_them(monkeypatch):
    # Noisy walkers who pass and stand beside each other's groups: the crop-frames in which a
    # confirmed person has 15-85% of their box inside a crop, against the same plans solved
    # with nobody beside the crops' people.
    import kavrelin
    from kavrelin.pixels import shown_part
    from kavrelin.video import plans as video_plans
    from kavrelin.video.synthetic import noisy_frames

    scenes, _ = noisy_frames(3, frames=100, fps=10.0, people=4)

    def sliced():
        count = 0
        for scene, plan in zip(scenes, plan_video(scenes, fps=10, size=(608, 1080)), strict=True):
            people = kavrelin.planning.person_boxes(scene["boxes"])
            for person, sure in zip(people, plan.confirmed, strict=True):
                part = shown_part(
                    (person.x1, person.y1, person.x2, person.y2), scene["width"], scene["height"]
                )
                if sure and part is not None:
                    count += sum(
                        0.15 <= share_inside(part, shape_of(c)) <= 0.85 for c in plan.crops
                    )
        return count

    seen = sliced()
    monkeypatch.setattr(video_plans, "_others", lambda view, need: [])
    blind = sliced()
    assert seen <= 0.6 * blind, (seen, blind)


# -- delayed live


@pytest.mark.parametrize("delay", [0.5, 2.0, 8.0])
def test_delayed_live_plans_as_looking_ahead_that_far_and_that_late(delay):
    # Live with a delay, each frame pushed gives the plan of the frame that many frames back
    # (none before there is one), and finish the rest: the plans of looking ahead by the delay.
    # update, which gives each frame's own plan, refuses.
    from kavrelin import Stabilizer
    from kavrelin.video.synthetic import noisy_frames

    scenes, _ = noisy_frames(2, frames=120, fps=10.0, people=3, cut_at=70)
    stabilizer = Stabilizer(fps=10, size=(608, 1080), delay=delay)
    latency = math.ceil(delay * 10)
    assert stabilizer.latency == latency
    got = [stabilizer.push(s) for s in scenes]
    assert got[:latency] == [None] * latency and None not in got[latency:]
    plans = got[latency:] + stabilizer.finish()
    assert plans == list(plan_video(scenes, fps=10, size=(608, 1080), look_ahead=delay))
    assert stabilizer.finish() == []
    with pytest.raises(ValueError, match="push"):
        stabilizer.update(scenes[0])


def test_a_crop_growing_against_the_border_keeps_its_far_edge_within_the_limit():
    # Live, landscape crops on a 768-pixel video, where groups grow against the image's right
    # edge: a crop held at the border grows all on its left, and that edge too moves no more
    # than the limit in a frame (15.4 px at 10 fps, and 2 of rounding), but on a snap.
    from kavrelin import Stabilizer
    from kavrelin.video.synthetic import noisy_frames

    scenes, _ = noisy_frames(7, frames=300, width=768, height=576, fps=10.0, people=5)
    stabilizer = Stabilizer(fps=10, size=(1920, 1080))
    plans = [stabilizer.update(s) for s in scenes]
    limit = min(DEFAULTS.max_speed / 10, DEFAULTS.max_step) * 768 + 2
    for t, (p, q) in enumerate(zip(plans, plans[1:], strict=False), 1):
        if q.cut or q.snap:
            continue
        for crop, ident in zip(q.crops, q.crop_ids, strict=True):
            if ident in p.crop_ids:
                before = p.crops[p.crop_ids.index(ident)]
                assert max(abs(a - b) for a, b in zip(crop, before, strict=True)) <= limit, (
                    t,
                    before,
                    crop,
                )


@pytest.mark.parametrize(
    "shape, expected",
    [
        ([W - 0.3 - 201.4 / 2, 500, 201.4, 100], (W - 201, 450, W, 550)),
        ([0.3 + 201.4 / 2, 500, 201.4, 100], (0, 450, 201, 550)),
    ],
    ids=["right", "left"],
)
def test_a_crop_within_half_a_pixel_of_the_edge_keeps_to_it(shape, expected):
    # A solved path holds someone at the image's edge to within the solver's rounding: the
    # whole-pixel crop still reaches the edge, rather than rounding a pixel short of it.
    from kavrelin.video.camera import pixels

    assert pixels(shape, None, W, H) == expected


def test_the_engine_groups_no_wider_than_a_crop_of_the_output_shape_inside_the_image():
    # Portrait crops of a 768 x 576 video are at most 324 px wide: two people 340 px apart are
    # two groups of the engine (capped at that size), not one group the camera must split.
    from kavrelin.video.plans import _Layer

    layer = _Layer(
        fps=10,
        size=(608, 1080),
        cameras=None,
        look_ahead=0,
        max_crop_size=1280,
        padding=30,
        config=None,
        box_format="xyxy",
        normalized=False,
        min_score=None,
        classes=None,
        settings={},
    )
    frame = layer.read(
        {"width": 768, "height": 576, "boxes": [[100, 200, 160, 400], [500, 200, 560, 400]]}
    )
    assert sorted(map(sorted, layer.view(frame, frame.index).groups)) == [[0], [1]]


def test_a_crop_path_holds_still_up_to_a_jump_it_cannot_avoid_and_holds_its_first_frame():
    # A jump too far for any path: up to it the crop holds still (it does not start towards
    # them only to jump anyway). And with nothing before it, a person whom the path could
    # hold on its first frame only by cutting them later is held there, and the crop jumps
    # after (portrait crops: none holds both places).
    needs = [box(900 + (600.0 if t >= 10 else 0)) for t in range(30)]
    path = solve(problem(needs, [(900.0, 540.0, 200.0, 300.0)] * 3))
    assert (
        path.snaps == [10] and len({tuple(round(v, 6) for v in s) for s in path.shapes[:10]}) == 1
    )
    needs = [box(100)] + [box(1500)] * 20  # no portrait crop holds both
    path = solve(problem(needs, aspect=9 / 16))
    assert path.snaps == [1]
    assert_holds(path, needs, 20.0)


def test_a_crop_path_eases_into_a_pan():
    # A person stands for a second, then walks at 8 px a frame: the crop's speed builds up
    # over frames, not from nothing to the walk in one.
    needs = [box(600 + 8.0 * max(t - 25, 0)) for t in range(80)]
    path = solve(problem(needs))
    speeds = [b[0] - a[0] for a, b in zip(path.shapes, path.shapes[1:], strict=False)]
    assert max(abs(b - a) for a, b in zip(speeds, speeds[1:], strict=False)) < 4.0


def test_after_a_cut_the_paths_are_those_of_a_video_that_starts_there():
    # Noisy people, and a cut marked on frame 70: no window of solved paths reaches across
    # it, so the plans from there on are those of planning from there alone.
    from kavrelin.video.synthetic import noisy_frames

    scenes, _ = noisy_frames(2, frames=160, fps=10.0, people=4, cut_at=70)
    scenes = [{**s, "cut": t == 70} for t, s in enumerate(scenes)]
    plans = list(plan_video(scenes, fps=10, size=(608, 1080)))
    fresh = list(plan_video(scenes[70:], fps=10, size=(608, 1080)))
    assert [p.crops for p in plans[70:]] == [p.crops for p in fresh]


def test_a_crop_path_changes_its_motion_within_the_acceleration_limit():
    # A person who stands, then runs off at 15 px a frame: the crop, tight on them, would
    # speed up by half a pixel a frame each frame; held to 0.3, it starts earlier, and still
    # holds them.
    needs = [box(600 + 15.0 * max(t - 20, 0)) for t in range(60)]
    base = problem(needs, [(600.0, 540.0, 200.0, 300.0)] * 3)
    path = solve(PathProblem(**{**base.__dict__, "accel": 0.3}))
    assert path.snaps == []
    assert_holds(path, needs, 20.0)
    edges = [(x - w / 2, y - h / 2, x + w / 2, y + h / 2) for x, y, w, h in path.shapes]
    for a, b, c in zip(edges, edges[1:], edges[2:], strict=False):
        assert max(abs((c[k] - b[k]) - (b[k] - a[k])) for k in range(4)) <= 0.3 + 1e-6

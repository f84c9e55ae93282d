"""A virtual camera over confirmed people: crops that move as a camera operator moves.

Every distance is a share of the frame's long side, and every speed a share of it a second: a
viewer feels motion against the picture, and one value then fits a 768-pixel and a 1920-pixel
video alike.

Each crop is a centre and a size, shaped to the output's aspect ratio where one is given. It
holds still while its people keep ``dead_zone`` inside its edges and its centre lies within
the slack of its goal (the engine's crop of its people, shaped likewise); else it drives there,
its speed and acceleration bounded so that no edge moves faster than ``max_speed`` (and never
more than ``max_step`` in one frame) or changes speed faster than ``max_acceleration``. Live,
the crops take up the engine's grouping of the people, and so its number of crops, only once
that grouping has held for ``hold_time``. Looking ahead, who each crop follows changes crop by
crop, only where its people part for good (the engine frames them apart on most of the frames
ahead that show them) or meet another crop's for good (together on all of them): new people
get a crop of their own, and no crop travels over to people it did not follow. A person who
moves to another crop stays in the old one until the new one has grown to include them. A crop
that frames no confirmed person ends after ``hold_time``, and one that frames only what a larger
crop frames merges into it.

Nobody confirmed is cut: a crop that would leave one of its people out grows or moves to them
within the speed limit where that is enough, and where it is not, jumps to its goal at once:
that frame is a *snap*.

The camera sees plain data: for each frame the confirmed people (a track id and a box each),
the engine's grouping of them, and whether the frame starts a shot.
"""

from __future__ import annotations

import math
from collections import deque
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass, field
from typing import Any, Final, TypeAlias

from ..boxes import Rect

Pixels: TypeAlias = tuple[int, int, int, int]
# A crop's centre and size: cx, cy, w, h (floats, pixels).
Shape: TypeAlias = list[float]

# A component this close to its goal, in pixels, has arrived: what is left is below the whole
# pixel that the crop is rounded to.
ARRIVED: Final = 0.5
# A grouping holds when it is the engine's on this share of the frames of the hold time: the
# boxes of people who stand about as far apart as the engine groups by tip it one way and the
# other from frame to frame.
HOLD_SHARE: Final = 0.75
# Looking ahead, people part for good where the engine frames them apart on this share of the
# frames to come that show them both, and meet for good where it frames them together on all of
# those: a crop starts or ends only for a grouping that lasts, where jittery boxes at the
# engine's grouping distance tip it one way and the other.
PART_SHARE: Final = 0.9
MEET_SHARE: Final = 1.0
# Looking ahead, people first seen this soon (s) after a shot starts are framed from its start.
START_ARRIVALS: Final = 0.2
# A crop whose edge lies within this of the image's edge (px) keeps to it at whole pixels: a
# path solved to hold someone at the image's edge may fall short of it by a solver's rounding.
EDGE_SNAP: Final = 0.5
# Seconds ahead that a crop's motion sees (whether its people will fit, who will arrive, and
# where they all go): the grouping may see further.
MOTION_AHEAD: Final = 1.0
# Seconds ahead that a crop's goal takes in where its people will be.
GOAL_AHEAD: Final = 0.5
# A crop that lies this much (a share of its own area) inside another that frames all of its
# people is the same shot as that one.
SAME_SHOT: Final = 0.8


# The largest value of each setting in shares of the frame's long side that any camera could
# use: a distance of the whole frame, a speed of ten frames a second, an acceleration of a
# hundred a second per second.
SHARE_LIMITS: Final = {
    "dead_zone": 1.0,
    "slack": 1.0,
    "vertical_slack": 1.0,
    "max_step": 1.0,
    "max_speed": 10.0,
    "max_acceleration": 100.0,
}
SHARE_UNITS: Final = {
    "dead_zone": "a distance",
    "slack": "a distance",
    "vertical_slack": "a distance",
    "max_step": "in one frame",
    "max_speed": "a second",
    "max_acceleration": "a second²",
}


@dataclass(frozen=True)
class CameraSettings:
    """How crops move: distances in shares of the frame's long side, speeds in shares of it a
    second (and ``max_step`` a frame), times in seconds, at ``fps`` frames a second."""

    fps: float = 25.0
    dead_zone: float = 0.02  # a crop holds still while its people keep this far inside its edges
    slack: float = 0.12  # and while its centre lies within this of its goal's, sideways
    vertical_slack: float = 0.06  # and up or down
    zoom_slack: float = 0.25  # and while it is at most this share larger than its goal
    max_speed: float = 0.25  # of any edge, a second
    max_step: float = 0.02  # of any edge, in one frame (whatever the rate)
    max_acceleration: float = 0.8  # of any edge, a second per second
    hold_time: float = (
        1.0  # a new grouping must hold this long; a crop framing nobody ends after it
    )
    tightness: float = 10.0  # looking ahead: the cost of a crop's size against its motion

    def check(self) -> None:
        if (
            isinstance(self.fps, bool)
            or not isinstance(self.fps, (int, float))
            or not 0 < self.fps < math.inf
        ):
            raise ValueError(f"fps must be a positive number, not {self.fps!r}")
        for name in (
            "dead_zone",
            "slack",
            "vertical_slack",
            "zoom_slack",
            "max_speed",
            "max_step",
            "max_acceleration",
            "hold_time",
            "tightness",
        ):
            value = getattr(self, name)
            if (
                isinstance(value, bool)
                or not isinstance(value, (int, float))
                or not 0 <= value < math.inf
            ):
                raise ValueError(f"{name} must be a finite number, 0 or more, not {value!r}")
        # These were pixels once: a value in pixels (16, 240, 600) read as shares of the frame
        # would let crops fly across it, so such values are refused, saying what they are now.
        for name, most in SHARE_LIMITS.items():
            value = getattr(self, name)
            if value > most:
                raise ValueError(
                    f"{name} is a share of the frame's long side ({SHARE_UNITS[name]}), "
                    f"at most {most:g}, not {value!r}"
                )


@dataclass(frozen=True)
class View:
    """One frame as the camera sees it. ``people``: each confirmed person's box (the part the
    image shows); ``groups``: the engine's grouping of them, one set of track ids a crop, and
    ``goals`` that crop (shaped to the aspect ratio); ``cut``: the frame starts a shot;
    ``engine``: the frame's engine settings, with which the goal of another group is planned
    (none in a view made without the engine)."""

    width: int
    height: int
    people: Mapping[int, Rect]
    groups: Sequence[frozenset[int]]
    goals: Sequence[Rect]
    cut: bool = False
    engine: tuple[Any, ...] = ()  # max_crop_size, padding and the frame's own config items


# The engine's crop of some of a frame's people, shaped as the camera's crops are.
GoalOf: TypeAlias = Callable[[View, frozenset[int]], Rect | None]


@dataclass
class CropTrack:
    """A crop over time: the people it follows, those it keeps until their own crop reaches
    them, its shape and motion, and how long it has framed nobody."""

    ident: int
    people: set[int]
    shape: Shape
    velocity: Shape = field(default_factory=lambda: [0.0, 0.0, 0.0, 0.0])
    moving: list[bool] = field(default_factory=lambda: [False, False, False])  # x, y, zoom
    keeps: set[int] = field(default_factory=set)
    away: set[int] = field(default_factory=set)  # its people missing from this frame, seen ahead
    leaving: bool = False
    empty_frames: int = 0
    goal: Shape | None = None  # where it was heading on the frame before
    same_shot_frames: int = 0  # frames on end that it has been the same shot as another
    need: Rect | None = None  # the boxes it had to hold on this frame
    room: Rect | None = None  # and the engine's crop of its people, shaped as the crop


@dataclass(frozen=True)
class CameraFrame:
    """The camera's crops on one frame: id and whole-pixel rectangle of each, and whether a
    crop had to jump to keep someone in; for a path planned over many frames, each crop's
    shape, the boxes it must hold (None: nobody) and the room the engine leaves around them."""

    crops: tuple[Pixels, ...]
    crop_ids: tuple[int, ...]
    snap: bool
    shapes: tuple[tuple[float, float, float, float], ...] = ()
    needs: tuple[Rect | None, ...] = ()
    rooms: tuple[Rect | None, ...] = ()


def union(a: Rect | None, b: Rect | None) -> Rect | None:
    if a is None:
        return b
    if b is None:
        return a
    return (min(a[0], b[0]), min(a[1], b[1]), max(a[2], b[2]), max(a[3], b[3]))


def shape_of(rect: Rect) -> Shape:
    return [(rect[0] + rect[2]) / 2, (rect[1] + rect[3]) / 2, rect[2] - rect[0], rect[3] - rect[1]]


def rect_of(shape: Sequence[float]) -> Rect:
    cx, cy, w, h = shape
    return (cx - w / 2, cy - h / 2, cx + w / 2, cy + h / 2)


def fit(rect: Rect, aspect: float | None, width: int, height: int) -> Shape:
    """A rectangle grown around its centre to the aspect ratio (width over height), then moved
    inside the image on each axis where it is not larger than the image."""
    cx, cy, w, h = shape_of(rect)
    if aspect is not None:
        if w < h * aspect:
            w = h * aspect
        else:
            h = w / aspect
    return inside([cx, cy, w, h], width, height)


def inside(shape: Shape, width: int, height: int) -> Shape:
    """A crop moved inside the image on each axis where it fits, and centred on the image where
    it is larger (it then shows all of that axis, and moves on smoothly once it fits)."""
    cx, cy, w, h = shape
    cx = min(max(cx, w / 2), width - w / 2) if w <= width else width / 2
    cy = min(max(cy, h / 2), height - h / 2) if h <= height else height / 2
    return [cx, cy, w, h]


def pixels(shape: Sequence[float], aspect: float | None, width: int, height: int) -> Pixels:
    """A crop at whole pixels: with an aspect ratio, a whole-pixel height and the width nearest
    to that times the ratio; always inside the image, and the whole of an axis on which it
    would be larger (it then has another shape than the output)."""
    cx, cy, w, h = shape
    ph = max(1, round(h))
    pw = min(max(1, round(ph * aspect)) if aspect is not None else max(1, round(w)), width)
    ph = min(ph, height)
    x1, x2 = _place(cx, w, pw, width)
    y1, y2 = _place(cy, h, ph, height)
    return (x1, y1, x2, y2)


def _place(centre: float, size: float, whole: int, extent: int) -> tuple[int, int]:
    """One axis of a crop at whole pixels: its start and end. A crop that reaches an edge of
    the image keeps to that edge (rounding its size must not move it off), one inside stays
    inside, and one larger than the image is cut to it."""
    if whole >= extent:
        # Larger than the image: all of it, and no more (an output of another shape is padded
        # around it when cut).
        return 0, extent
    if centre + size / 2 >= extent - EDGE_SNAP:
        start = extent - whole
    elif centre - size / 2 <= EDGE_SNAP:
        start = 0
    else:
        start = min(max(round(centre - whole / 2), 0), extent - whole)
    return start, start + whole


def holds(outer: Pixels, box: Rect) -> bool:
    """Whether a pixel rectangle holds a box rounded outward to whole pixels."""
    return (
        outer[0] <= math.floor(box[0])
        and outer[1] <= math.floor(box[1])
        and math.ceil(box[2]) <= outer[2]
        and math.ceil(box[3]) <= outer[3]
    )


def edge_norm(delta: Sequence[float]) -> float:
    """How far the farthest edge moves for a change of centre and size."""
    return max(abs(delta[0]) + abs(delta[2]) / 2, abs(delta[1]) + abs(delta[3]) / 2)


def containing(shape: Shape, box: Rect, aspect: float | None, width: int, height: int) -> Shape:
    """The least change of a crop that holds a box: grown to the box's size where smaller, then
    moved just far enough."""
    cx, cy, w, h = shape
    bw, bh = box[2] - box[0] + 2, box[3] - box[1] + 2  # a pixel to spare at each side for rounding
    if aspect is not None:
        h = max(h, bh, bw / aspect)
        w = h * aspect
    else:
        w, h = max(w, bw), max(h, bh)
    cx = min(max(cx, box[2] + 1 - w / 2), box[0] - 1 + w / 2)
    cy = min(max(cy, box[3] + 1 - h / 2), box[1] - 1 + h / 2)
    return inside([cx, cy, w, h], width, height)


def _mostly_inside(a: Sequence[float], b: Sequence[float]) -> bool:
    """Whether ``a`` lies mostly inside ``b`` and is no larger (of equal ones, both ways)."""
    area = (a[2] - a[0]) * (a[3] - a[1])
    ix = min(a[2], b[2]) - max(a[0], b[0])
    iy = min(a[3], b[3]) - max(a[1], b[1])
    return (
        ix > 0 and iy > 0 and ix * iy >= SAME_SHOT * area and (b[2] - b[0]) * (b[3] - b[1]) >= area
    )


def _parts_for_good(
    people: set[int], window: Sequence[View], share: float, least: float
) -> list[set[int]]:
    """People in the parts that stay together: two are apart where the frames that show both
    group them apart on ``share`` of them, and on ``least`` frames at least; the parts are
    those joined by pairs not apart, the one with the most people first (ties: the lowest id)."""
    order = sorted(people)
    part_of = {i: i for i in order}

    def root(i: int) -> int:
        while part_of[i] != i:
            i = part_of[i]
        return i

    for n, a in enumerate(order):
        for b in order[n + 1 :]:
            both = apart = 0
            for v in window:
                if a in v.people and b in v.people:
                    both += 1
                    apart += not any(a in g and b in g for g in v.groups)
            if apart < share * both or apart < least:
                part_of[root(b)] = root(a)
    parts: dict[int, set[int]] = {}
    for i in order:
        parts.setdefault(root(i), set()).add(i)
    return sorted(parts.values(), key=lambda p: (-len(p), min(p)))


def _together(a: set[int], b: set[int], view: View) -> bool:
    """Whether a frame shows people of both sets, and one group of it holds all of them."""
    here = set(view.people)
    mine, theirs = a & here, b & here
    return bool(mine and theirs) and any(mine | theirs <= g for g in view.groups)


def same_grouping(a: View, b: View) -> bool:
    """Whether two frames have as many groups, grouping the people they share alike."""
    if len(a.groups) != len(b.groups):
        return False
    common = set(a.people) & set(b.people)
    mine = {g & common for g in a.groups} - {frozenset()}
    return mine == {g & common for g in b.groups} - {frozenset()}


class Camera:
    """The operator's rules, frame by frame. ``step`` takes a frame's view and, looking ahead,
    the views of the frames after it (none for live use)."""

    def __init__(
        self, settings: CameraSettings, aspect: float | None, goal_of: GoalOf, looks_ahead: bool
    ) -> None:
        settings.check()
        fps = settings.fps
        self.settings = settings
        self.aspect = aspect
        self.goal_of = goal_of
        self.hold = max(1, round(settings.hold_time * fps))  # frames
        self.scale_to(1, 1)
        self.looks_ahead = looks_ahead
        self.tracks: list[CropTrack] = []
        self.recent: deque[View] = deque(maxlen=self.hold)  # this frame last
        self._next = 0

    def scale_to(self, width: int, height: int) -> None:
        """The settings in pixels of a frame of this size (a share of its long side each)."""
        s, fps = self.settings, self.settings.fps
        unit = float(max(width, height))
        self.unit = unit
        self.speed = min(s.max_speed / fps, s.max_step) * unit  # pixels a frame
        self.accel = s.max_acceleration / (fps * fps) * unit  # pixels a frame, a frame
        self.dead_zone = s.dead_zone * unit
        self.slack = s.slack * unit
        self.vertical_slack = s.vertical_slack * unit
        self.settle = self.dead_zone / 2  # px from its goal at which a moving crop may stop

    # -- the grouping

    def _window(self, view: View, future: Sequence[View]) -> list[View]:
        """The frames a grouping must hold over: live, the hold time just past; looking ahead,
        this frame and those to come, and as many frames just past as the look-ahead falls
        short of the hold time."""
        window = list(self.recent)
        if self.looks_ahead:
            coming = [view, *future]
            short = self.hold - len(coming)
            window = (window[:-1][-short:] if short > 0 else []) + coming
        return window

    def _held(self, view: View, future: Sequence[View]) -> bool:
        """Whether this frame's grouping holds for the hold time."""
        window = self._window(view, future)
        agree = sum(same_grouping(view, v) for v in window)
        return len(window) >= self.hold and agree >= HOLD_SHARE * len(window)

    def _regroup(self, view: View, future: Sequence[View], share: float = HOLD_SHARE) -> None:
        """Looking ahead, a crop's people part only for good: two of them are apart where the
        engine frames them apart on ``share`` of the frames to come that show both (and on
        that share of the hold time at least), and the crop's people fall into the parts that
        are not apart. The part with the most people keeps the crop. Each other part goes to a
        crop whose people the engine frames it with as long (it changes crops, and no crop
        starts or ends), or else to a new crop that starts where this one is. People who come
        apart for less than that keep their crop (unless one crop can no longer hold them)."""
        window = self._window(view, future)
        if len(window) < self.hold:
            return
        for track in list(self.tracks):
            if track.leaving or len(track.people) < 2:
                continue
            parts = _parts_for_good(track.people, window, share, share * self.hold)
            if len(parts) < 2:
                continue
            track.people = parts[0]
            for part in parts[1:]:
                box = self._extent(part, view, ())
                assert box is not None
                takers = [
                    t
                    for t in self.tracks
                    if t is not track
                    and not t.leaving
                    and t.people
                    and sum(_together(part, t.people, v) for v in window) >= share * len(window)
                    and self._fits(t.people | part, view, future)
                ]
                if takers:
                    min(takers, key=lambda t: self._growth(t, box)).people |= part
                else:
                    self._split_off(part, track, view)

    def _start_grouping(self, view: View, future: Sequence[View]) -> None:
        """Looking ahead, the first crops of a shot follow the grouping that holds over the
        frames to come, not that of the first frame alone: they are parted and merged as they
        would be later, before any is shown, and each starts at its people's goal."""
        self._regroup(view, future, PART_SHARE)
        self._merge_held(view, future, MEET_SHARE)
        self.tracks = [t for t in self.tracks if not t.leaving]
        for track in self.tracks:
            goal = self.goal_of(view, frozenset(track.people))
            if goal is not None:
                track.shape = fit(goal, self.aspect, view.width, view.height)
        # Someone whom the detector missed on the shot's first frames is there from its start:
        # they join the crop of their group there (as one away for a frame), or have their own
        # from the first frame, rather than a crop appearing a moment into the shot.
        for later in future[: max(1, round(START_ARRIVALS * self.settings.fps))]:
            for ident in sorted(set(later.people) - set(view.people)):
                if any(ident in t.people | t.away for t in self.tracks):
                    continue
                group = next((g for g in later.groups if ident in g), frozenset({ident}))
                sharing = [
                    t
                    for t in self.tracks
                    if t.people & group and self._fits(t.people | {ident}, later, ())
                ]
                if sharing:
                    box = later.people[ident]
                    min(sharing, key=lambda t: self._growth(t, box)).away.add(ident)
                else:
                    self._new_track(
                        set(), fit(later.people[ident], self.aspect, view.width, view.height)
                    ).away.add(ident)

    def _merge_held(self, view: View, future: Sequence[View], share: float = HOLD_SHARE) -> None:
        """Two crops whose people the engine frames together on most of the hold time, and one
        crop can hold with room, become one: the crop with more people (of equal ones, the
        larger) takes the other's, which keeps them until it holds them, and goes. Where many
        people walk close, the engine's grouping of them all seldom holds, but that of two
        crops' people does. Looking ahead, they meet for good: the frames that show people of
        both crops frame them together on ``share`` of them, and on that share of the hold time
        at least (a detector's misses do not keep them apart)."""
        window = self._window(view, future)
        if len(window) < self.hold:
            return
        following = [t for t in self.tracks if not t.leaving and t.people]
        pairs = []
        for i, a in enumerate(following):
            for b in following[i + 1 :]:
                both = a.people | b.people
                together = shown = 0
                for v in window:
                    present = both & set(v.people)
                    seen = bool(present & a.people and present & b.people)
                    shown += seen
                    together += seen and any(present <= g for g in v.groups)
                base = max(shown, self.hold) if self.looks_ahead else len(window)
                if together >= share * base and self._fits(both, view, future):
                    pairs.append((-together, a.ident, b.ident, a, b))
        merged: set[int] = set()
        for _, _, _, a, b in sorted(pairs, key=lambda p: p[:3]):
            if a.ident in merged or b.ident in merged:
                continue
            merged |= {a.ident, b.ident}
            keep, go = (
                (a, b) if (len(a.people), a.shape[3]) >= (len(b.people), b.shape[3]) else (b, a)
            )
            keep.people |= go.people
            go.people, go.leaving = set(), True

    def _new_track(
        self, people: set[int], shape: Shape, velocity: Shape | None = None
    ) -> CropTrack:
        track = CropTrack(self._next, people, list(shape), list(velocity or [0.0] * 4))
        self._next += 1
        self.tracks.append(track)
        return track

    def _adopt(self, view: View) -> None:
        """Takes the engine's grouping: each group continues the crop that followed most of its
        people (pairs by people shared, ties by order); one that continues none starts where the
        crop of most of its people is, or else at its goal. A crop that continues none leaves."""
        old = [t for t in self.tracks if not t.leaving]
        shared = sorted(
            (-len(t.people & g), i, j)
            for i, t in enumerate(old)
            for j, g in enumerate(view.groups)
            if t.people & g
        )
        heir: dict[int, CropTrack] = {}
        taken: set[int] = set()
        for _, i, j in shared:
            if i not in taken and j not in heir:
                taken.add(i)
                heir[j] = old[i]
        # A group that continues no crop takes over a crop that continues no group (the one
        # that grows least to take them), rather than one crop appearing as another goes.
        for j, group in enumerate(view.groups):
            spare = [i for i in range(len(old)) if i not in taken]
            if j not in heir and spare:
                box = self._extent(set(group), view, ())
                assert box is not None
                i = min(spare, key=lambda i: (self._growth(old[i], box), i))
                taken.add(i)
                heir[j] = old[i]
        sources = [
            sorted((t for t in old if t.people & g), key=lambda t: -len(t.people & g))
            for g in view.groups
        ]
        for i, track in enumerate(old):
            if i not in taken:
                track.people = set()
                # One whose people are only away for a frame or two waits for them.
                track.leaving = not track.away
        for j, group in enumerate(view.groups):
            if j not in heir:
                heir[j] = self._split_off(
                    set(group), sources[j][0] if sources[j] else None, view, view.goals[j]
                )
            heir[j].people = set(group)

    def _split_off(
        self, people: set[int], source: CropTrack | None, view: View, goal: Rect | None = None
    ) -> CropTrack:
        """A new crop for some people: where the crop they come from is, when that holds them
        all (the two then part smoothly), else at their goal (a crop that appears)."""
        if source is not None:
            rect = self._pixels(source, view)
            if all(holds(rect, view.people[i]) for i in people):
                return self._new_track(set(people), source.shape, source.velocity)
        if goal is None:
            goal = self.goal_of(view, frozenset(people))
        if goal is None:
            goal = self._extent(people, view, ())
        assert goal is not None
        return self._new_track(set(people), fit(goal, self.aspect, view.width, view.height))

    def _take_in(self, view: View, following: list[CropTrack]) -> None:
        """Gives each person whom no crop follows to a crop that follows people of their group
        (any crop when none does): the one that grows least to take them."""
        followed = set().union(*(t.people for t in following))
        for ident in sorted(set().union(*view.groups) - followed):
            group = next((g for g in view.groups if ident in g), frozenset())
            box = view.people[ident]
            sharing = [t for t in following if t.people & group] or following
            min(sharing, key=lambda t: self._growth(t, box)).people.add(ident)  # ties: the first

    def _largest(self, view: View) -> float | None:
        """The height of the largest crop of the aspect ratio that fits the image."""
        if self.aspect is None:
            return None
        return min(float(view.height), view.width / self.aspect)

    def _extent(self, people: set[int], view: View, future: Sequence[View]) -> Rect | None:
        """Where some people are on this frame and the frames ahead."""
        extent: Rect | None = None
        for v in (view, *future):
            for ident in sorted(people):
                if ident in v.people:
                    extent = union(extent, v.people[ident])
        return extent

    def _holdable(self, extent: Rect, view: View, room: float = 0.0) -> bool:
        """Whether one crop of the aspect ratio inside the image can hold this rectangle with
        ``room`` at each side (and a pixel more for rounding)."""
        largest = self._largest(view)
        if largest is None:
            return True
        spare = 2 + 2 * room
        return (
            extent[3] - extent[1] + spare <= largest
            and extent[2] - extent[0] + spare <= largest * self.aspect  # type: ignore[operator]
        )

    def _fits(self, people: set[int], view: View, future: Sequence[View]) -> bool:
        """Whether one crop of the aspect ratio inside the image can hold these people on this
        frame and on each frame ahead, with the dead zone's room: a detector's boxes shake by more than a
        crop may move in a frame, so a crop held tight at the image's limit would have to jump."""
        for v in (view, *future):
            extent = self._extent(people, v, ())
            if extent is not None and not self._holdable(extent, v, self.dead_zone):
                return False
        return True

    def _parted(self, people: set[int], view: View) -> list[set[int]]:
        """People the engine frames together but one crop cannot hold, in two: apart at the
        widest gap between their centres along the axis where they overflow most."""
        largest = self._largest(view)
        extent = self._extent(people, view, ())
        if largest is None or extent is None or len(people) < 2:
            return [set(people)]
        over_x = (extent[2] - extent[0]) / (largest * self.aspect)  # type: ignore[operator]
        over_y = (extent[3] - extent[1]) / largest
        axis = 0 if over_x >= over_y else 1
        order = sorted(people, key=lambda i: (view.people[i][axis] + view.people[i][axis + 2], i))
        centres = [(view.people[i][axis] + view.people[i][axis + 2]) / 2 for i in order]
        gap = max(range(1, len(order)), key=lambda k: (centres[k] - centres[k - 1], -k))
        return [set(order[:gap]), set(order[gap:])]

    def _split_unfitting(self, view: View, future: Sequence[View]) -> None:
        """A crop whose people no crop inside the image can hold (they walked apart, or will
        within the look-ahead) keeps the part of them that the engine groups together most;
        each other part goes to another crop that can hold it with its own people (the one that
        grows least), or else to a new crop that starts where this one is. The crop that takes
        them grows to them while the old one keeps them, so nobody is cut and nothing jumps."""
        for track in list(self.tracks):
            if track.leaving or self._fits(track.people, view, future):
                continue
            parts: list[set[int]] = []
            for group in view.groups:
                part = track.people & group
                if part:
                    parts.append(set(part))
            loose = track.people - set().union(*parts)
            if not parts:
                continue
            parts[0] |= loose
            if len(parts) == 1:
                parts = self._parted(parts[0], view)
            parts.sort(key=lambda p: (-len(p), min(p)))
            track.people = parts[0]
            for part in parts[1:]:
                box = self._extent(part, view, ())
                assert box is not None
                takers = [
                    t
                    for t in self.tracks
                    if t is not track
                    and not t.leaving
                    and self._fits(t.people | part, view, future)
                ]
                if takers:
                    min(takers, key=lambda t: self._growth(t, box)).people |= part
                else:
                    self._split_off(part, track, view)

    def _growth(self, track: CropTrack, box: Rect) -> float:
        grown = rect_of(track.shape)
        area = (grown[2] - grown[0]) * (grown[3] - grown[1])
        g = union(grown, box)
        assert g is not None
        return (g[2] - g[0]) * (g[3] - g[1]) - area

    def _hand_over(self, view: View) -> None:
        """A person whose crop does not hold them yet stays in a crop that does (or that grows
        least to) until their own has reached them. A leaving crop that keeps nobody goes."""
        rects = [self._pixels(t, view) for t in self.tracks]
        for track in self.tracks:
            track.keeps = set()
        for track, rect in zip(self.tracks, rects, strict=True):
            for ident in sorted(track.people):
                box = view.people[ident]
                if holds(rect, box):
                    continue
                # A crop keeps someone for another only while it can hold them with its own
                # people: it does not grow past the image for them.
                holder = next(
                    (
                        t
                        for t, r in zip(self.tracks, rects, strict=True)
                        if holds(r, box)
                        and self._holdable(union(self._extent(t.people, view, ()), box), view)  # type: ignore[arg-type]
                    ),
                    None,
                )
                if holder is None:
                    continue  # held by nobody: its own crop goes to them
                if holder is not track:
                    holder.keeps.add(ident)
        self.tracks = [t for t in self.tracks if not t.leaving or t.keeps]

    def _merge_same_shots(self, view: View) -> None:
        """A crop that lies mostly inside another that holds all of its people's boxes, and
        that was heading mostly inside where the other was heading, is the same shot: once that
        has held for the hold time, its people go to the other, and it leaves. (A crop split off another starts where that one
        is, but heads elsewhere.)"""
        rects = {t.ident: self._pixels(t, view) for t in self.tracks}
        for track in self.tracks:
            if track.leaving or track.goal is None:
                continue
            mine = rects[track.ident]
            for other in self.tracks:
                # (One whose people are all gone takes nobody over: it is about to end.)
                if other is track or other.leaving or other.goal is None or not other.people:
                    continue
                theirs = rects[other.ident]
                together = any(track.people | other.people <= g for g in view.groups)
                if (
                    together
                    and _mostly_inside(mine, theirs)
                    and _mostly_inside(rect_of(track.goal), rect_of(other.goal))
                    and all(holds(theirs, view.people[i]) for i in track.people | track.keeps)
                ):
                    track.same_shot_frames += 1
                    if track.same_shot_frames < self.hold:
                        break
                    other.people |= track.people
                    track.people, track.keeps, track.leaving = set(), set(), True
                    break
            else:
                track.same_shot_frames = 0
        self.tracks = [t for t in self.tracks if not t.leaving or t.keeps]

    def _drop_empty(self, view: View, future: Sequence[View]) -> None:
        """Ends the crops that have framed no confirmed person for the hold time. Looking
        ahead the hold time or more, one that follows nobody, not even someone away who is
        seen again ahead, and keeps nobody for another crop, ends at once: the hold time waits
        for people who may come back, and the look-ahead has seen that they do not (near the
        end of the shot it has not seen that far, and the crop waits as live)."""
        kept = []
        for track in self.tracks:
            rect = self._pixels(track, view)
            if any(holds(rect, box) for box in view.people.values()):
                track.empty_frames = 0
            else:
                track.empty_frames += 1
            gone = (
                self.looks_ahead
                and len(future) >= self.hold - 1
                and not (track.people or track.keeps or track.away)
            )
            # (One that is gone ends though it frames someone whom another crop follows: it
            # would linger there as a copy of that crop.)
            if track.empty_frames < (0 if gone else self.hold):
                kept.append(track)
        self.tracks = kept

    # -- motion

    def _pixels(self, track: CropTrack, view: View) -> Pixels:
        return pixels(track.shape, self.aspect, view.width, view.height)

    def _goal(
        self,
        track: CropTrack,
        view: View,
        need: Rect | None,
        soon: Rect | None,
        margin: float = 0.0,
    ) -> Shape | None:
        """Where the crop should be: the engine's crop of its people, taking in where they
        will be (looking ahead) with ``margin`` around them, shaped to the aspect ratio."""
        if not track.people and need is None:
            return None
        goal = self.goal_of(view, frozenset(track.people)) if track.people else None
        goal = union(goal, need)
        # Where the people will be: the crop holds them there too. No room is added around
        # those boxes: the engine's crop already pads the people, and room added here would
        # make every crop that much larger than a frame's own plan.
        goal = union(goal, soon)
        if margin and soon is not None:
            goal = union(
                goal, (soon[0] - margin, soon[1] - margin, soon[2] + margin, soon[3] + margin)
            )
        assert goal is not None
        shape = fit(goal, self.aspect, view.width, view.height)
        if self.aspect is not None:
            # No larger than the largest crop that fits the image, unless its people need it.
            largest = min(float(view.height), view.width / self.aspect)
            floor = (
                0.0 if need is None else max(need[3] - need[1], (need[2] - need[0]) / self.aspect)
            )
            if shape[3] > largest >= floor:
                shape = inside(
                    [shape[0], shape[1], largest * self.aspect, largest], view.width, view.height
                )
                if need is not None:
                    shape = containing(shape, need, self.aspect, view.width, view.height)
        return shape

    def _need(self, track: CropTrack, view: View, kept_elsewhere: set[int]) -> Rect | None:
        need: Rect | None = None
        for ident in sorted((track.people - kept_elsewhere) | track.keeps):
            need = union(need, view.people[ident])
        return need

    def _move(
        self,
        track: CropTrack,
        view: View,
        future: Sequence[View],
        kept_elsewhere: set[int],
        arrivals: Sequence[tuple[int, Rect]],
    ) -> bool:
        """One frame of a crop's motion; True where it had to jump."""
        s = self.settings
        need = self._need(track, view, kept_elsewhere)
        track.need = need
        track.room = None
        if not track.leaving and track.people:
            engine_room = self._goal(track, view, need, need)
            track.room = rect_of(engine_room) if engine_room is not None else None
        # Where its people will be, up to GOAL_AHEAD and as far as one crop inside the image
        # can hold them all: a crop heads for where a walker is going, not for the whole of
        # their way (the lead below starts it moving in time for the rest).
        soon = need
        horizon = max(1, round(GOAL_AHEAD * self.settings.fps))
        for k, later in enumerate(future[:horizon], 1):
            ahead = soon
            for ident in sorted(track.people):
                if ident in later.people:
                    ahead = union(ahead, later.people[ident])
            for at, box in arrivals:
                if at == k:
                    ahead = union(ahead, box)
            if ahead is not None and not self._holdable(ahead, view):
                break
            soon = ahead
        # A leaving crop keeps the people it keeps for the crop that takes them in view as they
        # walk, its own size, until that crop has them.
        if track.leaving:
            goal = None
            if need is not None:
                m = self.dead_zone
                room = (need[0] - m, need[1] - m, need[2] + m, need[3] + m)
                goal = containing(list(track.shape), room, self.aspect, view.width, view.height)
        else:
            # Room for the dead zone and half as much again: a crop at its goal is not crowded,
            # whatever the engine's padding is in pixels of this video.
            goal = self._goal(track, view, need, soon, 1.5 * self.dead_zone)
        track.goal = goal
        shape = track.shape
        start = list(shape)
        x1, y1, x2, y2 = rect_of(shape)
        desired = [0.0, 0.0, 0.0, 0.0]
        if goal is not None and soon is not None:
            dz = self.dead_zone
            crowded_x = (soon[0] < x1 + dz and x1 > 0) or (soon[2] > x2 - dz and x2 < view.width)
            crowded_y = (soon[1] < y1 + dz and y1 > 0) or (soon[3] > y2 - dz and y2 < view.height)
            tight = soon[2] - soon[0] > shape[2] - 2 * dz or soon[3] - soon[1] > shape[3] - 2 * dz
            loose = shape[3] > goal[3] * (1 + s.zoom_slack) or shape[2] > goal[2] * (
                1 + s.zoom_slack
            )
            if crowded_x or abs(goal[0] - shape[0]) > self.slack:
                track.moving[0] = True
            if crowded_y or abs(goal[1] - shape[1]) > self.vertical_slack:
                track.moving[1] = True
            if tight or loose or (goal[3] > shape[3] + dz):
                track.moving[2] = True
            # Its people whom another crop keeps for it till it has them: it goes to them,
            # however near its goal it is.
            theirs = self._extent(track.people & kept_elsewhere, view, ())
            if theirs is not None:
                track.moving[0] |= theirs[0] < x1 or theirs[2] > x2
                track.moving[1] |= theirs[1] < y1 or theirs[3] > y2
                track.moving[2] |= (
                    theirs[2] - theirs[0] > shape[2] or theirs[3] - theirs[1] > shape[3]
                )
            for k, axis in ((0, 0), (1, 1), (2, 2), (3, 2)):
                if track.moving[axis]:
                    distance = goal[k] - shape[k]
                    desired[k] = math.copysign(
                        min(self.speed, math.sqrt(2.0 * self.accel * abs(distance))), distance
                    )
        else:
            track.moving = [False, False, False]
        lead = self._lead(track, view, future, kept_elsewhere, arrivals)
        if lead is not None:
            # Moving at least as fast, where the people ahead need it, as holds them there.
            for k in range(4):
                if lead[k] > 0 and desired[k] < lead[k] or lead[k] < 0 and desired[k] > lead[k]:
                    desired[k] = lead[k]
        if self.aspect is not None:
            desired[2] = desired[3] * self.aspect
        self._drive(track, desired)
        if goal is not None:
            for axis, ks in ((0, (0,)), (1, (1,)), (2, (2, 3))):
                if not track.moving[axis] or not all(
                    abs(track.velocity[k]) <= self.accel + 1e-9 for k in ks
                ):
                    continue
                if all(abs(goal[k] - track.shape[k]) < ARRIVED for k in ks):
                    for k in ks:
                        track.shape[k], track.velocity[k] = goal[k], 0.0
                    track.moving[axis] = False
                elif all(abs(goal[k] - track.shape[k]) < self.settle for k in ks):
                    # Near enough: a goal drawn from a detector's shaking boxes shakes too, and
                    # a crop that chased it to the pixel would never come to rest.
                    for k in ks:
                        track.velocity[k] = 0.0
                    track.moving[axis] = False
        track.shape = self._inside(track, view)
        # A crop that grows against the image's edge grows all on its other side: that edge
        # then moves twice as fast as the size alone would move it. The step is cut back to
        # the limit (between two crops inside the image, so inside too).
        moved = [b - a for a, b in zip(start, track.shape, strict=True)]
        if edge_norm(moved) > self.speed:
            scale = self.speed / edge_norm(moved)
            track.velocity = [m * scale for m in moved]
            track.shape = [a + v for a, v in zip(start, track.velocity, strict=True)]
        if need is None or holds(self._pixels(track, view), need):
            return False
        # Someone would be cut: grow or move within the speed limit if that is enough, else jump.
        target = containing(track.shape, need, self.aspect, view.width, view.height)
        if edge_norm([t - v for t, v in zip(target, start, strict=True)]) <= self.speed:
            track.velocity = [t - v for t, v in zip(target, start, strict=True)]
            track.shape = target
            return False
        # The least jump that holds them with the dead zone's room; the crop then goes on to
        # its goal from there.
        m = self.dead_zone
        room = (need[0] - m, need[1] - m, need[2] + m, need[3] + m)
        if not self._holdable(room, view):
            room = need  # no room to spare inside the image
        track.shape = containing(track.shape, room, self.aspect, view.width, view.height)
        if not holds(self._pixels(track, view), need):
            track.shape = containing(track.shape, need, self.aspect, view.width, view.height)
        return True

    def _drive(self, track: CropTrack, desired: list[float]) -> None:
        """One frame towards the desired velocity: both it and the change to it are scaled so
        that no edge exceeds the speed and acceleration limits (the edges' largest motion is a
        norm, so every velocity between the old and the desired one keeps the speed limit)."""
        norm = edge_norm(desired)
        if norm > self.speed:
            desired = [d * self.speed / norm for d in desired]
        change = [d - v for d, v in zip(desired, track.velocity, strict=True)]
        norm = edge_norm(change)
        if norm > self.accel:
            change = [c * self.accel / norm for c in change]
        track.velocity = [v + c for v, c in zip(track.velocity, change, strict=True)]
        track.shape = [p + v for p, v in zip(track.shape, track.velocity, strict=True)]

    def _inside(self, track: CropTrack, view: View) -> Shape:
        moved = inside(track.shape, view.width, view.height)
        for k in (0, 1):
            if moved[k] != track.shape[k]:
                track.velocity[k] = 0.0
        return moved

    def _arrivals(self, view: View, future: Sequence[View]) -> dict[int, list[tuple[int, Rect]]]:
        """Looking ahead, the people who are not confirmed in this frame yet, each under the
        crop that grows least to take them among those that can hold them with their own
        people (frames ahead and box): so that a crop widens before someone walks in. Someone
        whom no crop can hold gets a crop of their own when they come."""
        result: dict[int, list[tuple[int, Rect]]] = {}
        following = [t for t in self.tracks if not t.leaving]
        if not following:
            return result
        for k, later in enumerate(future, 1):
            for ident, box in later.people.items():
                if ident in view.people:
                    continue
                group = next((g for g in later.groups if ident in g), frozenset())
                sharing = [t for t in following if t.people & group] or following
                sharing = [t for t in sharing if self._fits(t.people | {ident}, later, ())]
                if sharing:
                    nearest = min(sharing, key=lambda t: self._growth(t, box))
                    result.setdefault(nearest.ident, []).append((k, box))
        return result

    def _lead(
        self,
        track: CropTrack,
        view: View,
        future: Sequence[View],
        kept_elsewhere: set[int],
        arrivals: Sequence[tuple[int, Rect]],
    ) -> Shape | None:
        """The velocity the crop needs now to hold its people on every frame ahead where they
        are known: of each frame, the least change that holds them there, spread over the
        frames to go as a ramp from rest would cover it (twice the mean rate), the largest."""
        # Its own people, those kept by another crop too (it is on its way to them); not those
        # it keeps for another crop, which it holds only while they stay inside it.
        wanted = track.people
        needs: dict[int, Rect | None] = {}
        for k, later in enumerate(future, 1):
            for ident in sorted(wanted):
                if ident in later.people:
                    needs[k] = union(needs.get(k), later.people[ident])
        for k, box in arrivals:
            needs[k] = union(needs.get(k), box)
        best: Shape | None = None
        most = 0.0
        for k, need in sorted(needs.items()):
            if need is None:
                continue
            if not self._holdable(need, view):
                break  # they part further than one crop can hold: that is for the grouping
            target = containing(track.shape, need, self.aspect, view.width, view.height)
            rate = [2.0 * (t - v) / (k + 1) for t, v in zip(target, track.shape, strict=True)]
            norm = edge_norm(rate)
            if norm > most:
                best, most = rate, norm
        return best

    # -- one frame

    def step(self, view: View, future: Sequence[View] = ()) -> CameraFrame:
        self.scale_to(view.width, view.height)
        if view.cut:
            self.recent.clear()
            self.tracks = []
        self.recent.append(view)
        coming = set().union(*(v.people for v in future))
        for track in self.tracks:
            # People missing from this frame who are seen again ahead (a box that the image
            # shows none of for a frame, at its edge) stay the crop's, away, till they are back.
            back = track.away & set(view.people)
            track.people |= back
            track.away = (track.away | track.people) - set(view.people)
            track.away &= coming
            track.people &= set(view.people)
        # The crops' motion sees MOTION_AHEAD; who they follow, all of the look-ahead.
        near = future[: math.ceil(MOTION_AHEAD * self.settings.fps)]
        following = [t for t in self.tracks if not t.leaving]
        if not following:
            fresh = not self.tracks
            self._adopt(view)
            if self.looks_ahead and fresh:
                self._start_grouping(view, future)
        elif self.looks_ahead:
            # Who each crop follows changes where people part or meet for good, crop by crop.
            self._take_in(view, following)
            self._regroup(view, future, PART_SHARE)
        else:
            self._take_in(view, following)
            if self._held(view, future) and all(
                self._fits(set(g), view, near) for g in view.groups
            ):
                self._adopt(view)
        self._split_unfitting(view, near)
        self._merge_held(view, future, MEET_SHARE if self.looks_ahead else HOLD_SHARE)
        self._hand_over(view)
        self._merge_same_shots(view)
        arrivals = self._arrivals(view, near)
        snap = False
        for track in self.tracks:
            kept_elsewhere = set().union(*(t.keeps for t in self.tracks if t is not track))
            snap |= self._move(track, view, near, kept_elsewhere, arrivals.get(track.ident, []))
        self._drop_empty(view, future)
        return CameraFrame(
            tuple(self._pixels(t, view) for t in self.tracks),
            tuple(t.ident for t in self.tracks),
            snap,
            tuple((t.shape[0], t.shape[1], t.shape[2], t.shape[3]) for t in self.tracks),
            tuple(t.need for t in self.tracks),
            tuple(t.room for t in self.tracks),
        )

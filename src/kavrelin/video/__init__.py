"""Crops that hold still over video: a stabilising layer over the engine's per-frame plans.

Each frame is planned on its own by the engine, then the stabiliser keeps a set of crops (one a
group of people) that it moves as a camera operator would: not at all while the people stay
inside with a margin, else towards the engine's crop, held above and below to the people, with
bounded speed and acceleration. The crops take up the engine's grouping of the people (and so
its number of crops) only once that grouping has held for a while, and a scene cut starts
afresh. Whatever the limits say, every person whom the per-frame plan frames is inside a
stabilised crop on every frame.

People carry no identity from frame to frame in the input: a box takes that of the box in the
frame before that it overlaps most.
"""

from __future__ import annotations

import math
from collections import deque
from collections.abc import Iterable, Iterator, Mapping, Sequence
from dataclasses import dataclass, field
from typing import Any, Final, TypeAlias

from _kavrelin_backend import BBox, Config

from ..batch import Job, scene_job
from ..pixels import frames, members_shown, pixel_rect, shown_part
from ..planning import (
    DEFAULT_MAX_CROP_SIZE,
    DEFAULT_PADDING,
    LeftOut,
    Plan,
    Rect,
    SceneError,
    _why_left_out,
    make_config,
    plan_boxes,
)

# A whole-pixel rectangle (x1, y1, x2, y2) inside the image.
Pixels: TypeAlias = tuple[int, int, int, int]

# Two boxes of consecutive frames are taken for the same person when they overlap by at least
# this (intersection over union). A person walking at 25 frames a second keeps well above it.
SAME_PERSON_IOU: Final = 0.3
# An edge that comes this close to its goal, in pixels, has arrived: what is left is below the
# whole pixel that the crop is rounded to.
ARRIVED: Final = 0.5


def _pixel_box(box: BBox, width: int, height: int) -> Pixels | None:
    """The part of a person box that the image shows, at whole pixels (None: nothing)."""
    return shown_part((box.x1, box.y1, box.x2, box.y2), width, height)


def _pixel_crop(crop: Rect, width: int, height: int) -> Pixels | None:
    """The whole-pixel rectangle that a crop shows, or None for a crop with a NaN edge: that
    is the crop of a person with a NaN coordinate, and it frames nobody."""
    if any(math.isnan(v) for v in crop):
        return None
    return pixel_rect(crop, width, height)


def _contains(outer: Pixels, inner: Pixels) -> bool:
    return frames(outer, inner)


def _union(a: Pixels | None, b: Pixels | None) -> Pixels | None:
    if a is None:
        return b
    if b is None:
        return a
    return (min(a[0], b[0]), min(a[1], b[1]), max(a[2], b[2]), max(a[3], b[3]))


def _growth(rect: Pixels, box: Pixels) -> int:
    """How much area a rectangle gains by growing over a box."""
    grown = _union(rect, box)
    assert grown is not None
    return (grown[2] - grown[0]) * (grown[3] - grown[1]) - (rect[2] - rect[0]) * (rect[3] - rect[1])


def _iou(a: Pixels, b: Pixels) -> float:
    ix = min(a[2], b[2]) - max(a[0], b[0])
    iy = min(a[3], b[3]) - max(a[1], b[1])
    if ix <= 0 or iy <= 0:
        return 0.0
    inter = ix * iy
    return inter / ((a[2] - a[0]) * (a[3] - a[1]) + (b[2] - b[0]) * (b[3] - b[1]) - inter)


@dataclass(frozen=True)
class _Frame:
    """One frame as the stabiliser sees it: the people (whole-pixel parts the image shows, and
    an identity carried over from the frame before), and the engine's plan of the frame."""

    scene: Job  # the scene checked, as plain data
    boxes: list[BBox]
    shown: list[Pixels | None]
    ids: list[int]
    cut: bool  # starts afresh: the first frame, a new sequence or image size, or a jump
    groups: list[frozenset[int]]  # the identities inside each crop of the engine's plan
    crops: list[Pixels]  # and that crop as whole pixels

    @property
    def width(self) -> int:
        return self.scene[0]

    @property
    def height(self) -> int:
        return self.scene[1]

    def box_of(self, ident: int) -> Pixels | None:
        return self.shown[self.ids.index(ident)] if ident in self.ids else None


def _engine_plan(scene: Job, boxes: Sequence[BBox]) -> list[Pixels]:
    """The engine's crops of these boxes as whole pixels (crops that show nothing dropped)."""
    width, height, _, max_crop_size, padding, config, *_ = scene
    result = plan_boxes(boxes, width, height, max_crop_size, padding, make_config(config))
    crops = (_pixel_crop(c, width, height) for c in result.crops)
    return [c for c in crops if c is not None]


class _FrameReader:
    """Turns scenes into frames: plans each one and carries people's identities over from the
    frame before, by box overlap."""

    def __init__(self, settings: Mapping[str, Any], cut_threshold: float) -> None:
        self._settings = settings
        self._cut_threshold = cut_threshold
        self._previous: _Frame | None = None
        self._sequence: object = None
        self._next_id = 0

    def read(self, scene: Mapping[str, Any]) -> _Frame:
        # Unwarned: in video, frames where everyone has walked out of the picture are normal.
        job = scene_job(scene, **self._settings, doubts_found=[])
        width, height = job[0], job[1]
        boxes = [BBox(*row) for row in job[2]]
        shown = [_pixel_box(b, width, height) for b in boxes]
        sequence = scene.get("sequence")
        before = self._previous
        ids: list[int] = [-1] * len(boxes)
        cut = (before is None or sequence != self._sequence
               or (before.width, before.height) != (width, height))
        if not cut and before is not None:
            paired = self._pair(before, shown, ids)
            people = max(sum(s is not None for s in before.shown), sum(s is not None for s in shown))
            cut = people > 0 and paired < self._cut_threshold * people
        for i, ident in enumerate(ids):
            if ident < 0:
                ids[i] = self._next_id
                self._next_id += 1
        crops, groups = [], []
        for crop in _engine_plan(job, boxes):
            group = frozenset(ids[i] for i, s in enumerate(shown) if s is not None and _contains(crop, s))
            if group:  # a crop around people whom the image does not show frames nobody
                crops.append(crop)
                groups.append(group)
        frame = _Frame(job, boxes, shown, ids, cut, groups, crops)
        self._previous, self._sequence = frame, sequence
        return frame

    @staticmethod
    def _pair(before: _Frame, shown: list[Pixels | None], ids: list[int]) -> int:
        """Gives each box the identity of the box before that it overlaps most, pairs taken in
        order of overlap (ties by position in the lists); returns how many were paired."""
        pairs = []
        for i, a in enumerate(before.shown):
            for j, b in enumerate(shown):
                if a is not None and b is not None:
                    overlap = _iou(a, b)
                    if overlap >= SAME_PERSON_IOU:
                        pairs.append((-overlap, i, j))
        pairs.sort()
        used: set[int] = set()
        paired = 0
        for _, i, j in pairs:
            if i not in used and ids[j] < 0:
                used.add(i)
                ids[j] = before.ids[i]
                paired += 1
        return paired


@dataclass
class _Edge:
    """One edge of a stabilised crop: where it is (pixels), how fast it moves (pixels a frame)
    and whether it is on its way to a goal."""

    pos: float
    vel: float = 0.0
    moving: bool = False


@dataclass
class _Track:
    """A stabilised crop: the people it follows, and those it keeps framing until their own
    crop has reached them. A crop that no longer follows anyone is ``leaving``: it stays put
    while it keeps someone, then goes."""

    ident: int
    people: set[int]
    edges: list[_Edge]  # x1, y1, x2, y2
    keeps: set[int] = field(default_factory=set)
    leaving: bool = False

    def rect(self) -> Pixels:
        x1, y1, x2, y2 = (e.pos for e in self.edges)
        return (math.floor(x1), math.floor(y1), math.ceil(x2), math.ceil(y2))


def _edges(rect: Pixels) -> list[_Edge]:
    return [_Edge(float(v)) for v in rect]


@dataclass(frozen=True)
class VideoSettings:
    """How stabilised crops move: distances in pixels, times in seconds, speeds in pixels a
    second at ``fps`` frames a second. Each edge of a crop moves on its own."""

    fps: float = 25.0
    dead_zone: float = 16.0  # a crop stays put while its people keep this far inside its edges
    slack: float = 192.0  # and while no left or right edge lies more than this outside its goal
    # The same for the top and bottom edges. People walk across the picture, in and out at its
    # sides, while their heads and feet keep nearly the same height: a crop can close in
    # closer above and below them without having to move again, or jump for a newcomer, often.
    vertical_slack: float = 96.0
    max_speed: float = 48.0  # of an edge, pixels a second
    max_acceleration: float = 240.0  # of an edge, pixels a second per second
    hold_time: float = 1.0  # a new grouping of the people must hold this long to be taken up
    cut_threshold: float = 0.5  # a frame in which a smaller share of the people carry over starts afresh

    def check(self) -> None:
        if not 0 < self.fps < math.inf:
            raise ValueError(f"fps must be a positive number, not {self.fps!r}")
        for name in ("dead_zone", "slack", "vertical_slack", "max_speed", "max_acceleration", "hold_time",
                     "cut_threshold"):
            value = getattr(self, name)
            if isinstance(value, bool) or not isinstance(value, (int, float)) or not 0 <= value < math.inf:
                raise ValueError(f"{name} must be a finite number, 0 or more, not {value!r}")
        if self.cut_threshold > 1:
            raise ValueError(f"cut_threshold is a share of the people, 0 to 1, not {self.cut_threshold!r}")


def _held_to(crop: Pixels | None, people: Pixels | None, pad: int) -> Pixels | None:
    """A crop less what lies more than ``pad`` above or below the people's boxes (the crop as
    it is where the two do not overlap).

    The engine grows a wide group's crop to its aspect ratio by height, often to the whole
    picture's; the stabilised crops do not keep that ratio (cutting grows them to the output's
    own), so above and below, that growth is only area. Sideways the engine's crop is kept:
    people walk in, out and past one another sideways, and the room there lets a crop take in
    a neighbour or a newcomer without a jump."""
    if crop is None or people is None:
        return crop
    y1, y2 = max(crop[1], people[1] - pad), min(crop[3], people[3] + pad)
    if y1 >= y2:
        return crop
    return (crop[0], y1, crop[2], y2)


def _same_grouping(a: _Frame, b: _Frame) -> bool:
    """Whether two frames have as many engine crops, grouping the people they share alike."""
    if len(a.groups) != len(b.groups):
        return False
    common = set().union(*a.groups) & set().union(*b.groups)
    return {g & common for g in a.groups} - {frozenset()} == {g & common for g in b.groups} - {frozenset()}


class _Planner:
    """The stabilising rules, frame by frame; ``future`` holds the frames after this one that
    may be looked at (none for live use)."""

    def __init__(self, settings: VideoSettings, look_ahead: float | None) -> None:
        settings.check()
        if look_ahead is not None and not 0 <= look_ahead < math.inf:
            raise ValueError(f"look_ahead must be a finite number, 0 or more, not {look_ahead!r}")
        fps = settings.fps
        self.dead_zone = settings.dead_zone
        self.slack = settings.slack
        self.vertical_slack = settings.vertical_slack
        self.speed = settings.max_speed / fps  # pixels a frame
        self.accel = settings.max_acceleration / (fps * fps)  # pixels a frame, a frame
        self.hold = max(1, round(settings.hold_time * fps))  # frames
        self.looks_ahead = look_ahead is not None
        self.ahead = round((look_ahead or 0.0) * fps)  # frames
        self.tracks: list[_Track] = []
        self.recent: deque[_Frame] = deque(maxlen=self.hold)  # the frames lately, this one last
        self._next_track = 0

    def step(self, frame: _Frame, future: Sequence[_Frame]) -> tuple[list[Pixels], list[int]]:
        if frame.cut:
            self.recent.clear()
            self.tracks = []
        self.recent.append(frame)
        framed = set().union(*frame.groups)
        for track in self.tracks:
            track.people &= framed
        following = [t for t in self.tracks if not t.leaving]
        if following:
            self._take_in(frame, framed, following)
            if self._held(frame, future):
                self._adopt(frame)
        else:
            self._adopt(frame)  # nothing to hold on to: the engine's crops as they are
        self._hand_over(frame)
        arrivals = self._arrivals(frame, future[: self.ahead])
        for track in self.tracks:
            self._move(track, frame, future[: self.ahead], arrivals.get(track.ident, []))
        return [t.rect() for t in self.tracks], [t.ident for t in self.tracks]

    def _held(self, frame: _Frame, future: Sequence[_Frame]) -> bool:
        """Whether the engine's grouping of this frame holds for the hold time: in the frames
        just past, or, looking ahead, in this frame and those to come. It holds in a frame with
        as many crops that groups the people whom both frames show in the same way."""
        if self.looks_ahead:
            window = [frame, *future[: self.hold - 1]]
        else:
            window = list(self.recent)
        return len(window) == self.hold and all(_same_grouping(frame, f) for f in window)

    def _adopt(self, frame: _Frame) -> None:
        """Takes the engine's grouping. Each engine crop continues the crop that followed most
        of its people (pairs taken by people shared, ties by order); one that continues none
        starts where the crop of most of its people is, or else as the engine's crop. A crop
        that continues none is leaving."""
        old = [t for t in self.tracks if not t.leaving]
        shared = sorted((-len(t.people & g), i, j) for i, t in enumerate(old)
                        for j, g in enumerate(frame.groups) if t.people & g)
        heir: dict[int, _Track] = {}
        taken: set[int] = set()
        for _, i, j in shared:
            if i not in taken and j not in heir:
                taken.add(i)
                heir[j] = old[i]
        sources = [sorted((t for t in old if t.people & g), key=lambda t: -len(t.people & g))
                   for g in frame.groups]
        for i, track in enumerate(old):
            if i not in taken:
                track.people, track.leaving = set(), True
        for j in range(len(frame.groups)):
            if j in heir:
                continue
            if sources[j]:
                edges = [_Edge(e.pos, e.vel) for e in sources[j][0].edges]
            else:
                edges = _edges(frame.crops[j])
            heir[j] = _Track(self._next_track, set(), edges)
            self._next_track += 1
            self.tracks.append(heir[j])
        for j, group in enumerate(frame.groups):
            heir[j].people = set(group)

    def _take_in(self, frame: _Frame, framed: set[int], following: list[_Track]) -> None:
        """Gives each person whom no crop follows yet to a crop that follows people of their
        engine crop (to any crop when none does): to the one that grows least to take them."""
        for ident in sorted(framed - set().union(*(t.people for t in following))):
            group = set().union(*(g for g in frame.groups if ident in g))
            box = frame.box_of(ident)
            assert box is not None
            sharing = [t for t in following if t.people & group] or following
            min(sharing, key=lambda t: _growth(t.rect(), box)).people.add(ident)  # ties: the first

    def _hand_over(self, frame: _Frame) -> None:
        """A person whose crop does not show them yet stays in the crop that does (or that
        grows least to show them) until their own has moved to them: so a person passes from
        crop to crop, and crops merge, without a jump. A leaving crop that keeps nobody goes."""
        rects = [t.rect() for t in self.tracks]
        for track in self.tracks:
            track.keeps = set()
        for track, rect in zip(self.tracks, rects):
            for ident in track.people:
                box = frame.box_of(ident)
                if box is None or _contains(rect, box):
                    continue
                holder = next((t for t, r in zip(self.tracks, rects) if _contains(r, box)), None)
                if holder is None:  # shown by no crop: the one that grows least takes them
                    holder = min(self.tracks, key=lambda t: _growth(t.rect(), box))
                if holder is not track:
                    holder.keeps.add(ident)
        self.tracks = [t for t in self.tracks if not t.leaving or t.keeps]

    def _goal(self, track: _Track, frame: _Frame) -> Pixels | None:
        """Where the crop should go: the engine's crop of exactly these people, else the
        engine's plan of these people alone; held above and below to the people, padded as
        the engine pads."""
        if not track.people:
            return None
        people = frozenset(track.people)
        goal = next((c for g, c in zip(frame.groups, frame.crops) if g == people), None)
        if goal is None:
            boxes = [b for b, i in zip(frame.boxes, frame.ids) if i in people]
            for crop in _engine_plan(frame.scene, boxes):
                goal = _union(goal, crop)
        reach: Pixels | None = None
        for ident in people:
            reach = _union(reach, frame.box_of(ident))
        return _held_to(goal, reach, frame.scene[4])

    def _arrivals(self, frame: _Frame, future: Sequence[_Frame]) -> dict[int, list[Pixels]]:
        """Looking ahead, the people who are not in the picture yet, each under the crop that
        grows least to take them: so that a crop widens before someone walks in."""
        result: dict[int, list[Pixels]] = {}
        following = [t for t in self.tracks if not t.leaving]
        now = set(frame.ids)
        for later in future:
            for ident, box in zip(later.ids, later.shown):
                if ident in now or box is None or not following:
                    continue
                nearest = min(following, key=lambda t: _growth(t.rect(), box))
                result.setdefault(nearest.ident, []).append(box)
        return result

    def _move(self, track: _Track, frame: _Frame, future: Sequence[_Frame],
              arrivals: Sequence[Pixels]) -> None:
        """One frame of a crop's motion. Each edge stays put while it lies within its axis's
        slack outside its goal and the people keep the dead zone clear of it; else it drives to
        its goal (the engine's crop held above and below to the people, and looking ahead,
        where the people will be) until it arrives. An edge that would cut someone goes to
        them at once."""
        width, height = frame.width, frame.height
        kept_elsewhere = set().union(*(t.keeps for t in self.tracks if t is not track))
        need: Pixels | None = None  # what the crop must show now
        for ident in (track.people - kept_elsewhere) | track.keeps:
            need = _union(need, frame.box_of(ident))
        goal = self._goal(track, frame)
        soon = need  # what it will have to show shortly, looking ahead
        pad = frame.scene[4]
        # Where its people will be starts the move early; someone not in the picture yet has
        # no engine crop, so the goal takes in their box, padded as the engine pads.
        for later in future:
            for box in map(later.box_of, track.people):
                soon = _union(soon, box)
        for box in arrivals:
            soon = _union(soon, box)
            goal = _union(goal, (max(box[0] - pad, 0), max(box[1] - pad, 0),
                                 min(box[2] + pad, width), min(box[3] + pad, height)))
        border = (0, 0, width, height)
        for k, edge in enumerate(track.edges):
            low = k < 2  # x1 and y1 lie outward below, x2 and y2 above
            slack = self.slack if k % 2 == 0 else self.vertical_slack
            if goal is not None and soon is not None:
                room = (soon[k] - edge.pos) if low else (edge.pos - soon[k])
                on_border = edge.pos <= border[k] if low else edge.pos >= border[k]
                # How far the edge lies outside its goal: it closes in beyond the slack.
                spare = (goal[k] - edge.pos) if low else (edge.pos - goal[k])
                if not edge.moving and (spare > slack or (room < self.dead_zone and not on_border)):
                    edge.moving = True
                self._drive(edge, float(goal[k]) if edge.moving else edge.pos)
                if edge.moving and abs(goal[k] - edge.pos) < ARRIVED and abs(edge.vel) <= self.accel:
                    edge.pos, edge.vel, edge.moving = float(goal[k]), 0.0, False
            else:
                self._drive(edge, edge.pos)  # nobody to follow: brake to a stop
            if need is not None:
                # Nobody is cut: an edge that would leave someone out goes to them at once.
                before = edge.pos
                edge.pos = min(edge.pos, float(need[k])) if low else max(edge.pos, float(need[k]))
                if edge.pos != before:  # and it no longer heads back into them
                    edge.vel = min(edge.vel, 0.0) if low else max(edge.vel, 0.0)
            limit = float(border[k + 2] if low else border[k])
            if not 0.0 <= edge.pos <= limit:
                edge.pos, edge.vel = max(0.0, min(limit, edge.pos)), 0.0

    def _drive(self, edge: _Edge, goal: float) -> None:
        """One frame towards ``goal``: the speed that can still brake to a stop there, held to
        the speed limit and reached within the acceleration limit."""
        distance = goal - edge.pos
        wanted = math.copysign(min(self.speed, math.sqrt(2.0 * self.accel * abs(distance))), distance)
        edge.vel += max(-self.accel, min(self.accel, wanted - edge.vel))
        edge.pos += edge.vel


def _plan(frame: _Frame, crops: list[Pixels]) -> Plan:
    rects: tuple[Rect, ...] = tuple((float(a), float(b), float(c), float(d)) for a, b, c, d in crops)
    people = [(b.x1, b.y1, b.x2, b.y2) for b in frame.boxes]
    members = members_shown(crops, people, frame.width, frame.height)
    framed = {i for m in members for i in m}
    left_out = tuple(LeftOut(i, _why_left_out(b, frame.width, frame.height))
                     for i, b in enumerate(people) if i not in framed)
    return Plan(frame.width, frame.height, rects, members, left_out, frame.scene[6])


class Stabilizer:
    """Stabilised plans of a video, one frame at a time, for live use: ``update`` sees only the
    frames so far. The same frames give the same plans.

    ``settings`` are the fields of ``VideoSettings`` (``fps``, ``dead_zone``, ...); the engine's
    are those of ``plan``. A scene is a mapping as ``plan_many`` takes it ("width", "height",
    "boxes", optionally "max_crop_size", "padding" and "config"), and optionally "sequence": a
    new value starts afresh. The crops are whole-pixel rectangles inside the image, in the same
    order from frame to frame while they last (``crop_ids`` names them); ``members`` says who is
    inside each crop by the part of their box that the image shows.
    """

    def __init__(
        self,
        *,
        max_crop_size: int = DEFAULT_MAX_CROP_SIZE,
        padding: int = DEFAULT_PADDING,
        config: Config | Mapping[str, Any] | None = None,
        **settings: float,
    ) -> None:
        video = VideoSettings(**settings)
        self._reader = _FrameReader(
            {"max_crop_size": max_crop_size, "padding": padding, "config": config}, video.cut_threshold)
        self._planner = _Planner(video, None)
        self.crop_ids: tuple[int, ...] = ()

    def update(self, scene: Mapping[str, Any]) -> Plan:
        """The stabilised plan of the next frame. Raises ``SceneError`` for a scene that cannot
        be planned, leaving the state as it was."""
        frame = self._reader.read(scene)
        crops, ids = self._planner.step(frame, ())
        self.crop_ids = tuple(ids)
        return _plan(frame, crops)


def plan_video_ids(
    frames: Iterable[Mapping[str, Any]],
    *,
    look_ahead: float = 1.0,
    max_crop_size: int = DEFAULT_MAX_CROP_SIZE,
    padding: int = DEFAULT_PADDING,
    config: Config | Mapping[str, Any] | None = None,
    **settings: float,
) -> Iterator[tuple[Plan, tuple[int, ...]]]:
    """``plan_video``'s plans one by one, each with the identities of its crops (a crop keeps
    its identity for as long as it lasts). Reads the frames only as far ahead as it looks."""
    video = VideoSettings(**settings)
    reader = _FrameReader({"max_crop_size": max_crop_size, "padding": padding, "config": config},
                          video.cut_threshold)
    planner = _Planner(video, look_ahead)
    window = max(planner.hold, planner.ahead + 1)
    pending: deque[_Frame] = deque()
    source = iter(frames)
    index = 0
    while True:
        while len(pending) < window:
            scene = next(source, None)
            if scene is None:
                break
            try:
                pending.append(reader.read(scene))
            except SceneError as e:
                raise SceneError(f"frame {index + len(pending)}: {e}") from None
        if not pending:
            return
        frame = pending.popleft()
        future: list[_Frame] = []
        for later in pending:
            if later.cut:
                break
            future.append(later)
        crops, ids = planner.step(frame, future)
        index += 1
        yield _plan(frame, crops), tuple(ids)


def plan_video(
    frames: Iterable[Mapping[str, Any]],
    *,
    look_ahead: float = 1.0,
    max_crop_size: int = DEFAULT_MAX_CROP_SIZE,
    padding: int = DEFAULT_PADDING,
    config: Config | Mapping[str, Any] | None = None,
    **settings: float,
) -> list[Plan]:
    """Stabilised plans of a whole video, which may look ahead: a crop starts to move up to
    ``look_ahead`` seconds before the people get there, and a new grouping is taken up as soon
    as it is known to hold. ``frames`` are scenes in order, as ``Stabilizer.update`` takes them,
    and the settings are the same. The same frames give the same plans."""
    return [plan for plan, _ in plan_video_ids(frames, look_ahead=look_ahead, max_crop_size=max_crop_size,
                                               padding=padding, config=config, **settings)]

"""Video plans: frames in, tracks and the camera between, one ``VideoPlan`` a frame out.

``Stabilizer`` is the live form (each frame planned as it comes, or with ``delay``, a few
seconds late); ``plan_video`` looks a bounded time ahead, so that crops move before people get
somewhere, new people are known to be real from the frame they appear, and a cut is marked on
its own frame.

Looking ahead, the camera (``camera``) decides who each crop follows, one frame at a time
seeing the first four seconds of the look-ahead (people part or meet for good over them), and
the crops' paths are then solved over windows of the rest of the look-ahead, four seconds by
default (``paths``), overlapping: of a window the first two thirds are kept, and the next
window starts from them, its motion going in fixed.
"""

from __future__ import annotations

import math
import time
from collections import deque
from collections.abc import Collection, Iterable, Iterator, Mapping, Sequence
from dataclasses import dataclass, field, fields, replace
from typing import Any

from _kavrelin_backend import BBox, Config

from ..boxes import BoxFormat, Rect
from ..pixels import members_shown, pixel_rect, shown_part
from ..planning import (
    CONFIG_FIELDS,
    DEFAULT_MAX_CROP_SIZE,
    DEFAULT_PADDING,
    LeftOut,
    Plan,
    SceneError,
    as_given,
    make_config,
    plan_boxes,
    why_left_out,
)
from ..scenes import PlanOptions, check_scene
from .camera import Camera, CameraFrame, CameraSettings, Pixels, View, pixels, union
from .paths import PathProblem, Shape, solve
from .tracks import FrameTracks, Tracker

# Fields of a frame that the layer reads; the rest are the frame's own, kept in its plan.
READ_FIELDS = frozenset({"ids", "cut"})
# Seconds of the look-ahead that the camera's choice of who each crop follows sees, as far as
# PATH_WINDOW seconds are left for solving the crops' paths; never less than
# LEAST_GROUPING_AHEAD (of a look-ahead shorter than four times that, a quarter).
GROUPING_AHEAD = 4.0
LEAST_GROUPING_AHEAD = 1.0
PATH_WINDOW = 4.0
# How far the camera looks ahead unless told: the grouping's four seconds and a path window.
DEFAULT_LOOK_AHEAD = GROUPING_AHEAD + PATH_WINDOW
# Of each window of solved paths, the first KEEP_SHARE thirds are kept (the last frame kept
# still sees a third of the window ahead), and the next window starts there.
KEEP_SHARE = 2
# A person counts once seen for ``confirm_time`` over at least this many frames: a false box
# of a few frames never moves a crop, at any rate.
MIN_CONFIRM_FRAMES = 5
# Of the frames a person must be seen on to count, a fifth may be missed.
MISSES_ALLOWED = 0.2


@dataclass(frozen=True)
class VideoSettings(CameraSettings):
    """How people are tracked and crops move (see ``CameraSettings`` for the camera's part):
    a track is confirmed once seen for ``confirm_time`` seconds (over at least five frames, a
    fifth of them may be missed), and lives ``coast_time`` seconds unseen."""

    confirm_time: float = 0.4
    coast_time: float = 0.5

    def check(self) -> None:
        super().check()
        for name in ("confirm_time", "coast_time"):
            value = getattr(self, name)
            if (
                isinstance(value, bool)
                or not isinstance(value, (int, float))
                or not 0 <= value < math.inf
            ):
                raise ValueError(
                    f"{name} must be a finite number of seconds, 0 or more, not {value!r}"
                )

    def confirm_frames(self) -> tuple[int, int]:
        """The frames a person must be seen over to count, and how many of them may be missed."""
        frames = max(MIN_CONFIRM_FRAMES, round(self.confirm_time * self.fps))
        return frames, math.floor(MISSES_ALLOWED * frames)


@dataclass(frozen=True)
class VideoPlan:
    """The plan of one frame of a video.

    ``crops``: whole-pixel rectangles ``(x1, y1, x2, y2)``, each inside the image on every axis
    where it is not larger than the image (with an output ``size``, every crop has its aspect
    ratio, and one that must be larger than the image on an axis reaches past it there, to be
    padded). ``crop_ids``: one per crop, the same while the crop lasts. ``members``: the boxes
    (indices as given) each crop shows whole. ``cut``: the frame starts a shot. ``snap``: a crop
    jumped to keep a confirmed person in. ``tracks``: each box's person (-1 for a box that the
    filters dropped or that has no finite size), ``confirmed``: whether that person moves the
    camera. ``fields``: the frame's own fields. ``plan``: the same as a ``Plan``.
    """

    crops: tuple[Pixels, ...]
    crop_ids: tuple[int, ...]
    members: tuple[tuple[int, ...], ...]
    cut: bool
    snap: bool
    tracks: tuple[int, ...]
    confirmed: tuple[bool, ...]
    plan: Plan = field(repr=False)

    @property
    def fields(self) -> Mapping[str, Any]:
        return self.plan.fields

    @property
    def width(self) -> int:
        return self.plan.width

    @property
    def height(self) -> int:
        return self.plan.height


@dataclass
class _Frame:
    """A frame read: the scene checked (as plain data), its boxes, and the tracker's word."""

    index: int
    width: int
    height: int
    rows: list[Rect]
    kept: list[int] | None
    dropped: tuple[int, ...]
    own: dict[str, Any]
    tracks: FrameTracks
    engine: tuple[int, int, tuple[tuple[str, Any], ...]]  # max_crop_size, padding, own config
    view: View | None = None
    view_key: frozenset[int] | None = None


def _size(size: Sequence[int] | None) -> float | None:
    if size is None:
        return None
    try:
        w, h = size
    except (TypeError, ValueError):
        raise ValueError(f"size is (width, height), not {size!r}") from None
    for v in (w, h):
        if isinstance(v, bool) or not isinstance(v, int) or v < 1:
            raise ValueError(f"size is (width, height) in whole pixels, 1 or more, not {size!r}")
    return w / h


class _Layer:
    """The frames read into tracks, views of the confirmed people, and the camera."""

    def __init__(
        self,
        *,
        fps: float,
        size: Sequence[int] | None,
        cameras: int | None,
        look_ahead: float,
        max_crop_size: int,
        padding: int,
        config: Config | Mapping[str, Any] | None,
        box_format: BoxFormat,
        normalized: bool,
        min_score: float | None,
        classes: Collection[int] | None,
        settings: Mapping[str, Any],
    ) -> None:
        self.settings = VideoSettings(fps=fps, **settings)
        self.settings.check()
        if cameras not in (None, 1):
            raise ValueError(f"cameras is 1 or None (as many as the people need), not {cameras!r}")
        if (
            isinstance(look_ahead, bool)
            or not isinstance(look_ahead, (int, float))
            or not 0 <= look_ahead < math.inf
        ):
            raise ValueError(
                f"look_ahead must be a finite number of seconds, 0 or more, not {look_ahead!r}"
            )
        self.aspect = _size(size)
        self.cameras = cameras
        total = math.ceil(look_ahead * fps)
        # The camera's own look-ahead, and the frames ahead over which paths are solved.
        least = min(math.ceil(LEAST_GROUPING_AHEAD * fps), total // 4) if total >= 4 else total
        self.ahead = max(
            least, min(math.ceil(GROUPING_AHEAD * fps), total - math.ceil(PATH_WINDOW * fps))
        )
        self.solve_frames = total - self.ahead
        self.total_ahead = total
        self.read_options = PlanOptions(
            max_crop_size, padding, config, box_format, normalized, min_score, classes
        )
        base = make_config(config)
        values = {name: getattr(base, name) for name in CONFIG_FIELDS}
        if self.aspect is not None:
            values.update(enable_aspect_ratio_fix=True, target_aspect_ratio=self.aspect)
        self.config_values = values
        confirm, misses = self.settings.confirm_frames()
        self.tracker = Tracker(
            confirm, round(self.settings.coast_time * fps), keep_frames=total, misses=misses
        )
        self.camera = Camera(self.settings, self.aspect, self._goal_of, looks_ahead=look_ahead > 0)
        self.solver_seconds = 0.0  # time spent solving paths
        self.count = 0
        self._shape: tuple[Any, int, int] | None = None
        self._last_out: _Frame | None = None
        self._last_out_cut = False
        self._engines: dict[tuple[int, int, int, int, Any], tuple[int, int, Config]] = {}
        # The crop that one camera follows, the last it showed, and for how many frames on end
        # another has framed more people.
        self._followed: int | None = None
        self._last_crop: Pixels | None = None
        self._better_frames = 0

    # -- reading

    def read(self, scene: Mapping[str, Any]) -> _Frame:
        """Checks a frame and tracks its people. Raises ``SceneError`` leaving the state as it
        was."""
        job = check_scene(scene, self.read_options, [])
        width, height, rows, kept, dropped, own = (
            job.width,
            job.height,
            job.rows,
            job.kept,
            job.dropped,
            job.fields,
        )
        rects = [tuple(map(float, r)) for r in rows]
        ids = scene.get("ids")
        if ids is not None:
            given = len(kept) + len(dropped) if kept is not None else len(rows)
            if (
                not isinstance(ids, (list, tuple))
                or len(ids) != given
                or not all(isinstance(i, int) and not isinstance(i, bool) and i >= 0 for i in ids)
            ):
                raise SceneError(
                    f"ids must be one whole number, 0 or more, a box ({given}), not {ids!r}"
                )
            if len(set(ids)) != len(ids):
                raise SceneError("ids must name each box's own track: an id is given twice")
            ids = [ids[i] for i in kept] if kept is not None else list(ids)
        cut = scene.get("cut", False)
        if not isinstance(cut, bool):
            raise SceneError(f"cut is true or false, not {cut!r}")
        shape = (own.get("sequence"), width, height)
        fresh = cut or shape != self._shape
        engine = (job.max_crop_size, job.padding, tuple(sorted(job.config.items())))
        tracks = self.tracker.update(self.count, rects, ids, fresh=fresh)  # type: ignore[arg-type]
        self._shape = shape
        frame = _Frame(
            self.count,
            width,
            height,
            rects,  # type: ignore[arg-type]
            kept,
            dropped,
            {k: v for k, v in own.items() if k not in READ_FIELDS},
            tracks,
            engine,
        )
        self.count += 1
        return frame

    # -- the engine's view of the confirmed people

    def _engine(self, frame: _Frame | View) -> tuple[int, int, Config]:
        max_crop_size, padding, own_config = frame.engine
        key = (frame.width, frame.height, max_crop_size, padding, own_config)
        known = self._engines.get(key)
        if known is None:
            values = dict(self.config_values)
            values.update(dict(own_config))
            if self.aspect is not None:
                values.update(enable_aspect_ratio_fix=True, target_aspect_ratio=self.aspect)
                # Groups no larger than the largest crop of the aspect ratio that fits the
                # image: then each can be framed without padding.
                fitting = min(
                    frame.width, frame.height * self.aspect, frame.height, frame.width / self.aspect
                )
                max_crop_size = min(max_crop_size, max(1, math.floor(fitting)))
            known = (max_crop_size, padding, make_config(values))
            self._engines[key] = known
        return known

    def _crops(self, frame: _Frame | View, boxes: Sequence[Rect]) -> list[Pixels]:
        # (A view carries its frame's size and engine settings, all that the engine needs.)
        max_crop_size, padding, config = self._engine(frame)
        plan = plan_boxes(
            [BBox(*b) for b in boxes], frame.width, frame.height, max_crop_size, padding, config
        )
        return [
            pixel_rect(c, frame.width, frame.height)
            for c in plan.crops
            if not any(math.isnan(v) for v in c)
        ]

    def view(self, frame: _Frame, known_until: int) -> View:
        """The camera's view of a frame: its people confirmed by frame ``known_until``."""
        people: dict[int, Rect] = {}
        for seen in frame.tracks.seen():
            at = self.tracker.confirmed_at.get(seen.ident)
            if at is None or at > known_until:
                continue
            part = shown_part(seen.box, frame.width, frame.height)
            if part is not None:
                people[seen.ident] = tuple(map(float, part))  # type: ignore[assignment]
        key = frozenset(people)
        if frame.view is not None and frame.view_key == key:
            return frame.view
        order = sorted(people)
        crops = self._crops(frame, [people[i] for i in order])
        # Each person in one group: that of the smallest engine crop that holds them (crops of
        # people who stand close overlap), of equal ones the first.
        areas = [(c[2] - c[0]) * (c[3] - c[1]) for c in crops]
        owner: dict[int, int] = {}
        for i in order:
            holding = [k for k, c in enumerate(crops) if _holds(c, people[i])]
            if holding:
                owner[i] = min(holding, key=lambda k: (areas[k], k))
        groups: list[frozenset[int]] = []
        goals: list[Rect] = []
        for k, crop in enumerate(crops):
            group = frozenset(i for i in order if owner.get(i) == k)
            if group:
                groups.append(group)
                goals.append(tuple(map(float, crop)))  # type: ignore[arg-type]
        view = View(
            frame.width, frame.height, people, groups, goals, frame.tracks.cut, frame.engine
        )
        frame.view, frame.view_key = view, key
        return view

    def _goal_of(self, view: View, people: frozenset[int]) -> Rect | None:
        for group, goal in zip(view.groups, view.goals, strict=True):
            if group == people:
                return goal
        result: Rect | None = None
        for crop in self._crops(view, [view.people[i] for i in sorted(people)]):
            result = union(result, tuple(map(float, crop)))  # type: ignore[arg-type]
        return result

    # -- planning

    def step(self, frame: _Frame, future: Sequence[_Frame]) -> tuple[View, CameraFrame]:
        """The camera's crops of a frame, seeing the frames ``future`` ahead."""
        known = frame.index + len(future) if self.camera.looks_ahead else frame.index
        view = self.view(frame, max(known, frame.index))
        # A cut found one frame late (live) starts afresh on the frame after it.
        late = self._last_out is not None and self._last_out.tracks.cut and not self._last_out_cut
        if late and not view.cut:
            view = replace(view, cut=True)
        coming = []
        for later in future:
            if later.tracks.cut:
                break
            coming.append(self.view(later, known))
        shot = self.camera.step(view, coming)
        self._last_out, self._last_out_cut = frame, view.cut
        return view, shot

    def plan(self, frame: _Frame, future: Sequence[_Frame]) -> VideoPlan:
        """The plan of a frame from the camera's own motion (no paths solved)."""
        view, shot = self.step(frame, future)
        return self.output(frame, view, shot.crops, shot.crop_ids, shot.snap)

    def output(
        self, frame: _Frame, view: View, crops: tuple[Pixels, ...], ids: tuple[int, ...], snap: bool
    ) -> VideoPlan:
        cut = view.cut
        if self.cameras == 1:
            crops, ids, snap, cut = self._one_camera(view, crops, ids)
        return self._result(frame, crops, ids, cut, snap)

    def solve_window(
        self,
        window: Sequence[tuple[_Frame, View, CameraFrame]],
        keep: int,
        history: dict[int, list[Shape]],
    ) -> list[tuple[tuple[Pixels, ...], bool]]:
        """The crops of the first ``keep`` frames of a window, their paths solved over all of
        it after ``history`` (each crop's last shapes kept, updated here), and whether a crop
        jumped on each."""
        started = time.perf_counter()
        lives: dict[int, list[int]] = {}  # each crop's frames in the window (one run: a crop
        for k, (_, _, shot) in enumerate(window):  # that ends never comes back)
            for ident in shot.crop_ids:
                lives.setdefault(ident, []).append(k)
        shapes: dict[tuple[int, int], Shape] = {}
        snaps: set[int] = set()
        for ident, frames in sorted(lives.items()):
            first = window[frames[0]]
            past = history.get(ident, []) if frames[0] == 0 else []
            at = [window[k][2].crop_ids.index(ident) for k in frames]
            s, fps = self.settings, self.settings.fps
            unit = max(first[1].width, first[1].height)
            problem = PathProblem(
                first[1].width,
                first[1].height,
                self.aspect,
                fps,
                min(s.max_speed / fps, s.max_step) * unit,
                [window[k][2].needs[i] for k, i in zip(frames, at, strict=True)],
                [window[k][2].rooms[i] for k, i in zip(frames, at, strict=True)],
                past,
                s.tightness,
                accel=s.max_acceleration / (fps * fps) * unit,
                zoom_slack=s.zoom_slack,
                others=[
                    _others(window[k][1], window[k][2].needs[i])
                    for k, i in zip(frames, at, strict=True)
                ],
            )
            path = solve(problem)
            for k, shape in zip(frames, path.shapes, strict=True):
                shapes[(k, ident)] = shape
            snaps |= {frames[j] for j in path.snaps if frames[j] < keep and (j > 0 or past)}
            kept = [shapes[(k, ident)] for k in frames if k < keep]
            if kept:
                history[ident] = (history.get(ident, []) + kept)[-3:]
        for ident in [i for i in history if i not in lives]:
            del history[ident]
        result = []
        for k, (_, view, shot) in enumerate(window[:keep]):
            crops = tuple(
                pixels(shapes[(k, ident)], self.aspect, view.width, view.height)
                for ident in shot.crop_ids
            )
            result.append((crops, k in snaps))
        self.solver_seconds += time.perf_counter() - started
        return result

    def _one_camera(
        self, view: View, crops: tuple[Pixels, ...], ids: tuple[int, ...]
    ) -> tuple[tuple[Pixels, ...], tuple[int, ...], bool, bool]:
        """The one crop shown, whether it snapped, and whether the frame starts a shot: the
        camera plans a crop for every group, and one camera follows the crop that frames the
        most confirmed people. It stays with that crop while it lasts until another has framed
        more people for the hold time: a choice made afresh on each frame would flick between
        groups of the same size and jump with every dropout. Going over to another crop is a
        change of subject, shown as an editor cuts: the frame starts a shot (a crop that
        travelled there would whip across the picture). Where the crop shown moves an edge
        further than the speed limit otherwise (its own snap), that is a snap of the one
        camera."""
        if not crops:
            self._followed, self._last_crop, self._better_frames = None, None, 0
            return (), (), False, view.cut
        framed = [sum(_holds(c, box) for box in view.people.values()) for c in crops]
        best = max(range(len(crops)), key=lambda k: (framed[k], -k))
        current = ids.index(self._followed) if self._followed in ids and not view.cut else None
        if current is None:
            chosen, self._better_frames = best, 0
        elif framed[best] > framed[current]:
            self._better_frames += 1
            chosen = current
            if self._better_frames >= self.camera.hold:
                chosen, self._better_frames = best, 0
        else:
            chosen, self._better_frames = current, 0
        # Another crop than the frame before's: a cut. Else a snap of the one camera where the
        # crop shown moved an edge further than the speed limit allows (another crop's snap is
        # not shown).
        last, shown = self._last_crop, crops[chosen]
        switched = last is not None and not view.cut and ids[chosen] != self._followed
        jumped = (
            last is not None
            and not view.cut
            and not switched
            and max(abs(a - b) for a, b in zip(shown, last, strict=True)) > self.camera.speed + 1
        )
        self._followed, self._last_crop = ids[chosen], shown
        return (shown,), (ids[chosen],), jumped, view.cut or switched

    def _result(
        self, frame: _Frame, crops: tuple[Pixels, ...], ids: tuple[int, ...], cut: bool, snap: bool
    ) -> VideoPlan:
        rects: tuple[Rect, ...] = tuple(
            (float(a), float(b), float(c), float(d)) for a, b, c, d in crops
        )
        members = members_shown(crops, frame.rows, frame.width, frame.height)
        framed = {i for m in members for i in m}
        left_out = tuple(
            LeftOut(i, why_left_out(b, frame.width, frame.height))
            for i, b in enumerate(frame.rows)
            if i not in framed
        )
        plan = as_given(
            Plan(frame.width, frame.height, rects, members, left_out, frame.own),
            frame.kept,
            frame.dropped,
        )
        given = len(frame.kept) + len(frame.dropped) if frame.kept is not None else len(frame.rows)
        tracks = [-1] * given
        confirmed = [False] * given
        for i, ident in enumerate(frame.tracks.tracks):
            j = frame.kept[i] if frame.kept is not None else i
            tracks[j] = ident
            at = self.tracker.confirmed_at.get(ident) if ident >= 0 else None
            confirmed[j] = at is not None and at <= frame.index + (
                self.ahead if self.camera.looks_ahead else 0
            )
        return VideoPlan(crops, ids, plan.members, cut, snap, tuple(tracks), tuple(confirmed), plan)


def _others(view: View, need: Rect | None) -> list[Rect]:
    """The confirmed people of a view whom a crop holding ``need`` does not hold: those it
    should not slice."""
    if need is None:
        return []
    return [
        box
        for _, box in sorted(view.people.items())
        if not (need[0] <= box[0] and need[1] <= box[1] and box[2] <= need[2] and box[3] <= need[3])
    ]


def _holds(crop: Pixels, box: Rect) -> bool:
    return (
        crop[0] <= math.floor(box[0])
        and crop[1] <= math.floor(box[1])
        and math.ceil(box[2]) <= crop[2]
        and math.ceil(box[3]) <= crop[3]
    )


def _settings_of(camera_settings: Mapping[str, Any]) -> dict[str, Any]:
    names = {f.name for f in fields(VideoSettings)} - {"fps"}
    unknown = sorted(set(camera_settings) - names)
    if unknown:
        raise TypeError(
            f"unknown setting {unknown[0]!r}; the settings are {', '.join(sorted(names))}"
        )
    return dict(camera_settings)


class _Pipeline:
    """Frames in, plans out, ``layer.total_ahead`` frames behind: the camera steps each frame
    once it sees its own look-ahead, and paths are solved over windows of the frames it has
    stepped (where the look-ahead leaves room for them), the first half of each kept."""

    def __init__(self, layer: _Layer) -> None:
        self.layer = layer
        self.pending: deque[_Frame] = deque()  # read, not yet stepped by the camera
        self.stepped: list[tuple[_Frame, View, CameraFrame]] = []  # stepped, not yet planned
        self.history: dict[int, list[Shape]] = {}

    def push(self, frame: _Frame) -> list[VideoPlan]:
        self.pending.append(frame)
        out: list[VideoPlan] = []
        while len(self.pending) > self.layer.ahead:
            self._step()
            out += self._planned(done=False)
        return out

    def finish(self) -> list[VideoPlan]:
        out: list[VideoPlan] = []
        while self.pending:
            self._step()
            out += self._planned(done=False)
        while self.stepped:
            out += self._planned(done=True)
        return out

    def _step(self) -> None:
        frame = self.pending.popleft()
        view, shot = self.layer.step(frame, list(self.pending)[: self.layer.ahead])
        self.stepped.append((frame, view, shot))

    def _planned(self, done: bool) -> list[VideoPlan]:
        layer = self.layer
        size = layer.solve_frames
        if size == 0:
            frame, view, shot = self.stepped.pop(0)
            return [layer.output(frame, view, shot.crops, shot.crop_ids, shot.snap)]
        if len(self.stepped) <= size and not done:
            return []
        window = self.stepped[: size + 1]
        # A window ends before a cut: no path goes across one.
        cut = next((k for k in range(1, len(window)) if window[k][1].cut), len(window))
        window = window[:cut]
        keep = len(window) if done or cut < size + 1 else max(1, KEEP_SHARE * (size + 1) // 3)
        if window[0][1].cut:
            self.history = {}
        solved = layer.solve_window(window, keep, self.history)
        del self.stepped[:keep]
        return [
            layer.output(frame, view, crops, shot.crop_ids, snap)
            for (frame, view, shot), (crops, snap) in zip(window, solved, strict=False)
        ]


class Stabilizer:
    """Video plans one frame at a time, for live use: ``update`` sees only the frames so far.

    The arguments are those of ``plan_video`` less the look-ahead. The same frames give the
    same plans. A cut that the frame does not mark (``"cut": true``) is known one frame late
    here, and the crops start afresh on the frame after it.

    With ``delay`` (seconds), the plans come that late and are planned as ``plan_video``
    plans them, looking ``delay`` ahead: ``push`` takes each frame and returns the plan of the
    frame ``latency`` (``ceil(delay * fps)``) frames back, None until there is one, and
    ``finish`` the plans of the frames still held.
    """

    def __init__(
        self,
        *,
        fps: float,
        size: Sequence[int] | None = None,
        cameras: int | None = None,
        delay: float = 0.0,
        max_crop_size: int = DEFAULT_MAX_CROP_SIZE,
        padding: int = DEFAULT_PADDING,
        config: Config | Mapping[str, Any] | None = None,
        box_format: BoxFormat = "xyxy",
        normalized: bool = False,
        min_score: float | None = None,
        classes: Collection[int] | None = None,
        **camera_settings: Any,
    ) -> None:
        if (
            isinstance(delay, bool)
            or not isinstance(delay, (int, float))
            or not 0 <= delay < math.inf
        ):
            raise ValueError(f"delay must be a finite number of seconds, 0 or more, not {delay!r}")
        self._layer = _Layer(
            fps=fps,
            size=size,
            cameras=cameras,
            look_ahead=delay,
            max_crop_size=max_crop_size,
            padding=padding,
            config=config,
            box_format=box_format,
            normalized=normalized,
            min_score=min_score,
            classes=classes,
            settings=_settings_of(camera_settings),
        )
        self._pipeline = _Pipeline(self._layer)
        self._ready: deque[VideoPlan] = deque()

    @property
    def latency(self) -> int:
        """How many frames behind the newest frame the plans come (``ceil(delay * fps)``)."""
        return self._layer.total_ahead

    @property
    def crop_ids(self) -> tuple[int, ...]:
        """The ids of the crops of the last plan."""
        return self._last.crop_ids if hasattr(self, "_last") else ()

    def update(self, frame: Mapping[str, Any]) -> VideoPlan:
        """The plan of the next frame. Raises ``SceneError`` for a frame that cannot be
        planned, leaving the state as it was (and ``ValueError`` with a delay: use ``push``)."""
        if self._layer.total_ahead:
            raise ValueError("with a delay, plans come late: push() the frames, then finish()")
        plan = self.push(frame)
        assert plan is not None  # no delay: every frame's plan at once
        return plan

    def push(self, frame: Mapping[str, Any]) -> VideoPlan | None:
        """Takes the next frame; returns the plan of the frame ``latency`` frames back, or None
        while there is none yet. Raises ``SceneError`` for a frame that cannot be planned,
        leaving the state as it was."""
        read = self._layer.read(frame)
        self._ready.extend(self._pipeline.push(read))
        if not self._ready:
            return None
        self._last = self._ready.popleft()
        return self._last

    def finish(self) -> list[VideoPlan]:
        """The plans of the frames still held (with ``delay``; none without), in order."""
        self._ready.extend(self._pipeline.finish())
        out = list(self._ready)
        self._ready.clear()
        if out:
            self._last = out[-1]
        return out


def plan_video(
    frames: Iterable[Mapping[str, Any]],
    *,
    fps: float,
    size: Sequence[int] | None = None,
    cameras: int | None = None,
    look_ahead: float = DEFAULT_LOOK_AHEAD,
    max_crop_size: int = DEFAULT_MAX_CROP_SIZE,
    padding: int = DEFAULT_PADDING,
    config: Config | Mapping[str, Any] | None = None,
    box_format: BoxFormat = "xyxy",
    normalized: bool = False,
    min_score: float | None = None,
    classes: Collection[int] | None = None,
    **camera_settings: Any,
) -> Iterator[VideoPlan]:
    """Plans a video's frames with a steady virtual camera, one ``VideoPlan`` a frame, in order.

    ``frames`` is any iterable of mappings, read lazily and at most ``ceil(look_ahead * fps) +
    1`` frames ahead: "width", "height", "boxes" (as ``plan`` takes them: rows of 4 numbers,
    a fifth a score, a sixth a class), optionally "ids" (a tracker's track of each box, used as
    the people's identities), "cut": true (the frame starts a shot, known from the pixels) and
    any fields of the frame's own, kept in its plan. A new "sequence" value or image size starts
    a shot too. ``fps`` is the frame rate; ``size=(width, height)`` the output's size, whose
    aspect ratio every crop then has at whole pixels; ``cameras=1`` keeps one crop, following
    the group of the most confirmed people, a change of subject cut to. Looking ahead, who each
    crop follows is decided seeing up to four seconds of the look-ahead (as far as four seconds
    are left; at least one, or a quarter of a look-ahead under four), and each crop's path is
    solved over the rest (SciPy's HiGHS); ``look_ahead=0`` plans as ``Stabilizer`` does. The
    box options are those of ``plan``; ``camera_settings`` are the fields of ``VideoSettings``
    (``dead_zone``, ``max_speed``, ...). Bad settings raise ``ValueError`` at once
    (``TypeError`` for an unknown one); a frame that cannot be planned raises ``SceneError``
    naming its index, after the plans before it.
    """
    layer = _Layer(
        fps=fps,
        size=size,
        cameras=cameras,
        look_ahead=look_ahead,
        max_crop_size=max_crop_size,
        padding=padding,
        config=config,
        box_format=box_format,
        normalized=normalized,
        min_score=min_score,
        classes=classes,
        settings=_settings_of(camera_settings),
    )
    return _planned(layer, frames)


def _planned(layer: _Layer, frames: Iterable[Mapping[str, Any]]) -> Iterator[VideoPlan]:
    pipeline = _Pipeline(layer)
    failure: SceneError | None = None
    for scene in frames:
        try:
            frame = layer.read(scene)
        except SceneError as e:
            # Raised once the frames before it are planned.
            failure = SceneError(f"frame {layer.count}: {e}")
            break
        yield from pipeline.push(frame)
    yield from pipeline.finish()
    if failure is not None:
        raise failure

"""Video plans: frames in, tracks and the camera between, one ``VideoPlan`` a frame out.

``Stabilizer`` is the live form (each frame planned as it comes); ``plan_video`` looks a
bounded number of frames ahead, so that crops move before people get somewhere, new people are
known to be real from the frame they appear, and a cut is marked on its own frame.
"""

from __future__ import annotations

import math
from collections import deque
from collections.abc import Collection, Iterable, Iterator, Mapping, Sequence
from dataclasses import dataclass, field, fields, replace
from typing import Any

from _kavrelin_backend import BBox, Config

from ..batch import scene_job
from ..boxes import BoxFormat, Rect
from ..pixels import members_shown, pixel_rect, shown_part
from ..planning import (
    CONFIG_FIELDS,
    DEFAULT_MAX_CROP_SIZE,
    DEFAULT_PADDING,
    LeftOut,
    Plan,
    SceneError,
    _why_left_out,
    as_given,
    make_config,
    plan_boxes,
)
from .camera import Camera, CameraSettings, Pixels, View, union
from .tracks import FrameTracks, Tracker

# Fields of a frame that the layer reads; the rest are the frame's own, kept in its plan.
READ_FIELDS = frozenset({"ids", "cut"})


@dataclass(frozen=True)
class VideoSettings(CameraSettings):
    """How people are tracked and crops move (see ``CameraSettings`` for the camera's part):
    a track is confirmed once seen on ``confirm_frames`` frames, and lives ``coast_time``
    seconds unseen."""

    confirm_frames: int = 5
    coast_time: float = 0.5

    def check(self) -> None:
        super().check()
        if isinstance(self.confirm_frames, bool) or not isinstance(self.confirm_frames, int) \
                or self.confirm_frames < 1:
            raise ValueError(f"confirm_frames must be a whole number, 1 or more, not {self.confirm_frames!r}")
        if isinstance(self.coast_time, bool) or not isinstance(self.coast_time, (int, float)) \
                or not 0 <= self.coast_time < math.inf:
            raise ValueError(f"coast_time must be a finite number, 0 or more, not {self.coast_time!r}")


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

    def __init__(self, *, fps: float, size: Sequence[int] | None, cameras: int | None,
                 look_ahead: float, max_crop_size: int, padding: int,
                 config: Config | Mapping[str, Any] | None, box_format: BoxFormat, normalized: bool,
                 min_score: float | None, classes: Collection[int] | None,
                 settings: Mapping[str, Any]) -> None:
        self.settings = VideoSettings(fps=fps, **settings)
        self.settings.check()
        if cameras not in (None, 1):
            raise ValueError(f"cameras is 1 or None (as many as the people need), not {cameras!r}")
        if isinstance(look_ahead, bool) or not isinstance(look_ahead, (int, float)) \
                or not 0 <= look_ahead < math.inf:
            raise ValueError(f"look_ahead must be a finite number of seconds, 0 or more, not {look_ahead!r}")
        self.aspect = _size(size)
        self.cameras = cameras
        self.ahead = math.ceil(look_ahead * fps)
        self.read_options: dict[str, Any] = {"max_crop_size": max_crop_size, "padding": padding, "config": config,
                             "box_format": box_format, "normalized": normalized,
                             "min_score": min_score, "classes": classes}
        base = make_config(config)
        values = {name: getattr(base, name) for name in CONFIG_FIELDS}
        if self.aspect is not None:
            values.update(enable_aspect_ratio_fix=True, target_aspect_ratio=self.aspect)
        self.config_values = values
        self.tracker = Tracker(self.settings.confirm_frames, round(self.settings.coast_time * fps),
                               keep_frames=self.ahead)
        self.camera = Camera(self.settings, self.aspect, self._goal_of, looks_ahead=look_ahead > 0)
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
        job = scene_job(scene, **self.read_options, doubts_found=[])
        width, height, rows, max_crop_size, padding, config, own, kept, dropped = job
        rects = [tuple(map(float, r)) for r in rows]
        ids = scene.get("ids")
        if ids is not None:
            given = len(kept) + len(dropped) if kept is not None else len(rows)
            if not isinstance(ids, (list, tuple)) or len(ids) != given or not all(
                    isinstance(i, int) and not isinstance(i, bool) and i >= 0 for i in ids):
                raise SceneError(f"ids must be one whole number, 0 or more, a box ({given}), not {ids!r}")
            if len(set(ids)) != len(ids):
                raise SceneError("ids must name each box's own track: an id is given twice")
            ids = [ids[i] for i in kept] if kept is not None else list(ids)
        cut = scene.get("cut", False)
        if not isinstance(cut, bool):
            raise SceneError(f"cut is true or false, not {cut!r}")
        shape = (own.get("sequence"), width, height)
        fresh = cut or shape != self._shape
        engine = (max_crop_size, padding, tuple(sorted(config.items())))
        tracks = self.tracker.update(self.count, rects, ids, fresh=fresh)  # type: ignore[arg-type]
        self._shape = shape
        frame = _Frame(self.count, width, height, rects, kept, dropped,  # type: ignore[arg-type]
                       {k: v for k, v in own.items() if k not in READ_FIELDS}, tracks, engine)
        self.count += 1
        return frame

    # -- the engine's view of the confirmed people

    def _engine(self, frame: _Frame) -> tuple[int, int, Config]:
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
                fitting = min(frame.width, frame.height * self.aspect, frame.height,
                              frame.width / self.aspect)
                max_crop_size = min(max_crop_size, max(1, math.floor(fitting)))
            known = (max_crop_size, padding, make_config(values))
            self._engines[key] = known
        return known

    def _crops(self, frame: _Frame, boxes: Sequence[Rect]) -> list[Pixels]:
        max_crop_size, padding, config = self._engine(frame)
        plan = plan_boxes([BBox(*b) for b in boxes], frame.width, frame.height, max_crop_size, padding, config)
        return [pixel_rect(c, frame.width, frame.height) for c in plan.crops
                if not any(math.isnan(v) for v in c)]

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
        view = View(frame.width, frame.height, people, groups, goals, frame.tracks.cut)
        object.__setattr__(view, "_frame", frame)
        frame.view, frame.view_key = view, key
        return view

    def _goal_of(self, view: View, people: frozenset[int]) -> Rect | None:
        for group, goal in zip(view.groups, view.goals):
            if group == people:
                return goal
        frame: _Frame = view._frame  # type: ignore[attr-defined]
        result: Rect | None = None
        for crop in self._crops(frame, [view.people[i] for i in sorted(people)]):
            result = union(result, tuple(map(float, crop)))  # type: ignore[arg-type]
        return result

    # -- planning

    def plan(self, frame: _Frame, future: Sequence[_Frame]) -> VideoPlan:
        known = frame.index + len(future) if self.camera.looks_ahead else frame.index
        view = self.view(frame, max(known, frame.index))
        # A cut found one frame late (live) starts afresh on the frame after it.
        late = self._last_out is not None and self._last_out.tracks.cut and not self._last_out_cut
        if late and not view.cut:
            view = replace(view, cut=True)
            object.__setattr__(view, "_frame", frame)
        coming = []
        for later in future:
            if later.tracks.cut:
                break
            coming.append(self.view(later, known))
        shot = self.camera.step(view, coming)
        self._last_out, self._last_out_cut = frame, view.cut
        crops, ids, snap = shot.crops, shot.crop_ids, shot.snap
        if self.cameras == 1:
            crops, ids, snap = self._one_camera(view, crops, ids)
        return self._result(frame, crops, ids, view.cut, snap)

    def _one_camera(self, view: View, crops: tuple[Pixels, ...],
                    ids: tuple[int, ...]) -> tuple[tuple[Pixels, ...], tuple[int, ...], bool]:
        """The one crop shown: the camera plans a crop for every group, and one camera follows
        the crop that frames the most confirmed people. It stays with that crop while it lasts
        until another has framed more people for the hold time: a choice made afresh on each
        frame would flick between groups of the same size and jump with every dropout. Where the
        crop shown moves an edge further than the speed limit (going over to another crop, or
        its own snap), that is a snap of the one camera."""
        if not crops:
            self._followed, self._last_crop, self._better_frames = None, None, 0
            return (), (), False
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
        # A snap of the one camera: the crop shown moved an edge further than the speed limit
        # allows (another crop's snap is not shown).
        last, shown = self._last_crop, crops[chosen]
        jumped = (last is not None and not view.cut
                  and max(abs(a - b) for a, b in zip(shown, last)) > self.camera.speed + 1)
        self._followed, self._last_crop = ids[chosen], shown
        return (shown,), (ids[chosen],), jumped

    def _result(self, frame: _Frame, crops: tuple[Pixels, ...], ids: tuple[int, ...], cut: bool,
                snap: bool) -> VideoPlan:
        rects: tuple[Rect, ...] = tuple((float(a), float(b), float(c), float(d)) for a, b, c, d in crops)
        members = members_shown(crops, frame.rows, frame.width, frame.height)
        framed = {i for m in members for i in m}
        left_out = tuple(LeftOut(i, _why_left_out(b, frame.width, frame.height))
                         for i, b in enumerate(frame.rows) if i not in framed)
        plan = as_given(Plan(frame.width, frame.height, rects, members, left_out, frame.own),
                        frame.kept, frame.dropped)
        given = len(frame.kept) + len(frame.dropped) if frame.kept is not None else len(frame.rows)
        tracks = [-1] * given
        confirmed = [False] * given
        for i, ident in enumerate(frame.tracks.tracks):
            j = frame.kept[i] if frame.kept is not None else i
            tracks[j] = ident
            at = self.tracker.confirmed_at.get(ident) if ident >= 0 else None
            confirmed[j] = at is not None and at <= frame.index + (self.ahead if self.camera.looks_ahead else 0)
        return VideoPlan(crops, ids, plan.members, cut, snap, tuple(tracks), tuple(confirmed), plan)


def _holds(crop: Pixels, box: Rect) -> bool:
    return (crop[0] <= math.floor(box[0]) and crop[1] <= math.floor(box[1])
            and math.ceil(box[2]) <= crop[2] and math.ceil(box[3]) <= crop[3])


def _settings_of(camera_settings: Mapping[str, Any]) -> dict[str, Any]:
    names = {f.name for f in fields(VideoSettings)} - {"fps"}
    unknown = sorted(set(camera_settings) - names)
    if unknown:
        raise TypeError(f"unknown setting {unknown[0]!r}; the settings are {', '.join(sorted(names))}")
    return dict(camera_settings)


class Stabilizer:
    """Video plans one frame at a time, for live use: ``update`` sees only the frames so far.

    The arguments are those of ``plan_video`` less the look-ahead. The same frames give the
    same plans. A cut that the frame does not mark (``"cut": true``) is known one frame late
    here, and the crops start afresh on the frame after it.
    """

    def __init__(
        self,
        *,
        fps: float,
        size: Sequence[int] | None = None,
        cameras: int | None = None,
        max_crop_size: int = DEFAULT_MAX_CROP_SIZE,
        padding: int = DEFAULT_PADDING,
        config: Config | Mapping[str, Any] | None = None,
        box_format: BoxFormat = "xyxy",
        normalized: bool = False,
        min_score: float | None = None,
        classes: Collection[int] | None = None,
        **camera_settings: Any,
    ) -> None:
        self._layer = _Layer(fps=fps, size=size, cameras=cameras, look_ahead=0, max_crop_size=max_crop_size,
                             padding=padding, config=config, box_format=box_format, normalized=normalized,
                             min_score=min_score, classes=classes, settings=_settings_of(camera_settings))

    @property
    def crop_ids(self) -> tuple[int, ...]:
        """The ids of the crops of the last plan."""
        return self._last.crop_ids if hasattr(self, "_last") else ()

    def update(self, frame: Mapping[str, Any]) -> VideoPlan:
        """The plan of the next frame. Raises ``SceneError`` for a frame that cannot be
        planned, leaving the state as it was."""
        read = self._layer.read(frame)
        self._last = self._layer.plan(read, ())
        return self._last


def plan_video(
    frames: Iterable[Mapping[str, Any]],
    *,
    fps: float,
    size: Sequence[int] | None = None,
    cameras: int | None = None,
    look_ahead: float = 1.0,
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
    the group of the most confirmed people. The box options are those of ``plan``;
    ``camera_settings`` are the fields of ``VideoSettings`` (``dead_zone``, ``max_speed``, ...).
    Bad settings raise ``ValueError`` at once (``TypeError`` for an unknown one); a frame that
    cannot be planned raises ``SceneError`` naming its index, after the plans before it.
    """
    layer = _Layer(fps=fps, size=size, cameras=cameras, look_ahead=look_ahead, max_crop_size=max_crop_size,
                   padding=padding, config=config, box_format=box_format, normalized=normalized,
                   min_score=min_score, classes=classes, settings=_settings_of(camera_settings))
    return _planned(layer, frames)


def _planned(layer: _Layer, frames: Iterable[Mapping[str, Any]]) -> Iterator[VideoPlan]:
    window = layer.ahead + 1
    pending: deque[_Frame] = deque()
    source = iter(frames)
    done = False
    failure: SceneError | None = None
    while True:
        while not done and len(pending) < window:
            scene = next(source, None)
            if scene is None:
                done = True
                break
            try:
                pending.append(layer.read(scene))
            except SceneError as e:
                # Raised once the frames before it are planned.
                failure, done = SceneError(f"frame {layer.count}: {e}"), True
        if not pending:
            if failure is not None:
                raise failure
            return
        frame = pending.popleft()
        yield layer.plan(frame, list(pending))

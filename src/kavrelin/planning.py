"""Plans as data: ``plan()`` and the ``Plan`` it returns."""

from __future__ import annotations

import json
import math
import numbers
import struct
from collections.abc import Collection, Iterable, Mapping, Sequence
from dataclasses import dataclass, field, replace
from operator import index
from types import MappingProxyType
from typing import Any, Final, SupportsFloat, SupportsIndex, TypeAlias

from _kavrelin_backend import BBox, Config, KavrelinEngine

from .boxes import Rect as Rect  # re-exported: the package's modules take them from here
from .boxes import SceneError as SceneError
from .boxes import SceneWarning as SceneWarning
from . import _fast
from .boxes import (
    BoxFormat,
    Boxes,
    Given,
    describe,
    doubt_messages,
    number,
    read_and_doubt,
    read_boxes,
    warn_doubts,
)
from .pixels import PixelRect, Policy, members_shown, pixel_rect, shown_part

# An image size or engine setting: an int, anything with __index__ (numpy's integers), or a
# float with no fractional part.
Size: TypeAlias = SupportsIndex | SupportsFloat

CONFIG_FIELDS: Final = (
    "w_diou",
    "w_expansion",
    "crop_count_penalty",
    "nms_threshold",
    "enable_aspect_ratio_fix",
    "target_aspect_ratio",
)
# The keys that planning reads from a scene and writes into a plan record; every other key of a
# scene (an image name, a sequence, a frame, an id) is the scene's own and travels with its plan.
SCENE_KEYS: Final = frozenset({"width", "height", "boxes", "max_crop_size", "padding", "config"})
PLAN_KEYS: Final = frozenset({"width", "height", "crops", "members", "left_out", "dropped",
                              "line"})
DEFAULT_MAX_CROP_SIZE: Final = 1280
DEFAULT_PADDING: Final = 30
INT32_MIN: Final = -(2**31)
INT32_MAX: Final = 2**31 - 1

# Why a person box lies wholly inside no crop.
NAN_COORDINATE: Final = "has a NaN coordinate"
OUTSIDE_IMAGE: Final = "lies wholly outside the image"
IN_NO_SINGLE_CROP: Final = "lies in no single crop"
# The reasons as kavrelin._fast numbers them.
_REASONS: Final = (NAN_COORDINATE, OUTSIDE_IMAGE, IN_NO_SINGLE_CROP)


@dataclass(frozen=True)
class LeftOut:
    """A person box that lies wholly inside no crop, and why."""

    index: int
    reason: str


@dataclass(frozen=True)
class Plan:
    """The crops of one image, and which people each one frames.

    ``crops`` are exactly the engine's crops, each coordinate a float32 value held by a Python
    float; ``pixel_crops`` are the same crops at whole pixels. ``members[k]`` lists the person
    boxes that crop k shows whole: everything of the person that the image shows, rounded
    outward to pixels, lies inside ``pixel_crops[k]``; a person can be in several crops.
    ``left_out`` lists the person boxes that no crop shows whole, and ``dropped`` those that
    the score and class filters took out; every index is that of the box as given. ``fields`` holds the scene's
    own fields (an image name, a frame number, an id), read-only, carried from scene to plan.
    Coordinates are those of the upright image.
    """

    width: int
    height: int
    crops: tuple[Rect, ...]
    members: tuple[tuple[int, ...], ...]
    left_out: tuple[LeftOut, ...]
    fields: Mapping[str, Any] = field(default_factory=lambda: _frozen({}), hash=False)
    dropped: tuple[int, ...] = ()

    def __post_init__(self) -> None:
        if not isinstance(self.fields, MappingProxyType):
            object.__setattr__(self, "fields", _frozen(self.fields))

    def __reduce__(self) -> tuple[Any, ...]:
        # A read-only mapping view does not pickle; plans cross process boundaries in batches.
        return (Plan, (self.width, self.height, self.crops, self.members, self.left_out,
                       dict(self.fields), self.dropped))

    @property
    def pixel_crops(self) -> tuple[PixelRect, ...]:
        """Each crop as whole pixels ``(x1, y1, x2, y2)``, rounded outward, moved inside the
        image keeping its size where the image is large enough and clipped to it where not
        (``pixel_rect`` with the "shift" policy)."""
        return self.pixel_crops_by("shift")

    def pixel_crops_by(self, policy: Policy) -> tuple[PixelRect, ...]:
        """Each crop as whole pixels by ``policy``: "shift" (as ``pixel_crops``) or "pad",
        which keeps the part outside the image, to be filled when cut."""
        return tuple(pixel_rect(c, self.width, self.height, policy) for c in self.crops)

    def to_dict(self) -> dict[str, Any]:
        """Plain data that ``json.dumps`` writes as standard JSON (see ``to_json``): the scene's
        own fields, then the plan's."""
        return {**self.fields, **_plan_values(self)}

    @classmethod
    def from_dict(cls, data: Mapping[str, Any]) -> Plan:
        try:
            return cls(
                width=int(data["width"]),
                height=int(data["height"]),
                crops=tuple(_rect(crop) for crop in data["crops"]),
                members=tuple(tuple(int(i) for i in m) for m in data["members"]),
                left_out=tuple(LeftOut(int(o["index"]), str(o["reason"])) for o in data["left_out"]),
                fields=scene_fields(data),
                dropped=tuple(int(i) for i in data.get("dropped", ())),
            )
        except (KeyError, TypeError, ValueError, AttributeError) as e:
            raise ValueError(f"not a plan: {e!r}") from None

    def to_json(self) -> str:
        """Standard JSON: a NaN or infinite coordinate is written as the string "NaN",
        "Infinity" or "-Infinity", and every finite one exactly (it reads back to the same
        float)."""
        return JSON_ENCODER.encode(self.to_dict())

    @classmethod
    def from_json(cls, text: str) -> Plan:
        return cls.from_dict(json.loads(text))


def _plan_values(plan: Plan) -> dict[str, Any]:
    """What ``Plan.to_dict`` writes after the scene's own fields."""
    return {
        "width": plan.width,
        "height": plan.height,
        "crops": [[_shortest(v) for v in crop]
                  if math.isfinite(crop[0] + crop[1] + crop[2] + crop[3])
                  else [_number_to_json(_shortest(v)) for v in crop]
                  for crop in plan.crops],
        "members": [list(m) for m in plan.members],
        "left_out": [{"index": o.index, "reason": o.reason} for o in plan.left_out],
        "dropped": list(plan.dropped),
    }


_shortest = _fast.shortest_float32  # as shortest_float32, without the call through it


def _frozen(fields: Mapping[str, Any]) -> Mapping[str, Any]:
    return MappingProxyType(dict(fields))


def scene_fields(scene: Mapping[str, Any]) -> dict[str, Any]:
    """The scene's own fields: every key that planning neither reads nor writes."""
    return {k: v for k, v in scene.items() if k not in SCENE_KEYS and k not in PLAN_KEYS}


_FLOAT32: Final = struct.Struct("<f")


def shortest_float32(v: float) -> float:
    """The float that prints as the shortest decimal reading back to the float32 value ``v``:
    430.4 for 430.3999938964844. Read back as a float (as every JSON reader does) and rounded
    to float32 (as ``Plan.from_dict`` does), it gives ``v``'s bits again. A value that is no
    float32 (a plan made by hand), NaN or an infinity is returned as it is."""
    return _fast.shortest_float32(v)


def to_float32(v: float) -> float:
    """``v`` rounded to the nearest float32 (as the engine holds coordinates), where one is
    near: NaN, the infinities and values past the float32 range stay as they are."""
    try:
        return _FLOAT32.unpack(_FLOAT32.pack(v))[0]  # type: ignore[no-any-return]
    except OverflowError:
        return v


def _number_to_json(v: float) -> float | str:
    if math.isnan(v):
        return "NaN"
    if math.isinf(v):
        return "Infinity" if v > 0 else "-Infinity"
    return v


# Standard JSON only (no NaN or Infinity, which to_dict writes as strings); one encoder for all,
# where json.dumps with an option makes a new one each call.
JSON_ENCODER: Final = json.JSONEncoder(allow_nan=False)
_NON_FINITE: Final = {"NaN": math.nan, "Infinity": math.inf, "-Infinity": -math.inf}
_number_from_json = number


def _rect(values: Iterable[object]) -> Rect:
    items = list(values)
    if len(items) != 4:
        raise ValueError(f"a box has 4 numbers (x1, y1, x2, y2), not {len(items)}")
    # A plan's crops are float32 values, written as their shortest decimals: rounded back here.
    x1, y1, x2, y2 = (to_float32(_number_from_json(v)) for v in items)
    return (x1, y1, x2, y2)


# The engine copies a Config when it is called, so one shared default serves every plan; it is
# never handed out to be changed.
_DEFAULT_CONFIG: Final = Config()


def _config_values(config: Config) -> tuple[float, float, float, float, bool, float]:
    return (config.w_diou, config.w_expansion, config.crop_count_penalty, config.nms_threshold,
            config.enable_aspect_ratio_fix, config.target_aspect_ratio)


_DEFAULT_CONFIG_VALUES: Final = _config_values(_DEFAULT_CONFIG)


def make_config(config: Config | Mapping[str, Any] | None) -> Config:
    """A ``Config`` from None (the defaults), a ``Config`` (used as it is) or a mapping of field
    names to values (set over the defaults)."""
    if config is None:
        return _DEFAULT_CONFIG
    if isinstance(config, Config):
        return config
    if not isinstance(config, Mapping):
        raise TypeError(f"config must be a Config or a mapping of its fields, not {type(config).__name__}")
    cfg = Config()
    for name, value in config.items():
        if name not in CONFIG_FIELDS:
            raise SceneError(
                f"unknown Config field {name!r}; valid fields: {', '.join(CONFIG_FIELDS)}"
            )
        if name == "enable_aspect_ratio_fix":
            if not isinstance(value, bool):
                raise SceneError(f"Config field {name!r} must be true or false, not {describe(value)}")
        elif isinstance(value, str) and value in _NON_FINITE:
            value = _NON_FINITE[value]
        elif isinstance(value, bool) or not isinstance(value, numbers.Real):
            raise SceneError(f"Config field {name!r} must be a number, not {describe(value)}")
        setattr(cfg, name, value)
    return cfg


def image_size(value: object, name: str, minimum: int = INT32_MIN) -> int:
    """An int32 image size or engine setting: an int, anything with ``__index__`` (numpy's
    integers), or a float with no fractional part (1920.0, numpy's float32 among them)."""
    if type(value) is not int:
        value = _whole_number(value, name)
    if not INT32_MIN <= value <= INT32_MAX:
        raise SceneError(f"{name} {value} is outside the 32-bit range")
    if value < minimum:
        raise SceneError(f"{name} must be at least {minimum}, not {value}")
    return value


def _whole_number(value: object, name: str) -> int:
    if isinstance(value, bool) or type(value).__name__ in ("bool", "bool_"):
        raise SceneError(f"{name} must be an integer, not {describe(value)}")
    if hasattr(type(value), "__index__"):
        return index(value)  # type: ignore[arg-type]
    if isinstance(value, numbers.Real):
        as_float = float(value)
        if as_float.is_integer():
            return int(as_float)
        raise SceneError(f"{name} must be a whole number, not {describe(value)}")
    raise SceneError(f"{name} must be an integer, not {describe(value)}")


def person_boxes(boxes: object) -> list[BBox]:
    """``BBox`` objects from any form of boxes that ``plan`` takes, in xyxy pixels."""
    return read_boxes(boxes, 1, 1).bboxes()


def _why_left_out(box: Rect, width: int, height: int) -> str:
    if any(math.isnan(v) for v in box):
        return NAN_COORDINATE
    if shown_part(box, width, height) is None:
        return OUTSIDE_IMAGE
    return IN_NO_SINGLE_CROP


def frame(boxes: Sequence[BBox], rects: Sequence[Rect], width: int,
          height: int) -> tuple[tuple[tuple[int, ...], ...], tuple[LeftOut, ...]]:
    """Which person boxes each crop frames, and the boxes that none does, with the reason."""
    people = [(b.x1, b.y1, b.x2, b.y2) for b in boxes]
    # Membership is judged at whole pixels, on what the image shows: the float test would leave
    # out a person 3 px past the image's edge, or one whose box a crop misses by float rounding.
    members = members_shown([pixel_rect(r, width, height) for r in rects], people, width, height)
    framed = {i for m in members for i in m}
    left_out = tuple(
        LeftOut(i, _why_left_out(b, width, height)) for i, b in enumerate(people) if i not in framed
    )
    return members, left_out


def plan_boxes(
    boxes: Sequence[BBox], width: int, height: int, max_crop_size: int, padding: int, config: Config,
    fields: Mapping[str, Any] | None = None,
) -> Plan:
    """The plan of boxes already converted; ``plan()`` is the checking front door. A box with
    a NaN coordinate is left out before planning: the engine would still plan it, and the crops
    of the others would move for it."""
    nan = [i for i, b in enumerate(boxes) if b.x1 != b.x1 or b.y1 != b.y1 or b.x2 != b.x2
           or b.y2 != b.y2]
    if nan:
        unknown = set(nan)
        kept = [i for i in range(len(boxes)) if i not in unknown]
        rest = plan_boxes([boxes[i] for i in kept], width, height, max_crop_size, padding,
                          config, fields)
        out = [LeftOut(kept[o.index], o.reason) for o in rest.left_out]
        out += [LeftOut(i, NAN_COORDINATE) for i in nan]
        return replace(rest, members=tuple(tuple(kept[i] for i in m) for m in rest.members),
                       left_out=tuple(sorted(out, key=lambda o: o.index)))
    crops = KavrelinEngine(max_crop_size, padding).cluster_and_crop(boxes, width, height, config)
    rects = tuple([(c.x1, c.y1, c.x2, c.y2) for c in crops])
    members, left_out = frame(boxes, rects, width, height)
    return Plan(width, height, rects, members, left_out, fields or {})


def plan_plain(boxes: Sequence[Any], width: int, height: int, max_crop_size: int, padding: int,
               config: Config, fields: Mapping[str, Any] | None = None
               ) -> tuple[Plan, list[str]] | None:
    """The plan of boxes given as a list or tuple of ``BBox`` objects and rows of 4 plain ints
    and floats, with the doubts about them, in one native call: the same plan, bit for bit, and the same doubts as
    ``read_and_doubt`` and ``plan_given`` give. None for any other boxes, which take that way."""
    values = _DEFAULT_CONFIG_VALUES if config is _DEFAULT_CONFIG else _config_values(config)
    done = _fast.plan_rows(boxes, width, height, max_crop_size, padding, values)
    if done is None:
        return None
    crops, members, left_out, (fractions, inverted, outside) = done
    found = doubt_messages(len(boxes), fractions, inverted, outside, width, height)
    nan = [i for i, reason in left_out if reason == 0]
    if nan:
        # Boxes with a NaN coordinate are left out before planning, as plan_boxes does: the
        # others are planned again without them.
        unknown = set(nan)
        kept = [i for i in range(len(boxes)) if i not in unknown]
        rest = _fast.plan_rows([boxes[i] for i in kept], width, height, max_crop_size, padding,
                               values)
        assert rest is not None
        crops = rest[0]
        members = tuple(tuple(kept[i] for i in m) for m in rest[1])
        left_out = tuple(sorted([(kept[i], reason) for i, reason in rest[2]]
                                + [(i, 0) for i in nan]))
    left = tuple([LeftOut(i, _REASONS[reason]) for i, reason in left_out])
    return Plan(width, height, crops, members, left, fields or {}), found


def as_given(plan: Plan, kept: Sequence[int] | None, dropped: tuple[int, ...]) -> Plan:
    """The plan of the boxes that the filters kept, renumbered to the boxes as given."""
    if kept is None:
        return plan
    return replace(
        plan,
        members=tuple(tuple(kept[i] for i in m) for m in plan.members),
        left_out=tuple(LeftOut(kept[o.index], o.reason) for o in plan.left_out),
        dropped=dropped,
    )


def plan_given(given: Given, width: int, height: int, max_crop_size: int, padding: int,
               config: Config, fields: Mapping[str, Any] | None = None) -> Plan:
    return as_given(plan_boxes(given.bboxes(), width, height, max_crop_size, padding, config,
                               fields), given.kept, given.dropped)


def plan(
    boxes: Boxes,
    width: Size,
    height: Size,
    *,
    max_crop_size: Size = DEFAULT_MAX_CROP_SIZE,
    padding: Size = DEFAULT_PADDING,
    config: Config | Mapping[str, Any] | None = None,
    box_format: BoxFormat = "xyxy",
    normalized: bool = False,
    min_score: float | None = None,
    classes: Collection[int] | None = None,
) -> Plan:
    """Plans the crops of one image.

    ``boxes`` is a sequence of ``BBox``, a sequence of (x1, y1, x2, y2) rows (a fifth number is
    a score, a sixth a class), one such row alone, an (N, 4), (N, 5) or (N, 6) array, or a
    detections record with ``.xyxy`` and, where present, ``.confidence`` and ``.class_id``.
    ``box_format`` says how the four numbers read ("xyxy", "xywh" or "cxcywh"), and
    ``normalized`` that they are fractions of the image's width and height. ``min_score`` and
    ``classes`` keep only the boxes with a score of at least that and a class among those;
    the plan's indices refer to the boxes as given and its ``dropped`` lists those taken out.
    ``config`` is a ``Config``, a mapping of its field names, or None for the defaults. The
    crops are exactly those of ``KavrelinEngine(max_crop_size, padding).cluster_and_crop`` on
    the converted boxes. Raises ``SceneError`` (a ValueError) for boxes or settings it cannot
    use, and warns with ``SceneWarning`` where the boxes look like a mistake.
    """
    w = image_size(width, "width", 1)
    h = image_size(height, "height", 1)
    if (isinstance(boxes, (list, tuple)) and box_format == "xyxy" and not normalized and min_score is None
            and classes is None):
        try:
            settings = (image_size(max_crop_size, "max_crop_size"), image_size(padding, "padding"),
                        make_config(config))
        except Exception:
            pass  # raised again below, after what the boxes would raise first
        else:
            done = plan_plain(boxes, w, h, *settings)
            if done is not None:
                warn_doubts(done[1])
                return done[0]
    given, found = read_and_doubt(boxes, w, h, box_format=box_format, normalized=normalized,
                                  min_score=min_score, classes=classes)
    warn_doubts(found)
    return plan_given(given, w, h, image_size(max_crop_size, "max_crop_size"),
                      image_size(padding, "padding"), make_config(config))

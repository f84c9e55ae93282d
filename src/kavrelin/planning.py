"""Plans as data: ``plan()`` and the ``Plan`` it returns."""

from __future__ import annotations

import json
import math
import numbers
from collections.abc import Iterable, Mapping, Sequence
from dataclasses import dataclass, field
from types import MappingProxyType
from typing import Any, Final, TypeAlias

from _kavrelin_backend import BBox, Config, KavrelinEngine

from .pixels import PixelRect, Policy, members_shown, pixel_rect, shown_part

Rect: TypeAlias = tuple[float, float, float, float]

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
PLAN_KEYS: Final = frozenset({"width", "height", "crops", "members", "left_out", "line"})
DEFAULT_MAX_CROP_SIZE: Final = 1280
DEFAULT_PADDING: Final = 30
INT32_MIN: Final = -(2**31)
INT32_MAX: Final = 2**31 - 1

# Why a person box lies wholly inside no crop.
NAN_COORDINATE: Final = "has a NaN coordinate"
OUTSIDE_IMAGE: Final = "reaches outside the image"
IN_NO_SINGLE_CROP: Final = "lies in no single crop"


class SceneError(ValueError):
    """A scene, its boxes or its settings cannot be planned as given."""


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
    ``left_out`` lists the person boxes that no crop shows whole. ``fields`` holds the scene's
    own fields (an image name, a frame number, an id), read-only, carried from scene to plan.
    Coordinates are those of the upright image.
    """

    width: int
    height: int
    crops: tuple[Rect, ...]
    members: tuple[tuple[int, ...], ...]
    left_out: tuple[LeftOut, ...]
    fields: Mapping[str, Any] = field(default_factory=lambda: _frozen({}), hash=False)

    def __post_init__(self) -> None:
        if not isinstance(self.fields, MappingProxyType):
            object.__setattr__(self, "fields", _frozen(self.fields))

    def __reduce__(self) -> tuple[Any, ...]:
        # A read-only mapping view does not pickle; plans cross process boundaries in batches.
        return (Plan, (self.width, self.height, self.crops, self.members, self.left_out,
                       dict(self.fields)))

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
        return {
            **self.fields,
            "width": self.width,
            "height": self.height,
            "crops": [[_number_to_json(v) for v in crop] for crop in self.crops],
            "members": [list(m) for m in self.members],
            "left_out": [{"index": o.index, "reason": o.reason} for o in self.left_out],
        }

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
            )
        except (KeyError, TypeError, ValueError) as e:
            raise ValueError(f"not a plan: {e!r}") from None

    def to_json(self) -> str:
        """Standard JSON: a NaN or infinite coordinate is written as the string "NaN",
        "Infinity" or "-Infinity", and every finite one exactly (it reads back to the same
        float)."""
        return json.dumps(self.to_dict(), allow_nan=False)

    @classmethod
    def from_json(cls, text: str) -> Plan:
        return cls.from_dict(json.loads(text))


def _frozen(fields: Mapping[str, Any]) -> Mapping[str, Any]:
    return MappingProxyType(dict(fields))


def scene_fields(scene: Mapping[str, Any]) -> dict[str, Any]:
    """The scene's own fields: every key that planning neither reads nor writes."""
    return {k: v for k, v in scene.items() if k not in SCENE_KEYS and k not in PLAN_KEYS}


def _number_to_json(v: float) -> float | str:
    if math.isnan(v):
        return "NaN"
    if math.isinf(v):
        return "Infinity" if v > 0 else "-Infinity"
    return v


_NON_FINITE: Final = {"NaN": math.nan, "Infinity": math.inf, "-Infinity": -math.inf}


def _number_from_json(v: object) -> float:
    """A coordinate: any real number (numpy's scalars included), or one of the strings that
    ``to_json`` writes for the non-finite ones."""
    if type(v) is float or type(v) is int:  # the common case, ahead of the slower ABC check
        return float(v)
    if isinstance(v, str):
        if v in _NON_FINITE:
            return _NON_FINITE[v]
        raise ValueError(f"{v!r} is not a number")
    if isinstance(v, bool) or not isinstance(v, numbers.Real):
        raise ValueError(f"{v!r} is not a number")
    return float(v)


def _rect(values: Iterable[object]) -> Rect:
    items = list(values)
    if len(items) != 4:
        raise ValueError(f"a box has 4 numbers (x1, y1, x2, y2), not {len(items)}")
    x1, y1, x2, y2 = (_number_from_json(v) for v in items)
    return (x1, y1, x2, y2)


def make_config(config: Config | Mapping[str, Any] | None) -> Config:
    """A ``Config`` from None (the defaults), a ``Config`` (used as it is) or a mapping of field
    names to values (set over the defaults)."""
    if config is None:
        return Config()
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
                raise SceneError(f"Config field {name!r} must be true or false, not {value!r}")
        elif isinstance(value, str) and value in _NON_FINITE:
            value = _NON_FINITE[value]
        elif isinstance(value, bool) or not isinstance(value, numbers.Real):
            raise SceneError(f"Config field {name!r} must be a number, not {value!r}")
        setattr(cfg, name, value)
    return cfg


def image_size(value: object, name: str) -> int:
    """An int32 image size or engine setting; an integral float (1920.0) is taken as its int."""
    if isinstance(value, float) and value.is_integer():
        value = int(value)
    if isinstance(value, bool) or not isinstance(value, int):
        raise SceneError(f"{name} must be an integer, not {value!r}")
    if not INT32_MIN <= value <= INT32_MAX:
        raise SceneError(f"{name} {value} is outside the 32-bit range")
    return value


def person_boxes(boxes: object) -> list[BBox]:
    """``BBox`` objects from a sequence of ``BBox``, a sequence of 4-number sequences, or an
    (N, 4) array of real numbers."""
    if hasattr(boxes, "__array__") and hasattr(boxes, "dtype"):
        return _boxes_from_array(boxes)
    if isinstance(boxes, (str, bytes)) or not isinstance(boxes, Iterable):
        raise SceneError(f"boxes must be a sequence of boxes, not {type(boxes).__name__}")
    result = []
    for i, box in enumerate(boxes):
        if isinstance(box, BBox):
            result.append(box)
            continue
        if isinstance(box, (str, bytes)) or not isinstance(box, Iterable):
            raise SceneError(f"box {i} is not a sequence of 4 numbers: {box!r}")
        try:
            result.append(BBox(*_rect(box)))
        except ValueError as e:
            raise SceneError(f"box {i}: {e}") from None
    return result


def _boxes_from_array(boxes: Any) -> list[BBox]:
    import numpy as np  # only reached with an array in hand, so numpy is there

    array = np.asarray(boxes)
    if array.dtype.kind not in "iuf":
        raise SceneError(f"an array of boxes must hold real numbers, not {array.dtype}")
    if array.size == 0:
        return []
    if array.ndim != 2 or array.shape[1] != 4:
        raise SceneError(f"an array of boxes must have shape (N, 4), not {array.shape}")
    # Through float64, as Python numbers would go: every integer and float32 value is exact
    # there, so each BBox gets the same float32 as from the row's own numbers.
    return [BBox(*row) for row in array.astype(np.float64).tolist()]


def _why_left_out(box: Rect, width: int, height: int) -> str:
    if any(math.isnan(v) for v in box):
        return NAN_COORDINATE
    if shown_part(box, width, height) is None:
        return OUTSIDE_IMAGE
    return IN_NO_SINGLE_CROP


def plan_boxes(
    boxes: Sequence[BBox], width: int, height: int, max_crop_size: int, padding: int, config: Config,
    fields: Mapping[str, Any] | None = None,
) -> Plan:
    """The plan of boxes already converted; ``plan()`` is the checking front door."""
    crops = KavrelinEngine(max_crop_size, padding).cluster_and_crop(boxes, width, height, config)
    rects = tuple((c.x1, c.y1, c.x2, c.y2) for c in crops)
    people = [(b.x1, b.y1, b.x2, b.y2) for b in boxes]
    # Membership is judged at whole pixels, on what the image shows: the float test would leave
    # out a person 3 px past the image's edge, or one whose box a crop misses by float rounding.
    members = members_shown([pixel_rect(r, width, height) for r in rects], people, width, height)
    framed = {i for m in members for i in m}
    left_out = tuple(
        LeftOut(i, _why_left_out(b, width, height)) for i, b in enumerate(people) if i not in framed
    )
    return Plan(width, height, rects, members, left_out, fields or {})


def plan(
    boxes: object,
    width: int,
    height: int,
    *,
    max_crop_size: int = DEFAULT_MAX_CROP_SIZE,
    padding: int = DEFAULT_PADDING,
    config: Config | Mapping[str, Any] | None = None,
) -> Plan:
    """Plans the crops of one image.

    ``boxes`` is a sequence of ``BBox``, a sequence of (x1, y1, x2, y2) sequences, or an (N, 4)
    array of real numbers as detectors return it. ``config`` is a ``Config``, a mapping of its
    field names, or None for the defaults. The crops are exactly those of
    ``KavrelinEngine(max_crop_size, padding).cluster_and_crop``. Raises ``SceneError`` (a
    ValueError) for boxes or settings it cannot use.
    """
    return plan_boxes(
        person_boxes(boxes),
        image_size(width, "width"),
        image_size(height, "height"),
        image_size(max_crop_size, "max_crop_size"),
        image_size(padding, "padding"),
        make_config(config),
    )

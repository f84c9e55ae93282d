"""Plans as data: the ``Plan`` record and its JSON, and the engine's calls that make one
(``scenes`` holds the doors that check what they are given: ``plan()`` and ``plan_scene()``)."""

from __future__ import annotations

import math
import struct
from operator import attrgetter
from types import MappingProxyType

from _kavrelin_backend import BBox, Config, KavrelinEngine

from . import _fast
from .boxes import (
    BOX_FORMATS,
    Given,
    describe,
    doubt_messages,
    dropped_every_box,
    number,
    read_boxes,
)
from .boxes import Rect as Rect  # re-exported: the package's modules take them from here
from .boxes import SceneError as SceneError
from .boxes import SceneWarning as SceneWarning
from .pixels import members_shown, pixel_rect, shown_part

# Names for type checkers only: `import kavrelin` loads neither typing nor collections.abc, and
# the annotations, never evaluated, need neither.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Iterable, Mapping, Sequence
    from json import JSONEncoder
    from typing import Any, Final, Self, SupportsFloat, SupportsIndex, TypeAlias, TypeGuard

    from .pixels import PixelRect, Policy

# An image size or engine setting: an int, anything with __index__ (numpy's integers), or a
# float with no fractional part.
Size: TypeAlias = "SupportsIndex | SupportsFloat"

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
PLAN_KEYS: Final = frozenset({"width", "height", "crops", "members", "left_out", "dropped", "line"})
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


class Record:
    """A frozen value record, compared, hashed, shown and copied by its fields in their order:
    what ``dataclass(frozen=True)`` gives, without loading ``dataclasses`` (and with it
    ``inspect`` and ``ast``) on ``import kavrelin``. ``copy.replace`` makes a changed copy. Each
    field is held in a slot of its name with an underscore and read through a read-only
    property, so that making a record costs plain stores (a plan is made for every image)."""

    __slots__ = ()
    _names: tuple[str, ...] = ()  # the fields, in order
    _hashed: tuple[str, ...] = ()

    def __init_subclass__(cls) -> None:
        # Each field's read-only property comes from the record's list of names, so that a
        # record states its fields once (in its slots, names and annotations).
        super().__init_subclass__()
        for name in cls.__dict__.get("_names", ()):
            if name not in cls.__dict__:
                setattr(cls, name, field(name))

    def _values(self, names: tuple[str, ...]) -> tuple[Any, ...]:
        return tuple([getattr(self, name) for name in names])

    def __eq__(self, other: object) -> bool:
        if other.__class__ is self.__class__:
            return self._values(self._names) == other._values(self._names)
        return NotImplemented

    def __hash__(self) -> int:
        return hash(self._values(self._hashed))

    def __repr__(self) -> str:
        shown = ", ".join(f"{name}={getattr(self, name)!r}" for name in self._names)
        return f"{type(self).__qualname__}({shown})"

    def __reduce__(self) -> tuple[Any, ...]:
        return (type(self), self._values(self._names))

    def __replace__(self, **changes: Any) -> Self:
        values = {name: changes.pop(name, getattr(self, name)) for name in self._names}
        if changes:
            raise TypeError(f"{type(self).__name__} has no field {next(iter(changes))!r}")
        return type(self)(**values)


def field(name: str) -> Any:
    """A record's field: read from the slot ``_name``; setting or deleting it raises the error
    frozen dataclasses raise."""

    def refuse(record: object, value: object = None) -> None:
        from dataclasses import FrozenInstanceError

        raise FrozenInstanceError(f"cannot assign to field {name!r}")

    return property(attrgetter("_" + name), refuse, refuse)


class LeftOut(Record):
    """A person box that lies wholly inside no crop, and why."""

    __slots__ = ("_index", "_reason")
    __match_args__ = ("index", "reason")
    _names = _hashed = ("index", "reason")
    index: int
    reason: str

    def __init__(self, index: int, reason: str) -> None:
        self._index = index
        self._reason = reason


# The fields of a plan made without any: one empty read-only view serves them all.
_NO_FIELDS: Final[Mapping[str, Any]] = MappingProxyType({})


class Plan(Record):
    """The crops of one image, and which people each one frames.

    ``crops`` are exactly the engine's crops, each coordinate a float32 value held by a Python
    float; ``pixel_crops`` are the same crops at whole pixels. ``members[k]`` lists the person
    boxes that crop k shows whole: everything of the person that the image shows, rounded
    outward to pixels, lies inside ``pixel_crops[k]``; a person can be in several crops.
    ``left_out`` lists the person boxes that no crop shows whole, and ``dropped`` those that
    the score and class filters took out; every index is that of the box as given. ``fields`` holds the scene's
    own fields (an image name, a frame number, an id), read-only, carried from scene to plan.
    Coordinates are those of the upright image. A plan is frozen; ``copy.replace(plan, ...)``
    gives a changed copy.
    """

    __slots__ = ("_width", "_height", "_crops", "_members", "_left_out", "_fields", "_dropped")
    __match_args__ = ("width", "height", "crops", "members", "left_out", "fields", "dropped")
    _names = __match_args__
    # The scene's own fields are compared but not hashed: a mapping has no hash.
    _hashed = ("width", "height", "crops", "members", "left_out", "dropped")
    width: int
    height: int
    crops: tuple[Rect, ...]
    members: tuple[tuple[int, ...], ...]
    left_out: tuple[LeftOut, ...]
    fields: Mapping[str, Any]
    dropped: tuple[int, ...]

    def __init__(
        self,
        width: int,
        height: int,
        crops: tuple[Rect, ...],
        members: tuple[tuple[int, ...], ...],
        left_out: tuple[LeftOut, ...],
        fields: Mapping[str, Any] | None = None,
        dropped: tuple[int, ...] = (),
    ) -> None:
        self._width = width
        self._height = height
        self._crops = crops
        self._members = members
        self._left_out = left_out
        self._fields = (
            _NO_FIELDS
            if not fields
            else fields
            if type(fields) is MappingProxyType
            else _frozen(fields)
        )
        self._dropped = dropped

    def __reduce__(self) -> tuple[Any, ...]:
        # A read-only mapping view does not pickle; plans cross process boundaries in batches.
        return (
            Plan,
            (
                self.width,
                self.height,
                self.crops,
                self.members,
                self.left_out,
                dict(self.fields),
                self.dropped,
            ),
        )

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
        return {**self.fields, **plan_values(self)}

    @classmethod
    def from_dict(cls, data: Mapping[str, Any]) -> Plan:
        try:
            return cls(
                width=int(data["width"]),
                height=int(data["height"]),
                crops=tuple(_rect(crop) for crop in data["crops"]),
                members=tuple(tuple(int(i) for i in m) for m in data["members"]),
                left_out=tuple(
                    LeftOut(int(o["index"]), str(o["reason"])) for o in data["left_out"]
                ),
                fields=scene_fields(data),
                dropped=tuple(int(i) for i in data.get("dropped", ())),
            )
        except (KeyError, TypeError, ValueError, AttributeError) as e:
            raise ValueError(f"not a plan: {e!r}") from None

    def to_json(self) -> str:
        """Standard JSON: a NaN or infinite number (a coordinate, or one of the scene's own
        fields) is written as the string "NaN", "Infinity" or "-Infinity", as ``kavrelin plan``
        writes it, and every finite one exactly (it reads back to the same float)."""
        data = self.to_dict()
        try:
            return json_encoder().encode(data)
        except ValueError:  # a non-finite number among the scene's own fields
            return json_encoder().encode(json_safe(data))

    @classmethod
    def from_json(cls, text: str) -> Plan:
        import json

        return cls.from_dict(json.loads(text))


def plan_values(plan: Plan) -> dict[str, Any]:
    """What ``Plan.to_dict`` writes after the scene's own fields."""
    return {
        "width": plan.width,
        "height": plan.height,
        "crops": [
            [_shortest(v) for v in crop]
            if math.isfinite(crop[0] + crop[1] + crop[2] + crop[3])
            else [number_to_json(_shortest(v)) for v in crop]
            for crop in plan.crops
        ],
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


def number_to_json(v: float) -> float | str:
    if math.isnan(v):
        return "NaN"
    if math.isinf(v):
        return "Infinity" if v > 0 else "-Infinity"
    return v


def json_safe(value: Any) -> Any:
    """``value`` (plain data: dicts, lists, tuples, numbers, text) with every NaN and infinity
    as the string that plans write it with, so that standard JSON (and a browser) takes it."""
    if isinstance(value, float):
        return value if math.isfinite(value) else number_to_json(value)
    if isinstance(value, dict):
        return {k: json_safe(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [json_safe(v) for v in value]
    return value


_json_encoder: list[JSONEncoder] = []


def json_encoder() -> JSONEncoder:
    """The encoder of standard JSON only (no NaN or Infinity, which to_dict writes as strings):
    one for all, made on first use (json loads re), where json.dumps with an option makes a new
    one each call."""
    if not _json_encoder:
        import json

        _json_encoder.append(json.JSONEncoder(allow_nan=False))
    return _json_encoder[0]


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
    return (
        config.w_diou,
        config.w_expansion,
        config.crop_count_penalty,
        config.nms_threshold,
        config.enable_aspect_ratio_fix,
        config.target_aspect_ratio,
    )


_DEFAULT_CONFIG_VALUES: Final = _config_values(_DEFAULT_CONFIG)


def make_config(config: Config | Mapping[str, Any] | None) -> Config:
    """A ``Config`` from None (the defaults), a ``Config`` (used as it is) or a mapping of field
    names to values (set over the defaults)."""
    if config is None:
        return _DEFAULT_CONFIG
    if isinstance(config, Config):
        return config
    from collections.abc import Mapping

    if not isinstance(config, Mapping):
        raise TypeError(
            f"config must be a Config or a mapping of its fields, not {type(config).__name__}"
        )
    cfg = Config()
    for name, value in config.items():
        if name not in CONFIG_FIELDS:
            raise SceneError(
                f"unknown Config field {name!r}; valid fields: {', '.join(CONFIG_FIELDS)}"
            )
        if name == "enable_aspect_ratio_fix":
            if not isinstance(value, bool):
                raise SceneError(
                    f"Config field {name!r} must be true or false, not {describe(value)}"
                )
        elif isinstance(value, str) and value in _NON_FINITE:
            value = _NON_FINITE[value]
        elif isinstance(value, bool) or not _is_real(value):
            raise SceneError(f"Config field {name!r} must be a number, not {describe(value)}")
        setattr(cfg, name, value)
    return cfg


def _is_real(value: object) -> TypeGuard[SupportsFloat]:
    import numbers  # loaded on the first number that is not an int or a float

    return isinstance(value, numbers.Real)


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
        from operator import index

        return index(value)  # type: ignore[arg-type]
    if _is_real(value):
        as_float = float(value)
        if as_float.is_integer():
            return int(as_float)
        raise SceneError(f"{name} must be a whole number, not {describe(value)}")
    raise SceneError(f"{name} must be an integer, not {describe(value)}")


def person_boxes(boxes: object) -> list[BBox]:
    """``BBox`` objects from any form of boxes that ``plan`` takes, in xyxy pixels."""
    return read_boxes(boxes, 1, 1).bboxes()


def why_left_out(box: Rect, width: int, height: int) -> str:
    if any(math.isnan(v) for v in box):
        return NAN_COORDINATE
    if shown_part(box, width, height) is None:
        return OUTSIDE_IMAGE
    return IN_NO_SINGLE_CROP


def frame(
    boxes: Sequence[BBox], rects: Sequence[Rect], width: int, height: int
) -> tuple[tuple[tuple[int, ...], ...], tuple[LeftOut, ...]]:
    """Which person boxes each crop frames, and the boxes that none does, with the reason."""
    people = [(b.x1, b.y1, b.x2, b.y2) for b in boxes]
    # Membership is judged at whole pixels, on what the image shows: the float test would leave
    # out a person 3 px past the image's edge, or one whose box a crop misses by float rounding.
    members = members_shown([pixel_rect(r, width, height) for r in rects], people, width, height)
    framed = {i for m in members for i in m}
    left_out = tuple(
        LeftOut(i, why_left_out(b, width, height)) for i, b in enumerate(people) if i not in framed
    )
    return members, left_out


def plan_boxes(
    boxes: Sequence[BBox],
    width: int,
    height: int,
    max_crop_size: int,
    padding: int,
    config: Config,
    fields: Mapping[str, Any] | None = None,
) -> Plan:
    """The plan of boxes already converted; ``scenes.plan()`` is the checking front door. A box with
    a NaN coordinate is left out before planning: the engine would still plan it, and the crops
    of the others would move for it."""
    nan = [
        i
        for i, b in enumerate(boxes)
        if b.x1 != b.x1 or b.y1 != b.y1 or b.x2 != b.x2 or b.y2 != b.y2
    ]
    if nan:
        unknown = set(nan)
        kept = [i for i in range(len(boxes)) if i not in unknown]
        rest = plan_boxes(
            [boxes[i] for i in kept], width, height, max_crop_size, padding, config, fields
        )
        out = [LeftOut(kept[o.index], o.reason) for o in rest.left_out]
        out += [LeftOut(i, NAN_COORDINATE) for i in nan]
        return Plan(
            rest.width,
            rest.height,
            rest.crops,
            tuple(tuple(kept[i] for i in m) for m in rest.members),
            tuple(sorted(out, key=lambda o: o.index)),
            rest.fields,
            rest.dropped,
        )
    crops = KavrelinEngine(max_crop_size, padding).cluster_and_crop(boxes, width, height, config)
    rects = tuple([(c.x1, c.y1, c.x2, c.y2) for c in crops])
    members, left_out = frame(boxes, rects, width, height)
    return Plan(width, height, rects, members, left_out, fields or {})


def plan_plain(
    boxes: object,
    width: int,
    height: int,
    max_crop_size: int,
    padding: int,
    config: Config,
    fields: Mapping[str, Any] | None = None,
    *,
    box_format: str = "xyxy",
    normalized: object = False,
    min_score: object = None,
    classes: object = None,
) -> tuple[Plan, list[str]] | None:
    """The plan of boxes given as a list or tuple of ``BBox`` objects and rows of 4 to 6 plain
    ints and floats, or as a float32 or float64 numpy array, with the doubts about them, in one
    native call that also applies the box format and the filters: the same plan, bit for bit,
    and the same doubts as ``read_and_doubt`` and ``plan_given`` give. None for anything else
    (other boxes, or options the Python path refuses or reads in its own way), which takes
    that way."""
    options = (
        _PLAIN_OPTIONS
        if box_format == "xyxy" and normalized is False and min_score is None and classes is None
        else _native_options(box_format, normalized, min_score, classes)
    )
    if options is None:
        return None
    values = _DEFAULT_CONFIG_VALUES if config is _DEFAULT_CONFIG else _config_values(config)
    done = _fast.plan_rows(boxes, width, height, max_crop_size, padding, values, *options)
    if done is None:
        return None
    crops, members, left_out, (fractions, inverted, outside, count), dropped = done
    found = doubt_messages(
        count,
        fractions and not normalized,
        inverted if box_format == "xyxy" else 0,
        outside,
        width,
        height,
    )
    if dropped and not count:
        found.append(dropped_every_box(len(dropped)))
    left = tuple([LeftOut(i, _REASONS[reason]) for i, reason in left_out])
    return Plan(width, height, crops, members, left, fields, dropped), found


_PLAIN_OPTIONS: Final = (0, False, None, None)


def _native_options(
    box_format: str, normalized: object, min_score: object, classes: object
) -> tuple[int, bool, float | None, tuple[float, ...] | None] | None:
    """The box format, scaling and filters as ``kavrelin._fast`` takes them, or None where the
    Python path must read them: a value it refuses (and names), a score threshold or class that
    is not a plain number, a class no double holds exactly, or a NaN class (which the Python path
    matches by identity)."""
    if box_format not in BOX_FORMATS or not (normalized is True or normalized is False):
        return None
    threshold = None
    if min_score is not None:
        if not (type(min_score) is int or isinstance(min_score, float)):
            return None
        try:
            threshold = float(min_score)
        except OverflowError:
            return None
    wanted = None
    if classes is not None:
        if type(classes) not in (list, tuple, set, frozenset):
            return None
        values = []
        for c in classes:  # type: ignore[attr-defined]
            if not (type(c) is float or (type(c) is int and -(2**53) <= c <= 2**53)) or c != c:
                return None
            values.append(float(c))
        wanted = tuple(values)
    return BOX_FORMATS.index(box_format), normalized, threshold, wanted


def as_given(plan: Plan, kept: Sequence[int] | None, dropped: tuple[int, ...]) -> Plan:
    """The plan of the boxes that the filters kept, renumbered to the boxes as given."""
    if kept is None:
        return plan
    return Plan(
        plan.width,
        plan.height,
        plan.crops,
        tuple(tuple(kept[i] for i in m) for m in plan.members),
        tuple(LeftOut(kept[o.index], o.reason) for o in plan.left_out),
        plan.fields,
        dropped,
    )


def plan_given(
    given: Given,
    width: int,
    height: int,
    max_crop_size: int,
    padding: int,
    config: Config,
    fields: Mapping[str, Any] | None = None,
) -> Plan:
    return as_given(
        plan_boxes(given.bboxes(), width, height, max_crop_size, padding, config, fields),
        given.kept,
        given.dropped,
    )

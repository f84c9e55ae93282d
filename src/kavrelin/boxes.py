"""Person boxes in: the forms detectors and people give them in, converted to pixel (x1, y1, x2,
y2) rows, filtered by score and class, and looked over for the usual mistakes."""

from __future__ import annotations

import math
import sys
from itertools import chain, repeat, starmap

from _kavrelin_backend import BBox

# Names for type checkers only: `import kavrelin` loads neither typing nor collections.abc, and
# the annotations, never evaluated, need neither. The Python path loads what it tests against.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Collection, Iterable, Sequence
    from typing import Any, Final, Literal, Protocol, SupportsFloat, TypeAlias, TypeGuard

Rect: TypeAlias = tuple[float, float, float, float]
BoxFormat: TypeAlias = 'Literal["xyxy", "xywh", "cxcywh"]'
BOX_FORMATS: Final = ("xyxy", "xywh", "cxcywh")


class SceneError(ValueError):
    """A scene, its boxes or its settings cannot be planned as given."""


class SceneWarning(UserWarning):
    """A scene that can be planned, but whose input looks like a mistake."""


if TYPE_CHECKING:

    class ArrayOfBoxes(Protocol):
        """An (N, 4), (N, 5) or (N, 6) array (x1, y1, x2, y2, score, class), or one box of
        shape (4,): what ``numpy.asarray`` takes, with a shape."""

        @property
        def shape(self) -> tuple[int, ...]: ...

        def __array__(self) -> Any: ...

    class Detections(Protocol):
        """A detector toolkit's record of detections: ``xyxy`` an (N, 4) array of pixel boxes,
        and where present ``confidence`` (N scores) and ``class_id`` (N class numbers), either
        of which may be None."""

        @property
        def xyxy(self) -> Any: ...


BoxRow: TypeAlias = "Sequence[SupportsFloat]"
# What ``plan`` takes as boxes: BBox objects, rows of 4 numbers (or 5 and 6 with a score and a
# class), one such row alone, an array, or a detections record.
Boxes: TypeAlias = "Sequence[BBox] | Sequence[BoxRow] | BoxRow | ArrayOfBoxes | Detections"

_NON_FINITE: Final = {"NaN": math.nan, "Infinity": math.inf, "-Infinity": -math.inf}
_ROW_TYPES: Final = frozenset((list, tuple))
_FLOAT_MAX: Final = sys.float_info.max
_PLAIN_NUMBERS: Final = frozenset((int, float))


def _is_real(value: object) -> TypeGuard[SupportsFloat]:
    import numbers  # loaded on the first number that is not a plain int or float

    return isinstance(value, numbers.Real)


def _is_mapping(value: object) -> bool:
    from collections.abc import Mapping

    return isinstance(value, Mapping)


def describe(value: object) -> str:
    """A value as JSON would name it, for messages: null, true, "text", an array, an object."""
    if value is None:
        return "null"
    if value is True or value is False:
        return "true" if value else "false"
    if isinstance(value, str):
        import json

        text = json.dumps(value, ensure_ascii=False)
        return text if len(text) <= 40 else text[:36] + '..."'
    if _is_mapping(value):
        return "an object"
    if isinstance(value, (list, tuple)):
        return "an array"
    text = repr(value)
    return text if len(text) <= 40 else text[:37] + "..."


def number(value: object) -> float:
    """A coordinate: any real number (numpy's scalars included), or one of the strings "NaN",
    "Infinity" and "-Infinity" that plans are written with."""
    if type(value) is float or type(value) is int:  # the common case, ahead of the slower checks
        try:
            return float(value)
        except OverflowError:
            raise ValueError(f"{describe(value)} is too large for a coordinate") from None
    if isinstance(value, str) and value in _NON_FINITE:
        return _NON_FINITE[value]
    if isinstance(value, bool) or type(value).__name__ in ("bool", "bool_") or not _is_real(value):
        raise ValueError(f"{describe(value)} is not a number")
    return float(value)


class Given:
    """Boxes ready for the engine: pixel (x1, y1, x2, y2) rows, or the BBox objects as given.
    ``kept`` maps each row to its index among the boxes as given, and ``dropped`` lists the
    boxes that the score and class filters took out; ``kept`` is None when none were."""

    __slots__ = ("rows", "kept", "dropped")

    def __init__(
        self, rows: Sequence[Any], kept: list[int] | None, dropped: tuple[int, ...]
    ) -> None:
        self.rows = rows  # BBox objects, or rows of four numbers
        self.kept = kept
        self.dropped = dropped

    def bboxes(self) -> list[BBox]:
        rows = self.rows
        if rows and isinstance(rows[0], BBox):
            return list(rows)
        try:
            return list(starmap(BBox, rows))
        except (TypeError, OverflowError):
            # An int beyond float range, which the whole-list check lets through: read again
            # one number at a time, which names the box.
            _from_sequence(rows)
            raise

    def rects(self) -> list[Sequence[float]]:
        """The rows as plain data, the form in which they cross a process boundary."""
        if self.rows and isinstance(self.rows[0], BBox):
            return [(b.x1, b.y1, b.x2, b.y2) for b in self.rows]
        return list(self.rows)


def read_boxes(
    boxes: object,
    width: int,
    height: int,
    *,
    box_format: str = "xyxy",
    normalized: bool = False,
    min_score: float | None = None,
    classes: Collection[int] | None = None,
) -> Given:
    """The person boxes of one image of ``width`` x ``height`` pixels, in any form ``plan``
    takes, converted to pixel (x1, y1, x2, y2) and filtered. Raises ``SceneError``."""
    import numbers
    from collections.abc import Collection, Mapping

    if box_format not in BOX_FORMATS:
        raise SceneError(
            f"box_format must be one of {', '.join(BOX_FORMATS)}, not {describe(box_format)}"
        )
    if not isinstance(normalized, bool) and type(normalized).__name__ != "bool_":
        raise TypeError(f"normalized is True or False, not {normalized!r}")
    if classes is not None and (
        isinstance(classes, (str, bytes)) or not isinstance(classes, Collection)
    ):
        raise TypeError(f"classes is a collection of class numbers, such as [0], not {classes!r}")
    if min_score is not None and (
        isinstance(min_score, bool) or not isinstance(min_score, numbers.Real)
    ):
        raise TypeError(f"min_score is a number, not {min_score!r}")
    rows: Sequence[Any]
    scores: list[float] | None = None
    labels: list[float] | None = None
    if hasattr(boxes, "xyxy") and not isinstance(boxes, Mapping):
        if box_format != "xyxy":
            raise SceneError(
                f"detections hold xyxy boxes; box_format {box_format!r} does not apply"
            )
        rows, scores, labels = _detections(boxes)
    elif hasattr(boxes, "__array__") and hasattr(boxes, "dtype"):
        rows, scores, labels = _from_array(boxes)
    elif isinstance(boxes, (list, tuple)) and _plain_rows(boxes):
        rows = boxes  # the common case, checked whole at C speed
    elif isinstance(boxes, (list, tuple)) and set(map(type, boxes)) == {BBox}:
        rows = boxes
    else:
        rows, scores, labels = _from_sequence(boxes)
    kept: list[int] | None = None
    dropped: tuple[int, ...] = ()
    if min_score is not None or classes is not None:
        kept = _filter(len(rows), scores, labels, min_score, classes)
        if len(kept) == len(rows):
            kept = None
        else:
            taken = set(kept)
            dropped = tuple(i for i in range(len(rows)) if i not in taken)
            rows = [rows[i] for i in kept]
    if normalized or box_format != "xyxy":
        rows = _to_pixels(rows, width, height, box_format, normalized)
    return Given(rows, kept, dropped)


def _plain_rows(boxes: list[Any] | tuple[Any, ...]) -> bool:
    """Whether every box is a list or tuple of four ints and floats: three passes in C over
    the whole list, where checking each number in Python costs more than planning."""
    return not boxes or (
        set(map(type, boxes)) <= _ROW_TYPES
        and set(map(len, boxes)) == {4}
        and set(map(type, chain.from_iterable(boxes))) <= _PLAIN_NUMBERS
    )


def _from_sequence(boxes: object) -> tuple[list[Any], list[float] | None, list[float] | None]:
    from collections.abc import Iterable, Mapping

    if isinstance(boxes, (str, bytes)) or not isinstance(boxes, Iterable):
        raise SceneError(f"boxes must be an array of boxes, not {describe(boxes)}")
    if isinstance(boxes, Mapping):
        raise SceneError("boxes must be an array of boxes, not an object")
    items = list(boxes)
    if items and all(_is_number(v) for v in items):
        items = [items]  # one box on its own
    rows: list[Any] = []
    scores: list[float] = []
    labels: list[float] = []
    for i, box in enumerate(items):
        if isinstance(box, BBox):
            rows.append((box.x1, box.y1, box.x2, box.y2))
            continue
        if isinstance(box, Mapping):
            raise SceneError(f"box {i} is an object; a box is an array [x1, y1, x2, y2]")
        if isinstance(box, (str, bytes)) or not isinstance(box, Iterable):
            raise SceneError(f"box {i} is not an array of 4 numbers: {describe(box)}")
        values = list(box)
        if len(values) < 4:
            raise SceneError(f"box {i}: a box has 4 numbers (x1, y1, x2, y2), not {len(values)}")
        try:
            numbers_ = [number(v) for v in values[:6]]
        except ValueError as e:
            raise SceneError(f"box {i}: {e}") from None
        rows.append(tuple(numbers_[:4]))
        if len(numbers_) > 4:
            scores.append(numbers_[4])
        if len(numbers_) > 5:
            labels.append(numbers_[5])
    return (
        rows,
        scores if len(scores) == len(rows) else None,
        labels if len(labels) == len(rows) else None,
    )


def _is_number(value: object) -> bool:
    return not isinstance(value, bool) and _is_real(value)


def _from_array(boxes: Any) -> tuple[list[list[float]], list[float] | None, list[float] | None]:
    import numpy as np  # only reached with an array in hand, so numpy is there

    array = np.asarray(boxes)
    if array.dtype.kind not in "iuf":
        raise SceneError(f"an array of boxes must hold real numbers, not {array.dtype}")
    if array.size == 0:
        return [], None, None
    if array.ndim == 1:
        array = array[None, :]  # one box on its own
    if array.ndim != 2 or array.shape[1] < 4:
        raise SceneError(
            f"an array of boxes must have shape (N, 4), or (N, 5) and (N, 6) with "
            f"score and class, not {array.shape}"
        )
    # Through float64, as Python numbers would go: every integer and float32 value is exact
    # there, so each BBox gets the same float32 as from the row's own numbers.
    values = array.astype(np.float64)
    scores = values[:, 4].tolist() if array.shape[1] > 4 else None
    labels = values[:, 5].tolist() if array.shape[1] > 5 else None
    return values[:, :4].tolist(), scores, labels


def _detections(found: Any) -> tuple[list[list[float]], list[float] | None, list[float] | None]:
    import numpy as np  # detections hold arrays

    rows, _, _ = _from_array(np.asarray(found.xyxy).reshape(-1, 4))

    def column(name: str) -> list[float] | None:
        values = getattr(found, name, None)
        if values is None:
            return None
        values = np.asarray(values, dtype=np.float64).reshape(-1)
        if len(values) != len(rows):
            raise SceneError(f"detections have {len(rows)} boxes but {len(values)} {name} values")
        return list(values.tolist())

    return rows, column("confidence"), column("class_id")


def _filter(
    count: int,
    scores: list[float] | None,
    labels: list[float] | None,
    min_score: float | None,
    classes: Collection[int] | None,
) -> list[int]:
    """The indices of the boxes that pass both filters. A NaN score passes no threshold."""
    kept = list(range(count))
    if min_score is not None:
        if scores is None and count:
            raise SceneError(
                "min_score needs scores: boxes of 5 or 6 numbers, or detections with confidence"
            )
        threshold = float(min_score)
        kept = [i for i in kept if scores is not None and scores[i] >= threshold]
    if classes is not None:
        if labels is None and count:
            raise SceneError(
                "classes needs class numbers: boxes of 6 numbers, or detections with class_id"
            )
        wanted = set(classes)
        kept = [i for i in kept if labels is not None and labels[i] in wanted]
    return kept


def _to_pixels(
    rows: Sequence[Any], width: int, height: int, box_format: str, normalized: bool
) -> list[Rect]:
    """Pixel (x1, y1, x2, y2) from the given format, scaled first where the boxes are
    fractions of the image's width and height."""
    if rows and isinstance(rows[0], BBox):
        rows = [(b.x1, b.y1, b.x2, b.y2) for b in rows]
    sx, sy = (float(width), float(height)) if normalized else (1.0, 1.0)
    out: list[Rect] = []
    for a, b, c, d in rows:
        a, b, c, d = a * sx, b * sy, c * sx, d * sy
        if box_format == "xywh":
            out.append((a, b, a + c, b + d))
        elif box_format == "cxcywh":
            out.append((a - c / 2, b - d / 2, a + c / 2, b + d / 2))
        else:
            out.append((a, b, c, d))
    return out


def doubts(
    given: Given, width: int, height: int, *, box_format: str = "xyxy", normalized: bool = False
) -> list[str]:
    """What looks like a mistake in boxes that can be planned: coordinates all within 0-1 given
    as pixels, most boxes with x2 < x1 (xywh given as xyxy), every box outside the image, or boxes
    that fit the image with width and height swapped."""
    rows: Sequence[Any] = given.rows
    if not rows:
        return []
    from operator import gt, lt

    if isinstance(rows[0], BBox):
        rows = given.rects()
    x1s, y1s, x2s, y2s = zip(*rows, strict=True)
    # min() and max() pass over a NaN that is not first and stop at one that is; so each test
    # below, when true, holds for every coordinate that is not NaN.
    left, right = min(min(x1s), min(x2s)), max(max(x1s), max(x2s))
    top, bottom = min(min(y1s), min(y2s)), max(max(y1s), max(y2s))
    if not (
        -_FLOAT_MAX <= left and -_FLOAT_MAX <= top and right <= _FLOAT_MAX and bottom <= _FLOAT_MAX
    ) and not isinstance(given.rows[0], BBox):
        given.bboxes()  # an int beyond float range names its box (or this was a NaN or infinity)
    fractions = (
        not normalized
        and width * height > 1
        and min(left, top) >= 0
        and 0 < max(right, bottom) <= 1
        and not any(map(math.isnan, chain.from_iterable(rows)))
        # Fractions, not a pixel box such as (0, 0, 1, 1).
        and any(0 < v < 1 for v in chain.from_iterable(rows))
    )
    # xywh read as xyxy: x2 is a width, smaller than x1 except near the left edge.
    inverted = sum(map(lt, x2s, x1s)) if box_format == "xyxy" else 0
    outside = TOUCHES
    if not (left >= 0 and top >= 0 and right <= width and bottom <= height) and (
        # Both doubts below need a box wholly outside the image: looked for in C first, for
        # the many scenes with people cut by an edge. A NaN box may pass here, not a real one.
        any(map(lt, map(max, x1s, x2s), repeat(0)))
        or any(map(lt, map(max, y1s, y2s), repeat(0)))
        or any(map(gt, map(min, x1s, x2s), repeat(width)))
        or any(map(gt, map(min, y1s, y2s), repeat(height)))
    ):
        outside = _outside(rows, width, height)
    return doubt_messages(len(rows), fractions, inverted, outside, width, height)


# What _outside finds: some box touches the image, the boxes fit it with width and height
# swapped, or no box touches it.
TOUCHES: Final = 0
SWAPPED: Final = 1
NONE_TOUCHES: Final = 2


def doubt_messages(
    count: int, fractions: bool, inverted: int, outside: int, width: int, height: int
) -> list[str]:
    """The doubts about ``count`` boxes, told: whether they all look like fractions, how many
    have x2 < x1, and what ``_outside`` found."""
    found = []
    if fractions:
        found.append(
            "every box lies within 0-1, as if normalised: pass normalized=True "
            "(--normalized) if they are fractions of the image size"
        )
    if 2 * inverted > count:
        found.append(
            f"{inverted} of {count} boxes have x2 < x1: xywh boxes? "
            "pass box_format='xywh' (--box-format xywh)"
        )
    if outside == SWAPPED:
        found.append(
            f"the boxes fit a {height} x {width} image, not {width} x {height}: are "
            f"width and height swapped? (an image array's shape is (height, width))"
        )
    elif outside == NONE_TOUCHES:
        found.append(
            f"no box touches the {width} x {height} image: boxes from another image's coordinates?"
        )
    return found


def dropped_every_box(count: int) -> str:
    """The doubt about filters that left no box of ``count``."""
    return (
        f"the score and class filters dropped every one of the {count} boxes: nothing is "
        f"left to frame"
    )


def read_and_doubt(
    boxes: object,
    width: int,
    height: int,
    *,
    box_format: str = "xyxy",
    normalized: bool = False,
    min_score: float | None = None,
    classes: Collection[int] | None = None,
) -> tuple[Given, list[str]]:
    """``read_boxes`` and the ``doubts`` about what it read."""
    given = read_boxes(
        boxes,
        width,
        height,
        box_format=box_format,
        normalized=normalized,
        min_score=min_score,
        classes=classes,
    )
    try:
        found = doubts(given, width, height, box_format=box_format, normalized=normalized)
        if given.dropped and not given.rows:
            found.append(dropped_every_box(len(given.dropped)))
        return given, found
    except OverflowError:
        given.bboxes()  # names the box with an int beyond float range
        raise


def _outside(rows: Iterable[Sequence[float]], width: int, height: int) -> int:
    spans = [
        (min(a, c), min(b, d), max(a, c), max(b, d))
        for a, b, c, d in rows
        if not (math.isnan(a) or math.isnan(b) or math.isnan(c) or math.isnan(d))
    ]
    if not spans:
        return TOUCHES
    outside = [s[2] < 0 or s[0] > width or s[3] < 0 or s[1] > height for s in spans]
    if (
        width != height
        and any(outside)
        and all(s[0] >= 0 and s[1] >= 0 and s[2] <= height and s[3] <= width for s in spans)
    ):
        return SWAPPED
    if all(outside):
        return NONE_TOUCHES
    return TOUCHES


def warn_doubts(messages: Iterable[str], prefix: str = "", stacklevel: int = 3) -> None:
    for message in messages:
        import warnings  # loaded with the first doubt

        warnings.warn(prefix + message, SceneWarning, stacklevel=stacklevel)

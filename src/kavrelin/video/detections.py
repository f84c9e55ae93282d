"""The people of a video, read from a detector's or a tracker's file, one entry a frame.

Two forms are read, told apart by their first character:

- frames JSON lines: one object a line, ``{"frame": 7, "boxes": [[x1, y1, x2, y2, score], ...]}``,
  frames counted from 1 as the pedestrian-tracking benchmarks count them, optionally with
  ``"ids"`` (a tracker's identity for each box), ``"width"`` and ``"height"`` (the frame size
  the boxes were found at), ``"cut": true`` and fields of the user's own;
- MOT-style text: one box a line, ``frame, id, x, y, w, h, score, class, ...`` (comma or blank
  separated, at least the first six), frames counted from 1, an id of -1 meaning "no identity".
  The boxes are x, y, width, height unless told otherwise.

Frames that no entry names have no people. Nothing here knows about video files: the checks
against a video (its frame size, its last frame) take the numbers as arguments.
"""

from __future__ import annotations

import json
import math
import os
import re
from collections.abc import Collection, Iterable, Iterator, Mapping, Sequence
from dataclasses import dataclass, field
from typing import Any, Final, cast

from ..boxes import BOX_FORMATS, BoxFormat, describe, read_boxes
from ..planning import SceneError
from ..words import plural

# With more than this share of the boxes lying wholly outside the frame, the boxes were found
# in frames of another size (a 4K copy, say): people partly outside the picture are common,
# people wholly outside it are not.
OUTSIDE_SHARE: Final = 0.1

_SEPARATORS: Final = re.compile(r"[,\s]+")


class PlacedError(ValueError):
    """A problem told in one line, with the place it was found: ``place`` is a file, or
    ``file:line`` where there is a line."""

    def __init__(self, problem: str, place: str | None = None) -> None:
        super().__init__(problem)
        self.place = place

    def __str__(self) -> str:
        problem = super().__str__()
        return f"{self.place}: {problem}" if self.place else problem

    @property
    def problem(self) -> str:
        return super().__str__()


class DetectionsError(PlacedError):
    """Detections that cannot be used, told in one line; ``place`` is ``file:line`` where there
    is one."""


@dataclass
class FrameDetections:
    """The people of one frame: box rows as given (4 numbers, a 5th a score, a 6th a class),
    the tracker's ids where there are ids, and the entry's other fields."""

    boxes: list[list[float]] = field(default_factory=list)
    ids: list[int] | None = None
    fields: dict[str, Any] = field(default_factory=dict)
    line: int = 0  # where the frame was first given, for messages
    size: tuple[int, int] | None = None  # the frame size the entry says the boxes are of


@dataclass
class VideoDetections:
    """The people of a video by frame number (from 1), and how their boxes read."""

    frames: dict[int, FrameDetections]
    source: str  # the file's name, for messages
    box_format: BoxFormat = "xyxy"
    kind: str = "json"  # "json" or "mot"

    @property
    def last_frame(self) -> int:
        """The highest frame number given (0: none)."""
        return max(self.frames, default=0)

    def scene(self, number: int, width: int, height: int) -> dict[str, Any]:
        """Frame ``number`` as a scene for planning: size, boxes, ids where there are ids, the
        frame number and the entry's own fields."""
        found = self.frames.get(number)
        if found is None:
            return {"width": width, "height": height, "boxes": [], "frame": number}
        scene: dict[str, Any] = {
            **found.fields,
            "width": width,
            "height": height,
            "boxes": found.boxes,
            "frame": number,
        }
        if found.ids is not None:
            scene["ids"] = found.ids
        return scene

    def check(
        self,
        width: int,
        height: int,
        *,
        frame_count: int | None = None,
        normalized: bool = False,
        min_score: float | None = None,
        classes: Collection[int] | None = None,
    ) -> None:
        """Refuses, with ``DetectionsError``, detections that do not belong to a video of
        ``width`` x ``height`` with ``frame_count`` frames (None: not known yet): another frame
        size, a frame past the last one, boxes that cannot be read or filtered."""
        if frame_count is not None and self.last_frame > frame_count:
            self.check_last_frame(frame_count)
        boxes = outside = 0
        for number in sorted(self.frames):
            found = self.frames[number]
            place = f"{self.source}:{found.line}"
            if found.size is not None and found.size != (width, height):
                raise DetectionsError(
                    f"frame {number}: boxes of a {found.size[0]}x{found.size[1]} frame, but the "
                    f"video's frames are {width}x{height}",
                    place,
                )
            try:
                given = read_boxes(
                    found.boxes,
                    width,
                    height,
                    box_format=self.box_format,
                    normalized=normalized,
                    min_score=min_score,
                    classes=classes,
                )
            except SceneError as e:
                raise DetectionsError(f"frame {number}: {e}", place) from None
            for x1, y1, x2, y2 in given.rects():
                boxes += 1
                outside += not (x1 < width and y1 < height and x2 > 0 and y2 > 0)
        if boxes and outside > OUTSIDE_SHARE * boxes:
            raise DetectionsError(
                f"{outside} of {boxes} boxes lie wholly outside the {width}x{height} frame: "
                f"detections for another frame size?",
                self.source,
            )

    def check_last_frame(self, frame_count: int) -> None:
        """Refuses detections for frames past the video's last one."""
        past = [n for n in self.frames if n > frame_count]
        if past:
            first = min(past)
            raise DetectionsError(
                f"frame {first}: past the video's last frame, {frame_count} "
                f"({plural(len(past), 'frame')} of detections beyond it)",
                f"{self.source}:{self.frames[first].line}",
            )


def read_detections(
    path: str | os.PathLike[str], *, box_format: str | None = None
) -> VideoDetections:
    """Reads a frames JSON lines file or a MOT-style text file (told apart by the first
    character that is not blank: ``{`` for JSON lines). ``box_format`` says how the boxes read;
    None takes each form's own: xyxy for JSON lines, xywh for MOT-style text. Raises
    ``DetectionsError``, and ``OSError`` for a file that cannot be read."""
    given = None if box_format is None else _format(box_format, "xyxy")
    source = os.fspath(path)
    with open(path, "rb") as f:
        data = f.read()
    try:
        text = data.decode("utf-8-sig")
    except UnicodeDecodeError as e:
        line = data.count(b"\n", 0, e.start) + 1
        raise DetectionsError("not UTF-8 text", f"{source}:{line}") from None
    lines = text.splitlines()
    first = text.lstrip()[:1]
    if first == "{":
        return VideoDetections(_json_frames(lines, source), source, given or "xyxy", "json")
    return VideoDetections(_mot_frames(lines, source), source, given or "xywh", "mot")


def detections_from(
    entries: Iterable[Mapping[str, Any]],
    *,
    box_format: str | None = None,
    source: str = "detections",
) -> VideoDetections:
    """Detections from frame mappings in memory, as the lines of a frames JSON lines file."""
    return VideoDetections(
        _frames_of(enumerate(entries, 1), source, "entry"),
        source,
        _format(box_format, "xyxy"),
        "json",
    )


def _format(box_format: str | None, default: BoxFormat) -> BoxFormat:
    """A box format checked, or the form's own where none is given."""
    if box_format is None:
        return default
    if box_format not in BOX_FORMATS:
        raise DetectionsError(
            f"box_format must be one of {', '.join(BOX_FORMATS)}, not {box_format!r}"
        )
    return cast(BoxFormat, box_format)


def _json_frames(lines: Sequence[str], source: str) -> dict[int, FrameDetections]:
    def entries() -> Iterator[tuple[int, Any]]:
        for number, text in enumerate(lines, 1):
            if not text.strip():
                continue
            try:
                yield number, json.loads(text)
            except json.JSONDecodeError as e:
                raise DetectionsError(f"not JSON: {e.msg}", f"{source}:{number}") from None

    return _frames_of(entries(), source, "line")


def _frames_of(
    entries: Iterable[tuple[int, Any]], source: str, unit: str
) -> dict[int, FrameDetections]:
    """Frames from numbered entries. Every entry names its frame, or none does: then the
    entries are the frames 1, 2, 3, ... in order."""
    frames: dict[int, FrameDetections] = {}
    numbered: bool | None = None
    for order, (line, entry) in enumerate(entries, 1):
        place = f"{source}:{line}"
        if not isinstance(entry, Mapping):
            raise DetectionsError(f"a frame is an object with boxes, not {describe(entry)}", place)
        if numbered is None:
            numbered = "frame" in entry
        elif numbered != ("frame" in entry):
            raise DetectionsError(
                f"every {unit} names its frame, or none does; this one "
                f"{'does not' if numbered else 'does'}",
                place,
            )
        number = _frame_number(entry["frame"], place) if numbered else order
        if number in frames:
            raise DetectionsError(
                f"frame {number} given twice (first on {unit} {frames[number].line})", place
            )
        if "boxes" not in entry:
            raise DetectionsError(f"frame {number}: missing 'boxes'", place)
        boxes = entry["boxes"]
        if not isinstance(boxes, list):
            raise DetectionsError(
                f"frame {number}: boxes must be an array of boxes, not {describe(boxes)}", place
            )
        ids = entry.get("ids")
        if ids is not None:
            if (
                not isinstance(ids, list)
                or len(ids) != len(boxes)
                or not all(isinstance(i, int) and not isinstance(i, bool) for i in ids)
            ):
                raise DetectionsError(f"frame {number}: ids must be one whole number a box", place)
        size = None
        if "width" in entry or "height" in entry:
            size = (
                _size(entry.get("width"), "width", place),
                _size(entry.get("height"), "height", place),
            )
        cut = entry.get("cut", False)
        if not isinstance(cut, bool):
            raise DetectionsError(
                f"frame {number}: cut must be true or false, not {describe(cut)}", place
            )
        own = {
            k: v for k, v in entry.items() if k not in ("frame", "boxes", "ids", "width", "height")
        }
        frames[number] = FrameDetections(boxes, ids, own, line, size)
    return frames


def _frame_number(value: object, place: str) -> int:
    if (
        isinstance(value, bool)
        or not isinstance(value, (int, float))
        or not math.isfinite(value)
        or value != int(value)
    ):
        raise DetectionsError(f"frame must be a whole number, not {describe(value)}", place)
    if value < 1:
        raise DetectionsError(f"frame {int(value)}: frames are counted from 1", place)
    return int(value)


def _size(value: object, name: str, place: str) -> int:
    if isinstance(value, bool) or not isinstance(value, int) or value < 1:
        raise DetectionsError(
            f"{name} must be a positive whole number, not {describe(value)}", place
        )
    return value


def _mot_frames(lines: Sequence[str], source: str) -> dict[int, FrameDetections]:
    """MOT-style rows, grouped by frame. Every row keeps the same columns as the shortest one
    past the sixth (a score, then a class), so that a frame's rows are alike; the ids are kept
    only when every row has one (a detector's rows carry -1)."""
    rows: list[tuple[int, int, int, list[float]]] = []  # line, frame, id, box
    for number, text in enumerate(lines, 1):
        if not text.strip() or text.lstrip().startswith("#"):
            continue
        place = f"{source}:{number}"
        parts = _SEPARATORS.split(text.strip())
        if len(parts) < 6:
            raise DetectionsError(
                f"a row is frame, id, x, y, w, h, score, ...: {plural(len(parts), 'value')} here",
                place,
            )
        try:
            values = [float(p) for p in parts[:8]]
        except ValueError:
            bad = next(p for p in parts[:8] if not _is_float(p))
            raise DetectionsError(f"{bad!r} is not a number", place) from None
        frame = _frame_number(values[0], place)
        if not math.isfinite(values[1]) or values[1] != int(values[1]):
            raise DetectionsError(f"id must be a whole number, not {parts[1]!r}", place)
        rows.append((number, frame, int(values[1]), values[2:]))
    width = min((len(box) for *_, box in rows), default=4)
    tracked = bool(rows) and all(ident >= 0 for _, _, ident, _ in rows)
    frames: dict[int, FrameDetections] = {}
    seen: dict[tuple[int, int], int] = {}
    for line, frame, ident, box in rows:
        if tracked:
            first = seen.setdefault((frame, ident), line)
            if first != line:
                raise DetectionsError(
                    f"frame {frame}: id {ident} given twice (first on line {first})",
                    f"{source}:{line}",
                )
        found = frames.get(frame)
        if found is None:
            found = frames[frame] = FrameDetections([], [] if tracked else None, {}, line)
        found.boxes.append(box[:width])
        if found.ids is not None:
            found.ids.append(ident)
    return frames


def _is_float(text: str) -> bool:
    try:
        float(text)
    except ValueError:
        return False
    return True

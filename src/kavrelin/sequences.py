"""Frames grouped into sequences, as ``kavrelin video`` plans them: each frame line checked as a
scene, grouped by its "sequence" field in order of first appearance, ordered by its "frame"
number (its line where it has none), and each sequence given its frame rate."""

from __future__ import annotations

import json
import math
from typing import Any

from .planning import SceneError
from .scenes import DEFAULT_OPTIONS, PlanOptions, check_scene

# The frame rates planned for: past these, the camera's times (a frame's 1/fps seconds, a
# second's frames) stop being numbers that mean anything.
LOWEST_FPS = 0.001
HIGHEST_FPS = 10000.0

# A frame of a sequence: its order, its line and the frame itself.
Frame = tuple[float, int, dict[str, Any]]


def good_rate(value: object) -> bool:
    return (
        not isinstance(value, bool)
        and isinstance(value, (int, float))
        and LOWEST_FPS <= value <= HIGHEST_FPS
    )


class FrameGroups:
    """The frames read so far, by sequence (a sequence's key is its "sequence" field as JSON)."""

    def __init__(self, options: PlanOptions = DEFAULT_OPTIONS) -> None:
        self.options = options
        self.sequences: dict[str, list[Frame]] = {}
        self._seen: dict[tuple[str, float], int] = {}

    def add(self, number: int, frame: Any) -> None:
        """Adds the frame of line ``number``; raises ``SceneError`` (or what checking a scene
        raises) for a frame that cannot be planned, leaving the groups as they were."""
        check_scene(frame, self.options, [])  # refuses a bad line here, with its number
        key = json.dumps(frame.get("sequence"), sort_keys=True)
        order = frame.get("frame", number)
        if (
            isinstance(order, bool)
            or not isinstance(order, (int, float))
            or not math.isfinite(order)
        ):
            raise SceneError(f"frame must be a number, not {order!r}")
        if (key, float(order)) in self._seen:
            raise SceneError(
                f"frame {order!r} of this sequence is given twice (line "
                f"{self._seen[key, float(order)]} too)"
            )
        self._seen[key, float(order)] = number
        self.sequences.setdefault(key, []).append((float(order), number, frame))

    def ordered(self) -> list[tuple[str, list[Frame]]]:
        """The sequences in order of first appearance, each ordered by frame, then line."""
        for items in self.sequences.values():
            items.sort(key=lambda item: (item[0], item[1]))
        return list(self.sequences.items())


def sequence_rate(fps: float | None, frames: list[dict[str, Any]]) -> tuple[float, float | None]:
    """The frame rate of a sequence: ``fps`` where given, else the frames' fps field; and the
    frames' own rate where ``fps`` overrides a different one (None where it does not)."""
    given = {f["fps"] for f in frames if "fps" in f}
    for value in given:
        if not good_rate(value):
            raise SceneError(
                f"fps must be a number of frames a second from {LOWEST_FPS:g} to "
                f"{HIGHEST_FPS:g}, not {value!r}"
            )
    if len(given) > 1:
        raise SceneError(f"the lines give more than one fps: {sorted(given)}")
    if fps is None:
        if not given:
            raise SceneError("no frame rate: give --fps, or an fps field in the lines")
        return float(given.pop()), None
    if given and given != {fps}:
        return float(fps), given.pop()
    return float(fps), None

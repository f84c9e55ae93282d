"""Decoded frames as the camera layer's scenes: each frame's people (from the detections, or
found by a detector), whether it starts a new shot (from its pixels, ``shots``), and the frames
themselves, which wait in a queue until their plans come out of the camera layer."""

from __future__ import annotations

from collections import deque
from collections.abc import Iterable, Iterator
from dataclasses import dataclass
from fractions import Fraction
from typing import Any

from .cutting import thumbnail
from .detections import DetectionsError, VideoDetections
from .reading import ends_early
from .shots import ShotCuts


@dataclass(frozen=True)
class WaitingFrame:
    """A decoded frame waiting for its plan: its number (from 1), timestamp and picture."""

    number: int
    pts: int
    picture: Any


def with_boxes(frames: Iterable[Any], detector: Any, every: int) -> Iterator[tuple[Any, Any]]:
    """Each frame with its detected boxes (None without a detector), the detector run on every
    ``every``-th frame."""
    if detector is None:
        for frame in frames:
            yield frame, None
        return
    from ..detect.every import detect_every

    yield from detect_every(frames, detector.detect, every, detector.batch_size)


def marked(scene: dict[str, Any], cut: bool | None) -> dict[str, Any]:
    """The scene marked as the first frame of a shot where its pixels say so (a "cut" that the
    detections give stays)."""
    if cut:
        scene["cut"] = True
    return scene


class FrameScenes:
    """The scenes of decoded frames, one a frame, for the camera layer. Each frame waits in
    ``waiting``, oldest first, until the caller takes it with its plan; ``decoded`` counts the
    frames decoded so far. ``frames`` are the decoded frames with their detected boxes (None
    where ``found``, the detections, give the people); ``expected`` the frames the container
    declares; ``boxes_file`` names the detections file in messages."""

    def __init__(
        self,
        frames: Iterable[tuple[Any, Any]],
        *,
        width: int,
        height: int,
        rate: Fraction,
        time_base: Fraction,
        found: VideoDetections | None,
        expected: int | None,
        max_boxes: int | None,
        boxes_file: str | None,
        find_cuts: bool,
    ) -> None:
        self.frames = frames
        self.width, self.height = width, height
        self.rate, self.time_base = rate, time_base
        self.found = found
        self.expected = expected
        self.max_boxes = max_boxes
        self.boxes_file = boxes_file
        self.find_cuts = find_cuts
        self.waiting: deque[WaitingFrame] = deque()
        self.decoded = 0

    def __iter__(self) -> Iterator[dict[str, Any]]:
        # A frame's scene goes on once the next frame has said whether it starts a shot.
        cuts = ShotCuts(float(self.rate)) if self.find_cuts else None
        held: dict[str, Any] | None = None
        width, height, found = self.width, self.height, self.found
        for number, (frame, boxes) in enumerate(self.frames, 1):
            if found is not None:
                scene = found.scene(number, width, height)
            else:
                scene = {"width": width, "height": height, "boxes": boxes, "frame": number}
            if self.max_boxes is not None and len(scene["boxes"]) > self.max_boxes:
                raise DetectionsError(
                    f"frame {number}: {len(scene['boxes'])} boxes, more than "
                    f"the limit of {self.max_boxes} (--max-boxes raises it)",
                    self.boxes_file,
                )
            pts = (
                frame.pts
                if frame.pts is not None
                else round((number - 1) / self.rate / self.time_base)
            )
            self.waiting.append(WaitingFrame(number, pts, frame))
            self.decoded = number
            cut = cuts.push(thumbnail(frame)) if cuts is not None else None
            if held is not None:
                yield marked(held, cut)
            held = scene
        if held is not None:
            yield marked(held, cuts.last() if cuts is not None else None)
        # Detections past the last frame are the detections' fault where the video is as long
        # as it says (or says nothing); where it ends early, the video is cut short (the caller
        # warns of that).
        if found is not None and not ends_early(self.decoded, self.expected):
            found.check_last_frame(self.decoded)


__all__ = ["FrameScenes", "WaitingFrame", "marked", "with_boxes"]

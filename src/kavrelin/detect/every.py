"""The detector run on every Nth frame of a video, the frames between given boxes drawn from
the detected frames on either side: a person found on both moves along the straight line
between their two boxes; one found on one side only stays on that side's half of the gap.
The tracks and the camera then carry the people through the frames as they do through a
detector's misses, at a fraction of the detector's cost.
"""

from __future__ import annotations

import math
from collections.abc import Callable, Iterable, Iterator, Sequence
from typing import Final

from .people import Box, overlap

# A box of one detected frame is the same person's as a box of the next detected one when they
# overlap by at least this (intersection over union), or when their centres lie within NEAR of
# their height apart and their heights differ by less than SIZE_RATIO: a narrow walker moves
# past their own width in a few frames. Pairs are taken best first.
SAME_PERSON: Final = 0.3
NEAR: Final = 0.5
SIZE_RATIO: Final = 1.3


def _match(a: Sequence[float], b: Sequence[float]) -> tuple[float, float] | None:
    """How alike two boxes are, (overlap, centre distance), or None for two people."""
    iou = overlap(a, b)
    ha, hb = a[3] - a[1], b[3] - b[1]
    dist = math.hypot((a[0] + a[2] - b[0] - b[2]) / 2, (a[1] + a[3] - b[1] - b[3]) / 2)
    near = (
        min(ha, hb) > 0 and max(ha, hb) < SIZE_RATIO * min(ha, hb) and dist <= NEAR * (ha + hb) / 2
    )
    return (iou, dist) if iou >= SAME_PERSON or near else None


def frames_between(every: int | float | str, fps: float) -> int:
    """The step N of "every Nth frame": ``every`` is N itself (a whole number), or a rate of
    detections a second as "5fps" or 5.0 (a float), taken to the nearest whole step."""
    if isinstance(every, str):
        text = every.strip().lower()
        if text.endswith("fps"):
            every = float(text[:-3])
        else:
            try:
                every = int(text)
            except ValueError:
                raise ValueError(
                    f"detect every N frames (N, a whole number) or at a rate (such as 5fps), "
                    f"not {every!r}"
                ) from None
    if isinstance(every, bool) or not isinstance(every, (int, float)):
        raise ValueError(f"detect_every takes N frames or a rate a second, not {every!r}")
    if isinstance(every, float):
        if not 0 < every < math.inf:
            raise ValueError(f"a detection rate must be above 0 a second, not {every}")
        return max(1, round(fps / every))
    if every < 1:
        raise ValueError(f"detect every N frames takes N of 1 or more, not {every}")
    return every


def between(before: Sequence[Box], after: Sequence[Box], share: float) -> list[Box]:
    """The boxes ``share`` (0 to 1) of the way from one detected frame's boxes to the next's."""
    alike = ((_match(a, b), i, j) for i, a in enumerate(before) for j, b in enumerate(after))
    pairs = sorted(
        ((m, i, j) for m, i, j in alike if m is not None),
        key=lambda p: (-p[0][0], p[0][1], p[1], p[2]),
    )
    used_a: set[int] = set()
    used_b: set[int] = set()
    boxes = []
    for _, i, j in pairs:
        if i in used_a or j in used_b:
            continue
        used_a.add(i)
        used_b.add(j)
        a, b = before[i], after[j]
        boxes.append(
            [round(p + (q - p) * share, 2) for p, q in zip(a[:4], b[:4], strict=True)]
            + [min(a[4], b[4])]
        )
    alone = (
        [a for i, a in enumerate(before) if i not in used_a]
        if share < 0.5
        else [b for j, b in enumerate(after) if j not in used_b]
    )
    return boxes + [list(box) for box in alone]


def detect_every[Frame](
    frames: Iterable[Frame],
    detect: Callable[[list[Frame]], list[list[Box]]],
    every: int,
    batch_size: int = 1,
) -> Iterator[tuple[Frame, list[Box]]]:
    """Each frame with its boxes: the detector's on frames 1, 1 + N, 1 + 2N, ... (``batch_size``
    of them at a time) and the last, drawn between them on the others. Frames wait in memory
    until the detected frame after them is known: N x ``batch_size`` frames at most."""
    waiting: list[Frame] = []  # frames read, the first of them the last detected one's successor
    detected: list[tuple[int, Frame]] = []  # frames to detect next, by their place in `waiting`
    last: list[Box] | None = None  # the boxes of the detected frame before `waiting`
    count = 0

    def flush(final: bool) -> Iterator[tuple[Frame, list[Box]]]:
        nonlocal last, waiting, detected
        found = detect([f for _, f in detected]) if detected else []
        start = 0
        for (place, _), boxes in zip(detected, found, strict=True):
            gap = place - start + 1  # frames from the detected one before to this one
            for k in range(start, place):
                yield (
                    waiting[k],
                    (
                        between(last, boxes, (k - start + 1) / gap)
                        if last is not None
                        else [list(b) for b in boxes]
                    ),
                )
            yield waiting[place], boxes
            last, start = boxes, place + 1
        for k in range(start, len(waiting)):  # only at the end: frames after the last detected
            assert final
            yield waiting[k], [list(b) for b in last or []]
        waiting, detected = [], []

    for frame in frames:
        waiting.append(frame)
        if count % every == 0:
            detected.append((len(waiting) - 1, frame))
            if len(detected) == batch_size:
                yield from flush(False)
        count += 1
    if waiting and (not detected or detected[-1][0] != len(waiting) - 1) and count > 1:
        detected.append((len(waiting) - 1, waiting[-1]))  # the last frame is always detected
    yield from flush(True)

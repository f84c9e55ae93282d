"""Shot cuts found from the pixels: where one frame does not follow from the one before.

Each frame is taken as a small thumbnail of three colour channels (RGB, or a video's own Y, U
and V: a few thousand pixels, enough to see a change of scene, too few for small motion to
count). Two measures compare it with the frame
before: how far the colour histograms differ (half the L1 distance of the normalised
per-channel histograms: 0 alike, 1 nothing in common), which ignores motion inside a shot, and
how far the pixels differ on average (a share of full scale), which sees a change of scene
between pictures of alike colours. A frame starts a new shot when that change is both
large and several times what it has lately been: people walking, a pan, grain and compression
keep it low and steady within a shot; a cut raises it at once, and for good. The larger of the
two measures counts: a cut between pictures of alike colours shows in the pixels alone, and
a cut to the same layout in other colours in the histograms alone.
"""

from __future__ import annotations

import math
from collections import deque
from typing import Any, Final

# The thumbnail size that callers scale frames to (width, height).
THUMBNAIL: Final = (64, 36)
BINS: Final = 16  # a histogram's bins per channel
# A frame starts a new shot when its change is at least this ...
MIN_CHANGE: Final = 0.1
# ... and at least this many times the median change of the frames lately (motion in a shot).
CHANGE_RATIO: Final = 4.0
# The change lately is taken over this long.
RECENT_SECONDS: Final = 0.5
# The median change lately is taken as at least this (a still shot changes by nearly nothing).
CHANGE_FLOOR: Final = 0.01


def change(before: Any, after: Any) -> float:
    """How much a thumbnail (an (h, w, 3) uint8 array) differs from the one before: the
    larger of the histogram distance and the mean pixel difference, each 0 to 1."""
    import numpy as np

    if before.shape != after.shape:
        raise ValueError(f"thumbnails of {before.shape} and {after.shape}: one size throughout")
    pixels = before.shape[0] * before.shape[1]
    hist = 0.0
    for channel in range(3):
        a = np.bincount(before[..., channel].ravel() // (256 // BINS), minlength=BINS)
        b = np.bincount(after[..., channel].ravel() // (256 // BINS), minlength=BINS)
        hist += float(np.abs(a - b).sum()) / (2 * pixels)
    pixel = float(np.abs(before.astype(np.int16) - after).mean()) / 255.0
    return max(hist / 3, pixel)


class ShotCuts:
    """Tells whether each frame starts a new shot, one frame late: a change counts as a cut
    only when the frame after it is still unlike the frame before it, so that a flash (a
    picture that changes and changes back) is no cut. Push every frame's thumbnail in order;
    each push answers for the frame before, and ``last`` for the last frame. The first frame
    is no cut (it starts the video)."""

    def __init__(self, fps: float) -> None:
        if not 0 < fps < math.inf:
            raise ValueError(f"fps must be a positive number, not {fps!r}")
        self._recent: deque[float] = deque(maxlen=max(3, round(RECENT_SECONDS * fps)))
        self._before: Any = None  # the frame before the one waiting for its answer
        self._waiting: Any = None  # the frame waiting for its answer
        self._change = 0.0  # from the frame before to the one waiting

    def push(self, thumbnail: Any) -> bool | None:
        """Takes the next frame; returns whether the frame pushed before it starts a new shot
        (None when there was none)."""
        if self._waiting is None:
            self._waiting = thumbnail
            return None
        if self._before is None:
            cut = flash = False
        else:
            large = self._large()
            stays = large and change(self._before, thumbnail) >= MIN_CHANGE
            cut, flash = stays, large and not stays
            if not large:  # a cut, or a flash, says nothing of the motion within the shot
                self._recent.append(self._change)
        # A flash is passed over: the next frame is compared with the one before it.
        if not flash:
            self._before = self._waiting
        self._waiting = thumbnail
        self._change = change(self._before, thumbnail)
        return cut

    def last(self) -> bool:
        """Whether the last frame pushed starts a new shot (no frame after it to confirm)."""
        return self._waiting is not None and self._before is not None and self._large()

    def _large(self) -> bool:
        """Whether the change into the waiting frame is large for this shot."""
        lately = sorted(self._recent)
        usual = max(CHANGE_FLOOR, lately[len(lately) // 2]) if lately else CHANGE_FLOOR
        return self._change >= MIN_CHANGE and self._change >= CHANGE_RATIO * usual

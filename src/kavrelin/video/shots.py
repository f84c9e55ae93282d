"""Shot cuts found from the pixels: where one frame does not follow from the one before.

Each frame is taken as a small RGB thumbnail (a few thousand pixels: enough to see a change of
scene, too few for grain and small motion to count). Two measures compare it with the frame
before: how far the colour histograms differ (half the L1 distance of the normalised
per-channel histograms: 0 alike, 1 nothing in common), which ignores motion inside a shot, and
how far the pixels differ on average (a share of full scale), which sees a change of scene
between pictures of alike colours. A frame starts a new shot when the mean of the two is both
large and several times what it has lately been: people walking, a pan, grain and compression
keep it low and steady within a shot; a cut raises it at once, for one frame.
"""

from __future__ import annotations

import math
from collections import deque
from typing import Any, Final

# The thumbnail size that callers scale frames to (width, height).
THUMBNAIL: Final = (64, 36)
BINS: Final = 16  # a histogram's bins per channel
# A frame starts a new shot when its change is at least this ...
MIN_CHANGE: Final = 0.2
# ... and at least this many times the median change of the frames lately (motion in a shot).
CHANGE_RATIO: Final = 4.0
# The change lately is taken over this long, and a new shot lasts at least this long before
# another can start (a flash, which changes the picture and changes it back, is one cut).
RECENT_SECONDS: Final = 0.5
# The median change lately is taken as at least this (a still shot changes by nearly nothing).
CHANGE_FLOOR: Final = 0.01


def change(before: Any, after: Any) -> float:
    """How much an RGB thumbnail (an (h, w, 3) uint8 array) differs from the one before: the
    mean of the histogram distance and the mean pixel difference, each 0 to 1."""
    import numpy as np

    pixels = before.shape[0] * before.shape[1]
    hist = 0.0
    for channel in range(3):
        a = np.bincount(before[..., channel].ravel() // (256 // BINS), minlength=BINS)
        b = np.bincount(after[..., channel].ravel() // (256 // BINS), minlength=BINS)
        hist += float(np.abs(a - b).sum()) / (2 * pixels)
    pixel = float(np.abs(before.astype(np.int16) - after).mean()) / 255.0
    return (hist / 3 + pixel) / 2


class ShotCuts:
    """Tells, frame by frame, whether a frame starts a new shot. Feed it every frame's
    thumbnail in order with ``is_cut``; the first frame is not a cut (it starts the video)."""

    def __init__(self, fps: float) -> None:
        if not 0 < fps < math.inf:
            raise ValueError(f"fps must be a positive number, not {fps!r}")
        self._recent: deque[float] = deque(maxlen=max(3, round(RECENT_SECONDS * fps)))
        self._gap = max(1, round(RECENT_SECONDS * fps))
        self._since_cut = self._gap
        self._before: Any = None

    def is_cut(self, thumbnail: Any) -> bool:
        before, self._before = self._before, thumbnail
        if before is None:
            return False
        if before.shape != thumbnail.shape:
            raise ValueError(f"thumbnails of {before.shape} and {thumbnail.shape}: one size throughout")
        value = change(before, thumbnail)
        self._since_cut += 1
        lately = sorted(self._recent)
        usual = max(CHANGE_FLOOR, lately[len(lately) // 2]) if lately else CHANGE_FLOOR
        cut = value >= MIN_CHANGE and value >= CHANGE_RATIO * usual and self._since_cut >= self._gap
        if cut:
            # The change lately is that of the new shot: the cut itself says nothing of it.
            self._recent.clear()
            self._since_cut = 0
        else:
            self._recent.append(value)
        return cut

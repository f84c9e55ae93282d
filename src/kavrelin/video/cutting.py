"""Cutting a decoded frame: its 4:2:0 planes as arrays, a crop's picture cut from them and
scaled to the output size (no colour conversion, so colours stay the source's), the small
thumbnail that shot cuts are found in, and which rectangle each output shows of a frame."""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any, Final, Literal

from ..pixels import PixelRect, fit_aspect
from .reading import load_av
from .shots import THUMBNAIL

# The filter that scales a crop to the output size: sharp when shrinking, smooth when growing.
SCALING: Final = "BICUBIC"

Crops = Literal["one", "all"]


def largest(aspect: float, width: int, height: int) -> PixelRect:
    """The largest rectangle of the output's aspect ratio inside the picture, centred: the
    view before any crop is known."""
    if width / height > aspect:
        w = min(width, round(height * aspect))
        x = (width - w) // 2
        return (x, 0, x + w, height)
    h = min(height, round(width / aspect))
    y = (height - h) // 2
    return (0, y, width, y + h)


def planes(frame: Any) -> list[Any]:
    """The Y, U and V planes of a 4:2:0 frame as arrays (views, no copy)."""
    import numpy as np

    arrays = []
    for plane in frame.planes:
        rows = np.frombuffer(plane, np.uint8).reshape(plane.height, plane.line_size)
        arrays.append(rows[:, : plane.width])
    return arrays


def thumbnail(frame: Any) -> Any:
    """A 4:2:0 frame as the small array that shot cuts are found in: its Y, U and V planes as
    three channels, each thumbnail pixel the mean of 4 x 4 samples spread over its block. That
    costs little next to scaling the frame (which, threaded, waits on the encoder's threads),
    and the mean keeps grain from moving the histograms."""
    import numpy as np

    y, u, v = planes(frame)
    width, height = THUMBNAIL
    # Four samples a thumbnail pixel on each axis, an even number of luma rows and columns
    # apart so that each chroma sample lies under its luma one.
    sy, sx = max(2, y.shape[0] // (4 * height)), max(2, y.shape[1] // (4 * width))
    sy, sx = sy - sy % 2, sx - sx % 2
    rows, cols = (
        min(4 * height, y.shape[0] // sy) // 4 * 4,
        min(4 * width, y.shape[1] // sx) // 4 * 4,
    )
    channels = []
    for plane, step_y, step_x in ((y, sy, sx), (u, sy // 2, sx // 2), (v, sy // 2, sx // 2)):
        samples = plane[::step_y, ::step_x][:rows, :cols].astype(np.uint16)
        channels.append(samples.reshape(rows // 4, 4, cols // 4, 4).sum((1, 3)) // 16)
    return np.stack(channels, -1).astype(np.uint8)


def cut_picture(frame: Any, rect: PixelRect, size: tuple[int, int], full_range: bool) -> Any:
    """The picture of ``rect`` in a 4:2:0 frame, scaled to ``size``: a new 4:2:0 frame, black
    where ``rect`` reaches outside the picture. The rectangle's edges are taken to even pixels,
    outward, since a chroma sample covers two by two pixels: at most one pixel more a side."""
    import numpy as np

    av = load_av()
    # A crop of another shape than the output (its people need more of the picture than a crop
    # of the output's shape inside it shows) keeps to the picture; the output pads around it.
    x1, y1, x2, y2 = fit_aspect(rect, size[0] / size[1], frame.width, frame.height, "pad")
    x1, y1, x2, y2 = x1 - (x1 & 1), y1 - (y1 & 1), x2 + (x2 & 1), y2 + (y2 & 1)
    w, h = x2 - x1, y2 - y1
    black = (0 if full_range else 16, 128, 128)
    flat = np.empty(w * h * 3 // 2, np.uint8)
    offsets = (0, w * h, w * h * 5 // 4)
    for k, plane in enumerate(planes(frame)):
        s = 1 if k == 0 else 2  # the plane's pixels per sample on each axis
        pw, ph = w // s, h // s
        out = flat[offsets[k] : offsets[k] + pw * ph].reshape(ph, pw)
        a, b = x1 // s, y1 // s  # where the rectangle starts, in the plane's samples
        ia, ib = max(a, 0), max(b, 0)
        ic, id_ = min(a + pw, plane.shape[1]), min(b + ph, plane.shape[0])
        if ia > a or ib > b or ic < a + pw or id_ < b + ph:
            out.fill(black[k])  # padding only where the rectangle reaches outside
        if ic > ia and id_ > ib:
            out[ib - b : id_ - b, ia - a : ic - a] = plane[ib:id_, ia:ic]
    piece = av.VideoFrame.from_ndarray(flat.reshape(h * 3 // 2, w), format="yuv420p")
    if (w, h) == size:
        return piece
    # One thread: the encoder's threads keep every core busy already, and a scaler's own
    # threads, waiting on them, made scaling slower (2.8 s against 2.1 s for 100 frames of
    # 1080p, the whole run).
    return piece.reformat(width=size[0], height=size[1], interpolation=SCALING, threads=1)


@dataclass
class Framing:
    """Which rectangle each output shows of a frame, by its crop track (None: the one camera).
    One camera shows the plan's first crop, or while the plan has none the last it showed, or
    before any the middle of the picture; a video a crop track shows that track's crop."""

    crops: Crops
    aspect: float  # the output's width / height
    last: PixelRect | None = None

    def rects(self, plan: Any, width: int, height: int) -> Sequence[tuple[int | None, PixelRect]]:
        if self.crops == "all":
            return list(zip(plan.crop_ids, plan.crops, strict=True))
        rect = plan.crops[0] if plan.crops else self.last
        if rect is None:
            rect = largest(self.aspect, width, height)
        self.last = rect
        return [(None, rect)]


__all__ = ["Crops", "Framing", "SCALING", "cut_picture", "largest", "planes", "thumbnail"]

"""Whole-pixel rectangles on top of the engine's float crops, and who a crop shows.

A pixel rectangle ``(x1, y1, x2, y2)`` holds the pixel columns ``x1`` to ``x2 - 1`` and rows
``y1`` to ``y2 - 1`` of the upright image: ints, at least one pixel on each axis. Float crops
are rounded outward (never losing a fraction of a pixel that the crop covers), then brought to
the image by a policy:

- ``"shift"`` (the default) moves a window that fits inside the image, keeping its size, and
  clips one that is wider or taller than the image to the image on that axis;
- ``"pad"`` keeps the window where it is, so that its part outside the image is filled when cut.

A non-finite edge (NaN, or infinite: the crops of an infinitely large person box) is taken as the
image's own edge on that side, so every crop gives a rectangle and a picture.
"""

from __future__ import annotations

import math

# Names for type checkers only: `import kavrelin` loads neither typing nor collections.abc.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Sequence
    from typing import Final, Literal, TypeAlias

PixelRect: TypeAlias = tuple[int, int, int, int]
Policy: TypeAlias = 'Literal["shift", "pad"]'
POLICIES: Final = ("shift", "pad")


def _ordered(rect: Sequence[float]) -> tuple[float, float, float, float]:
    """Corners in order; on an axis with a NaN the edges stay where they are (min and max would
    drop a NaN that comes second)."""
    x1, y1, x2, y2 = (float(v) for v in rect)
    if not (math.isnan(x1) or math.isnan(x2)):
        x1, x2 = min(x1, x2), max(x1, x2)
    if not (math.isnan(y1) or math.isnan(y2)):
        y1, y2 = min(y1, y2), max(y1, y2)
    return (x1, y1, x2, y2)


def _edge(value: float, image_edge: int, low: bool) -> int:
    """One edge rounded outward: down for a low edge, up for a high one."""
    if not math.isfinite(value):
        return image_edge
    return math.floor(value) if low else math.ceil(value)


def _axis(low: float, high: float, size: int, policy: Policy) -> tuple[int, int]:
    a = _edge(low, 0, True)
    b = _edge(high, size, False)
    if b <= a:  # a crop of zero extent still gives one pixel
        b = a + 1
    if policy == "pad":
        return a, b
    extent = b - a
    if extent >= size:
        return 0, max(size, 1)
    start = min(max(a, 0), size - extent)
    return start, start + extent


def pixel_rect(
    crop: Sequence[float], width: int, height: int, policy: Policy = "shift"
) -> PixelRect:
    """The pixel rectangle of one float crop in a ``width`` x ``height`` image."""
    if policy not in POLICIES:
        raise ValueError(f"policy must be one of {', '.join(POLICIES)}, not {policy!r}")
    x1, y1, x2, y2 = crop
    # Finite edges in order (the comparisons fail for NaN and the infinities) are the common
    # case: rounded outward directly, without the reordering.
    if not (-math.inf < x1 <= x2 < math.inf and -math.inf < y1 <= y2 < math.inf):
        x1, y1, x2, y2 = _ordered(crop)
    a, b = _axis(x1, x2, width, policy)
    c, d = _axis(y1, y2, height, policy)
    return (a, c, b, d)


def shown_part(box: Sequence[float], width: int, height: int) -> PixelRect | None:
    """The part of a person box that a ``width`` x ``height`` image shows, rounded outward to
    whole pixels; None when the box has a NaN coordinate or lies wholly outside the image.
    The corners need no order: an inverted box is taken with its corners swapped."""
    x1, y1, x2, y2 = box
    # Corners in order and no NaN (which fails both comparisons) is the common case, taken as
    # it is; every plan measures each of its people here.
    if not (x1 <= x2 and y1 <= y2):
        x1, y1, x2, y2 = _ordered(box)
        if math.isnan(x1) or math.isnan(y1) or math.isnan(x2) or math.isnan(y2):
            return None
    lo_x = x1 if x1 > 0.0 else 0.0
    lo_y = y1 if y1 > 0.0 else 0.0
    hi_x = x2 if x2 < width else width
    hi_y = y2 if y2 < height else height
    # Closed intervals: a box that only touches the image's edge still has a (thin) shown part.
    if lo_x > hi_x or lo_y > hi_y:
        return None
    return (math.floor(lo_x), math.floor(lo_y), math.ceil(hi_x), math.ceil(hi_y))


def frames(rect: PixelRect, part: PixelRect | None) -> bool:
    """Whether a crop's pixel rectangle holds the whole shown part of a person."""
    if part is None:
        return False
    return rect[0] <= part[0] and rect[1] <= part[1] and part[2] <= rect[2] and part[3] <= rect[3]


def members_shown(
    rects: Sequence[PixelRect], boxes: Sequence[Sequence[float]], width: int, height: int
) -> tuple[tuple[int, ...], ...]:
    """For each pixel rectangle, the indices of the person boxes whose shown part lies inside it:
    a person is in a crop when everything of them that the image shows is in the picture cut."""
    shown = [(i, p) for i, b in enumerate(boxes) if (p := shown_part(b, width, height)) is not None]
    # The test of ``frames``, written out: it runs for every person and crop of every plan.
    return tuple(
        tuple(i for i, (a, b, c, d) in shown if x1 <= a and y1 <= b and c <= x2 and d <= y2)
        for x1, y1, x2, y2 in rects
    )


def fit_aspect(
    rect: PixelRect, aspect: float, width: int, height: int, policy: Policy = "shift"
) -> PixelRect:
    """``rect`` grown (never shrunk) around its centre to the width-to-height ratio ``aspect``,
    to the nearest whole pixel. With ``"shift"`` the grown window moves inside the image where
    the image is large enough, and where it is not it is centred on the image, the rest to be
    padded; with ``"pad"`` it stays centred on ``rect``. Either way it holds all of ``rect``."""
    x1, y1, x2, y2 = rect
    w, h = x2 - x1, y2 - y1
    if w < h * aspect:
        new_w, new_h = max(w, round(h * aspect)), h
    else:
        new_w, new_h = w, max(h, round(w / aspect))
    a, b = _grow(x1, w, new_w, width, policy)
    c, d = _grow(y1, h, new_h, height, policy)
    return (a, c, b, d)


def _grow(start: int, extent: int, new_extent: int, size: int, policy: Policy) -> tuple[int, int]:
    # Integer halving keeps the old window inside: the start moves back by at most the growth.
    a = start - (new_extent - extent) // 2
    if policy == "shift":
        if new_extent <= size:
            a = min(max(a, 0), size - new_extent)
        elif 0 <= start and start + extent <= size:
            a = -((new_extent - size) // 2)
    return a, a + new_extent


def scaled_size(rect: PixelRect, max_side: int | None) -> tuple[int, int]:
    """The size of the picture of ``rect``, scaled down so that its longer side is at most
    ``max_side`` (never up)."""
    w, h = rect[2] - rect[0], rect[3] - rect[1]
    if max_side is None or max(w, h) <= max_side:
        return (w, h)
    factor = max_side / max(w, h)
    return (max(1, round(w * factor)), max(1, round(h * factor)))

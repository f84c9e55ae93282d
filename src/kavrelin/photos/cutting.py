"""Cutting a plan's crops out of a photo: the layout of pixel rectangles and picture sizes, the
plan fitted to the photo's size, and the pictures cut from a Pillow image (decoded at a reduced
scale where the pictures are small) or from a numpy array."""

from __future__ import annotations

import math
import os
from collections.abc import Callable, Iterator
from copy import replace
from typing import TYPE_CHECKING, Any, overload

from ..pixels import PixelRect, Policy, fit_aspect, scaled_size
from ..planning import Plan
from .opening import (
    PLAIN_MODES,
    OpenedPhoto,
    PhotoError,
    as_photo,
    cmyk_converter,
    decode,
    displayable,
    is_array,
    photo_size,
    pillow,
)

if TYPE_CHECKING:
    import numpy.typing as npt
    from PIL.Image import Image as PILImage


def fitted_plan(plan: Plan, width: int, height: int, *, scale_boxes: bool = False) -> Plan:
    """``plan`` for a photo of ``width`` x ``height``. A photo of the plan's own size takes the
    plan as it is. Another size is refused with both sizes in the message, unless
    ``scale_boxes`` is set and the aspect ratios agree to within a rounded pixel: then the crops
    are scaled to the photo (and so are no longer the engine's exact bits)."""
    if (width, height) == (plan.width, plan.height):
        return plan
    sizes = f"the photo is {width} x {height}, its scene {plan.width} x {plan.height}"
    if not scale_boxes:
        raise PhotoError(
            f"{sizes} (scale_boxes, --scale-boxes, scales the boxes when the aspect ratios agree)"
        )
    # A resized copy has each side rounded to a whole pixel, by at most half a pixel.
    if (
        plan.width <= 0
        or plan.height <= 0
        or (abs(width * plan.height - height * plan.width) > (plan.width + plan.height) / 2)
    ):
        raise PhotoError(f"{sizes}: the aspect ratios differ, so the boxes cannot be scaled")
    sx, sy = width / plan.width, height / plan.height
    crops = tuple((x1 * sx, y1 * sy, x2 * sx, y2 * sy) for x1, y1, x2, y2 in plan.crops)
    return replace(plan, width=width, height=height, crops=crops)


def _check_size(size: tuple[int, int] | None, max_side: int | None) -> None:
    if size is not None:
        if max_side is not None:
            raise ValueError("give size or max_side, not both")
        if len(size) != 2 or not all(
            isinstance(v, int) and not isinstance(v, bool) and v > 0 for v in size
        ):
            raise ValueError(f"size is (width, height), two positive integers, not {size!r}")
    if max_side is not None and (not isinstance(max_side, int) or max_side < 1):
        raise ValueError(f"max_side is a positive integer, not {max_side!r}")


def crop_layout(
    plan: Plan,
    *,
    size: tuple[int, int] | None = None,
    max_side: int | None = None,
    policy: Policy = "shift",
) -> list[tuple[PixelRect, tuple[int, int]]]:
    """For each crop of ``plan``, the pixel rectangle to cut and the size of its picture.

    Without ``size`` the rectangle is the crop's pixel rectangle by ``policy``, pictured at its
    own size or scaled down to ``max_side``. With ``size=(width, height)`` the rectangle first
    grows around its centre to that aspect ratio (inside the image where the image allows,
    beyond it, to be padded, only where it does not), and its picture is exactly that size.
    """
    _check_size(size, max_side)
    rects = plan.pixel_crops_by(policy)
    if size is None:
        return [(r, scaled_size(r, max_side)) for r in rects]
    aspect = size[0] / size[1]
    return [(fit_aspect(r, aspect, plan.width, plan.height, policy), size) for r in rects]


@overload
def crop_images(
    photo: npt.NDArray[Any],
    plan: Plan,
    *,
    size: tuple[int, int] | None = None,
    max_side: int | None = None,
    policy: Policy = "shift",
    fill: Any = 0,
    scale_boxes: bool = False,
) -> list[npt.NDArray[Any]]: ...
@overload
def crop_images(
    photo: str | os.PathLike[str] | PILImage,
    plan: Plan,
    *,
    size: tuple[int, int] | None = None,
    max_side: int | None = None,
    policy: Policy = "shift",
    fill: Any = 0,
    scale_boxes: bool = False,
) -> list[PILImage]: ...
def crop_images(
    photo: Any,
    plan: Plan,
    *,
    size: tuple[int, int] | None = None,
    max_side: int | None = None,
    policy: Policy = "shift",
    fill: Any = 0,
    scale_boxes: bool = False,
) -> list[Any]:
    """One picture per crop of ``plan``, in the order of ``plan.crops``.

    ``photo`` is a path, a Pillow image (pictures are Pillow images) or an (H, W) or (H, W, C)
    numpy array (pictures are arrays of its dtype and channels). Boxes refer to the upright
    photo: a file's EXIF orientation is applied first. A photo of another size than the plan's
    raises ``PhotoError`` unless ``scale_boxes`` (see ``fitted_plan``). ``size=(width, height)``
    gives pictures of exactly that size, ``max_side`` scales larger pictures down (never up); see
    ``crop_layout``. What lies outside the photo is ``fill`` (black, transparent where the
    picture has alpha). Resizing uses the Lanczos filter; a large JPEG whose pictures are small
    is decoded at a reduced scale.
    """
    if is_array(photo):
        width, height = photo_size(photo)
        layout = crop_layout(
            fitted_plan(plan, width, height, scale_boxes=scale_boxes),
            size=size,
            max_side=max_side,
            policy=policy,
        )
        return [_cut_array(photo, rect, out, fill) for rect, out in layout]
    source = as_photo(photo)  # opened once, so that what Pillow warns of is told once
    try:
        width, height = source.size
        layout = crop_layout(
            fitted_plan(plan, width, height, scale_boxes=scale_boxes),
            size=size,
            max_side=max_side,
            policy=policy,
        )
        return _cut(source, layout, fill, isinstance(photo, (str, os.PathLike)))
    finally:
        if isinstance(photo, (str, os.PathLike)):
            source.raw.close()


def _intersection(rect: PixelRect, width: int, height: int) -> PixelRect | None:
    x1, y1 = max(rect[0], 0), max(rect[1], 0)
    x2, y2 = min(rect[2], width), min(rect[3], height)
    return (x1, y1, x2, y2) if x1 < x2 and y1 < y2 else None


def _to_raw(
    box: tuple[float, float, float, float], upright: Any, width: float, height: float
) -> tuple[float, float, float, float]:
    """A box of the upright picture (``width`` x ``height``) in the raw image's coordinates."""
    Image = pillow()
    x1, y1, x2, y2 = box
    T = Image.Transpose
    if upright is None:
        return box
    if upright == T.FLIP_LEFT_RIGHT:
        return (width - x2, y1, width - x1, y2)
    if upright == T.ROTATE_180:
        return (width - x2, height - y2, width - x1, height - y1)
    if upright == T.FLIP_TOP_BOTTOM:
        return (x1, height - y2, x2, height - y1)
    if upright == T.TRANSPOSE:
        return (y1, x1, y2, x2)
    if upright == T.ROTATE_90:  # the raw image is `height` wide
        return (height - y2, x1, height - y1, x2)
    if upright == T.ROTATE_270:
        return (y1, width - x2, y2, width - x1)
    # TRANSVERSE
    return (height - y2, width - x2, height - y1, width - x1)


def _cut(
    source: OpenedPhoto, layout: list[tuple[PixelRect, tuple[int, int]]], fill: Any, may_draft: bool
) -> list[PILImage]:
    return list(cut_each(source, layout, fill, may_draft))


def cut_each(
    source: OpenedPhoto, layout: list[tuple[PixelRect, tuple[int, int]]], fill: Any, may_draft: bool
) -> Iterator[PILImage]:
    """The pictures of ``layout`` cut out of the photo one at a time: the photo is decoded when
    the first is asked for, and a caller that saves each before asking for the next holds one
    picture at a time."""
    width, height = source.size
    raw = source.raw
    swaps = source.swaps()
    full_raw = raw.size
    # The largest share of its rectangle's pixels that any picture needs on an axis: at half of
    # it or less, a JPEG decodes at a reduced scale for a fraction of the time and memory.
    need = max((max(o[0] / (r[2] - r[0]), o[1] / (r[3] - r[1])) for r, o in layout), default=1.0)
    if may_draft and raw.format == "JPEG" and need < 1:
        raw.draft(raw.mode, (math.ceil(full_raw[0] * need), math.ceil(full_raw[1] * need)))
    decode(source)
    scale_x, scale_y = raw.size[0] / full_raw[0], raw.size[1] / full_raw[1]
    if swaps:
        scale_x, scale_y = scale_y, scale_x
    convert_cmyk = cmyk_converter(raw)
    icc = raw.info.get("icc_profile") if raw.mode != "CMYK" else None
    for rect, (out_w, out_h) in layout:
        picture = _cut_one(
            source, rect, out_w, out_h, width, height, scale_x, scale_y, convert_cmyk, fill
        )
        # Only what still describes the picture: the raw EXIF, with its orientation, does not.
        picture.info = {k: v for k, v in picture.info.items() if k in ("icc_profile", "dpi")}
        if icc and "icc_profile" not in picture.info:
            picture.info["icc_profile"] = icc
        yield picture
        del picture  # not held while the next is cut


def _cut_one(
    source: OpenedPhoto,
    rect: PixelRect,
    out_w: int,
    out_h: int,
    width: int,
    height: int,
    scale_x: float,
    scale_y: float,
    convert_cmyk: Callable[[PILImage], PILImage] | None,
    fill: Any,
) -> PILImage:
    Image = pillow()
    raw = source.raw
    inside = _intersection(rect, width, height)
    rect_w, rect_h = rect[2] - rect[0], rect[3] - rect[1]
    fx, fy = out_w / rect_w, out_h / rect_h
    piece = None
    if inside is not None:
        # Where the part inside the photo lands in the picture.
        ox1, oy1 = round((inside[0] - rect[0]) * fx), round((inside[1] - rect[1]) * fy)
        ox2, oy2 = round((inside[2] - rect[0]) * fx), round((inside[3] - rect[1]) * fy)
        part = (ox2 - ox1, oy2 - oy1)
        if part[0] > 0 and part[1] > 0:
            box = _to_raw(
                (
                    inside[0] * scale_x,
                    inside[1] * scale_y,
                    inside[2] * scale_x,
                    inside[3] * scale_y,
                ),
                source.upright,
                width * scale_x,
                height * scale_y,
            )
            hull = (
                max(0, math.floor(box[0])),
                max(0, math.floor(box[1])),
                min(raw.size[0], math.ceil(box[2])),
                min(raw.size[1], math.ceil(box[3])),
            )
            raw_part = (part[1], part[0]) if source.swaps() else part
            if raw.mode in PLAIN_MODES and (
                raw_part != (hull[2] - hull[0], hull[3] - hull[1]) or hull != box
            ):
                # Resized straight from the photo, which reads only the box and its filter's
                # margin: no copy of the region first.
                piece = raw.resize(raw_part, Image.Resampling.LANCZOS, box=box)
            else:
                piece = displayable(raw.crop(hull), convert_cmyk)
                if raw_part != piece.size or hull != box:
                    piece = piece.resize(
                        raw_part,
                        Image.Resampling.LANCZOS,
                        box=(
                            box[0] - hull[0],
                            box[1] - hull[1],
                            box[2] - hull[0],
                            box[3] - hull[1],
                        ),
                    )
            if source.upright is not None:
                piece = piece.transpose(source.upright)
            if part == (out_w, out_h):
                return piece
    mode = (
        piece.mode if piece is not None else displayable(raw.crop((0, 0, 1, 1)), convert_cmyk).mode
    )
    canvas: PILImage = Image.new(mode, (out_w, out_h), fill)
    if piece is not None:
        canvas.paste(piece, (ox1, oy1))
        canvas.info.update(piece.info)
    return canvas


def _cut_array(array: Any, rect: PixelRect, out: tuple[int, int], fill: Any) -> Any:
    import numpy as np

    a = np.asarray(array)
    if a.ndim not in (2, 3) or a.dtype.kind not in "uif":
        raise PhotoError(
            f"an array photo has shape (H, W) or (H, W, C) and holds numbers, "
            f"not {a.shape} {a.dtype}"
        )
    height, width = a.shape[:2]
    rect_w, rect_h = rect[2] - rect[0], rect[3] - rect[1]
    picture = np.full((rect_h, rect_w, *a.shape[2:]), fill, dtype=a.dtype)
    inside = _intersection(rect, width, height)
    if inside is not None:
        picture[
            inside[1] - rect[1] : inside[3] - rect[1], inside[0] - rect[0] : inside[2] - rect[0]
        ] = a[inside[1] : inside[3], inside[0] : inside[2]]
    if out == (rect_w, rect_h):
        return picture
    return _resize_array(picture, out)


def _resize_array(a: Any, size: tuple[int, int]) -> Any:
    """A Lanczos resize of an array of any real dtype: 8-bit gray, RGB and RGBA through Pillow's
    own modes, anything else one channel at a time in 32-bit float."""
    import numpy as np

    Image = pillow()

    channels = 1 if a.ndim == 2 else a.shape[2]
    if a.dtype == np.uint8 and (a.ndim == 2 or channels in (3, 4)):
        out8 = np.asarray(Image.fromarray(a).resize(size, Image.Resampling.LANCZOS))
        if a.size:
            out8 = np.clip(out8, a.min(axis=(0, 1)), a.max(axis=(0, 1)))
        return out8
    planes = a[:, :, None] if a.ndim == 2 else a
    resized = [
        np.asarray(
            Image.fromarray(planes[:, :, c].astype(np.float32), mode="F").resize(
                size, Image.Resampling.LANCZOS
            )
        )
        for c in range(channels)
    ]
    out = np.stack(resized, axis=2)
    # Lanczos overshoots at edges (0 to 1 comes out as -0.11 to 1.11): each channel is held to
    # the range of its own values, which no resize of them should leave.
    # fmin and fmax pass over NaN, which stays NaN in the picture as it was in the photo.
    low = np.fmin.reduce(planes, axis=(0, 1)) if planes.size else 0
    high = np.fmax.reduce(planes, axis=(0, 1)) if planes.size else 0
    if a.dtype.kind in "ui":
        info = np.iinfo(a.dtype)
        # Rounded and clipped in float64, where every 32-bit integer is exact (in float32 the
        # greatest int32 rounds up past it and the cast overflows); the greatest 64-bit integers
        # are not, and the float below is the bound.
        top = float(info.max)
        if top > info.max:
            top = float(np.nextafter(top, 0.0))
        out = np.clip(
            np.rint(out.astype(np.float64)),
            np.asarray(low, np.float64),
            np.minimum(np.asarray(high, np.float64), top),
        )
    else:
        out = np.clip(out, low, high)
    out = out.astype(a.dtype)
    return out[:, :, 0] if a.ndim == 2 else out

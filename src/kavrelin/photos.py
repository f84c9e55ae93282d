"""Photos as they are: opening them upright, cutting a plan's crops out of them, saving crops.

A photo is a path, a Pillow image or a numpy array of shape (H, W) or (H, W, C). A file's EXIF
orientation is applied before anything else: a plan's boxes and crops refer to the upright
picture, as a person sees it. Pictures come out in a mode every viewer shows alike: 16-bit
samples scaled to 8 bits, palette images as RGB (RGBA where the palette has transparency), CMYK
as RGB (through its ICC profile when it has one), alpha kept; an ICC profile goes with every crop.
"""

from __future__ import annotations

import math
import os
import warnings
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from copy import replace
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING, Any, Final, Literal, overload

from .atomic import TEMPORARY_PREFIX as TEMPORARY_PREFIX  # the writer's, named here as before
from .atomic import TEMPORARY_SUFFIX as TEMPORARY_SUFFIX
from .atomic import AtomicFile, folder_descriptor
from .atomic import temporary_name as temporary_name
from .pixels import PixelRect, Policy, fit_aspect, scaled_size
from .planning import Plan

if TYPE_CHECKING:
    import numpy.typing as npt
    from PIL.Image import Image as PILImage

    PhotoSource = str | os.PathLike[str] | PILImage | npt.NDArray[Any]

    from .cropping import CropReport
    from .jsonlines import LineResult

FORMATS: Final = {".jpg": "JPEG", ".jpeg": "JPEG", ".png": "PNG", ".webp": "WEBP"}
DEFAULT_QUALITY: Final = 90
ORIENTATION_TAG: Final = 0x0112
# Modes that a crop keeps as they are; every other mode is converted (see _displayable).
_PLAIN_MODES: Final = frozenset({"L", "LA", "RGB", "RGBA"})


class PhotoError(ValueError):
    """A photo that cannot be used: not an image, truncated, past Pillow's pixel limit, or not the
    size of its scene."""


class PhotoTooLarge(PhotoError):
    """A photo of more pixels than the limit (Pillow's ``Image.MAX_IMAGE_PIXELS``) allows."""


def pillow() -> Any:
    """PIL.Image, or an ImportError that says how to install it."""
    try:
        from PIL import Image
    except ImportError:
        raise ImportError("photos need Pillow: pip install 'kavrelin[pictures]'") from None
    return Image


@dataclass
class _Photo:
    """A photo file or Pillow image, not yet transposed upright, possibly not yet decoded."""

    raw: PILImage
    name: str  # for messages
    upright: Any  # the Image.Transpose that makes it upright, None when it is already

    @property
    def size(self) -> tuple[int, int]:
        """The size of the upright picture."""
        w, h = self.raw.size
        return (h, w) if self._swaps() else (w, h)

    def _swaps(self) -> bool:
        Image = pillow()
        return self.upright in (Image.Transpose.TRANSPOSE, Image.Transpose.TRANSVERSE,
                                Image.Transpose.ROTATE_90, Image.Transpose.ROTATE_270)


class PhotoWarning(UserWarning):
    """What Pillow warned about while reading a photo (corrupt EXIF, an odd chunk), told once in
    one line that names the photo."""


def shown(name: object) -> str:
    """A file name as messages show it: quoted, with a newline or other control character
    escaped, so that a name cannot forge another line."""
    import json

    text = json.dumps(os.fspath(name) if isinstance(name, os.PathLike) else str(name),
                      ensure_ascii=False)
    return text.encode("utf-8", "backslashreplace").decode("utf-8")


def _orientation(image: PILImage) -> Any:
    Image = pillow()
    if image.format == "PNG" and "exif" not in image.info:
        # Pillow reads a PNG's EXIF placed after the pixels only by decoding them all: read the
        # chunks instead, skipping the pixel data.
        exif = _png_exif_after_pixels(image)
        value = exif.get(ORIENTATION_TAG, 1) if exif is not None else 1
    else:
        value = image.getexif().get(ORIENTATION_TAG, 1)
    return {
        2: Image.Transpose.FLIP_LEFT_RIGHT,
        3: Image.Transpose.ROTATE_180,
        4: Image.Transpose.FLIP_TOP_BOTTOM,
        5: Image.Transpose.TRANSPOSE,
        6: Image.Transpose.ROTATE_270,
        7: Image.Transpose.TRANSVERSE,
        8: Image.Transpose.ROTATE_90,
    }.get(value)


def _png_exif_after_pixels(image: PILImage) -> Any:
    """The EXIF of a PNG's eXIf chunk, read by walking the file's chunks; None without one."""
    fp = getattr(image, "fp", None)
    if fp is None:
        return None
    at = fp.tell()
    try:
        fp.seek(8)
        while True:
            head = fp.read(8)
            if len(head) < 8:
                return None
            length, kind = int.from_bytes(head[:4], "big"), head[4:]
            if kind == b"eXIf":
                exif = pillow().Exif()
                exif.load(fp.read(length))
                return exif
            if kind == b"IEND":
                return None
            fp.seek(length + 4, os.SEEK_CUR)  # the chunk's data and its CRC
    except Exception:  # a broken EXIF chunk: no orientation, as Pillow takes it
        return None
    finally:
        fp.seek(at)


@contextmanager
def _pillow_warnings(name: str) -> Iterator[None]:
    """Pillow's warnings while a photo is read, told as one ``PhotoWarning`` naming it."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        yield
    told: list[str] = []
    for found in caught:
        text = " ".join(str(found.message).split())
        if text not in told:
            told.append(text)
    if told:
        warnings.warn(f"{name}: {'; '.join(told)}", PhotoWarning, stacklevel=3)


def open_file(path: str | os.PathLike[str]) -> _Photo:
    """A photo file opened without decoding it (its header read), with Pillow's warnings about
    it told as ``PhotoWarning``."""
    with _pillow_warnings(shown(path)):
        return _open_quietly(path)


def _open_quietly(path: str | os.PathLike[str]) -> _Photo:
    """Opens a photo file without decoding it. Pillow's pixel limit (``Image.MAX_IMAGE_PIXELS``)
    is a hard limit here: a decompression bomb is refused, not merely warned about. Only a
    regular file is opened: a FIFO or a device would block or never end."""
    import stat

    Image = pillow()
    name = shown(path)
    try:
        mode = os.stat(path).st_mode
    except OSError as e:
        raise PhotoError(f"{name}: {e.strerror or e}") from None
    if not stat.S_ISREG(mode):
        raise PhotoError(f"{name}: not a regular file")
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("error", Image.DecompressionBombWarning)
            raw = Image.open(path)
    except (Image.DecompressionBombWarning, Image.DecompressionBombError) as e:
        size = _declared_size(path)
        if size is None or Image.MAX_IMAGE_PIXELS is None:
            raise PhotoTooLarge(f"{name}: refused, {e}") from None
        raise PhotoTooLarge(f"{name}: refused, {size[0]} x {size[1]} is {size[0] * size[1]:,} "
                            f"pixels, more than the limit of {Image.MAX_IMAGE_PIXELS:,}") from None
    except Image.UnidentifiedImageError:
        raise PhotoError(f"{name}: not an image Pillow can read") from None
    except OSError as e:
        raise PhotoError(f"{name}: {e.strerror or e}") from None
    except Exception as e:  # SyntaxError, ValueError, struct.error: Pillow's words for a broken file
        raise PhotoError(f"{name}: not an image Pillow can read ({type(e).__name__}: {e})") from None
    try:
        return _Photo(raw, name, _orientation(raw))
    except Exception as e:
        raw.close()
        raise PhotoError(f"{name}: cannot read its orientation ({e})") from None


def _declared_size(path: str | os.PathLike[str]) -> tuple[int, int] | None:
    """The size that a photo's header declares, read without Pillow's pixel limit."""
    Image = pillow()
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            limit, Image.MAX_IMAGE_PIXELS = Image.MAX_IMAGE_PIXELS, None
            try:
                with Image.open(path) as raw:
                    size: tuple[int, int] = raw.size
                    return size
            finally:
                Image.MAX_IMAGE_PIXELS = limit
    except Exception:
        return None


def _decode(photo: _Photo) -> None:
    with _pillow_warnings(photo.name):
        _decode_quietly(photo)


def _decode_quietly(photo: _Photo) -> None:
    try:
        photo.raw.load()
    except Exception as e:  # OSError, SyntaxError, ValueError: Pillow's errors for broken files
        raise PhotoError(f"{photo.name}: cannot be decoded ({e})") from None


def _displayable(image: PILImage, cmyk_to_rgb: Callable[[PILImage], PILImage] | None = None) -> PILImage:
    """The image in a plain mode (L, LA, RGB or RGBA), its ICC profile kept where it still
    describes the pixels."""
    mode = image.mode
    icc = image.info.get("icc_profile")
    if mode in _PLAIN_MODES:
        return image
    if mode.startswith("I;16") or mode == "I":
        # 16-bit samples: scaled into 8 bits, where a plain conversion would clip them to white.
        out = image.convert("I").point(lambda v: v * (1 / 256)).convert("L")
    elif mode == "F":
        out = image.convert("L")
    elif mode in ("P", "PA"):
        alpha = mode == "PA" or "transparency" in image.info
        out = image.convert("RGBA" if alpha else "RGB")
    elif mode == "CMYK":
        if cmyk_to_rgb is not None:
            return cmyk_to_rgb(image)
        out = image.convert("RGB")
        icc = None  # a CMYK profile does not describe RGB pixels
    elif mode in ("RGBa", "La"):
        out = image.convert(mode[0] + "A" if mode == "La" else "RGBA")
    elif mode == "1":
        out = image.convert("L")
    else:  # RGBX, YCbCr, LAB, HSV
        out = image.convert("RGB")
    if icc:
        out.info["icc_profile"] = icc
    return out


def _cmyk_converter(image: PILImage) -> Callable[[PILImage], PILImage] | None:
    """A CMYK to sRGB conversion through the photo's own ICC profile, built once per photo."""
    icc = image.info.get("icc_profile")
    if image.mode != "CMYK" or not icc:
        return None
    try:
        import io

        from PIL import ImageCms

        srgb = ImageCms.ImageCmsProfile(ImageCms.createProfile("sRGB"))
        transform = ImageCms.buildTransform(ImageCms.ImageCmsProfile(io.BytesIO(icc)), srgb,
                                            "CMYK", "RGB")
    except (ImportError, OSError, ImageCms.PyCMSError):
        return None
    srgb_bytes = srgb.tobytes()

    def convert(piece: PILImage) -> PILImage:
        out = ImageCms.applyTransform(piece, transform)
        assert out is not None
        out.info["icc_profile"] = srgb_bytes
        return out

    return convert


def open_photo(photo: PhotoSource, *, reduce_to: tuple[int, int] | None = None) -> PILImage:
    """The upright picture of a photo (a path or a Pillow image; a numpy array is taken as
    upright), decoded, in a plain mode (see the module's notes).

    With ``reduce_to=(width, height)`` a JPEG file is decoded at the smallest of its reduced
    scales (1/2, 1/4, 1/8) that still covers that size, so a picture of a huge photo costs little
    memory; the result is then at least that size, not exactly.
    """
    Image = pillow()
    if _is_array(photo):
        from_array: PILImage = Image.fromarray(_array_for_pillow(photo))
        return from_array
    source = _as_photo(photo)
    try:
        if reduce_to is not None and source.raw.format == "JPEG" and isinstance(photo, (str, os.PathLike)):
            w, h = reduce_to
            source.raw.draft(source.raw.mode, (h, w) if source._swaps() else (w, h))
        _decode(source)
        image = _displayable(source.raw, _cmyk_converter(source.raw))
        if source.upright is not None:
            image = image.transpose(source.upright)
        else:
            image = image.copy() if image is source.raw else image
        icc = source.raw.info.get("icc_profile")
        image.info = {k: v for k, v in image.info.items() if k in ("icc_profile", "dpi")}
        if icc and "icc_profile" not in image.info and source.raw.mode != "CMYK":
            image.info["icc_profile"] = icc
        return image
    finally:
        if isinstance(photo, (str, os.PathLike)):
            source.raw.close()


def _as_photo(photo: object) -> _Photo:
    Image = pillow()
    if isinstance(photo, (str, os.PathLike)):
        return open_file(photo)
    if isinstance(photo, Image.Image):
        return _Photo(photo, "the photo", _orientation(photo))
    raise TypeError(f"a photo is a path, a Pillow image or a numpy array, not {type(photo).__name__}")


def _is_array(photo: object) -> bool:
    return hasattr(photo, "__array__") and hasattr(photo, "dtype") and hasattr(photo, "shape")


def photo_size(photo: PhotoSource) -> tuple[int, int]:
    """The (width, height) of the upright picture, read from the file's header alone."""
    if _is_array(photo):
        shape = photo.shape  # type: ignore[union-attr]
        return (int(shape[1]), int(shape[0]))
    source = _as_photo(photo)
    try:
        return source.size
    finally:
        if isinstance(photo, (str, os.PathLike)):
            source.raw.close()


def fitted_plan(plan: Plan, width: int, height: int, *, scale_boxes: bool = False) -> Plan:
    """``plan`` for a photo of ``width`` x ``height``. A photo of the plan's own size takes the
    plan as it is. Another size is refused with both sizes in the message, unless
    ``scale_boxes`` is set and the aspect ratios agree to within a rounded pixel: then the crops
    are scaled to the photo (and so are no longer the engine's exact bits)."""
    if (width, height) == (plan.width, plan.height):
        return plan
    sizes = f"the photo is {width} x {height}, its scene {plan.width} x {plan.height}"
    if not scale_boxes:
        raise PhotoError(f"{sizes} (scale_boxes, --scale-boxes, scales the boxes when the "
                         f"aspect ratios agree)")
    # A resized copy has each side rounded to a whole pixel, by at most half a pixel.
    if plan.width <= 0 or plan.height <= 0 or (
            abs(width * plan.height - height * plan.width) > (plan.width + plan.height) / 2):
        raise PhotoError(f"{sizes}: the aspect ratios differ, so the boxes cannot be scaled")
    sx, sy = width / plan.width, height / plan.height
    crops = tuple((x1 * sx, y1 * sy, x2 * sx, y2 * sy) for x1, y1, x2, y2 in plan.crops)
    return replace(plan, width=width, height=height, crops=crops)


def _check_size(size: tuple[int, int] | None, max_side: int | None) -> None:
    if size is not None:
        if max_side is not None:
            raise ValueError("give size or max_side, not both")
        if len(size) != 2 or not all(isinstance(v, int) and not isinstance(v, bool) and v > 0
                                     for v in size):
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
def crop_images(photo: npt.NDArray[Any], plan: Plan, *, size: tuple[int, int] | None = None,
                max_side: int | None = None, policy: Policy = "shift", fill: Any = 0,
                scale_boxes: bool = False) -> list[npt.NDArray[Any]]: ...
@overload
def crop_images(photo: str | os.PathLike[str] | PILImage, plan: Plan, *,
                size: tuple[int, int] | None = None, max_side: int | None = None,
                policy: Policy = "shift", fill: Any = 0,
                scale_boxes: bool = False) -> list[PILImage]: ...
def crop_images(photo: Any, plan: Plan, *, size: tuple[int, int] | None = None,
                max_side: int | None = None, policy: Policy = "shift", fill: Any = 0,
                scale_boxes: bool = False) -> list[Any]:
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
    if _is_array(photo):
        width, height = photo_size(photo)
        layout = crop_layout(fitted_plan(plan, width, height, scale_boxes=scale_boxes),
                             size=size, max_side=max_side, policy=policy)
        return [_cut_array(photo, rect, out, fill) for rect, out in layout]
    source = _as_photo(photo)  # opened once, so that what Pillow warns of is told once
    try:
        width, height = source.size
        layout = crop_layout(fitted_plan(plan, width, height, scale_boxes=scale_boxes),
                             size=size, max_side=max_side, policy=policy)
        return _cut(source, layout, fill, isinstance(photo, (str, os.PathLike)))
    finally:
        if isinstance(photo, (str, os.PathLike)):
            source.raw.close()


def _intersection(rect: PixelRect, width: int, height: int) -> PixelRect | None:
    x1, y1 = max(rect[0], 0), max(rect[1], 0)
    x2, y2 = min(rect[2], width), min(rect[3], height)
    return (x1, y1, x2, y2) if x1 < x2 and y1 < y2 else None


def _to_raw(box: tuple[float, float, float, float], upright: Any,
            width: float, height: float) -> tuple[float, float, float, float]:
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


def _cut(source: _Photo, layout: list[tuple[PixelRect, tuple[int, int]]], fill: Any,
         may_draft: bool) -> list[PILImage]:
    return list(cut_each(source, layout, fill, may_draft))


def cut_each(source: _Photo, layout: list[tuple[PixelRect, tuple[int, int]]], fill: Any,
             may_draft: bool) -> Iterator[PILImage]:
    """The pictures of ``layout`` cut out of the photo one at a time: the photo is decoded when
    the first is asked for, and a caller that saves each before asking for the next holds one
    picture at a time."""
    width, height = source.size
    raw = source.raw
    swaps = source._swaps()
    full_raw = raw.size
    # The largest share of its rectangle's pixels that any picture needs on an axis: at half of
    # it or less, a JPEG decodes at a reduced scale for a fraction of the time and memory.
    need = max((max(o[0] / (r[2] - r[0]), o[1] / (r[3] - r[1])) for r, o in layout), default=1.0)
    if may_draft and raw.format == "JPEG" and need < 1:
        raw.draft(raw.mode, (math.ceil(full_raw[0] * need), math.ceil(full_raw[1] * need)))
    _decode(source)
    scale_x, scale_y = raw.size[0] / full_raw[0], raw.size[1] / full_raw[1]
    if swaps:
        scale_x, scale_y = scale_y, scale_x
    convert_cmyk = _cmyk_converter(raw)
    icc = raw.info.get("icc_profile") if raw.mode != "CMYK" else None
    for rect, (out_w, out_h) in layout:
        picture = _cut_one(source, rect, out_w, out_h, width, height, scale_x, scale_y,
                           convert_cmyk, fill)
        # Only what still describes the picture: the raw EXIF, with its orientation, does not.
        picture.info = {k: v for k, v in picture.info.items() if k in ("icc_profile", "dpi")}
        if icc and "icc_profile" not in picture.info:
            picture.info["icc_profile"] = icc
        yield picture
        del picture  # not held while the next is cut


def _cut_one(source: _Photo, rect: PixelRect, out_w: int, out_h: int, width: int, height: int,
             scale_x: float, scale_y: float,
             convert_cmyk: Callable[[PILImage], PILImage] | None, fill: Any) -> PILImage:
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
            box = _to_raw((inside[0] * scale_x, inside[1] * scale_y, inside[2] * scale_x,
                           inside[3] * scale_y), source.upright, width * scale_x, height * scale_y)
            hull = (max(0, math.floor(box[0])), max(0, math.floor(box[1])),
                    min(raw.size[0], math.ceil(box[2])), min(raw.size[1], math.ceil(box[3])))
            raw_part = (part[1], part[0]) if source._swaps() else part
            if raw.mode in _PLAIN_MODES and (raw_part != (hull[2] - hull[0], hull[3] - hull[1])
                                             or hull != box):
                # Resized straight from the photo, which reads only the box and its filter's
                # margin: no copy of the region first.
                piece = raw.resize(raw_part, Image.Resampling.LANCZOS, box=box)
            else:
                piece = _displayable(raw.crop(hull), convert_cmyk)
                if raw_part != piece.size or hull != box:
                    piece = piece.resize(raw_part, Image.Resampling.LANCZOS,
                                         box=(box[0] - hull[0], box[1] - hull[1],
                                              box[2] - hull[0], box[3] - hull[1]))
            if source.upright is not None:
                piece = piece.transpose(source.upright)
            if part == (out_w, out_h):
                return piece
    mode = piece.mode if piece is not None else _displayable(raw.crop((0, 0, 1, 1)), convert_cmyk).mode
    canvas: PILImage = Image.new(mode, (out_w, out_h), fill)
    if piece is not None:
        canvas.paste(piece, (ox1, oy1))
        canvas.info.update(piece.info)
    return canvas


def _array_for_pillow(array: Any) -> Any:
    import numpy as np

    a = np.asarray(array)
    if a.ndim == 3 and a.shape[2] == 1:
        a = a[:, :, 0]
    if a.dtype == np.uint16 and a.ndim == 2:
        return (a >> 8).astype(np.uint8)
    if a.dtype != np.uint8:
        a = np.clip(a, 0, 255).astype(np.uint8)
    return a


def _cut_array(array: Any, rect: PixelRect, out: tuple[int, int], fill: Any) -> Any:
    import numpy as np

    a = np.asarray(array)
    if a.ndim not in (2, 3) or a.dtype.kind not in "uif":
        raise PhotoError(f"an array photo has shape (H, W) or (H, W, C) and holds numbers, "
                         f"not {a.shape} {a.dtype}")
    height, width = a.shape[:2]
    rect_w, rect_h = rect[2] - rect[0], rect[3] - rect[1]
    picture = np.full((rect_h, rect_w, *a.shape[2:]), fill, dtype=a.dtype)
    inside = _intersection(rect, width, height)
    if inside is not None:
        picture[inside[1] - rect[1]:inside[3] - rect[1], inside[0] - rect[0]:inside[2] - rect[0]] = \
            a[inside[1]:inside[3], inside[0]:inside[2]]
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
    resized = [np.asarray(Image.fromarray(planes[:, :, c].astype(np.float32), mode="F")
                          .resize(size, Image.Resampling.LANCZOS)) for c in range(channels)]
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
        out = np.clip(np.rint(out.astype(np.float64)), np.asarray(low, np.float64),
                      np.minimum(np.asarray(high, np.float64), top))
    else:
        out = np.clip(out, low, high)
    out = out.astype(a.dtype)
    return out[:, :, 0] if a.ndim == 2 else out


def output_format(path: str | os.PathLike[str]) -> str:
    suffix = Path(path).suffix.lower()
    if suffix not in FORMATS:
        raise ValueError(f"cannot tell the picture format from {Path(path).name!r}: use .jpg, "
                         f".png or .webp")
    return FORMATS[suffix]


def _for_format(image: PILImage, fmt: str) -> PILImage:
    Image = pillow()
    mode = image.mode
    if fmt == "JPEG" and mode in ("RGBA", "LA"):
        # JPEG holds no alpha: transparent parts show white, as on a page.
        flat: PILImage = Image.new("RGB", image.size, "white")
        flat.paste(image.convert("RGBA"), mask=image.getchannel("A"))
        return flat
    if fmt == "WEBP" and mode in ("L", "LA"):
        return image.convert("RGB" if mode == "L" else "RGBA")
    if mode not in _PLAIN_MODES:
        return _displayable(image)
    return image


def encoding(image: PILImage, fmt: str, quality: int = DEFAULT_QUALITY
             ) -> tuple[PILImage, dict[str, Any]]:
    """The picture to save in ``fmt`` ("JPEG", "PNG", "WEBP") and Pillow's save options for it:
    its ICC profile, and the quality for JPEG and WebP."""
    picture = _for_format(image, fmt)
    options: dict[str, Any] = {}
    icc = image.info.get("icc_profile")
    if icc:
        options["icc_profile"] = icc
    if fmt in ("JPEG", "WEBP"):
        options["quality"] = quality
    return picture, options


def save_image(image: PILImage, path: str | os.PathLike[str], *, quality: int = DEFAULT_QUALITY,
               overwrite: bool = False) -> bool:
    """Writes ``image`` as JPEG, PNG or WebP, chosen by the suffix, with its ICC profile.
    ``quality`` (1 to 100) applies to JPEG and WebP; PNG is lossless. The file appears whole or
    not at all: it is written under a temporary name in the same folder, then renamed. An
    existing file is kept unless ``overwrite``; returns whether the file was written."""
    target = Path(path)
    fmt = output_format(target)
    picture, options = encoding(image, fmt, quality)
    if not overwrite and os.path.lexists(target):
        return False
    # A short temporary name of its own, so that it fits wherever the final name fits; created
    # with the umask's permissions, as the final file would be. Without ``overwrite`` it is
    # linked into place, which keeps a file made there meanwhile.
    folder = folder_descriptor(target.parent)
    try:
        with AtomicFile(folder, target.name) as f:
            picture.save(f.stream, format=fmt, **options)
            return f.commit(overwrite)
    finally:
        os.close(folder)


def photo_inside(root: str | os.PathLike[str], name: object) -> Path:
    """The photo named ``name`` (an untrusted relative path) inside the folder ``root``. An
    absolute path, or one that leaves ``root`` through ``..`` or a symbolic link, is refused
    with ``PhotoError``."""
    if not isinstance(name, str) or not name:
        raise PhotoError(f"the image field must be a relative path, not {name!r}")
    if "\0" in name or os.path.isabs(name) or Path(name).drive or name.startswith(("/", "\\")):
        raise PhotoError(f"image {name!r} is not a path relative to the photos folder")
    base = Path(root).resolve()
    resolved = (base / name).resolve()
    if not resolved.is_relative_to(base) or resolved == base:
        raise PhotoError(f"image {name!r} lies outside the photos folder")
    return resolved


def save_crops(
    photo: str | os.PathLike[str],
    plan: Plan,
    output: str | os.PathLike[str],
    *,
    size: tuple[int, int] | None = None,
    max_side: int | None = None,
    format: Literal["jpg", "png", "webp"] | None = None,
    quality: int = DEFAULT_QUALITY,
    overwrite: bool = False,
    keep: bool = False,
    scale_boxes: bool = False,
    manifest: str = "manifest.jsonl",
) -> CropReport:
    """Cuts the crops of ``plan`` out of the photo file into the folder ``output``, as
    ``crop_folder`` cuts one line (the plan is the folder's line 1): each picture named after
    the photo and the crop's number, written whole, listed in ``manifest`` with its digest, and
    kept where it is on disk as recorded, so that a stopped run goes on where it stopped (the
    photo is decoded only when some picture is missing). Raises ``PhotoError`` where the crops
    cannot be cut, ``FolderError`` where the folder cannot be written."""
    from .cropping import crop_folder
    from .records import plan_record

    failures: list[str] = []

    def told(result: LineResult) -> None:
        if result.error is not None:
            failures.append(result.error)

    report = crop_folder([plan_record(plan, 1, None, dict(plan.fields))], output, image=photo,
                         manifest=manifest, size=size, max_side=max_side, format=format,
                         quality=quality, overwrite=overwrite, keep=keep, scale_boxes=scale_boxes,
                         on_line=told)
    if failures:
        raise PhotoError(failures[0])
    return report


def embeddable(photo: PhotoSource, width: int, height: int) -> tuple[str, bytes]:
    """The MIME type and bytes of a photo to embed in an SVG picture of a ``width`` x ``height``
    plan: an upright JPEG, PNG or WebP file of the plan's size as it is, any other photo
    re-encoded upright as PNG. Raises ``PhotoError`` for a photo of another size. Without
    Pillow a file goes in as it is, unchecked."""
    mimes = {"JPEG": "image/jpeg", "PNG": "image/png", "WEBP": "image/webp"}
    if isinstance(photo, (str, os.PathLike)):
        try:
            pillow()
        except ImportError:
            return mimes.get(FORMATS.get(Path(photo).suffix.lower(), ""),
                             "application/octet-stream"), Path(photo).read_bytes()
        source = open_file(photo)
        try:
            if source.size != (width, height):
                raise PhotoError(f"the photo is {source.size[0]} x {source.size[1]}, its scene "
                                 f"{width} x {height}")
            if source.upright is None and source.raw.format in mimes:
                return mimes[source.raw.format], Path(photo).read_bytes()
        finally:
            source.raw.close()
    elif photo_size(photo) != (width, height):
        w, h = photo_size(photo)
        raise PhotoError(f"the photo is {w} x {h}, its scene {width} x {height}")
    import io

    buffer = io.BytesIO()
    picture = open_photo(photo)
    picture.save(buffer, format="PNG", **({"icc_profile": picture.info["icc_profile"]}
                                         if "icc_profile" in picture.info else {}))
    return "image/png", buffer.getvalue()


def photo_for_picture(photo: PhotoSource, width: int, height: int, size: tuple[int, int]) -> PILImage:
    """The upright photo of a ``width`` x ``height`` plan resized to ``size`` for a picture,
    a large JPEG decoded at a reduced scale on the way. Raises ``PhotoError`` for a photo of
    another size than the plan's."""
    w, h = photo_size(photo)
    if (w, h) != (width, height):
        raise PhotoError(f"the photo is {w} x {h}, its scene {width} x {height}")
    picture = open_photo(photo, reduce_to=size)
    if picture.size != size:
        # Bilinear: a background under outlines, where Lanczos took three times as long.
        picture = picture.resize(size, pillow().Resampling.BILINEAR, reducing_gap=2.0)
    return picture

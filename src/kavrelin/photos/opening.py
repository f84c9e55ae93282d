"""Opening photos upright: a file or Pillow image read with its EXIF orientation, Pillow's
warnings and pixel limit, and its pixels brought to a mode every viewer shows alike (16-bit
samples scaled to 8 bits, palette images as RGB or RGBA, CMYK as RGB through its ICC profile when
it has one, alpha kept)."""

from __future__ import annotations

import os
import warnings
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING, Any, Final

if TYPE_CHECKING:
    import numpy.typing as npt
    from PIL.Image import Image as PILImage

    PhotoSource = str | os.PathLike[str] | PILImage | npt.NDArray[Any]

ORIENTATION_TAG: Final = 0x0112
# Modes that a crop keeps as they are; every other mode is converted (see displayable).
PLAIN_MODES: Final = frozenset({"L", "LA", "RGB", "RGBA"})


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
class OpenedPhoto:
    """A photo file or Pillow image, not yet transposed upright, possibly not yet decoded."""

    raw: PILImage
    name: str  # for messages
    upright: Any  # the Image.Transpose that makes it upright, None when it is already

    @property
    def size(self) -> tuple[int, int]:
        """The size of the upright picture."""
        w, h = self.raw.size
        return (h, w) if self.swaps() else (w, h)

    def swaps(self) -> bool:
        """Whether turning it upright swaps its width and height."""
        Image = pillow()
        return self.upright in (
            Image.Transpose.TRANSPOSE,
            Image.Transpose.TRANSVERSE,
            Image.Transpose.ROTATE_90,
            Image.Transpose.ROTATE_270,
        )


class PhotoWarning(UserWarning):
    """What Pillow warned about while reading a photo (corrupt EXIF, an odd chunk), told once in
    one line that names the photo."""


def shown(name: object) -> str:
    """A file name as messages show it: quoted, with a newline or other control character
    escaped, so that a name cannot forge another line."""
    import json

    text = json.dumps(
        os.fspath(name) if isinstance(name, os.PathLike) else str(name), ensure_ascii=False
    )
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


def open_file(path: str | os.PathLike[str]) -> OpenedPhoto:
    """A photo file opened without decoding it (its header read), with Pillow's warnings about
    it told as ``PhotoWarning``."""
    with _pillow_warnings(shown(path)):
        return _open_quietly(path)


def _open_quietly(path: str | os.PathLike[str]) -> OpenedPhoto:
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
        raise PhotoTooLarge(
            f"{name}: refused, {size[0]} x {size[1]} is {size[0] * size[1]:,} "
            f"pixels, more than the limit of {Image.MAX_IMAGE_PIXELS:,}"
        ) from None
    except Image.UnidentifiedImageError:
        raise PhotoError(f"{name}: not an image Pillow can read") from None
    except OSError as e:
        raise PhotoError(f"{name}: {e.strerror or e}") from None
    except (
        Exception
    ) as e:  # SyntaxError, ValueError, struct.error: Pillow's words for a broken file
        raise PhotoError(
            f"{name}: not an image Pillow can read ({type(e).__name__}: {e})"
        ) from None
    try:
        return OpenedPhoto(raw, name, _orientation(raw))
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


def decode(photo: OpenedPhoto) -> None:
    """Decodes the photo's pixels, with Pillow's warnings about them told as ``PhotoWarning``."""
    with _pillow_warnings(photo.name):
        _decode_quietly(photo)


def _decode_quietly(photo: OpenedPhoto) -> None:
    try:
        photo.raw.load()
    except Exception as e:  # OSError, SyntaxError, ValueError: Pillow's errors for broken files
        raise PhotoError(f"{photo.name}: cannot be decoded ({e})") from None


def displayable(
    image: PILImage, cmyk_to_rgb: Callable[[PILImage], PILImage] | None = None
) -> PILImage:
    """The image in a plain mode (L, LA, RGB or RGBA), its ICC profile kept where it still
    describes the pixels."""
    mode = image.mode
    icc = image.info.get("icc_profile")
    if mode in PLAIN_MODES:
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


def cmyk_converter(image: PILImage) -> Callable[[PILImage], PILImage] | None:
    """A CMYK to sRGB conversion through the photo's own ICC profile, built once per photo."""
    icc = image.info.get("icc_profile")
    if image.mode != "CMYK" or not icc:
        return None
    try:
        import io

        from PIL import ImageCms

        srgb = ImageCms.ImageCmsProfile(ImageCms.createProfile("sRGB"))
        transform = ImageCms.buildTransform(
            ImageCms.ImageCmsProfile(io.BytesIO(icc)), srgb, "CMYK", "RGB"
        )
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
    if is_array(photo):
        from_array: PILImage = Image.fromarray(_array_for_pillow(photo))
        return from_array
    source = as_photo(photo)
    try:
        if (
            reduce_to is not None
            and source.raw.format == "JPEG"
            and isinstance(photo, (str, os.PathLike))
        ):
            w, h = reduce_to
            source.raw.draft(source.raw.mode, (h, w) if source.swaps() else (w, h))
        decode(source)
        image = displayable(source.raw, cmyk_converter(source.raw))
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


def as_photo(photo: object) -> OpenedPhoto:
    """A path or Pillow image as an opened photo, not yet decoded; a file is the caller's to
    close (``.raw.close()``)."""
    Image = pillow()
    if isinstance(photo, (str, os.PathLike)):
        return open_file(photo)
    if isinstance(photo, Image.Image):
        return OpenedPhoto(photo, "the photo", _orientation(photo))
    raise TypeError(
        f"a photo is a path, a Pillow image or a numpy array, not {type(photo).__name__}"
    )


def is_array(photo: object) -> bool:
    """Whether the photo is a numpy array (or an object that acts as one)."""
    return hasattr(photo, "__array__") and hasattr(photo, "dtype") and hasattr(photo, "shape")


def photo_size(photo: PhotoSource) -> tuple[int, int]:
    """The (width, height) of the upright picture, read from the file's header alone."""
    if is_array(photo):
        shape = photo.shape  # type: ignore[union-attr]
        return (int(shape[1]), int(shape[0]))
    source = as_photo(photo)
    try:
        return source.size
    finally:
        if isinstance(photo, (str, os.PathLike)):
            source.raw.close()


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

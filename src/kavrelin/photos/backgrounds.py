"""A photo under a picture of its plan: the bytes an SVG picture embeds, and the upright photo
resized for a PNG picture."""

from __future__ import annotations

import os
from pathlib import Path
from typing import TYPE_CHECKING

from .opening import PhotoError, open_file, open_photo, photo_size, pillow
from .saving import FORMATS

if TYPE_CHECKING:
    from PIL.Image import Image as PILImage

    from .opening import PhotoSource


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
            return mimes.get(
                FORMATS.get(Path(photo).suffix.lower(), ""), "application/octet-stream"
            ), Path(photo).read_bytes()
        source = open_file(photo)
        try:
            if source.size != (width, height):
                raise PhotoError(
                    f"the photo is {source.size[0]} x {source.size[1]}, its scene "
                    f"{width} x {height}"
                )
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
    picture.save(
        buffer,
        format="PNG",
        **({"icc_profile": picture.info["icc_profile"]} if "icc_profile" in picture.info else {}),
    )
    return "image/png", buffer.getvalue()


def photo_for_picture(
    photo: PhotoSource, width: int, height: int, size: tuple[int, int]
) -> PILImage:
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

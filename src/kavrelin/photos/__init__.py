"""Photos as they are: opening them upright, cutting a plan's crops out of them, saving crops.

A photo is a path, a Pillow image or a numpy array of shape (H, W) or (H, W, C). A file's EXIF
orientation is applied before anything else: a plan's boxes and crops refer to the upright
picture, as a person sees it. Pictures come out in a mode every viewer shows alike: 16-bit
samples scaled to 8 bits, palette images as RGB (RGBA where the palette has transparency), CMYK
as RGB (through its ICC profile when it has one), alpha kept; an ICC profile goes with every crop.

The modules, by concern: ``opening`` (a photo upright, its warnings, its size), ``cutting``
(crops out of a photo), ``saving`` (picture files and one photo's crop folder) and
``backgrounds`` (a photo under a picture of its plan). Callers import from here, not from them.
"""

from __future__ import annotations

from typing import TYPE_CHECKING

# The writer's names for its temporary files, named here as before.
from ..atomic import TEMPORARY_PREFIX, TEMPORARY_SUFFIX, temporary_name
from .backgrounds import embeddable, photo_for_picture
from .cutting import crop_images, crop_layout, cut_each, fitted_plan
from .opening import (
    ORIENTATION_TAG,
    PhotoError,
    PhotoTooLarge,
    PhotoWarning,
    open_file,
    open_photo,
    photo_inside,
    photo_size,
    pillow,
    shown,
)
from .saving import DEFAULT_QUALITY, FORMATS, encoding, output_format, save_crops, save_image

if TYPE_CHECKING:
    from .opening import PhotoSource as PhotoSource

__all__ = [
    "DEFAULT_QUALITY",
    "FORMATS",
    "ORIENTATION_TAG",
    "TEMPORARY_PREFIX",
    "TEMPORARY_SUFFIX",
    "PhotoError",
    "PhotoTooLarge",
    "PhotoWarning",
    "crop_images",
    "crop_layout",
    "cut_each",
    "embeddable",
    "encoding",
    "fitted_plan",
    "open_file",
    "open_photo",
    "output_format",
    "photo_for_picture",
    "photo_inside",
    "photo_size",
    "pillow",
    "save_crops",
    "save_image",
    "shown",
    "temporary_name",
]

"""Crop planning around people.

``plan()`` plans one image and returns a ``Plan``: the crops, which people each one frames and
who is left out. ``plan_many()`` plans batches over worker processes or any executor,
``crop_images()`` cuts a plan's crops out of a photo, and ``draw()`` pictures a plan.
``Stabilizer`` and ``plan_video()`` plan the frames of a video with crops that hold still. The
engine itself is the native module ``_kavrelin_backend``, whose
``BBox``, ``Config`` and ``KavrelinEngine`` are re-exported here.
"""

from _kavrelin_backend import BBox, Config, KavrelinEngine

from .batch import plan_many
from .drawing import draw
from .photos import PhotoError, crop_images, crop_layout, open_photo, save_image
from .pixels import members_shown, pixel_rect, shown_part
from .planning import LeftOut, Plan, SceneError, plan
from .video import Stabilizer, plan_video

__all__ = [
    "BBox",
    "Config",
    "KavrelinEngine",
    "LeftOut",
    "PhotoError",
    "Plan",
    "SceneError",
    "Stabilizer",
    "crop_images",
    "crop_layout",
    "draw",
    "members_shown",
    "open_photo",
    "pixel_rect",
    "plan",
    "plan_many",
    "plan_video",
    "save_image",
    "shown_part",
]

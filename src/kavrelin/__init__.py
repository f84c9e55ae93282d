"""Crop planning around people.

``plan()`` plans one image and returns a ``Plan``: the crops, which people each one frames and
who is left out. ``plan_many()`` plans batches over worker processes or any executor,
``crop_images()`` cuts a plan's crops out of a photo, ``crop_folder()`` cuts the crops of many
photos into a folder of pictures with a manifest (what ``kavrelin crop`` runs), and ``draw()``
pictures a plan.
``Stabilizer`` and ``plan_video()`` plan the frames of a video with crops that hold still, and
``reframe()`` writes a video reframed around its people (with PyAV). The
engine itself is the native module ``_kavrelin_backend``, whose
``BBox``, ``Config`` and ``KavrelinEngine`` are re-exported here.
"""

from __future__ import annotations

from importlib import import_module

from _kavrelin_backend import BBox, Config, KavrelinEngine

from .pixels import members_shown, pixel_rect, shown_part
from .planning import LeftOut, Plan, SceneError, SceneWarning
from .scenes import plan

__version__ = "0.1.0"

# Names whose modules load on first use, so that `import kavrelin` costs what planning needs:
# pictures pull in XML and Pillow, batches multiprocessing. One line a name: name -> module.
_LAZY = {
    "Unplanned": "batch",
    "plan_many": "batch",
    "CropReport": "cropping",
    "crop_folder": "cropping",
    "FolderError": "output_folder",
    "draw": "drawing",
    "PhotoError": "photos",
    "PhotoWarning": "photos",
    "crop_images": "photos",
    "crop_layout": "photos",
    "open_photo": "photos",
    "save_image": "photos",
    "Stabilizer": "video",
    "plan_video": "video",
    "reframe": "video.files",
}

# Names for type checkers only: `import kavrelin` loads no typing.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any

    from .batch import Unplanned, plan_many
    from .cropping import CropReport, crop_folder
    from .drawing import draw
    from .output_folder import FolderError
    from .photos import PhotoError, PhotoWarning, crop_images, crop_layout, open_photo, save_image
    from .video import Stabilizer, plan_video
    from .video.files import reframe


def __getattr__(name: str) -> Any:
    module = _LAZY.get(name)
    if module is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    value = getattr(import_module(f".{module}", __name__), name)
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted([*globals(), *_LAZY])


__all__ = [
    "BBox",
    "Config",
    "CropReport",
    "FolderError",
    "KavrelinEngine",
    "LeftOut",
    "PhotoError",
    "PhotoWarning",
    "Plan",
    "SceneError",
    "SceneWarning",
    "Stabilizer",
    "Unplanned",
    "__version__",
    "crop_folder",
    "crop_images",
    "crop_layout",
    "draw",
    "members_shown",
    "open_photo",
    "pixel_rect",
    "plan",
    "plan_many",
    "plan_video",
    "reframe",
    "save_image",
    "shown_part",
]

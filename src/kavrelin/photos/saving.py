"""Saving pictures: the format a file's suffix names, what Pillow is given to encode a picture
in it, one picture written whole or not at all, and one photo's crops cut into a crop folder."""

from __future__ import annotations

import os
from pathlib import Path
from typing import TYPE_CHECKING, Any, Final, Literal

from ..atomic import AtomicFile, folder_descriptor
from ..planning import Plan
from .opening import PLAIN_MODES, PhotoError, displayable, pillow

if TYPE_CHECKING:
    from PIL.Image import Image as PILImage

    from ..cropping import CropReport
    from ..jsonlines import LineResult

FORMATS: Final = {".jpg": "JPEG", ".jpeg": "JPEG", ".png": "PNG", ".webp": "WEBP"}
DEFAULT_QUALITY: Final = 90


def output_format(path: str | os.PathLike[str]) -> str:
    suffix = Path(path).suffix.lower()
    if suffix not in FORMATS:
        raise ValueError(
            f"cannot tell the picture format from {Path(path).name!r}: use .jpg, .png or .webp"
        )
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
    if mode not in PLAIN_MODES:
        return displayable(image)
    return image


def encoding(
    image: PILImage, fmt: str, quality: int = DEFAULT_QUALITY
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


def save_image(
    image: PILImage,
    path: str | os.PathLike[str],
    *,
    quality: int = DEFAULT_QUALITY,
    overwrite: bool = False,
) -> bool:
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
    from ..cropping import crop_folder
    from ..records import plan_record

    failures: list[str] = []

    def told(result: LineResult) -> None:
        if result.error is not None:
            failures.append(result.error)

    report = crop_folder(
        [plan_record(plan, 1, None, dict(plan.fields))],
        output,
        image=photo,
        manifest=manifest,
        size=size,
        max_side=max_side,
        format=format,
        quality=quality,
        overwrite=overwrite,
        keep=keep,
        scale_boxes=scale_boxes,
        on_line=told,
    )
    if failures:
        raise PhotoError(failures[0])
    return report

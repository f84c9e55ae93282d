"""What the commands that find people themselves share (``detect``, ``crop --detect``,
``reframe --detect``): the detector's options, and the scenes of photos found by it."""

from __future__ import annotations

import argparse
import os
from collections.abc import Iterator, Sequence
from pathlib import Path
from typing import Any, Final

from .common import positive

# The photos taken from a folder, by suffix: what Pillow reads of the usual camera and web files.
PHOTO_SUFFIXES: Final = (".jpg", ".jpeg", ".png", ".webp", ".tif", ".tiff", ".bmp")
VIDEO_SUFFIXES: Final = (".mp4", ".m4v", ".mov", ".mkv", ".avi", ".webm", ".mpg", ".mpeg", ".ts")


def threads_count(text: str) -> int:
    return positive(text)


def add_detector_options(
    parser: argparse.ArgumentParser, *, video: bool, min_score: bool = True
) -> None:
    parser.add_argument(
        "--detector",
        metavar="NAME|FOLDER|hog",
        help="the detector: a hub model's name (default facebook/detr-resnet-50, "
        "downloaded once into the hub's cache), a folder holding a model or "
        "an ONNX export (`kavrelin detector export`), or hog for OpenCV's "
        "people detector",
    )
    parser.add_argument(
        "--threads",
        type=threads_count,
        metavar="N",
        help="threads the detector runs on (default: the CPUs this process may use)",
    )
    if min_score:
        parser.add_argument(
            "--min-score",
            type=float,
            metavar="X",
            help="keep the people scored at least X (default 0.9 for the models)",
        )
    if video:
        parser.add_argument(
            "--detect-every",
            default="1",
            metavar="N|RATEfps",
            help="run the detector on every Nth frame, or at a rate such as 5fps, "
            "the tracks carrying the people through the frames between "
            "(default 1: every frame)",
        )


def load(args: argparse.Namespace) -> Any:
    """The detector the options name."""
    from ..detect import load_detector

    return load_detector(args.detector, min_score=args.min_score, threads=args.threads)


def photos_of(inputs: Sequence[str], leave_out: Path | None = None) -> list[tuple[Path, str]]:
    """Each photo of the inputs (photos, and folders searched through for photos, in name
    order, hidden ones and those under ``leave_out`` left out), with the name its scene gives
    it: the path inside its folder, or as given."""
    found: list[tuple[Path, str]] = []
    skip = None if leave_out is None else leave_out.resolve()
    for name in inputs:
        path = Path(name)
        if path.is_dir():
            inside = sorted(
                p
                for p in path.rglob("*")
                if p.suffix.lower() in PHOTO_SUFFIXES
                and not any(part.startswith(".") for part in p.relative_to(path).parts)
                and p.is_file()
                and not (skip and p.resolve().is_relative_to(skip))
            )
            found += [(p, p.relative_to(path).as_posix()) for p in inside]
        elif path.exists():
            found.append((path, name))
        else:
            raise FileNotFoundError(2, "No such file or directory", name)
    return found


def detect_photo(detector: Any, path: Path) -> dict[str, Any]:
    """The photo's scene (without its name): its upright width and height and its people."""
    from ..photos import open_photo, photo_size

    width, height = photo_size(path)
    # A JPEG is decoded at a reduced scale that still covers the detector's working size.
    image = open_photo(path, reduce_to=detector.working_size(width, height))
    boxes = detector(image)
    if image.size != (width, height):
        sx, sy = width / image.size[0], height / image.size[1]
        boxes = [
            [
                round(b[0] * sx, 2),
                round(b[1] * sy, 2),
                round(b[2] * sx, 2),
                round(b[3] * sy, 2),
                b[4],
            ]
            for b in boxes
        ]
    return {"width": width, "height": height, "boxes": boxes}


def stamp(path: Path) -> dict[str, int]:
    """What says a photo is still the one detected: its size and modification time."""
    st = os.stat(path)
    return {"bytes": st.st_size, "mtime_ns": st.st_mtime_ns}


def scenes_of_photos(
    detector: Any,
    photos: Sequence[tuple[Path, str]],
    known: dict[str, Any] | None = None,
) -> Iterator[tuple[int, dict[str, Any] | Exception]]:
    """Each photo's numbered scene, or the error that kept it from being detected. ``known``:
    scenes detected before, by image name, reused where the photo and detector are the same."""
    for number, (path, image) in enumerate(photos, 1):
        try:
            mark = {
                **stamp(path),
                "detector": detector.name,
                "min_score": getattr(detector, "min_score", None),
            }
            before = (known or {}).get(image)
            if before is not None and before.get("detected") == mark:
                yield number, before
                continue
            yield number, {"image": image, **detect_photo(detector, path), "detected": mark}
        except Exception as e:  # this photo's failure; the others go on
            yield number, e


def detector_mark(args: argparse.Namespace) -> dict[str, Any]:
    """The detector's settings as a scene records them: a photo detected with other settings
    is detected again."""
    from ..detect import DEFAULT_MIN_SCORE, DEFAULT_MODEL

    name = args.detector or DEFAULT_MODEL
    return {
        "detector": name,
        "min_score": args.min_score
        if args.min_score is not None or name == "hog"
        else DEFAULT_MIN_SCORE,
    }


def detected_lines(
    args: argparse.Namespace, manifest: Path
) -> tuple[Iterator[tuple[int, Any]], int]:
    """``crop --detect``: the numbered scene lines of the photos of ``--images`` (or the one of
    ``--image``), and their count. A photo that the manifest lists as detected, unchanged since
    and with the same settings, keeps the boxes it had; the detector is loaded only where some
    photo is new. A photo that cannot be detected comes as its error."""
    from ..output_folder import read_records
    from ..photos import PhotoError
    from ..records import KAVRELIN
    from .lines import dumps_line

    photos = (
        [(Path(args.image), Path(args.image).name)]
        if args.image
        else photos_of([args.images], leave_out=Path(args.output))
    )
    settings = detector_mark(args)
    known: dict[str, dict[str, Any]] = {}
    for record in read_records(manifest):
        ours = record.get(KAVRELIN) if isinstance(record, dict) else None
        if (
            isinstance(ours, dict)
            and isinstance(record.get("image"), str)
            and isinstance(record.get("detected"), dict)
        ):
            known[record["image"]] = {
                "image": record["image"],
                "width": ours.get("width"),
                "height": ours.get("height"),
                "boxes": ours.get("boxes"),
                "detected": record["detected"],
            }

    def unchanged(path: Path, image: str) -> bool:
        try:
            return bool(known[image]["detected"] == {**stamp(path), **settings})
        except (KeyError, OSError):
            return False

    todo = [not unchanged(path, image) for path, image in photos]

    def lines() -> Iterator[tuple[int, Any]]:
        detector = load(args) if any(todo) else None
        for number, ((path, image), fresh) in enumerate(zip(photos, todo, strict=True), 1):
            if not fresh:
                yield number, dumps_line(known[image])
                continue
            try:
                mark = {**stamp(path), **settings}
                yield (
                    number,
                    dumps_line({"image": image, **detect_photo(detector, path), "detected": mark}),
                )
            except Exception as e:  # this photo's failure, told as its line's
                from .lines import line_problem, quoted

                yield number, PhotoError(f"photo {quoted(image)}: {line_problem(e)}")

    return lines(), len(photos)

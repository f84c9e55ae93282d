"""``kavrelin crop``: its arguments checked, ``cropping.crop_lines`` called on the input's
lines, and what it did printed."""

from __future__ import annotations

import argparse
import os
import sys
from typing import TYPE_CHECKING, Any

from ..cropping import DEFAULT_MAX_PIXELS, CropSettings, crop_lines
from ..jsonlines import LineResult
from .common import (
    CommandError,
    UsageError,
    add_limits,
    add_settings,
    jobs_count,
    picture_size,
    plan_options,
    positive,
    progress,
)
from .detection import add_detector_options
from .lines import (
    TooLong,
    count_lines,
    numbered_lines,
    open_input,
    plural,
    quoted,
    same_file,
)
from .stopping import stop_requests

if TYPE_CHECKING:
    from threading import Event


def _check(args: argparse.Namespace) -> None:
    """Every mistake in the arguments, before anything is read or written."""
    from pathlib import Path, PurePosixPath

    if (args.scenes is None) != args.detect:
        raise UsageError("give SCENES.jsonl, or --detect to find the people in the photos")
    if (args.images is None) == (args.image is None):
        raise UsageError("give --images DIR (a file of scenes) or --image PHOTO (one scene)")
    if args.size is not None and args.max_side is not None:
        raise UsageError("give --size or --max-side, not both")
    if args.size is not None and args.size[0] * args.size[1] > args.max_pixels:
        w, h = args.size
        raise UsageError(
            f"--size {w}x{h} is {w * h:,} pixels a picture, more than the limit of "
            f"{args.max_pixels:,} (--max-pixels raises it)"
        )
    if args.images is not None and not os.path.isdir(args.images):
        raise UsageError(f"--images {quoted(args.images)} is not a folder")
    if not args.detect and (args.detector or args.threads or args.min_score is not None):
        raise UsageError("--detector, --threads and --min-score go with --detect")
    if args.image is not None and args.scenes == "-":
        raise UsageError("--image takes its scene from a file, not standard input")
    manifest = PurePosixPath(args.manifest)
    if len(manifest.parts) != 1 or args.manifest in (".", "..") or args.manifest.startswith("."):
        raise UsageError(
            f"--manifest takes a file name inside --output, not {quoted(args.manifest)}"
        )
    output = Path(args.output).resolve()
    if args.images is not None:
        images = Path(args.images).resolve()
        if output.is_relative_to(images) and not args.output_in_images:
            raise UsageError(
                f"--output {quoted(args.output)} is inside --images: give "
                f"--output-in-images if you mean it (files that kavrelin did not "
                f"write are never replaced there)"
            )
    if args.scenes not in ("-", None) and same_file(args.scenes, Path(args.output) / args.manifest):
        raise UsageError(f"the manifest {quoted(args.manifest)} is the scenes file itself")


def _check_one_scene(text: str, shown: str) -> None:
    """Refuses, as draw does, a file of many scenes where --image takes one."""
    import json

    try:
        json.loads(text)
    except json.JSONDecodeError as e:
        if e.msg == "Extra data":
            raise CommandError(
                "crop --image takes one scene, and more follows the first here "
                "(JSON lines? give --images DIR for a file of scenes, or one "
                "line of it)",
                f"{shown}:{e.lineno}",
            ) from None
    except (RecursionError, ValueError):
        pass  # told as the line's own failure


def _crop_command(args: argparse.Namespace) -> int:
    from ..output_folder import FolderError
    from ..photos import pillow

    _check(args)
    settings = CropSettings(
        plan_options(args),
        args.images,
        args.image,
        args.output,
        args.size,
        args.max_side,
        args.format,
        args.quality,
        args.overwrite,
        args.keep,
        not args.output_in_images,
        args.scale_boxes,
        args.max_line_bytes,
        args.max_boxes,
        args.max_pixels,
    )
    # Without Pillow nothing can be cut: say so before any folder or manifest is made.
    pillow()
    with stop_requests() as stop:
        try:
            return _crop_input(args, settings, stop)
        except FolderError as e:
            raise CommandError(str(e), e.place) from None


def _crop_input(args: argparse.Namespace, settings: CropSettings, stop: Event) -> int:
    if args.detect:
        from pathlib import Path

        from .detection import detected_lines

        photos, count = detected_lines(args, Path(args.output) / args.manifest)
        return _cut(args, settings, photos, count, args.images or args.image, stop)
    source = open_input(args.scenes, "SCENES.jsonl")
    shown = "<stdin>" if args.scenes == "-" else args.scenes
    try:
        if args.image is not None:  # one scene, which may spread over several lines
            data = source.read(args.max_line_bytes + 1)
            text: str | TooLong | None
            text = TooLong(len(data)) if len(data) > args.max_line_bytes else None
            if text is None:
                try:
                    text = data.removeprefix(b"\xef\xbb\xbf").decode("utf-8")
                except UnicodeDecodeError:
                    text = None
            if isinstance(text, str):
                _check_one_scene(text, shown)
            items: Any = [(1, text)]
            total: int | None = 1
        else:
            total = None if args.scenes == "-" else count_lines(args.scenes)
            items = (
                (n, text)
                for n, text in numbered_lines(source, args.max_line_bytes)
                if not isinstance(text, str) or text.strip()
            )
        return _cut(args, settings, items, total, shown, stop)
    finally:
        if source is not sys.stdin.buffer:
            source.close()


def _cut(
    args: argparse.Namespace,
    settings: CropSettings,
    items: Any,
    total: int | None,
    shown: str,
    stop: Event,
) -> int:
    with progress(total, "photo") as bar:

        def told(result: LineResult) -> None:
            bar.update(1)
            if result.record is None:
                bar.write(f"{shown}:{result.number}: {result.error}", file=sys.stderr)
            for doubt in result.doubts or ():
                bar.write(f"{shown}:{result.number}: warning: {doubt}", file=sys.stderr)

        report = crop_lines(
            settings,
            items,
            manifest=args.manifest,
            jobs=args.jobs,
            on_error=args.on_error,
            on_line=told,
            stop=stop,
        )
    written, kept, failed = report.written, report.kept, report.failed
    print(
        f"{plural(written + kept, 'picture')} in {quoted(args.output)} ({written} written, {kept} "
        f"kept), listed in {quoted(str(report.manifest))}",
        file=sys.stderr,
    )
    if failed:
        print(f"kavrelin crop: {plural(failed, 'line')} not cut", file=sys.stderr)
    return 1 if failed else 0


def _quality(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = 0
    if not 1 <= value <= 100:
        raise argparse.ArgumentTypeError(f"takes 1 to 100, not {text!r}")
    return value


def add_parser(commands: Any) -> None:
    c = commands.add_parser(
        "crop",
        help="cut the crops out of photos into picture files",
        description='Reads scenes (JSON lines whose "image" field names a photo inside --images) '
        "or plan records (as `kavrelin plan` writes them), and writes each crop as a "
        "picture inside --output, named after the photo, the line and the crop's "
        "number, with one manifest line per input line. Pictures on disk as the "
        "manifest records them are kept, so an interrupted batch goes on where it "
        "stopped.",
    )
    c.add_argument(
        "scenes",
        metavar="SCENES.jsonl",
        nargs="?",
        help="scenes or plans, one a line, or - for standard input; with --image, "
        "one scene (SCENE.json); none with --detect",
    )
    c.add_argument(
        "--detect",
        action="store_true",
        help="find the people in the photos of --images (or in --image) with a "
        "detector, no scenes file needed; a resumed run detects only new or "
        "changed photos",
    )
    c.add_argument("--images", metavar="DIR", help="the folder the image fields are relative to")
    c.add_argument("--image", metavar="PHOTO", help="the photo of a single scene")
    c.add_argument("--output", required=True, metavar="DIR", help="where the pictures go")
    c.add_argument(
        "--output-in-images",
        action="store_true",
        help="allow --output inside --images (files kavrelin did not write are "
        "never replaced there)",
    )
    c.add_argument(
        "--manifest",
        default="manifest.jsonl",
        metavar="NAME",
        help="manifest file inside --output (default manifest.jsonl)",
    )
    c.add_argument(
        "--size",
        type=picture_size,
        metavar="WxH",
        help="pictures of exactly this size: each crop grows to its aspect ratio first",
    )
    c.add_argument(
        "--max-side",
        type=positive,
        metavar="N",
        help="scale pictures down so that their longer side is at most N",
    )
    c.add_argument(
        "--format",
        choices=("jpg", "png", "webp"),
        help="picture format (default: the photo's own, PNG for other formats)",
    )
    c.defer(_add_quality)
    c.add_argument(
        "--overwrite",
        action="store_true",
        help="cut every picture again, even where it is on disk as recorded",
    )
    c.add_argument(
        "--keep",
        action="store_true",
        help="keep pictures cut with other settings than now, and say so, rather "
        "than cut them again",
    )
    c.add_argument(
        "--scale-boxes",
        action="store_true",
        help="scale the crops to a photo of another size with the same aspect ratio",
    )
    c.add_argument(
        "--jobs",
        type=jobs_count,
        default=1,
        metavar="N",
        help="worker processes (default 1; 0: one per CPU it may use)",
    )
    c.add_argument(
        "--on-error",
        choices=("skip", "stop"),
        default="skip",
        help="after a line that cannot be cut: go on with the next (default) or stop",
    )
    c.add_argument(
        "--max-pixels",
        type=positive,
        default=DEFAULT_MAX_PIXELS,
        metavar="N",
        help=f"most pixels in a photo or a picture, which memory holds whole "
        f"(default {DEFAULT_MAX_PIXELS:,})",
    )
    add_detector_options(c, video=False)
    add_settings(c)
    add_limits(c)
    c.set_defaults(run=_crop_command)


def _add_quality(parser: argparse.ArgumentParser) -> None:
    from ..photos import DEFAULT_QUALITY

    parser.add_argument(
        "--quality",
        type=_quality,
        default=DEFAULT_QUALITY,
        metavar="Q",
        help=f"JPEG and WebP quality, 1 to 100 (default {DEFAULT_QUALITY}; PNG is lossless)",
    )

"""``kavrelin crop``: the crops cut out of photos into picture files, with a manifest."""

from __future__ import annotations

import argparse
import json
import sys
from contextlib import closing
from functools import partial
from typing import TYPE_CHECKING, Any, NamedTuple

from ..batch import ordered_map, plan_job, scene_job
from ..planning import Plan, SceneError
from .common import _add_settings, _positive, _progress, _settings, picture_size
from .lines import LineResult, _count_lines, numbered_lines

if TYPE_CHECKING:
    from pathlib import Path


class CropSettings(NamedTuple):
    plan: dict[str, Any]  # max_crop_size, padding, config
    images: str | None  # the folder that every image field is inside
    image: str | None  # or the one photo of a single scene
    output: str
    size: tuple[int, int] | None
    max_side: int | None
    format: str | None  # jpg, png or webp; None: the photo's own where it is one of them
    quality: int
    overwrite: bool
    scale_boxes: bool


def line_plan(data: Any, settings: dict[str, Any]) -> Plan:
    """A line's plan: a plan record (it has "crops") as it stands, a scene planned now."""
    if isinstance(data, dict) and "crops" in data:
        return Plan.from_dict(data)
    return plan_job(scene_job(data, **settings))


def crop_paths(output: str, relative: Path, count: int, fmt: str | None) -> list[Path]:
    """Where the crops of the photo at ``relative`` go: its folder inside ``output``, named
    after the photo's whole file name and the crop's number, so that two photos never share a
    name ("a/x.jpg" gives "a/x.jpg-1.jpg", "a/x.png" gives "a/x.png-1.png")."""
    from pathlib import Path  # here, as in the other functions: `kavrelin plan` does without

    suffix = relative.suffix.lower().lstrip(".")
    ext = fmt or ("jpg" if suffix == "jpeg" else suffix if suffix in ("jpg", "png", "webp") else "png")
    return [Path(output) / relative.parent / f"{relative.name}-{k}.{ext}" for k in range(1, count + 1)]


def crop_line(settings: CropSettings, item: tuple[int, str | None]) -> LineResult:
    """Plans (when needed) and cuts one input line; runs in a worker. The record is the line's
    manifest lines."""
    from pathlib import Path

    from ..photos import PhotoError, photo_inside, save_crops

    number, text = item
    if text is None:
        return LineResult(number, None, "not UTF-8 text")
    try:
        data = json.loads(text)
        plan_ = line_plan(data, settings.plan)
        if settings.image is not None:
            photo = Path(settings.image)
            relative = Path(photo.name)
        else:
            assert settings.images is not None
            if "image" not in plan_.fields:
                raise PhotoError("no 'image' field naming the photo")
            photo = photo_inside(settings.images, plan_.fields["image"])
            relative = photo.relative_to(Path(settings.images).resolve())
        paths = crop_paths(settings.output, relative, len(plan_.crops), settings.format)
        saved = save_crops(photo, plan_, paths, size=settings.size, max_side=settings.max_side,
                           scale_boxes=settings.scale_boxes, quality=settings.quality,
                           overwrite=settings.overwrite)
    except json.JSONDecodeError as e:
        return LineResult(number, None, f"not JSON: {e.msg}")
    except (SceneError, PhotoError, ValueError, OSError) as e:
        return LineResult(number, None, str(e))
    lines = []
    for crop in saved:
        record = {**plan_.fields, "line": number, "crop": crop.index + 1, "rect": list(crop.rect),
                  "output": str(crop.path.relative_to(settings.output)), "size": list(crop.size),
                  "members": list(plan_.members[crop.index]), "written": crop.written}
        lines.append(json.dumps(record, allow_nan=False))
    return LineResult(number, "".join(line + "\n" for line in lines), None)


def _crop_command(args: argparse.Namespace) -> int:
    if (args.images is None) == (args.image is None):
        print("kavrelin crop: give --images DIR (a file of scenes) or --image PHOTO (one scene)",
              file=sys.stderr)
        return 2
    if args.size is not None and args.max_side is not None:
        print("kavrelin crop: give --size or --max-side, not both", file=sys.stderr)
        return 2
    if not 1 <= args.quality <= 100:
        print(f"kavrelin crop: --quality takes 1 to 100, not {args.quality}", file=sys.stderr)
        return 2
    from pathlib import Path

    settings = CropSettings(_settings(args), args.images, args.image, args.output, args.size,
                            args.max_side, args.format, args.quality, args.overwrite,
                            args.scale_boxes)
    path = Path(args.scenes)
    # Without Pillow nothing can be cut: say so before any folder or manifest is made.
    from ..photos import pillow

    pillow()
    # A file that cannot be read or written is one line from main, as for every command.
    Path(args.output).mkdir(parents=True, exist_ok=True)
    if args.image is not None:  # one scene, which may spread over several lines
        items: Any = [(1, path.read_text(encoding="utf-8"))]
        total = 1
        source = None
    else:
        total = _count_lines(path)
        source = path.open("rb")
        items = ((n, text) for n, text in numbered_lines(source) if text is None or text.strip())
    manifest = open(Path(args.output) / args.manifest, "w", encoding="utf-8")
    failed = crops = 0
    results = ordered_map(partial(crop_line, settings), items, workers=args.jobs, chunk_size=1)
    try:
        with _progress(total, "photo") as bar, closing(results):
            for result in results:
                bar.update(1)
                if result.record is None:
                    failed += 1
                    bar.write(f"{args.scenes}:{result.number}: {result.error}", file=sys.stderr)
                    if args.on_error == "stop":
                        break
                    continue
                crops += result.record.count("\n")
                manifest.write(result.record)
                manifest.flush()
    finally:
        manifest.close()
        if source is not None:
            source.close()
    print(f"{crops} crop(s) in {args.output}, listed in {Path(args.output) / args.manifest}",
          file=sys.stderr)
    if failed:
        print(f"{failed} line(s) not cut", file=sys.stderr)
    return 1 if failed else 0



def add_parser(commands: Any) -> None:
    c = commands.add_parser(
        "crop", help="cut the crops out of photos into picture files",
        description="Reads scenes (JSON lines whose \"image\" field names a photo inside --images) "
                    "or plan records (lines that have \"crops\", as `kavrelin plan` writes them), "
                    "and writes each crop as a picture inside --output, named after the photo and "
                    "the crop's number, with one manifest line per crop. Existing pictures are kept, "
                    "so an interrupted batch goes on where it stopped.")
    c.add_argument("scenes", metavar="SCENES.jsonl",
                   help="scenes or plans, one a line; with --image, one scene (SCENE.json)")
    c.add_argument("--images", metavar="DIR", help="the folder the image fields are relative to")
    c.add_argument("--image", metavar="PHOTO", help="the photo of a single scene")
    c.add_argument("--output", required=True, metavar="DIR", help="where the pictures go")
    c.add_argument("--manifest", default="manifest.jsonl", metavar="NAME",
                   help="manifest file inside --output (default manifest.jsonl)")
    c.add_argument("--size", type=picture_size, metavar="WxH",
                   help="pictures of exactly this size: each crop grows to its aspect ratio first")
    c.add_argument("--max-side", type=_positive, metavar="N",
                   help="scale pictures down so that their longer side is at most N")
    c.add_argument("--format", choices=("jpg", "png", "webp"),
                   help="picture format (default: the photo's own, PNG for other formats)")
    c.defer(_add_quality)
    c.add_argument("--overwrite", action="store_true", help="replace pictures that exist already")
    c.add_argument("--scale-boxes", action="store_true",
                   help="scale the crops to a photo of another size with the same aspect ratio")
    c.add_argument("--jobs", type=int, default=1, metavar="N",
                   help="worker processes (default 1; 0: one per CPU it may use)")
    c.add_argument("--on-error", choices=("skip", "stop"), default="skip",
                   help="after a line that cannot be cut: go on with the next (default) or stop")
    _add_settings(c)
    c.set_defaults(run=_crop_command)


def _add_quality(parser: argparse.ArgumentParser) -> None:
    from ..photos import DEFAULT_QUALITY

    parser.add_argument("--quality", type=int, default=DEFAULT_QUALITY, metavar="Q",
                        help=f"JPEG and WebP quality, 1 to 100 (default {DEFAULT_QUALITY}; PNG is "
                             "lossless)")

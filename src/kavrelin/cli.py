"""The ``kavrelin`` command line: plan batches of scenes, draw a plan, show the samples."""

from __future__ import annotations

import argparse
import json
import os
import stat
import sys
from collections.abc import Iterable, Iterator, Sequence
from contextlib import closing
from functools import partial
from pathlib import Path
from typing import IO, Any, NamedTuple

from . import __version__
from .batch import ordered_map, plan_job, plan_scene, scene_job
from .boxes import BOX_FORMATS, read_boxes
from .drawing import LABEL_CHOICES, draw
from .photos import DEFAULT_QUALITY, PhotoError, photo_inside, save_crops
from .planning import (
    CONFIG_FIELDS,
    DEFAULT_MAX_CROP_SIZE,
    DEFAULT_PADDING,
    Plan,
    Rect,
    SceneError,
    plan,
)
from .samples import SAMPLES

UTF8_BOM = b"\xef\xbb\xbf"

# Plans are written compact and in UTF-8, the way orjson writes them, so that a line is the same
# bytes whichever library wrote it (a test compares them); orjson is used where it is installed
# (pip install 'kavrelin[fast-json]').
_LINE_ENCODER = json.JSONEncoder(allow_nan=False, ensure_ascii=False, separators=(",", ":"))


def _std_loads(text: str) -> Any:
    return json.loads(text)


def _std_dumps(record: dict[str, Any]) -> str:
    return _LINE_ENCODER.encode(record)


try:
    import orjson
except ImportError:
    loads_line, dumps_line = _std_loads, _std_dumps
else:
    def loads_line(text: str) -> Any:
        try:
            return orjson.loads(text)
        except orjson.JSONDecodeError:
            # What orjson refuses (NaN and Infinity, integers past 64 bits, broken JSON) goes
            # to the standard library, for the same values and the same messages as without it.
            return json.loads(text)

    def dumps_line(record: dict[str, Any]) -> str:
        return orjson.dumps(record).decode("utf-8")


class CommandError(Exception):
    """A failure of a command, told in one line: ``file:line: problem`` where there is a place
    in a file, else ``kavrelin COMMAND: problem``."""

    def __init__(self, problem: str, place: str | None = None) -> None:
        super().__init__(problem)
        self.place = place

TRUE_WORDS = {"true", "yes", "on", "1"}
FALSE_WORDS = {"false", "no", "off", "0"}


def config_setting(text: str) -> tuple[str, Any]:
    """FIELD=VALUE of --set, checked as a Config field."""
    name, sep, value = text.partition("=")
    if not sep:
        raise argparse.ArgumentTypeError(f"{text!r} is not FIELD=VALUE")
    if name not in CONFIG_FIELDS:
        raise argparse.ArgumentTypeError(
            f"unknown Config field {name!r}; valid fields: {', '.join(CONFIG_FIELDS)}"
        )
    if name == "enable_aspect_ratio_fix":
        if value.lower() in TRUE_WORDS:
            return name, True
        if value.lower() in FALSE_WORDS:
            return name, False
        raise argparse.ArgumentTypeError(f"{name} takes true or false, not {value!r}")
    try:
        return name, float(value)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{name} takes a number, not {value!r}") from None


def jobs_count(text: str) -> int:
    """--jobs: 0 (one per core) or more."""
    try:
        value = int(text)
    except ValueError:
        value = -1
    if value < 0:
        raise argparse.ArgumentTypeError(f"takes 0 (one worker per core) or more, not {text!r}")
    return value


def class_list(text: str) -> list[int]:
    """--classes: class numbers separated by commas."""
    try:
        return [int(part) for part in text.split(",")]
    except ValueError:
        raise argparse.ArgumentTypeError(f"takes class numbers like 0,2, not {text!r}") from None


def _settings(args: argparse.Namespace) -> dict[str, Any]:
    settings = {"max_crop_size": args.max_crop_size, "padding": args.padding,
                "config": dict(args.set or [])}
    if hasattr(args, "box_format"):
        settings.update(box_format=args.box_format, normalized=args.normalized,
                        min_score=args.min_score, classes=args.classes)
    return settings


def numbered_lines(source: IO[bytes]) -> Iterator[tuple[int, str | None]]:
    """The lines of a byte stream with their numbers, each decoded as UTF-8 on its own: a line
    that is not UTF-8 comes as None, so that it fails alone. A byte order mark is dropped."""
    for number, raw in enumerate(source, start=1):
        if number == 1 and raw.startswith(UTF8_BOM):
            raw = raw[len(UTF8_BOM):]
        try:
            yield number, raw.decode("utf-8")
        except UnicodeDecodeError:
            yield number, None


def open_input(name: str | None, what: str) -> IO[bytes]:
    """A file, or standard input for "-"; with no name, standard input unless it is a terminal,
    where a silent wait would look like a hang."""
    if name is None:
        if sys.stdin is None or sys.stdin.isatty():
            raise CommandError(f"no {what} given, and standard input is a terminal: give a "
                               f"file, or - to type it (Ctrl-D ends)")
        name = "-"
    if name == "-":
        return sys.stdin.buffer
    return open(name, "rb")


def _progress(total: int | None, unit: str = "scene") -> Any:
    from tqdm import tqdm

    # No monitor thread: worker processes then start by the quick fork (see batch).
    tqdm.monitor_interval = 0
    return tqdm(total=total, unit=unit, file=sys.stderr, disable=not sys.stderr.isatty())


def _count_lines(path: Path) -> int:
    with path.open("rb") as f:
        return sum(1 for line in f if line.strip())


class LineResult(NamedTuple):
    number: int
    record: str | None  # the plan as a JSON line
    error: str | None  # or why the line could not be planned
    doubts: list[str] | None = None  # what looks like a mistake in a line that was planned


def plan_line(settings: dict[str, Any], item: tuple[int, str | None]) -> LineResult:
    """Parses, checks and plans one input line; runs in a worker."""
    number, text = item
    if text is None:
        return LineResult(number, None, "not UTF-8 text")
    found: list[str] = []
    try:
        record = {"line": number, **plan_scene(loads_line(text), **settings,
                                               doubts_found=found).to_dict()}
    except json.JSONDecodeError as e:
        return LineResult(number, None, f"not JSON: {e.msg}")
    except SceneError as e:
        return LineResult(number, None, str(e))
    return LineResult(number, dumps_line(record), None, found or None)


def _scene_lines(lines: Iterable[tuple[int, str | None]], name: str) -> Iterator[tuple[int, str | None]]:
    """The lines that hold something; a first line that opens a JSON document and closes
    nowhere on it (an array or object written over many lines) stops the run with one message
    rather than one per line."""
    first = True
    for number, text in lines:
        if text is not None and not text.strip():
            continue
        if first and text is not None and text.strip() in ("[", "{"):
            raise CommandError("not JSON lines: this looks like one JSON document over many "
                               "lines, and each line must hold one whole scene (jq -c '.[]' "
                               "writes an array that way)", f"{name}:{number}")
        first = False
        yield number, text


def _plan_command(args: argparse.Namespace) -> int:
    source = open_input(args.scenes, "SCENES.jsonl")
    name = "<stdin>" if source is sys.stdin.buffer else args.scenes
    out: IO[str] = sys.stdout
    total = None if source is sys.stdin.buffer else _count_lines(Path(args.scenes))
    if args.output not in (None, "-"):
        out = open(args.output, "w", encoding="utf-8")
    lines = _scene_lines(numbered_lines(source), name)
    # A reader at the other end of a pipe or terminal sees each plan as it is done; a file gets
    # whole blocks, flushed on every way out (Ctrl-C included).
    live = not _is_regular_file(out)
    failed = 0
    results = ordered_map(partial(plan_line, _settings(args)), lines, workers=args.jobs,
                          chunk_size=64)
    try:
        with _progress(total) as bar, closing(results):
            # Each plan is written as soon as it and those before it are done, so an
            # interrupted run keeps everything planned so far.
            for result in results:
                bar.update(1)
                if result.record is None:
                    failed += 1
                    # Through the bar, which clears itself around the message.
                    bar.write(f"{name}:{result.number}: {result.error}", file=sys.stderr)
                    if args.on_error == "stop":
                        break
                    continue
                for doubt in result.doubts or ():
                    bar.write(f"{name}:{result.number}: warning: {doubt}", file=sys.stderr)
                out.write(result.record + "\n")
                if live:
                    out.flush()
    finally:
        if out is not sys.stdout:
            out.close()
        if source is not sys.stdin.buffer:
            source.close()
    if failed:
        print(f"{failed} line(s) not planned", file=sys.stderr)
    return 1 if failed else 0


def _is_regular_file(stream: IO[str]) -> bool:
    try:
        return stat.S_ISREG(os.fstat(stream.fileno()).st_mode)
    except (OSError, ValueError, AttributeError):  # no file descriptor: a test's buffer
        return False


def read_scene(name: str) -> Any:
    """One scene, the whole of a JSON file or of standard input ("-")."""
    source = open_input(name, "SCENE.json")
    shown = "<stdin>" if source is sys.stdin.buffer else name
    with closing(source) if source is not sys.stdin.buffer else open(os.devnull, "rb"):
        data = source.read()
    try:
        text = data.removeprefix(UTF8_BOM).decode("utf-8")
    except UnicodeDecodeError as e:
        line = data[:e.start].count(b"\n") + 1
        raise CommandError("not UTF-8 text", f"{shown}:{line}") from None
    try:
        return json.loads(text)
    except json.JSONDecodeError as e:
        if e.msg == "Extra data":
            raise CommandError("draw takes one scene, and more follows the first here (JSON "
                               "lines? give draw one of them)", f"{shown}:{e.lineno}") from None
        raise CommandError(f"not JSON: {e.msg}", f"{shown}:{e.lineno}") from None


def _draw_command(args: argparse.Namespace) -> int:
    scene = read_scene(args.scene)
    shown = "<stdin>" if args.scene == "-" else args.scene
    found: list[str] = []
    try:
        job = scene_job(scene, **_settings(args), doubts_found=found)
    except SceneError as e:
        raise CommandError(str(e), shown) from None
    for doubt in found:
        print(f"{shown}: warning: {doubt}", file=sys.stderr)
    result = plan_job(job)
    # Every box as given, converted but not filtered: the plan's indices refer to these.
    boxes = read_boxes(scene["boxes"], result.width, result.height, box_format=args.box_format,
                       normalized=args.normalized).rects()
    if args.output == "-":
        sys.stdout.flush()
        draw(result, boxes, sys.stdout.buffer, image=args.image, format="svg",
             labels=args.labels)
        sys.stdout.buffer.flush()
        return 0
    draw(result, boxes, args.output, image=args.image, labels=args.labels)
    print(f"{args.output}: {len(result.crops)} crop(s), {len(result.left_out)} left out")
    return 0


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
    suffix = relative.suffix.lower().lstrip(".")
    ext = fmt or ("jpg" if suffix == "jpeg" else suffix if suffix in ("jpg", "png", "webp") else "png")
    return [Path(output) / relative.parent / f"{relative.name}-{k}.{ext}" for k in range(1, count + 1)]


def crop_line(settings: CropSettings, item: tuple[int, str | None]) -> LineResult:
    """Plans (when needed) and cuts one input line; runs in a worker. The record is the line's
    manifest lines."""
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
    settings = CropSettings(_settings(args), args.images, args.image, args.output, args.size,
                            args.max_side, args.format, args.quality, args.overwrite,
                            args.scale_boxes)
    path = Path(args.scenes)
    # Without Pillow nothing can be cut: say so before any folder or manifest is made.
    from .photos import pillow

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


def picture_size(text: str) -> tuple[int, int]:
    """WxH of --size."""
    w, sep, h = text.lower().partition("x")
    try:
        size = (int(w), int(h))
    except ValueError:
        size = (0, 0)
    if not sep or min(size) < 1:
        raise argparse.ArgumentTypeError(f"{text!r} is not WIDTHxHEIGHT, such as 512x512")
    return size


def _positive(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"{text!r} is not a positive integer")
    return value


def _video_command(args: argparse.Namespace) -> int:
    """Reads frames (scene lines with "sequence" and "frame"), groups them by sequence in order
    of first appearance, orders each by frame and writes its stabilised plans, one a line."""
    from .video import VideoSettings, plan_video_ids

    settings = {name: getattr(args, name) for name in VideoSettings.__dataclass_fields__}
    engine = _settings(args)
    try:
        VideoSettings(**settings).check()
        if not 0 <= args.look_ahead < float("inf"):
            raise ValueError(f"--look-ahead takes a number of seconds, not {args.look_ahead!r}")
    except ValueError as e:
        print(f"kavrelin video: {e}", file=sys.stderr)
        return 1
    source = sys.stdin.buffer if args.frames == "-" else open(args.frames, "rb")
    with closing(source):
        lines = [(n, text) for n, text in numbered_lines(source) if text is None or text.strip()]
    out = sys.stdout if args.output in (None, "-") else open(args.output, "w", encoding="utf-8")
    failed = 0
    sequences: dict[str, list[tuple[float, int, dict[str, Any]]]] = {}
    for number, text in lines:
        if text is None:
            failed += 1
            print(f"{args.frames}:{number}: not UTF-8 text", file=sys.stderr)
            continue
        try:
            frame = json.loads(text)
            scene_job(frame, **engine, doubts_found=[])  # refuses a bad line here, with its number
            key = json.dumps(frame.get("sequence"), sort_keys=True)
            order = frame.get("frame", number)
            if isinstance(order, bool) or not isinstance(order, (int, float)):
                raise SceneError(f"frame must be a number, not {order!r}")
        except json.JSONDecodeError as e:
            failed += 1
            print(f"{args.frames}:{number}: not JSON: {e.msg}", file=sys.stderr)
            continue
        except SceneError as e:
            failed += 1
            print(f"{args.frames}:{number}: {e}", file=sys.stderr)
            continue
        sequences.setdefault(key, []).append((float(order), number, frame))
    try:
        with _progress(len(lines) - failed) as bar:
            for frames in sequences.values():
                frames.sort(key=lambda item: (item[0], item[1]))
                scenes = [frame for _, _, frame in frames]
                plans = plan_video_ids(scenes, look_ahead=args.look_ahead, **engine, **settings)
                for (_, number, frame), (result, ids) in zip(frames, plans):
                    record = {**frame, "line": number, **result.to_dict(), "crop_ids": list(ids)}
                    out.write(json.dumps(record) + "\n")
                    bar.update(1)
    finally:
        if out is not sys.stdout:
            out.close()
    if failed:
        print(f"{failed} line(s) not planned", file=sys.stderr)
    return 1 if failed else 0


def _add_video_command(commands: Any) -> None:
    from .video import VideoSettings

    v = commands.add_parser(
        "video", help="plan the frames of videos with crops that hold still",
        description="Reads frames (scene lines, with \"sequence\" and \"frame\"), plans each "
                    "sequence in frame order with stabilised crops and writes one plan a line, "
                    "with the frame's own fields and the identities of its crops (crop_ids).")
    v.add_argument("frames", nargs="?", default="-", metavar="FRAMES.jsonl",
                   help="input file, or - for standard input (the default)")
    v.add_argument("-o", "--output", metavar="PLANS.jsonl", help="output file (default: standard output)")
    v.add_argument("--look-ahead", type=float, default=1.0, metavar="SECONDS",
                   help="how far ahead crops may prepare their moves (default 1)")
    meaning = {
        "fps": "frames a second of the video",
        "dead_zone": "px that a crop's people keep inside its edges before it moves",
        "slack": "px that a left or right edge may lie outside the engine's crop before it closes in",
        "vertical_slack": "px that a top or bottom edge may lie outside the engine's crop, held "
                          "to the padded people, before it closes in",
        "max_speed": "px/s that an edge may move",
        "max_acceleration": "px/s² that an edge may speed up or slow down by",
        "hold_time": "s that a new grouping of the people must hold before the crops follow",
        "cut_threshold": "share of the people who carry over from the frame before, below "
                         "which a frame starts afresh",
    }
    for name, field in VideoSettings.__dataclass_fields__.items():
        v.add_argument("--" + name.replace("_", "-"), type=float, default=field.default,
                       metavar="N", help=f"{meaning[name]} (default {field.default:g})")
    _add_settings(v)
    v.set_defaults(run=_video_command)


def _fmt(rect: Rect) -> str:
    return "(" + ", ".join(f"{v:g}" for v in rect) + ")"


def _demo_command(args: argparse.Namespace) -> int:
    out_dir = Path(args.output)
    if out_dir.exists() and not out_dir.is_dir():
        raise CommandError("not a folder: the demo draws one picture per sample scene into "
                           "a folder", str(out_dir))
    out_dir.mkdir(parents=True, exist_ok=True)
    for scene in SAMPLES:
        result = plan(scene.boxes, scene.width, scene.height, max_crop_size=args.max_crop_size,
                      padding=args.padding, config=dict(args.set or []))
        picture = out_dir / f"{scene.name}.svg"
        draw(result, scene.boxes, picture, labels=args.labels)
        print(f"{scene.name}  {scene.width} x {scene.height}: {scene.note}")
        print(f"  {'person':<8}{'box':<28}in crop")
        for i, box in enumerate(scene.boxes):
            crops = ", ".join(str(k + 1) for k, m in enumerate(result.members) if i in m)
            reasons = [o.reason for o in result.left_out if o.index == i]
            print(f"  {i:<8}{_fmt(box):<28}{crops or 'none: ' + reasons[0]}")
        for k, crop in enumerate(result.crops):
            x1, y1, x2, y2 = crop
            print(f"  crop {k + 1}: {_fmt(crop)}  {x2 - x1:g} x {y2 - y1:g}")
        print(f"  picture: {picture}\n")
    return 0


def _add_settings(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--max-crop-size", type=int, default=DEFAULT_MAX_CROP_SIZE, metavar="N",
                        help=f"largest crop width and height (default {DEFAULT_MAX_CROP_SIZE})")
    parser.add_argument("--padding", type=int, default=DEFAULT_PADDING, metavar="N",
                        help=f"margin around each person (default {DEFAULT_PADDING})")
    parser.add_argument("--set", type=config_setting, action="append", metavar="FIELD=VALUE",
                        help=f"a Config field: {', '.join(CONFIG_FIELDS)}")


def _add_box_options(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--box-format", choices=BOX_FORMATS, default="xyxy",
                        help="how a box's four numbers read (default xyxy: corners)")
    parser.add_argument("--normalized", action="store_true",
                        help="boxes are fractions of the image's width and height")
    parser.add_argument("--min-score", type=float, metavar="X",
                        help="keep the boxes scored at least X (a fifth number in each box)")
    parser.add_argument("--classes", type=class_list, metavar="N,N",
                        help="keep the boxes of these classes (a sixth number in each box)")


def _add_labels(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--labels", choices=LABEL_CHOICES, default="all",
                        help="label crops and people (all, the default), only crops, or nothing; "
                             "a person's label is shown where it fits")


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="kavrelin", description="Plan image crops around people.")
    parser.add_argument("--version", action="version", version=f"kavrelin {__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    p = commands.add_parser(
        "plan", help="plan scenes, one JSON object a line, into plans, one a line",
        description="Reads scenes (JSON lines with width, height, boxes and optionally their own "
                    "max_crop_size, padding and config) and writes one plan a line, in input "
                    "order, each with the number of its input line.")
    p.add_argument("scenes", nargs="?", metavar="SCENES.jsonl",
                   help="input file, or - for standard input (the default where it is not a "
                        "terminal)")
    p.add_argument("-o", "--output", metavar="CROPS.jsonl",
                   help="output file, or - for standard output (the default)")
    p.add_argument("--jobs", type=jobs_count, default=1, metavar="N",
                   help="worker processes (default 1: plan in this process; 0: one per core)")
    p.add_argument("--on-error", choices=("skip", "stop"), default="skip",
                   help="after a line that cannot be planned: go on with the next (default) or stop")
    _add_settings(p)
    _add_box_options(p)
    p.set_defaults(run=_plan_command)

    d = commands.add_parser("draw", help="plan one scene and draw it as SVG, PNG or JPEG")
    d.add_argument("scene", metavar="SCENE.json", help="one scene, or - for standard input")
    d.add_argument("--image", metavar="PHOTO", help="photo to draw over")
    d.add_argument("-o", "--output", required=True, metavar="OUT.svg|OUT.png",
                   help="picture file, or - for SVG on standard output")
    _add_labels(d)
    _add_settings(d)
    _add_box_options(d)
    d.set_defaults(run=_draw_command)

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
    c.add_argument("--quality", type=int, default=DEFAULT_QUALITY, metavar="Q",
                   help=f"JPEG and WebP quality, 1 to 100 (default {DEFAULT_QUALITY}; PNG is lossless)")
    c.add_argument("--overwrite", action="store_true", help="replace pictures that exist already")
    c.add_argument("--scale-boxes", action="store_true",
                   help="scale the crops to a photo of another size with the same aspect ratio")
    c.add_argument("--jobs", type=int, default=1, metavar="N",
                   help="worker processes (default 1; 0: one per core)")
    c.add_argument("--on-error", choices=("skip", "stop"), default="skip",
                   help="after a line that cannot be cut: go on with the next (default) or stop")
    _add_settings(c)
    c.set_defaults(run=_crop_command)

    m = commands.add_parser("demo", help="plan the built-in sample scenes, print and draw them")
    m.add_argument("-o", "--output", default="kavrelin-demo", metavar="DIR",
                   help="where the pictures go (default ./kavrelin-demo)")
    _add_labels(m)
    _add_settings(m)
    m.set_defaults(run=_demo_command)
    _add_video_command(commands)
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    """Runs a command. Every failure is one line on standard error and exit status 1 (2 for a
    mistake in the arguments, with the usage); Ctrl-C is status 130, after what was done has
    been written out."""
    parser = build_parser()
    args = parser.parse_args(argv)
    if getattr(args, "jobs", 1) == 0:
        args.jobs = None
    try:
        return int(args.run(args))
    except KeyboardInterrupt:
        _flush_quietly()
        return 130
    except BrokenPipeError:
        # The reader went away (`kavrelin demo | head`): stop quietly, and keep Python from
        # failing again when it flushes standard output at exit.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
    except CommandError as e:
        place, problem = e.place, str(e)
    except OSError as e:
        place, problem = (e.filename, e.strerror) if e.filename and e.strerror else (None, str(e))
    except (ValueError, ImportError) as e:
        place, problem = None, str(e)
    except Exception as e:  # a fault of ours, still one line: its kind says where to look
        place, problem = None, f"unexpected {type(e).__name__}: {e}"
    _flush_quietly()
    print(f"{place or 'kavrelin ' + args.command}: {problem}", file=sys.stderr)
    return 1


def _flush_quietly() -> None:
    try:
        sys.stdout.flush()
    except (OSError, ValueError):
        pass


if __name__ == "__main__":
    sys.exit(main())

"""``kavrelin draw``: one scene planned and pictured."""

from __future__ import annotations

import argparse
import json
import os
import sys
from contextlib import closing
from typing import Any

from .. import records
from ..boxes import number, read_boxes
from ..planning import SceneError
from .common import (
    CommandError,
    CommandParser,
    UsageError,
    add_box_options,
    add_limits,
    add_settings,
    plan_options,
)
from .lines import (
    DEFAULT_MAX_LINE_BYTES,
    UTF8_BOM,
    OutputFile,
    line_problem,
    open_input,
    plural,
    quoted,
    same_file,
)

PICTURE_SUFFIXES = (".svg", ".png", ".jpg", ".jpeg")


def read_scene(name: str, max_bytes: int = DEFAULT_MAX_LINE_BYTES) -> Any:
    """One scene or plan record, the whole of a JSON file or of standard input ("-")."""
    source = open_input(name, "SCENE.json")
    shown = "<stdin>" if source is sys.stdin.buffer else name
    with closing(source) if source is not sys.stdin.buffer else open(os.devnull, "rb"):
        data = source.read(max_bytes + 1)
    if len(data) > max_bytes:
        raise CommandError(
            f"longer than the limit of {max_bytes} bytes (--max-line-bytes raises it)", shown
        )
    try:
        text = data.removeprefix(UTF8_BOM).decode("utf-8")
    except UnicodeDecodeError as e:
        line = data[: e.start].count(b"\n") + 1
        raise CommandError("not UTF-8 text", f"{shown}:{line}") from None
    try:
        return json.loads(text)
    except json.JSONDecodeError as e:
        if e.msg == "Extra data":
            raise CommandError(
                "draw takes one scene, and more follows the first here (JSON "
                "lines? give draw one of them)",
                f"{shown}:{e.lineno}",
            ) from None
        raise CommandError(f"not JSON: {e.msg}", f"{shown}:{e.lineno}") from None
    except (RecursionError, ValueError) as e:  # nested too deeply, a number too long to read
        raise CommandError(line_problem(e), shown) from None


def _draw_command(args: argparse.Namespace) -> int:
    from ..drawing import draw

    if args.output != "-":
        for given, what in ((args.scene, "the scene file"), (args.image, "the photo")):
            if given not in (None, "-") and same_file(given, args.output):
                raise UsageError(f"the output {quoted(args.output)} is {what} itself")
        suffix = os.path.splitext(args.output)[1].lower()
        if suffix not in PICTURE_SUFFIXES:
            raise UsageError(
                f"the output {quoted(args.output)}: draws .svg, .png or .jpg "
                f"pictures, not {suffix or 'a name without suffix'}"
            )
    scene = read_scene(args.scene, args.max_line_bytes)
    shown = "<stdin>" if args.scene == "-" else args.scene
    found: list[str] = []
    try:
        settings = plan_options(args)
        result, boxes = records.plan_line(scene, settings, args.max_boxes, found)
        if boxes is None:
            raise SceneError(
                "a plan without its boxes: draw takes a scene, or a plan record "
                "as kavrelin plan writes it"
            )
        if not records.is_plan_record(scene):
            # Every box as given, converted but not filtered: the plan's indices refer to these.
            boxes = read_boxes(
                scene["boxes"],
                result.width,
                result.height,
                box_format=args.box_format,
                normalized=args.normalized,
            ).rects()
        else:
            boxes = [tuple(number(v) for v in box) for box in boxes]
    except Exception as e:
        raise CommandError(line_problem(e), shown) from None
    for doubt in found:
        print(f"{shown}: warning: {doubt}", file=sys.stderr)
    if args.output == "-":
        sys.stdout.flush()
        draw(result, boxes, sys.stdout.buffer, image=args.image, format="svg", labels=args.labels)
        sys.stdout.buffer.flush()
        return 0
    # Under a temporary name, renamed once whole: an old picture stays if drawing fails.
    output = OutputFile(args.output, binary=True)
    try:
        draw(
            result,
            boxes,
            output.stream,
            image=args.image,
            labels=args.labels,
            format=suffix.lstrip("."),
        )
    except BaseException:
        output.close(keep=False)
        raise
    output.close()
    print(f"{args.output}: {plural(len(result.crops), 'crop')}, {len(result.left_out)} left out")
    return 0


def add_labels(parser: CommandParser) -> None:
    # Its choices come from drawing, loaded only once the command is parsed or its help shown.
    def add(parser: argparse.ArgumentParser) -> None:
        from ..drawing import LABEL_CHOICES

        parser.add_argument(
            "--labels",
            choices=LABEL_CHOICES,
            default="all",
            help="label crops and people (all, the default), only crops, or "
            "nothing; a person's label is shown where it fits",
        )

    parser.defer(add)


def add_parser(commands: Any) -> None:
    d = commands.add_parser(
        "draw",
        help="plan one scene and draw it as SVG, PNG or JPEG",
        description="Draws one scene's plan; a plan record (a line of "
        "kavrelin plan, video or crop's manifest) is drawn as it "
        "stands, with its own crops.",
    )
    d.add_argument(
        "scene", metavar="SCENE.json", help="one scene or plan record, or - for standard input"
    )
    d.add_argument("--image", metavar="PHOTO", help="photo to draw over")
    d.add_argument(
        "-o",
        "--output",
        required=True,
        metavar="OUT.svg|OUT.png",
        help="picture file, or - for SVG on standard output",
    )
    add_labels(d)
    add_settings(d)
    add_box_options(d)
    add_limits(d)
    d.set_defaults(run=_draw_command)

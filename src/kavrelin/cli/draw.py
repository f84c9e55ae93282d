"""``kavrelin draw``: one scene planned and pictured."""

from __future__ import annotations

import argparse
import json
import os
import sys
from contextlib import closing
from typing import Any

from ..batch import plan_job, scene_job
from ..boxes import read_boxes
from ..planning import SceneError
from .common import CommandError, CommandParser, _add_box_options, _add_settings, _settings
from .lines import UTF8_BOM, open_input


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
    from ..drawing import draw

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



def _add_labels(parser: CommandParser) -> None:
    def add(parser: argparse.ArgumentParser) -> None:
        from ..drawing import LABEL_CHOICES

        parser.add_argument("--labels", choices=LABEL_CHOICES, default="all",
                            help="label crops and people (all, the default), only crops, or "
                                 "nothing; a person's label is shown where it fits")

    parser.defer(add)



def add_parser(commands: Any) -> None:
    d = commands.add_parser("draw", help="plan one scene and draw it as SVG, PNG or JPEG")
    d.add_argument("scene", metavar="SCENE.json", help="one scene, or - for standard input")
    d.add_argument("--image", metavar="PHOTO", help="photo to draw over")
    d.add_argument("-o", "--output", required=True, metavar="OUT.svg|OUT.png",
                   help="picture file, or - for SVG on standard output")
    _add_labels(d)
    _add_settings(d)
    _add_box_options(d)
    d.set_defaults(run=_draw_command)

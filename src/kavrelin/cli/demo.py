"""``kavrelin demo``: the built-in sample scenes planned, printed and drawn."""

from __future__ import annotations

import argparse
from typing import Any

from ..planning import Rect
from ..scenes import plan
from .common import UsageError, add_settings
from .draw import add_labels
from .lines import quoted


def _fmt(rect: Rect) -> str:
    return "(" + ", ".join(f"{v:g}" for v in rect) + ")"


def _demo_command(args: argparse.Namespace) -> int:
    from pathlib import Path

    from ..drawing import draw
    from ..samples import SAMPLES

    out_dir = Path(args.output)
    if out_dir.exists() and not out_dir.is_dir():
        raise UsageError(
            f"-o {quoted(args.output)} is not a folder: the demo draws one picture "
            f"per sample scene into a folder"
        )
    out_dir.mkdir(parents=True, exist_ok=True)
    for scene in SAMPLES:
        result = plan(
            scene.boxes,
            scene.width,
            scene.height,
            max_crop_size=args.max_crop_size,
            padding=args.padding,
            config=dict(args.set or []),
        )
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


def add_parser(commands: Any) -> None:
    m = commands.add_parser(
        "demo",
        help="plan the built-in sample scenes, print and draw them",
        description="Plans the built-in sample scenes (two friends, three groups, a crowd at "
        "the edge of the image), prints each person's box and the crops that frame "
        "them, and draws each scene as an SVG picture into a folder.",
    )
    m.add_argument(
        "-o",
        "--output",
        default="kavrelin-demo",
        metavar="DIR",
        help="where the pictures go (default ./kavrelin-demo)",
    )
    add_labels(m)
    add_settings(m)
    m.set_defaults(run=_demo_command)

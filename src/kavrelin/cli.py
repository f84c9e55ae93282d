"""The ``kavrelin`` command line."""

from __future__ import annotations

import argparse
import sys
from collections.abc import Sequence

from _kavrelin_backend import BBox, KavrelinEngine

from .samples import SAMPLES, Box


def _fmt(box: Box) -> str:
    return "(" + ", ".join(f"{v:g}" for v in box) + ")"


def _demo(args: argparse.Namespace) -> int:
    engine = KavrelinEngine(args.max_crop_size, args.padding)
    for scene in SAMPLES:
        crops = engine.cluster_and_crop([BBox(*b) for b in scene.boxes], scene.width, scene.height)
        print(f"{scene.name}: {scene.width} x {scene.height}, {scene.note}")
        for i, box in enumerate(scene.boxes):
            print(f"  person {i}: {_fmt(box)}")
        for i, crop in enumerate(crops):
            print(f"  crop {i}:   {_fmt((crop.x1, crop.y1, crop.x2, crop.y2))}")
        print()
    return 0


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="kavrelin", description="Plan image crops around people.")
    commands = parser.add_subparsers(dest="command", required=True)
    demo = commands.add_parser("demo", help="plan the built-in sample scenes and print them")
    demo.add_argument("--max-crop-size", type=int, default=1280)
    demo.add_argument("--padding", type=int, default=30)
    demo.set_defaults(run=_demo)
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    return int(args.run(args))


if __name__ == "__main__":
    sys.exit(main())

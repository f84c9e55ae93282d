"""``kavrelin detector export``: a detection model exported once to ONNX, for machines that
run it with ONNX Runtime and no PyTorch."""

from __future__ import annotations

import argparse
import sys
from typing import Any

from .common import CommandError


def _export_command(args: argparse.Namespace) -> int:
    from ..detect import DEFAULT_MODEL, DetectorError, export_onnx

    model = args.model or DEFAULT_MODEL
    try:
        folder = export_onnx(args.output, model, revision=args.revision)
    except DetectorError as e:
        raise CommandError(str(e)) from None
    print(f"{folder}: {model} as ONNX; detect with --detector {folder}", file=sys.stderr)
    return 0


def add_parser(commands: Any) -> None:
    d = commands.add_parser(
        "detector",
        help="export a detection model to ONNX",
        description="Manages detection models. `export` writes one as ONNX, "
        "with the settings it runs with, into a folder that "
        "--detector then names (ONNX Runtime, no PyTorch).",
    )
    actions = d.add_subparsers(dest="action", required=True, metavar="ACTION")
    e = actions.add_parser(
        "export",
        help="write a model as ONNX into a folder (needs PyTorch here)",
        description="Exports MODEL (a hub name or a folder; default "
        "facebook/detr-resnet-50 at its pinned revision) to ONNX in "
        "the folder DIR, which appears whole or not at all.",
    )
    e.add_argument("model", nargs="?", metavar="MODEL", help="hub name or folder of the model")
    e.add_argument("-o", "--output", required=True, metavar="DIR", help="the folder to write")
    e.add_argument(
        "--revision",
        metavar="COMMIT",
        help="the hub revision (default: the pinned one for the default model, else main)",
    )
    e.set_defaults(run=_export_command)

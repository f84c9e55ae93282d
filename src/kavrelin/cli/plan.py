"""``kavrelin plan``: scenes in, plans out, one a line, over worker processes."""

from __future__ import annotations

import argparse
import json
import sys
from contextlib import closing
from functools import partial
from pathlib import Path
from typing import IO, Any

from ..batch import ordered_map, plan_scene
from ..planning import SceneError
from . import lines
from .common import _add_box_options, _add_settings, _progress, _settings, jobs_count
from .lines import (
    LineResult,
    _count_lines,
    _is_regular_file,
    _scene_lines,
    numbered_lines,
    open_input,
)


def plan_line(settings: dict[str, Any], item: tuple[int, str | None]) -> LineResult:
    """Parses, checks and plans one input line; runs in a worker."""
    number, text = item
    if text is None:
        return LineResult(number, None, "not UTF-8 text")
    found: list[str] = []
    try:
        record = {"line": number, **plan_scene(lines.loads_line(text), **settings,
                                               doubts_found=found).to_dict()}
    except json.JSONDecodeError as e:
        return LineResult(number, None, f"not JSON: {e.msg}")
    except SceneError as e:
        return LineResult(number, None, str(e))
    return LineResult(number, lines.dumps_line(record), None, found or None)



def _plan_command(args: argparse.Namespace) -> int:
    source = open_input(args.scenes, "SCENES.jsonl")
    name = "<stdin>" if source is sys.stdin.buffer else args.scenes
    out: IO[str] = sys.stdout
    total = None if source is sys.stdin.buffer else _count_lines(Path(args.scenes))
    if args.output not in (None, "-"):
        out = open(args.output, "w", encoding="utf-8")
    scene_lines = _scene_lines(numbered_lines(source), name)
    # A reader at the other end of a pipe or terminal sees each plan as it is done; a file gets
    # whole blocks, flushed on every way out (Ctrl-C included).
    live = not _is_regular_file(out)
    failed = 0
    results = ordered_map(partial(plan_line, _settings(args)), scene_lines, workers=args.jobs,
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



def add_parser(commands: Any) -> None:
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
                   help="worker processes (default 1: plan in this process; 0: one per CPU it may use)")
    p.add_argument("--on-error", choices=("skip", "stop"), default="skip",
                   help="after a line that cannot be planned: go on with the next (default) or stop")
    _add_settings(p)
    _add_box_options(p)
    p.set_defaults(run=_plan_command)

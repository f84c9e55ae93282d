"""``kavrelin plan``: scenes in, plans out, one a line, over worker processes."""

from __future__ import annotations

import argparse
import sys
from contextlib import closing
from functools import partial
from pathlib import Path
from typing import IO, Any

from ..batch import ordered_map
from . import lines, records
from .common import (
    UsageError,
    _add_box_options,
    _add_limits,
    _add_settings,
    _progress,
    _settings,
    jobs_count,
)
from .lines import (
    DEFAULT_MAX_BOXES,
    DEFAULT_MAX_LINE_BYTES,
    LineResult,
    TooLong,
    _count_lines,
    _is_regular_file,
    _scene_lines,
    line_problem,
    line_text,
    numbered_lines,
    open_input,
    same_file,
)


def plan_line(settings: dict[str, Any], item: tuple[int, str | TooLong | None],
              limits: tuple[int, int] = (DEFAULT_MAX_LINE_BYTES, DEFAULT_MAX_BOXES)) -> LineResult:
    """Parses, checks and plans one input line; runs in a worker. Any failure is this line's
    one-line error."""
    number, text = item
    found: list[str] = []
    try:
        data = lines.loads_line(line_text(text, limits[0]))
        plan, boxes = records.plan_line(data, settings, limits[1], found)
        record = lines.dumps_line(records.plan_record(plan, number, boxes,
                                                      records.own_fields(data)))
    except Exception as e:
        return LineResult(number, None, line_problem(e))
    return LineResult(number, record, None, found or None)



def _plan_command(args: argparse.Namespace) -> int:
    if args.output not in (None, "-") and args.scenes not in (None, "-") and same_file(
            args.scenes, args.output):
        raise UsageError(f"the output {args.output!r} is the scenes file itself")
    source = open_input(args.scenes, "SCENES.jsonl")
    name = "<stdin>" if source is sys.stdin.buffer else args.scenes
    out: IO[str] = sys.stdout
    total = None if source is sys.stdin.buffer else _count_lines(Path(args.scenes))
    if args.output not in (None, "-"):
        out = open(args.output, "w", encoding="utf-8")
    scene_lines = _scene_lines(numbered_lines(source, args.max_line_bytes), name)
    # A reader at the other end of a pipe or terminal sees each plan as it is done; a file gets
    # whole blocks, flushed on every way out (Ctrl-C included).
    live = not _is_regular_file(out)
    failed = 0
    results = ordered_map(partial(plan_line, _settings(args),
                                  limits=(args.max_line_bytes, args.max_boxes)),
                          scene_lines, workers=args.jobs,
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
                   help="worker processes (default 1: plan in this process; 0: one per core)")
    p.add_argument("--on-error", choices=("skip", "stop"), default="skip",
                   help="after a line that cannot be planned: go on with the next (default) or stop")
    _add_settings(p)
    _add_box_options(p)
    _add_limits(p)
    p.set_defaults(run=_plan_command)

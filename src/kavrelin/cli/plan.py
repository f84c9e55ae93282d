"""``kavrelin plan``: scenes in, plans out, one a line, over worker processes."""

from __future__ import annotations

import argparse
import json
import os
import stat
import sys
from collections.abc import Generator, Iterator
from contextlib import closing
from functools import partial
from typing import IO, Any, NamedTuple

from ..batch import ordered_map, plan_scene
from ..planning import SceneError
from . import lines
from .common import _add_box_options, _add_settings, _progress, _settings, jobs_count
from .lines import (
    UTF8_BOM,
    LineResult,
    _count_lines,
    _is_regular_file,
    _scene_lines,
    numbered_lines,
    open_input,
)

# The bytes of input a worker gets at once, at most and at least: a thousand scenes or so at
# most, as the main process's own work is about a millisecond a block, whatever its size.
LARGEST_BLOCK = 256 * 1024
SMALLEST_BLOCK = 16 * 1024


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


class BlockResult(NamedTuple):
    """A block of input lines done: their plans as JSON lines, and the lines that failed or
    were doubted (without their plan), each after the plans of the lines before it."""

    plans: list[str]
    notes: list[tuple[int, LineResult]]  # how many of the plans come before it, and the line


def plan_block(settings: dict[str, Any], block: tuple[int, bytes]) -> BlockResult:
    """Plans a block of whole input lines, the first of them numbered as given; runs in a
    worker. Each line is decoded, skipped when blank and planned as on its own."""
    plans: list[str] = []
    notes: list[tuple[int, LineResult]] = []
    for number, text in _block_lines(*block):
        if text is not None and not text.strip():
            continue
        result = plan_line(settings, (number, text))
        if result.record is not None:
            plans.append(result.record)
        if result.record is None or result.doubts:
            notes.append((len(plans), result._replace(record=None)))
    return BlockResult(plans, notes)


def block_size(source: IO[bytes], workers: int) -> int:
    """About four blocks a worker, so that the work spreads evenly even where the input is small
    (a pipe gives what it holds, 64 KiB at most, however large the block)."""
    try:
        status = os.fstat(source.fileno())
    except (OSError, ValueError, AttributeError):  # no file descriptor: a test's buffer
        return LARGEST_BLOCK
    if not stat.S_ISREG(status.st_mode):
        return LARGEST_BLOCK
    return max(SMALLEST_BLOCK, min(LARGEST_BLOCK, status.st_size // (4 * workers)))


def line_blocks(source: IO[bytes], name: str, size: int) -> Iterator[tuple[int, bytes]]:
    """The input in blocks of whole lines, of about ``size`` bytes or what has come so far
    (a pipe is not waited on to fill a block), each with the number of its first line. The
    first line that holds something is checked here, as ``_scene_lines`` does."""
    number = 1
    pending = bytearray()  # the start of a line whose end has not come yet
    checked = False
    read = getattr(source, "read1", source.read)
    while True:
        chunk = read(size)
        pending += chunk
        # Whole lines; at the end, whatever is left. What was pending holds no line end, so
        # only the new bytes are searched (a line of many blocks is not searched again and again).
        end = pending.rfind(b"\n", len(pending) - len(chunk)) + 1 if chunk else len(pending)
        if end:
            block = bytes(pending[:end])
            del pending[:end]
            if not checked:
                checked = _check_first_line(number, block, name)
            yield number, block
            number += block.count(b"\n")
        if not chunk:
            return


def _check_first_line(number: int, block: bytes, name: str) -> bool:
    """True once the block holds a line that is not blank, after ``_scene_lines`` has checked
    it (raising where it is the start of one JSON document over many lines)."""
    for _ in _scene_lines(_block_lines(number, block), name):
        return True
    return False


def _block_lines(first: int, block: bytes) -> Iterator[tuple[int, str | None]]:
    """The lines of a block with their numbers, as ``numbered_lines`` gives those of a file."""
    raws = block.split(b"\n")
    if raws[-1] == b"":
        raws.pop()  # what follows the last line's end
    for number, raw in enumerate(raws, start=first):
        if number == 1 and raw.startswith(UTF8_BOM):
            raw = raw[len(UTF8_BOM):]
        try:
            yield number, raw.decode("utf-8")
        except UnicodeDecodeError:
            yield number, None


def _line_results(blocks: Generator[BlockResult, None, None]
                  ) -> Generator[LineResult, None, None]:
    """The results of blocks as the loop over lines takes them: each noted line on its own,
    and the plans of the lines between two noted ones as one result, a plan a line."""
    try:
        for block in blocks:
            done = 0
            for before, note in block.notes:
                # A doubted line was planned: its plan is the last of those before its note.
                end = before if note.error is not None else before - 1
                if end > done:
                    yield LineResult(note.number, "\n".join(block.plans[done:end]), None)
                yield note if note.error is not None else note._replace(record=block.plans[end])
                done = before
            if done < len(block.plans):
                yield LineResult(0, "\n".join(block.plans[done:]), None)
    finally:
        blocks.close()  # stops the workers whichever way the loop over lines ends


def _plan_command(args: argparse.Namespace) -> int:
    source = open_input(args.scenes, "SCENES.jsonl")
    name = "<stdin>" if source is sys.stdin.buffer else args.scenes
    out: IO[str] = sys.stdout
    total = (None if source is sys.stdin.buffer or not sys.stderr.isatty()  # no bar: no count
             else _count_lines(args.scenes))
    if args.output not in (None, "-"):
        out = open(args.output, "w", encoding="utf-8")
    # A reader at the other end of a pipe or terminal sees each plan as it is done; a file gets
    # whole blocks, flushed on every way out (Ctrl-C included).
    live = not _is_regular_file(out)
    failed = 0
    if args.jobs == 1:
        results = ordered_map(partial(plan_line, _settings(args)),
                              _scene_lines(numbered_lines(source), name), workers=1)
    else:
        size = block_size(source, args.jobs or os.process_cpu_count() or 1)
        # Workers get whole blocks of raw lines and give back finished JSON lines: the reading,
        # planning and writing of each line all happen in them, and this process only passes
        # blocks on.
        results = _line_results(ordered_map(partial(plan_block, _settings(args)),
                                            line_blocks(source, name, size), workers=args.jobs,
                                            chunk_size=1))
    try:
        with _progress(total) as bar, closing(results):
            # Each plan is written as soon as it and those before it are done, so an
            # interrupted run keeps everything planned so far.
            for result in results:
                # A result from workers may hold the plans of many lines, one a line.
                bar.update(1 if result.record is None else result.record.count("\n") + 1)
                if result.record is None:
                    failed += 1
                    # Through the bar, which clears itself around the message.
                    bar.write(f"{name}:{result.number}: {result.error}", file=sys.stderr)
                    if args.on_error == "stop":
                        break
                    continue
                for doubt in result.doubts or ():
                    bar.write(f"{name}:{result.number}: warning: {doubt}", file=sys.stderr)
                if not live:
                    out.write(result.record + "\n")
                    continue
                # Line by line into the buffer, which a long write would pass by: what Ctrl-C
                # keeps from going out stays there, to be flushed on the way out, so that a
                # reader gets whole lines.
                for line in result.record.split("\n"):
                    out.write(line + "\n")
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
                   help="worker processes (default 1: plan in this process; 0: one per CPU it "
                        "may use)")
    p.add_argument("--on-error", choices=("skip", "stop"), default="skip",
                   help="after a line that cannot be planned: go on with the next (default) or stop")
    _add_settings(p)
    _add_box_options(p)
    p.set_defaults(run=_plan_command)

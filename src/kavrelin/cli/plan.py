"""``kavrelin plan``: scenes in, plans out, one a line, over worker processes."""

from __future__ import annotations

import argparse
import os
import stat
import sys
from collections.abc import Generator, Iterator
from contextlib import closing
from functools import partial
from typing import IO, Any, NamedTuple

from .. import records
from ..batch import ordered_map
from ..scenes import PlanOptions
from . import lines
from .common import (
    UsageError,
    add_box_options,
    add_limits,
    add_settings,
    jobs_count,
    plan_options,
    progress,
)
from .lines import (
    DEFAULT_MAX_BOXES,
    DEFAULT_MAX_LINE_BYTES,
    UTF8_BOM,
    LineResult,
    OutputFile,
    TooLong,
    count_lines,
    is_regular_file,
    line_problem,
    line_text,
    numbered_lines,
    open_input,
    plural,
    quoted,
    same_file,
    scene_lines,
)

# The bytes of input a worker gets at once, at most and at least: a thousand scenes or so at
# most, and at least enough that the main process's own work of a block (a few tens of
# microseconds) stays small beside the workers' (a few milliseconds).
LARGEST_BLOCK = 256 * 1024
SMALLEST_BLOCK = 16 * 1024
# Blocks a worker gets of a file: with many, the workers end within a small block of each other.
BLOCKS_A_WORKER = 16


def plan_line(
    settings: PlanOptions,
    item: tuple[int, str | TooLong | None],
    limits: tuple[int, int] = (DEFAULT_MAX_LINE_BYTES, DEFAULT_MAX_BOXES),
) -> LineResult:
    """Parses, checks and plans one input line; runs in a worker. Any failure is this line's
    one-line error."""
    number, text = item
    found: list[str] = []
    try:
        data = lines.loads_line(line_text(text, limits[0]))
        plan, boxes = records.plan_line(data, settings, limits[1], found)
        record = lines.dumps_line(
            records.plan_record(plan, number, boxes, records.own_fields(data))
        )
    except Exception as e:
        return LineResult(number, None, line_problem(e))
    return LineResult(number, record, None, found or None)


class BlockResult(NamedTuple):
    """A block of input lines done: their plans as JSON lines, and the lines that failed or
    were doubted (without their plan), each after the plans of the lines before it."""

    plans: list[str]
    notes: list[tuple[int, LineResult]]  # how many of the plans come before it, and the line


def plan_block(
    settings: PlanOptions,
    block: tuple[int, bytes | TooLong],
    limits: tuple[int, int] = (DEFAULT_MAX_LINE_BYTES, DEFAULT_MAX_BOXES),
) -> BlockResult:
    """Plans a block of whole input lines, the first of them numbered as given; runs in a
    worker. Each line is decoded, skipped when blank and planned as on its own."""
    plans: list[str] = []
    notes: list[tuple[int, LineResult]] = []
    for number, text in _block_lines(*block, limits[0]):
        if isinstance(text, str) and not text.strip():
            continue
        result = plan_line(settings, (number, text), limits)
        if result.record is not None:
            plans.append(result.record)
        if result.record is None or result.doubts:
            notes.append((len(plans), result._replace(record=None)))
    return BlockResult(plans, notes)


def block_size(source: IO[bytes], workers: int) -> int:
    """About ``BLOCKS_A_WORKER`` blocks a worker, so that the work spreads evenly even where the
    input is small (a pipe gives what it holds, 64 KiB at most, however large the block)."""
    try:
        status = os.fstat(source.fileno())
    except (OSError, ValueError, AttributeError):  # no file descriptor: a test's buffer
        return LARGEST_BLOCK
    if not stat.S_ISREG(status.st_mode):
        return LARGEST_BLOCK
    return max(SMALLEST_BLOCK, min(LARGEST_BLOCK, status.st_size // (BLOCKS_A_WORKER * workers)))


def line_blocks(
    source: IO[bytes], name: str, size: int, max_line_bytes: int = DEFAULT_MAX_LINE_BYTES
) -> Iterator[tuple[int, bytes | TooLong]]:
    """The input in blocks of whole lines, of about ``size`` bytes or what has come so far
    (a pipe is not waited on to fill a block), each with the number of its first line. A line
    longer than ``max_line_bytes`` is never held whole: it is read past and comes as a block of
    its own, its ``TooLong``. The first line that holds something is checked here, as
    ``scene_lines`` does."""
    number = 1
    pending = bytearray()  # the start of a line whose end has not come yet
    checked = False
    read = getattr(source, "read1", source.read)
    chunk: bytes | None = None  # what a line read past left over, taken as the next read
    while True:
        chunk = read(size) if chunk is None else chunk
        pending += chunk
        # Whole lines; at the end, whatever is left. What was pending holds no line end, so
        # only the new bytes are searched (a line of many blocks is not searched again and again).
        end = pending.rfind(b"\n", len(pending) - len(chunk)) + 1 if chunk else len(pending)
        if end:
            block = bytes(pending[:end])
            del pending[:end]
            if not checked:
                checked = _check_first_line(number, block, name, max_line_bytes)
            yield number, block
            number += block.count(b"\n")
        if not chunk:
            return
        chunk = None
        if len(pending) > max_line_bytes:
            length = len(pending)
            pending.clear()
            rest = None  # what follows the long line's end in the piece that holds it
            while piece := read(size):
                line_end = piece.find(b"\n")
                if line_end >= 0:
                    length += line_end + 1
                    rest = piece[line_end + 1 :]
                    break
                length += len(piece)
            checked = True  # as scene_lines takes a line too long to read
            yield number, TooLong(length)
            number += 1
            if rest is None:
                return  # the input ended inside the long line
            chunk = rest or None


def _check_first_line(number: int, block: bytes, name: str, max_line_bytes: int) -> bool:
    """True once the block holds a line that is not blank, after ``scene_lines`` has checked
    it (raising where it is the start of one JSON document over many lines)."""
    for _ in scene_lines(_block_lines(number, block, max_line_bytes), name):
        return True
    return False


def _block_lines(
    first: int, block: bytes | TooLong, max_line_bytes: int
) -> Iterator[tuple[int, str | TooLong | None]]:
    """The lines of a block with their numbers, as ``numbered_lines`` gives those of a file:
    each with its line end, None where it is not UTF-8, ``TooLong`` past the limit."""
    if isinstance(block, TooLong):
        yield first, block
        return
    raws = block.split(b"\n")
    ended = raws[-1] == b""  # the last line has its end, and nothing follows it
    if ended:
        raws.pop()
    last = len(raws) - 1
    for k, raw in enumerate(raws):
        number = first + k
        if len(raw) > max_line_bytes:
            yield number, TooLong(len(raw) + (k < last or ended))
            continue
        if number == 1 and raw.startswith(UTF8_BOM):
            raw = raw[len(UTF8_BOM) :]
        try:
            text = raw.decode("utf-8")
        except UnicodeDecodeError:
            yield number, None
            continue
        # With its line end, as JSON's messages about a line depend on it (an unclosed string
        # meets a control character there).
        yield number, text + "\n" if k < last or ended else text


def _line_results(blocks: Generator[BlockResult]) -> Generator[LineResult]:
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
    if (
        args.output not in (None, "-")
        and args.scenes not in (None, "-")
        and same_file(args.scenes, args.output)
    ):
        raise UsageError(f"the output {quoted(args.output)} is the scenes file itself")
    source = open_input(args.scenes, "SCENES.jsonl")
    name = "<stdin>" if source is sys.stdin.buffer else args.scenes
    out: IO[str] = sys.stdout
    total = (
        None
        if source is sys.stdin.buffer or not sys.stderr.isatty()  # no bar: no count
        else count_lines(args.scenes)
    )
    failed = written = 0
    settings = plan_options(args)
    limits = (args.max_line_bytes, args.max_boxes)
    if args.jobs == 1:
        results = ordered_map(
            partial(plan_line, settings, limits=limits),
            scene_lines(numbered_lines(source, args.max_line_bytes), name),
            workers=1,
        )
    else:
        size = block_size(source, args.jobs or os.process_cpu_count() or 1)
        # Workers get whole blocks of raw lines and give back finished JSON lines: the reading,
        # planning and writing of each line all happen in them, and this process only passes
        # blocks on.
        results = _line_results(
            ordered_map(
                partial(plan_block, settings, limits=limits),
                line_blocks(source, name, size, args.max_line_bytes),
                workers=args.jobs,
                chunk_size=1,
            )
        )
    output = None if args.output in (None, "-") else OutputFile(args.output)
    if output is not None:
        out = output.stream
    # A reader at the other end of a pipe or terminal sees each plan as it is done; a file gets
    # whole blocks, flushed on every way out (Ctrl-C included).
    live = not is_regular_file(out)
    complete = False  # every line read, or Ctrl-C: what was planned is written
    try:
        with progress(total) as bar, closing(results):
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
                written += 1
                if not live:
                    out.write(result.record + "\n")
                    continue
                # Line by line into the buffer, which a long write would pass by: what Ctrl-C
                # keeps from going out stays there, to be flushed on the way out, so that a
                # reader gets whole lines.
                for line in result.record.split("\n"):
                    out.write(line + "\n")
                out.flush()
        complete = True
    except KeyboardInterrupt:
        complete = True
        raise
    finally:
        if output is not None:
            # A failed run, or one in which every line failed, leaves the old file as it was.
            output.close(keep=complete and (written > 0 or not failed))
        if source is not sys.stdin.buffer:
            source.close()
    if failed:
        print(f"kavrelin plan: {plural(failed, 'line')} not planned", file=sys.stderr)
    return 1 if failed else 0


def add_parser(commands: Any) -> None:
    p = commands.add_parser(
        "plan",
        help="plan scenes, one JSON object a line, into plans, one a line",
        description="Reads scenes (JSON lines with width, height, boxes and optionally their own "
        "max_crop_size, padding and config) and writes one plan a line, in input "
        "order, each with the number of its input line.",
    )
    p.add_argument(
        "scenes",
        nargs="?",
        metavar="SCENES.jsonl",
        help="input file, or - for standard input (the default where it is not a terminal)",
    )
    p.add_argument(
        "-o",
        "--output",
        metavar="CROPS.jsonl",
        help="output file, or - for standard output (the default)",
    )
    p.add_argument(
        "--jobs",
        type=jobs_count,
        default=1,
        metavar="N",
        help="worker processes (default 1: plan in this process; 0: one per CPU it may use)",
    )
    p.add_argument(
        "--on-error",
        choices=("skip", "stop"),
        default="skip",
        help="after a line that cannot be planned: go on with the next (default) or stop",
    )
    add_settings(p)
    add_box_options(p)
    add_limits(p)
    p.set_defaults(run=_plan_command)

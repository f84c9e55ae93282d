"""JSON lines in and out, shared by the commands: numbered lines decoded one by one, so that a
bad line fails alone, and records written as the same bytes whichever JSON library writes them."""

from __future__ import annotations

import json
import os
import stat
import sys
from collections.abc import Iterable, Iterator
from typing import IO, Any, NamedTuple

from .common import CommandError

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


def _count_lines(path: str | os.PathLike[str]) -> int:
    with open(path, "rb") as f:
        return sum(1 for line in f if line.strip())


class LineResult(NamedTuple):
    number: int
    record: str | None  # the plan as a JSON line
    error: str | None  # or why the line could not be planned
    doubts: list[str] | None = None  # what looks like a mistake in a line that was planned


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


def _is_regular_file(stream: IO[str]) -> bool:
    try:
        return stat.S_ISREG(os.fstat(stream.fileno()).st_mode)
    except (OSError, ValueError, AttributeError):  # no file descriptor: a test's buffer
        return False


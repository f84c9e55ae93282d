"""JSON lines, the format of scenes, plans and manifests: numbered lines decoded one by one, so
that a bad line fails alone, and records written as the same bytes whichever JSON library writes
them; and the one-line messages that tell what went wrong with a line."""

from __future__ import annotations

import json
import os
import re
import stat
from collections.abc import Iterator
from typing import IO, Any, NamedTuple

from .planning import SceneError, json_safe

UTF8_BOM = b"\xef\xbb\xbf"

# Plans are written compact and in UTF-8, the way orjson writes them, so that a line is the same
# bytes whichever library wrote it (a test compares them); orjson is used where it is installed
# (pip install 'kavrelin[fast-json]'). What plain JSON cannot carry is written one way by both:
# NaN and infinities as the strings "NaN", "Infinity" and "-Infinity" (as plans write their
# coordinates), integers of any size exactly, and a lone surrogate as its \u escape.
_LINE_ENCODER = json.JSONEncoder(allow_nan=False, ensure_ascii=False, separators=(",", ":"))
_SURROGATE = re.compile("[\ud800-\udfff]")
# orjson reads integers past 64 bits as floats, and 19 digits in a row is where they start. They
# are looked for with every ASCII digit made "0" and every other byte a space, then one substring
# search: a few times faster than the regex [0-9]{19}, and UTF-8 writes no other character with
# the byte of an ASCII digit, so the runs are those of the text.
_DIGITS_AS_ZEROS = bytes(0x30 if 0x30 <= b <= 0x39 else 0x20 for b in range(256))
_NINETEEN_ZEROS = b"0" * 19
# orjson writes 1e-7 where the standard library writes 1e-07.
_SHORT_EXPONENT = re.compile(rb"[0-9]e-[0-9](?![0-9])")


def _std_loads(text: str) -> Any:
    return json.loads(text)


def _has_long_digits(text: str) -> bool:
    """Whether ``text`` holds 19 ASCII digits in a row."""
    # surrogatepass: a lone surrogate cannot be encoded otherwise, and is no digit either way.
    return _NINETEEN_ZEROS in text.encode("utf-8", "surrogatepass").translate(_DIGITS_AS_ZEROS)


def _std_dumps(record: dict[str, Any]) -> str:
    try:
        text = _LINE_ENCODER.encode(record)
    except ValueError:  # NaN or an infinity somewhere
        text = _LINE_ENCODER.encode(json_safe(record))
    # An ASCII text has no surrogate, and the test costs far less than the regex's scan.
    if not text.isascii() and _SURROGATE.search(text):
        text = _SURROGATE.sub(lambda m: f"\\u{ord(m.group()):04x}", text)
    return text


try:
    import orjson
except ImportError:
    loads_line, dumps_line = _std_loads, _std_dumps
else:

    def loads_line(text: str) -> Any:
        if _has_long_digits(text):
            return json.loads(text)
        try:
            return orjson.loads(text)
        except orjson.JSONDecodeError:
            # What orjson refuses (NaN and Infinity, 1e400, lone surrogates, deep nesting,
            # broken JSON) goes to the standard library, for the same values and the same
            # messages as without it.
            return json.loads(text)

    def dumps_line(record: dict[str, Any]) -> str:
        try:
            data = orjson.dumps(record)
        except TypeError:  # integers past 64 bits, lone surrogates
            return _std_dumps(record)
        # orjson writes NaN as null: a record with a null in it is written the other way.
        if b"null" in data or (b"e-" in data and _SHORT_EXPONENT.search(data)):
            return _std_dumps(record)
        return data.decode("utf-8")


# A line longer than this is refused unread (--max-line-bytes): a scene of 5,000 boxes takes
# about 200 KB, and a line of a gigabyte would take several of memory to parse.
DEFAULT_MAX_LINE_BYTES = 16 * 1024 * 1024
# Boxes in one scene (--max-boxes): planning time grows with the square of the boxes, and a crowd
# of 5,000 that can all merge already takes about 20 s and 1 GB.
DEFAULT_MAX_BOXES = 5000


class TooLong(NamedTuple):
    """A line past the length limit, in place of its text."""

    length: int


def quoted(name: object) -> str:
    """A name (an image, a file) as it shows in a one-line message: in JSON's quotes, with a
    newline, a control character or a lone surrogate escaped."""
    return _SURROGATE.sub(
        lambda m: f"\\u{ord(m.group()):04x}", json.dumps(str(name), ensure_ascii=False)
    )


def one_line(text: str) -> str:
    """A message on one line, whatever an exception's text holds."""
    return " ".join(text.split()) if "\n" in text or "\r" in text else text


def line_problem(error: BaseException) -> str:
    """The one-line message of anything that went wrong with one line."""
    if isinstance(error, json.JSONDecodeError):
        return f"not JSON: {error.msg}"
    if isinstance(error, RecursionError):
        return "nested too deeply to read"
    if isinstance(error, MemoryError):
        return "too large to hold in memory"
    if isinstance(error, OSError) and error.strerror:
        where = f"{quoted(error.filename)}: " if error.filename else ""
        return one_line(f"{where}{error.strerror}")
    if isinstance(error, ValueError) and "integer string conversion" in str(error):
        return "an integer of more than 4300 digits, past what Python reads"
    if isinstance(error, ValueError):  # SceneError, PhotoError and the like: our own messages
        return one_line(str(error))
    return one_line(f"unexpected {type(error).__name__}: {error}")


def check_limits(data: Any, max_boxes: int) -> None:
    """Refuses a scene with more boxes than planning should be asked to take."""
    if isinstance(data, dict):
        boxes = data.get("boxes")
        if isinstance(boxes, list) and len(boxes) > max_boxes:
            raise SceneError(
                f"{len(boxes)} boxes, more than the limit of {max_boxes} (--max-boxes raises it)"
            )


def same_file(a: str | os.PathLike[str], b: str | os.PathLike[str]) -> bool:
    """Whether two names are one existing file (through links, or two spellings of a path)."""
    try:
        return os.path.samefile(a, b)
    except OSError:
        return False


def numbered_lines(
    source: IO[bytes], max_bytes: int = DEFAULT_MAX_LINE_BYTES
) -> Iterator[tuple[int, str | TooLong | None]]:
    """The lines of a byte stream with their numbers, each decoded as UTF-8 on its own: a line
    that is not UTF-8 comes as None, and one longer than ``max_bytes`` as ``TooLong``, read past
    in pieces and never held whole, so that each fails alone. A byte order mark is dropped."""
    number = 0
    while True:
        raw = source.readline(max_bytes + 1)
        if not raw:
            return
        number += 1
        if len(raw) > max_bytes and not raw.endswith(b"\n"):
            length = len(raw)
            while raw and not raw.endswith(b"\n"):
                raw = source.readline(1 << 20)
                length += len(raw)
            yield number, TooLong(length)
            continue
        if number == 1 and raw.startswith(UTF8_BOM):
            raw = raw[len(UTF8_BOM) :]
        try:
            yield number, raw.decode("utf-8")
        except UnicodeDecodeError:
            yield number, None


def line_text(item: str | TooLong | None, max_bytes: int = DEFAULT_MAX_LINE_BYTES) -> str:
    """The text of a line, or the ValueError that says why it has none."""
    if item is None:
        raise ValueError("not UTF-8 text")
    if isinstance(item, TooLong):
        raise ValueError(
            f"a line of {item.length} bytes, longer than the limit of {max_bytes} "
            f"(--max-line-bytes raises it)"
        )
    return item


def count_lines(path: str | os.PathLike[str]) -> int | None:
    """About how many lines a file has, for a progress bar: read in pieces, since a line may be
    longer than memory should hold. None for anything but a regular file (a pipe, a FIFO,
    /dev/stdin): those are read once, as they come, and counting would drain them."""
    try:
        if not stat.S_ISREG(os.stat(path).st_mode):
            return None
    except OSError:
        return None
    count = 0
    last = b"\n"
    with open(path, "rb") as f:
        while piece := f.read(1 << 20):
            count += piece.count(b"\n")
            last = piece[-1:]
    return count + (last != b"\n")


class LineResult(NamedTuple):
    number: int
    record: str | None  # the plan as a JSON line
    error: str | None  # or why the line could not be planned
    doubts: list[str] | None = None  # what looks like a mistake in a line that was planned

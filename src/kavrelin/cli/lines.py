"""JSON lines in and out of the commands: their input opened, their outputs replaced whole. The
format itself (``kavrelin.jsonlines``) is re-exported here, where the commands take it from."""

from __future__ import annotations

import errno
import os
import stat
import sys
from collections.abc import Iterable, Iterator
from typing import IO, Any

from ..jsonlines import DEFAULT_MAX_BOXES as DEFAULT_MAX_BOXES
from ..jsonlines import DEFAULT_MAX_LINE_BYTES as DEFAULT_MAX_LINE_BYTES
from ..jsonlines import UTF8_BOM as UTF8_BOM
from ..jsonlines import LineResult as LineResult
from ..jsonlines import TooLong as TooLong
from ..jsonlines import check_limits as check_limits
from ..jsonlines import count_lines as count_lines
from ..jsonlines import dumps_line as dumps_line
from ..jsonlines import line_problem as line_problem
from ..jsonlines import line_text as line_text
from ..jsonlines import loads_line as loads_line
from ..jsonlines import numbered_lines as numbered_lines
from ..jsonlines import one_line as one_line
from ..jsonlines import quoted as quoted
from ..jsonlines import same_file as same_file
from ..words import plural as plural  # re-exported: the commands count in their messages
from .common import CommandError


def open_input(name: str | None, what: str) -> IO[bytes]:
    """A file, or standard input for "-"; with no name, standard input unless it is a terminal,
    where a silent wait would look like a hang."""
    if name is None:
        if sys.stdin is None or sys.stdin.isatty():
            raise CommandError(
                f"no {what} given, and standard input is a terminal: give a "
                f"file, or - to type it (Ctrl-D ends)"
            )
        name = "-"
    if name == "-":
        return sys.stdin.buffer
    return open(name, "rb")


class OutputFile:
    """A text output written under a temporary name in its folder and renamed over ``name`` at
    the end, so that a file there is replaced only by a whole new one. Through a symbolic link,
    the file it names is the one replaced, and the link stays. Something that is not a regular
    file (/dev/null, a FIFO, a terminal) is written as it is. ``binary`` gives a byte stream."""

    def __init__(self, name: str, binary: bool = False) -> None:
        from ..atomic import AtomicFile, folder_descriptor

        self.name = name
        self.target = os.path.realpath(name)
        self._file: AtomicFile | None = None
        try:
            status: os.stat_result | None = os.stat(self.target)
        except FileNotFoundError:
            status = None
        if status is not None and not stat.S_ISREG(status.st_mode):
            self.stream: IO[Any] = open(
                name, "wb" if binary else "w", encoding=None if binary else "utf-8"
            )
            return
        folder = os.path.dirname(self.target)
        if not os.path.isdir(folder):
            raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), name)
        base = os.path.basename(self.target)
        try:
            self._folder = folder_descriptor(folder)
            try:
                # A random name of its own (tempfile would load shutil and more, at every
                # command's start). A new file gets the mode open() gives it; a file replaced
                # keeps its own.
                self._file = AtomicFile(
                    self._folder,
                    base,
                    text=not binary,
                    exact_mode=None if status is None else stat.S_IMODE(status.st_mode),
                    temporary=lambda: f".{base}.{os.urandom(6).hex()}.part",
                )
            except BaseException:
                os.close(self._folder)
                raise
        except OSError as e:  # told of the output, not of a name the user never gave
            raise OSError(e.errno, e.strerror, name) from None
        self.stream = self._file.stream

    def close(self, keep: bool = True) -> None:
        """Closes the output: renamed over the old file when ``keep``, else removed and the old
        file left as it was."""
        file, self._file = self._file, None
        if file is None:
            self.stream.close()
            return
        try:
            if keep:
                file.commit()  # a write that fails here (a full disk) keeps the old file too
            else:
                file.discard()
        finally:
            os.close(self._folder)


def scene_lines(
    lines: Iterable[tuple[int, str | TooLong | None]], name: str
) -> Iterator[tuple[int, str | TooLong | None]]:
    """The lines that hold something; a first line that opens a JSON document and closes
    nowhere on it (an array or object written over many lines) stops the run with one message
    rather than one per line."""
    first = True
    for number, text in lines:
        if isinstance(text, str) and not text.strip():
            continue
        if first and isinstance(text, str) and text.strip() in ("[", "{"):
            raise CommandError(
                "not JSON lines: this looks like one JSON document over many "
                "lines, and each line must hold one whole scene (jq -c '.[]' "
                "writes an array that way)",
                f"{name}:{number}",
            )
        first = False
        yield number, text


def is_regular_file(stream: IO[str]) -> bool:
    try:
        return stat.S_ISREG(os.fstat(stream.fileno()).st_mode)
    except (OSError, ValueError, AttributeError):  # no file descriptor: a test's buffer
        return False

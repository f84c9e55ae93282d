"""What the fault-planting tools (mutate_engine.py, mutate_python.py, mutate_video.py) share: the
fault record, how a fault's text is found and planted, the options that choose the faults, and
the signal set-up of the processes that run the tests."""

from __future__ import annotations

import argparse
import dataclasses
import pathlib
import re
import signal
from collections.abc import Iterable, Sequence
from typing import Any


@dataclasses.dataclass(frozen=True)
class Fault:
    """One planted fault: ``original``, which must occur exactly once in the file at ``path``
    (relative to the tree the tool copies), becomes ``replacement``."""

    name: str
    path: str
    original: str
    replacement: str


# A fault's text is matched token by token: a word (a name, a number, a keyword) or any other
# single character. Between tokens any whitespace may stand, none included, and between two
# words at least some: the rows keep finding their code when a formatter moves line breaks,
# indentation and spaces.
_TOKEN = re.compile(r"\w+|\S")


def _is_word(character: str) -> bool:
    return re.fullmatch(r"\w", character) is not None


def _tokens(text: str) -> list[tuple[int, int]]:
    return [m.span() for m in _TOKEN.finditer(text)]


def anchor_pattern(original: str) -> re.Pattern[str]:
    """The pattern that finds ``original`` in any layout. A word at either end must be a whole
    word, as the whitespace or punctuation around it in the row says."""
    core = original.strip()
    if not core:
        raise ValueError("a fault's original text is empty")
    spans = _tokens(core)
    parts = []
    for k, (start, end) in enumerate(spans):
        if k:
            words = _is_word(core[spans[k - 1][1] - 1]) and _is_word(core[start])
            parts.append(r"\s+" if words else r"\s*")
        parts.append(f"({re.escape(core[start:end])})")
    if _is_word(core[0]):
        parts.insert(0, r"(?<!\w)")
    if _is_word(core[-1]):
        parts.append(r"(?!\w)")
    return re.compile("".join(parts))


def anchor_matches(text: str, original: str) -> list[re.Match[str]]:
    """Where ``original`` occurs in ``text``, in any layout."""
    return list(anchor_pattern(original).finditer(text))


class AnchorError(ValueError):
    """A fault's original text is found other than once in its file."""


def plant(text: str, original: str, replacement: str) -> str:
    """``text`` with its one occurrence of ``original`` (in any layout) made ``replacement``.

    Only the part where the two differ is written as the row has it: what they share at either
    end keeps the file's own layout. The whitespace around the row's text is left out of the
    match, so the replacement's own is dropped with it (but a row that deletes its text deletes
    the blanks around it too, and a whole line with the line's end)."""
    found = anchor_matches(text, original)
    if len(found) != 1:
        raise AnchorError(f"original text found {len(found)} times")
    match = found[0]
    lead = original[: len(original) - len(original.lstrip())]
    trail = original[len(original.rstrip()) :]
    core = original.strip()
    if (
        replacement.startswith(lead)
        and replacement.endswith(trail)
        and len(replacement) >= len(lead) + len(trail)
    ):
        wanted = replacement[len(lead) : len(replacement) - len(trail)]
    else:
        wanted = replacement.strip()
    spans = _tokens(core)
    # The longest common start and end of the two texts, not overlapping.
    same_start = 0
    limit = min(len(core), len(wanted))
    while same_start < limit and core[same_start] == wanted[same_start]:
        same_start += 1
    same_end = 0
    while (
        same_end < limit - same_start
        and core[len(core) - 1 - same_end] == wanted[len(wanted) - 1 - same_end]
    ):
        same_end += 1
    # Each end of the changed part is taken to the file: inside a token at its place there;
    # in the whitespace between two tokens, the changed part takes that whitespace in.
    start_at = match.end()
    for k, (start, end) in enumerate(spans):
        if start <= same_start < end:
            start_at = match.start(k + 1) + same_start - start
            break
        if end <= same_start and (k + 1 == len(spans) or same_start < spans[k + 1][0]):
            start_at, same_start = match.end(k + 1), end
            break
    end_of_change = len(core) - same_end
    end_at = match.end()
    for k, (start, end) in enumerate(spans):
        if start <= end_of_change < end:
            end_at = match.start(k + 1) + end_of_change - start
            break
        if end_of_change < start:
            end_at, end_of_change = match.start(k + 1), start
            break
    changed = wanted[same_start : len(wanted) - (len(core) - end_of_change)]
    if not wanted:
        # A row that deletes its text takes the whitespace around it that the row names: the
        # blanks before it on its line, and those after it with the line's end.
        if lead:
            while start_at > 0 and text[start_at - 1] in " \t":
                start_at -= 1
        if trail:
            while end_at < len(text) and text[end_at] in " \t":
                end_at += 1
            if "\n" in trail and text.startswith("\n", end_at):
                end_at += 1
    return text[:start_at] + changed + text[end_at:]


def check_anchors(rows: Iterable[tuple[str, pathlib.Path, str]]) -> int:
    """Prints each row (name, file, original text) whose text is not found exactly once in its
    file, and returns how many there are."""
    bad = 0
    texts: dict[pathlib.Path, str] = {}
    for name, path, original in rows:
        if path not in texts:
            texts[path] = path.read_text()
        count = len(anchor_matches(texts[path], original))
        if count != 1:
            bad += 1
            print(f"{name}: {path}: original text found {count} times")
    return bad


def add_fault_options(parser: argparse.ArgumentParser, jobs: int, jobs_help: str) -> None:
    parser.add_argument("--only", action="append", metavar="NAME", help="run only these faults")
    parser.add_argument("--list", action="store_true", help="list the faults and stop")
    parser.add_argument("--jobs", type=int, default=jobs, help=f"{jobs_help} (default {jobs})")
    parser.add_argument("--keep", action="store_true", help="keep the temporary directory")
    parser.add_argument(
        "--check",
        action="store_true",
        help="only check that each fault's text is found once in its file",
    )
    parser.add_argument(
        "--pytest-args", default="tests", help="arguments for pytest, one string (default: tests)"
    )


def chosen_faults(
    parser: argparse.ArgumentParser, args: argparse.Namespace, faults: Sequence[Any]
) -> list[Any] | None:
    """The faults that --only names (all without it); None once --list has listed them."""
    if args.only:
        unknown = set(args.only) - {f.name for f in faults}
        if unknown:
            parser.error(f"unknown faults: {', '.join(sorted(unknown))}")
        faults = [f for f in faults if f.name in args.only]
    if args.list:
        for f in faults:
            print(f"{f.name:40} {f.path}")
        return None
    # Started in the background, this process may have inherited an ignored SIGINT, which its
    # children would inherit too; the tests of Ctrl-C need it delivered.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    return list(faults)

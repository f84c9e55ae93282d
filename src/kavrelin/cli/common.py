"""What the commands share: the one-line failure, argument types and the option groups."""

from __future__ import annotations

import argparse
import os
import sys
from collections.abc import Callable
from typing import Any

from ..boxes import BOX_FORMATS
from ..jsonlines import DEFAULT_MAX_BOXES, DEFAULT_MAX_LINE_BYTES
from ..planning import CONFIG_FIELDS, DEFAULT_MAX_CROP_SIZE, DEFAULT_PADDING
from ..scenes import PlanOptions


class CommandError(Exception):
    """A failure of a command, told in one line: ``file:line: problem`` where there is a place
    in a file, else ``kavrelin COMMAND: problem``."""

    def __init__(self, problem: str, place: str | None = None) -> None:
        super().__init__(problem)
        self.place = place


class UsageError(Exception):
    """A mistake in a command's arguments, found after parsing: told with the command's usage,
    exit status 2, before anything is read or written."""


TRUE_WORDS = {"true", "yes", "on", "1"}
FALSE_WORDS = {"false", "no", "off", "0"}


def config_setting(text: str) -> tuple[str, Any]:
    """FIELD=VALUE of --set, checked as a Config field."""
    name, sep, value = text.partition("=")
    if not sep:
        raise argparse.ArgumentTypeError(f"{text!r} is not FIELD=VALUE")
    if name not in CONFIG_FIELDS:
        raise argparse.ArgumentTypeError(
            f"unknown Config field {name!r}; valid fields: {', '.join(CONFIG_FIELDS)}"
        )
    if name == "enable_aspect_ratio_fix":
        if value.lower() in TRUE_WORDS:
            return name, True
        if value.lower() in FALSE_WORDS:
            return name, False
        raise argparse.ArgumentTypeError(f"{name} takes true or false, not {value!r}")
    try:
        return name, float(value)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{name} takes a number, not {value!r}") from None


def jobs_count(text: str) -> int:
    """--jobs: 0 (one per CPU the process may use) or more."""
    try:
        value = int(text)
    except ValueError:
        value = -1
    if value < 0:
        raise argparse.ArgumentTypeError(f"takes 0 (one worker per core) or more, not {text!r}")
    return value


def class_list(text: str) -> list[int]:
    """--classes: class numbers separated by commas."""
    try:
        return [int(part) for part in text.split(",")]
    except ValueError:
        raise argparse.ArgumentTypeError(f"takes class numbers like 0,2, not {text!r}") from None


def plan_options(args: argparse.Namespace) -> PlanOptions:
    """The planning options of a command's arguments (the box options where it has them)."""
    if not hasattr(args, "box_format"):
        return PlanOptions(args.max_crop_size, args.padding, dict(args.set or []))
    return PlanOptions(
        args.max_crop_size,
        args.padding,
        dict(args.set or []),
        args.box_format,
        args.normalized,
        args.min_score,
        args.classes,
    )


def progress(total: int | None, unit: str = "scene") -> Any:
    # A bar only on a terminal; elsewhere (a pipeline, a log) tqdm is not even loaded.
    if sys.stderr is None or not sys.stderr.isatty():
        return _NoBar()
    from tqdm import tqdm

    # No monitor thread: worker processes then start by the quick fork (see batch).
    tqdm.monitor_interval = 0
    return tqdm(total=total, unit=unit, file=sys.stderr)


class _NoBar:
    """What the commands use of a tqdm bar, where none is shown: messages go straight out."""

    def __enter__(self) -> _NoBar:
        return self

    def __exit__(self, *exc_info: object) -> None:
        return None

    def update(self, n: int = 1) -> None:
        pass

    @staticmethod
    def write(text: str, file: Any = None) -> None:
        print(text, file=file or sys.stdout)


class HelpFormatter(argparse.HelpFormatter):
    """argparse's help, as wide as the terminal, without shutil: argparse makes a formatter for
    every option it adds, and asking shutil for the width loads it and the compression modules
    it imports, milliseconds of every command's start."""

    def __init__(
        self,
        prog: str,
        indent_increment: int = 2,
        max_help_position: int = 24,
        width: int | None = None,
    ) -> None:
        if width is None:
            width = _terminal_columns() - 2  # the margin that argparse leaves
        super().__init__(prog, indent_increment, max_help_position, width)


def _terminal_columns() -> int:
    """The width of the terminal, as shutil.get_terminal_size gives it: $COLUMNS, else the
    terminal's, else 80."""
    try:
        return int(os.environ["COLUMNS"])
    except (KeyError, ValueError):
        pass
    try:
        stdout = sys.__stdout__
        return os.get_terminal_size(stdout.fileno()).columns or 80  # type: ignore[union-attr]
    except (AttributeError, ValueError, OSError):
        return 80


class CommandParser(argparse.ArgumentParser):
    """A command's parser whose options that need a heavy module to be described (the labels
    that drawing takes, the stabiliser's settings) are added only once the command is parsed or
    its help shown: `kavrelin plan` then loads neither drawing nor video, and `kavrelin --help`
    lists every command all the same."""

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        kwargs.setdefault("formatter_class", HelpFormatter)
        super().__init__(*args, **kwargs)
        self._deferred: list[Callable[[argparse.ArgumentParser], None]] = []

    def defer(self, add: Callable[[argparse.ArgumentParser], None]) -> None:
        """Runs ``add(self)`` before this parser is first used."""
        self._deferred.append(add)

    def _complete(self) -> None:
        while self._deferred:
            self._deferred.pop(0)(self)

    def parse_known_args(self, args: Any = None, namespace: Any = None) -> Any:
        self._complete()
        return super().parse_known_args(args, namespace)

    def format_usage(self) -> str:
        self._complete()
        return super().format_usage()

    def format_help(self) -> str:
        self._complete()
        return super().format_help()


def picture_size(text: str) -> tuple[int, int]:
    """WxH of --size."""
    w, sep, h = text.lower().partition("x")
    try:
        size = (int(w), int(h))
    except ValueError:
        size = (0, 0)
    if not sep or min(size) < 1:
        raise argparse.ArgumentTypeError(f"{text!r} is not WIDTHxHEIGHT, such as 512x512")
    return size


def positive(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"{text!r} is not a positive integer")
    return value


def _not_negative(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = -1
    if value < 0:
        raise argparse.ArgumentTypeError(f"{text!r} is not 0 or a positive integer")
    return value


def add_settings(parser: argparse.ArgumentParser) -> None:
    # A crop of no size, or a margin that eats into the person, means nothing: both are
    # mistakes in the arguments, not settings.
    parser.add_argument(
        "--max-crop-size",
        type=positive,
        default=DEFAULT_MAX_CROP_SIZE,
        metavar="N",
        help=f"largest crop width and height (default {DEFAULT_MAX_CROP_SIZE})",
    )
    parser.add_argument(
        "--padding",
        type=_not_negative,
        default=DEFAULT_PADDING,
        metavar="N",
        help=f"margin around each person (default {DEFAULT_PADDING})",
    )
    parser.add_argument(
        "--set",
        type=config_setting,
        action="append",
        metavar="FIELD=VALUE",
        help=f"a Config field: {', '.join(CONFIG_FIELDS)}",
    )


def add_limits(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--max-line-bytes",
        type=positive,
        default=DEFAULT_MAX_LINE_BYTES,
        metavar="N",
        help=f"longest input line read (default {DEFAULT_MAX_LINE_BYTES}, 16 MiB)",
    )
    parser.add_argument(
        "--max-boxes",
        type=positive,
        default=DEFAULT_MAX_BOXES,
        metavar="N",
        help=f"most boxes in one scene (default {DEFAULT_MAX_BOXES})",
    )


def add_box_options(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--box-format",
        choices=BOX_FORMATS,
        default="xyxy",
        help="how a box's four numbers read (default xyxy: corners)",
    )
    parser.add_argument(
        "--normalized",
        action="store_true",
        help="boxes are fractions of the image's width and height",
    )
    parser.add_argument(
        "--min-score",
        type=float,
        metavar="X",
        help="keep the boxes scored at least X (a fifth number in each box)",
    )
    parser.add_argument(
        "--classes",
        type=class_list,
        metavar="N,N",
        help="keep the boxes of these classes (a sixth number in each box)",
    )

"""The ``kavrelin`` command line: one module a command, each adding its own parser; this one
builds the parser and runs a command with the failures told in one line."""

from __future__ import annotations

import argparse
import importlib
import os
import sys
from collections.abc import Sequence

from .. import __version__
from .common import CommandError, CommandParser, HelpFormatter, UsageError

# The commands, each a module of this package of the same name, in the order `kavrelin --help`
# lists them.
COMMANDS = ("plan", "draw", "crop", "detect", "detector", "demo", "video", "reframe", "tune")


def build_parser(only: str | None = None) -> argparse.ArgumentParser:
    """The whole parser, or with ``only`` the parser of that one command: a command then loads
    the module of no other (the parsers are the same for it)."""
    parser = argparse.ArgumentParser(
        prog="kavrelin",
        description="Plan image crops around people.",
        formatter_class=HelpFormatter,
    )
    parser.add_argument("--version", action="version", version=f"kavrelin {__version__}")
    commands = parser.add_subparsers(
        dest="command", required=True, metavar="COMMAND", parser_class=CommandParser
    )
    for name in COMMANDS if only is None else (only,):
        importlib.import_module(f"{__name__}.{name}").add_parser(commands)
    for sub in commands.choices.values():
        sub.set_defaults(usage=sub)  # where a mistake found after parsing is told
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    """Runs a command. Every failure is one line on standard error and exit status 1 (2 for a
    mistake in the arguments, with the usage); Ctrl-C is status 130, after what was done has
    been written out."""
    words = sys.argv[1:] if argv is None else list(argv)
    parser = build_parser(words[0] if words and words[0] in COMMANDS else None)
    args = parser.parse_args(words)
    if getattr(args, "jobs", 1) == 0:
        args.jobs = None
    try:
        return int(args.run(args))
    except UsageError as e:
        args.usage.print_usage(sys.stderr)
        print(f"kavrelin {args.command}: error: {e}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        _flush_quietly()
        return 130
    except BrokenPipeError:
        # The reader went away (`kavrelin demo | head`): stop quietly, and keep Python from
        # failing again when it flushes standard output at exit.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
    except CommandError as e:
        place, problem = e.place, str(e)
    except OSError as e:
        # A file that cannot be opened or written is the command's failure, not a place in a
        # file: told after the command's name, its name quoted as every message quotes names.
        from .lines import quoted

        place = None
        problem = f"{quoted(e.filename)}: {e.strerror}" if e.filename and e.strerror else str(e)
    except (ValueError, ImportError) as e:
        place, problem = None, str(e)
    except Exception as e:  # a fault of ours, still one line: its kind says where to look
        place, problem = None, f"unexpected {type(e).__name__}: {e}"
    _flush_quietly()
    problem = " ".join(str(problem).split())  # one line, whatever the exception held
    print(f"{place or 'kavrelin ' + args.command}: {problem}", file=sys.stderr)
    return 1


def _flush_quietly() -> None:
    try:
        sys.stdout.flush()
    except (OSError, ValueError):
        pass


if __name__ == "__main__":
    sys.exit(main())

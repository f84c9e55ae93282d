"""What the fault-planting tools (mutate_engine.py, mutate_python.py) share: the fault record,
the options that choose the faults, and the signal set-up of the processes that run the tests."""

from __future__ import annotations

import argparse
import dataclasses
import signal
from collections.abc import Sequence
from typing import Any


@dataclasses.dataclass(frozen=True)
class Fault:
    """One planted fault: ``original``, which must occur exactly once in the file at ``path``
    (relative to the tree the tool copies), becomes ``replacement``."""

    name: str
    path: str
    original: str
    replacement: str


def add_fault_options(parser: argparse.ArgumentParser, jobs: int, jobs_help: str) -> None:
    parser.add_argument("--only", action="append", metavar="NAME", help="run only these faults")
    parser.add_argument("--list", action="store_true", help="list the faults and stop")
    parser.add_argument("--jobs", type=int, default=jobs, help=f"{jobs_help} (default {jobs})")
    parser.add_argument("--keep", action="store_true", help="keep the temporary directory")
    parser.add_argument("--pytest-args", default="tests",
                        help="arguments for pytest, one string (default: tests)")


def chosen_faults(parser: argparse.ArgumentParser, args: argparse.Namespace,
                  faults: Sequence[Any]) -> list[Any] | None:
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

#!/usr/bin/env python3
"""Peak memory of the heap merge search, this checkout's engine beside an earlier one's.

The heap search holds every feasible pair of a crowd, and where every pair ties (equal boxes)
it holds about n^2 candidates at its peak. This script builds engine/bench/heap_memory.cpp twice,
against the engine of a baseline commit (taken with ``git archive``, so the checkout is not
touched) and against this checkout's, then runs each build on the same scenes, one process a
run, and prints the peak resident memory and the time of each side by side, with the ratio.
Both builds must report the same merges, score bits and crop hash, or the script fails.

    python scripts/bench_heap_memory.py                  # 5,000 equal boxes, and a crowd
    python scripts/bench_heap_memory.py --sizes 2000 10000 --baseline main

Needs g++ (or $CXX) and git. The default baseline is the commit before the heap's candidates
lost their second version stamp and its array stopped growing by doubling.
"""

from __future__ import annotations

import argparse
import os
import pathlib
import re
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
BASELINE = "0d0c4d5"
BENCH = ROOT / "engine" / "bench" / "heap_memory.cpp"
# The engine's own results-defining flags (see CMakeLists.txt), optimised as a release build.
FLAGS = ["-std=c++20", "-O2", "-DNDEBUG", "-ffp-contract=off", "-fno-fast-math"]


def build(engine: pathlib.Path, out: pathlib.Path) -> pathlib.Path:
    compiler = os.environ.get("CXX", "g++")
    sources = sorted(str(p) for p in engine.glob("*.cpp"))
    subprocess.run(
        [compiler, *FLAGS, "-I", str(engine), *sources, str(BENCH), "-o", str(out)], check=True
    )
    return out


def measure(program: pathlib.Path, kind: str, n: int) -> dict[str, str]:
    done = subprocess.run([str(program), kind, str(n)], check=True, capture_output=True, text=True)
    return dict(re.findall(r"(\w+)=(\S+)", done.stdout))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--baseline", default=BASELINE, help=f"git revision (default {BASELINE})")
    parser.add_argument("--sizes", type=int, nargs="+", default=[5000], help="box counts")
    parser.add_argument(
        "--kinds",
        nargs="+",
        default=["identical", "crowd"],
        choices=["identical", "crowd", "mergeable"],
    )
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="kavrelin-heap-memory-") as tmp:
        base = pathlib.Path(tmp)
        archive = subprocess.run(
            ["git", "-C", str(ROOT), "archive", args.baseline, "engine"],
            check=True,
            capture_output=True,
        ).stdout
        subprocess.run(["tar", "-x", "-C", str(base)], input=archive, check=True)
        print(f"building against {args.baseline} and this checkout", flush=True)
        before = build(base / "engine", base / "heap_memory_baseline")
        after = build(ROOT / "engine", base / "heap_memory_now")
        print(
            f"{'scene':>16} {'baseline MiB':>13} {'now MiB':>9} {'ratio':>6} {'baseline s':>11} "
            f"{'now s':>7}  result"
        )
        for n in args.sizes:
            for kind in args.kinds:
                old = measure(before, kind, n)
                new = measure(after, kind, n)
                same = all(old[k] == new[k] for k in ("merges", "score_bits", "crops_hash"))
                if not same:
                    print(f"{kind} {n}: different results: {old} against {new}", file=sys.stderr)
                    return 1
                old_mib = (int(old["peak_kib"]) - int(old["peak_before_kib"])) / 1024
                new_mib = (int(new["peak_kib"]) - int(new["peak_before_kib"])) / 1024
                print(
                    f"{kind + ' ' + str(n):>16} {old_mib:13.1f} {new_mib:9.1f} "
                    f"{new_mib / old_mib:6.3f} {old['seconds']:>11} {new['seconds']:>7}  "
                    f"same ({old['merges']} merges)",
                    flush=True,
                )
    return 0


if __name__ == "__main__":
    sys.exit(main())

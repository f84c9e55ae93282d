"""The command line's own costs, each measured side by side with its baseline in one run
(alternating runs, medians), so that a busy machine slows both alike:

- start-up: `kavrelin plan` on an empty file against `python -c "import kavrelin"`;
- workers: `kavrelin plan --jobs N` against `--jobs 1` on a scenes file (repeated --repeat
  times into a temporary file), checking that the outputs are the same bytes; and, for scale,
  what the same number of processes gain on a pure computation with nothing to share (on a
  machine busy with other work, or one whose cores slow down together, far less than N);
  then where the time of one `--jobs N` run goes: the start until the first block is taken,
  the blocks in the workers (their CPU and wall-clock time, and how busy they were), the end
  after the last block, and the CPU time of the main process;
- against another version: with --baseline DIR, `kavrelin plan --jobs 1`, then `--jobs N`, of
  this install against that of the package in DIR (another version installed there, e.g.
  `pip install --no-deps --target DIR <checkout>`), checking that the outputs are the same bytes.

Workers use the CPUs that this process may run on; to measure on 6 of them:

    taskset -c 0-5 .venv/bin/python scripts/bench_cli.py ../shared/data/citypersons-scenes.jsonl \\
        --repeat 20 --jobs 0 [--runs 7]
"""

from __future__ import annotations

import argparse
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time
from collections.abc import Mapping, Sequence

KAVRELIN = pathlib.Path(sys.executable).with_name("kavrelin")


def side_by_side(
    runs: int, commands: Mapping[str, Sequence[object]]
) -> tuple[dict[str, list[float]], dict[str, list[float]]]:
    """Wall-clock and CPU seconds (user and system, the command's own and its workers') of
    each command, run after one another ``runs`` times."""
    wall: dict[str, list[float]] = {name: [] for name in commands}
    cpu: dict[str, list[float]] = {name: [] for name in commands}
    for _ in range(runs):
        for name, command in commands.items():
            start = time.perf_counter()
            child = subprocess.Popen(
                [str(part) for part in command],
                stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL,
            )
            _, status, usage = os.wait4(child.pid, 0)
            wall[name].append(time.perf_counter() - start)
            child.returncode = os.waitstatus_to_exitcode(status)
            if child.returncode != 0:
                sys.exit(f"{name}: exit status {child.returncode}")
            cpu[name].append(usage.ru_utime + usage.ru_stime)
    return wall, cpu


def report(
    times: tuple[dict[str, list[float]], dict[str, list[float]]], unit: str, scale: float
) -> None:
    wall, cpu = times
    medians = {name: statistics.median(values) for name, values in wall.items()}
    for name, values in wall.items():
        print(
            f"  {name}: median {medians[name] * scale:.1f} {unit}, least "
            f"{min(values) * scale:.1f}, CPU {statistics.median(cpu[name]) * scale:.1f} "
            f"(of {len(values)}: " + " ".join(f"{t * scale:.2f}" for t in values) + ")"
        )
    (first, a), (second, b) = list(medians.items())[:2]
    least = min(wall[first]) / min(wall[second])
    print(f"  ratio {first} / {second}: {a / b:.2f} of the medians, {least:.2f} of the least")


def _burn(_: int) -> float:
    """A second or so of pure computation; its wall-clock seconds."""
    start = time.perf_counter()
    total = 0
    for i in range(10_000_000):
        total += i * i
    return time.perf_counter() - start


def ceiling(workers: int, runs: int) -> None:
    """The speed-up of ``workers`` processes each doing one burn against one process doing one:
    the most that any work split over them can gain here."""
    import multiprocessing

    alone, together = [], []
    with multiprocessing.get_context("fork").Pool(workers) as pool:
        for _ in range(runs):
            alone.append(_burn(0))
            start = time.perf_counter()
            pool.map(_burn, range(workers), chunksize=1)
            together.append(time.perf_counter() - start)
    speedup = workers * statistics.median(alone) / statistics.median(together)
    print(
        f"  a pure computation in {workers} processes: {speedup:.2f} times one process's speed "
        f"(medians of {runs}: {statistics.median(alone):.2f} s alone, "
        f"{statistics.median(together):.2f} s for {workers} at once)"
    )


# Runs `kavrelin plan` with every task of a worker timed: each worker prints when its task ran
# and the CPU time it took, the main process its own CPU time, all on standard error.
TIMED_RUN = """
import os, sys, time
start = time.time()
import kavrelin.batch as batch
apply = batch._apply
def timed(function, chunk):
    wall, cpu = time.time(), time.process_time()
    done = apply(function, chunk)
    # One write a line, which the other workers' lines cannot split.
    os.write(2, f"task {wall} {time.time()} {time.process_time() - cpu}\\n".encode())
    return done
batch._apply = timed
from kavrelin.cli import main
status = main(sys.argv[1:])
times = os.times()
print("main", start, time.time(), times.user + times.system, file=sys.stderr, flush=True)
sys.exit(status)
"""


def time_split(scenes: pathlib.Path, out: pathlib.Path, jobs: int) -> None:
    """Where the time of one `kavrelin plan --jobs N` run goes."""
    run = subprocess.run(
        [sys.executable, "-c", TIMED_RUN, "plan", str(scenes), "-o", str(out), "--jobs", str(jobs)],
        capture_output=True,
        text=True,
        check=True,
    )
    tasks = []
    for line in run.stderr.splitlines():
        kind, *values = line.split() or [""]
        if kind == "task":
            tasks.append(tuple(map(float, values)))
        elif kind == "main":
            start, end, main_cpu = map(float, values)
    first, last = min(t[0] for t in tasks), max(t[1] for t in tasks)
    busy = sum(t[1] - t[0] for t in tasks)
    cpu = sum(t[2] for t in tasks)
    workers = jobs or os.process_cpu_count() or 1
    print(
        f"  one --jobs {jobs} run, ms: {1000 * (end - start):.0f} in all (from the imports "
        f"on); start until the first block {1000 * (first - start):.0f}, blocks "
        f"{1000 * (last - first):.0f} ({len(tasks)} blocks; the workers busy "
        f"{busy / (workers * (last - first)):.0%} of that, their CPU {1000 * cpu:.0f} ms for "
        f"{1000 * busy:.0f} ms busy), end after the last block {1000 * (end - last):.0f}; "
        f"main process CPU {1000 * main_cpu:.0f}"
    )


def one_process(
    scenes: pathlib.Path,
    count: int,
    baseline: pathlib.Path,
    runs: int,
    tmp: pathlib.Path,
    jobs: int,
) -> None:
    """`kavrelin plan --jobs 1`, then `--jobs N`, of this install against that of the package in
    ``baseline``, both started the same way so that only the package differs."""

    def command(package: pathlib.Path | None, out: pathlib.Path, jobs: int) -> list[object]:
        path = "" if package is None else f"sys.path.insert(0, {str(package)!r}); "
        return [
            sys.executable,
            "-c",
            f"import sys; {path}from kavrelin.cli import main; sys.exit(main(sys.argv[1:]))",
            "plan",
            scenes,
            "-o",
            out,
            "--jobs",
            jobs,
        ]

    for each in (1, jobs):
        outputs = {name: tmp / f"{name}.jsonl" for name in ("this", "baseline")}
        print(f"{'one process' if each == 1 else 'workers'} (--jobs {each}), {count} scenes, ms:")
        report(
            side_by_side(
                runs,
                {
                    "this install": command(None, outputs["this"], each),
                    f"baseline {baseline}": command(baseline, outputs["baseline"], each),
                },
            ),
            "ms",
            1000,
        )
        same = len({out.read_bytes() for out in outputs.values()}) == 1
        print(f"  outputs {'the same bytes' if same else 'DIFFER'}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "scenes",
        type=pathlib.Path,
        nargs="?",
        help="scenes file for the workers' figure (none: start-up only)",
    )
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--startup-runs", type=int, default=21)
    parser.add_argument(
        "--jobs",
        type=int,
        default=0,
        help="workers to set against --jobs 1 (default 0: one per usable CPU)",
    )
    parser.add_argument(
        "--baseline",
        type=pathlib.Path,
        help="a folder holding another install of the kavrelin package, to time "
        "plan --jobs 1 and --jobs N against (then the start-up and workers "
        "figures are left out)",
    )
    parser.add_argument(
        "--repeat",
        type=int,
        default=1,
        help="how many times the scenes file is repeated into the input",
    )
    args = parser.parse_args()
    print(f"CPUs this process may use: {os.process_cpu_count()} of {os.cpu_count()}")
    with tempfile.TemporaryDirectory() as tmp:
        empty = pathlib.Path(tmp) / "empty.jsonl"
        empty.write_bytes(b"")
        if args.baseline is None:
            print("start-up, ms:")
            report(
                side_by_side(
                    args.startup_runs,
                    {
                        "kavrelin plan (empty file)": [KAVRELIN, "plan", empty],
                        "import kavrelin": [sys.executable, "-c", "import kavrelin"],
                    },
                ),
                "ms",
                1000,
            )
        if args.scenes is None:
            return
        scenes = pathlib.Path(tmp) / "scenes.jsonl"
        data = args.scenes.read_bytes()
        scenes.write_bytes(data * args.repeat)
        count = data.count(b"\n") * args.repeat
        outputs = {jobs: pathlib.Path(tmp) / f"jobs{jobs}.jsonl" for jobs in (1, args.jobs)}
        if args.baseline is not None:
            one_process(
                scenes, count, args.baseline.resolve(), args.runs, pathlib.Path(tmp), args.jobs
            )
            return
        print(f"workers, {count} scenes, ms:")
        report(
            side_by_side(
                args.runs,
                {
                    f"--jobs {jobs}": [KAVRELIN, "plan", scenes, "-o", out, "--jobs", jobs]
                    for jobs, out in outputs.items()
                },
            ),
            "ms",
            1000,
        )
        same = len({out.read_bytes() for out in outputs.values()}) == 1
        print(f"  outputs {'the same bytes' if same else 'DIFFER'}")
        ceiling(args.jobs or os.process_cpu_count() or 1, 3)
        for _ in range(3):
            time_split(scenes, pathlib.Path(tmp) / "split.jsonl", args.jobs)


if __name__ == "__main__":
    main()

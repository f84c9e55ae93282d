"""Times `kavrelin plan` on one scenes file with and without worker processes, runs alternating
so that both see the same machine, and checks that the outputs are the same bytes.

    .venv/bin/python scripts/bench_cli.py ../shared/data/citypersons-scenes.jsonl [--runs 5]
"""

import argparse
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("scenes", type=pathlib.Path)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--jobs", type=int, default=2)
    args = parser.parse_args()
    kavrelin = pathlib.Path(sys.executable).with_name("kavrelin")
    times: dict[int, list[float]] = {1: [], args.jobs: []}
    with tempfile.TemporaryDirectory() as tmp:
        for _ in range(args.runs):
            for jobs in times:
                out = pathlib.Path(tmp) / f"jobs{jobs}.jsonl"
                start = time.perf_counter()
                subprocess.run([kavrelin, "plan", args.scenes, "-o", out, "--jobs", str(jobs)],
                               check=True)
                times[jobs].append(time.perf_counter() - start)
        outputs = {p.read_bytes() for p in pathlib.Path(tmp).iterdir()}
    one, many = statistics.median(times[1]), statistics.median(times[args.jobs])
    print(f"--jobs 1: median {one:.3f} s of {args.runs}: " + " ".join(f"{t:.2f}" for t in times[1]))
    print(f"--jobs {args.jobs}: median {many:.3f} s of {args.runs}: "
          + " ".join(f"{t:.2f}" for t in times[args.jobs]))
    print(f"ratio {one / many:.2f}; outputs {'identical' if len(outputs) == 1 else 'DIFFER'}")


if __name__ == "__main__":
    main()

"""Peak memory and time of `kavrelin.draw` to PNG, with no photo, for the same crowd in scenes of
growing size: each size runs in a fresh process, the sizes alternate over the runs, and the
ratios to the smallest scene are printed, so that what grows with the scene shows.

    .venv/bin/python scripts/bench_drawing.py [--runs 3]
"""

import argparse
import json
import statistics
import subprocess
import sys
import tempfile

SIZES = [(2048, 1024), (8000, 6000), (80000, 60000)]

# One run: 100 people in five rows, planned and drawn; prints seconds and peak RSS in KiB.
ONE_RUN = """
import json, resource, sys, time, kavrelin
width, height, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
boxes = [(width * (0.02 + 0.0096 * (i % 20) * 5), height * (0.1 + 0.16 * (i // 20)),
          width * (0.05 + 0.0096 * (i % 20) * 5), height * (0.22 + 0.16 * (i // 20)))
         for i in range(100)]
plan = kavrelin.plan(boxes, width, height, max_crop_size=width // 6, padding=width // 100)
start = time.perf_counter()
kavrelin.draw(plan, boxes, path)
seconds = time.perf_counter() - start
print(json.dumps([seconds, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss]))
"""


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    seconds: dict[tuple[int, int], list[float]] = {s: [] for s in SIZES}
    peak: dict[tuple[int, int], list[int]] = {s: [] for s in SIZES}
    with tempfile.TemporaryDirectory() as tmp:
        for _ in range(args.runs):
            for width, height in SIZES:
                run = subprocess.run(
                    [sys.executable, "-c", ONE_RUN, str(width), str(height), f"{tmp}/plan.png"],
                    check=True,
                    capture_output=True,
                    text=True,
                )
                t, rss = json.loads(run.stdout)
                seconds[(width, height)].append(t)
                peak[(width, height)].append(rss)
    base_t, base_m = statistics.median(seconds[SIZES[0]]), statistics.median(peak[SIZES[0]])
    for size in SIZES:
        t, m = statistics.median(seconds[size]), statistics.median(peak[size])
        print(
            f"{size[0]} x {size[1]}: draw median {t:.3f} s ({t / base_t:.2f}x), "
            f"peak RSS {m / 1024:.0f} MiB ({m / base_m:.2f}x)"
        )


if __name__ == "__main__":
    main()

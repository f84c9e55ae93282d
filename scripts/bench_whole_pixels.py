"""What kavrelin.plan() costs on its native path (kavrelin._fast: the engine's crops and its
whole-pixel judgement in one call) against its Python path (the engine's crops, then
kavrelin.pixels), on generated scenes of 3, 20 and 200 people, each figure measured side by
side with the others in one run (alternating rounds, median of the rounds).

With --before, the plan_rows of another build of kavrelin._fast (the .so file of an earlier
checkout, say) is measured in the same rounds, in place of this build's, so that a change to the
native path is seen against the one before it:

    .venv/bin/python scripts/bench_whole_pixels.py [--rounds 15] [--before OLD/_fast.cpython-313-x86_64-linux-gnu.so]
"""

from __future__ import annotations

import argparse
import importlib.machinery
import importlib.util
import random
import statistics
import time
from collections.abc import Callable

from kavrelin import planning, scenes

WIDTH, HEIGHT = 2048, 1024
SIZES = (3, 20, 200)


def scene(count: int, draw: int) -> list[list[float]]:
    """count people of street-scene sizes, at fractional positions, some past the edges."""
    rng = random.Random(draw)
    boxes = []
    for _ in range(count):
        h = rng.uniform(30, 400)
        w = h * rng.uniform(0.3, 0.5)
        x = rng.uniform(-w / 2, WIDTH - w / 2)
        y = rng.uniform(-h / 4, HEIGHT - h)
        boxes.append([x, y, x + w, y + h])
    return boxes


def load_fast(path: str) -> object:
    """A build of kavrelin._fast from another file (its init function has the same name)."""
    loader = importlib.machinery.ExtensionFileLoader("kavrelin._fast", path)
    spec = importlib.util.spec_from_file_location("kavrelin._fast", path, loader=loader)
    assert spec is not None
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def per_call(plans: Callable[[], object], calls: int) -> float:
    start = time.perf_counter()
    for _ in range(calls):
        plans()
    return (time.perf_counter() - start) / calls


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--before", metavar="SO", help="another build of kavrelin._fast")
    args = parser.parse_args()
    native = planning._fast
    this_build = native.plan_rows
    ways: dict[str, Callable[..., object]] = {"native": this_build}
    if args.before:
        ways["native before"] = load_fast(args.before).plan_rows  # type: ignore[attr-defined]
    ways["Python path"] = lambda *a, **k: None

    print(f"{'people':>6}  " + "  ".join(f"{w:>14}" for w in ways) + "  ratios")
    for count in SIZES:
        drawn = [scene(count, draw) for draw in range(20 if count < 200 else 4)]
        # Every way gives the same plans.
        results = {}
        for way, plan_rows in ways.items():
            native.plan_rows = plan_rows
            results[way] = [scenes.plan(s, WIDTH, HEIGHT) for s in drawn]
        native.plan_rows = this_build
        assert all(r == results["native"] for r in results.values())
        calls = max(1, 20000 // (count * len(drawn)))
        times: dict[str, list[float]] = {w: [] for w in ways}
        for _ in range(args.rounds):
            for way, plan_rows in ways.items():
                native.plan_rows = plan_rows
                times[way].append(
                    per_call(
                        lambda drawn=drawn: [scenes.plan(s, WIDTH, HEIGHT) for s in drawn], calls
                    )
                    / len(drawn)
                )
            native.plan_rows = this_build
        median = {w: statistics.median(t) for w, t in times.items()}
        ratios = [f"Python/native {median['Python path'] / median['native']:.2f}x"]
        if args.before:
            ratios.insert(0, f"before/native {median['native before'] / median['native']:.2f}x")
            ratios.append(f"Python/before {median['Python path'] / median['native before']:.2f}x")
        print(
            f"{count:>6}  "
            + "  ".join(f"{median[w] * 1e6:>11.1f} us" for w in ways)
            + "  "
            + ", ".join(ratios)
        )


if __name__ == "__main__":
    main()

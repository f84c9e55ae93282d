#!/usr/bin/env python3
"""The engine's time on real street scenes over the binding's own cost, by people in the scene,
for this checkout's engine beside an earlier one's, in one run.

Each side is the module `_kavrelin_backend` (bindings/module.cpp) built from one engine: the
baseline commit's (taken with ``git archive``, the checkout is not touched) and this checkout's.
Its cost is measured against a pybind11 module that takes the same arguments, converts them
as the module does and returns the boxes it was given, so the ratio "module / pass-through" is
what the engine adds to the unavoidable conversion. The sides run in separate processes,
alternating, each timing its module and the pass-through interleaved; medians over the rounds.
Both sides must give the same crops on every scene, or the script fails.

    .venv/bin/python scripts/bench_engine_scenes.py [../shared/data/citypersons-scenes.jsonl]
        [--baseline main] [--rounds 5] [--cpus 0,1]

Needs g++ (or $CXX), git and pybind11 (the dev environment has it).
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
DATA = (
    pathlib.Path(os.environ.get("KAVRELIN_DATA") or ROOT.parent / "shared" / "data")
    / "citypersons-scenes.jsonl"
)
# The release build's optimisation and the engine's results-defining flags (CMakeLists.txt).
FLAGS = [
    "-std=c++20",
    "-O3",
    "-DNDEBUG",
    "-fPIC",
    "-shared",
    "-fvisibility=hidden",
    "-ffp-contract=off",
    "-fno-fast-math",
]
BINS = [(1, 1), (2, 3), (4, 6), (7, 12), (13, 30), (31, 99)]

PASS_THROUGH = r"""
// The same arguments as KavrelinEngine.cluster_and_crop, converted by the same casters (the
// BBox and Config types are _kavrelin_backend's), and the boxes handed back unplanned.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <vector>

#include "kavrelin.hpp"

namespace {
struct PassThrough {};
}  // namespace

PYBIND11_MODULE(_kavrelin_pass_through, m) {
    pybind11::module_::import("_kavrelin_backend");
    pybind11::class_<PassThrough>(m, "PassThrough")
        .def(pybind11::init<>())
        .def("cluster_and_crop",
             [](const PassThrough&, const std::vector<kavrelin::BBox>& person_boxes, std::int32_t,
                std::int32_t, kavrelin::Config) { return person_boxes; },
             pybind11::arg("person_boxes"), pybind11::arg("img_w"), pybind11::arg("img_h"),
             pybind11::arg("cfg") = kavrelin::Config());
}
"""


def compile_module(
    out_dir: pathlib.Path, name: str, engine: pathlib.Path, sources: list[pathlib.Path]
) -> subprocess.Popen:
    import pybind11

    out_dir.mkdir(parents=True, exist_ok=True)
    target = out_dir / (name + sysconfig.get_config_var("EXT_SUFFIX"))
    return subprocess.Popen(
        [
            os.environ.get("CXX", "g++"),
            *FLAGS,
            "-I",
            sysconfig.get_paths()["include"],
            "-I",
            pybind11.get_include(),
            "-I",
            str(engine),
            *map(str, sources),
            "-o",
            str(target),
        ]
    )


def load_scenes(path: pathlib.Path) -> list[dict]:
    with path.open() as f:
        return [json.loads(line) for line in f if line.strip()]


def worker(side_dir: str, pass_dir: str, scenes_path: str, repeat: int, rounds: int) -> None:
    sys.path[:0] = [side_dir, pass_dir]
    import _kavrelin_pass_through as pt

    import _kavrelin_backend as bk

    scenes = load_scenes(pathlib.Path(scenes_path))
    engine = bk.KavrelinEngine()
    through = pt.PassThrough()
    cfg = bk.Config()
    calls = [([bk.BBox(*b) for b in s["boxes"]], s["width"], s["height"]) for s in scenes]
    groups = {f"{lo}-{hi}": [c for c in calls if lo <= len(c[0]) <= hi] for lo, hi in BINS}
    groups["all"] = calls

    def timed(target, group) -> float:
        run = target.cluster_and_crop
        start = time.perf_counter()
        for _ in range(repeat):
            for boxes, w, h in group:
                run(boxes, w, h, cfg)
        return (time.perf_counter() - start) / repeat

    result = {
        "crops": [
            [(c.x1, c.y1, c.x2, c.y2) for c in engine.cluster_and_crop(b, w, h, cfg)]
            for b, w, h in calls
        ]
    }
    for name, group in groups.items():
        module, passed = [], []
        for _ in range(rounds):
            module.append(timed(engine, group))
            passed.append(timed(through, group))
        result[name] = [statistics.median(module), statistics.median(passed)]
    print(json.dumps(result))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("scenes", type=pathlib.Path, nargs="?", default=DATA)
    parser.add_argument("--baseline", default="main", help="git revision (default main)")
    parser.add_argument("--rounds", type=int, default=5, help="alternating processes per side")
    parser.add_argument("--repeat", type=int, default=3, help="passes over the scenes per timing")
    parser.add_argument("--cpus", help="pin the measuring processes to these CPUs, e.g. 0,1")
    parser.add_argument("--worker", nargs=2, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.cpus:
        os.sched_setaffinity(0, {int(c) for c in args.cpus.split(",")})
    if args.worker:
        worker(*args.worker, str(args.scenes), args.repeat, 3)
        return 0

    with tempfile.TemporaryDirectory(prefix="kavrelin-engine-scenes-") as tmp:
        base = pathlib.Path(tmp)
        archive = subprocess.run(
            ["git", "-C", str(ROOT), "archive", args.baseline, "engine", "bindings/module.cpp"],
            check=True,
            capture_output=True,
        ).stdout
        subprocess.run(["tar", "-x", "-C", str(base)], input=archive, check=True)
        (base / "pass_through.cpp").write_text(PASS_THROUGH)
        sides = {"baseline": base / "engine", "now": ROOT / "engine"}
        print(f"building against {args.baseline} and this checkout", flush=True)
        builds = [
            compile_module(
                base / side,
                "_kavrelin_backend",
                engine,
                [
                    *sorted(engine.glob("*.cpp")),
                    (base if side == "baseline" else ROOT) / "bindings" / "module.cpp",
                ],
            )
            for side, engine in sides.items()
        ]
        builds.append(
            compile_module(
                base / "pass",
                "_kavrelin_pass_through",
                ROOT / "engine",
                [base / "pass_through.cpp"],
            )
        )
        if any(b.wait() != 0 for b in builds):
            return 1
        env = dict(os.environ, PYTHONPATH="")
        times: dict[str, list[dict]] = {side: [] for side in sides}
        for r in range(args.rounds):
            for side in sides if r % 2 == 0 else reversed(list(sides)):
                command = [
                    sys.executable,
                    __file__,
                    str(args.scenes),
                    "--repeat",
                    str(args.repeat),
                    "--worker",
                    str(base / side),
                    str(base / "pass"),
                ]
                if args.cpus:
                    command += ["--cpus", args.cpus]
                done = subprocess.run(
                    command, check=True, stdout=subprocess.PIPE, text=True, env=env
                )
                times[side].append(json.loads(done.stdout))
        if times["baseline"][0]["crops"] != times["now"][0]["crops"]:
            print("the two engines give different crops", file=sys.stderr)
            return 1
        names = [f"{lo}-{hi}" for lo, hi in BINS] + ["all"]
        counts = {f"{lo}-{hi}": 0 for lo, hi in BINS}
        for scene in load_scenes(args.scenes):
            for lo, hi in BINS:
                counts[f"{lo}-{hi}"] += lo <= len(scene["boxes"]) <= hi
        counts["all"] = sum(1 for _ in load_scenes(args.scenes))
        print(
            f"module / pass-through, median of {args.rounds} rounds a side "
            f"(same crops on all scenes)"
        )
        print(
            f"{'people':>7} {'scenes':>7} {'baseline':>9} {'now':>7}   ms: {'baseline':>9} "
            f"{'pass':>6} {'now':>7} {'pass':>6}"
        )
        for name in names:
            ratio = {
                side: statistics.median(t[name][0] / t[name][1] for t in times[side])
                for side in sides
            }
            ms = {
                side: [statistics.median(t[name][k] for t in times[side]) * 1e3 for k in (0, 1)]
                for side in sides
            }
            print(
                f"{name:>7} {counts[name]:>7} {ratio['baseline']:9.2f} {ratio['now']:7.2f}       "
                f"{ms['baseline'][0]:9.2f} {ms['baseline'][1]:6.2f} {ms['now'][0]:7.2f} "
                f"{ms['now'][1]:6.2f}"
            )
    return 0


if __name__ == "__main__":
    sys.exit(main())

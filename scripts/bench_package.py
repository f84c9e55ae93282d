"""What the package costs over the module, each figure measured side by side with its baseline in
one run (alternating, median of the runs), so that a busy machine slows both alike:

- import: `python -c "import kavrelin"` against `python -c "import _kavrelin_backend"`, each a
  fresh interpreter, start included; and the time of the imports alone (`python -X importtime`);
- plan(): `kavrelin.plan` over every scene against building each scene's BBox list and calling
  the module; and given BBox objects built beforehand, against the module call on those same
  objects; and given each scene as a float64 numpy (N, 4) array built beforehand, against the
  module call on BBox objects built beforehand;
- command line: `kavrelin plan --jobs 1` in this process against a bare loop of json.loads and
  json.dumps over the same lines, plus the module call as above.

Where the package has its native path (kavrelin._fast), plan() and the command line are also
measured with it switched off ("Python path"), and "less membership" is of the Python path.

    .venv/bin/python scripts/bench_package.py [../shared/data/citypersons-scenes.jsonl] [--runs 7]

With --against PYTHON, one figure instead: the time per call of the module
(`KavrelinEngine(...).cluster_and_crop` on BBox objects built beforehand) and of `plan()` on the
scenes of 1 to 6 people, in another install (the interpreter of a fresh environment that holds
the release wheel, say) against this one, each a fresh process, alternating:

    bash scripts/release.sh && python3.13 -m venv /tmp/wheel &&
        /tmp/wheel/bin/pip install dist/kavrelin-*.whl &&
        .venv/bin/python scripts/bench_package.py --against /tmp/wheel/bin/python
"""

from __future__ import annotations

import argparse
import io
import json
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable, Mapping

import _kavrelin_backend as bk
from kavrelin.cli import main as cli_main

DATA = pathlib.Path(__file__).resolve().parents[2] / "shared" / "data" / "citypersons-scenes.jsonl"


def import_time(statement: str) -> float:
    """Seconds that the modules imported by ``statement`` took, as -X importtime counts them:
    the cumulative time of each module imported at the top level."""
    run = subprocess.run(
        [sys.executable, "-X", "importtime", "-c", statement],
        capture_output=True,
        text=True,
        check=True,
    )
    total = 0
    startup = True
    for line in run.stderr.splitlines():
        if not line.startswith("import time:") or "self [us]" in line:
            continue
        _, cumulative, name = line[len("import time:") :].split("|")
        name = name.removeprefix(" ")  # nested modules keep their indent
        if name == "site":  # the interpreter's own start ends with site
            startup = False
            continue
        if not startup and not name.startswith(" "):
            total += int(cumulative)
    return total / 1e6


def process_time(statement: str) -> float:
    """Wall-clock seconds of a fresh interpreter that runs ``statement``."""
    start = time.perf_counter()
    subprocess.run([sys.executable, "-c", statement], check=True)
    return time.perf_counter() - start


def side_by_side(runs: int, named: Mapping[str, Callable[[], object]]) -> dict[str, float]:
    times: dict[str, list[float]] = {name: [] for name in named}
    for _ in range(runs):
        for name, function in named.items():
            start = time.perf_counter()
            result = function()
            times[name].append(result if isinstance(result, float) else time.perf_counter() - start)
    return {name: statistics.median(values) for name, values in times.items()}


def report(title: str, medians: dict[str, float], unit: str = "ms") -> None:
    (first, a), (second, b) = list(medians.items())[:2]
    scale = 1000 if unit == "ms" else 1
    print(
        f"{title}: {first} {a * scale:.1f} {unit}, {second} {b * scale:.1f} {unit}, "
        f"ratio {a / b:.2f}"
    )


# One install's time per call on the scenes of 1 to 6 people, the best of many rounds: printed
# as JSON by a fresh interpreter of that install.
PER_CALL = """
import json, sys, time
import _kavrelin_backend as bk, kavrelin
scenes = [json.loads(line) for line in open(sys.argv[1])]
small = [s for s in scenes if 1 <= len(s["boxes"]) <= 6]
boxes = [[bk.BBox(*r) for r in s["boxes"]] for s in small]
config = bk.Config()
def module():
    for s, b in zip(small, boxes):
        bk.KavrelinEngine(1280, 30).cluster_and_crop(b, s["width"], s["height"], config)
def package():
    for s in small:
        kavrelin.plan(s["boxes"], s["width"], s["height"])
best = {}
for name, run in (("module", module), ("plan", package)):
    times = []
    for _ in range(int(sys.argv[2])):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    best[name] = min(times) / len(small)
print(json.dumps({"files": [bk.__file__, kavrelin.__file__], "scenes": len(small), **best}))
"""


def against(other: pathlib.Path, scenes: pathlib.Path, runs: int) -> None:
    """Per call on 1 to 6 people: the install of ``other`` against this one."""
    times: dict[str, dict[str, list[float]]] = {"other": {}, "this": {}}
    for _ in range(runs):
        for name, python in (("other", str(other)), ("this", sys.executable)):
            # -P: the interpreter's own install only, not this checkout's folder.
            run = subprocess.run(
                [python, "-P", "-c", PER_CALL, str(scenes), "40"],
                capture_output=True,
                text=True,
                check=True,
            )
            found = json.loads(run.stdout)
            for key in ("module", "plan"):
                times[name].setdefault(key, []).append(found[key])
    print(
        f"{found['scenes']} scenes of 1 to 6 people, {runs} alternating runs, medians of the "
        f"best of 40 rounds each:\n  other: {other}\n  this:  {sys.executable}"
    )
    for key in ("module", "plan"):
        a, b = (statistics.median(times[name][key]) for name in ("other", "this"))
        print(f"  {key} per call: other {a * 1e9:.0f} ns, this {b * 1e9:.0f} ns, ratio {a / b:.2f}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("scenes", type=pathlib.Path, nargs="?", default=DATA)
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument(
        "--against",
        type=pathlib.Path,
        metavar="PYTHON",
        help="another install's interpreter, to time per call against this one",
    )
    args = parser.parse_args()
    if not args.scenes.exists():
        sys.exit(f"{args.scenes}: not found (the real scenes live in ../shared/data)")
    if args.against is not None:
        against(args.against, args.scenes, args.runs)
        return
    lines = args.scenes.read_text().splitlines()
    scenes = [json.loads(line) for line in lines]
    print(f"{len(scenes)} scenes from {args.scenes.name}, {args.runs} alternating runs, medians")

    report(
        "import, whole process",
        side_by_side(
            3 * args.runs,
            {
                "python -c 'import kavrelin'": lambda: process_time("import kavrelin"),
                "python -c 'import _kavrelin_backend'": lambda: process_time(
                    "import _kavrelin_backend"
                ),
            },
        ),
    )
    report(
        "import, the imports alone",
        side_by_side(
            args.runs,
            {
                "import kavrelin": lambda: import_time("import kavrelin"),
                "import _kavrelin_backend": lambda: import_time("import _kavrelin_backend"),
            },
        ),
    )

    config = bk.Config()

    def module() -> None:
        for s in scenes:
            boxes = [bk.BBox(*r) for r in s["boxes"]]
            bk.KavrelinEngine(1280, 30).cluster_and_crop(boxes, s["width"], s["height"], config)

    def package() -> None:
        for s in scenes:
            kavrelin.plan(s["boxes"], s["width"], s["height"])

    bboxes = [[bk.BBox(*r) for r in s["boxes"]] for s in scenes]

    def module_on_bboxes() -> None:
        for s, boxes in zip(scenes, bboxes, strict=True):
            bk.KavrelinEngine(1280, 30).cluster_and_crop(boxes, s["width"], s["height"], config)

    def package_on_bboxes() -> None:
        for s, boxes in zip(scenes, bboxes, strict=True):
            kavrelin.plan(boxes, s["width"], s["height"])

    import kavrelin.planning

    # Older versions of the package have no separate membership step, nor orjson: their figures
    # are printed without those.
    membership = getattr(kavrelin.planning, "frame", None)

    def package_without_membership() -> None:
        # The share of the membership step, which is its own function (the rule that says which
        # boxes a crop frames): the rest is conversion, checking and the plan itself.
        kavrelin.planning.frame = lambda boxes, rects, width, height: ((), ())
        try:
            package()
        finally:
            kavrelin.planning.frame = membership

    # Versions with the native path (kavrelin._fast) are measured with it switched off as well:
    # the Python path, which stays the reference.
    native = getattr(kavrelin.planning, "_fast", None)

    def python_path(function: Callable[[], None]) -> Callable[[], None]:
        def run() -> None:
            assert native is not None
            saved = native.plan_rows
            native.plan_rows = lambda *args: None
            try:
                function()
            finally:
                native.plan_rows = saved

        return run

    named_plans: dict[str, Callable[[], None]] = {"plan()": package, "BBox list + module": module}
    if native is not None:
        named_plans["plan(), Python path"] = python_path(package)
    if membership is not None:
        named_plans["plan() less membership"] = (
            python_path(package_without_membership)
            if native is not None
            else package_without_membership
        )
    plans = side_by_side(args.runs, named_plans)
    report("plan()", plans)
    for name in named_plans:
        if name not in ("plan()", "BBox list + module"):
            report(name, {name: plans[name], "BBox list + module": plans["BBox list + module"]})

    report(
        "plan() given BBox objects",
        side_by_side(
            args.runs,
            {
                "plan(BBox objects)": package_on_bboxes,
                "module on the same objects": module_on_bboxes,
            },
        ),
    )

    import numpy as np

    arrays = [np.asarray(s["boxes"], dtype=np.float64).reshape(-1, 4) for s in scenes]

    def package_on_arrays() -> None:
        for s, array in zip(scenes, arrays, strict=True):
            kavrelin.plan(array, s["width"], s["height"])

    # Against the module as above (each scene's BBox list built, then the call), and against the
    # call alone on BBox objects built beforehand.
    named_arrays: dict[str, Callable[[], None]] = {
        "plan(numpy array)": package_on_arrays,
        "BBox list + module": module,
        "module on BBox objects": module_on_bboxes,
    }
    if native is not None:
        named_arrays["plan(numpy array), Python path"] = python_path(package_on_arrays)
    arrays_timed = side_by_side(args.runs, named_arrays)
    for name in named_arrays:
        for baseline in ("BBox list + module", "module on BBox objects"):
            if name.startswith("plan("):
                report(
                    f"plan() given numpy (N, 4) arrays, {name}",
                    {name: arrays_timed[name], baseline: arrays_timed[baseline]},
                )

    def json_loop() -> None:
        for line in lines:
            json.dumps(json.loads(line))

    import kavrelin.cli.lines as cli
    import kavrelin.jsonlines as jsonlines

    fast = getattr(cli, "loads_line", None) is not getattr(cli, "_std_loads", None)

    def standard_json(function: Callable[[], None]) -> Callable[[], None]:
        def run() -> None:
            saved = cli.loads_line, cli.dumps_line
            cli.loads_line, cli.dumps_line = jsonlines._std_loads, jsonlines._std_dumps
            try:
                function()
            finally:
                cli.loads_line, cli.dumps_line = saved

        return run

    def less_membership(function: Callable[[], None]) -> Callable[[], None]:
        def run() -> None:
            kavrelin.planning.frame = lambda boxes, rects, width, height: ((), ())
            try:
                function()
            finally:
                kavrelin.planning.frame = membership

        return run

    with tempfile.TemporaryDirectory() as tmp:
        out = str(pathlib.Path(tmp) / "plans.jsonl")

        def command() -> None:
            saved = sys.stderr
            sys.stderr = io.StringIO()  # not a terminal: no progress bar, as in a pipeline
            try:
                cli_main(["plan", str(args.scenes), "-o", out, "--jobs", "1"])
            finally:
                sys.stderr = saved

        named: dict[str, Callable[[], None]] = {
            "kavrelin plan --jobs 1": command,
            "json loop": json_loop,
            "module": module,
        }
        if native is not None:
            named["Python path"] = python_path(command)
        if membership is not None:
            named["less membership"] = (
                python_path(less_membership(command))
                if native is not None
                else less_membership(command)
            )
        if fast:
            named["standard json"] = standard_json(command)
            if membership is not None:
                named["standard json, less membership"] = standard_json(
                    python_path(less_membership(command))
                    if native is not None
                    else less_membership(command)
                )
        both = side_by_side(args.runs, named)
    baseline = both["json loop"] + both["module"]
    library = "orjson" if fast else "the standard json"
    for name in named:
        if name in ("json loop", "module"):
            continue
        label = "kavrelin plan --jobs 1" + ("" if name == "kavrelin plan --jobs 1" else f", {name}")
        if not name.startswith("standard json"):
            label += f" ({library})"
        report(label, {label: both[name], "json loop + module": baseline})


if __name__ == "__main__":
    main()

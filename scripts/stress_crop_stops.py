"""Stops re-cutting runs of `kavrelin crop` at many moments and checks, after each, that the
crop folder tells the truth: every picture on disk is named, with its content's digest, by the
manifest or the journal; every picture the manifest lists is on disk as listed (or as a journal
entry of the same name has it, where the stop fell inside its replacement); the manifest is
whole. Then a run with the first settings must give the folder of a clean run, picture for
picture.

    .venv/bin/python scripts/stress_crop_stops.py [--runs 40] [--photos 60] [--jobs 1]
        [--signal KILL|TERM|HUP] [--timeout]

With --full-disk (as root: it mounts small tmpfs file systems) the runs go instead into a
folder of each of 52 sizes from 40 KB to 2.6 MB, with three settings one after the other, the
folder checked after each; then the file system grows and a run with the first settings must
end whole, with nothing of kavrelin's left unknown.
"""

import argparse
import hashlib
import json
import os
import pathlib
import random
import signal
import subprocess
import sys
import tempfile
import time

import numpy as np
from PIL import Image

KAVRELIN = [sys.executable, "-m", "kavrelin"]
JOURNAL = ".kavrelin-journal.jsonl"


def digest(path: pathlib.Path) -> str:
    return hashlib.sha256(path.read_bytes()).hexdigest()


def lines(path: pathlib.Path) -> list:
    if not path.exists():
        return []
    found = []
    for raw in path.read_bytes().splitlines():
        try:
            found.append(json.loads(raw))
        except ValueError:
            pass
    return found


def untrue(out: pathlib.Path) -> list[str]:
    """What the manifest and journal of a folder say that the disk does not hold."""
    problems = []
    manifest = out / "manifest.jsonl"
    listed = {}
    if manifest.exists():
        for number, raw in enumerate(manifest.read_bytes().splitlines(), 1):
            try:
                record = json.loads(raw)
            except ValueError:
                problems.append(f"manifest line {number} is torn")
                continue
            for p in record["kavrelin"]["pictures"]:
                listed[p["output"]] = p
    journal: dict[str, set] = {}
    for e in lines(out / JOURNAL):
        journal.setdefault(e["output"], set()).add(e.get("sha256"))
    on_disk = {
        str(p.relative_to(out)): digest(p)
        for p in out.rglob("*")
        if p.is_file() and not p.name.startswith(".") and p.name != "manifest.jsonl"
    }
    for output, p in listed.items():
        if output not in on_disk:
            problems.append(f"listed, not on disk: {output}")
        elif on_disk[output] != p.get("sha256") and on_disk[output] not in journal.get(output, ()):
            problems.append(f"listed as another picture than the one on disk: {output}")
    for output, d in on_disk.items():
        if output not in listed and d not in journal.get(output, ()):
            problems.append(f"on disk, named by neither manifest nor journal: {output}")
    return problems


def pictures(out: pathlib.Path) -> dict[str, str]:
    return {
        str(p.relative_to(out)): digest(p)
        for p in out.rglob("*")
        if p.is_file() and not p.name.startswith(".") and p.name != "manifest.jsonl"
    }


def records(out: pathlib.Path) -> list:
    """The manifest's records, without whether each picture was written or kept."""
    found = lines(out / "manifest.jsonl")
    for record in found:
        for p in record["kavrelin"]["pictures"]:
            del p["written"]
    return found


def make_batch(tmp: pathlib.Path, count: int) -> pathlib.Path:
    rng = np.random.default_rng(1)
    photos = tmp / "photos"
    (photos / "day").mkdir(parents=True)
    with open(tmp / "s.jsonl", "w") as scenes:
        for i in range(count):
            name = f"day/p{i}.jpg" if i % 3 == 0 else f"p{i}.png"
            Image.fromarray(rng.integers(0, 255, (360, 480, 3), dtype=np.uint8)).save(photos / name)
            boxes = [[20, 30, 120, 200], [200, 40, 300, 220], [360, 100, 460, 300]]
            scenes.write(
                json.dumps(
                    {
                        "image": name,
                        "width": 480,
                        "height": 360,
                        "boxes": boxes,
                        "max_crop_size": 150,
                    }
                )
                + "\n"
            )
    return photos


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=40)
    parser.add_argument("--photos", type=int, default=60)
    parser.add_argument("--jobs", type=int, default=1)
    parser.add_argument("--signal", choices=("KILL", "TERM", "HUP"), default="KILL")
    parser.add_argument(
        "--timeout",
        action="store_true",
        help="stop each run with the timeout command (SIGTERM to its group)",
    )
    parser.add_argument("--full-disk", action="store_true")
    args = parser.parse_args()
    if args.full_disk:
        return full_disk(args.photos // 2)
    kind = getattr(signal, "SIG" + args.signal)
    with tempfile.TemporaryDirectory() as name:
        tmp = pathlib.Path(name)
        photos = make_batch(tmp, args.photos)
        first = ["--max-side", "100"]
        others = [
            ["--max-side", "80"],
            ["--max-side", "100", "--overwrite"],
            ["--size", "64x96"],
            ["--max-side", "100", "--format", "jpg"],
        ]

        def run(out, more):
            return KAVRELIN + [
                "crop",
                str(tmp / "s.jsonl"),
                "--images",
                str(photos),
                "--output",
                str(out),
                "--jobs",
                str(args.jobs),
                *more,
            ]

        clean = tmp / "clean"
        subprocess.run(run(clean, first), check=True, capture_output=True)
        start = time.monotonic()
        subprocess.run(run(tmp / "timing", others[0]), check=True, capture_output=True)
        whole = time.monotonic() - start
        out = tmp / "out"
        subprocess.run(run(out, first), check=True, capture_output=True)
        rng = random.Random(7)
        true_after, statuses = 0, {}
        for k in range(args.runs):
            delay = rng.uniform(0.05, whole * 1.1)
            if args.timeout:
                process = subprocess.Popen(
                    ["timeout", f"{delay:.3f}"] + run(out, others[k % len(others)]),
                    stdout=subprocess.DEVNULL,
                    stderr=subprocess.PIPE,
                )
            else:
                process = subprocess.Popen(
                    run(out, others[k % len(others)]),
                    stdout=subprocess.DEVNULL,
                    stderr=subprocess.PIPE,
                    start_new_session=True,
                )
                time.sleep(delay)
                process.send_signal(kind)
            try:
                err = process.communicate(timeout=120)[1].decode()
            except subprocess.TimeoutExpired:  # a run that does not end after its stop
                print(
                    subprocess.run(
                        ["ps", "-o", "pid,ppid,pgid,stat,wchan:20,args", "-g", str(process.pid)],
                        capture_output=True,
                        text=True,
                    ).stdout
                )
                if args.timeout:
                    process.kill()
                else:
                    os.killpg(process.pid, signal.SIGKILL)
                err = process.communicate()[1].decode()
                print(f"run {k + 1}: still running 120 s after its stop")
                statuses["hung"] = statuses.get("hung", 0) + 1
                continue
            statuses[process.returncode] = statuses.get(process.returncode, 0) + 1
            if "Traceback" in err:
                print(err)
            problems = untrue(out)
            if problems:
                print(f"run {k + 1}: {len(problems)} untrue: {problems[:3]}")
            else:
                true_after += 1
        done = subprocess.run(run(out, first), capture_output=True, text=True)
        again = untrue(out)
        same = pictures(out) == pictures(clean) and records(out) == records(clean)
        leftovers = [p.name for p in out.rglob(".kavrelin-*")]
        how = "timeout" if args.timeout else f"SIG{args.signal}"
        print(
            f"{how}, --jobs {args.jobs}: the folder was true after {true_after} of "
            f"{args.runs} stopped runs (exit statuses {statuses}); the rerun with the first "
            f"settings exit {done.returncode}, true: {not again}, pictures and manifest as a "
            f"clean run's: {same}, kavrelin's files left: {leftovers}"
        )
        return 0 if true_after == args.runs and done.returncode == 0 and same and not again else 1


def full_disk(count: int) -> int:
    with tempfile.TemporaryDirectory() as name, tempfile.TemporaryDirectory() as mount:
        tmp, mnt = pathlib.Path(name), pathlib.Path(mount)
        photos = make_batch(tmp, count)

        def run(more):
            return subprocess.run(
                KAVRELIN
                + [
                    "crop",
                    str(tmp / "s.jsonl"),
                    "--images",
                    str(photos),
                    "--output",
                    str(mnt / "out"),
                    *more,
                ],
                capture_output=True,
                text=True,
            )

        faults, full, journal = [], 0, 0
        sizes = range(40, 2600, 50)
        for kb in sizes:
            subprocess.run(
                ["mount", "-t", "tmpfs", "-o", f"size={kb}k", "tmpfs", mount], check=True
            )
            try:
                for more in (["--max-side", "100"], ["--max-side", "80"], ["--size", "64x96"]):
                    done = run(more)
                    full += "No space" in done.stderr
                    journal += "cannot write the journal" in done.stderr
                    if "Traceback" in done.stderr or untrue(mnt / "out"):
                        faults.append((kb, more, done.stderr[-300:], untrue(mnt / "out")[:2]))
                subprocess.run(["mount", "-o", "remount,size=20m", mount], check=True)
                done = run(["--max-side", "100"])
                left = [p.name for p in (mnt / "out").rglob(".kavrelin-*")]
                if done.returncode or untrue(mnt / "out") or left:
                    faults.append((kb, "after", done.stderr[-300:], left))
            finally:
                subprocess.run(["umount", mount], check=True)
        for fault in faults:
            print(fault)
        print(
            f"{len(sizes)} sizes of file system: {len(faults)} faults; the disk was full in "
            f"{full} runs, the journal could not be written in {journal}"
        )
        return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())

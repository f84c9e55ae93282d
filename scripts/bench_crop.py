"""Times cutting crops out of photos, side by side in one run:

1. 512 x 512 crops out of a generated 4000 x 3000 JPEG with kavrelin.crop_images, against Pillow
   alone decoding the photo and resizing the same rectangles (with and without Pillow's reduced
   JPEG decoding), alternating runs;
2. `kavrelin crop --jobs 1` against `--jobs 2` on a batch of generated photos, and against a bare
   Pillow loop that opens each photo and cuts the same rectangles, with no checks and no manifest
   (as separate processes, then the command's main() and the loop again in this process);
3. the peak memory of a resume (`kavrelin crop` run again when every picture exists) over large
   PNG files, which need no pixels decoded at all;
4. what flushing to disk costs (`fsync` of each picture, the journal and the manifest before
   their renames, and of their folders after): the command's main() with and without it,
   alternating, cutting a batch afresh and then cutting it again with other settings, in a
   folder of the file system given (--folder; tmpfs flushes nothing, so its figures say nothing).

    .venv/bin/python scripts/bench_crop.py [--runs 7] [--photos 24] [--folder DIR]
        [--only cutting|command|resume|fsync]
"""

import argparse
import contextlib
import json
import math
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
from PIL import Image, ImageDraw

import kavrelin

SIZE = (512, 512)


def make_photo(path: pathlib.Path, width: int, height: int, shift: int = 0) -> None:
    """A gradient with shapes and a little noise, so that the JPEG decodes like a photo."""
    rng = np.random.default_rng(shift)
    x = np.linspace(0, 255, width, dtype=np.float32)[None, :]
    y = np.linspace(0, 255, height, dtype=np.float32)[:, None]
    rgb = np.stack(
        [
            np.broadcast_to(x, (height, width)),
            np.broadcast_to(y, (height, width)),
            np.broadcast_to((x + y) / 2, (height, width)),
        ],
        axis=2,
    )
    rgb = rgb + rng.normal(0, 6, (height, width, 1)).astype(np.float32)
    photo = Image.fromarray(np.clip(rgb, 0, 255).astype(np.uint8))
    pen = ImageDraw.Draw(photo)
    for _ in range(40):
        x1, y1 = int(rng.integers(0, width - 200)), int(rng.integers(0, height - 200))
        pen.ellipse(
            (x1, y1, x1 + int(rng.integers(20, 400)), y1 + int(rng.integers(20, 400))),
            fill=tuple(int(v) for v in rng.integers(0, 255, 3)),
        )
    photo.save(path, quality=90)


PEOPLE = [
    (300, 400, 520, 1100),
    (700, 500, 900, 1200),
    (1900, 900, 2300, 2000),
    (2500, 300, 2640, 700),
    (3300, 1500, 3700, 2600),
    (1200, 2200, 1500, 2900),
]


def pillow_alone(path: pathlib.Path, rects: list[tuple[int, int, int, int]], draft: bool) -> None:
    with Image.open(path) as photo:
        scale = 1.0
        if draft:
            need = max(max(SIZE[0] / (r[2] - r[0]), SIZE[1] / (r[3] - r[1])) for r in rects)
            full = photo.size
            photo.draft("RGB", (math.ceil(full[0] * need), math.ceil(full[1] * need)))
            scale = photo.size[0] / full[0]
        photo.load()
        for r in rects:
            photo.resize(SIZE, Image.Resampling.LANCZOS, box=tuple(v * scale for v in r))


def bench_cutting(runs: int, tmp: pathlib.Path) -> None:
    path = tmp / "photo.jpg"
    make_photo(path, 4000, 3000)
    plan = kavrelin.plan(PEOPLE, 4000, 3000)
    rects = [rect for rect, _ in kavrelin.crop_layout(plan, size=SIZE)]
    assert all(0 <= r[0] and 0 <= r[1] and r[2] <= 4000 and r[3] <= 3000 for r in rects)
    sides = sorted({max(r[2] - r[0], r[3] - r[1]) for r in rects})
    print(f"{len(rects)} crops of a 4000 x 3000 JPEG to 512 x 512 (rectangle sides {sides} px)")
    ways = {
        "kavrelin.crop_images": lambda: kavrelin.crop_images(path, plan, size=SIZE),
        "Pillow alone, full decode": lambda: pillow_alone(path, rects, False),
        "Pillow alone, reduced decode": lambda: pillow_alone(path, rects, True),
    }
    times: dict[str, list[float]] = {name: [] for name in ways}
    for _ in range(runs):
        for name, run in ways.items():
            start = time.perf_counter()
            run()
            times[name].append(time.perf_counter() - start)
    medians = {name: statistics.median(t) for name, t in times.items()}
    ours = medians["kavrelin.crop_images"]
    for name, median in medians.items():
        print(
            f"  {name:<30} median {median * 1000:7.1f} ms of {runs}; "
            f"crop_images / this = {ours / median:.2f}"
        )


def bench_command(runs: int, photos: int, tmp: pathlib.Path) -> None:
    folder = tmp / "photos"
    folder.mkdir()
    with open(tmp / "scenes.jsonl", "w") as scenes:
        for i in range(photos):
            make_photo(folder / f"p{i:03}.jpg", 2000, 1500, shift=i)
            boxes = [[x // 2 for x in b] for b in PEOPLE]
            scenes.write(
                json.dumps({"image": f"p{i:03}.jpg", "width": 2000, "height": 1500, "boxes": boxes})
                + "\n"
            )
    command = pathlib.Path(sys.executable).with_name("kavrelin")
    plan = kavrelin.plan([[x // 2 for x in b] for b in PEOPLE], 2000, 1500)
    rects = [list(rect) for rect, _ in kavrelin.crop_layout(plan, size=SIZE)]
    ways = {
        "--jobs 1": lambda out: [
            command,
            "crop",
            tmp / "scenes.jsonl",
            "--images",
            folder,
            "--output",
            out,
            "--size",
            "512x512",
            "--jobs",
            "1",
        ],
        "--jobs 2": lambda out: [
            command,
            "crop",
            tmp / "scenes.jsonl",
            "--images",
            folder,
            "--output",
            out,
            "--size",
            "512x512",
            "--jobs",
            "2",
        ],
        "bare Pillow loop": lambda out: [
            sys.executable,
            "-c",
            BARE_LOOP,
            folder,
            out,
            json.dumps(rects),
        ],
    }
    times: dict[str, list[float]] = {name: [] for name in ways}
    for run in range(runs):
        for i, (name, args) in enumerate(ways.items()):
            start = time.perf_counter()
            subprocess.run(args(tmp / f"out-{i}-{run}"), check=True, capture_output=True)
            times[name].append(time.perf_counter() - start)
    medians = {name: statistics.median(t) for name, t in times.items()}
    one = medians["--jobs 1"]
    print(f"kavrelin crop on {photos} photos of 2000 x 1500, 512 x 512 pictures, {runs} runs:")
    for name, median in medians.items():
        print(f"  {name:<18} median {median:.2f} s; --jobs 1 / this = {one / median:.2f}")
    # The same two in this process, without interpreter start-up: what the command's own work
    # costs over the loop's.
    from kavrelin.cli import main as kavrelin_main

    inside: dict[str, list[float]] = {"main()": [], "bare loop": []}
    for run in range(runs):
        start = time.perf_counter()
        with (
            open(os.devnull, "w") as quiet,
            contextlib.redirect_stdout(quiet),
            contextlib.redirect_stderr(quiet),
        ):
            kavrelin_main(
                [
                    "crop",
                    str(tmp / "scenes.jsonl"),
                    "--images",
                    str(folder),
                    "--output",
                    str(tmp / f"in-main-{run}"),
                    "--size",
                    "512x512",
                    "--jobs",
                    "1",
                ]
            )
        inside["main()"].append(time.perf_counter() - start)
        start = time.perf_counter()
        argv, sys.argv = (
            sys.argv,
            ["bare", str(folder), str(tmp / f"in-bare-{run}"), json.dumps(rects)],
        )
        try:
            exec(BARE_LOOP, {"__name__": "bare"})
        finally:
            sys.argv = argv
        inside["bare loop"].append(time.perf_counter() - start)
    main_median, bare_median = (statistics.median(inside[k]) for k in ("main()", "bare loop"))
    print(
        f"  in one process: main() median {main_median:.2f} s, bare loop {bare_median:.2f} s; "
        f"ratio {main_median / bare_median:.2f}"
    )


# What a person would write with Pillow alone: each photo opened, decoded at the reduced scale
# the pictures allow, the rectangles resized and saved; no checks, no manifest.
BARE_LOOP = """
import json, math, pathlib, sys
from PIL import Image
folder, out, rects = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2]), json.loads(sys.argv[3])
out.mkdir()
for path in sorted(folder.glob("*.jpg")):
    with Image.open(path) as photo:
        need = max(max(512 / (r[2] - r[0]), 512 / (r[3] - r[1])) for r in rects)
        full = photo.size
        photo.draft("RGB", (math.ceil(full[0] * need), math.ceil(full[1] * need)))
        scale = photo.size[0] / full[0]
        for k, r in enumerate(rects, 1):
            picture = photo.resize((512, 512), Image.Resampling.LANCZOS,
                                   box=tuple(v * scale for v in r))
            picture.save(out / f"{path.name}-{k}.jpg", quality=90)
"""


def bench_resume_memory(tmp: pathlib.Path, count: int = 4, side: int = 9400) -> None:
    """A resume over PNGs that declare side x side pixels (a flat colour compresses to a few
    hundred KB), each with its EXIF orientation after the pixel data, where Pillow reads it only
    by decoding the whole picture."""
    folder = tmp / "big"
    folder.mkdir()
    exif = Image.Exif()
    exif[0x0112] = 1
    with open(tmp / "big.jsonl", "w") as scenes:
        for i in range(count):
            path = folder / f"big{i}.png"
            Image.new("RGB", (side, side), (i * 40, 90, 160)).save(path, exif=exif.tobytes())
            _move_exif_after_pixels(path)
            scenes.write(
                json.dumps(
                    {
                        "image": path.name,
                        "width": side,
                        "height": side,
                        "boxes": [[100, 100, 400, 900], [5000, 5000, 5400, 6200]],
                    }
                )
                + "\n"
            )
    command = pathlib.Path(sys.executable).with_name("kavrelin")
    args = [
        command,
        "crop",
        tmp / "big.jsonl",
        "--images",
        folder,
        "--output",
        tmp / "big-out",
        "--max-side",
        "256",
    ]
    subprocess.run(args, check=True, capture_output=True)
    size = sum(p.stat().st_size for p in folder.iterdir()) / count / 1000
    code = (
        "import resource, subprocess, sys; subprocess.run(sys.argv[1:], check=True, "
        "capture_output=True); print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)"
    )
    peak = int(
        subprocess.run(
            [sys.executable, "-c", code, *map(str, args)],
            check=True,
            capture_output=True,
            text=True,
        ).stdout
    )
    print(
        f"resume of kavrelin crop over {count} PNGs of {side} x {side} ({size:.0f} KB each), "
        f"every picture there already: peak memory {peak / 1024:.0f} MB"
    )


def _move_exif_after_pixels(path: pathlib.Path) -> None:
    """Rewrites a PNG with its eXIf chunk just before IEND, as some writers place it."""
    data = path.read_bytes()
    chunks, at = [], 8
    while at < len(data):
        length = int.from_bytes(data[at : at + 4], "big")
        chunks.append(data[at : at + 12 + length])
        at += 12 + length
    exif = [c for c in chunks if c[4:8] == b"eXIf"]
    rest = [c for c in chunks if c[4:8] != b"eXIf"]
    path.write_bytes(data[:8] + b"".join(rest[:-1] + exif + rest[-1:]))


def _file_system(path: pathlib.Path) -> str:
    """The type of the file system that holds ``path``, from /proc/mounts."""
    best, kind = "", "unknown"
    try:
        mounts = pathlib.Path("/proc/mounts").read_text().splitlines()
    except OSError:
        return kind
    where = str(path.resolve())
    for line in mounts:
        fields = line.split()
        if (
            len(fields) > 2
            and (where == fields[1] or where.startswith(fields[1].rstrip("/") + "/"))
            and len(fields[1]) > len(best)
        ):
            best, kind = fields[1], fields[2]
    return kind


def bench_fsync(runs: int, photos: int, tmp: pathlib.Path) -> None:
    from kavrelin import atomic
    from kavrelin.cli import main as kavrelin_main

    folder = tmp / "fsync-photos"
    folder.mkdir()
    with open(tmp / "fsync.jsonl", "w") as scenes:
        for i in range(photos):
            make_photo(folder / f"p{i:03}.jpg", 2000, 1500, shift=i)
            scenes.write(
                json.dumps(
                    {
                        "image": f"p{i:03}.jpg",
                        "width": 2000,
                        "height": 1500,
                        "boxes": [[x // 2 for x in b] for b in PEOPLE],
                    }
                )
                + "\n"
            )

    def crop(out: pathlib.Path, size: str) -> float:
        start = time.perf_counter()
        with (
            open(os.devnull, "w") as quiet,
            contextlib.redirect_stdout(quiet),
            contextlib.redirect_stderr(quiet),
        ):
            status = kavrelin_main(
                [
                    "crop",
                    str(tmp / "fsync.jsonl"),
                    "--images",
                    str(folder),
                    "--output",
                    str(out),
                    "--size",
                    size,
                    "--jobs",
                    "1",
                ]
            )
        assert status == 0
        return time.perf_counter() - start

    times: dict[tuple[str, bool], list[float]] = {}
    for run in range(runs):
        for sync in (True, False) if run % 2 == 0 else (False, True):
            atomic.SYNC = sync
            out = tmp / f"fsync-out-{run}-{sync}"
            times.setdefault(("afresh", sync), []).append(crop(out, "512x512"))
            times.setdefault(("again, other size", sync), []).append(crop(out, "384x384"))
    atomic.SYNC = True
    pictures = sum(1 for p in (tmp / "fsync-out-0-True").iterdir() if p.suffix == ".jpg")
    print(
        f"kavrelin crop with and without fsync, {photos} photos of 2000 x 1500, {pictures} "
        f"pictures, on {_file_system(tmp)} ({tmp}), {runs} runs each:"
    )
    for what in ("afresh", "again, other size"):
        on, off = (statistics.median(times[(what, s)]) for s in (True, False))
        print(
            f"  {what:<18} with fsync {on:.3f} s, without {off:.3f} s: with / without = "
            f"{on / off:.3f} ({(on - off) / pictures * 1000:.2f} ms a picture)"
        )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--photos", type=int, default=24)
    parser.add_argument("--only", choices=("cutting", "command", "resume", "fsync"))
    parser.add_argument(
        "--folder",
        default=None,
        help="where the batches are written (default: the system's temporary folder)",
    )
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(dir=args.folder) as tmp:
        if args.only in (None, "cutting"):
            bench_cutting(args.runs, pathlib.Path(tmp))
        if args.only in (None, "command"):
            bench_command(max(3, args.runs // 2), args.photos, pathlib.Path(tmp))
        if args.only in (None, "resume"):
            bench_resume_memory(pathlib.Path(tmp))
        if args.only in (None, "fsync"):
            bench_fsync(args.runs, args.photos, pathlib.Path(tmp))


if __name__ == "__main__":
    main()

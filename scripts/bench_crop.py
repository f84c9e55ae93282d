"""Times cutting crops out of photos, side by side in one run:

1. 512 x 512 crops out of a generated 4000 x 3000 JPEG with kavrelin.crop_images, against Pillow
   alone decoding the photo and resizing the same rectangles (with and without Pillow's reduced
   JPEG decoding), alternating runs;
2. `kavrelin crop --jobs 1` against `--jobs 2` on a batch of generated photos.

    .venv/bin/python scripts/bench_crop.py [--runs 7] [--photos 24]
"""

import argparse
import json
import math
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
    rgb = np.stack([np.broadcast_to(x, (height, width)), np.broadcast_to(y, (height, width)),
                    np.broadcast_to((x + y) / 2, (height, width))], axis=2)
    rgb = rgb + rng.normal(0, 6, (height, width, 1)).astype(np.float32)
    photo = Image.fromarray(np.clip(rgb, 0, 255).astype(np.uint8))
    pen = ImageDraw.Draw(photo)
    for _ in range(40):
        x1, y1 = int(rng.integers(0, width - 200)), int(rng.integers(0, height - 200))
        pen.ellipse((x1, y1, x1 + int(rng.integers(20, 400)), y1 + int(rng.integers(20, 400))),
                    fill=tuple(int(v) for v in rng.integers(0, 255, 3)))
    photo.save(path, quality=90)


PEOPLE = [(300, 400, 520, 1100), (700, 500, 900, 1200), (1900, 900, 2300, 2000),
          (2500, 300, 2640, 700), (3300, 1500, 3700, 2600), (1200, 2200, 1500, 2900)]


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
        print(f"  {name:<30} median {median * 1000:7.1f} ms of {runs}; "
              f"crop_images / this = {ours / median:.2f}")


def bench_command(runs: int, photos: int, tmp: pathlib.Path) -> None:
    folder = tmp / "photos"
    folder.mkdir()
    with open(tmp / "scenes.jsonl", "w") as scenes:
        for i in range(photos):
            make_photo(folder / f"p{i:03}.jpg", 2000, 1500, shift=i)
            boxes = [[x // 2 for x in b] for b in PEOPLE]
            scenes.write(json.dumps({"image": f"p{i:03}.jpg", "width": 2000, "height": 1500,
                                     "boxes": boxes}) + "\n")
    command = pathlib.Path(sys.executable).with_name("kavrelin")
    times: dict[int, list[float]] = {1: [], 2: []}
    for run in range(runs):
        for jobs in times:
            start = time.perf_counter()
            subprocess.run([command, "crop", tmp / "scenes.jsonl", "--images", folder, "--output",
                            tmp / f"out-{jobs}-{run}", "--size", "512x512", "--jobs", str(jobs)],
                           check=True, capture_output=True)
            times[jobs].append(time.perf_counter() - start)
    one, two = statistics.median(times[1]), statistics.median(times[2])
    print(f"kavrelin crop on {photos} photos of 2000 x 1500, 512 x 512 pictures:")
    print(f"  --jobs 1: median {one:.2f} s of {runs}; --jobs 2: median {two:.2f} s; "
          f"ratio {one / two:.2f}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--photos", type=int, default=24)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        bench_cutting(args.runs, pathlib.Path(tmp))
        bench_command(max(3, args.runs // 2), args.photos, pathlib.Path(tmp))


if __name__ == "__main__":
    main()

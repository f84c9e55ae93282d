"""`kavrelin reframe` against a plain PyAV loop, side by side in one run, and its peak memory.

    .venv/bin/python scripts/bench_reframe.py [--seconds 8] [--rounds 2] [--series]

It makes a 1080p clip (moving people over a textured, grainy background, with AAC audio) and
noisy detections of its people, then times, each in a fresh process, alternately:

- plain loop: PyAV decodes, cuts one fixed 500 x 888 rectangle (as a numpy slice of the RGB
  frame), scales it to 608 x 1080 and encodes it, with the encoder settings reframe uses
  (libx264, crf 20, preset medium, decoder threads on), and copies no audio;
- plain loop, planes: the same, cutting the rectangle from the 4:2:0 planes as reframe does;
- reframe: `kavrelin reframe CLIP --detections DETS --size 608x1080`, which also reads the
  detections, finds shot cuts, plans with a one-second look-ahead and copies the audio (and
  scales in one thread, where the plain loops leave the scaler its default threads).

Each figure is the fastest of ``--rounds`` runs, and the peak memory is the process's largest
resident set. ``--series`` adds reframe's peak memory for other look-aheads and for a clip twice
as long: memory is held by the frames waiting for their plans, not by the video's length.
"""

from __future__ import annotations

import argparse
import json
import os
import random
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Any

W, H, FPS = 1920, 1080, 25
SIZE = (608, 1080)
RECT = (700, 96, 1200, 984)  # 500 x 888, the aspect ratio of SIZE
CRF, PRESET = 20, "medium"


def make_clip(path: Path, seconds: float) -> list[dict[str, Any]]:
    """A 1080p clip of people walking, with a tone, and noisy detections of the people."""
    import av
    import numpy as np

    rng = np.random.default_rng(1)
    noise = random.Random(2)
    count = round(seconds * FPS)
    yy, xx = np.mgrid[0:H, 0:W]
    base = np.stack(
        [
            xx * 255 // W,
            100 + 60 * np.sin(yy / 23.0) * np.cos(xx / 31.0),
            (xx // 64 + yy // 64) % 2 * 90 + 60,
        ],
        -1,
    ).astype(np.int16)
    entries = []
    with av.open(str(path), "w") as out:
        video = out.add_stream("libx264", rate=FPS)
        cc = video.codec_context
        cc.width, cc.height, cc.pix_fmt = W, H, "yuv420p"
        cc.options = {"preset": "veryfast", "crf": "18"}
        sound = out.add_stream("aac", rate=44100)
        sound.codec_context.layout = "stereo"
        grain = rng.integers(-6, 7, (8, H, W, 1), dtype=np.int16)
        for i in range(count):
            picture = (base + grain[i % 8]).clip(0, 255).astype(np.uint8)
            boxes = []
            for k in range(4):
                x = int(200 + k * 380 + 140 * np.sin(i / 40 + k))
                y = 300 + 40 * k
                picture[y : y + 520, x : x + 180] = (30 + 50 * k, 200, 40)
                if noise.random() > 0.1:
                    j = [noise.gauss(0, 4) for _ in range(4)]
                    boxes.append(
                        [
                            x + j[0],
                            y + j[1],
                            x + 180 + j[2],
                            y + 520 + j[3],
                            round(noise.uniform(0.5, 0.95), 2),
                        ]
                    )
            if i % 50 in (20, 21, 22):
                boxes.append([1700.0, 50.0, 1790.0, 260.0, 0.4])  # a false box, three frames
            entries.append({"frame": i + 1, "boxes": boxes})
            frame = av.VideoFrame.from_ndarray(picture, format="rgb24")
            frame.pts = i
            out.mux(video.encode(frame))
        out.mux(video.encode(None))
        samples = round(44100 * seconds)
        tone = (0.2 * np.sin(2 * np.pi * 330 * np.arange(samples) / 44100)).astype(np.float32)
        for k in range(0, samples, 1024):
            block = np.ascontiguousarray(np.stack([tone[k : k + 1024]] * 2))
            chunk = av.AudioFrame.from_ndarray(block, format="fltp", layout="stereo")
            chunk.sample_rate, chunk.pts = 44100, k
            out.mux(sound.encode(chunk))
        out.mux(sound.encode(None))
    return entries


PLAIN_LOOP = f"""
import sys, av, numpy as np
source, target, planes = sys.argv[1], sys.argv[2], sys.argv[3] == "planes"
x1, y1, x2, y2 = {RECT}
with av.open(source) as src, av.open(target, "w") as out:
    stream = src.streams.video[0]
    stream.codec_context.thread_type = "AUTO"
    video = out.add_stream("libx264", rate=stream.average_rate)
    cc = video.codec_context
    cc.width, cc.height, cc.pix_fmt = {SIZE}[0], {SIZE}[1], "yuv420p"
    cc.time_base = video.time_base = stream.time_base
    cc.options = {{"crf": "{CRF}", "preset": "{PRESET}"}}
    for frame in src.decode(stream):
        if planes:
            y, u, v = (np.frombuffer(p, np.uint8).reshape(p.height, p.line_size)[:, :p.width]
                       for p in frame.planes)
            piece = np.concatenate([y[y1:y2, x1:x2].ravel(), u[y1 // 2:y2 // 2, x1 // 2:x2 // 2].ravel(),
                                    v[y1 // 2:y2 // 2, x1 // 2:x2 // 2].ravel()])
            cut = av.VideoFrame.from_ndarray(piece.reshape((y2 - y1) * 3 // 2, x2 - x1), format="yuv420p")
            picture = cut.reformat(width={SIZE}[0], height={SIZE}[1], interpolation="BICUBIC")
        else:
            rgb = frame.to_ndarray(format="rgb24")
            cut = av.VideoFrame.from_ndarray(np.ascontiguousarray(rgb[y1:y2, x1:x2]), format="rgb24")
            picture = cut.reformat(width={SIZE}[0], height={SIZE}[1], format="yuv420p", interpolation="BICUBIC")
        picture.pts, picture.time_base = frame.pts, frame.time_base
        out.mux(video.encode(picture))
    out.mux(video.encode(None))
"""


def run(command: list[str]) -> tuple[float, float]:
    """Runs a command in a fresh process: its wall time (s) and peak resident set (MiB)."""
    start = time.perf_counter()
    child = subprocess.Popen(command, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    seconds = time.perf_counter() - start
    if status != 0:
        raise SystemExit(f"failed: {' '.join(command)}")
    return seconds, usage.ru_maxrss / 1024  # ru_maxrss is in KiB on Linux


def made(clip: Path, dets: Path, seconds: float) -> None:
    """Makes the clip in a process of its own: a child forked from a process that held the
    frames would count them in its own peak memory."""
    subprocess.run(
        [sys.executable, __file__, "--make", str(clip), str(dets), "--seconds", str(seconds)],
        check=True,
    )


def reframe_command(clip: Path, dets: Path, out: Path, look_ahead: float = 1.0) -> list[str]:
    return [
        sys.executable,
        "-m",
        "kavrelin",
        "reframe",
        str(clip),
        "--detections",
        str(dets),
        "--size",
        f"{SIZE[0]}x{SIZE[1]}",
        "-o",
        str(out),
        "--crf",
        str(CRF),
        "--preset",
        PRESET,
        "--look-ahead",
        str(look_ahead),
    ]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=8.0, help="length of the clip (default 8)")
    parser.add_argument(
        "--rounds", type=int, default=2, help="runs of each, the fastest counts (default 2)"
    )
    parser.add_argument(
        "--series",
        action="store_true",
        help="also reframe's memory for look-aheads of 0.5 and 2 s and a clip twice as long",
    )
    parser.add_argument("--make", nargs=2, metavar=("CLIP", "DETECTIONS"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.make:
        entries = make_clip(Path(args.make[0]), args.seconds)
        Path(args.make[1]).write_text("".join(json.dumps(e) + "\n" for e in entries))
        return
    with tempfile.TemporaryDirectory() as folder:
        here = Path(folder)
        clip, dets = here / "clip.mp4", here / "dets.jsonl"
        made(clip, dets, args.seconds)
        frames = round(args.seconds * FPS)
        runs = {
            "plain loop": [
                sys.executable,
                "-c",
                PLAIN_LOOP,
                str(clip),
                str(here / "plain.mp4"),
                "rgb",
            ],
            "plain loop, planes": [
                sys.executable,
                "-c",
                PLAIN_LOOP,
                str(clip),
                str(here / "planes.mp4"),
                "planes",
            ],
            "reframe": reframe_command(clip, dets, here / "reframed.mp4"),
        }
        best: dict[str, tuple[float, float]] = {}
        for _ in range(args.rounds):
            for name, command in runs.items():
                seconds, peak = run(command)
                old = best.get(name, (float("inf"), 0.0))
                best[name] = (min(old[0], seconds), max(old[1], peak))
        print(
            f"{frames} frames of {W}x{H} at {FPS} fps to {SIZE[0]}x{SIZE[1]}, libx264 crf {CRF} "
            f"preset {PRESET}, {os.cpu_count()} cores; fastest of {args.rounds}"
        )
        plain = best["plain loop"][0]
        print(f"{'':22} {'time':>8} {'frames/s':>9} {'vs plain':>9} {'peak memory':>12}")
        for name, (seconds, peak) in best.items():
            print(
                f"{name:22} {seconds:7.2f}s {frames / seconds:9.1f} {seconds / plain:8.2f}x {peak:9.0f} MiB"
            )
        if args.series:
            print("reframe's peak memory:")
            for look_ahead in (0.5, 1.0, 2.0):
                _, peak = run(reframe_command(clip, dets, here / "r.mp4", look_ahead))
                print(f"  {args.seconds:g} s clip, look-ahead {look_ahead:g} s: {peak:.0f} MiB")
            long_clip, long_dets = here / "long.mp4", here / "long.jsonl"
            made(long_clip, long_dets, 2 * args.seconds)
            _, peak = run(reframe_command(long_clip, long_dets, here / "r.mp4"))
            print(f"  {2 * args.seconds:g} s clip, look-ahead 1 s: {peak:.0f} MiB")


if __name__ == "__main__":
    main()

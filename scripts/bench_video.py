"""Per-frame plans against stabilised ones over annotated video frames, sequence by sequence, and
a picture of every crop's edges over time.

    .venv/bin/python scripts/bench_video.py ../shared/data/tud-frames.jsonl [--picture edges.png]

Figures, each over the frames of one sequence:
- crop-count changes: frames whose number of crops differs from the frame before;
- edge motion: between two frames with the same number of crops, paired to overlap most, how
  far a crop's four edges move, on average; the mean over all such crops and the largest;
- people inside a crop: the share of person boxes inside some crop, a person being inside a
  crop when the part of their box that the image shows, rounded outward to whole pixels, lies
  inside the crop's whole-pixel rectangle;
- mean crop area: over every crop of every frame, as whole pixels;
- cut: frames on which someone framed by the per-frame plan is in no stabilised crop (never
  more than 0).
Crops are measured as the whole-pixel rectangles that they show (rounded outward, shifted inside
the image); "engine crops" measures the per-frame plan's crops as the engine returns them.
"""

from __future__ import annotations

import argparse
import itertools
import json
import math
import pathlib
from collections.abc import Sequence
from typing import Any

import kavrelin
from kavrelin.planning import Rect
from kavrelin.video import VideoSettings, _pixel_crop
from kavrelin.video import _iou as overlap

Frames = list[dict[str, Any]]


def pairing(before: Sequence[Rect], after: Sequence[Rect]) -> Sequence[int]:
    """The order of ``after`` that overlaps ``before`` most in all (few crops: try every order)."""
    return max(itertools.permutations(range(len(after))),
               key=lambda order: sum(overlap(before[i], after[j]) for i, j in enumerate(order)))


def shown(plan: kavrelin.Plan) -> list[Rect]:
    rects = (_pixel_crop(c, plan.width, plan.height) for c in plan.crops)
    return [tuple(map(float, r)) for r in rects if r is not None]  # type: ignore[misc]


def figures(frames: Frames, crops: list[list[Rect]], plans: list[kavrelin.Plan]) -> dict[str, float]:
    changes = sum(len(a) != len(b) for a, b in zip(crops, crops[1:]))
    motion = []
    for a, b in zip(crops, crops[1:]):
        if len(a) == len(b) and a:
            for i, j in enumerate(pairing(a, b)):
                motion.append(sum(abs(u - v) for u, v in zip(a[i], b[j])) / 4)
    people = inside = 0
    for frame, plan in zip(frames, plans):
        framed = {i for m in plan.members for i in m}
        people += len(frame["boxes"])
        inside += len(framed)
    areas = [(c[2] - c[0]) * (c[3] - c[1]) for cs in crops for c in cs]
    shown_per_frame = [sum((c[2] - c[0]) * (c[3] - c[1]) for c in cs) for cs in crops]
    return {
        "changes": changes,
        "motion": sum(motion) / len(motion) if motion else 0.0,
        "largest": max(motion, default=0.0),
        "inside": 100.0 * inside / people if people else 100.0,
        "area": sum(areas) / len(areas) if areas else 0.0,
        "frame_area": sum(shown_per_frame) / len(shown_per_frame) if crops else 0.0,
    }


def float_framed(boxes: list[list[float]], crops: tuple[Rect, ...]) -> int:
    """How many boxes lie wholly inside some float crop, corners ordered: the test that
    ignores what the image shows."""
    count = 0
    for x1, y1, x2, y2 in boxes:
        lo_x, hi_x, lo_y, hi_y = min(x1, x2), max(x1, x2), min(y1, y2), max(y1, y2)
        count += any(c[0] <= lo_x and c[1] <= lo_y and hi_x <= c[2] and hi_y <= c[3] for c in crops)
    return count


def cut_frames(frames: Frames, per_frame: list[kavrelin.Plan], plans: list[kavrelin.Plan]) -> int:
    """Frames on which someone framed by the per-frame plan is in no crop of ``plans``."""
    count = 0
    for frame, base, plan in zip(frames, per_frame, plans):
        need = {i for m in base.members for i in m}
        have = {i for m in plan.members for i in m}
        count += bool(need - have)
    return count


def sequences(path: pathlib.Path) -> dict[str, Frames]:
    result: dict[str, Frames] = {}
    with path.open() as f:
        for line in f:
            if line.strip():
                frame = json.loads(line)
                result.setdefault(frame["sequence"], []).append(frame)
    for frames in result.values():
        frames.sort(key=lambda f: f["frame"])
    return result


# The picture: one panel a sequence and axis, time across, pixel position down (as in the image).
PANEL_W, PANEL_H, LEFT, RIGHT, TITLE, GAP = 900, 200, 64, 24, 24, 40
PER_FRAME_COLOUR = (130, 130, 130)
EDGE_COLOURS = ((31, 119, 180), (255, 127, 14), (44, 160, 44), (148, 103, 189), (140, 86, 75),
                (227, 119, 194))


def picture(path: str, runs: dict[str, tuple[list[list[Rect]], list[list[Rect]], list[tuple[int, ...]]]],
            fps: float, note: str) -> None:
    from PIL import Image, ImageDraw, ImageFont

    font = ImageFont.load_default(size=15)
    small = ImageFont.load_default(size=12)
    panels = [(name, axis) for name in runs for axis in ("x", "y")]
    header = 78
    height = header + len(panels) * (TITLE + PANEL_H + GAP) + 10
    image = Image.new("RGB", (LEFT + PANEL_W + RIGHT, height), "white")
    draw = ImageDraw.Draw(image)
    draw.text((LEFT, 10), "Crop edges over time, per-frame plans against stabilised ones (plan_video)",
              fill="black", font=font)
    draw.line([(LEFT, 42), (LEFT + 30, 42)], fill=PER_FRAME_COLOUR, width=1)
    draw.text((LEFT + 38, 34), "per-frame plan: each crop's two edges, a dot a frame, joined while "
              "the number of crops stays the same", fill="black", font=small)
    for k, colour in enumerate(EDGE_COLOURS[:2]):
        draw.line([(LEFT + 15 * k, 60), (LEFT + 15 * k + 12, 60)], fill=colour, width=3)
    draw.text((LEFT + 38, 52), "stabilised, one colour a crop: " + note, fill="black", font=small)
    top = header
    for name, axis in panels:
        per_frame, stable, ids = runs[name]
        n = len(per_frame)
        size = max([c[2] if axis == "x" else c[3] for cs in per_frame + stable for c in cs], default=1.0)
        first, second = (0, 2) if axis == "x" else (1, 3)
        draw.text((LEFT, top), f"{name}: {'left and right' if axis == 'x' else 'top and bottom'} "
                  f"edges, {axis} in px", fill="black", font=font)
        y0 = top + TITLE

        def at(t: int, v: float) -> tuple[float, float]:
            return (LEFT + PANEL_W * t / max(n - 1, 1), y0 + PANEL_H * v / size)

        draw.rectangle([LEFT, y0, LEFT + PANEL_W, y0 + PANEL_H], outline=(120, 120, 120))
        for v in (0.0, size / 2, size):
            draw.text((LEFT - 8, at(0, v)[1]), f"{v:.0f}", fill="black", font=small, anchor="rm")
        for t in range(0, n, max(1, round(fps))):  # a tick a second
            x = at(t, 0)[0]
            draw.line([(x, y0 + PANEL_H), (x, y0 + PANEL_H + 4)], fill=(120, 120, 120))
            draw.text((x, y0 + PANEL_H + 6), f"{t / fps:.0f} s", fill="black", font=small, anchor="ma")
        for t in range(n):
            for crop in per_frame[t]:  # a dot a frame, so that a crop of one frame shows too
                for k in (first, second):
                    x, y = at(t, crop[k])
                    draw.rectangle([x - 1, y - 1, x + 1, y + 1], fill=PER_FRAME_COLOUR)
            a, b = per_frame[t - 1], per_frame[t]
            if t and len(a) == len(b) and a:
                for i, j in enumerate(pairing(a, b)):
                    for k in (first, second):
                        draw.line([at(t - 1, a[i][k]), at(t, b[j][k])], fill=PER_FRAME_COLOUR, width=1)
        for t in range(1, n):
            for i, ident in enumerate(ids[t]):
                if ident in ids[t - 1]:
                    before = stable[t - 1][ids[t - 1].index(ident)]
                    colour = EDGE_COLOURS[ident % len(EDGE_COLOURS)]
                    for k in (first, second):
                        draw.line([at(t - 1, before[k]), at(t, stable[t][i][k])], fill=colour, width=3)
        top = y0 + PANEL_H + GAP
    image.convert("P", palette=Image.Palette.ADAPTIVE, colors=32).save(path, optimize=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("frames", type=pathlib.Path)
    parser.add_argument("--picture", metavar="OUT.png", help="draw the crops' edges over time")
    for name, default in vars(VideoSettings()).items():
        parser.add_argument("--" + name.replace("_", "-"), type=float, default=default)
    parser.add_argument("--look-ahead", type=float, default=1.0)
    args = parser.parse_args()
    settings = {name: getattr(args, name) for name in vars(VideoSettings())}
    print("settings: " + ", ".join(f"{k}={v:g}" for k, v in settings.items())
          + f", look_ahead={args.look_ahead:g} (plan_video)")
    rows = []
    runs = {}
    for name, frames in sequences(args.frames).items():
        per_frame = [kavrelin.plan(f["boxes"], f["width"], f["height"]) for f in frames]
        stabilizer = kavrelin.Stabilizer(**settings)
        live = [stabilizer.update(f) for f in frames]
        ahead_ids = list(kavrelin.video.plan_video_ids(frames, look_ahead=args.look_ahead, **settings))
        ahead = [p for p, _ in ahead_ids]
        engine = figures(frames, [list(p.crops) for p in per_frame], per_frame)
        base = figures(frames, [shown(p) for p in per_frame], per_frame)
        stable = figures(frames, [list(p.crops) for p in live], live)
        looked = figures(frames, [list(p.crops) for p in ahead], ahead)
        rows.append((name, len(frames), engine, base, stable, looked,
                     cut_frames(frames, per_frame, live), cut_frames(frames, per_frame, ahead)))
        runs[name] = ([shown(p) for p in per_frame], [list(p.crops) for p in ahead],
                      [i for _, i in ahead_ids])
    print()
    for name, frames in sequences(args.frames).items():
        plans = [kavrelin.plan(f["boxes"], f["width"], f["height"]) for f in frames]
        wholly = sum(float_framed(f["boxes"], p.crops) for f, p in zip(frames, plans))
        print(f"{name}: per-frame plans frame {100 * wholly / sum(len(f['boxes']) for f in frames):.1f}% "
              "of the people by the float test (the whole box inside an engine crop)")
    print()
    print("| sequence | frames | figure | engine crops | per-frame | Stabilizer | plan_video |")
    print("|---|---|---|---|---|---|---|")
    for name, n, engine, base, stable, looked, cut_live, cut_ahead in rows:
        for key, label, fmt in (("changes", "crop-count changes", "{:.0f}"),
                                ("motion", "mean edge motion per frame (px)", "{:.2f}"),
                                ("largest", "largest edge motion (px)", "{:.1f}"),
                                ("inside", "people inside a crop (%)", "{:.1f}"),
                                ("area", "mean crop area (px²)", "{:.0f}"),
                                ("frame_area", "mean area of a frame's crops (px²)", "{:.0f}")):
            print(f"| {name} | {n} | {label} | " + " | ".join(
                fmt.format(d[key]) for d in (engine, base, stable, looked)) + " |")
        print(f"| {name} | {n} | frames with someone cut | | 0 | {cut_live} | {cut_ahead} |")
    print()
    print("stabilised / per-frame:")
    for name, n, engine, base, stable, looked, _, _ in rows:
        for label, d in (("Stabilizer", stable), ("plan_video", looked)):
            ratios = []
            for key in ("changes", "motion", "largest", "area", "frame_area"):
                ratios.append(f"{key} {d[key] / base[key]:.2f}" if base[key] else f"{key} -")
            print(f"  {name} {label}: " + ", ".join(ratios))
    if args.picture:
        picture(args.picture, runs, args.fps, ", ".join(f"{k} {v:g}" for k, v in settings.items()
                                                       if k != "fps") + f", look_ahead {args.look_ahead:g}")
        print(f"picture: {args.picture}")


if __name__ == "__main__":
    main()

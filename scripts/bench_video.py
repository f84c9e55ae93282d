"""Per-frame plans against the virtual camera (live ``Stabilizer`` and ``plan_video``), sequence by
sequence, on annotated frames and on generated noisy ones, and a picture of crop edges over time.

    .venv/bin/python scripts/bench_video.py ../shared/data/tud-frames.jsonl --size 608x1080 \\
        [--fps 25] [--picture edges.png]

Without a file, only the generated sequences (``kavrelin.video.synthetic``) are measured. A line
may carry its own "fps"; else ``--fps`` is the rate. Crops are measured as whole-pixel
rectangles as cut; per-frame crops with ``--size`` are grown to its aspect ratio as
``crop_images`` grows them (the engine planning with that target ratio and the same capped
largest crop as the camera's). Figures, each over the frames of one sequence:

- count changes: frames whose number of crops differs from the frame before;
- edge motion: how far each edge of a crop moves from a frame to the next (crops paired by id,
  per-frame crops by overlap, between frames with as many), the mean and the largest per edge,
  leaving out the steps into a frame that starts a shot;
- over the limit: edge steps larger than ``max_speed / fps`` plus 2 px of whole-pixel
  rounding, outside cuts and snaps;
- cuts and snaps: frames marked so;
- whole picture: crops at least 98% of the image's width and height;
- framing nobody: crop-frames that hold no confirmed person, after the first ``hold_time`` of
  a crop's run of them;
- people cut: boxes of confirmed people (those ``plan_video`` confirms) inside no crop;
- bystanders sliced: crop-frames with a confirmed person partly inside the crop (15% to 85% of
  their box's area), someone the crop neither holds nor leaves out;
- padding: the share of the output's pixels that lie outside the image;
- duplicates: frames with two crops of which the smaller lies more than 80% inside the other;
- area: the mean summed crop area of a frame, in px²;
- time: ms a frame.
"""

from __future__ import annotations

import argparse
import itertools
import json
import math
import pathlib
import sys
import time
from collections.abc import Sequence
from typing import Any, Final

import kavrelin
from kavrelin.pixels import fit_aspect, pixel_rect, shown_part
from kavrelin.video import VideoSettings, plan_video
from kavrelin.video import plans as video_plans
from kavrelin.video.synthetic import sequences as generated

# Each planner's layer, to read the time it spent solving paths.
LAYERS: list[Any] = []
_layer_init = video_plans._Layer.__init__


def _recording_init(self: Any, *args: Any, **kwargs: Any) -> None:
    _layer_init(self, *args, **kwargs)
    LAYERS.append(self)


video_plans._Layer.__init__ = _recording_init  # type: ignore[method-assign]

Frames = list[dict[str, Any]]
Crops = list[tuple[int, int, int, int]]
# Rounding a centre and a size to whole pixels moves an edge by up to this much more.
ROUNDING = 2.0


def overlap(a: Sequence[float], b: Sequence[float]) -> float:
    ix = min(a[2], b[2]) - max(a[0], b[0])
    iy = min(a[3], b[3]) - max(a[1], b[1])
    if ix <= 0 or iy <= 0:
        return 0.0
    inter = ix * iy
    return inter / ((a[2] - a[0]) * (a[3] - a[1]) + (b[2] - b[0]) * (b[3] - b[1]) - inter)


def pairing(before: Crops, after: Crops) -> Sequence[int]:
    """The order of ``after`` that overlaps ``before`` most in all (few crops: try every order)."""
    if len(after) > 6:
        return list(range(len(after)))
    return max(
        itertools.permutations(range(len(after))),
        key=lambda order: sum(overlap(before[i], after[j]) for i, j in enumerate(order)),
    )


class Run:
    """One method's crops over a sequence: per frame the whole-pixel crops, their ids (None:
    pair by overlap), cut and snap."""

    def __init__(
        self,
        crops: list[Crops],
        ids: list[tuple[int, ...]] | None,
        cuts: list[bool],
        snaps: list[bool],
        seconds: float,
        solver: float | None = None,
    ) -> None:
        self.crops, self.ids, self.cuts, self.snaps, self.seconds = crops, ids, cuts, snaps, seconds
        self.solver = solver  # seconds spent solving crop paths

    def steps(self, shots: list[bool]) -> list[tuple[int, list[float], bool]]:
        """Each crop's edge steps from one frame to the next: (frame, the four steps, snapped)."""
        result = []
        for t in range(1, len(self.crops)):
            if shots[t]:
                continue
            a, b = self.crops[t - 1], self.crops[t]
            if self.ids is not None:
                pairs = [
                    (a[self.ids[t - 1].index(i)], b[k])
                    for k, i in enumerate(self.ids[t])
                    if i in self.ids[t - 1]
                ]
            elif len(a) == len(b) and a:
                pairs = [(a[i], b[j]) for i, j in enumerate(pairing(a, b))]
            else:
                pairs = []
            for u, v in pairs:
                result.append((t, [abs(p - q) for p, q in zip(u, v, strict=True)], self.snaps[t]))
        return result


def mostly_inside(small: Sequence[float], large: Sequence[float]) -> bool:
    ix = min(small[2], large[2]) - max(small[0], large[0])
    iy = min(small[3], large[3]) - max(small[1], large[1])
    return ix > 0 and iy > 0 and ix * iy > 0.8 * (small[2] - small[0]) * (small[3] - small[1])


# A person with a share of their box's area between these inside a crop is sliced by its edge.
SLICED: Final = (0.15, 0.85)


def share_inside(box: Sequence[float], crop: Sequence[float]) -> float:
    ix = min(box[2], crop[2]) - max(box[0], crop[0])
    iy = min(box[3], crop[3]) - max(box[1], crop[1])
    area = (box[2] - box[0]) * (box[3] - box[1])
    return ix * iy / area if ix > 0 and iy > 0 and area > 0 else 0.0


def slices(crop: Sequence[float], boxes: Sequence[Sequence[float]]) -> bool:
    return any(SLICED[0] <= share_inside(b, crop) <= SLICED[1] for b in boxes)


def duplicated(crops: Crops) -> bool:
    by_area = sorted(crops, key=lambda c: (c[2] - c[0]) * (c[3] - c[1]))
    return any(mostly_inside(a, b) for i, a in enumerate(by_area) for b in by_area[i + 1 :])


def figures(
    frames: Frames,
    run: Run,
    confirmed: list[tuple[bool, ...]],
    shots: list[bool],
    settings: VideoSettings,
    size: tuple[int, int] | None,
) -> dict[str, float]:
    fps = settings.fps
    width0, height0 = frames[0]["width"], frames[0]["height"]
    unit = max(width0, height0)
    limit = min(settings.max_speed / fps, settings.max_step) * unit + ROUNDING
    steps = run.steps(shots)
    all_steps = [s for _, edge, _ in steps for s in edge]
    hold = max(1, round(settings.hold_time * fps))
    nobody = cut_people = people = sliced = 0
    whole = 0
    padded = pixels_out = 0.0
    area = 0.0
    runs: dict[Any, int] = {}
    births = ends = replaced = changes = 0
    for t, (frame, crops) in enumerate(zip(frames, run.crops, strict=True)):
        width, height = frame["width"], frame["height"]
        boxes = kavrelin.planning.person_boxes(frame["boxes"])
        shown = [shown_part((b.x1, b.y1, b.x2, b.y2), width, height) for b in boxes]
        sure = [s for s, c in zip(shown, confirmed[t], strict=True) if c and s is not None]
        for s in sure:
            people += 1
            cut_people += not any(
                c[0] <= s[0] and c[1] <= s[1] and s[2] <= c[2] and s[3] <= c[3] for c in crops
            )
        keys = run.ids[t] if run.ids is not None else range(len(crops))
        now = {}
        for key, c in zip(keys, crops, strict=True):
            framing = any(
                c[0] <= s[0] and c[1] <= s[1] and s[2] <= c[2] and s[3] <= c[3] for s in sure
            )
            now[key] = 0 if framing else runs.get(key, 0) + 1
            nobody += now[key] > hold
            sliced += slices(c, sure)
            w, h = c[2] - c[0], c[3] - c[1]
            whole += w >= 0.98 * width and h >= 0.98 * height
            if size is not None:  # the output's shape, padded where the crop has another
                aspect = size[0] / size[1]
                ow, oh = max(w, h * aspect), max(h, w / aspect)
            else:
                ow, oh = w, h
            inside = max(0, min(c[2], width) - max(c[0], 0)) * max(
                0, min(c[3], height) - max(c[1], 0)
            )
            padded += 1.0 - inside / (ow * oh)
            pixels_out += 1
            area += w * h
        runs = now if run.ids is not None else {}
        if t > 0 and not shots[t]:
            if run.ids is not None:
                born = set(run.ids[t]) - set(run.ids[t - 1])
                gone = set(run.ids[t - 1]) - set(run.ids[t])
                births += len(born)
                ends += len(gone)
                replaced += bool(born and gone)
                changes += bool(born or gone)
            else:
                changes += len(crops) != len(run.crops[t - 1])
    seconds = len(frames) / fps
    speeds = [s / unit * fps for s in all_steps]
    return {
        "changes": changes,
        "births": births if run.ids is not None else float("nan"),
        "replaced": replaced if run.ids is not None else float("nan"),
        "motion": sum(all_steps) / len(all_steps) if all_steps else 0.0,
        "speed": sum(speeds) / len(speeds) if speeds else 0.0,
        "top_speed": max(speeds, default=0.0),
        **{f"largest_{k}": max((e[k] for _, e, _ in steps), default=0.0) for k in range(4)},
        "over": sum(1 for _, e, snapped in steps if not snapped and max(e) > limit),
        "cuts": sum(run.cuts[1:]),  # the first frame starts the first shot
        "snaps": sum(run.snaps),
        "whole": whole,
        "nobody": nobody if run.ids is not None else float("nan"),
        "cut_people": cut_people,
        "people": people,
        "sliced": sliced,
        "duplicates": sum(map(duplicated, run.crops)),
        "padding": 100.0 * padded / pixels_out if pixels_out else 0.0,
        "area": area / len(frames),
        "ms": 1000.0 * run.seconds / len(frames),
        "solver": run.solver / seconds * 60 if run.solver is not None else float("nan"),
    }


def load(path: pathlib.Path) -> dict[str, Frames]:
    result: dict[str, Frames] = {}
    with path.open() as f:
        for line in f:
            if line.strip():
                frame = json.loads(line)
                result.setdefault(str(frame.get("sequence")), []).append(frame)
    for frames in result.values():
        frames.sort(key=lambda f: f["frame"])
    return result


def per_frame(frames: Frames, size: tuple[int, int] | None, options: dict[str, Any]) -> Run:
    started = time.perf_counter()
    crops, config, largest = [], {}, options["max_crop_size"]
    for frame in frames:
        width, height = frame["width"], frame["height"]
        if size is not None:
            aspect = size[0] / size[1]
            config = {"target_aspect_ratio": aspect}
            largest = min(
                options["max_crop_size"],
                math.floor(min(width, height * aspect, height, width / aspect)),
            )
        plan = kavrelin.plan(
            frame["boxes"],
            width,
            height,
            max_crop_size=largest,
            padding=options["padding"],
            config=config,
        )
        rects = [pixel_rect(c, width, height) for c in plan.crops if not any(map(math.isnan, c))]
        if size is not None:
            rects = [fit_aspect(r, size[0] / size[1], width, height) for r in rects]
        crops.append(rects)
    n = len(frames)
    return Run(crops, None, [False] * n, [False] * n, time.perf_counter() - started)


def stabilised(
    frames: Frames,
    planner: str,
    size: tuple[int, int] | None,
    options: dict[str, Any],
    settings: dict[str, float],
    look_ahead: float,
) -> tuple[Run, list[tuple[bool, ...]]]:
    """``planner``: "live" (``Stabilizer``), "delayed" (``Stabilizer(delay=look_ahead)``) or
    "ahead" (``plan_video``)."""
    started = time.perf_counter()
    if planner == "live":
        stabilizer = kavrelin.Stabilizer(size=size, **options, **settings)
        plans = [stabilizer.update(f) for f in frames]
        layer = stabilizer._layer
    elif planner == "delayed":
        stabilizer = kavrelin.Stabilizer(size=size, delay=look_ahead, **options, **settings)
        plans = [
            p for p in (stabilizer.push(f) for f in frames) if p is not None
        ] + stabilizer.finish()
        layer = stabilizer._layer
    else:
        LAYERS.clear()
        plans = list(plan_video(frames, size=size, look_ahead=look_ahead, **options, **settings))
        layer = LAYERS[-1]
    seconds = time.perf_counter() - started
    solver = layer.solver_seconds if layer is not None else None
    run = Run(
        [list(p.crops) for p in plans],
        [p.crop_ids for p in plans],
        [p.cut for p in plans],
        [p.snap for p in plans],
        seconds,
        solver,
    )
    return run, [p.confirmed for p in plans]


ROWS = (
    (
        "over",
        "edge steps over the limit (max_speed a second, max_step a frame), outside cuts and snaps",
        "{:.0f}",
    ),
    ("snaps", "snaps", "{:.0f}"),
    (
        "changes",
        "crop-set changes (a crop born or ended; per-frame: count changes), outside cuts",
        "{:.0f}",
    ),
    ("births", "crop births", "{:.0f}"),
    ("replaced", "frames with a crop ended and another born", "{:.0f}"),
    ("motion", "mean edge motion (px a frame)", "{:.2f}"),
    ("speed", "mean edge speed (long side a second)", "{:.3f}"),
    ("top_speed", "largest edge speed (long side a second)", "{:.2f}"),
    ("largest", "largest motion per edge x1/y1/x2/y2 (px)", None),
    ("cuts", "cuts marked, after the first frame", "{:.0f}"),
    ("whole", "whole-picture crops", "{:.0f}"),
    ("nobody", "crop-frames framing nobody beyond hold_time", "{:.0f}"),
    ("cut_people", "confirmed people cut (box-frames)", "{:.0f}"),
    ("sliced", "crop-frames slicing a confirmed person (15-85% of the box inside)", "{:.0f}"),
    ("duplicates", "frames with a crop mostly inside another", "{:.0f}"),
    ("padding", "padding (% of output pixels)", "{:.1f}"),
    ("area", "mean crop area a frame (px²)", "{:,.0f}"),
    ("ms", "time (ms a frame)", "{:.2f}"),
    ("solver", "solver time (s a minute of video)", "{:.2f}"),
)


def cell(d: dict[str, float], key: str, fmt: str | None) -> str:
    if key == "largest":
        return "/".join(f"{d[f'largest_{k}']:.0f}" for k in range(4))
    value = d[key]
    if isinstance(value, float) and math.isnan(value):
        return "-"
    return fmt.format(value) if fmt else str(value)


# The picture: one panel a sequence and axis, time across, pixel position down (as in the image).
PANEL_W, PANEL_H, LEFT, RIGHT, TITLE, GAP = 1000, 180, 64, 24, 24, 44
PER_FRAME_COLOUR = (150, 150, 150)
EDGE_COLOURS = (
    (31, 119, 180),
    (255, 127, 14),
    (44, 160, 44),
    (148, 103, 189),
    (140, 86, 75),
    (227, 119, 194),
)


def tick_seconds(duration: float) -> float:
    """A tick spacing that gives at most a dozen ticks: 1, 2, 5, 10, 15, 30 or 60 s, ..."""
    for step in (0.5, 1, 2, 5, 10, 15, 30, 60, 120, 300, 600):
        if duration / step <= 12:
            return step
    return 1200


def picture(path: str, runs: dict[str, tuple[float, Run, Run]], note: str) -> None:
    from PIL import Image, ImageDraw, ImageFont

    font = ImageFont.load_default(size=15)
    small = ImageFont.load_default(size=12)
    panels = [(name, axis) for name in runs for axis in ("x", "y")]
    header = 96
    image = Image.new(
        "RGB",
        (LEFT + PANEL_W + RIGHT, header + len(panels) * (TITLE + PANEL_H + GAP) + 10),
        "white",
    )
    draw = ImageDraw.Draw(image)
    draw.text(
        (LEFT, 10),
        "Crop edges over time: per-frame plans against the virtual camera (plan_video)",
        fill="black",
        font=font,
    )
    draw.line([(LEFT, 42), (LEFT + 30, 42)], fill=PER_FRAME_COLOUR, width=1)
    draw.text(
        (LEFT + 38, 34),
        "per-frame plan: each crop's two edges, a dot a frame; red ticks: cuts "
        "marked, black: snaps",
        fill="black",
        font=small,
    )
    for k, colour in enumerate(EDGE_COLOURS[:2]):
        draw.line([(LEFT + 15 * k, 60), (LEFT + 15 * k + 12, 60)], fill=colour, width=3)
    words, rows = ("camera, one colour a crop: " + note).split(" "), [""]
    for word in words:  # the settings on as many lines as they take
        rows[-1:] = [rows[-1] + " " + word] if len(rows[-1]) + len(word) < 140 else [rows[-1], word]
    for k, row in enumerate(rows[:2]):
        draw.text((LEFT + 38, 52 + 16 * k), row.strip(), fill="black", font=small)
    top = header
    for name, axis in panels:
        fps, base, camera = runs[name]
        n = len(base.crops)
        values = [
            c[k]
            for cs in base.crops + camera.crops
            for c in cs
            for k in ((0, 2) if axis == "x" else (1, 3))
        ]
        low, high = min(values, default=0), max(values, default=1)
        first, second = (0, 2) if axis == "x" else (1, 3)
        draw.text(
            (LEFT, top),
            f"{name}: {'left and right' if axis == 'x' else 'top and bottom'} edges, {axis} in px",
            fill="black",
            font=font,
        )
        y0 = top + TITLE

        def at(
            t: float, v: float, n: int = n, y0: float = y0, low: float = low, high: float = high
        ) -> tuple[float, float]:
            return (
                LEFT + PANEL_W * t / max(n - 1, 1),
                y0 + PANEL_H * (v - low) / max(high - low, 1),
            )

        draw.rectangle([LEFT, y0, LEFT + PANEL_W, y0 + PANEL_H], outline=(120, 120, 120))
        for v in (low, (low + high) / 2, high):
            draw.text((LEFT - 8, at(0, v)[1]), f"{v:.0f}", fill="black", font=small, anchor="rm")
        step = tick_seconds(n / fps)
        for k in range(int(n / fps / step) + 1):
            x = at(k * step * fps, low)[0]
            draw.line([(x, y0 + PANEL_H), (x, y0 + PANEL_H + 4)], fill=(120, 120, 120))
            draw.text(
                (x, y0 + PANEL_H + 6), f"{k * step:g} s", fill="black", font=small, anchor="ma"
            )
        for t in range(n):
            for crop in base.crops[t]:
                for k in (first, second):
                    x, y = at(t, crop[k])
                    draw.rectangle([x - 1, y - 1, x, y], fill=PER_FRAME_COLOUR)
            for flag, colour in ((camera.cuts[t], (220, 0, 0)), (camera.snaps[t], (0, 0, 0))):
                if flag:
                    x = at(t, low)[0]
                    draw.line([(x, y0 - 6), (x, y0)], fill=colour, width=2)
        assert camera.ids is not None
        for t in range(1, n):
            for i, ident in enumerate(camera.ids[t]):
                if ident in camera.ids[t - 1] and not camera.cuts[t]:
                    before = camera.crops[t - 1][camera.ids[t - 1].index(ident)]
                    colour = EDGE_COLOURS[ident % len(EDGE_COLOURS)]
                    for k in (first, second):
                        draw.line(
                            [at(t - 1, before[k]), at(t, camera.crops[t][i][k])],
                            fill=colour,
                            width=2,
                        )
        top = y0 + PANEL_H + GAP
    image.convert("P", palette=Image.Palette.ADAPTIVE, colors=32).save(path, optimize=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("frames", type=pathlib.Path, nargs="?")
    parser.add_argument(
        "--fps", type=float, default=25.0, help="rate of lines without an fps field"
    )
    parser.add_argument("--size", help="output size WxH (default: none, crops of any shape)")
    parser.add_argument("--picture", metavar="OUT.png", help="draw the crops' edges over time")
    parser.add_argument(
        "--look-ahead",
        type=float,
        default=8.0,
        help="of plan_video, and the delay of the delayed Stabilizer",
    )
    parser.add_argument(
        "--no-generated", action="store_true", help="measure only the file's sequences"
    )
    names = [n for n in VideoSettings.__dataclass_fields__ if n != "fps"]
    for name in names:
        default = getattr(VideoSettings(), name)
        parser.add_argument("--" + name.replace("_", "-"), type=type(default), default=default)
    args = parser.parse_args()
    import scipy.optimize  # noqa: F401  (loaded before any timing: the first solve would pay for it)

    size = tuple(int(v) for v in args.size.lower().split("x")) if args.size else None
    settings = {name: getattr(args, name) for name in names}
    options = {"max_crop_size": 1280, "padding": 30}
    seqs = load(args.frames) if args.frames else {}
    if not args.no_generated:
        seqs.update(generated())
    print(
        "settings: "
        + ", ".join(f"{k}={v:g}" for k, v in settings.items())
        + f", look_ahead={args.look_ahead:g}, size={args.size or 'none'}"
    )
    print()
    print("| sequence | figure | per-frame | live | delayed live | look-ahead |")
    print("|---|---|---|---|---|---|")
    runs = {}
    for name, frames in seqs.items():
        fps = float(frames[0].get("fps", args.fps))
        video = VideoSettings(fps=fps, **settings)
        base = per_frame(frames, size, options)
        live, _ = stabilised(
            frames, "live", size, {**options, "fps": fps}, settings, args.look_ahead
        )
        delayed, _ = stabilised(
            frames, "delayed", size, {**options, "fps": fps}, settings, args.look_ahead
        )
        ahead, confirmed = stabilised(
            frames, "ahead", size, {**options, "fps": fps}, settings, args.look_ahead
        )
        shots = ahead.cuts
        results = [
            figures(frames, r, confirmed, shots, video, size) for r in (base, live, delayed, ahead)
        ]
        label = f"{name} ({len(frames)} frames, {fps:g} fps)"
        for key, text, fmt in ROWS:
            print(f"| {label} | {text} | " + " | ".join(cell(d, key, fmt) for d in results) + " |")
            label = ""
        b = results[0]
        ratios = [
            ", ".join(
                f"{k} {d[k] / b[k]:.2f}" if b[k] else f"{k} -"
                for k in ("changes", "motion", "area")
            )
            for d in results[1:]
        ]
        print("|  | against per-frame | | " + " | ".join(ratios) + " |")
        runs[name] = (fps, base, ahead)
        sys.stdout.flush()
    if args.picture:
        note = (
            ", ".join(f"{k} {v:g}" for k, v in settings.items())
            + f", look_ahead {args.look_ahead:g}"
        )
        picture(args.picture, runs, note + (f", size {args.size}" if args.size else ""))
        print(f"\npicture: {args.picture}")


if __name__ == "__main__":
    main()

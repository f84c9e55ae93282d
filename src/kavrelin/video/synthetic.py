"""Generated video detections with a detector's kinds of noise, for the tests and the benchmark.

People stand, sway or walk (some into the picture, some out of it), and optionally walk in
pairs that part; their boxes shake, are missed now and then, and on some frames most of them
are missed at once; false boxes appear for a few frames; optionally the shot cuts to other
people. The same arguments give the same
frames.
"""

from __future__ import annotations

import random
from dataclasses import dataclass
from typing import Any


@dataclass(frozen=True)
class Noise:
    """How a detector errs: ``jitter`` the spread of each coordinate (a share of the box's
    height), ``miss`` the chance of missing one box, ``dropout_every`` the frames between
    frames on which most people are missed (0: never), ``false_rate`` the chance a frame that a
    false box starts, lasting 1 to ``false_frames`` frames."""

    jitter: float = 0.03
    miss: float = 0.05
    dropout_every: int = 40
    dropout_share: float = 0.8
    false_rate: float = 0.04
    false_frames: int = 4


@dataclass
class _Person:
    x: float  # centre
    foot: float  # bottom edge
    height: float
    speed: float  # px a frame
    sway: float  # px of standing sway
    start: int
    end: int
    part_at: int | None = None  # the frame from which it walks at part_speed (a pair parting)
    part_speed: float = 0.0


def _people(
    rng: random.Random, count: int, width: int, height: int, fps: float, start: int, end: int
) -> list[_Person]:
    people = []
    for n in range(count):
        h = rng.uniform(0.3, 0.5) * height
        kind = n % 4
        if kind == 0:  # stands, swaying
            speed, x = 0.0, rng.uniform(0.2, 0.8) * width
        elif kind == 1:  # walks across, in from one side
            speed = rng.choice((-1, 1)) * rng.uniform(0.04, 0.09) * width / fps
            x = -0.2 * h if speed > 0 else width + 0.2 * h
        else:  # walks slowly about
            speed, x = rng.uniform(-0.03, 0.03) * width / fps, rng.uniform(0.2, 0.8) * width
        first = start + (rng.randrange(0, max(1, (end - start) // 3)) if kind == 1 else 0)
        people.append(
            _Person(
                x,
                rng.uniform(0.75, 0.95) * height,
                h,
                speed,
                rng.uniform(0, 0.02) * width if speed == 0 else 0.0,
                first,
                end,
            )
        )
    return people


def _pairs(
    rng: random.Random, count: int, width: int, height: int, fps: float, start: int, end: int
) -> list[_Person]:
    """Pairs who walk slowly side by side, then part at once, one each way, at a walk."""
    people = []
    for _ in range(count):
        h = rng.uniform(0.3, 0.45) * height
        x = rng.uniform(0.35, 0.65) * width
        speed = rng.uniform(-0.01, 0.01) * width / fps
        foot = rng.uniform(0.8, 0.95) * height
        part_at = start + rng.randrange((end - start) // 3, 2 * (end - start) // 3)
        away = rng.uniform(0.04, 0.07) * width / fps
        for side in (-1, 1):
            people.append(
                _Person(
                    x + side * 0.25 * h,
                    foot + rng.uniform(-0.02, 0.02) * height,
                    h,
                    speed,
                    0.0,
                    start,
                    end,
                    part_at,
                    side * away,
                )
            )
    return people


def noisy_frames(
    variant: int = 0,
    *,
    frames: int = 300,
    width: int = 768,
    height: int = 576,
    fps: float = 10.0,
    people: int = 4,
    cut_at: int | None = None,
    noise: Noise = Noise(),
    sequence: str = "generated",
    scores: bool = True,
    pairs: int = 0,
) -> tuple[list[dict[str, Any]], list[list[int]]]:
    """Frames (mappings as ``plan_video`` takes them) and, for each frame, the true person of
    each box (-1 for a false box; people after a cut are numbered on). ``cut_at``: the frame
    where the shot cuts to other people. Boxes carry a score as a fifth number where
    ``scores``. ``pairs``: pairs of people in each shot who walk together and then part (drawn
    apart from the rest, which stay as they are without them)."""
    rng = random.Random(variant)  # each variant its own random draw, the same every run
    shots = [(0, cut_at), (cut_at, frames)] if cut_at is not None else [(0, frames)]
    cast: list[_Person] = []
    for start, end in shots:
        cast += _people(rng, people, width, height, fps, start, end)
    pair_rng = random.Random(variant + 7919)
    for start, end in shots if pairs else ():
        cast += _pairs(pair_rng, pairs, width, height, fps, start, end)
    falses: list[tuple[int, int, list[float]]] = []  # first frame, last frame, box
    result, truth = [], []
    for t in range(frames):
        dropout = noise.dropout_every > 0 and t > 0 and t % noise.dropout_every == 0
        boxes: list[list[float]] = []
        who: list[int] = []
        for n, p in enumerate(cast):
            if not p.start <= t < p.end:
                continue
            age = t - p.start
            cx = p.x + p.speed * age + p.sway * (1 if (age // 7) % 2 else -1) * ((age % 7) / 7)
            if p.part_at is not None and t > p.part_at:
                cx += p.part_speed * (t - p.part_at)
            w = 0.4 * p.height
            box = [cx - w / 2, p.foot - p.height, cx + w / 2, p.foot]
            if box[2] < 0 or box[0] > width:
                continue  # walked out
            if rng.random() < noise.miss or (dropout and rng.random() < noise.dropout_share):
                continue
            spread = noise.jitter * p.height
            boxes.append([v + rng.gauss(0, spread) for v in box])
            who.append(n)
        if rng.random() < noise.false_rate:
            h = rng.uniform(0.2, 0.45) * height
            x, y = rng.uniform(0, width - 0.4 * h), rng.uniform(0, height - h)
            falses.append((t, t + rng.randrange(noise.false_frames), [x, y, x + 0.4 * h, y + h]))
        for first, last, box in falses:
            if first <= t <= last:
                boxes.append([v + rng.gauss(0, 2.0) for v in box])
                who.append(-1)
        order = sorted(range(len(boxes)), key=lambda i: rng.random())  # detectors give no order
        rows = [
            [round(v, 1) for v in boxes[i]] + ([round(rng.uniform(0.5, 1.0), 2)] if scores else [])
            for i in order
        ]
        result.append(
            {
                "sequence": sequence,
                "frame": t + 1,
                "fps": fps,
                "width": width,
                "height": height,
                "boxes": rows,
            }
        )
        truth.append([who[i] for i in order])
    return result, truth


def sequences(variant: int = 0) -> dict[str, list[dict[str, Any]]]:
    """The generated sequences that the benchmark measures: noisy people walking about, at 10,
    25 and 30 frames a second, at 576 and 1080 lines, groups that part, and shots that cut."""
    return {
        "noisy-10fps": noisy_frames(
            variant, frames=400, fps=10.0, people=5, sequence="noisy-10fps"
        )[0],
        "noisy-25fps": noisy_frames(
            variant + 1,
            frames=500,
            width=640,
            height=480,
            fps=25.0,
            people=4,
            sequence="noisy-25fps",
        )[0],
        "noisy-cut": noisy_frames(
            variant + 2, frames=300, fps=10.0, people=4, cut_at=150, sequence="noisy-cut"
        )[0],
        "parting-10fps": noisy_frames(
            variant + 3, frames=400, fps=10.0, people=2, pairs=2, sequence="parting-10fps"
        )[0],
        "noisy-1080p-25fps": noisy_frames(
            variant + 4,
            frames=750,
            width=1920,
            height=1080,
            fps=25.0,
            people=5,
            pairs=1,
            cut_at=375,
            sequence="noisy-1080p-25fps",
        )[0],
        "noisy-1080p-30fps": noisy_frames(
            variant + 5,
            frames=900,
            width=1920,
            height=1080,
            fps=30.0,
            people=4,
            pairs=1,
            sequence="noisy-1080p-30fps",
        )[0],
    }

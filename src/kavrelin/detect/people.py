"""A detection model's raw boxes turned into the people of one image: the person class only, a
score of at least the minimum, each box clipped to the picture, and overlapping boxes of one
person merged. Plain Python on short lists (a model gives some 100 candidates an image), so
every kind of detector shares it and it needs no array library.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import Final

# Detection transformers give no suppression of their own and now and then two boxes on one
# person; two boxes overlapping by more than this (intersection over union) are taken as one
# person, and the stronger kept. People side by side in a crowd overlap by less.
MERGE_IOU: Final = 0.7

Box = list[float]  # [x1, y1, x2, y2, score] in the image's pixels


def overlap(a: Sequence[float], b: Sequence[float]) -> float:
    """Intersection over union of two boxes (x1, y1, x2, y2, ...)."""
    iw = min(a[2], b[2]) - max(a[0], b[0])
    ih = min(a[3], b[3]) - max(a[1], b[1])
    if iw <= 0 or ih <= 0:
        return 0.0
    inter = iw * ih
    union = (a[2] - a[0]) * (a[3] - a[1]) + (b[2] - b[0]) * (b[3] - b[1]) - inter
    return inter / union if union > 0 else 0.0


def clipped(box: Sequence[float], width: int, height: int) -> Box | None:
    """The box cut to the picture, or None where nothing of it is inside."""
    x1, y1 = min(max(box[0], 0.0), width), min(max(box[1], 0.0), height)
    x2, y2 = min(max(box[2], 0.0), width), min(max(box[3], 0.0), height)
    if x2 <= x1 or y2 <= y1:
        return None
    return [x1, y1, x2, y2, box[4]]


def merged(boxes: Sequence[Box], iou: float = MERGE_IOU) -> list[Box]:
    """The boxes, strongest first, without any that overlaps a stronger kept one by more than
    ``iou``. Equal scores keep the model's order, so the result is the same on every run."""
    kept: list[Box] = []
    for box in sorted(boxes, key=lambda b: -b[4]):
        if all(overlap(box, k) <= iou for k in kept):
            kept.append(box)
    return kept


def people_boxes(
    boxes: Sequence[Sequence[float]],
    labels: Sequence[int],
    scores: Sequence[float],
    person: int,
    width: int,
    height: int,
    min_score: float,
) -> list[Box]:
    """The people among a model's candidates: ``boxes`` in the image's pixel corners, each
    with its class and score. Boxes are rounded to hundredths of a pixel: finer than any
    detector's accuracy, and short in a scenes file."""
    found = []
    for box, label, score in zip(boxes, labels, scores, strict=True):
        if label != person or not score >= min_score:
            continue
        inside = clipped([*box[:4], float(score)], width, height)
        if inside is not None:
            found.append(inside)
    return [[round(v, 2) for v in box[:4]] + [round(box[4], 4)] for box in merged(found)]

"""Where the labels of a picture go: a small, deterministic layout in which no two overlap.

Each label tries a short list of positions around the corners of what it names and takes the
first one that is free. Crop labels come first and always find a place when the picture has room
near the crop; person labels follow and are left out where they would cover another label or
hide much of another person.
"""

from __future__ import annotations

import math
from collections.abc import Iterator, Sequence
from dataclasses import dataclass

from .planning import Rect

CROP: str = "crop"
LEFT_OUT: str = "left-out"
PERSON: str = "person"

# A label may cover at most this share of another person's box: a corner, not their face.
HIDING_SHARE = 0.25
# How far a crop label may stray from its crop when every corner is taken, in label rows.
STRAY_ROWS = 8


@dataclass(frozen=True)
class LabelRequest:
    """A label to place: its text, what it names and its size, in the picture's units."""

    text: str
    colour: str
    kind: str  # CROP, LEFT_OUT or PERSON
    anchor: Rect  # the crop or person box it names, corners ordered
    width: float
    height: float
    person: int | None = None  # the person it names, whose own box it may cover


@dataclass(frozen=True)
class Label:
    """A placed label: ``box`` is its background, (x1, y1, x2, y2) in the picture's units."""

    text: str
    colour: str
    kind: str
    box: Rect


def overlap(a: Rect, b: Rect) -> bool:
    """Whether two rectangles share an area (touching edges do not)."""
    return a[0] < b[2] and b[0] < a[2] and a[1] < b[3] and b[1] < a[3]


def _area(r: Rect) -> float:
    return max(0.0, r[2] - r[0]) * max(0.0, r[3] - r[1])


def _shared_area(a: Rect, b: Rect) -> float:
    return _area((max(a[0], b[0]), max(a[1], b[1]), min(a[2], b[2]), min(a[3], b[3])))


class _Grid:
    """Rectangles bucketed by grid cell, so that a query reads only the cells it touches.

    A rectangle wider or taller than ``BIG_CELLS`` cells (a person box many times a label's size)
    is kept in a list that every query reads, so that no rectangle fills a huge number of cells.
    """

    BIG_CELLS = 16

    def __init__(self, cell: float) -> None:
        self.cell = cell
        self.cells: dict[tuple[int, int], list[int]] = {}
        self.big: list[int] = []
        self.rects: list[Rect] = []
        self.owners: list[int | None] = []

    def _span(self, r: Rect) -> tuple[range, range]:
        c = self.cell
        return (
            range(math.floor(r[0] / c), math.floor(r[2] / c) + 1),
            range(math.floor(r[1] / c), math.floor(r[3] / c) + 1),
        )

    def _keys(self, columns: range, rows: range) -> Iterator[tuple[int, int]]:
        return ((i, j) for i in columns for j in rows)

    def add(self, r: Rect, owner: int | None = None) -> None:
        index = len(self.rects)
        self.rects.append(r)
        self.owners.append(owner)
        columns, rows = self._span(r)
        if len(columns) > self.BIG_CELLS or len(rows) > self.BIG_CELLS:
            self.big.append(index)
            return
        for key in self._keys(columns, rows):
            self.cells.setdefault(key, []).append(index)

    def near(self, r: Rect) -> list[int]:
        """The rectangles that may overlap ``r`` (a label, a few cells at most), in the order
        they were added."""
        found = {i for key in self._keys(*self._span(r)) for i in self.cells.get(key, ())}
        return sorted(found.union(self.big))

    def hits(self, r: Rect) -> bool:
        return any(overlap(r, self.rects[i]) for i in self.near(r))

    def hides(self, r: Rect, own: int | None) -> bool:
        """Whether ``r`` covers too much of a rectangle that is not ``own``'s."""
        return any(
            self.owners[i] != own
            and _shared_area(r, self.rects[i]) > HIDING_SHARE * _area(self.rects[i])
            for i in self.near(r)
        )


def _corner_positions(a: Rect, w: float, h: float) -> list[tuple[float, float]]:
    """Top-left corners to try for a crop label: above its crop's top-left corner first, then
    inside it, beside it, and the same at the other corners."""
    x1, y1, x2, y2 = a
    return [
        (x1, y1 - h),
        (x1, y1),
        (x1 - w, y1),
        (x1 - w, y1 - h),
        (x2 - w, y1 - h),
        (x2 - w, y1),
        (x2, y1),
        (x1, y2),
        (x1, y2 - h),
        (x2 - w, y2),
        (x2 - w, y2 - h),
    ]


def _stray_positions(a: Rect, w: float, h: float) -> list[tuple[float, float]]:
    """Further places near the crop's top-left corner, nearest first, in half-label steps."""
    steps = [(i, j) for i in range(-4, 5) for j in range(-STRAY_ROWS, STRAY_ROWS + 1)]
    steps.sort(key=lambda s: (s[0] * w / 2) ** 2 + (s[1] * h) ** 2)
    return [(a[0] + i * w / 2, a[1] - h + j * h) for i, j in steps]


def _person_positions(a: Rect, w: float, h: float) -> list[tuple[float, float]]:
    """Above the person's box, inside its top, then under it."""
    x1, y1, _, y2 = a
    return [(x1, y1 - h), (x1, y1), (x1, y2)]


def place(
    requests: Sequence[LabelRequest],
    bounds: Rect,
    people: Sequence[Rect],
    *,
    gap: float,
    whole: bool = False,
) -> list[Label]:
    """Places ``requests`` in order inside ``bounds``, each clear of those placed before it by
    ``gap`` at least, and returns the labels that found a place.

    ``people`` are the person boxes that a label should not hide. With ``whole``, positions are
    whole numbers (pixels), so that labels drawn as pixel rectangles share no pixel.
    """
    height = max([r.height for r in requests], default=1.0)
    taken = _Grid(4 * height + gap)
    persons = _Grid(4 * height + gap)
    for i, p in enumerate(people):
        persons.add(p, i)
    placed: list[Label] = []

    def box_at(x: float, y: float, r: LabelRequest) -> Rect | None:
        if whole:
            x, y = math.floor(x), math.floor(y)
        box = (x, y, x + r.width, y + r.height)
        inside = (
            bounds[0] <= box[0]
            and bounds[1] <= box[1]
            and box[2] <= bounds[2]
            and box[3] <= bounds[3]
        )
        if not inside or taken.hits((box[0] - gap, box[1] - gap, box[2] + gap, box[3] + gap)):
            return None
        return box

    for r in requests:
        if r.kind == PERSON:
            tries = [(_person_positions(r.anchor, r.width, r.height), True)]
        else:
            corners = _corner_positions(r.anchor, r.width, r.height)
            # A crop or a reason is worth covering part of someone; a person's label is not.
            tries = [(corners, True), (corners, False)]
            if r.kind == CROP:
                tries.append((_stray_positions(r.anchor, r.width, r.height), False))
        found = None
        for positions, spare_people in tries:
            for x, y in positions:
                box = box_at(x, y, r)
                if box is not None and not (spare_people and persons.hides(box, r.person)):
                    found = box
                    break
            if found is not None:
                break
        if found is not None:
            taken.add(found)
            placed.append(Label(r.text, r.colour, r.kind, found))
    return placed

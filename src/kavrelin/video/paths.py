"""A crop's path over many frames, solved at once as an operator would film it: still, panning
at a steady speed, or easing from one to the other.

The path is the one that moves least in the L1 sense, over the first, second and third
differences of its centre and size (a still crop, a steady pan and an eased change cost
nothing in the higher orders, so the optimum is made of them), for a cost on its size set by
``tightness``, subject to:

- holding the people it must hold (their boxes, and a pixel to spare each side for rounding;
  a cost so high that it gives way only where nothing else can),
- holding the engine's crop of them (the room it leaves around them), at a lesser cost,
- being no more than ``zoom_slack`` larger than that room in area, at a cost of a pixel of
  motion for each pixel of size beyond it a frame (the size cost alone is worth a zoom in
  only for a lull of seconds: a crop sized for its people's widest moment would hold that
  wide shot through every lull between),
- not slicing anyone it does not follow who stands beside its people: an edge that would run
  through such a person's box pays for each pixel it lies inside the box, a frame (it leaves
  them out where its own people allow that, and takes them in where they overlap them),
- staying inside the image, at the output's aspect ratio where one is given,
- no edge moving further in a frame than ``step``, nor changing its motion by more than
  ``accel`` from one frame to the next (where that cannot hold, after a path solved before it
  that heads for the image's edge, the path is solved without it).

It is one linear programme (HiGHS, through SciPy). Where the crop cannot hold its people within
the step (someone confirmed at the edge of the frame, a group that parts at once), the path is
cut there, solved on each side, and the crop jumps on that frame: a *snap*. Past ``MAX_SNAPS`` of
them (someone far faster than a crop may move), the rest is solved with no limit on its motion,
and each frame on which it moves further than the step is a snap: nobody is cut.
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from dataclasses import dataclass, replace
from typing import Final

from ..boxes import Rect

# Weights of the first, second and third differences of a frame at REFERENCE_FPS: moving at
# all costs, changing speed costs less than moving (a steady pan is cheap once begun), and
# jerks cost most, so that every start and stop is eased. At another rate the higher orders
# are weighted by the rate's ratio to the reference (a difference of a frame shrinks with it),
# so that one motion costs alike at any rate.
MOTION_WEIGHTS: Final = (10.0, 1.0, 100.0)
REFERENCE_FPS: Final = 25.0
# The cost of a pixel of a person outside the crop on a frame: so high against any motion that
# it gives way only where the step limit leaves no other way.
CUT_COST: Final = 1e5
# A person left out by less than this (pixels) is not cut: the crop is rounded to whole pixels.
CUT_TOLERANCE: Final = 0.5
# At most this many snaps in one solve: each splits the path in two.
MAX_SNAPS: Final = 8
# A pixel of size beyond the loosest a crop may be around its room costs, on a frame at
# REFERENCE_FPS, as much as moving a pixel: a crop left loose zooms in within a few frames
# (eased, and within the limits) rather than holding a wide shot of people who drew together.
LOOSE_COST: Final = MOTION_WEIGHTS[0]
# A pixel of an edge inside the box of someone the crop does not follow costs, a frame at
# REFERENCE_FPS, less than half of moving a pixel: the crop keeps off a person who stands
# beside its people for a while, but never follows the jitter of their box's edge.
SLICE_COST: Final = 0.4 * MOTION_WEIGHTS[0]

Shape = tuple[float, float, float, float]  # cx, cy, w, h


@dataclass(frozen=True)
class PathProblem:
    """One crop over ``len(needs)`` frames. ``needs``: the boxes it must hold on each frame
    (None: nobody); ``goals``: the room it should hold, the engine's crop of them (None: none);
    ``history``: its last shapes before the first frame, oldest first (at most three; they fix
    its motion going in). ``step``: the most an edge may move in a frame, px; ``accel``: the
    most its motion may change from a frame to the next, px (None: any). ``tightness``:
    the cost of its size against its motion. ``room``: the cost of a pixel of the engine's
    room left out, against a pixel of size. ``zoom_slack``: the share of area by which the
    crop may be larger than that room before it pays for being loose (None: any size).
    ``others``: on each frame, the boxes of confirmed people it does not follow, whom its
    edges should not run through (empty: none)."""

    width: int
    height: int
    aspect: float | None
    fps: float
    step: float
    needs: Sequence[Rect | None]
    goals: Sequence[Rect | None]
    history: Sequence[Shape] = ()
    tightness: float = 1.0
    room: float = 2.0
    accel: float | None = None
    zoom_slack: float | None = None
    others: Sequence[Sequence[Rect]] = ()


@dataclass(frozen=True)
class Path:
    """The solved shapes, one a frame, and the frames on which the crop jumps (snaps)."""

    shapes: list[Shape]
    snaps: list[int]


def solve(problem: PathProblem) -> Path:
    """The path, cut into pieces at the frames where it would have to leave someone out."""
    n = len(problem.needs)
    shapes: list[Shape] = []
    snaps: list[int] = []
    start, history = 0, list(problem.history)
    while start < n:
        piece, cut_at = _solve_piece(problem, start, n, history)
        if cut_at is None:
            shapes += piece
            break
        if len(snaps) >= MAX_SNAPS:
            # Jumps on jumps (someone much faster than the crop may move): the rest is solved
            # with no limit on its motion, so that nobody is cut, and each frame on which it
            # moves further than the step is a snap.
            loose = replace(problem, step=float(2 * max(problem.width, problem.height)), accel=None)
            piece, _ = _solve_piece(loose, start, n, history)
            last = shapes[-1] if shapes else (history[-1] if history else None)
            for k, shape in enumerate(piece):
                if (
                    last is not None
                    and start + k not in snaps
                    and _edge_step(last, shape) > problem.step + CUT_TOLERANCE
                ):
                    snaps.append(start + k)
                last = shape
            shapes += piece
            break
        if cut_at == 0 and not history:
            # Cut on its first frame with nothing before it: the path could hold them there
            # only by cutting them later. That frame alone, and the rest from it.
            first, _ = _solve_piece(problem, start, start + 1, [])
            shapes += first
            start, history = start + 1, first
            continue
        # The piece up to the frame it cannot hold them on, solved again without seeing that
        # frame (so that it does not start towards them only to jump anyway), then a jump.
        if cut_at > 0:
            before, _ = _solve_piece(problem, start, start + cut_at, history)
            shapes += before
        snaps.append(start + cut_at)
        start += cut_at
        history = []
    return Path(shapes, snaps)


def _edge_step(a: Shape, b: Shape) -> float:
    """How far the farthest edge moves from one shape to the next."""
    return max(abs(b[0] - a[0]) + abs(b[2] - a[2]) / 2, abs(b[1] - a[1]) + abs(b[3] - a[3]) / 2)


def _edges(aspect: float | None) -> list[list[tuple[int, float]]]:
    """Each edge (left, top, right, bottom) as a sum of the frame's variables: x, y, h (and w
    where no aspect ratio ties it to h)."""
    if aspect is None:
        return [
            [(0, 1.0), (2, -0.5)],
            [(1, 1.0), (3, -0.5)],
            [(0, 1.0), (2, 0.5)],
            [(1, 1.0), (3, 0.5)],
        ]
    half = aspect / 2
    return [
        [(0, 1.0), (2, -half)],
        [(1, 1.0), (2, -0.5)],
        [(0, 1.0), (2, half)],
        [(1, 1.0), (2, 0.5)],
    ]


def _solve_piece(
    problem: PathProblem, start: int, end: int, history: Sequence[Shape]
) -> tuple[list[Shape], int | None]:
    """The frames ``start`` to ``end`` solved as one path after ``history``; and the first of
    them (counted from ``start``) on which it leaves someone out, or None."""
    solved = _solve_once(problem, start, end, history, problem.accel)
    if solved is None and problem.accel is not None:
        solved = _solve_once(problem, start, end, history, None)
    if solved is None and history:
        # No path goes on from the one before within the step limit (its people grew past
        # what the image holds, and shrink faster than the crop may): it jumps on the first frame.
        shapes, _ = _solve_piece(problem, start, end, [])
        return shapes, 0
    if solved is None:
        raise RuntimeError("the crop path could not be solved")
    return solved


def _solve_once(
    problem: PathProblem, start: int, end: int, history: Sequence[Shape], accel: float | None
) -> tuple[list[Shape], int | None] | None:
    try:
        import numpy as np
        from scipy.optimize import linprog
        from scipy.sparse import coo_matrix
    except ImportError as e:
        raise ImportError(
            "looking ahead, the camera solves its paths with SciPy: "
            "pip install 'kavrelin[camera]' (or look_ahead=0)"
        ) from e

    p = problem
    n = end - start
    aspect = p.aspect
    nv = 3 if aspect is not None else 4  # variables a frame: x, y, h (and w)
    past = [list(_variables(s, aspect)) for s in history[-3:]]
    edges = _edges(aspect)
    rows: list[int] = []
    cols: list[int] = []
    vals: list[float] = []
    bounds_rhs: list[float] = []
    cost: list[float] = [0.0] * (n * nv)
    var_bounds: list[tuple[float | None, float | None]] = [(None, None)] * (n * nv)
    fps = p.fps

    def new_var(c: float, low: float | None = 0.0, high: float | None = None) -> int:
        cost.append(c)
        var_bounds.append((low, high))
        return len(cost) - 1

    def row(terms: Sequence[tuple[int, float]], rhs: float) -> None:
        r = len(bounds_rhs)
        for col, val in terms:
            rows.append(r)
            cols.append(col)
            vals.append(val)
        bounds_rhs.append(rhs)

    eq_rows: list[int] = []
    eq_cols: list[int] = []
    eq_vals: list[float] = []
    eq_rhs: list[float] = []

    def equal(terms: Sequence[tuple[int, float]], rhs: float) -> None:
        r = len(eq_rhs)
        for col, val in terms:
            eq_rows.append(r)
            eq_cols.append(col)
            eq_vals.append(val)
        eq_rhs.append(rhs)

    def var(k: int, c: int) -> tuple[int | None, float]:
        """Variable c of frame k (k < 0: history, a constant)."""
        if k >= 0:
            return k * nv + c, 0.0
        return None, past[len(past) + k][c]

    def difference(order: int, k: int, c: int) -> tuple[list[tuple[int, float]], float] | None:
        """The order-th backward difference of variable c at frame k, as terms and a constant;
        None where it reaches before the history."""
        coefficients = {1: (1.0, -1.0), 2: (1.0, -2.0, 1.0), 3: (1.0, -3.0, 3.0, -1.0)}[order]
        if k - order < -len(past):
            return None
        terms: list[tuple[int, float]] = []
        constant = 0.0
        for j, a in enumerate(coefficients):
            col, value = var(k - j, c)
            if col is None:
                constant += a * value
            else:
                terms.append((col, a))
        return (terms, constant) if terms else None

    # The motion: |D^d| of each variable.
    for order, weight in enumerate(MOTION_WEIGHTS, 1):
        w = weight * (fps / REFERENCE_FPS) ** (order - 1)
        for k in range(n):
            for c in range(nv):
                d = difference(order, k, c)
                if d is None:
                    continue
                terms, constant = d
                # D = up - down, both at least 0, each costing the weight: |D| at the optimum,
                # in one equality (half the rows of bounding it from both sides).
                up, down = new_var(w), new_var(w)
                equal(terms + [(up, -1.0), (down, 1.0)], -constant)
    # The step limit: each edge moves at most ``step`` a frame.
    for k in range(n):
        if k == 0 and not past:
            continue
        for edge in edges:
            terms = []
            constant = 0.0
            for c, a in edge:
                terms.append((k * nv + c, a))  # frame k >= 0 is always a variable
                prev, value = var(k - 1, c)
                if prev is None:
                    constant -= a * value
                else:
                    terms.append((prev, -a))
            row(terms, p.step - constant)
            row([(col, -a) for col, a in terms], p.step + constant)
    # The acceleration limit: each edge's motion changes by at most ``accel`` a frame.
    for k in range(n if accel is not None else 0):
        if k - 2 < -len(past):
            continue
        for edge in edges:
            terms = []
            constant = 0.0
            for c, a in edge:
                for j, b in enumerate((1.0, -2.0, 1.0)):
                    col, value = var(k - j, c)
                    if col is None:
                        constant += a * b * value
                    else:
                        terms.append((col, a * b))
            assert accel is not None
            row(terms, accel - constant)
            row([(col, -a) for col, a in terms], accel + constant)
    # Size, the people, their room and the image.
    size_cost = p.tightness / fps
    room_cost = p.room * size_cost
    loose_cost = LOOSE_COST * REFERENCE_FPS / fps  # the same a second at any rate
    cut_flags: list[tuple[int, int]] = []  # (frame, slack variable)
    for k in range(n):
        base = k * nv
        need, goal = p.needs[start + k], p.goals[start + k]
        inside_axes = (True, True)
        if aspect is not None:
            cost[base + 2] += size_cost * (1 + aspect) / 2
            largest = min(float(p.height), p.width / aspect)
            # People whom no crop of the output's shape inside the image can hold: the crop
            # takes the whole of the image on the axis they overflow, and more of the other
            # (cut to the image at whole pixels, and padded to the output's shape).
            needed = (
                0.0 if need is None else max(need[3] - need[1], (need[2] - need[0]) / aspect) + 2
            )
            var_bounds[base + 2] = (1.0, max(largest, needed))
            inside_axes = (needed * aspect <= p.width, needed <= p.height)
        else:
            cost[base + 2] += size_cost / 2
            cost[base + 3] += size_cost / 2
            var_bounds[base + 2] = (1.0, float(p.width))
            var_bounds[base + 3] = (1.0, float(p.height))
        # Inside the image: left, top >= 0; right <= width; bottom <= height.
        limits = (0.0, 0.0, float(p.width), float(p.height))
        for side, edge in enumerate(edges):
            if not inside_axes[side % 2]:
                continue
            sign = -1.0 if side < 2 else 1.0  # -edge <= 0, or edge <= extent
            row([(base + c, sign * a) for c, a in edge], limits[side] if side >= 2 else 0.0)
        for rect, spare, unit_cost in ((need, 1.0, CUT_COST), (goal, 0.0, room_cost)):
            if rect is None:
                continue
            # A pixel to spare for rounding, but never past the image.
            rect = (
                max(rect[0] - spare, 0.0),
                max(rect[1] - spare, 0.0),
                min(rect[2] + spare, float(p.width)),
                min(rect[3] + spare, float(p.height)),
            )
            # A person cut is one cost however many sides cut them; each side of the room left
            # out costs its own, so that a crop never trims its room to be smaller.
            slack = new_var(unit_cost)
            if unit_cost == CUT_COST:
                cut_flags.append((k, slack))
            for side, edge in enumerate(edges):
                if unit_cost != CUT_COST and side > 0:
                    slack = new_var(unit_cost)
                # left <= x1 + slack;  right >= x2 - slack
                if side < 2:
                    row([(base + c, a) for c, a in edge] + [(slack, -1.0)], rect[side])
                else:
                    row([(base + c, -a) for c, a in edge] + [(slack, -1.0)], -rect[side])
        if goal is not None and p.zoom_slack is not None:
            # At most zoom_slack larger than the room in area: in both sides, its square root.
            loosest = math.sqrt(1.0 + p.zoom_slack)
            if aspect is not None:
                goal_h = max(goal[3] - goal[1], (goal[2] - goal[0]) / aspect)
                limits_of = [(base + 2, loosest * goal_h)]
            else:
                limits_of = [
                    (base + 2, loosest * (goal[2] - goal[0])),
                    (base + 3, loosest * (goal[3] - goal[1])),
                ]
            for col, most in limits_of:
                loose = new_var(loose_cost)
                row([(col, 1.0), (loose, -1.0)], most)
        if need is not None and start + k < len(p.others):
            slice_cost = SLICE_COST * REFERENCE_FPS / fps
            for box in p.others[start + k]:
                for side, include in _slice_sides(need, goal or need, box):
                    slack = new_var(slice_cost)
                    terms = [(base + c, a) for c, a in edges[side]]
                    # A left or top edge: at most the box's near side less a pixel (taking
                    # it in) or at least its far side (leaving it out); a right or bottom
                    # edge the other way round.
                    far = side >= 2
                    bound = (box[side - 2] if far else box[side + 2]) if not include else None
                    if include:
                        line = box[side] + (1.0 if far else -1.0)
                        above = far  # right edge >= box's right, left edge <= box's left
                    else:
                        assert bound is not None
                        line = bound
                        above = not far
                    if above:
                        row([(col, -a) for col, a in terms] + [(slack, -1.0)], -line)
                    else:
                        row(terms + [(slack, -1.0)], line)
    shape = (len(bounds_rhs), len(cost))
    a_ub = coo_matrix((np.array(vals), (np.array(rows), np.array(cols))), shape=shape).tocsr()
    shape = (len(eq_rhs), len(cost))
    a_eq = coo_matrix(
        (np.array(eq_vals), (np.array(eq_rows), np.array(eq_cols))), shape=shape
    ).tocsr()
    # (SciPy's stubs take dense arrays only; HiGHS takes the sparse ones as they are.)
    result = linprog(
        np.array(cost),
        A_ub=a_ub,
        b_ub=np.array(bounds_rhs),  # type: ignore[call-overload]
        A_eq=a_eq,
        b_eq=np.array(eq_rhs),
        bounds=var_bounds,
        method="highs",
    )
    if result.x is None:
        return None
    x = result.x
    shapes = [_shape(x[k * nv : (k + 1) * nv], aspect) for k in range(n)]
    cut_at = next((k for k, slack in cut_flags if x[slack] > CUT_TOLERANCE), None)
    return shapes, cut_at


def _slice_sides(need: Rect, room: Rect, box: Rect) -> list[tuple[int, bool]]:
    """The edges (0 left, 1 top, 2 right, 3 bottom) of a crop holding ``need`` around
    ``room`` that could run through ``box``, someone it does not follow, and for each whether
    it should take them in (their box reaches into its people's, so it cannot leave them out)
    or leave them out. Beside its people (their heights overlap) only the left and right
    edges; above or below, the top and bottom; and nobody farther than a room away."""
    rw, rh = room[2] - room[0], room[3] - room[1]
    if (
        box[2] <= room[0] - rw
        or box[0] >= room[2] + rw
        or box[3] <= room[1] - rh
        or box[1] >= room[3] + rh
    ):
        return []
    beside = box[1] < need[3] and need[1] < box[3]
    across = box[0] < need[2] and need[0] < box[2]
    axis = 0 if beside or not across else 1
    sides = []
    if box[axis] < need[axis] and box[axis + 2] <= need[axis + 2]:
        sides.append((axis, box[axis + 2] > need[axis] - 1.0))
    if box[axis + 2] > need[axis + 2] and box[axis] >= need[axis]:
        sides.append((axis + 2, box[axis] < need[axis + 2] + 1.0))
    return sides


def _variables(shape: Shape, aspect: float | None) -> tuple[float, ...]:
    cx, cy, w, h = shape
    return (cx, cy, h) if aspect is not None else (cx, cy, w, h)


def _shape(values: Sequence[float], aspect: float | None) -> Shape:
    if aspect is not None:
        x, y, h = (float(v) for v in values)
        return (x, y, h * aspect, h)
    x, y, w, h = (float(v) for v in values)
    return (x, y, w, h)

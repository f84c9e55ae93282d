"""People as tracks: each frame's boxes joined to the people of the frames before.

A detector's boxes shake, miss people now and then and find people who are not there for a
frame or a few. A track is one person over time: a box is given to the track whose predicted
box (its last one moved by its recent motion) it overlaps most, or lies closest to. A track is
*confirmed* once it has been seen over ``confirm_frames`` frames, on all but ``misses`` of them;
it then lives through misses (coasting on its last box) and ends after ``coast_frames`` frames
unseen. A new track that is missed on more than ``misses`` of its frames before it is
confirmed ends: a false box that lasts a few frames, or flickers, never counts, and a distant
person whom the detector misses once in a while still does. Where the input carries ids (a tracker's output),
they name the tracks instead and no boxes are joined here.

Without the pixels, a new shot shows as people who vanish and others who appear at the same
moment, and stay so: more than half of the confirmed people seen on one frame are gone on the next two,
and new people seen on the first of those are seen again on the second. A one-frame dropout
of most people is not a cut (they come back on the second frame), and nor are false boxes of a
frame (they are not seen again). The cut is known one frame late, and names its frame.
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import Final

from ..boxes import Rect

# Two boxes are the same person's when the box overlaps the track's prediction by at least this
# (intersection over union), or when its centre lies within this share of the track's height of
# the predicted centre: a detector's box of a walking person at 10 frames a second keeps both.
MIN_OVERLAP: Final = 0.3
NEAR: Final = 0.25
# and when their heights differ by less than this factor (a box around a person near the camera
# is not the same as one far away, whatever their overlap).
SIZE_RATIO: Final = 1.3


def _iou(a: Rect, b: Rect) -> float:
    ix = min(a[2], b[2]) - max(a[0], b[0])
    iy = min(a[3], b[3]) - max(a[1], b[1])
    if ix <= 0 or iy <= 0:
        return 0.0
    inter = ix * iy
    union = (a[2] - a[0]) * (a[3] - a[1]) + (b[2] - b[0]) * (b[3] - b[1]) - inter
    return inter / union if union > 0 else 0.0


@dataclass
class Track:
    """One person: their last box, motion (of the box's centre, pixels a frame), the frames
    they were seen on and when they were confirmed (a frame index, or None)."""

    ident: int
    box: Rect
    first: int  # frame index first seen
    last: int  # frame index last seen
    hits: int = 1
    velocity: tuple[float, float] = (0.0, 0.0)
    confirmed_at: int | None = None

    def predicted(self, frame: int) -> Rect:
        dx, dy = self.velocity
        gap = frame - self.last
        x1, y1, x2, y2 = self.box
        return (x1 + dx * gap, y1 + dy * gap, x2 + dx * gap, y2 + dy * gap)


@dataclass(frozen=True)
class Seen:
    """A person in one frame: their track, their box (the frame's own, or for a track missed
    on this frame its last box) and the index of the frame's box (None when missed)."""

    ident: int
    box: Rect
    index: int | None


@dataclass
class FrameTracks:
    """What the tracker says of one frame: a track per box (in box order) and the tracks that
    were missed on it and still live. ``cut``: the frame starts a new shot (it may be set one
    frame late, by the tracker's next update)."""

    index: int
    tracks: list[int]
    missed: list[Seen]
    cut: bool = False
    boxes: list[Rect] = field(default_factory=list)

    def seen(self) -> list[Seen]:
        return [
            Seen(t, b, i) for i, (t, b) in enumerate(zip(self.tracks, self.boxes, strict=True))
        ] + self.missed


def _finite(box: Rect) -> bool:
    return all(math.isfinite(v) for v in box) and box[2] > box[0] and box[3] > box[1]


class Tracker:
    """Joins boxes into tracks frame by frame; ``update`` returns each frame's tracks. The
    frame before's ``FrameTracks`` may still change: its ``cut`` is decided on the next frame,
    and confirmations are read from ``confirmed_at`` as they come."""

    def __init__(
        self,
        confirm_frames: int = 5,
        coast_frames: int = 5,
        cut_share: float = 0.5,
        keep_frames: int = 0,
        misses: int = 0,
    ) -> None:
        self.confirm_frames = max(1, confirm_frames)
        self.misses = min(max(0, misses), self.confirm_frames - 1)
        self.coast_frames = max(0, coast_frames)
        self.cut_share = cut_share
        # How many frames behind the newest may still be planned (the look-ahead): an ended
        # track's confirmation is kept until no such frame shows it.
        self.keep_frames = max(0, keep_frames)
        self.live: dict[int, Track] = {}
        self.confirmed_at: dict[int, int] = {}  # of every track confirmed lately
        self._last_seen: dict[int, int] = {}  # of the tracks in confirmed_at
        self._next = 0
        self._before: FrameTracks | None = None
        # The confirmed tracks seen on the frame before and on the one before that.
        self._active_before: set[int] = set()
        self._active_two_back: set[int] = set()

    def start_shot(self) -> None:
        """Forgets every track: the next frame starts a shot, its people confirmed at once."""
        self.live = {}
        self._before = None
        self._active_before = set()
        self._active_two_back = set()

    def _new(self, box: Rect, index: int, ident: int | None = None) -> Track:
        if ident is None:
            ident = self._next
            self._next += 1
        track = Track(ident, box, index, index)
        self.live[ident] = track
        return track

    def _associate(self, boxes: Sequence[Rect], index: int) -> list[int]:
        """Each box's track: pairs of box and live track taken best first (ties by order),
        by overlap with the prediction less the distance of the centres."""
        pairs = []
        for j, box in enumerate(boxes):
            if not _finite(box):
                continue
            bh = box[3] - box[1]
            cx, cy = (box[0] + box[2]) / 2, (box[1] + box[3]) / 2
            for n, track in enumerate(self.live.values()):
                p = track.predicted(index)
                ph = p[3] - p[1]
                if not (ph / SIZE_RATIO < bh < ph * SIZE_RATIO):
                    continue
                overlap = _iou(p, box)
                distance = math.hypot(cx - (p[0] + p[2]) / 2, cy - (p[1] + p[3]) / 2) / ph
                if overlap >= MIN_OVERLAP or distance <= NEAR:
                    pairs.append((distance - overlap, j, n, track))
        pairs.sort(key=lambda p: (p[0], p[1], p[2]))
        result = [-1] * len(boxes)
        taken: set[int] = set()
        for _, j, _, track in pairs:
            if result[j] < 0 and track.ident not in taken:
                taken.add(track.ident)
                result[j] = track.ident
        return result

    def update(
        self,
        index: int,
        boxes: Sequence[Rect],
        ids: Sequence[int] | None = None,
        fresh: bool = False,
    ) -> FrameTracks:
        """The tracks of frame ``index`` (frames numbered on, one by one). ``ids``: the input's
        own track of each box. ``fresh``: the caller knows that this frame starts a shot."""
        if fresh:
            self.start_shot()
        first = not self.live and self._before is None
        if ids is not None:
            assigned = [int(i) if _finite(b) else -1 for i, b in zip(ids, boxes, strict=True)]
        else:
            assigned = self._associate(boxes, index)
        for j, box in enumerate(boxes):
            ident = assigned[j]
            if not _finite(box):
                continue
            track = self.live.get(ident) if ident >= 0 else None
            if track is None:
                track = self._new(box, index, ident if ident >= 0 else None)
                assigned[j] = track.ident
            else:
                gap = max(1, index - track.last)
                old, new = track.box, box
                step = (
                    ((new[0] + new[2]) - (old[0] + old[2])) / (2 * gap),
                    ((new[1] + new[3]) - (old[1] + old[3])) / (2 * gap),
                )
                # Half the old motion, half the new: a shaking box does not throw the
                # prediction, and a walker's is found again after a miss.
                track.velocity = (
                    (track.velocity[0] + step[0]) / 2,
                    (track.velocity[1] + step[1]) / 2,
                )
                track.box, track.last = box, index
                track.hits += 1
            # Seen over the confirm frames: a new track still alive has been missed on no more
            # than ``misses`` of them (it ends at once if it is missed on more).
            if track.confirmed_at is None and (
                first or index - track.first + 1 >= self.confirm_frames
            ):
                track.confirmed_at = index
                self.confirmed_at[track.ident] = index
        seen_now = {a for a in assigned if a >= 0}
        missed = []
        for ident, track in list(self.live.items()):
            if ident in seen_now:
                continue
            # A new track lives while it has been missed on no more than ``misses`` of its
            # frames (a box that flickers on and off is never a person); a confirmed one for
            # the coast time.
            if (
                index - track.first + 1 - track.hits > self.misses
                if track.confirmed_at is None
                else index - track.last > self.coast_frames
            ):
                del self.live[ident]
            else:
                missed.append(Seen(ident, track.box, None))
        result = FrameTracks(index, assigned, missed, cut=fresh or first, boxes=list(boxes))
        self._find_cut(result)
        active = {t for t in seen_now if self.live[t].confirmed_at is not None}
        self._active_two_back, self._active_before = self._active_before, active
        self._before = result
        for ident in seen_now:
            if ident in self.confirmed_at:
                self._last_seen[ident] = index
        # Confirmations of ended tracks are kept while a frame still to be planned may show
        # them (seen, or coasting after), however long ago they were confirmed.
        horizon = index - self.keep_frames - self.coast_frames - 1
        for ident in [
            i
            for i in self.confirmed_at
            if i not in self.live and self._last_seen.get(i, self.confirmed_at[i]) < horizon
        ]:
            del self.confirmed_at[ident]
            self._last_seen.pop(ident, None)
        return result

    def _find_cut(self, now: FrameTracks) -> None:
        """Whether the frame before started a new shot: more than ``cut_share`` of the confirmed
        people seen on the frame before it were seen on neither that frame nor this one (one of
        two whose track breaks is not a cut), and people first seen then are
        seen again now, making at least ``cut_share`` of that frame's people."""
        before = self._before
        old = self._active_two_back
        if before is None or before.cut or not old:
            return
        seen_since = {t for t in before.tracks + now.tracks if t >= 0}
        went_on = len(old & seen_since)
        born = {
            t
            for t in before.tracks
            if t >= 0 and self.live.get(t) is not None and self.live[t].first == before.index
        }
        again = born & set(now.tracks)
        people = sum(t >= 0 for t in before.tracks)
        if went_on < self.cut_share * len(old) and again and len(again) >= self.cut_share * people:
            before.cut = True
            # Every track of the old shot not seen since ends, those already coasting too:
            # they would coast on into the new shot as people to keep in view.
            for ident in [i for i in self.live if i not in seen_since]:
                del self.live[ident]
            # The new shot's people are confirmed from its first frame.
            for ident in {t for t in before.tracks if t >= 0}:
                track = self.live.get(ident)
                if track is not None and track.confirmed_at is None:
                    track.confirmed_at = before.index
                    self.confirmed_at[ident] = before.index
            before.missed = []
            now.missed = [s for s in now.missed if s.ident in self.live]

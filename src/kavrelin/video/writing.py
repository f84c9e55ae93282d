"""The outputs of a run: one video for the one camera, or one a crop track (opened when the
track starts, closed when it ends), the source's audio packets handed to the outputs open at
their time, and at the end every file committed together, numbered in the order the videos
start, with the short ones and an earlier run's extra numbered videos left out."""

from __future__ import annotations

import warnings
from collections import deque
from collections.abc import Sequence
from dataclasses import dataclass, field
from fractions import Fraction
from pathlib import Path
from typing import Any

from ..words import plural
from .cutting import Crops
from .encoding import VideoOutput
from .errors import ReframeWarning
from .numbering import crop_track_mark, remove_older_tracks, track_name, track_number


@dataclass(frozen=True)
class ReframedVideo:
    """One video written: its path, the crop track it follows (None: the one camera) and the
    source frames it shows, numbered from 1."""

    path: Path
    crop_id: int | None
    first_frame: int
    last_frame: int


def packet_time(packet: Any) -> Fraction:
    """A packet's time in seconds: its presentation time, else its decoding time."""
    ts = packet.pts if packet.pts is not None else packet.dts
    return Fraction(ts) * Fraction(packet.time_base)


@dataclass
class Writer:
    """The outputs of a run: one camera for the whole video, or one file a crop track (numbered
    in the order the tracks start), and the audio packets read but not yet written
    (``pending_audio``, which the decoder fills), which go to the outputs open when the video
    reaches their time."""

    av: Any
    target: Path
    crops: Crops
    size: tuple[int, int]
    source: Any
    audio: Any
    rate: Fraction
    crf: int
    preset: str
    pending_audio: deque[Any]
    min_frames: int = 1  # crops="all": a crop track's video of fewer frames is not written
    open: dict[int | None, VideoOutput] = field(default_factory=dict)
    done: list[tuple[int | None, VideoOutput]] = field(default_factory=list)

    def __post_init__(self) -> None:
        if self.crops == "one":
            self.open[None] = self._output(self.target, None)

    def _output(self, target: Path, start: Fraction | None) -> VideoOutput:
        mark = crop_track_mark(self.target) if self.crops == "all" else None
        return VideoOutput(
            self.av,
            target,
            self.size,
            self.source,
            self.audio,
            self.rate,
            self.crf,
            self.preset,
            start,
            mark,
        )

    def write(self, pictures: Sequence[tuple[int | None, Any]], pts: int, number: int) -> None:
        """Encodes source frame ``number`` (at ``pts``) as its pictures, one an output by its
        crop track (None: the one camera); the tracks it has no picture for end before it."""
        now = Fraction(pts) * self.source.time_base
        self._audio_before(now)
        if self.crops == "one":
            self.open[None].encode(pictures[0][1], pts, number)
            return
        ids = {ident for ident, _ in pictures}
        for ident in [i for i in self.open if i not in ids]:
            self._close(ident)
        for ident, picture in pictures:
            output = self.open.get(ident)
            if output is None:
                number_ = len(self.done) + len(self.open) + 1
                output = self.open[ident] = self._output(track_name(self.target, number_), now)
            output.encode(picture, pts, number)

    def _audio_before(self, now: Fraction | None) -> None:
        """Writes the audio read so far that comes before ``now`` (None: all of it) to the
        outputs open now."""
        while self.pending_audio and (now is None or packet_time(self.pending_audio[0]) < now):
            packet = self.pending_audio.popleft()
            for output in self.open.values():
                output.add_audio(packet)

    def _close(self, ident: int | None) -> None:
        output = self.open.pop(ident)
        output.close()
        self.done.append((ident, output))

    def finish(self) -> list[ReframedVideo]:
        """Closes every output and renames each to its name: the files appear together, whole."""
        self._audio_before(None)
        for ident in list(self.open):
            self._close(ident)
        if self.crops == "all":
            short = [
                item
                for item in self.done
                if item[1].last_frame - item[1].first_frame + 1 < self.min_frames
            ]
            for _, output in short:
                output.discard()
            self.done = [item for item in self.done if item not in short]
            if short:
                warnings.warn(
                    f"{plural(len(short), 'crop track')} shorter than "
                    f"{plural(self.min_frames, 'frame')} not written",
                    ReframeWarning,
                    stacklevel=3,
                )
        self.done.sort(
            key=lambda item: (item[1].first_frame, track_number(item[1].target, self.target))
        )
        if self.crops == "all":
            # Numbered in the order the videos start, with no gaps where short ones were left out.
            for k, (_, output) in enumerate(self.done, 1):
                output.target = track_name(self.target, k)
        for _, output in self.done:
            output.commit()
        if self.crops == "all":
            remove_older_tracks(self.av, self.target, {o.target.name for _, o in self.done})
        return [
            ReframedVideo(o.target, ident, o.first_frame, o.last_frame) for ident, o in self.done
        ]

    def discard(self) -> None:
        for output in [*self.open.values(), *(o for _, o in self.done)]:
            output.discard()
        self.open.clear()
        self.done.clear()


__all__ = ["ReframedVideo", "Writer", "packet_time"]

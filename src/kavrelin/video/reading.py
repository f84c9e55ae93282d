"""Reading a video file: PyAV, the container opened, the stream's frame rate and declared
length, and its packets demuxed and decoded into 4:2:0 frames (the audio's packets set aside,
as they are, for the outputs)."""

from __future__ import annotations

import errno
import os
import re
from collections import deque
from collections.abc import Iterator
from dataclasses import dataclass
from fractions import Fraction
from typing import Any

from .errors import VideoFileError


def load_av() -> Any:
    """PyAV, or an ImportError that says how to install it."""
    try:
        import av
    except ImportError:
        raise ImportError("video files need PyAV: pip install 'kavrelin[video]'") from None
    return av


def open_video(av: Any, video: str | os.PathLike[str]) -> Any:
    """The container of ``video``, open for reading: a missing file raises FileNotFoundError,
    one that FFmpeg cannot read ``VideoFileError``."""
    name = os.fspath(video)
    try:
        return av.open(name, "r")
    except av.error.FileNotFoundError:
        raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), name) from None
    except (av.error.FFmpegError, OSError) as e:
        problem = getattr(e, "strerror", None) or str(e)
        raise VideoFileError(f"not a video that can be read ({problem})", name) from None


def frame_rate(stream: Any) -> Fraction:
    """The frames a second that the container gives the stream."""
    for rate in (stream.average_rate, stream.guessed_rate, stream.base_rate):
        if rate is not None and rate > 0:
            return Fraction(rate)
    raise VideoFileError("the container gives no frame rate for the video")


def declared_frames(stream: Any, rate: Fraction) -> int | None:
    """How many frames the container says the video has: its frame count, else its duration
    (Matroska's DURATION tag, or the stream's) at its frame rate; None where it says neither."""
    if stream.frames:
        return int(stream.frames)
    tag = stream.metadata.get("DURATION")
    found = re.fullmatch(r"(\d+):(\d\d):(\d\d(?:\.\d+)?)", tag or "")
    if found:
        seconds = Fraction(int(found[1]) * 3600 + int(found[2]) * 60) + Fraction(found[3])
        return round(seconds * rate)
    if stream.duration is not None and stream.time_base is not None:
        return round(Fraction(stream.duration) * Fraction(stream.time_base) * rate)
    return None


@dataclass(frozen=True)
class SourceVideo:
    """The video stream of an open container and what reading it needs: its frame rate, frame
    size, the frames its header declares (None: it says nothing) and whether its samples use
    the full (JPEG) range."""

    stream: Any
    rate: Fraction
    width: int
    height: int
    declared: int | None
    full_range: bool


def source_video(source: Any, name: str, max_pixels: int) -> SourceVideo:
    """The first video stream of the container ``source`` (of the file ``name``), decoded on
    as many threads as FFmpeg likes; a container without one, or without a frame rate, or
    frames of more than ``max_pixels`` pixels raise ``VideoFileError``."""
    if not source.streams.video:
        raise VideoFileError("no video stream", name)
    stream = source.streams.video[0]
    stream.codec_context.thread_type = "AUTO"
    try:
        rate = frame_rate(stream)
    except VideoFileError as e:
        raise VideoFileError(e.problem, name) from None
    width, height = stream.codec_context.width, stream.codec_context.height
    if width * height > max_pixels:
        raise VideoFileError(
            f"its frames of {width} x {height} are {width * height:,} pixels, "
            f"more than the limit of {max_pixels:,} (--max-pixels raises it)",
            name,
        )
    return SourceVideo(
        stream,
        rate,
        width,
        height,
        declared_frames(stream, rate),
        stream.codec_context.color_range == 2,
    )


def ends_early(decoded: int, expected: int | None) -> bool:
    """Whether a video decoded to fewer frames than its header says, by more than the frame that
    a duration's rounding may account for."""
    return expected is not None and decoded + 1 < expected


def decode(
    av: Any, source: Any, stream: Any, audio: Any, audio_out: deque[Any] | None, name: str
) -> Iterator[Any]:
    """The video stream's frames in order; the audio stream's packets (``audio``, None for
    none) go to ``audio_out``."""
    streams = [stream] if audio is None else [stream, audio]
    try:
        for packet in source.demux(streams):
            if packet.stream is audio:
                if packet.dts is not None or packet.pts is not None:  # not the end-of-stream marker
                    if audio_out is not None:
                        audio_out.append(packet)
                continue
            for frame in packet.decode():
                # Crops are cut, and cuts found, in 4:2:0 planes: the output's own format.
                if frame.format.name not in ("yuv420p", "yuvj420p"):
                    frame = frame.reformat(format="yuv420p")
                yield frame
    except av.error.FFmpegError as e:
        raise VideoFileError(f"cannot be decoded ({e.strerror or e})", name) from None


__all__ = [
    "SourceVideo",
    "declared_frames",
    "decode",
    "ends_early",
    "frame_rate",
    "load_av",
    "open_video",
    "source_video",
]

"""Encoding one video file: H.264 through x264 into the container of the output's suffix, at
the source's time base and colour, with the source's audio packets copied as they are. The file
is written under a temporary name beside its target and renamed once whole."""

from __future__ import annotations

import os
from fractions import Fraction
from pathlib import Path
from typing import Any, Final

from ..atomic import AtomicFile, folder_descriptor
from .errors import VideoFileError

# The containers written, by the output's suffix.
CONTAINERS: Final = {".mp4": "mp4", ".m4v": "mp4", ".mov": "mov", ".mkv": "matroska"}
DEFAULT_CRF: Final = 20  # H.264 quality: 0 lossless, 23 FFmpeg's default, 51 worst
DEFAULT_PRESET: Final = "medium"  # x264's speed against size, ultrafast to veryslow
ENCODER: Final = "libx264"
# The widest and tallest frame that x264 encodes: it refuses to open for more on either side.
LARGEST_SIDE: Final = 16384
PRESETS: Final = (
    "ultrafast",
    "superfast",
    "veryfast",
    "faster",
    "fast",
    "medium",
    "slow",
    "slower",
    "veryslow",
    "placebo",
)


class VideoOutput:
    """One video being written, under a temporary name beside its target until ``commit``.
    ``start`` is the source time (seconds) of its first frame: its timestamps start at 0 from
    there, or run as the source's when it is None."""

    def __init__(
        self,
        av: Any,
        target: Path,
        size: tuple[int, int],
        source: Any,
        audio: Any,
        rate: Fraction,
        crf: int,
        preset: str,
        start: Fraction | None,
        mark: str | None = None,
    ) -> None:
        # PyAV writes the file by its name, which the writer has made new (and empty) beside
        # the target; the writer's descriptor of it flushes it to disk at the end.
        self._folder = folder_descriptor(target.parent)
        try:
            self._file = AtomicFile(
                self._folder,
                target.name,
                temporary=lambda: f".{target.name}.{os.urandom(4).hex()}{target.suffix}",
            )
        except BaseException:
            os.close(self._folder)
            raise
        name = os.path.join(target.parent, self._file.temporary)
        self.target = target
        self.start = start
        self.first_frame = self.last_frame = 0
        self._av = av
        self._last_pts: int | None = None
        try:
            self.container = av.open(name, "w", format=CONTAINERS[target.suffix.lower()])
            if mark is not None:
                self.container.metadata["comment"] = mark
            stream = self.container.add_stream(ENCODER, rate=rate)
            cc = stream.codec_context
            cc.width, cc.height = size
            cc.pix_fmt = "yuv420p"
            cc.time_base = source.time_base
            stream.time_base = source.time_base
            theirs = source.codec_context
            for tag in ("color_range", "color_primaries", "color_trc", "colorspace"):
                setattr(cc, tag, getattr(theirs, tag))
            cc.options = {"crf": str(crf), "preset": preset}
            self.video = stream
            self.audio = None
            if audio is not None:
                try:
                    self.audio = self.container.add_stream_from_template(audio)
                except (av.error.FFmpegError, ValueError):
                    raise self._audio_refused(audio, target) from None
            try:
                self.container.start_encoding()
            except (av.error.FFmpegError, ValueError) as e:
                # The encoder and the muxer start together: the video alone tells which refused.
                if audio is not None and encoder_starts(av, target.suffix, size, rate, crf, preset):
                    raise self._audio_refused(audio, target) from None
                raise VideoFileError(
                    f"the H.264 encoder ({ENCODER}) refuses a {size[0]}x{size[1]} "
                    f"video with crf {crf} and preset {preset} ({e})",
                    str(target),
                ) from None
        except BaseException:
            self.discard()
            raise
        self._time_base = source.time_base
        self._offset = 0 if start is None else round(start / source.time_base)

    @staticmethod
    def _audio_refused(audio: Any, target: Path) -> VideoFileError:
        return VideoFileError(
            f"the audio ({audio.codec_context.name}) cannot go into a {target.suffix} file: "
            f"write .mkv, or leave the audio out",
            str(target),
        )

    def encode(self, picture: Any, pts: int, number: int) -> None:
        pts -= self._offset
        if self._last_pts is not None and pts <= self._last_pts:
            pts = self._last_pts + 1  # timestamps must rise, even where the source's repeat
        self._last_pts = pts
        picture.pts = pts
        picture.time_base = self._time_base
        self.first_frame = self.first_frame or number
        self.last_frame = number
        self.container.mux(self.video.encode(picture))

    def add_audio(self, packet: Any) -> None:
        if self.audio is None:
            return
        copy = self._av.Packet(bytes(packet))
        shift = 0 if self.start is None else round(self.start / packet.time_base)
        copy.pts = None if packet.pts is None else packet.pts - shift
        copy.dts = None if packet.dts is None else packet.dts - shift
        copy.duration = packet.duration
        copy.time_base = packet.time_base
        copy.is_keyframe = packet.is_keyframe
        copy.stream = self.audio
        self.container.mux(copy)

    def close(self) -> None:
        """Flushes the encoder and closes the file (still under its temporary name)."""
        self.container.mux(self.video.encode(None))
        self.container.close()

    def discard(self) -> None:
        container = getattr(self, "container", None)
        if container is not None:
            try:
                container.close()
            except Exception:
                pass
        self._file.discard()
        self._close_folder()

    def commit(self) -> None:
        """Puts the closed file in place as ``target`` (which may have changed since)."""
        self._file.name = self.target.name
        try:
            self._file.commit()
        finally:
            self._close_folder()

    def _close_folder(self) -> None:
        folder, self._folder = self._folder, -1
        if folder >= 0:
            os.close(folder)


def encoder_starts(
    av: Any, suffix: str, size: tuple[int, int], rate: Fraction, crf: int, preset: str
) -> bool:
    """Whether the encoder starts for a video of these settings alone, in memory."""
    import io

    try:
        with av.open(io.BytesIO(), "w", format=CONTAINERS[suffix.lower()]) as container:
            stream = container.add_stream(ENCODER, rate=rate)
            stream.codec_context.width, stream.codec_context.height = size
            stream.codec_context.pix_fmt = "yuv420p"
            stream.codec_context.options = {"crf": str(crf), "preset": preset}
            container.start_encoding()
    except (av.error.FFmpegError, ValueError):
        return False
    return True


__all__ = [
    "CONTAINERS",
    "DEFAULT_CRF",
    "DEFAULT_PRESET",
    "ENCODER",
    "LARGEST_SIDE",
    "PRESETS",
    "VideoOutput",
    "encoder_starts",
]

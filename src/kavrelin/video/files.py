"""Video files in and out: a video and its people's boxes in, a reframed video out.

The video is decoded with PyAV (FFmpeg). Each decoded frame, with its boxes and whether it
starts a new shot (from its pixels, ``shots``), goes to the camera layer, which plans the
sequence while looking a bounded time ahead; the decoded frames wait in a queue until their
plans come out, so memory holds about ``look_ahead`` seconds of frames whatever the video's
length. Each frame's crop is cut from the decoded picture in its own 4:2:0 planes (no colour
conversion, so colours stay the source's), scaled to the output size and encoded with H.264
at the source's timestamps; the audio stream's packets are copied as they are. Every file is
written under a temporary name in its folder and renamed once whole, so that a failed or
interrupted run leaves nothing behind.
"""

from __future__ import annotations

import errno
import math
import os
import re
import warnings
from collections import deque
from collections.abc import Collection, Iterable, Iterator, Mapping
from dataclasses import dataclass, field
from fractions import Fraction
from pathlib import Path
from typing import Any, Final, Literal

from _kavrelin_backend import Config

from ..atomic import AtomicFile, folder_descriptor
from ..pixels import PixelRect, fit_aspect
from ..planning import DEFAULT_MAX_CROP_SIZE, DEFAULT_PADDING
from ..words import plural
from .detections import (
    DetectionsError,
    PlacedError,
    VideoDetections,
    detections_from,
    read_detections,
)
from .plans import VideoSettings, plan_video
from .shots import THUMBNAIL, ShotCuts

# The containers written, by the output's suffix.
CONTAINERS: Final = {".mp4": "mp4", ".m4v": "mp4", ".mov": "mov", ".mkv": "matroska"}
DEFAULT_CRF: Final = 20  # H.264 quality: 0 lossless, 23 FFmpeg's default, 51 worst
DEFAULT_PRESET: Final = "medium"  # x264's speed against size, ultrafast to veryslow
ENCODER: Final = "libx264"
# The widest and tallest frame that x264 encodes: it refuses to open for more on either side.
LARGEST_SIDE: Final = 16384
PRESETS: Final = ("ultrafast", "superfast", "veryfast", "faster", "fast", "medium", "slow", "slower",
                  "veryslow", "placebo")
# The filter that scales a crop to the output size: sharp when shrinking, smooth when growing.
SCALING: Final = "BICUBIC"
# Pixels of a frame, read or written (max_pixels, --max-pixels): what a picture of a photo may
# have, in ``kavrelin crop`` too.
DEFAULT_MAX_PIXELS: Final = 100_000_000
# The decoded frames that wait for their plans: at most this many, and this many bytes, however
# high a frame rate the container declares; past them the camera looks less far ahead.
MAX_WAITING_FRAMES: Final = 250
# How far the camera looks ahead unless told: far enough for the solved paths' windows.
DEFAULT_LOOK_AHEAD: Final = 5.0
MAX_WAITING_BYTES: Final = 512 * 1024 * 1024

Crops = Literal["one", "all"]


def crop_track_mark(target: Path) -> str:
    """The comment that each video of ``crops="all"`` carries: a later run for the same output
    replaces or removes only the numbered files that carry it."""
    return f"kavrelin reframe: a crop track of {target.name}"


class ReframeWarning(UserWarning):
    """Something the user should know of a reframe that still wrote its videos."""


class VideoFileError(PlacedError):
    """A video that cannot be read or written, told in one line; ``place`` names the file."""


@dataclass(frozen=True)
class ReframedVideo:
    """One video written: its path, the crop track it follows (None: the one camera) and the
    source frames it shows, numbered from 1."""

    path: Path
    crop_id: int | None
    first_frame: int
    last_frame: int


def load_av() -> Any:
    """PyAV, or an ImportError that says how to install it."""
    try:
        import av
    except ImportError:
        raise ImportError("video files need PyAV: pip install 'kavrelin[video]'") from None
    return av


def _frame_rate(stream: Any) -> Fraction:
    """The frames a second that the container gives the stream."""
    for rate in (stream.average_rate, stream.guessed_rate, stream.base_rate):
        if rate is not None and rate > 0:
            return Fraction(rate)
    raise VideoFileError("the container gives no frame rate for the video")


def _largest(aspect: float, width: int, height: int) -> PixelRect:
    """The largest rectangle of the output's aspect ratio inside the picture, centred: the
    view before any crop is known."""
    if width / height > aspect:
        w = min(width, round(height * aspect))
        x = (width - w) // 2
        return (x, 0, x + w, height)
    h = min(height, round(width / aspect))
    y = (height - h) // 2
    return (0, y, width, y + h)


def thumbnail(frame: Any) -> Any:
    """A 4:2:0 frame as the small array that shot cuts are found in: its Y, U and V planes as
    three channels, each thumbnail pixel the mean of 4 x 4 samples spread over its block. That
    costs little next to scaling the frame (which, threaded, waits on the encoder's threads),
    and the mean keeps grain from moving the histograms."""
    import numpy as np

    y, u, v = _planes(frame)
    width, height = THUMBNAIL
    # Four samples a thumbnail pixel on each axis, an even number of luma rows and columns
    # apart so that each chroma sample lies under its luma one.
    sy, sx = max(2, y.shape[0] // (4 * height)), max(2, y.shape[1] // (4 * width))
    sy, sx = sy - sy % 2, sx - sx % 2
    rows, cols = min(4 * height, y.shape[0] // sy) // 4 * 4, min(4 * width, y.shape[1] // sx) // 4 * 4
    channels = []
    for plane, step_y, step_x in ((y, sy, sx), (u, sy // 2, sx // 2), (v, sy // 2, sx // 2)):
        samples = plane[::step_y, ::step_x][:rows, :cols].astype(np.uint16)
        channels.append(samples.reshape(rows // 4, 4, cols // 4, 4).sum((1, 3)) // 16)
    return np.stack(channels, -1).astype(np.uint8)


def _planes(frame: Any) -> list[Any]:
    """The Y, U and V planes of a 4:2:0 frame as arrays (views, no copy)."""
    import numpy as np

    arrays = []
    for plane in frame.planes:
        rows = np.frombuffer(plane, np.uint8).reshape(plane.height, plane.line_size)
        arrays.append(rows[:, : plane.width])
    return arrays


def cut_picture(frame: Any, rect: PixelRect, size: tuple[int, int], full_range: bool) -> Any:
    """The picture of ``rect`` in a 4:2:0 frame, scaled to ``size``: a new 4:2:0 frame, black
    where ``rect`` reaches outside the picture. The rectangle's edges are taken to even pixels,
    outward, since a chroma sample covers two by two pixels: at most one pixel more a side."""
    import numpy as np

    av = load_av()
    # A crop of another shape than the output (its people need more of the picture than a crop
    # of the output's shape inside it shows) keeps to the picture; the output pads around it.
    x1, y1, x2, y2 = fit_aspect(rect, size[0] / size[1], frame.width, frame.height, "pad")
    x1, y1, x2, y2 = x1 - (x1 & 1), y1 - (y1 & 1), x2 + (x2 & 1), y2 + (y2 & 1)
    w, h = x2 - x1, y2 - y1
    black = (0 if full_range else 16, 128, 128)
    flat = np.empty(w * h * 3 // 2, np.uint8)
    offsets = (0, w * h, w * h * 5 // 4)
    for k, plane in enumerate(_planes(frame)):
        s = 1 if k == 0 else 2  # the plane's pixels per sample on each axis
        pw, ph = w // s, h // s
        out = flat[offsets[k]: offsets[k] + pw * ph].reshape(ph, pw)
        a, b = x1 // s, y1 // s  # where the rectangle starts, in the plane's samples
        ia, ib = max(a, 0), max(b, 0)
        ic, id_ = min(a + pw, plane.shape[1]), min(b + ph, plane.shape[0])
        if ia > a or ib > b or ic < a + pw or id_ < b + ph:
            out.fill(black[k])  # padding only where the rectangle reaches outside
        if ic > ia and id_ > ib:
            out[ib - b: id_ - b, ia - a: ic - a] = plane[ib:id_, ia:ic]
    piece = av.VideoFrame.from_ndarray(flat.reshape(h * 3 // 2, w), format="yuv420p")
    if (w, h) == size:
        return piece
    # One thread: the encoder's threads keep every core busy already, and a scaler's own
    # threads, waiting on them, made scaling slower (2.8 s against 2.1 s for 100 frames of
    # 1080p, the whole run).
    return piece.reformat(width=size[0], height=size[1], interpolation=SCALING, threads=1)


class _Output:
    """One video being written, under a temporary name beside its target until ``commit``.
    ``start`` is the source time (seconds) of its first frame: its timestamps start at 0 from
    there, or run as the source's when it is None."""

    def __init__(self, av: Any, target: Path, size: tuple[int, int], source: Any, audio: Any,
                 rate: Fraction, crf: int, preset: str, start: Fraction | None,
                 mark: str | None = None) -> None:
        # PyAV writes the file by its name, which the writer has made new (and empty) beside
        # the target; the writer's descriptor of it flushes it to disk at the end.
        self._folder = folder_descriptor(target.parent)
        try:
            self._file = AtomicFile(self._folder, target.name,
                                    temporary=lambda: f".{target.name}.{os.urandom(4).hex()}{target.suffix}")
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
                if audio is not None and _encoder_starts(av, target.suffix, size, rate, crf, preset):
                    raise self._audio_refused(audio, target) from None
                raise VideoFileError(f"the H.264 encoder ({ENCODER}) refuses a {size[0]}x{size[1]} "
                                     f"video with crf {crf} and preset {preset} ({e})",
                                     str(target)) from None
        except BaseException:
            self.discard()
            raise
        self._time_base = source.time_base
        self._offset = 0 if start is None else round(start / source.time_base)

    @staticmethod
    def _audio_refused(audio: Any, target: Path) -> VideoFileError:
        return VideoFileError(
            f"the audio ({audio.codec_context.name}) cannot go into a {target.suffix} file: "
            f"write .mkv, or leave the audio out", str(target))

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


def _encoder_starts(av: Any, suffix: str, size: tuple[int, int], rate: Fraction, crf: int,
                    preset: str) -> bool:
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


def _packet_time(packet: Any) -> Fraction:
    ts = packet.pts if packet.pts is not None else packet.dts
    return Fraction(ts) * Fraction(packet.time_base)


@dataclass
class _Writer:
    """The outputs of a run: one camera for the whole video, or one file a crop track (numbered
    in the order the tracks start), and the audio packets read but not yet written, which go to
    the outputs open when the video reaches their time."""

    av: Any
    target: Path
    crops: Crops
    size: tuple[int, int]
    source: Any
    audio: Any
    rate: Fraction
    crf: int
    preset: str
    full_range: bool
    min_frames: int = 1  # crops="all": a crop track's video of fewer frames is not written
    pending_audio: deque[Any] = field(default_factory=deque)
    open: dict[int | None, _Output] = field(default_factory=dict)
    done: list[tuple[int | None, _Output]] = field(default_factory=list)
    _last_rect: PixelRect | None = None

    def __post_init__(self) -> None:
        if self.crops == "one":
            self.open[None] = self._output(self.target, None)

    def _output(self, target: Path, start: Fraction | None) -> _Output:
        mark = crop_track_mark(self.target) if self.crops == "all" else None
        return _Output(self.av, target, self.size, self.source, self.audio, self.rate, self.crf,
                       self.preset, start, mark)

    def write(self, frame: Any, pts: int, number: int, plan: Any) -> None:
        now = Fraction(pts) * self.source.time_base
        self._audio_before(now)
        if self.crops == "one":
            rect = plan.crops[0] if plan.crops else self._last_rect
            if rect is None:
                rect = _largest(self.size[0] / self.size[1], frame.width, frame.height)
            self._last_rect = rect
            self.open[None].encode(cut_picture(frame, rect, self.size, self.full_range), pts, number)
            return
        ids = set(plan.crop_ids)
        for ident in [i for i in self.open if i not in ids]:
            self._close(ident)
        for ident, rect in zip(plan.crop_ids, plan.crops, strict=True):
            output = self.open.get(ident)
            if output is None:
                number_ = len(self.done) + len(self.open) + 1
                name = f"{self.target.stem}-{number_}{self.target.suffix}"
                output = self.open[ident] = self._output(self.target.with_name(name), now)
            output.encode(cut_picture(frame, rect, self.size, self.full_range), pts, number)

    def _audio_before(self, now: Fraction | None) -> None:
        """Writes the audio read so far that comes before ``now`` (None: all of it) to the
        outputs open now."""
        while self.pending_audio and (now is None or _packet_time(self.pending_audio[0]) < now):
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
            short = [item for item in self.done if item[1].last_frame - item[1].first_frame + 1 < self.min_frames]
            for _, output in short:
                output.discard()
            self.done = [item for item in self.done if item not in short]
            if short:
                warnings.warn(f"{plural(len(short), 'crop track')} shorter than "
                              f"{plural(self.min_frames, 'frame')} not written",
                              ReframeWarning, stacklevel=4)
        self.done.sort(key=lambda item: (item[1].first_frame, _number(item[1].target, self.target)))
        if self.crops == "all":
            # Numbered in the order the videos start, with no gaps where short ones were left out.
            for k, (_, output) in enumerate(self.done, 1):
                output.target = self.target.with_name(f"{self.target.stem}-{k}{self.target.suffix}")
        for _, output in self.done:
            output.commit()
        if self.crops == "all":
            self._remove_older({o.target.name for _, o in self.done})
        return [ReframedVideo(o.target, ident, o.first_frame, o.last_frame) for ident, o in self.done]

    def _remove_older(self, written: set[str]) -> None:
        """Removes the numbered videos of an earlier run for the same output that this run did
        not replace (it had more crop tracks), so that the folder shows only this run's. A file
        of such a name that a reframe did not write is the user's: it stays, with a warning."""
        for path in sorted(self.target.parent.iterdir()):
            if path.name in written or _number(path, self.target) is None or not path.is_file():
                continue
            if _comment(self.av, path) == crop_track_mark(self.target):
                path.unlink(missing_ok=True)
            else:
                warnings.warn(f"{path}: left as it is: its name is that of a crop track's video, "
                              f"but no reframe wrote it", ReframeWarning, stacklevel=4)

    def discard(self) -> None:
        for output in [*self.open.values(), *(o for _, o in self.done)]:
            output.discard()
        self.open.clear()
        self.done.clear()


def _number(path: Path, target: Path) -> int | None:
    """k of a crop track's video NAME-k.ext beside ``target`` NAME.ext, or None."""
    found = re.fullmatch(re.escape(target.stem) + r"-([1-9][0-9]*)" + re.escape(target.suffix), path.name)
    return int(found.group(1)) if found else None


def _comment(av: Any, path: Path) -> str | None:
    """The comment of a video's container, or None for a file that is no video."""
    try:
        with av.open(str(path), "r") as container:
            comment = container.metadata.get("comment")
    except (av.error.FFmpegError, OSError, UnicodeDecodeError):
        return None
    return comment if isinstance(comment, str) else None


def _open_video(av: Any, video: str | os.PathLike[str]) -> Any:
    name = os.fspath(video)
    try:
        return av.open(name, "r")
    except av.error.FileNotFoundError:
        raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), name) from None
    except (av.error.FFmpegError, OSError) as e:
        problem = getattr(e, "strerror", None) or str(e)
        raise VideoFileError(f"not a video that can be read ({problem})", name) from None


def reframe(
    video: str | os.PathLike[str],
    output: str | os.PathLike[str],
    *,
    size: tuple[int, int],
    detections: str | os.PathLike[str] | Iterable[Mapping[str, Any]] | None = None,
    detect: bool | str | Any = False,
    crops: Crops = "one",
    look_ahead: float | None = None,
    box_format: str | None = None,
    normalized: bool = False,
    min_score: float | None = None,
    classes: Collection[int] | None = None,
    max_crop_size: int = DEFAULT_MAX_CROP_SIZE,
    padding: int = DEFAULT_PADDING,
    config: Config | Mapping[str, Any] | None = None,
    find_cuts: bool = True,
    audio: bool = True,
    crf: int = DEFAULT_CRF,
    preset: str = DEFAULT_PRESET,
    progress: bool = False,
    min_length: float | None = None,
    max_boxes: int | None = None,
    max_pixels: int = DEFAULT_MAX_PIXELS,
    detect_every: int | float | str = 1,
    threads: int | None = None,
    **camera_settings: float,
) -> list[ReframedVideo]:
    """Reframes a video around its people and writes the result as H.264 video.

    ``detections`` are the people: a frames JSON lines file or a MOT-style text file (see
    ``kavrelin.video.detections``), or frame mappings in memory (``{"frame": 1, "boxes": [...]}``,
    frames counted from 1); with ``detect`` a detector finds them instead: ``True`` for the
    default model, a name for ``kavrelin.detect.load_detector`` ("hog", a hub name, a folder), or
    a ``Detector``, run with ``threads`` (default: the CPUs this process may use) and keeping
    boxes scored at least ``min_score``, on every ``detect_every``-th frame (or at a rate, as
    "5fps"), the frames between given boxes drawn from the detected ones around them.
    ``box_format`` (default: the file's own, xyxy for JSON lines and xywh for MOT-style text),
    ``normalized``, ``min_score`` and ``classes`` read and filter the boxes as ``plan`` does.

    The frames are planned by the camera layer at the container's frame rate, looking
    ``look_ahead`` seconds ahead (the decoded frames of that time wait in memory: at most
    ``MAX_WAITING_FRAMES`` of them and ``MAX_WAITING_BYTES``, else it looks less far, with a
    ``ReframeWarning``; by default ``DEFAULT_LOOK_AHEAD`` seconds, or as far as those bounds
    allow, without a warning), with crops
    of the aspect ratio of ``size`` (width, height: even numbers, as 4:2:0 video needs), and
    shot cuts found in the pixels unless ``find_cuts=False``. ``camera_settings`` are the camera
    layer's (``max_speed``, ``hold_time``, ...), and ``max_crop_size``, ``padding`` and ``config``
    the engine's.

    ``crops="one"`` writes ``output``: one camera, the crop that frames the most people,
    following them, at the source's timestamps, with the audio stream copied (``audio=False``
    leaves it out). ``crops="all"`` writes one video per crop track, ``NAME-1.mp4``,
    ``NAME-2.mp4``, ... beside ``output`` in the order the tracks start, each from 0 s with the
    audio of its time; a crop track shorter than ``min_length`` seconds (default: the camera's
    ``hold_time``), such as one that a short-lived grouping of noisy boxes started, is not
    written, with a ``ReframeWarning``. ``crf`` and ``preset`` are x264's. An existing file of the same name is
    replaced; with ``crops="all"``, the numbered videos that an earlier run for the same
    ``output`` wrote past this run's number are removed, and only those (each carries a mark in
    its comment): a file of such a name that carries none stays, with a ``ReframeWarning``. The files appear whole, together, at the end; a failure or an interruption
    leaves none of them, nor any temporary file. Returns what was written.

    A frame with more than ``max_boxes`` boxes (default: no limit) raises ``DetectionsError``;
    a video's frames, or ``size``, of more than ``max_pixels`` pixels are refused before any is
    decoded.

    Raises ``VideoFileError`` for a video that cannot be read (or has no video stream) and
    ``DetectionsError`` for detections that do not fit it (another frame size, frames past its
    last, a frame given twice), both ``ValueError``; ``ImportError`` without PyAV.
    """
    av = load_av()
    target = Path(output)
    _check_request(target, size, crops, detections, detect, look_ahead, crf, preset)
    what = overwritten_input(target, crops, {"the video": video, "the detections file":
                             detections if isinstance(detections, (str, os.PathLike)) else None})
    if what is not None:
        raise ValueError(f"the output {os.fspath(target)!r} is {what} itself")
    if size[0] * size[1] > max_pixels:
        raise ValueError(f"size {size[0]}x{size[1]} is {size[0] * size[1]:,} pixels a frame, more "
                         f"than the limit of {max_pixels:,} (max_pixels, --max-pixels, raises it)")
    if min_length is None:
        min_length = camera_settings.get("hold_time", VideoSettings.hold_time)
    if isinstance(min_length, bool) or not isinstance(min_length, (int, float)) or not 0 <= min_length < math.inf:
        raise ValueError(f"min_length must be a finite number of seconds, 0 or more, not {min_length!r}")
    if not target.parent.is_dir():
        raise VideoFileError("no such folder", str(target.parent))
    found: VideoDetections | None = None
    if isinstance(detections, (str, os.PathLike)):
        found = read_detections(detections, box_format=box_format)
    elif detections is not None:
        found = detections_from(detections, box_format=box_format)
    with _open_video(av, video) as source:
        if not source.streams.video:
            raise VideoFileError("no video stream", os.fspath(video))
        stream = source.streams.video[0]
        stream.codec_context.thread_type = "AUTO"
        try:
            rate = _frame_rate(stream)
        except VideoFileError as e:
            raise VideoFileError(e.problem, os.fspath(video)) from None
        width, height = stream.codec_context.width, stream.codec_context.height
        if width * height > max_pixels:
            raise VideoFileError(f"its frames of {width} x {height} are {width * height:,} pixels, "
                                 f"more than the limit of {max_pixels:,} (--max-pixels raises it)",
                                 os.fspath(video))
        look_ahead = _bounded_look_ahead(look_ahead, rate, width, height)
        if found is not None:
            found.check(width, height, frame_count=stream.frames or None, normalized=normalized,
                        min_score=min_score, classes=classes)
            if not any(f.boxes for f in found.frames.values()):
                if crops == "all":
                    raise DetectionsError("no person in any frame: there is no crop track to write "
                                          "a video of", found.source)
                x1, y1, x2, y2 = _largest(size[0] / size[1], width, height)
                warnings.warn(f"{found.source}: no person in any frame: the output is the middle "
                              f"{x2 - x1}x{y2 - y1} of the picture throughout", ReframeWarning,
                              stacklevel=2)
        expected = declared_frames(stream, rate)
        audio_in = source.streams.audio[0] if audio and source.streams.audio else None
        full_range = stream.codec_context.color_range == 2  # JPEG (full) range
        detector = _people_detector(detect, min_score, threads) if detect else None
        every = 1 if detector is None else _frames_between(detect_every, float(rate))
        waiting: deque[tuple[int, int, Any]] = deque()  # decoded frames waiting for their plans
        decoded = [0]

        def frames() -> Iterator[dict[str, Any]]:
            # A frame's scene goes on once the next frame has said whether it starts a shot.
            cuts = ShotCuts(float(rate)) if find_cuts else None
            held: dict[str, Any] | None = None
            assert writer is not None
            decoded_frames = _decode(av, source, stream, audio_in, writer.pending_audio, os.fspath(video))
            for number, (frame, boxes) in enumerate(_with_boxes(decoded_frames, detector, every), 1):
                if found is not None:
                    scene = found.scene(number, width, height)
                else:
                    scene = {"width": width, "height": height, "boxes": boxes, "frame": number}
                if max_boxes is not None and len(scene["boxes"]) > max_boxes:
                    raise DetectionsError(f"frame {number}: {len(scene['boxes'])} boxes, more than "
                                          f"the limit of {max_boxes} (--max-boxes raises it)",
                                          os.fspath(detections) if isinstance(
                                              detections, (str, os.PathLike)) else None)
                pts = frame.pts if frame.pts is not None else round((number - 1) / rate / stream.time_base)
                waiting.append((number, pts, frame))
                decoded[0] = number
                cut = cuts.push(thumbnail(frame)) if cuts is not None else None
                if held is not None:
                    yield _marked(held, cut)
                held = scene
            if held is not None:
                yield _marked(held, cuts.last() if cuts is not None else None)
            # Detections past the last frame are the detections' fault where the video is as long
            # as it says (or says nothing); where it ends early, the video is cut short (below).
            if found is not None and not _ends_early(decoded[0], expected):
                found.check_last_frame(decoded[0])

        bar = _progress_bar(stream.frames or None, progress)
        writer: _Writer | None = None
        try:
            writer = _Writer(av, target, crops, size, stream, audio_in, rate, crf, preset, full_range,
                             max(1, math.ceil(min_length * rate)))
            plans = plan_video(frames(), fps=float(rate), size=size, cameras=1 if crops == "one" else None,
                                look_ahead=look_ahead, max_crop_size=max_crop_size, padding=padding,
                                config=config, box_format=found.box_format if found else "xyxy",
                                normalized=normalized if found else False, min_score=min_score,
                                classes=classes, **camera_settings)
            for plan in plans:
                number, pts, frame = waiting.popleft()
                writer.write(frame, pts, number, plan)
                bar.update(1)
            if not decoded[0]:
                raise VideoFileError("no frame could be decoded", os.fspath(video))
            if _ends_early(decoded[0], expected):
                unused = ""
                if found is not None and found.last_frame > decoded[0]:
                    unused = (f"; the detections of frames {decoded[0] + 1} to {found.last_frame} "
                              f"are not used")
                warnings.warn(f"{os.fspath(video)}: the video ends after frame {decoded[0]}, though "
                              f"its header says {expected} frames (cut short?): the output has "
                              f"{plural(decoded[0], 'frame')}{unused}", ReframeWarning, stacklevel=2)
            return writer.finish()
        except BaseException:
            if writer is not None:
                writer.discard()
            raise
        finally:
            bar.close()


def _ends_early(decoded: int, expected: int | None) -> bool:
    """Whether a video decoded to fewer frames than its header says, by more than the frame that
    a duration's rounding may account for."""
    return expected is not None and decoded + 1 < expected


def _bounded_look_ahead(look_ahead: float | None, rate: Fraction, width: int, height: int) -> float:
    """``look_ahead``, or less where its frames would pass what may wait in memory (with a
    ``ReframeWarning``): a container may declare any frame rate. Without a ``look_ahead`` the
    default is bounded the same way but silently: a 60 fps or 4K video looking less than the
    default's seconds ahead is the default doing its job, not something the caller asked for."""
    asked = look_ahead is not None
    if look_ahead is None:
        look_ahead = DEFAULT_LOOK_AHEAD
    frame_bytes = width * height * 3 // 2  # 4:2:0
    # The camera reads ceil(look_ahead * rate) + 1 frames ahead, and one more waits for the
    # next frame to say whether it starts a shot.
    room = min(MAX_WAITING_FRAMES, MAX_WAITING_BYTES // max(1, frame_bytes)) - 2
    if math.ceil(look_ahead * rate) <= room:
        return look_ahead
    bounded = max(0, room) / float(rate)
    if not asked:
        return bounded
    warnings.warn(ReframeWarning(
        f"the camera looks {bounded:.3g} s ahead, not {look_ahead:g}: {max(0, room)} frames of "
        f"{width} x {height} at {float(rate):g} frames a second are what waits in memory"),
        stacklevel=3)
    return bounded


def _marked(scene: dict[str, Any], cut: bool | None) -> dict[str, Any]:
    """The scene marked as the first frame of a shot where its pixels say so (a "cut" that the
    detections give stays)."""
    if cut:
        scene["cut"] = True
    return scene


def overwritten_input(output: str | os.PathLike[str], crops: str,
                      inputs: Mapping[str, str | os.PathLike[str] | None]) -> str | None:
    """What an input (by its description in ``inputs``: "the video", ...) that writing
    ``output`` would write over is: the same file through any path or link, or with
    ``crops="all"`` one of the numbered videos beside ``output`` that a run replaces or removes.
    None where writing touches no input."""
    target = Path(output)
    outputs = [target]
    if crops == "all" and target.parent.is_dir():
        outputs = [p for p in target.parent.iterdir() if _number(p, target) is not None]
    for what, given in inputs.items():
        if given is None or isinstance(given, (bytes, int)):
            continue
        for written in outputs:
            try:
                if os.path.samefile(given, written):
                    return what
            except OSError:
                continue
    return None


def _check_request(target: Path, size: tuple[int, int], crops: str, detections: object, detect: object,
                   look_ahead: float | None, crf: int, preset: str) -> None:
    if target.suffix.lower() not in CONTAINERS:
        raise VideoFileError(f"writes {', '.join(CONTAINERS)} files, not {target.suffix or 'a name without suffix'}",
                             str(target))
    if (not isinstance(size, tuple) or len(size) != 2
            or not all(isinstance(v, int) and not isinstance(v, bool) and v >= 2 for v in size)):
        raise ValueError(f"size must be (width, height) in whole pixels, not {size!r}")
    if size[0] % 2 or size[1] % 2:
        raise ValueError(f"size {size[0]}x{size[1]}: H.264 in 4:2:0 needs an even width and height")
    if max(size) > LARGEST_SIDE:
        raise ValueError(f"size {size[0]}x{size[1]}: the H.264 encoder ({ENCODER}) takes frames of "
                         f"at most {LARGEST_SIDE} pixels a side, so {LARGEST_SIDE}x{LARGEST_SIDE} at most")
    if crops not in ("one", "all"):
        raise ValueError(f"crops must be 'one' or 'all', not {crops!r}")
    if (detections is None) == (not detect):
        raise ValueError("give the people's boxes (detections) or let them be found (detect), one of the two")
    if look_ahead is not None and not 0 <= look_ahead < math.inf:
        raise ValueError(f"look_ahead must be a finite number of seconds, 0 or more, not {look_ahead!r}")
    if isinstance(crf, bool) or not isinstance(crf, int) or not 0 <= crf <= 51:
        raise ValueError(f"crf must be a whole number from 0 to 51, not {crf!r}")
    if preset not in PRESETS:
        raise ValueError(f"preset must be one of {', '.join(PRESETS)}, not {preset!r}")


def _decode(av: Any, source: Any, stream: Any, audio: Any, audio_out: deque[Any], name: str) -> Iterator[Any]:
    """The video stream's frames in order; the audio stream's packets go to ``audio_out``."""
    streams = [stream] if audio is None else [stream, audio]
    try:
        for packet in source.demux(streams):
            if packet.stream is audio:
                if packet.dts is not None or packet.pts is not None:  # not the end-of-stream marker
                    audio_out.append(packet)
                continue
            for frame in packet.decode():
                # Crops are cut, and cuts found, in 4:2:0 planes: the output's own format.
                if frame.format.name not in ("yuv420p", "yuvj420p"):
                    frame = frame.reformat(format="yuv420p")
                yield frame
    except av.error.FFmpegError as e:
        raise VideoFileError(f"cannot be decoded ({e.strerror or e})", name) from None


def _progress_bar(total: int | None, shown: bool) -> Any:
    from tqdm import tqdm

    return tqdm(total=total, unit="frame", disable=not shown)


def _people_detector(detect: Any, min_score: float | None, threads: int | None) -> Any:
    if not isinstance(detect, (bool, str)):
        return detect  # a detector of the caller's
    from ..detect import load_detector

    return load_detector(detect if isinstance(detect, str) else None, min_score=min_score, threads=threads)


def _frames_between(every: int | float | str, fps: float) -> int:
    from ..detect.every import frames_between

    return frames_between(every, fps)


def _with_boxes(frames: Iterator[Any], detector: Any, every: int) -> Iterator[tuple[Any, Any]]:
    """Each frame with its detected boxes (None without a detector)."""
    if detector is None:
        return ((frame, None) for frame in frames)
    from ..detect.every import detect_every

    return detect_every(frames, detector.detect, every, detector.batch_size)


__all__ = ["DetectionsError", "ReframeWarning", "ReframedVideo", "VideoFileError", "reframe"]

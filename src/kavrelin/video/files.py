"""Video files in and out: a video and its people's boxes in, a reframed video out.

``reframe`` wires a pipeline of stages, with plain data between them. The video is read and
decoded with PyAV (FFmpeg) (``reading``); each decoded frame becomes a scene for the camera
layer, with its boxes and whether it starts a new shot (``frames``), and waits in a queue until
its plan comes out: the camera layer plans the sequence while looking a bounded time ahead, so
memory holds about ``look_ahead`` seconds of frames whatever the video's length. Each frame's
crop is cut from the decoded picture in its own 4:2:0 planes and scaled to the output size
(``cutting``), and encoded with H.264 at the source's timestamps, with the audio stream's
packets copied as they are (``encoding``), into one video, or one a crop track numbered in the
order the tracks start (``writing``, ``numbering``). Every file is written under a temporary
name in its folder and renamed once whole, so that a failed or interrupted run leaves nothing
behind.
"""

from __future__ import annotations

import math
import os
import warnings
from collections import deque
from collections.abc import Collection, Iterable, Iterator, Mapping
from fractions import Fraction
from pathlib import Path
from typing import TYPE_CHECKING, Any, Final

from _kavrelin_backend import Config

from ..planning import DEFAULT_MAX_CROP_SIZE, DEFAULT_PADDING
from ..words import plural
from .cutting import SCALING, Crops, Framing, cut_picture, largest, thumbnail
from .detections import DetectionsError, VideoDetections, detections_from, read_detections
from .encoding import CONTAINERS, DEFAULT_CRF, DEFAULT_PRESET, ENCODER, LARGEST_SIDE, PRESETS
from .errors import ReframeWarning, VideoFileError
from .frames import FrameScenes, with_boxes
from .numbering import crop_track_mark, overwritten_input
from .plans import DEFAULT_LOOK_AHEAD, VideoSettings, plan_video
from .reading import (
    SourceVideo,
    declared_frames,
    decode,
    ends_early,
    load_av,
    open_video,
    source_video,
)
from .writing import ReframedVideo, Writer

if TYPE_CHECKING:
    from threading import Event

# Pixels of a frame, read or written (max_pixels, --max-pixels): what a picture of a photo may
# have, in ``kavrelin crop`` too.
DEFAULT_MAX_PIXELS: Final = 100_000_000
# The decoded frames that wait for their plans: at most this many, and this many bytes, however
# high a frame rate the container declares; past them the camera looks less far ahead.
MAX_WAITING_FRAMES: Final = 250
MAX_WAITING_BYTES: Final = 512 * 1024 * 1024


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
    stop: Event | None = None,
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
    leaves none of them, nor any temporary file. Returns what was written. Once ``stop`` (an
    event, which another thread or a signal handler sets) is set, the run ends before its next
    frame as on Ctrl-C: nothing is left, and ``KeyboardInterrupt`` is raised.

    A frame with more than ``max_boxes`` boxes (default: no limit) raises ``DetectionsError``;
    a video's frames, or ``size``, of more than ``max_pixels`` pixels are refused before any is
    decoded.

    Raises ``VideoFileError`` for a video that cannot be read (or has no video stream) and
    ``DetectionsError`` for detections that do not fit it (another frame size, frames past its
    last, a frame given twice), both ``ValueError``; ``ImportError`` without PyAV.
    """
    av = load_av()
    target = Path(output)
    check_request(target, size, crops, detections, detect, look_ahead, crf, preset)
    boxes_file = os.fspath(detections) if isinstance(detections, (str, os.PathLike)) else None
    min_length = _checked_output(
        target,
        crops,
        size,
        max_pixels,
        min_length,
        camera_settings,
        {"the video": video, "the detections file": boxes_file},
    )
    found: VideoDetections | None = None
    if isinstance(detections, (str, os.PathLike)):
        found = read_detections(detections, box_format=box_format)
    elif detections is not None:
        found = detections_from(detections, box_format=box_format)
    name = os.fspath(video)
    with open_video(av, video) as container:
        source = source_video(container, name, max_pixels)
        look_ahead = _bounded_look_ahead(look_ahead, source.rate, source.width, source.height)
        if found is not None:
            _check_detections(found, source, crops, size, normalized, min_score, classes)
        audio_in = container.streams.audio[0] if audio and container.streams.audio else None
        detector = _people_detector(detect, min_score, threads) if detect else None
        every = 1 if detector is None else _frames_between(detect_every, float(source.rate))
        # The audio's packets, set aside by the decoder until the video reaches their time.
        audio_packets: deque[Any] = deque()
        decoded = _until(stop, decode(av, container, source.stream, audio_in, audio_packets, name))
        frames = FrameScenes(
            with_boxes(decoded, detector, every),
            width=source.width,
            height=source.height,
            rate=source.rate,
            time_base=source.stream.time_base,
            found=found,
            expected=source.declared,
            max_boxes=max_boxes,
            boxes_file=boxes_file,
            find_cuts=find_cuts,
        )
        framing = Framing(crops, size[0] / size[1])
        with _progress_bar(source.stream.frames or None, progress) as bar:
            # The writer removes what it has opened when it fails to open the rest.
            writer = Writer(
                av,
                target,
                crops,
                size,
                source.stream,
                audio_in,
                source.rate,
                crf,
                preset,
                audio_packets,
                max(1, math.ceil(min_length * source.rate)),
            )
            try:
                plans = plan_video(
                    frames,
                    fps=float(source.rate),
                    size=size,
                    cameras=1 if crops == "one" else None,
                    look_ahead=look_ahead,
                    max_crop_size=max_crop_size,
                    padding=padding,
                    config=config,
                    box_format=found.box_format if found else "xyxy",
                    normalized=normalized if found else False,
                    min_score=min_score,
                    classes=classes,
                    **camera_settings,
                )
                for plan in plans:
                    _stop_if_asked(stop)
                    frame = frames.waiting.popleft()
                    rects = framing.rects(plan, frame.picture.width, frame.picture.height)
                    writer.write(
                        [
                            (ident, cut_picture(frame.picture, rect, size, source.full_range))
                            for ident, rect in rects
                        ],
                        frame.pts,
                        frame.number,
                    )
                    bar.update(1)
                if not frames.decoded:
                    raise VideoFileError("no frame could be decoded", name)
                if ends_early(frames.decoded, source.declared):
                    _warn_cut_short(name, frames.decoded, source.declared, found)
                return writer.finish()
            except BaseException:
                writer.discard()
                raise


def _stop_if_asked(stop: Event | None) -> None:
    if stop is not None and stop.is_set():
        raise KeyboardInterrupt


def _until(stop: Event | None, frames: Iterator[Any]) -> Iterator[Any]:
    """The decoded frames, looking at ``stop`` before each: the frames that the look-ahead
    holds back are written later, and look at it again then."""
    for frame in frames:
        _stop_if_asked(stop)
        yield frame


def check_request(
    target: Path,
    size: tuple[int, int],
    crops: str,
    detections: object,
    detect: object,
    look_ahead: float | None,
    crf: int,
    preset: str,
) -> None:
    """Refuses, before any file is read, a reframe that cannot be written: the output's
    suffix (``VideoFileError``), the size, crops, the people's source, look_ahead, crf and
    preset (``ValueError``)."""
    if target.suffix.lower() not in CONTAINERS:
        raise VideoFileError(
            f"writes {', '.join(CONTAINERS)} files, not {target.suffix or 'a name without suffix'}",
            str(target),
        )
    if (
        not isinstance(size, tuple)
        or len(size) != 2
        or not all(isinstance(v, int) and not isinstance(v, bool) and v >= 2 for v in size)
    ):
        raise ValueError(f"size must be (width, height) in whole pixels, not {size!r}")
    if size[0] % 2 or size[1] % 2:
        raise ValueError(f"size {size[0]}x{size[1]}: H.264 in 4:2:0 needs an even width and height")
    if max(size) > LARGEST_SIDE:
        raise ValueError(
            f"size {size[0]}x{size[1]}: the H.264 encoder ({ENCODER}) takes frames of "
            f"at most {LARGEST_SIDE} pixels a side, so {LARGEST_SIDE}x{LARGEST_SIDE} at most"
        )
    if crops not in ("one", "all"):
        raise ValueError(f"crops must be 'one' or 'all', not {crops!r}")
    if (detections is None) == (not detect):
        raise ValueError(
            "give the people's boxes (detections) or let them be found (detect), one of the two"
        )
    if look_ahead is not None and not 0 <= look_ahead < math.inf:
        raise ValueError(
            f"look_ahead must be a finite number of seconds, 0 or more, not {look_ahead!r}"
        )
    if isinstance(crf, bool) or not isinstance(crf, int) or not 0 <= crf <= 51:
        raise ValueError(f"crf must be a whole number from 0 to 51, not {crf!r}")
    if preset not in PRESETS:
        raise ValueError(f"preset must be one of {', '.join(PRESETS)}, not {preset!r}")


def _checked_output(
    target: Path,
    crops: str,
    size: tuple[int, int],
    max_pixels: int,
    min_length: float | None,
    camera_settings: Mapping[str, float],
    inputs: Mapping[str, str | os.PathLike[str] | None],
) -> float:
    """Refuses an output that would write over an input, a size past ``max_pixels``, a bad
    ``min_length`` and a missing folder; the seconds a crop track's video needs at least."""
    what = overwritten_input(target, crops, inputs)
    if what is not None:
        raise ValueError(f"the output {os.fspath(target)!r} is {what} itself")
    if size[0] * size[1] > max_pixels:
        raise ValueError(
            f"size {size[0]}x{size[1]} is {size[0] * size[1]:,} pixels a frame, more "
            f"than the limit of {max_pixels:,} (max_pixels, --max-pixels, raises it)"
        )
    if min_length is None:
        min_length = camera_settings.get("hold_time", VideoSettings.hold_time)
    if (
        isinstance(min_length, bool)
        or not isinstance(min_length, (int, float))
        or not 0 <= min_length < math.inf
    ):
        raise ValueError(
            f"min_length must be a finite number of seconds, 0 or more, not {min_length!r}"
        )
    if not target.parent.is_dir():
        raise VideoFileError("no such folder", str(target.parent))
    return min_length


def _check_detections(
    found: VideoDetections,
    source: SourceVideo,
    crops: str,
    size: tuple[int, int],
    normalized: bool,
    min_score: float | None,
    classes: Collection[int] | None,
) -> None:
    """Refuses detections that do not fit the video, or give no one with ``crops="all"``;
    warns (at the caller of ``reframe``) where they give no one to one camera."""
    found.check(
        source.width,
        source.height,
        frame_count=source.stream.frames or None,
        normalized=normalized,
        min_score=min_score,
        classes=classes,
    )
    if not any(f.boxes for f in found.frames.values()):
        if crops == "all":
            raise DetectionsError(
                "no person in any frame: there is no crop track to write a video of", found.source
            )
        x1, y1, x2, y2 = largest(size[0] / size[1], source.width, source.height)
        warnings.warn(
            f"{found.source}: no person in any frame: the output is the middle "
            f"{x2 - x1}x{y2 - y1} of the picture throughout",
            ReframeWarning,
            stacklevel=3,
        )


def _warn_cut_short(
    name: str, decoded: int, expected: int | None, found: VideoDetections | None
) -> None:
    """Warns (at the caller of ``reframe``) of a video that ends before its header says."""
    unused = ""
    if found is not None and found.last_frame > decoded:
        unused = f"; the detections of frames {decoded + 1} to {found.last_frame} are not used"
    warnings.warn(
        f"{name}: the video ends after frame {decoded}, though its header says {expected} "
        f"frames (cut short?): the output has {plural(decoded, 'frame')}{unused}",
        ReframeWarning,
        stacklevel=3,
    )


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
    warnings.warn(
        ReframeWarning(
            f"the camera looks {bounded:.3g} s ahead, not {look_ahead:g}: {max(0, room)} frames of "
            f"{width} x {height} at {float(rate):g} frames a second are what waits in memory"
        ),
        stacklevel=3,
    )
    return bounded


def _progress_bar(total: int | None, shown: bool) -> Any:
    from tqdm import tqdm

    return tqdm(total=total, unit="frame", disable=not shown)


def _people_detector(detect: Any, min_score: float | None, threads: int | None) -> Any:
    if not isinstance(detect, (bool, str)):
        return detect  # a detector of the caller's
    from ..detect import load_detector

    return load_detector(
        detect if isinstance(detect, str) else None, min_score=min_score, threads=threads
    )


def _frames_between(every: int | float | str, fps: float) -> int:
    from ..detect.every import frames_between

    return frames_between(every, fps)


__all__ = [
    "CONTAINERS",
    "DEFAULT_CRF",
    "DEFAULT_LOOK_AHEAD",
    "DEFAULT_MAX_PIXELS",
    "DEFAULT_PRESET",
    "DetectionsError",
    "ENCODER",
    "LARGEST_SIDE",
    "MAX_WAITING_BYTES",
    "MAX_WAITING_FRAMES",
    "PRESETS",
    "ReframeWarning",
    "ReframedVideo",
    "SCALING",
    "VideoFileError",
    "check_request",
    "crop_track_mark",
    "cut_picture",
    "declared_frames",
    "load_av",
    "overwritten_input",
    "reframe",
    "thumbnail",
]

"""``kavrelin detect``: photos or a video in, their people out as scene lines (photos) or
frames JSON lines (a video), for ``plan``, ``draw``, ``crop``, ``video`` and ``reframe``."""

from __future__ import annotations

import argparse
import os
import sys
import tempfile
from pathlib import Path
from typing import IO, Any

from ..words import plural
from .common import CommandError, UsageError, progress
from .detection import VIDEO_SUFFIXES, add_detector_options, load, photos_of, scenes_of_photos
from .lines import dumps_line, one_line, quoted


def _detect_command(args: argparse.Namespace) -> int:
    videos = [name for name in args.inputs if Path(name).suffix.lower() in VIDEO_SUFFIXES]
    if videos and len(args.inputs) > 1:
        raise UsageError("give one video alone, or photos and folders of photos")
    if not videos and args.detect_every != "1":
        raise UsageError("--detect-every is for a video")
    target = Path(args.output)
    if not target.parent.is_dir():
        raise CommandError("no such folder", str(target.parent))
    photos = None if videos else photos_of(args.inputs)
    if photos == []:
        raise CommandError(
            f"no photos (.jpg, .png, .webp, ...) in {', '.join(map(quoted, args.inputs))}"
        )
    detector = load(args)
    with _replacing(target) as out:
        if videos:
            failed = _video(args, detector, videos[0], out)
        else:
            assert photos is not None
            failed = _photos(detector, photos, out)
    if failed:
        print(f"kavrelin detect: {plural(failed, 'photo')} not detected", file=sys.stderr)
    return 1 if failed else 0


def _photos(detector: Any, photos: list[tuple[Path, str]], out: IO[str]) -> int:
    failed = people = 0
    with progress(len(photos), "photo") as bar:
        for number, scene in scenes_of_photos(detector, photos):
            bar.update(1)
            if isinstance(scene, Exception):
                failed += 1
                bar.write(f"{photos[number - 1][0]}: {one_line(_problem(scene))}", file=sys.stderr)
                continue
            scene.pop("detected")
            people += len(scene["boxes"])
            out.write(dumps_line(scene) + "\n")
    print(
        f"{plural(people, 'person', 'people')} in {plural(len(photos) - failed, 'photo')}",
        file=sys.stderr,
    )
    return failed


def _video(args: argparse.Namespace, detector: Any, video: str, out: IO[str]) -> int:
    from ..detect.every import detect_every, frames_between
    from ..video.errors import VideoFileError
    from ..video.reading import decode, frame_rate, load_av, open_video

    av = load_av()
    try:
        with open_video(av, video) as source:
            if not source.streams.video:
                raise VideoFileError("no video stream", video)
            stream = source.streams.video[0]
            stream.codec_context.thread_type = "AUTO"
            every = frames_between(args.detect_every, float(frame_rate(stream)))
            frames = decode(av, source, stream, None, None, video)
            count = 0
            with progress(stream.frames or None, "frame") as bar:
                for count, (frame, boxes) in enumerate(
                    detect_every(frames, detector.detect, every, detector.batch_size), 1
                ):
                    out.write(
                        dumps_line(
                            {
                                "frame": count,
                                "width": frame.width,
                                "height": frame.height,
                                "boxes": boxes,
                            }
                        )
                        + "\n"
                    )
                    bar.update(1)
    except VideoFileError as e:
        raise CommandError(e.problem, e.place) from None
    except ValueError as e:
        raise CommandError(str(e)) from None
    if not count:
        raise CommandError("no frame could be decoded", video)
    print(f"{plural(count, 'frame')} of {quoted(video)}", file=sys.stderr)
    return 0


def _problem(e: Exception) -> str:
    if isinstance(e, OSError) and e.strerror:
        return e.strerror
    return str(e) or type(e).__name__


class _replacing:
    """A file written under a temporary name beside ``target`` and renamed over it once whole:
    a failed or interrupted run leaves the old file, never half a new one."""

    def __init__(self, target: Path) -> None:
        self.target = target

    def __enter__(self) -> IO[str]:
        fd, self.name = tempfile.mkstemp(
            dir=self.target.parent, prefix=f".{self.target.name}.", suffix=".part"
        )
        self.stream = os.fdopen(fd, "w", encoding="utf-8")
        return self.stream

    def __exit__(self, kind: object, *rest: object) -> None:
        try:
            self.stream.close()
            if kind is None:
                mask = os.umask(0)
                os.umask(mask)
                os.chmod(self.name, 0o666 & ~mask)
                os.replace(self.name, self.target)
        finally:
            if os.path.exists(self.name):
                os.unlink(self.name)


def add_parser(commands: Any) -> None:
    d = commands.add_parser(
        "detect",
        help="find the people in photos or a video",
        description="Finds the people in photos (files, or folders searched through) and writes "
        "one scene line a photo (image, width, height, boxes with scores), ready for "
        "plan, draw, crop (--images the folder) and the tuning page; or, given a "
        "video, one frames JSON line a frame, for video and reframe --detections.",
    )
    d.add_argument(
        "inputs",
        nargs="+",
        metavar="PHOTO_OR_FOLDER_OR_VIDEO",
        help="photos and folders of photos, or one video",
    )
    d.add_argument(
        "-o",
        "--output",
        required=True,
        metavar="OUT.jsonl",
        help="the scenes or frames to write; replaced, whole, at the end",
    )
    add_detector_options(d, video=True)
    d.set_defaults(run=_detect_command)

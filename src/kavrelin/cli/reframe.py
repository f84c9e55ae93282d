"""``kavrelin reframe``: a video and its people's boxes in, a reframed H.264 video out."""

from __future__ import annotations

import argparse
import math
import sys
import warnings
from pathlib import Path
from typing import Any

from ..boxes import BOX_FORMATS
from .common import (
    CommandError,
    UsageError,
    add_settings,
    class_list,
    picture_size,
    plan_options,
    positive,
)
from .detection import add_detector_options
from .lines import DEFAULT_MAX_BOXES, quoted
from .stopping import stop_requests
from .video import add_camera_options


def _reframe_command(args: argparse.Namespace) -> int:
    # PyAV and the video layer load here, not when the command line starts.
    from ..video import VideoSettings
    from ..video.detections import DetectionsError
    from ..video.files import (
        PRESETS,
        ReframeWarning,
        VideoFileError,
        check_request,
        overwritten_input,
        reframe,
    )

    camera = {
        name: getattr(args, name) for name in VideoSettings.__dataclass_fields__ if name != "fps"
    }
    engine = plan_options(args)
    if not args.detect and (args.detector or args.threads or args.detect_every != "1"):
        raise UsageError("--detector, --threads and --detect-every go with --detect")
    detect = (args.detector or True) if args.detect else False
    if args.preset not in PRESETS:
        raise UsageError(f"--preset takes one of {', '.join(PRESETS)}, not {quoted(args.preset)}")
    try:
        VideoSettings(**camera).check()
        check_request(
            Path(args.output),
            args.size,
            args.crops,
            args.detections,
            args.detect,
            args.look_ahead,
            args.crf,
            args.preset,
        )
        if args.min_length is not None and not 0 <= args.min_length < math.inf:
            raise ValueError(
                f"--min-length takes a number of seconds, 0 or more, not {args.min_length!r}"
            )
        if args.detect:  # the step's own form; a rate becomes a step once the video's is known
            from ..detect.every import frames_between

            frames_between(args.detect_every, 25.0)
    except VideoFileError as e:  # the output's suffix, named by the file
        raise UsageError(f"-o {quoted(e.place)}: {e.problem}") from None
    except ValueError as e:
        raise UsageError(str(e)) from None
    if args.size[0] * args.size[1] > args.max_pixels:
        w, h = args.size
        raise UsageError(
            f"--size {w}x{h} is {w * h:,} pixels a frame, more than the limit of "
            f"{args.max_pixels:,} (--max-pixels raises it)"
        )
    what = overwritten_input(
        args.output, args.crops, {"the video": args.video, "the detections file": args.detections}
    )
    if what is not None:
        raise UsageError(f"the output {quoted(args.output)} is {what} itself")
    with stop_requests() as stop, warnings.catch_warnings(record=True) as caught:
        try:
            warnings.simplefilter("always", ReframeWarning)
            written = reframe(
                args.video,
                args.output,
                size=args.size,
                detections=args.detections,
                detect=detect,
                crops=args.crops,
                look_ahead=args.look_ahead,
                **engine.keywords(),
                find_cuts=not args.no_cuts,
                audio=not args.no_audio,
                crf=args.crf,
                preset=args.preset,
                progress=sys.stderr.isatty(),
                min_length=args.min_length,
                max_boxes=args.max_boxes,
                max_pixels=args.max_pixels,
                detect_every=args.detect_every,
                threads=args.threads,
                stop=stop,
                **camera,
            )
        except (DetectionsError, VideoFileError) as e:
            raise CommandError(e.problem, e.place) from None
    for w in caught:
        if issubclass(w.category, ReframeWarning):
            print(f"kavrelin reframe: warning: {w.message}", file=sys.stderr)
        else:
            warnings.warn_explicit(w.message, w.category, w.filename, w.lineno)
    for video in written:
        frames = video.last_frame - video.first_frame + 1
        print(f"{video.path}: frames {video.first_frame} to {video.last_frame} ({frames} frames)")
    return 0


def add_parser(commands: Any) -> None:
    r = commands.add_parser(
        "reframe",
        help="reframe a video around its people into an H.264 video",
        description="Decodes VIDEO, plans a steady camera around the people of --detections (or "
        "of --detect), at the container's frame rate, and writes each frame's crop, "
        "scaled to --size, as H.264 with the source's timestamps and audio. The "
        "output appears whole at the end, or not at all.",
    )
    r.add_argument("video", metavar="VIDEO", help="the video file (anything FFmpeg reads)")
    found = r.add_mutually_exclusive_group(required=True)
    found.add_argument(
        "--detections",
        metavar="FILE",
        help="the people's boxes: frames JSON lines (frames counted from 1) or "
        "MOT-style text (frame, id, x, y, w, h, score, ...)",
    )
    found.add_argument(
        "--detect",
        action="store_true",
        help="find the people with a detector: facebook/detr-resnet-50 unless "
        "--detector names another (pip install 'kavrelin[torch]')",
    )
    r.add_argument(
        "--size",
        type=picture_size,
        required=True,
        metavar="WxH",
        help="the output's width and height, even numbers, such as 608x1080",
    )
    r.add_argument(
        "-o",
        "--output",
        required=True,
        metavar="OUT.mp4",
        help="the video to write (.mp4, .m4v, .mov or .mkv); replaced if it exists",
    )
    # --cameras, as in `kavrelin video`; --crops is its old spelling, still taken.
    r.add_argument(
        "--cameras",
        "--crops",
        dest="crops",
        choices=("one", "all"),
        default="one",
        help="one camera following the most people (default), or one video a crop "
        "track: OUT-1.mp4, OUT-2.mp4, ...",
    )
    r.add_argument(
        "--min-length",
        type=float,
        default=None,
        metavar="SECONDS",
        help="with --crops all, write no video of a crop track shorter than this "
        "(default: --hold-time)",
    )
    r.add_argument(
        "--look-ahead",
        type=float,
        default=None,
        metavar="SECONDS",
        help="how far ahead the camera plans; that much video waits in memory "
        "(default 8, or less where 8 seconds of frames would pass the memory bound)",
    )
    r.add_argument(
        "--box-format",
        choices=BOX_FORMATS,
        default=None,
        help="how a box's four numbers read (default: xyxy in JSON lines, xywh in MOT-style text)",
    )
    r.add_argument(
        "--normalized",
        action="store_true",
        help="boxes are fractions of the frame's width and height",
    )
    r.add_argument(
        "--min-score",
        type=float,
        metavar="X",
        help="keep the boxes scored at least X (with --detect: default 0.9 for the models)",
    )
    r.add_argument(
        "--classes", type=class_list, metavar="N,N", help="keep the boxes of these classes"
    )
    add_detector_options(r, video=True, min_score=False)
    r.add_argument(
        "--no-cuts",
        action="store_true",
        help='do not look for shot cuts in the pixels (a line\'s "cut": true still counts)',
    )
    r.add_argument("--no-audio", action="store_true", help="leave the audio out")
    r.add_argument(
        "--crf",
        type=int,
        default=20,
        metavar="N",
        help="H.264 quality, 0 (lossless) to 51 (worst); default 20",
    )
    r.add_argument(
        "--preset",
        default="medium",
        metavar="NAME",  # checked when run: see PRESETS
        help="x264's speed against file size, ultrafast to veryslow (default medium)",
    )
    # The camera's settings are those of `kavrelin video`, added once this command is used.
    r.defer(add_camera_options)
    add_settings(r)
    r.add_argument(
        "--max-boxes",
        type=positive,
        default=DEFAULT_MAX_BOXES,
        metavar="N",
        help=f"most boxes in one frame (default {DEFAULT_MAX_BOXES})",
    )
    # As crop's --max-pixels (the video layer is not loaded to build the parser).
    r.add_argument(
        "--max-pixels",
        type=positive,
        default=100_000_000,
        metavar="N",
        help="most pixels in a frame of the video or of the output (default 100,000,000)",
    )
    r.set_defaults(run=_reframe_command)

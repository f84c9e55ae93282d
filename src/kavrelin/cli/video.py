"""``kavrelin video``: the frames of videos planned with a steady virtual camera, plans only."""

from __future__ import annotations

import argparse
import math
import sys
from contextlib import closing
from typing import Any

from .. import records
from ..planning import SceneError
from ..scenes import PlanOptions
from ..sequences import HIGHEST_FPS, LOWEST_FPS, FrameGroups, good_rate, sequence_rate
from .common import (
    UsageError,
    add_box_options,
    add_limits,
    add_settings,
    picture_size,
    plan_options,
    progress,
)
from .lines import (
    OutputFile,
    check_limits,
    dumps_line,
    line_problem,
    line_text,
    loads_line,
    numbered_lines,
    open_input,
    plural,
    quoted,
    same_file,
)

MEANING = {
    "dead_zone": "share of the frame's long side that a crop's people keep inside its edges before it moves",
    "slack": "share of the long side that a crop's centre may lie sideways of its goal's before it moves",
    "vertical_slack": "share of the long side that a crop's centre may lie above or below its goal's before it moves",
    "zoom_slack": "share by which a crop may be larger than its goal before it zooms in",
    "max_speed": "shares of the long side a second that any edge may move",
    "max_step": "share of the long side that any edge may move in one frame",
    "max_acceleration": "shares of the long side a second² that any edge may speed up or slow down by",
    "hold_time": "s that a new grouping must hold before the crops follow, and that a crop "
    "framing nobody lasts",
    "tightness": "looking ahead, the cost of a crop's size against its motion",
    "confirm_time": "s for which a person must be seen before they move the camera",
    "coast_time": "s that a confirmed person is kept through misses",
}


def plan_record(
    frame: dict[str, Any], number: int, result: Any, engine: PlanOptions
) -> dict[str, Any]:
    """The line written for one frame: the frame's own fields, then the plan record with
    whole-pixel crops, the crops' ids, and whether the frame starts a shot or a crop jumped."""
    return records.plan_record(
        result.plan,
        number,
        records.scene_boxes(frame, result.plan, engine),
        records.own_fields(frame),
        crops=[list(c) for c in result.crops],
        crop_ids=list(result.crop_ids),
        cut=result.cut,
        snap=result.snap,
    )


def _rate(args: argparse.Namespace, name: str, frames: list[dict[str, Any]]) -> float:
    """The frame rate of a sequence, with a warning where --fps overrides the lines' own."""
    fps, overridden = sequence_rate(args.fps, frames)
    if overridden is not None:
        print(
            f"kavrelin video: warning: sequence {name}: --fps {args.fps:g} overrides the lines' "
            f"fps {overridden:g}",
            file=sys.stderr,
        )
    return fps


def _video_command(args: argparse.Namespace) -> int:
    """Reads frames (scene lines with "sequence" and "frame"), groups them by sequence in order
    of first appearance, orders each by frame and writes its plans, one a line."""
    from ..video import VideoSettings, plan_video
    from ..video.plans import DEFAULT_LOOK_AHEAD

    names = [n for n in VideoSettings.__dataclass_fields__ if n != "fps"]
    settings = {name: getattr(args, name) for name in names}
    engine = plan_options(args)
    try:
        VideoSettings(**settings).check()
        if args.fps is not None and not good_rate(args.fps):
            raise ValueError(
                f"--fps takes a number of frames a second from {LOWEST_FPS:g} to "
                f"{HIGHEST_FPS:g}, not {args.fps!r}"
            )
        look_ahead = DEFAULT_LOOK_AHEAD if args.look_ahead is None else args.look_ahead
        if not 0 <= look_ahead < math.inf:
            raise ValueError(f"--look-ahead takes a number of seconds, not {look_ahead!r}")
    except ValueError as e:
        raise UsageError(str(e)) from None
    if (
        args.output not in (None, "-")
        and args.frames not in (None, "-")
        and same_file(args.frames, args.output)
    ):
        raise UsageError(f"the output {quoted(args.output)} is the frames file itself")
    source = open_input(args.frames, "FRAMES.jsonl")
    name = "<stdin>" if source is sys.stdin.buffer else args.frames
    with closing(source):
        numbered = [
            (n, text)
            for n, text in numbered_lines(source, args.max_line_bytes)
            if not isinstance(text, str) or text.strip()
        ]
    failed = 0
    groups = FrameGroups(engine)
    for number, text in numbered:
        try:
            frame = loads_line(line_text(text, args.max_line_bytes))
            check_limits(frame, args.max_boxes)
            groups.add(number, frame)
        except Exception as e:
            failed += 1
            print(f"{name}:{number}: {line_problem(e)}", file=sys.stderr)
    output = None if args.output in (None, "-") else OutputFile(args.output)
    out = sys.stdout if output is None else output.stream
    written = 0
    complete = False  # every sequence done, or Ctrl-C: what was planned is written
    try:
        with progress(len(numbered) - failed, unit="frame") as bar:
            for key, items in groups.ordered():
                scenes = [frame for _, _, frame in items]
                try:
                    fps = _rate(args, key, scenes)
                except SceneError as e:
                    failed += len(items)
                    print(f"{name}:{items[0][1]}: {e}", file=sys.stderr)
                    continue
                try:
                    plans = plan_video(
                        scenes,
                        fps=fps,
                        size=args.size,
                        cameras=args.cameras,
                        look_ahead=look_ahead,
                        **engine.keywords(),
                        **settings,
                    )
                    lines = [
                        dumps_line(plan_record(frame, number, result, engine))
                        for (_, number, frame), result in zip(items, plans, strict=True)
                    ]
                except Exception as e:  # the sequence's lines fail, and the others go on
                    failed += len(items)
                    for _, number, _ in items:
                        print(f"{name}:{number}: {line_problem(e)}", file=sys.stderr)
                    continue
                for line in lines:
                    out.write(line + "\n")
                    bar.update(1)
                written += len(lines)
        complete = True
    except KeyboardInterrupt:
        complete = True
        raise
    finally:
        if output is not None:
            # A failed run, or one in which every line failed, leaves the old file as it was.
            output.close(keep=complete and (written > 0 or not failed))
    if failed:
        print(f"kavrelin video: {plural(failed, 'line')} not planned", file=sys.stderr)
    return 1 if failed else 0


def _cameras(text: str) -> int | None:
    # one or all, as `kavrelin reframe --cameras` takes; 1 is the old spelling of one.
    if text == "all":
        return None
    if text in ("one", "1"):
        return 1
    raise argparse.ArgumentTypeError(f"takes one or all, not {text!r}")


def add_parser(commands: Any) -> None:
    v = commands.add_parser(
        "video",
        help="plan the frames of videos with a steady virtual camera",
        description='Reads frames (scene lines, with "sequence" and "frame", optionally '
        '"ids" and "cut"), plans each sequence in frame order and writes one '
        "plan a line: the frame's own fields, whole-pixel crops, crop_ids, cut and "
        "snap.",
    )
    v.add_argument(
        "frames",
        nargs="?",
        metavar="FRAMES.jsonl",
        help="input file, or - for standard input (the default where it is not a terminal)",
    )
    v.add_argument(
        "-o", "--output", metavar="PLANS.jsonl", help="output file (default: standard output)"
    )
    v.add_argument(
        "--fps",
        type=float,
        metavar="F",
        help="frames a second (required unless the lines carry an fps field)",
    )
    v.add_argument(
        "--size",
        type=picture_size,
        metavar="WxH",
        help="the output's size: every crop gets its aspect ratio",
    )
    v.add_argument(
        "--cameras",
        type=_cameras,
        default=None,
        metavar="one|all",
        help="one: one crop, following the most people; all (default): as many as needed",
    )
    v.add_argument(
        "--look-ahead",
        type=float,
        default=None,
        metavar="SECONDS",
        help="how far ahead the camera plans: who each crop follows, and its path (default 8)",
    )
    add_settings(v)
    add_box_options(v)
    add_limits(v)
    v.defer(add_camera_options)
    v.set_defaults(run=_video_command)


def add_camera_options(v: argparse.ArgumentParser) -> None:
    # The camera's settings and their defaults come from kavrelin.video, loaded only once this
    # command is parsed or its help shown.
    from ..video import VideoSettings

    for field_name, field in VideoSettings.__dataclass_fields__.items():
        if field_name == "fps":
            continue
        kind = int if isinstance(field.default, int) else float
        v.add_argument(
            "--" + field_name.replace("_", "-"),
            type=kind,
            default=field.default,
            metavar="N",
            help=f"{MEANING[field_name]} (default {field.default:g})",
        )

"""``kavrelin video``: the frames of videos planned with crops that hold still."""

from __future__ import annotations

import argparse
import json
import sys
from contextlib import closing
from typing import Any

from ..batch import scene_job
from ..planning import SceneError
from .common import _add_settings, _progress, _settings
from .lines import numbered_lines


def _video_command(args: argparse.Namespace) -> int:
    """Reads frames (scene lines with "sequence" and "frame"), groups them by sequence in order
    of first appearance, orders each by frame and writes its stabilised plans, one a line."""
    from ..video import VideoSettings, plan_video_ids

    settings = {name: getattr(args, name) for name in VideoSettings.__dataclass_fields__}
    engine = _settings(args)
    try:
        VideoSettings(**settings).check()
        if not 0 <= args.look_ahead < float("inf"):
            raise ValueError(f"--look-ahead takes a number of seconds, not {args.look_ahead!r}")
    except ValueError as e:
        print(f"kavrelin video: {e}", file=sys.stderr)
        return 1
    source = sys.stdin.buffer if args.frames == "-" else open(args.frames, "rb")
    with closing(source):
        lines = [(n, text) for n, text in numbered_lines(source) if text is None or text.strip()]
    out = sys.stdout if args.output in (None, "-") else open(args.output, "w", encoding="utf-8")
    failed = 0
    sequences: dict[str, list[tuple[float, int, dict[str, Any]]]] = {}
    for number, text in lines:
        if text is None:
            failed += 1
            print(f"{args.frames}:{number}: not UTF-8 text", file=sys.stderr)
            continue
        try:
            frame = json.loads(text)
            scene_job(frame, **engine, doubts_found=[])  # refuses a bad line here, with its number
            key = json.dumps(frame.get("sequence"), sort_keys=True)
            order = frame.get("frame", number)
            if isinstance(order, bool) or not isinstance(order, (int, float)):
                raise SceneError(f"frame must be a number, not {order!r}")
        except json.JSONDecodeError as e:
            failed += 1
            print(f"{args.frames}:{number}: not JSON: {e.msg}", file=sys.stderr)
            continue
        except SceneError as e:
            failed += 1
            print(f"{args.frames}:{number}: {e}", file=sys.stderr)
            continue
        sequences.setdefault(key, []).append((float(order), number, frame))
    try:
        with _progress(len(lines) - failed) as bar:
            for frames in sequences.values():
                frames.sort(key=lambda item: (item[0], item[1]))
                scenes = [frame for _, _, frame in frames]
                plans = plan_video_ids(scenes, look_ahead=args.look_ahead, **engine, **settings)
                for (_, number, frame), (result, ids) in zip(frames, plans):
                    record = {**frame, "line": number, **result.to_dict(), "crop_ids": list(ids)}
                    out.write(json.dumps(record) + "\n")
                    bar.update(1)
    finally:
        if out is not sys.stdout:
            out.close()
    if failed:
        print(f"{failed} line(s) not planned", file=sys.stderr)
    return 1 if failed else 0


def add_parser(commands: Any) -> None:
    v = commands.add_parser(
        "video", help="plan the frames of videos with crops that hold still",
        description="Reads frames (scene lines, with \"sequence\" and \"frame\"), plans each "
                    "sequence in frame order with stabilised crops and writes one plan a line, "
                    "with the frame's own fields and the identities of its crops (crop_ids).")
    v.add_argument("frames", nargs="?", default="-", metavar="FRAMES.jsonl",
                   help="input file, or - for standard input (the default)")
    v.add_argument("-o", "--output", metavar="PLANS.jsonl", help="output file (default: standard output)")
    v.add_argument("--look-ahead", type=float, default=1.0, metavar="SECONDS",
                   help="how far ahead crops may prepare their moves (default 1)")
    _add_settings(v)
    v.defer(_add_stabiliser_options)
    v.set_defaults(run=_video_command)


def _add_stabiliser_options(v: argparse.ArgumentParser) -> None:
    from ..video import VideoSettings

    meaning = {
        "fps": "frames a second of the video",
        "dead_zone": "px that a crop's people keep inside its edges before it moves",
        "slack": "px that a left or right edge may lie outside the engine's crop before it closes in",
        "vertical_slack": "px that a top or bottom edge may lie outside the engine's crop, held "
                          "to the padded people, before it closes in",
        "max_speed": "px/s that an edge may move",
        "max_acceleration": "px/s² that an edge may speed up or slow down by",
        "hold_time": "s that a new grouping of the people must hold before the crops follow",
        "cut_threshold": "share of the people who carry over from the frame before, below "
                         "which a frame starts afresh",
    }
    for name, field in VideoSettings.__dataclass_fields__.items():
        v.add_argument("--" + name.replace("_", "-"), type=float, default=field.default,
                       metavar="N", help=f"{meaning[name]} (default {field.default:g})")


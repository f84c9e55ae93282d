"""The ``kavrelin`` command line: plan batches of scenes, draw a plan, show the samples."""

from __future__ import annotations

import argparse
import json
import os
import sys
from collections.abc import Sequence
from contextlib import closing
from functools import partial
from pathlib import Path
from typing import IO, Any, NamedTuple

from .batch import ordered_map, plan_job, scene_job
from .drawing import LABEL_CHOICES, draw
from .planning import (
    CONFIG_FIELDS,
    DEFAULT_MAX_CROP_SIZE,
    DEFAULT_PADDING,
    Rect,
    SceneError,
    plan,
)
from .samples import SAMPLES

TRUE_WORDS = {"true", "yes", "on", "1"}
FALSE_WORDS = {"false", "no", "off", "0"}


def config_setting(text: str) -> tuple[str, Any]:
    """FIELD=VALUE of --set, checked as a Config field."""
    name, sep, value = text.partition("=")
    if not sep:
        raise argparse.ArgumentTypeError(f"{text!r} is not FIELD=VALUE")
    if name not in CONFIG_FIELDS:
        raise argparse.ArgumentTypeError(
            f"unknown Config field {name!r}; valid fields: {', '.join(CONFIG_FIELDS)}"
        )
    if name == "enable_aspect_ratio_fix":
        if value.lower() in TRUE_WORDS:
            return name, True
        if value.lower() in FALSE_WORDS:
            return name, False
        raise argparse.ArgumentTypeError(f"{name} takes true or false, not {value!r}")
    try:
        return name, float(value)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{name} takes a number, not {value!r}") from None


def _settings(args: argparse.Namespace) -> dict[str, Any]:
    return {"max_crop_size": args.max_crop_size, "padding": args.padding,
            "config": dict(args.set or [])}


def _progress(total: int | None) -> Any:
    from tqdm import tqdm

    # No monitor thread: worker processes then start by the quick fork (see batch).
    tqdm.monitor_interval = 0
    return tqdm(total=total, unit="scene", file=sys.stderr, disable=not sys.stderr.isatty())


def _count_lines(path: Path) -> int:
    with path.open("rb") as f:
        return sum(1 for line in f if line.strip())


class LineResult(NamedTuple):
    number: int
    record: str | None  # the plan as a JSON line
    error: str | None  # or why the line could not be planned


def plan_line(settings: dict[str, Any], item: tuple[int, str]) -> LineResult:
    """Parses, checks and plans one input line; runs in a worker."""
    number, text = item
    try:
        job = scene_job(json.loads(text), **settings)
    except json.JSONDecodeError as e:
        return LineResult(number, None, f"not JSON: {e.msg}")
    except SceneError as e:
        return LineResult(number, None, str(e))
    record = {"line": number, **plan_job(job).to_dict()}
    return LineResult(number, json.dumps(record, allow_nan=False), None)


def _plan_command(args: argparse.Namespace) -> int:
    source: IO[str] = sys.stdin
    out: IO[str] = sys.stdout
    total = None
    try:
        if args.scenes != "-":
            path = Path(args.scenes)
            source, total = path.open(encoding="utf-8"), _count_lines(path)
        if args.output not in (None, "-"):
            out = open(args.output, "w", encoding="utf-8")
    except OSError as e:
        print(f"kavrelin plan: {e}", file=sys.stderr)
        return 2
    lines = ((n, text) for n, text in enumerate(source, start=1) if text.strip())
    failed = 0
    results = ordered_map(partial(plan_line, _settings(args)), lines, workers=args.jobs,
                          chunk_size=64)
    try:
        with _progress(total) as bar, closing(results):
            # Each plan is written as soon as it and those before it are done, so an
            # interrupted run keeps everything planned so far.
            for result in results:
                bar.update(1)
                if result.record is None:
                    failed += 1
                    # Through the bar, which clears itself around the message.
                    bar.write(f"{args.scenes}:{result.number}: {result.error}", file=sys.stderr)
                    if args.on_error == "stop":
                        break
                    continue
                out.write(result.record + "\n")
                out.flush()
    finally:
        if out is not sys.stdout:
            out.close()
        if source is not sys.stdin:
            source.close()
    if failed:
        print(f"{failed} line(s) not planned", file=sys.stderr)
    return 1 if failed else 0


def _draw_command(args: argparse.Namespace) -> int:
    try:
        scene = json.loads(Path(args.scene).read_text(encoding="utf-8"))
        job = scene_job(scene, **_settings(args))
        result = plan_job(job)
        draw(result, job[2], args.output, image=args.image, labels=args.labels)
    except (OSError, ValueError, ImportError) as e:
        print(f"kavrelin draw: {e}", file=sys.stderr)
        return 1
    print(f"{args.output}: {len(result.crops)} crop(s), {len(result.left_out)} left out")
    return 0


def _fmt(rect: Rect) -> str:
    return "(" + ", ".join(f"{v:g}" for v in rect) + ")"


def _demo_command(args: argparse.Namespace) -> int:
    out_dir = Path(args.output)
    out_dir.mkdir(parents=True, exist_ok=True)
    for scene in SAMPLES:
        result = plan(scene.boxes, scene.width, scene.height, max_crop_size=args.max_crop_size,
                      padding=args.padding, config=dict(args.set or []))
        picture = out_dir / f"{scene.name}.svg"
        draw(result, scene.boxes, picture, labels=args.labels)
        print(f"{scene.name}  {scene.width} x {scene.height}: {scene.note}")
        print(f"  {'person':<8}{'box':<28}in crop")
        for i, box in enumerate(scene.boxes):
            crops = ", ".join(str(k + 1) for k, m in enumerate(result.members) if i in m)
            reasons = [o.reason for o in result.left_out if o.index == i]
            print(f"  {i:<8}{_fmt(box):<28}{crops or 'none: ' + reasons[0]}")
        for k, crop in enumerate(result.crops):
            x1, y1, x2, y2 = crop
            print(f"  crop {k + 1}: {_fmt(crop)}  {x2 - x1:g} x {y2 - y1:g}")
        print(f"  picture: {picture}\n")
    return 0


def _add_settings(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--max-crop-size", type=int, default=DEFAULT_MAX_CROP_SIZE, metavar="N",
                        help=f"largest crop width and height (default {DEFAULT_MAX_CROP_SIZE})")
    parser.add_argument("--padding", type=int, default=DEFAULT_PADDING, metavar="N",
                        help=f"margin around each person (default {DEFAULT_PADDING})")
    parser.add_argument("--set", type=config_setting, action="append", metavar="FIELD=VALUE",
                        help=f"a Config field: {', '.join(CONFIG_FIELDS)}")


def _add_labels(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--labels", choices=LABEL_CHOICES, default="all",
                        help="label crops and people (all, the default), only crops, or nothing; "
                             "a person's label is shown where it fits")


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="kavrelin", description="Plan image crops around people.")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    p = commands.add_parser(
        "plan", help="plan scenes, one JSON object a line, into plans, one a line",
        description="Reads scenes (JSON lines with width, height, boxes and optionally their own "
                    "max_crop_size, padding and config) and writes one plan a line, in input "
                    "order, each with the number of its input line.")
    p.add_argument("scenes", nargs="?", default="-", metavar="SCENES.jsonl",
                   help="input file, or - for standard input (the default)")
    p.add_argument("-o", "--output", metavar="CROPS.jsonl", help="output file (default: standard output)")
    p.add_argument("--jobs", type=int, default=1, metavar="N",
                   help="worker processes (default 1: plan in this process; 0: one per core)")
    p.add_argument("--on-error", choices=("skip", "stop"), default="skip",
                   help="after a line that cannot be planned: go on with the next (default) or stop")
    _add_settings(p)
    p.set_defaults(run=_plan_command)

    d = commands.add_parser("draw", help="plan one scene and draw it as SVG, PNG or JPEG")
    d.add_argument("scene", metavar="SCENE.json")
    d.add_argument("--image", metavar="PHOTO", help="photo to draw over")
    d.add_argument("-o", "--output", required=True, metavar="OUT.svg|OUT.png")
    _add_labels(d)
    _add_settings(d)
    d.set_defaults(run=_draw_command)

    m = commands.add_parser("demo", help="plan the built-in sample scenes, print and draw them")
    m.add_argument("-o", "--output", default="kavrelin-demo", metavar="DIR",
                   help="where the pictures go (default ./kavrelin-demo)")
    _add_labels(m)
    _add_settings(m)
    m.set_defaults(run=_demo_command)
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    if getattr(args, "jobs", 1) == 0:
        args.jobs = None
    elif getattr(args, "jobs", 1) < 0:
        parser.error("--jobs takes 0 or more")
    try:
        return int(args.run(args))
    except BrokenPipeError:
        # The reader went away (`kavrelin demo | head`): stop quietly, and keep Python from
        # failing again when it flushes standard output at exit.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1


if __name__ == "__main__":
    sys.exit(main())

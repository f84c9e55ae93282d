"""Plants single faults in the video layer, one at a time, and checks that the video tests notice.

    .venv/bin/python scripts/mutate_video.py [--only NAME] [--list] [--check]

Each fault is one textual change to one module of ``kavrelin.video`` (a flipped comparison, a
dropped guard, a constant off by a little, a rule skipped). The installed package is copied
into a temporary folder, the fault planted in the copy, and ``tests/test_video.py`` and
``tests/test_video_rules.py`` run against it (for the faults of video files, ``files.py`` and the
stages it wires, ``tests/test_reframe.py`` and the other tests that write videos); the checkout and the installed package are never changed. It lists the faults that no
test notices and the share caught. A fault whose text is not found once (in any layout of its
whitespace) is reported as stale; --check only looks for each fault's text in the checkout's
modules, and runs no test.
"""

from __future__ import annotations

import argparse
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

import kavrelin
from mutants import AnchorError, check_anchors, plant

ROOT = pathlib.Path(__file__).resolve().parents[1]

# The tests that each fault is tried against, unless its row names others.
VIDEO_TESTS = ("tests/test_video.py", "tests/test_video_rules.py")
REFRAME_TESTS = (
    "tests/test_reframe.py",
    "tests/test_paths.py",
    "tests/test_option_bounds.py",
    "tests/test_written_files.py",
)
# The stages of reading and writing video files, whose share caught is told apart.
FILE_MODULES = (
    "files.py",
    "reading.py",
    "frames.py",
    "cutting.py",
    "encoding.py",
    "writing.py",
    "numbering.py",
)

# (name, module, text, replacement[, tests])
FAULTS = [
    (
        "confirm-at-once",
        "tracks.py",
        "(first or index - track.first + 1 >= self.confirm_frames)",
        "(True)",
    ),
    (
        "no-coasting",
        "tracks.py",
        "index - track.last > self.coast_frames",
        "index - track.last > 0",
    ),
    (
        "no-prediction",
        "tracks.py",
        "return (x1 + dx * gap, y1 + dy * gap, x2 + dx * gap, y2 + dy * gap)",
        "return (x1, y1, x2, y2)",
    ),
    (
        "ids-ignored",
        "tracks.py",
        "if ids is not None:\n            assigned",
        "if False:\n            assigned",
    ),
    (
        "cut-on-dropout",
        "tracks.py",
        "again and len(again) >= self.cut_share * people",
        "len(again) >= 0",
    ),
    (
        "cut-on-half",
        "tracks.py",
        "if went_on < self.cut_share * len(old)",
        "if went_on <= self.cut_share * len(old)",
    ),
    ("cut-never", "tracks.py", "before.cut = True", "before.cut = False"),
    (
        "tentative-coasts",
        "tracks.py",
        "index - track.first + 1 - track.hits > self.misses if track.confirmed_at is None",
        "index - track.last > self.coast_frames if track.confirmed_at is None",
    ),
    (
        "hold-one-frame",
        "camera.py",
        "self.hold = max(1, round(settings.hold_time * fps))",
        "self.hold = 1",
    ),
    (
        "no-dead-zone",
        "camera.py",
        "crowded_x = (soon[0] < x1 + dz and x1 > 0)",
        "crowded_x = True or (soon[0] < x1 + dz and x1 > 0)",
    ),
    # (The desired velocity left above the speed limit is equivalent now: the step is cut back
    # to the limit after it, where a crop grows against the image's edge.)
    (
        "acceleration-unscaled",
        "camera.py",
        "change = [c * self.accel / norm for c in change]",
        "pass",
    ),
    (
        "no-snap-flag",
        "camera.py",
        "            track.shape = containing(track.shape, need, self.aspect, view.width, view.height)\n        return True",
        "            track.shape = containing(track.shape, need, self.aspect, view.width, view.height)\n        return False",
    ),
    (
        "nobody-cut-skipped",
        "camera.py",
        "if need is None or holds(self._pixels(track, view), need):",
        "if True:",
    ),
    (
        "empty-crops-stay",
        "camera.py",
        "if track.empty_frames < (0 if gone else self.hold):",
        "if True:",
    ),
    (
        "gone-crops-wait",
        "camera.py",
        "if track.empty_frames < (0 if gone else self.hold):",
        "if track.empty_frames < self.hold:",
    ),
    (
        "aspect-dropped",
        "camera.py",
        "pw = min(max(1, round(ph * aspect)) if aspect is not None else max(1, round(w)), width)",
        "pw = min(max(1, round(w)), width)",
    ),
    # (A crop's start left unclamped is equivalent now: every shape lies inside the image, and
    # one within half a pixel of its edge keeps to it.)
    (
        "edge-left-by-rounding",
        "camera.py",
        "    if centre + size / 2 >= extent - EDGE_SNAP:\n        start = extent - whole\n    elif",
        "    if False:\n        pass\n    elif",
    ),
    (
        "no-split",
        "camera.py",
        "if track.leaving or self._fits(track.people, view, future):",
        "if True:",
    ),
    (
        "fits-whole-way",
        "camera.py",
        "extent = self._extent(people, v, ())\n            if extent",
        "extent = self._extent(people, view, future)\n            if extent",
    ),
    (
        "no-lead",
        "camera.py",
        "lead = self._lead(track, view, future, kept_elsewhere, arrivals)",
        "lead = None",
    ),
    (
        "no-merge-held",
        "camera.py",
        "        self._merge_held(view, future, MEET_SHARE if self.looks_ahead else HOLD_SHARE)\n",
        "",
    ),
    ("away-forgotten", "camera.py", "track.away &= coming", "track.away = set()"),
    (
        "settle-anywhere",
        "camera.py",
        "elif all(abs(goal[k] - track.shape[k]) < self.settle for k in ks):",
        "elif True:",
    ),
    (
        "room-around-future",
        "camera.py",
        "        goal = union(goal, soon)\n",
        "        goal = union(goal, soon and (soon[0] - 32, soon[1] - 32, soon[2] + 32, soon[3] + 32))\n",
    ),
    (
        "keeper-grows",
        "camera.py",
        "if holds(r, box) and self._holdable(",
        "if holds(r, box) or self._holdable(",
    ),
    (
        "cut-ignored",
        "camera.py",
        "        if view.cut:\n            self.recent.clear()",
        "        if False:\n            self.recent.clear()",
    ),
    (
        "no-hand-over",
        "camera.py",
        "                if holder is not track:\n                    holder.keeps.add(ident)",
        "                pass",
    ),
    ("merge-at-once", "camera.py", "if track.same_shot_frames < self.hold:", "if False:"),
    ("hold-share-low", "camera.py", "HOLD_SHARE: Final = 0.75", "HOLD_SHARE: Final = 0.2"),
    (
        "engine-uncapped",
        "plans.py",
        "max_crop_size = min(max_crop_size, max(1, math.floor(fitting)))",
        "pass",
    ),
    (
        "look-ahead-unbounded",
        "plans.py",
        "if len(self.stepped) <= size and not done:",
        "if len(self.stepped) <= size + 4 and not done:",
    ),
    ("late-cut-lost", "plans.py", "if late and not view.cut:", "if False:"),
    (
        "caller-cut-ignored",
        "plans.py",
        "fresh = cut or shape != self._shape",
        "fresh = shape != self._shape",
    ),
    (
        "members-by-first-crop",
        "plans.py",
        "owner[i] = min(holding, key=lambda k: (areas[k], k))",
        "owner[i] = holding[0]",
    ),
    (
        "confirmation-forgotten",
        "tracks.py",
        "horizon = index - self.keep_frames - self.coast_frames - 1",
        "horizon = index - self.coast_frames - 1",
    ),
    ("one-camera-flicks", "plans.py", "if self._better_frames >= self.camera.hold:", "if True:"),
    (
        "confirmed-live-early",
        "plans.py",
        "known = frame.index + len(future) if self.camera.looks_ahead else frame.index",
        "known = frame.index + 5",
    ),
    # The tracker's confirmation by time, and its timing rules.
    (
        "confirm-a-frame-early",
        "tracks.py",
        "index - track.first + 1 >= self.confirm_frames",
        "index - track.first + 2 >= self.confirm_frames",
    ),
    (
        "flicker-survives",
        "tracks.py",
        "index - track.first + 1 - track.hits > self.misses",
        "index - track.last > self.misses",
    ),
    ("gap-ignored", "tracks.py", "gap = max(1, index - track.last)", "gap = 1"),
    (
        "confirm-no-misses",
        "plans.py",
        "return frames, math.floor(MISSES_ALLOWED * frames)",
        "return frames, 0",
    ),
    (
        "confirm-frames-unbounded",
        "plans.py",
        "frames = max(MIN_CONFIRM_FRAMES, round(self.confirm_time * self.fps))",
        "frames = round(self.confirm_time * self.fps)",
    ),
    # The camera's units and live rules.
    (
        "unit-short-side",
        "camera.py",
        "unit = float(max(width, height))",
        "unit = float(min(width, height))",
    ),
    (
        "step-cap-ignored",
        "camera.py",
        "self.speed = min(s.max_speed / fps, s.max_step) * unit",
        "self.speed = s.max_speed / fps * unit",
    ),
    ("growth-at-border-unclipped", "camera.py", "if edge_norm(moved) > self.speed:", "if False:"),
    (
        "kept-people-not-followed",
        "camera.py",
        "track.moving[0] |= theirs[0] < x1 or theirs[2] > x2",
        "track.moving[0] |= False",
    ),
    (
        "live-margin-dropped",
        "camera.py",
        "goal = self._goal(track, view, need, soon, 1.5 * self.dead_zone)",
        "goal = self._goal(track, view, need, soon)",
    ),
    # (A crop larger than the image kept so in _place is equivalent: pixels() has cut its whole-
    # pixel size to the image's before placing it.)
    ("no-edge-snap", "camera.py", "EDGE_SNAP: Final = 0.5", "EDGE_SNAP: Final = 0.0"),
    (
        "window-short-side",
        "camera.py",
        "coming = [view, *future]\n",
        "coming = [view, *future][: self.hold]\n",
    ),
    (
        "hold-truncated",
        "camera.py",
        "self.hold = max(1, round(settings.hold_time * fps))",
        "self.hold = max(1, int(settings.hold_time * fps))",
    ),
    ("one-camera-snap-early", "plans.py", "> self.camera.speed + 1)", "> self.camera.speed)"),
    (
        "one-camera-switch-a-snap",
        "plans.py",
        "return (shown,), (ids[chosen],), jumped, view.cut or switched",
        "return (shown,), (ids[chosen],), jumped or switched, view.cut",
    ),
    # The grouping over the look-ahead.
    (
        "no-regroup",
        "camera.py",
        "self._take_in(view, following)\n            self._regroup(view, future, PART_SHARE)\n",
        "self._take_in(view, following)\n            pass\n",
    ),
    ("part-share-low", "camera.py", "PART_SHARE: Final = 0.9", "PART_SHARE: Final = 0.3"),
    ("meet-share-low", "camera.py", "MEET_SHARE: Final = 1.0", "MEET_SHARE: Final = 0.5"),
    (
        "parts-by-one-frame",
        "camera.py",
        "if apart < share * both or apart < least:",
        "if apart < 1:",
    ),
    (
        "no-start-grouping",
        "camera.py",
        "                self._start_grouping(view, future)\n",
        "                pass\n",
    ),
    (
        "start-arrivals-skipped",
        "camera.py",
        "for later in future[: max(1, round(START_ARRIVALS * self.settings.fps))]:",
        "for later in future[:0]:",
    ),
    ("grouping-ahead-short", "plans.py", "GROUPING_AHEAD = 4.0", "GROUPING_AHEAD = 1.0"),
    (
        "same-shot-into-nobody",
        "camera.py",
        "or other.goal is None or not other.people:",
        "or other.goal is None:",
    ),
    (
        "gone-while-framing-stays",
        "camera.py",
        "if track.empty_frames < (0 if gone else self.hold):",
        "if track.empty_frames < (1 if gone else self.hold):",
    ),
    # The crop paths.
    (
        "snaps-capped-cut",
        "paths.py",
        "            piece, _ = _solve_piece(loose, start, n, history)\n",
        "            pass\n",
    ),
    ("cut-tolerated", "paths.py", "CUT_TOLERANCE: Final = 0.5", "CUT_TOLERANCE: Final = 50.0"),
    (
        "step-limit-loose",
        "paths.py",
        "row(terms, p.step - constant)",
        "row(terms, 10 * p.step - constant)",
    ),
    (
        "no-acceleration-limit",
        "paths.py",
        "for k in range(n if accel is not None else 0):",
        "for k in range(0):",
    ),
    ("room-ignored", "paths.py", "room_cost = p.room * size_cost", "room_cost = 0.0"),
    ("loose-free", "paths.py", "loose_cost = LOOSE_COST * REFERENCE_FPS / fps", "loose_cost = 0.0"),
    ("zoom-slack-unpassed", "plans.py", "zoom_slack=s.zoom_slack", "zoom_slack=None"),
    (
        "slice-free",
        "paths.py",
        "slice_cost = SLICE_COST * REFERENCE_FPS / fps",
        "slice_cost = 0.0",
    ),
    (
        "slice-never-taken-in",
        "paths.py",
        "sides.append((axis + 2, box[axis] < need[axis + 2] + 1.0))",
        "sides.append((axis + 2, False))",
    ),
    (
        "slice-near-side-skipped",
        "paths.py",
        "sides.append((axis, box[axis + 2] > need[axis] - 1.0))",
        "pass",
    ),
    (
        "others-unpassed",
        "plans.py",
        "_others(window[k][1], window[k][2].needs[i])",
        "[]",
    ),
    ("room-one-slack", "paths.py", "if unit_cost != CUT_COST and side > 0:", "if False:"),
    (
        "history-ignored",
        "paths.py",
        "past = [list(_variables(s, aspect)) for s in history[-3:]]",
        "past = []",
    ),
    (
        "snap-piece-not-resolved",
        "paths.py",
        "before, _ = _solve_piece(problem, start, start + cut_at, history)",
        "before = piece[:cut_at]",
    ),
    (
        "first-frame-cut-accepted",
        "paths.py",
        "first, _ = _solve_piece(problem, start, start + 1, [])\n",
        "first = piece[:1]\n",
    ),
    (
        "spare-past-image",
        "paths.py",
        "rect = (max(rect[0] - spare, 0.0), max(rect[1] - spare, 0.0),",
        "rect = ((rect[0] - spare), (rect[1] - spare),",
    ),
    ("oversize-kept-inside", "paths.py", "if not inside_axes[side % 2]:", "if False:"),
    (
        "no-jerk-cost",
        "paths.py",
        "MOTION_WEIGHTS: Final = (10.0, 1.0, 100.0)",
        "MOTION_WEIGHTS: Final = (10.0, 1.0, 0.0)",
    ),
    (
        "windows-cross-cuts",
        "plans.py",
        "cut = next((k for k in range(1, len(window)) if window[k][1].cut), len(window))",
        "cut = len(window)",
    ),
    (
        "history-kept-short",
        "plans.py",
        "history[ident] = (history.get(ident, []) + kept)[-3:]",
        "history[ident] = kept[-1:]",
    ),
    ("delay-ignored", "plans.py", "look_ahead=delay, max_crop_size", "look_ahead=0, max_crop_size"),
    # Video files, checked by the tests of reframed videos.
    (
        "video-mode-private",
        "encoding.py",
        "self._file = AtomicFile(self._folder, target.name,\n",
        "self._file = AtomicFile(self._folder, target.name, mode=0o600,\n",
        REFRAME_TESTS,
    ),
    (
        "video-mode-without-umask",
        "encoding.py",
        "self._file = AtomicFile(self._folder, target.name,\n",
        "self._file = AtomicFile(self._folder, target.name, exact_mode=0o666,\n",
        REFRAME_TESTS,
    ),
    (
        "min-length-zero-refused",
        "files.py",
        "not 0 <= min_length < math.inf",
        "not 0 < min_length < math.inf",
        REFRAME_TESTS,
    ),
    (
        "min-length-infinite-taken",
        "files.py",
        "not 0 <= min_length < math.inf",
        "not 0 <= min_length <= math.inf",
        REFRAME_TESTS,
    ),
    (
        "track-of-the-minimum-dropped",
        "writing.py",
        "item[1].last_frame - item[1].first_frame + 1 < self.min_frames",
        "item[1].last_frame - item[1].first_frame + 1 <= self.min_frames",
        REFRAME_TESTS,
    ),
    (
        "minimum-frames-floored",
        "files.py",
        "max(1, math.ceil(min_length * source.rate))",
        "max(1, math.floor(min_length * source.rate))",
        REFRAME_TESTS,
    ),
    ("crf-zero-refused", "files.py", "not 0 <= crf <= 51:", "not 0 < crf <= 51:", REFRAME_TESTS),
    ("crf-top-refused", "files.py", "not 0 <= crf <= 51:", "not 0 <= crf < 51:", REFRAME_TESTS),
    (
        "crf-past-the-top-taken",
        "files.py",
        "not 0 <= crf <= 51:",
        "not 0 <= crf <= 52:",
        REFRAME_TESTS,
    ),
    (
        "look-ahead-zero-refused",
        "files.py",
        "if look_ahead is not None and not 0 <= look_ahead < math.inf:",
        "if look_ahead is not None and not 0 < look_ahead < math.inf:",
        REFRAME_TESTS,
    ),
    (
        "smallest-size-refused",
        "files.py",
        "v >= 2 for v in size)",
        "v > 2 for v in size)",
        REFRAME_TESTS,
    ),
    (
        "output-compared-as-text",
        "numbering.py",
        "if os.path.samefile(given, written):",
        "if os.fspath(given) == os.fspath(written):",
        REFRAME_TESTS,
    ),
    (
        "numbered-outputs-not-checked",
        "numbering.py",
        "outputs = [p for p in target.parent.iterdir() if track_number(p, target) is not None]",
        "outputs = [target]",
        REFRAME_TESTS,
    ),
    (
        "largest-side-refused",
        "files.py",
        "if max(size) > LARGEST_SIDE:",
        "if max(size) >= LARGEST_SIDE:",
        REFRAME_TESTS,
    ),
    (
        "past-the-largest-side-taken",
        "files.py",
        "if max(size) > LARGEST_SIDE:",
        "if max(size) > LARGEST_SIDE + 2:",
        REFRAME_TESTS,
    ),
    (
        "older-videos-removed-unchecked",
        "numbering.py",
        "if container_comment(av, path) == crop_track_mark(target):",
        "if True:",
        REFRAME_TESTS,
    ),
    # The stages that reframe wires.
    (
        "max-boxes-at-the-limit-refused",
        "frames.py",
        'len(scene["boxes"]) > self.max_boxes:',
        'len(scene["boxes"]) >= self.max_boxes:',
        REFRAME_TESTS,
    ),
    (
        "cut-short-by-one-frame-warned",
        "reading.py",
        "return expected is not None and decoded + 1 < expected",
        "return expected is not None and decoded < expected",
        REFRAME_TESTS,
    ),
    (
        "one-camera-jumps-to-the-middle",
        "cutting.py",
        "rect = plan.crops[0] if plan.crops else self.last",
        "rect = plan.crops[0] if plan.crops else None",
        REFRAME_TESTS,
    ),
    (
        "crop-edges-rounded-inward",
        "cutting.py",
        "x2 + (x2 & 1), y2 + (y2 & 1)",
        "x2 - (x2 & 1), y2 - (y2 & 1)",
        REFRAME_TESTS,
    ),
    (
        "track-audio-not-shifted",
        "encoding.py",
        "shift = 0 if self.start is None else round(self.start / packet.time_base)",
        "shift = 0",
        REFRAME_TESTS,
    ),
    ("repeated-timestamps-kept", "encoding.py", "pts = self._last_pts + 1", "pass", REFRAME_TESTS),
    ("track-number-zero-taken", "numbering.py", 'r"-([1-9][0-9]*)"', 'r"-([0-9]+)"', REFRAME_TESTS),
    (
        "audio-at-a-frame-time-held-back",
        "writing.py",
        "packet_time(self.pending_audio[0]) < now",
        "packet_time(self.pending_audio[0]) <= now",
        REFRAME_TESTS,
    ),
]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--only", action="append", help="plant only these faults (by name)")
    parser.add_argument("--list", action="store_true", help="list the faults and stop")
    parser.add_argument(
        "--check",
        action="store_true",
        help="only check that each fault's text is found once in its module",
    )
    args = parser.parse_args()
    faults = [f for f in FAULTS if not args.only or f[0] in args.only]
    if args.list:
        for name, module, *_ in faults:
            print(f"{name}: video/{module}")
        return 0
    if args.check:
        video = ROOT / "src" / "kavrelin" / "video"
        return (
            1
            if check_anchors((name, video / module, text) for name, module, text, *_ in faults)
            else 0
        )
    installed = pathlib.Path(kavrelin.__file__).parent
    survivors, stale = [], []
    with tempfile.TemporaryDirectory() as tmp:
        for name, module, text, replacement, *tests in faults:
            copy = pathlib.Path(tmp) / name
            shutil.copytree(
                installed, copy / "kavrelin", ignore=shutil.ignore_patterns("__pycache__")
            )
            path = copy / "kavrelin" / "video" / module
            try:
                path.write_text(plant(path.read_text(), text, replacement))
            except AnchorError as e:
                stale.append(name)
                print(f"{name}: stale ({e})")
                continue
            env = {**os.environ, "PYTHONPATH": str(copy), "PYTHONDONTWRITEBYTECODE": "1"}
            done = subprocess.run(
                [
                    sys.executable,
                    "-m",
                    "pytest",
                    "-x",
                    "-q",
                    "-p",
                    "no:cacheprovider",
                    *(tests[0] if tests else VIDEO_TESTS),
                ],
                cwd=ROOT,
                env=env,
                capture_output=True,
                text=True,
            )
            caught = done.returncode != 0
            print(f"{name}: {'caught' if caught else 'NOT CAUGHT'}", flush=True)
            if not caught:
                survivors.append(name)
    planted = len(faults) - len(stale)
    for part in ("files", None):
        rows = [
            f for f in faults if f[0] not in stale and (f[1] in FILE_MODULES) == (part is not None)
        ]
        if rows:
            caught = sum(1 for f in rows if f[0] not in survivors)
            print(
                f"{'video files' if part else 'tracks, camera and plans'}: {caught} of {len(rows)} caught"
            )
    print(
        f"\n{planted - len(survivors)} of {planted} planted faults caught"
        + (f"; not caught: {', '.join(survivors)}" if survivors else "")
        + (f"; stale: {', '.join(stale)}" if stale else "")
    )
    return 1 if survivors or stale else 0


if __name__ == "__main__":
    sys.exit(main())

"""Plants single faults in the video layer, one at a time, and checks that the video tests notice.

    .venv/bin/python scripts/mutate_video.py [--only NAME] [--list]

Each fault is one textual change to one module of ``kavrelin.video`` (a flipped comparison, a
dropped guard, a constant off by a little, a rule skipped). The installed package is copied
into a temporary folder, the fault planted in the copy, and ``tests/test_video.py`` run against
it; the checkout and the installed package are never changed. It lists the faults that no
test notices and the share caught. A fault whose text is not found is reported as stale.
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

ROOT = pathlib.Path(__file__).resolve().parents[1]

# (name, module, text, replacement)
FAULTS = [
    ("confirm-at-once", "tracks.py", "track.hits >= self.confirm_frames", "track.hits >= 1"),
    ("no-coasting", "tracks.py", "index - track.last > self.coast_frames", "index - track.last > 0"),
    ("no-prediction", "tracks.py", "return (x1 + dx * gap, y1 + dy * gap, x2 + dx * gap, y2 + dy * gap)",
     "return (x1, y1, x2, y2)"),
    ("ids-ignored", "tracks.py", "if ids is not None:\n            assigned", "if False:\n            assigned"),
    ("cut-on-dropout", "tracks.py", "again and len(again) >= self.cut_share * people", "len(again) >= 0"),
    ("cut-on-half", "tracks.py", "if went_on < self.cut_share * len(old)", "if went_on <= self.cut_share * len(old)"),
    ("cut-never", "tracks.py", "before.cut = True", "before.cut = False"),
    ("tentative-coasts", "tracks.py", "if track.confirmed_at is None or index", "if index"),
    ("hold-one-frame", "camera.py", "self.hold = max(1, round(settings.hold_time * fps))", "self.hold = 1"),
    ("no-dead-zone", "camera.py", "crowded_x = (soon[0] < x1 + dz and x1 > 0)", "crowded_x = True or (soon[0] < x1 + dz and x1 > 0)"),
    ("speed-unscaled", "camera.py", "desired = [d * self.speed / norm for d in desired]", "pass"),
    ("acceleration-unscaled", "camera.py", "change = [c * self.accel / norm for c in change]", "pass"),
    ("no-snap-flag", "camera.py",
     "            track.shape = containing(track.shape, need, self.aspect, view.width, view.height)\n        return True",
     "            track.shape = containing(track.shape, need, self.aspect, view.width, view.height)\n        return False"),
    ("nobody-cut-skipped", "camera.py", "if need is None or holds(self._pixels(track, view), need):",
     "if True:"),
    ("empty-crops-stay", "camera.py", "if track.empty_frames < self.hold:", "if True:"),
    ("aspect-dropped", "camera.py", "pw = max(1, round(ph * aspect)) if aspect is not None else max(1, round(w))",
     "pw = max(1, round(w))"),
    ("not-inside", "camera.py", "start = min(max(round(centre - whole / 2), 0), extent - whole)",
     "start = round(centre - whole / 2)"),
    ("edge-left-by-rounding", "camera.py", "    elif centre + size / 2 >= extent:\n        start = extent - whole\n",
     ""),
    ("no-split", "camera.py", "if track.leaving or self._fits(track.people, view, future):", "if True:"),
    ("fits-whole-way", "camera.py", "extent = self._extent(people, v, ())\n            if extent",
     "extent = self._extent(people, view, future)\n            if extent"),
    ("no-lead", "camera.py", "lead = self._lead(track, view, future, kept_elsewhere, arrivals)", "lead = None"),
    ("no-merge-held", "camera.py", "        self._merge_held(view, future)\n", ""),
    ("away-forgotten", "camera.py", "track.away &= coming", "track.away = set()"),
    ("settle-anywhere", "camera.py", "elif all(abs(goal[k] - track.shape[k]) < self.settle for k in ks):", "elif True:"),
    ("room-around-future", "camera.py", "        goal = union(goal, soon)\n",
     "        goal = union(goal, soon and (soon[0] - 32, soon[1] - 32, soon[2] + 32, soon[3] + 32))\n"),
    ("keeper-grows", "camera.py", "if holds(r, box) and self._holdable(", "if holds(r, box) or self._holdable("),
    ("cut-ignored", "camera.py", "        if view.cut:\n            self.recent.clear()", "        if False:\n            self.recent.clear()"),
    ("no-hand-over", "camera.py", "                if holder is not track:\n                    holder.keeps.add(ident)",
     "                pass"),
    ("merge-at-once", "camera.py", "if track.same_shot_frames < self.hold:", "if False:"),
    ("hold-share-low", "camera.py", "HOLD_SHARE: Final = 0.75", "HOLD_SHARE: Final = 0.2"),
    ("engine-uncapped", "plans.py", "max_crop_size = min(max_crop_size, max(1, math.floor(fitting)))", "pass"),
    ("look-ahead-unbounded", "plans.py", "window = layer.ahead + 1", "window = layer.ahead + 5"),
    ("late-cut-lost", "plans.py", "if late and not view.cut:", "if False:"),
    ("caller-cut-ignored", "plans.py", "fresh = cut or shape != self._shape", "fresh = shape != self._shape"),
    ("members-by-first-crop", "plans.py", "owner[i] = min(holding, key=lambda k: (areas[k], k))", "owner[i] = holding[0]"),
    ("confirmation-forgotten", "tracks.py", "horizon = index - self.keep_frames - self.coast_frames - 1",
     "horizon = index - self.coast_frames - 1"),
    ("one-camera-flicks", "plans.py", "if self._better_frames >= self.camera.hold:", "if True:"),
    ("confirmed-live-early", "plans.py", "known = frame.index + len(future) if self.camera.looks_ahead else frame.index",
     "known = frame.index + 5"),
]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--only", action="append", help="plant only these faults (by name)")
    parser.add_argument("--list", action="store_true", help="list the faults and stop")
    args = parser.parse_args()
    faults = [f for f in FAULTS if not args.only or f[0] in args.only]
    if args.list:
        for name, module, _, _ in faults:
            print(f"{name}: video/{module}")
        return 0
    installed = pathlib.Path(kavrelin.__file__).parent
    survivors, stale = [], []
    with tempfile.TemporaryDirectory() as tmp:
        for name, module, text, replacement in faults:
            copy = pathlib.Path(tmp) / name
            shutil.copytree(installed, copy / "kavrelin", ignore=shutil.ignore_patterns("__pycache__"))
            path = copy / "kavrelin" / "video" / module
            source = path.read_text()
            if source.count(text) != 1:
                stale.append(name)
                print(f"{name}: stale (the text is found {source.count(text)} times)")
                continue
            path.write_text(source.replace(text, replacement))
            env = {**os.environ, "PYTHONPATH": str(copy), "PYTHONDONTWRITEBYTECODE": "1"}
            done = subprocess.run([sys.executable, "-m", "pytest", "-x", "-q", "-p", "no:cacheprovider",
                                   "tests/test_video.py"], cwd=ROOT, env=env, capture_output=True, text=True)
            caught = done.returncode != 0
            print(f"{name}: {'caught' if caught else 'NOT CAUGHT'}", flush=True)
            if not caught:
                survivors.append(name)
    planted = len(faults) - len(stale)
    print(f"\n{planted - len(survivors)} of {planted} planted faults caught"
          + (f"; not caught: {', '.join(survivors)}" if survivors else "")
          + (f"; stale: {', '.join(stale)}" if stale else ""))
    return 1 if survivors or stale else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Plants single faults in the package's Python and lists those that no test notices.

The sibling of mutate_engine.py, for src/kavrelin/ (not its video/ subpackage, which keeps a
list of its own). Each fault in FAULTS is one small change of the kinds that slip through review:
a comparison bound moved (``>=`` for ``>``), rounding turned into truncation, a floor for a
ceiling, an index or offset off by one or taken from the other axis, an order of operations
changed. For every fault the tool copies the package into a temporary directory of its own
(with the installed native modules beside it), plants the fault there and runs pytest from this
checkout's tests/ against that copy, several faults at a time; the checkout is never touched.

    python scripts/mutate_python.py                    # every fault
    python scripts/mutate_python.py --only pixels-high-edge-floored --keep
    python scripts/mutate_python.py --list

It prints one line per fault (caught by which test, or survived) and exits with status 1 when a
fault survived or was not found in its file. Run it with the project's .venv Python, after
installing the package (``bash scripts/demo.sh``): the copy takes the built ``_fast`` module
from the installed package, so a changed engine must be reinstalled first.

A fault's text is found in any layout of its whitespace (mutants.py), so the rows outlive a
reformatting; ``--check`` only checks that each is found exactly once, and runs no test.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import os
import pathlib
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

from mutants import AnchorError, Fault, add_fault_options, check_anchors, chosen_faults, plant

ROOT = pathlib.Path(__file__).resolve().parents[1]
PACKAGE = ROOT / "src" / "kavrelin"


F = Fault
FAULTS: list[Fault] = [
    # Whole-pixel rectangles.
    F(
        "pixels-low-edge-ceiled",
        "pixels.py",
        "return math.floor(value) if low else math.ceil(value)",
        "return math.ceil(value) if low else math.ceil(value)",
    ),
    F(
        "pixels-high-edge-floored",
        "pixels.py",
        "return math.floor(value) if low else math.ceil(value)",
        "return math.floor(value) if low else math.floor(value)",
    ),
    F(
        "pixels-high-edge-rounded",
        "pixels.py",
        "return math.floor(value) if low else math.ceil(value)",
        "return math.floor(value) if low else round(value)",
    ),
    F(
        "pixels-non-finite-edge-at-zero",
        "pixels.py",
        "        return image_edge\n",
        "        return 0\n",
    ),
    F(
        "pixels-zero-extent-strict",
        "pixels.py",
        "if b <= a:  # a crop of zero extent still gives one pixel",
        "if b < a:  # a crop of zero extent still gives one pixel",
    ),
    # (extent >= size made > is equivalent: at equality the shift gives 0 to size as well.)
    F(
        "pixels-clip-keeps-the-start",
        "pixels.py",
        "return 0, max(size, 1)",
        "return a, a + max(size, 1)",
    ),
    F(
        "pixels-shift-stops-a-pixel-short",
        "pixels.py",
        "start = min(max(a, 0), size - extent)",
        "start = min(max(a, 0), size - extent - 1)",
    ),
    F(
        "pixels-fast-path-takes-inverted",
        "pixels.py",
        "if not (-math.inf < x1 <= x2 < math.inf and -math.inf < y1 <= y2 < math.inf):",
        "if not (-math.inf < x1 < math.inf and -math.inf < y1 <= y2 < math.inf):",
    ),
    F(
        "shown-right-clamp-a-pixel-in",
        "pixels.py",
        "hi_x = x2 if x2 < width else width",
        "hi_x = x2 if x2 < width else width - 1",
    ),
    F(
        "shown-bottom-clamp-to-width",
        "pixels.py",
        "hi_y = y2 if y2 < height else height",
        "hi_y = y2 if y2 < height else width",
    ),
    F(
        "shown-touching-edge-is-outside",
        "pixels.py",
        "if lo_x > hi_x or lo_y > hi_y:",
        "if lo_x >= hi_x or lo_y > hi_y:",
    ),
    F(
        "shown-right-floored",
        "pixels.py",
        "math.ceil(hi_x), math.ceil(hi_y))",
        "math.floor(hi_x), math.ceil(hi_y))",
    ),
    F(
        "shown-top-ceiled",
        "pixels.py",
        "(math.floor(lo_x), math.floor(lo_y),",
        "(math.floor(lo_x), math.ceil(lo_y),",
    ),
    F(
        "members-right-edge-strict",
        "pixels.py",
        "x1 <= a and y1 <= b and c <= x2 and d <= y2",
        "x1 <= a and y1 <= b and c < x2 and d <= y2",
    ),
    F(
        "members-counted-from-one",
        "pixels.py",
        "shown = [(i, p) for i, b in enumerate(boxes)",
        "shown = [(i, p) for i, b in enumerate(boxes, 1)",
    ),
    F(
        "aspect-width-truncated",
        "pixels.py",
        "new_w, new_h = max(w, round(h * aspect)), h",
        "new_w, new_h = max(w, int(h * aspect)), h",
    ),
    F(
        "aspect-height-truncated",
        "pixels.py",
        "new_w, new_h = w, max(h, round(w / aspect))",
        "new_w, new_h = w, max(h, int(w / aspect))",
    ),
    F(
        "aspect-width-half-up",
        "pixels.py",
        "new_w, new_h = max(w, round(h * aspect)), h",
        "new_w, new_h = max(w, math.floor(h * aspect + 0.5)), h",
    ),
    F(
        "aspect-height-half-up",
        "pixels.py",
        "new_w, new_h = w, max(h, round(w / aspect))",
        "new_w, new_h = w, max(h, math.floor(w / aspect + 0.5))",
    ),
    F(
        "aspect-height-by-product",
        "pixels.py",
        "new_w, new_h = w, max(h, round(w / aspect))",
        "new_w, new_h = w, max(h, round(w * (1 / aspect)))",
    ),
    F(
        "grow-centre-rounds-up",
        "pixels.py",
        "a = start - (new_extent - extent) // 2",
        "a = start - (new_extent - extent + 1) // 2",
    ),
    F(
        "grow-pad-offset-rounds-up",
        "pixels.py",
        "a = -((new_extent - size) // 2)",
        "a = -((new_extent - size + 1) // 2)",
    ),
    F(
        "grow-fits-only-when-smaller",
        "pixels.py",
        "if new_extent <= size:",
        "if new_extent < size:",
    ),
    F(
        "grow-inside-test-strict",
        "pixels.py",
        "elif 0 <= start and start + extent <= size:",
        "elif 0 <= start and start + extent < size:",
    ),
    F(
        "scaled-width-truncated",
        "pixels.py",
        "return (max(1, round(w * factor)), max(1, round(h * factor)))",
        "return (max(1, int(w * factor)), max(1, round(h * factor)))",
    ),
    F(
        "scaled-height-truncated",
        "pixels.py",
        "return (max(1, round(w * factor)), max(1, round(h * factor)))",
        "return (max(1, round(w * factor)), max(1, int(h * factor)))",
    ),
    F(
        "scaled-height-half-up",
        "pixels.py",
        "return (max(1, round(w * factor)), max(1, round(h * factor)))",
        "return (max(1, round(w * factor)), max(1, math.floor(h * factor + 0.5)))",
    ),
    F(
        "scaled-height-may-vanish",
        "pixels.py",
        "return (max(1, round(w * factor)), max(1, round(h * factor)))",
        "return (max(1, round(w * factor)), round(h * factor))",
    ),
    F(
        "scaled-by-shorter-side",
        "pixels.py",
        "factor = max_side / max(w, h)",
        "factor = max_side / min(w, h)",
    ),
    # Boxes in: filters, formats, doubts.
    F("filter-score-strict", "boxes.py", "scores[i] >= threshold", "scores[i] > threshold"),
    F(
        "filter-zero-score-ignored",
        "boxes.py",
        "    if min_score is not None:\n        if scores is None and count:",
        "    if min_score:\n        if scores is None and count:",
    ),
    F(
        "filter-empty-classes-ignored",
        "boxes.py",
        "    if classes is not None:\n        if labels is None and count:",
        "    if classes:\n        if labels is None and count:",
    ),
    F("filter-class-truncated", "boxes.py", "labels[i] in wanted", "int(labels[i]) in wanted"),
    F(
        "dropped-counted-from-one",
        "boxes.py",
        "dropped = tuple(i for i in range(len(rows)) if i not in taken)",
        "dropped = tuple(i + 1 for i in range(len(rows)) if i not in taken)",
    ),
    F(
        "filter-one-dropped-unnoticed",
        "boxes.py",
        "if len(kept) == len(rows):",
        "if len(kept) + 1 >= len(rows):",
    ),
    F(
        "cxcywh-half-floored",
        "boxes.py",
        "out.append((a - c / 2, b - d / 2, a + c / 2, b + d / 2))",
        "out.append((a - c // 2, b - d / 2, a + c // 2, b + d / 2))",
    ),
    F(
        "xywh-height-a-pixel-short",
        "boxes.py",
        "out.append((a, b, a + c, b + d))",
        "out.append((a, b, a + c, b + d - 1))",
    ),
    F(
        "normalized-by-last-pixel",
        "boxes.py",
        "sx, sy = (float(width), float(height)) if normalized else (1.0, 1.0)",
        "sx, sy = (float(width - 1), float(height - 1)) if normalized else (1.0, 1.0)",
    ),
    F(
        "normalized-axes-swapped",
        "boxes.py",
        "sx, sy = (float(width), float(height)) if normalized else (1.0, 1.0)",
        "sx, sy = (float(height), float(width)) if normalized else (1.0, 1.0)",
    ),
    F(
        "doubt-fractions-below-one",
        "boxes.py",
        "0 < max(right, bottom) <= 1",
        "0 < max(right, bottom) < 1",
    ),
    F(
        "doubt-inverted-at-half",
        "boxes.py",
        "if 2 * inverted > count:",
        "if 2 * inverted >= count:",
    ),
    F(
        "doubt-outside-touching-left",
        "boxes.py",
        "outside = [s[2] < 0 or s[0] > width",
        "outside = [s[2] <= 0 or s[0] > width",
    ),
    F(
        "array-score-column-off-by-one",
        "boxes.py",
        "scores = values[:, 4].tolist() if array.shape[1] > 4 else None",
        "scores = values[:, 5].tolist() if array.shape[1] > 5 else None",
    ),
    # Plans.
    F(
        "members-not-renumbered",
        "planning.py",
        "tuple(tuple(kept[i] for i in m) for m in plan.members),",
        "tuple(tuple(i for i in m) for m in plan.members),",
    ),
    F(
        "left-out-not-renumbered",
        "planning.py",
        "tuple(LeftOut(kept[o.index], o.reason) for o in plan.left_out), plan.fields,",
        "tuple(LeftOut(o.index, o.reason) for o in plan.left_out), plan.fields,",
    ),
    F("size-minimum-exclusive", "planning.py", "if value < minimum:", "if value <= minimum:"),
    F(
        "size-int32-min-refused",
        "planning.py",
        "if not INT32_MIN <= value <= INT32_MAX:",
        "if not INT32_MIN < value <= INT32_MAX:",
    ),
    F(
        "size-int32-max-refused",
        "planning.py",
        "if not INT32_MIN <= value <= INT32_MAX:",
        "if not INT32_MIN <= value < INT32_MAX:",
    ),
    F(
        "width-may-be-zero",
        "scenes.py",
        'w = image_size(width, "width", 1)',
        'w = image_size(width, "width", 0)',
    ),
    F(
        "fractional-size-truncated",
        "planning.py",
        "        if as_float.is_integer():\n            return int(as_float)",
        "        if True:\n            return int(as_float)",
    ),
    F(
        "native-path-without-score-filter",
        "planning.py",
        "    return BOX_FORMATS.index(box_format), normalized, threshold, wanted",
        "    return BOX_FORMATS.index(box_format), normalized, None, wanted",
    ),
    # Photos.
    F(
        "fitted-tolerance-inclusive",
        "photos/cutting.py",
        "abs(width * plan.height - height * plan.width) > (plan.width + plan.height) / 2",
        "abs(width * plan.height - height * plan.width) >= (plan.width + plan.height) / 2",
    ),
    F(
        "fitted-tolerance-halved",
        "photos/cutting.py",
        "abs(width * plan.height - height * plan.width) > (plan.width + plan.height) / 2",
        "abs(width * plan.height - height * plan.width) > (plan.width + plan.height) / 4",
    ),
    F(
        "fitted-scales-swapped",
        "photos/cutting.py",
        "sx, sy = width / plan.width, height / plan.height",
        "sx, sy = height / plan.height, width / plan.width",
    ),
    F("size-zero-accepted", "photos/cutting.py", "and v > 0", "and v >= 0"),
    F("max-side-one-refused", "photos/cutting.py", "max_side < 1):", "max_side < 2):"),
    F(
        "layout-aspect-floored",
        "photos/cutting.py",
        "aspect = size[0] / size[1]",
        "aspect = size[0] // size[1] or size[0] / size[1]",
    ),
    F(
        "cut-left-offset-truncated",
        "photos/cutting.py",
        "ox1, oy1 = round((inside[0] - rect[0]) * fx), round((inside[1] - rect[1]) * fy)",
        "ox1, oy1 = int((inside[0] - rect[0]) * fx), round((inside[1] - rect[1]) * fy)",
    ),
    F(
        "cut-top-offset-truncated",
        "photos/cutting.py",
        "ox1, oy1 = round((inside[0] - rect[0]) * fx), round((inside[1] - rect[1]) * fy)",
        "ox1, oy1 = round((inside[0] - rect[0]) * fx), int((inside[1] - rect[1]) * fy)",
    ),
    F(
        "cut-right-offset-truncated",
        "photos/cutting.py",
        "ox2, oy2 = round((inside[2] - rect[0]) * fx), round((inside[3] - rect[1]) * fy)",
        "ox2, oy2 = int((inside[2] - rect[0]) * fx), round((inside[3] - rect[1]) * fy)",
    ),
    F(
        "cut-bottom-offset-truncated",
        "photos/cutting.py",
        "ox2, oy2 = round((inside[2] - rect[0]) * fx), round((inside[3] - rect[1]) * fy)",
        "ox2, oy2 = round((inside[2] - rect[0]) * fx), int((inside[3] - rect[1]) * fy)",
    ),
    F(
        "cut-hull-right-floored",
        "photos/cutting.py",
        "min(raw.size[0], math.ceil(box[2]))",
        "min(raw.size[0], math.floor(box[2]))",
    ),
    F(
        "cut-hull-left-ceiled",
        "photos/cutting.py",
        "hull = (max(0, math.floor(box[0])),",
        "hull = (max(0, math.ceil(box[0])),",
    ),
    F(
        "array-rows-offset-by-columns",
        "photos/cutting.py",
        "picture[inside[1] - rect[1]:inside[3] - rect[1], inside[0] - rect[0]:inside[2] - rect[0]]",
        "picture[inside[1] - rect[0]:inside[3] - rect[0], inside[0] - rect[0]:inside[2] - rect[0]]",
    ),
    F(
        "array-columns-offset-by-rows",
        "photos/cutting.py",
        "picture[inside[1] - rect[1]:inside[3] - rect[1], inside[0] - rect[0]:inside[2] - rect[0]]",
        "picture[inside[1] - rect[1]:inside[3] - rect[1], inside[0] - rect[1]:inside[2] - rect[1]]",
    ),
    F(
        "array-resize-truncates",
        "photos/cutting.py",
        "out = np.clip(np.rint(out.astype(np.float64)), np.asarray(low",
        "out = np.clip(out.astype(np.float64), np.asarray(low",
    ),
    F(
        "array-resize-unclipped",
        "photos/cutting.py",
        "out = np.clip(np.rint(out.astype(np.float64)), np.asarray(low, np.float64),\n"
        "                      np.minimum(np.asarray(high, np.float64), top)",
        "out = np.rint(out.astype(np.float64)",
    ),
    F(
        "array-resize-floors",
        "photos/cutting.py",
        "out = np.clip(np.rint(out.astype(np.float64)), np.asarray(low",
        "out = np.clip(np.floor(out.astype(np.float64)), np.asarray(low",
    ),
    F(
        "array-resize-clipped-in-float32",
        "photos/cutting.py",
        "out = np.clip(np.rint(out.astype(np.float64)), np.asarray(low, np.float64),\n"
        "                      np.minimum(np.asarray(high, np.float64), top)",
        "out = np.clip(np.rint(out), low, np.minimum(high, info.max)",
    ),
    F(
        "array-16-bit-shift-short",
        "photos/opening.py",
        "return (a >> 8).astype(np.uint8)",
        "return (a >> 7).astype(np.uint8)",
    ),
    F(
        "array-pillow-path-for-two-channels",
        "photos/cutting.py",
        "if a.dtype == np.uint8 and (a.ndim == 2 or channels in (3, 4)):",
        "if a.dtype == np.uint8 and (a.ndim == 2 or channels in (2, 3, 4)):",
    ),
    # The crop folder: what a stop at any moment must not make untrue.
    F(
        "crop-pictures-not-journaled",
        "cropping.py",
        'append_journal(settings.output, [{"line": number, **e} for *_, e in saved])',
        "append_journal(settings.output, [])",
    ),
    F(
        "crop-superseded-not-journaled",
        "cropping.py",
        'append_journal(folder.path, [e for e in previous if e["output"] not in listed])',
        "append_journal(folder.path, [])",
    ),
    F(
        "crop-kept-by-size",
        "output_folder.py",
        'return next((c for c in same_size if c.get("sha256", digest) == digest), None)',
        "return next(iter(same_size), None)",
    ),
    F(
        "crop-unlisted-removed-unchecked",
        "output_folder.py",
        "if matching(folder, name, candidates) is not None:\n                    os.unlink",
        "if True:\n                    os.unlink",
    ),
    F(
        "crop-short-journal-write-ignored",
        "output_folder.py",
        "                written += n\n",
        "                written = len(data)\n",
    ),
    F(
        "crop-sigterm-not-taken",
        "cli/stopping.py",
        "STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)",
        "STOP_SIGNALS = (signal.SIGINT, signal.SIGHUP)",
    ),
    F(
        "crop-lock-own-folder-only",
        "output_folder.py",
        "for around in Path(path).resolve().parents:",
        "for around in ():",
    ),
    F(
        "crop-pictures-held-together",
        "cropping.py",
        "todo, cut_each(opened, [layout[k] for k, _, _ in todo], 0, True)",
        "todo, list(cut_each(opened, [layout[k] for k, _, _ in todo], 0, True))",
    ),
    F(
        "crop-size-limit-inclusive",
        "cli/crop.py",
        "if args.size is not None and args.size[0] * args.size[1] > args.max_pixels:",
        "if args.size is not None and args.size[0] * args.size[1] >= args.max_pixels:",
    ),
    F(
        "crop-crops-unlimited",
        "cropping.py",
        "if len(plan.crops) > settings.max_boxes:",
        "if len(plan.crops) > 10 ** 9:",
    ),
    # The one writer of files: whole, flushed, never over a file kept, modes from open().
    F(
        "atomic-file-not-flushed",
        "atomic.py",
        "            sync(self.stream.fileno())\n",
        "            pass\n",
    ),
    F(
        "atomic-folder-not-flushed",
        "atomic.py",
        "    sync_folder(folder)\n    return True",
        "    return True",
    ),
    F(
        "atomic-temporary-not-exclusive",
        "atomic.py",
        "NEW_FILE: Final = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW",
        "NEW_FILE: Final = os.O_WRONLY | os.O_CREAT",
    ),
    F(
        "atomic-kept-file-replaced",
        "atomic.py",
        "    if overwrite:\n        os.replace(temporary, name",
        "    if True:\n        os.replace(temporary, name",
    ),
    F(
        "atomic-umask-read-by-setting-it",
        "atomic.py",
        "    while True:\n        temporary = name()",
        "    mask = os.umask(0)\n    os.umask(mask)\n    while True:\n        temporary = name()",
    ),
    F(
        "output-file-mode-not-kept",
        "cli/lines.py",
        "exact_mode=None if status is None else stat.S_IMODE(status.st_mode),",
        "exact_mode=None,",
    ),
    # The tuning page's server.
    F(
        "tune-key-unchecked",
        "tune/__init__.py",
        'self._send(HTTPStatus.FORBIDDEN, "this page opens only at the address',
        'return path\n        self._send(HTTPStatus.FORBIDDEN, "this page opens only at the address',
    ),
    F(
        "tune-photos-decoded-each-time",
        "tune/__init__.py",
        "if len(found[1]) <= self.limit:",
        "if False:",
    ),
    F(
        "tune-fault-unanswered",
        "tune/__init__.py",
        "        except Exception as e:  # a fault of ours is still an answer, with its kind",
        "        except ZeroDivisionError as e:",
    ),
    # The detector layer: a model's candidates to people, every Nth frame.
    F(
        "detect-merge-at-or-above",
        "detect/people.py",
        "if all(overlap(box, k) <= iou for k in kept):",
        "if all(overlap(box, k) < iou for k in kept):",
    ),
    F(
        "detect-merge-keeps-the-weaker",
        "detect/people.py",
        "for box in sorted(boxes, key=lambda b: -b[4]):",
        "for box in sorted(boxes, key=lambda b: b[4]):",
    ),
    F(
        "detect-merge-never",
        "detect/people.py",
        "        if all(overlap(box, k) <= iou for k in kept):\n            kept.append(box)",
        "        kept.append(box)",
    ),
    F(
        "detect-merge-threshold-moved",
        "detect/people.py",
        "MERGE_IOU: Final = 0.7",
        "MERGE_IOU: Final = 0.5",
    ),
    F(
        "detect-every-class",
        "detect/people.py",
        "if label != person or not score >= min_score:",
        "if not score >= min_score:",
    ),
    F(
        "detect-min-score-strict",
        "detect/people.py",
        "if label != person or not score >= min_score:",
        "if label != person or not score > min_score:",
    ),
    F(
        "detect-no-min-score",
        "detect/people.py",
        "if label != person or not score >= min_score:",
        "if label != person:",
    ),
    F(
        "detect-unclipped",
        "detect/people.py",
        "inside = clipped([*box[:4], float(score)], width, height)",
        "inside = [*box[:4], float(score)]",
    ),
    F(
        "detect-clip-right-to-height",
        "detect/people.py",
        "x2, y2 = min(max(box[2], 0.0), width), min(max(box[3], 0.0), height)",
        "x2, y2 = min(max(box[2], 0.0), height), min(max(box[3], 0.0), height)",
    ),
    F(
        "detect-outside-kept",
        "detect/people.py",
        "    if x2 <= x1 or y2 <= y1:\n        return None\n",
        "",
    ),
    F(
        "detect-softmax-keeps-no-object",
        "detect/models.py",
        "probs = (e / e.sum(-1, keepdims=True))[:, :-1]",
        "probs = e / e.sum(-1, keepdims=True)",
    ),
    F(
        "detect-box-width-whole",
        "detect/models.py",
        "corners = np.stack([(cx - w / 2) * width, (cy - h / 2) * height,",
        "corners = np.stack([(cx - w) * width, (cy - h / 2) * height,",
    ),
    F(
        "detect-box-axes-swapped",
        "detect/models.py",
        "(cx + w / 2) * width, (cy + h / 2) * height",
        "(cx + w / 2) * height, (cy + h / 2) * height",
    ),
    F(
        "detect-photo-boxes-unscaled",
        "cli/detection.py",
        "    if image.size != (width, height):\n        sx, sy",
        "    if False:\n        sx, sy",
    ),
    F(
        "detect-every-off-by-one",
        "detect/every.py",
        "        if count % every == 0:",
        "        if count % every == 1:",
    ),
    F(
        "detect-every-last-frame-held",
        "detect/every.py",
        "        detected.append((len(waiting) - 1, waiting[-1]))  # the last frame is always detected",
        "        pass",
    ),
    F(
        "detect-between-share-reversed",
        "detect/every.py",
        "between(last, boxes, (k - start + 1) / gap) if last is not None",
        "between(last, boxes, 1 - (k - start + 1) / gap) if last is not None",
    ),
    F(
        "detect-between-alone-from-after",
        "detect/every.py",
        "if share < 0.5 else",
        "if share > 1 else",
    ),
    F(
        "detect-rate-inverted",
        "detect/every.py",
        "return max(1, round(fps / every))",
        "return max(1, round(every / fps))",
    ),
    F(
        "detect-resume-ignores-changes",
        "cli/detection.py",
        'return bool(known[image]["detected"] == {**stamp(path), **settings})',
        "return image in known",
    ),
    F(
        "pad-paste-top-by-horizontal-factor",
        "photos/cutting.py",
        "ox1, oy1 = round((inside[0] - rect[0]) * fx), round((inside[1] - rect[1]) * fy)",
        "ox1, oy1 = round((inside[0] - rect[0]) * fx), round((inside[1] - rect[1]) * fx)",
    ),
    F(
        "pad-paste-left-by-vertical-factor",
        "photos/cutting.py",
        "ox1, oy1 = round((inside[0] - rect[0]) * fx), round((inside[1] - rect[1]) * fy)",
        "ox1, oy1 = round((inside[0] - rect[0]) * fy), round((inside[1] - rect[1]) * fy)",
    ),
    F(
        "pad-paste-bottom-by-horizontal-factor",
        "photos/cutting.py",
        "ox2, oy2 = round((inside[2] - rect[0]) * fx), round((inside[3] - rect[1]) * fy)",
        "ox2, oy2 = round((inside[2] - rect[0]) * fx), round((inside[3] - rect[1]) * fx)",
    ),
    F(
        "draft-height-from-width",
        "photos/cutting.py",
        "raw.draft(raw.mode, (math.ceil(full_raw[0] * need), math.ceil(full_raw[1] * need)))",
        "raw.draft(raw.mode, (math.ceil(full_raw[0] * need), math.ceil(full_raw[0] * need)))",
    ),
    F(
        "draft-need-of-width-only",
        "photos/cutting.py",
        "need = max((max(o[0] / (r[2] - r[0]), o[1] / (r[3] - r[1])) for r, o in layout), default=1.0)",
        "need = max((o[0] / (r[2] - r[0]) for r, o in layout), default=1.0)",
    ),
    F(
        "draft-need-of-first-picture",
        "photos/cutting.py",
        "need = max((max(o[0] / (r[2] - r[0]), o[1] / (r[3] - r[1])) for r, o in layout), default=1.0)",
        "need = next((max(o[0] / (r[2] - r[0]), o[1] / (r[3] - r[1])) for r, o in layout), 1.0)",
    ),
    F(
        "draft-scale-of-width-for-both",
        "photos/cutting.py",
        "scale_x, scale_y = raw.size[0] / full_raw[0], raw.size[1] / full_raw[1]",
        "scale_x, scale_y = raw.size[0] / full_raw[0], raw.size[0] / full_raw[0]",
    ),
    F(
        "draft-scale-not-turned",
        "photos/cutting.py",
        "    if swaps:\n        scale_x, scale_y = scale_y, scale_x\n",
        "",
    ),
    F(
        "reduce-to-not-turned",
        "photos/opening.py",
        "source.raw.draft(source.raw.mode, (h, w) if source.swaps() else (w, h))",
        "source.raw.draft(source.raw.mode, (w, h))",
    ),
    F(
        "inside-by-string-prefix",
        "photos/opening.py",
        "if not resolved.is_relative_to(base) or resolved == base:",
        "if not str(resolved).startswith(str(base)) or resolved == base:",
    ),
    F(
        "inside-by-folded-case",
        "photos/opening.py",
        "if not resolved.is_relative_to(base) or resolved == base:",
        "if not str(resolved).lower().startswith(str(base).lower() + os.sep) or resolved == base:",
    ),
    F(
        "inside-links-not-followed",
        "photos/opening.py",
        "resolved = (base / name).resolve()",
        "resolved = Path(os.path.normpath(base / name))",
    ),
    F(
        "inside-dot-dot-not-followed",
        "photos/opening.py",
        "resolved = (base / name).resolve()",
        "resolved = base / name",
    ),
    F(
        "inside-root-unresolved",
        "photos/opening.py",
        "base = Path(root).resolve()",
        "base = Path(os.path.abspath(root))",
    ),
    F(
        "inside-root-itself-taken",
        "photos/opening.py",
        "if not resolved.is_relative_to(base) or resolved == base:",
        "if not resolved.is_relative_to(base):",
    ),
    # Batches and the command line.
    F("chunk-size-zero-taken", "batch.py", "if chunk_size < 1:", "if chunk_size < 0:"),
    F(
        "jobs-zero-refused",
        "batch.py",
        "not isinstance(jobs, int) or jobs < 0):",
        "not isinstance(jobs, int) or jobs < 1):",
    ),
    F(
        "scene-config-under-the-call",
        "scenes.py",
        "        fields.update(own)\n",
        "        fields = {**own, **fields}\n",
    ),
    F(
        "scene-max-crop-size-ignored",
        "scenes.py",
        'image_size(scene.get("max_crop_size", options.max_crop_size), "max_crop_size"),',
        'image_size(options.max_crop_size, "max_crop_size"),',
    ),
    F(
        "scene-padding-ignored",
        "scenes.py",
        'image_size(scene.get("padding", options.padding), "padding"),',
        'image_size(options.padding, "padding"),',
    ),
    F(
        "scene-size-ignored-on-the-quick-path",
        "scenes.py",
        'scene.get("max_crop_size", options.max_crop_size),\n'
        '                                scene.get("padding", options.padding),',
        "options.max_crop_size,\n                                options.padding,",
    ),
    F(
        "same-file-by-name",
        "jsonlines.py",
        "return os.path.samefile(a, b)",
        "return os.fspath(a) == os.fspath(b)",
    ),
    F(
        "same-file-by-resolved-path",
        "jsonlines.py",
        "return os.path.samefile(a, b)",
        "return os.path.realpath(a) == os.path.realpath(b)",
    ),
    F(
        "video-output-compared-as-text",
        "cli/video.py",
        "same_file(\n            args.frames, args.output)",
        "(\n            args.frames == args.output)",
    ),
    F(
        "plan-output-compared-as-text",
        "cli/plan.py",
        "same_file(\n            args.scenes, args.output)",
        "(\n            args.scenes == args.output)",
    ),
    F(
        "draw-output-compared-as-text",
        "cli/draw.py",
        'if given not in (None, "-") and same_file(given, args.output):',
        'if given not in (None, "-") and given == args.output:',
    ),
    F(
        "crop-manifest-compared-as-text",
        "cli/crop.py",
        "same_file(args.scenes, Path(args.output) / args.manifest):",
        "args.scenes == str(Path(args.output) / args.manifest):",
    ),
    F(
        "crop-output-in-images-by-prefix",
        "cli/crop.py",
        "if output.is_relative_to(images) and not args.output_in_images:",
        "if str(output).startswith(str(images)) and not args.output_in_images:",
    ),
    F(
        "journal-after-the-rename",
        "cropping.py",
        "                try:\n"
        '                    append_journal(settings.output, [{"line": number, **e} for *_, e in saved])\n'
        "                except OSError as e:\n"
        '                    raise PhotoError(f"cannot write the journal {quoted(JOURNAL)} "\n'
        '                                     f"({e.strerror or e}), so no picture of the line is "\n'
        '                                     f"replaced") from None\n'
        "                for k, name, temporary, entry in saved:\n"
        "                    try:\n"
        "                        os.replace(temporary, name, src_dir_fd=folder, dst_dir_fd=folder)\n"
        "                    except OSError as e:\n"
        "                        raise PhotoError(f\"{quoted(entry['output'])}: {e.strerror or e}\") from None\n"
        "                    unrenamed.remove(temporary)\n"
        '                    pictures[k] = {**entry, "written": True}\n',
        "                for k, name, temporary, entry in saved:\n"
        "                    os.replace(temporary, name, src_dir_fd=folder, dst_dir_fd=folder)\n"
        "                    unrenamed.remove(temporary)\n"
        '                    pictures[k] = {**entry, "written": True}\n'
        '                append_journal(settings.output, [{"line": number, **e} for *_, e in saved])\n',
    ),
    F(
        "jobs-option-zero-refused",
        "cli/common.py",
        '    if value < 0:\n        raise argparse.ArgumentTypeError(f"takes 0',
        '    if value < 1:\n        raise argparse.ArgumentTypeError(f"takes 0',
    ),
    F(
        "size-option-one-refused",
        "cli/common.py",
        "if not sep or min(size) < 1:",
        "if not sep or min(size) < 2:",
    ),
    F(
        "size-option-zero-taken",
        "cli/common.py",
        "if not sep or min(size) < 1:",
        "if not sep or min(size) < 0:",
    ),
    F(
        "positive-option-one-refused",
        "cli/common.py",
        '    if value < 1:\n        raise argparse.ArgumentTypeError(f"{text!r} is not a positive',
        '    if value < 2:\n        raise argparse.ArgumentTypeError(f"{text!r} is not a positive',
    ),
    F(
        "positive-option-zero-taken",
        "cli/common.py",
        '    if value < 1:\n        raise argparse.ArgumentTypeError(f"{text!r} is not a positive',
        '    if value < 0:\n        raise argparse.ArgumentTypeError(f"{text!r} is not a positive',
    ),
    F(
        "quality-one-refused",
        "cli/crop.py",
        "if not 1 <= value <= 100:",
        "if not 1 < value <= 100:",
    ),
    F(
        "quality-hundred-refused",
        "cli/crop.py",
        "if not 1 <= value <= 100:",
        "if not 1 <= value < 100:",
    ),
    F(
        "max-boxes-at-the-limit-refused",
        "jsonlines.py",
        "if isinstance(boxes, list) and len(boxes) > max_boxes:",
        "if isinstance(boxes, list) and len(boxes) >= max_boxes:",
    ),
    F(
        "line-at-the-byte-limit-refused",
        "jsonlines.py",
        "raw = source.readline(max_bytes + 1)",
        "raw = source.readline(max_bytes)",
    ),
    F(
        "fps-lowest-refused",
        "sequences.py",
        "and LOWEST_FPS <= value <= HIGHEST_FPS)",
        "and LOWEST_FPS < value <= HIGHEST_FPS)",
    ),
    F(
        "fps-highest-refused",
        "sequences.py",
        "and LOWEST_FPS <= value <= HIGHEST_FPS)",
        "and LOWEST_FPS <= value < HIGHEST_FPS)",
    ),
    F(
        "reframe-output-left-to-the-library",
        "cli/reframe.py",
        "    if what is not None:\n        raise UsageError",
        "    if False:\n        raise UsageError",
    ),
    F(
        "video-look-ahead-zero-refused",
        "cli/video.py",
        "if not 0 <= look_ahead < math.inf:",
        "if not 0 < look_ahead < math.inf:",
    ),
    F(
        "scene-own-config-on-the-quick-path",
        "scenes.py",
        'if (type(scene) is dict and options.plain and scene.get("config") is None',
        "if (type(scene) is dict and options.plain",
    ),
    # The page server.
    F(
        "port-top-refused",
        "cli/tune.py",
        "if not 0 <= value <= 65535:",
        "if not 0 <= value < 65535:",
    ),
    F(
        "port-past-the-top-taken",
        "cli/tune.py",
        "if not 0 <= value <= 65535:",
        "if not 0 <= value <= 65536:",
    ),
    F(
        "server-photo-not-checked-again",
        "tune/__init__.py",
        'path = photo_inside(self.server.images, scene["image"])',
        "path = entry.photo",
    ),
    F(
        "server-photo-number-any-digits",
        "tune/__init__.py",
        "not (digits.isascii() and digits.isdigit()):",
        "not digits.isdigit():",
    ),
    F(
        "server-photo-missing-shown",
        "tune/__init__.py",
        "if found.is_file():",
        "if found.exists():",
    ),
]


def group(fault: Fault) -> str:
    """The part of the package a fault is planted in, for the rates by part."""
    if fault.path.startswith("photos/"):
        return "photos"
    if fault.path == "batch.py" or fault.path.startswith("cli/") and fault.path != "cli/tune.py":
        return "batch and the command line"
    if fault.path.startswith("tune/") or fault.path == "cli/tune.py":
        return "the page server"
    return "package"


# Test files that import nothing of the package or only check its types (mypy and stubtest take
# a minute and see no fault of these kinds).
IGNORED = ["*/test_types.py"]


def installed_native() -> list[pathlib.Path]:
    """The built modules that the package copy needs: kavrelin._fast lives inside the package."""
    import importlib.util

    spec = importlib.util.find_spec("kavrelin._fast")
    if spec is None or spec.origin is None or not spec.origin.endswith((".so", ".pyd")):
        sys.exit(
            "mutate_python.py: kavrelin._fast is not installed for this Python; "
            "run bash scripts/demo.sh and use .venv/bin/python"
        )
    return [pathlib.Path(spec.origin)]


def make_copy(base: pathlib.Path, native: list[pathlib.Path]) -> pathlib.Path:
    target = base / "kavrelin"
    shutil.copytree(PACKAGE, target, ignore=shutil.ignore_patterns("__pycache__"))
    for library in native:
        shutil.copy2(library, target / library.name)
    return base


def run_pytest(
    package_root: pathlib.Path, args: list[str], timeout: float
) -> subprocess.CompletedProcess[str]:
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(package_root), env.get("PYTHONPATH", "")]).rstrip(
        os.pathsep
    )
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    return subprocess.run(
        [
            sys.executable,
            "-m",
            "pytest",
            "-x",
            "-q",
            "-p",
            "no:cacheprovider",
            "--rootdir",
            str(ROOT),
            *[f"--ignore-glob={p}" for p in IGNORED],
            *args,
        ],
        cwd=ROOT,
        env=env,
        capture_output=True,
        text=True,
        timeout=timeout,
    )


def failed_tests(output: str) -> str:
    names = sorted(set(re.findall(r"^(?:FAILED|ERROR) (\S+)", output, re.MULTILINE)))
    return f"{len(names)} failed: " + " ".join(names[:3]) + (" ..." if len(names) > 3 else "")


def try_fault(
    fault: Fault, base: pathlib.Path, native: list[pathlib.Path], args: list[str]
) -> tuple[str, str]:
    root = make_copy(base, native)
    target = root / "kavrelin" / fault.path
    try:
        target.write_text(plant(target.read_text(), fault.original, fault.replacement))
    except AnchorError as e:
        return "bad-entry", str(e)
    try:
        tested = run_pytest(root, args, timeout=600)
    except subprocess.TimeoutExpired:
        return "killed", "pytest timed out"
    if tested.returncode != 0:
        return "killed", "pytest " + failed_tests(tested.stdout)
    return "survived", "pytest passed"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    add_fault_options(parser, jobs=4, jobs_help="faults tried at once")
    args = parser.parse_args()
    faults = chosen_faults(parser, args, FAULTS)
    if faults is None:
        return 0
    if args.check:
        return 1 if check_anchors((f.name, PACKAGE / f.path, f.original) for f in faults) else 0
    native = installed_native()
    pytest_args = shlex.split(args.pytest_args)
    base = pathlib.Path(tempfile.mkdtemp(prefix="kavrelin-python-mutants-"))
    try:
        print(f"checking the unchanged package in {base}", flush=True)
        unchanged = run_pytest(make_copy(base / "unchanged", native), pytest_args, timeout=900)
        if unchanged.returncode != 0:
            sys.exit(
                f"mutate_python.py: pytest fails on the unchanged package:\n"
                f"{unchanged.stdout[-4000:]}{unchanged.stderr[-4000:]}"
            )
        outcomes: dict[str, list[str]] = {}
        started = time.monotonic()
        with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
            futures = {
                pool.submit(try_fault, f, base / f"fault-{n}", native, pytest_args): f
                for n, f in enumerate(faults)
            }
            for number, done in enumerate(concurrent.futures.as_completed(futures), 1):
                fault = futures[done]
                outcome, detail = done.result()
                outcomes.setdefault(outcome, []).append(fault.name)
                print(
                    f"{number:3}/{len(faults)} {outcome:9} {fault.name:40} {detail} "
                    f"({time.monotonic() - started:.0f} s)",
                    flush=True,
                )
        print()
        by_name = {f.name: f for f in faults}
        for part in sorted({group(f) for f in faults}):
            killed = sum(1 for n in outcomes.get("killed", []) if group(by_name[n]) == part)
            tried = sum(
                1
                for o in ("killed", "survived")
                for n in outcomes.get(o, [])
                if group(by_name[n]) == part
            )
            print(f"{part}: {killed} of {tried} caught")
        for outcome in ("killed", "survived", "bad-entry"):
            names = sorted(outcomes.get(outcome, []))
            if names:
                print(
                    f"{outcome}: {len(names)}"
                    + ("" if outcome == "killed" else ": " + ", ".join(names))
                )
        return 1 if any(outcomes.get(o) for o in ("survived", "bad-entry")) else 0
    finally:
        if args.keep:
            print(f"kept {base}")
        else:
            shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

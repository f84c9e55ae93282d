#!/usr/bin/env python3
"""Plants single faults in the engine and the bindings and lists those that no test notices.

A tool for the people who write the tests, not a test: CI runs only its --check. Each fault in
FAULTS is one small change a careful developer could make (another order of float operations, a
comparison made inclusive, a tie broken the other way, a guard dropped). The tool copies the sources into a
temporary directory, so the checkout is never touched and it can run beside other work, builds
the C++ tests there once, then for each fault in turn writes the changed file, rebuilds, runs
CTest and puts the file back. With --python it also builds the module and runs pytest (from this
checkout's tests/, against the changed module) for every fault that CTest did not catch, and for
the faults in the bindings, which CTest cannot see.

    python scripts/mutate_engine.py                 # every fault, C++ tests only
    python scripts/mutate_engine.py --python        # and pytest for what CTest let through
    python scripts/mutate_engine.py --only crop-centre-from-low-edge --keep

It prints one line per fault (caught by which test, or survived) and exits with status 1 when a
fault survived or did not build. Needs CMake, Ninja and GoogleTest, as the C++ tests do; --python
also needs pybind11 importable by the Python running this script (pip install pybind11==3.1.0).

A fault's text is found in any layout of its whitespace (mutants.py), so the rows outlive a
reformatting; ``--check`` only checks that each is found exactly once, builds and runs nothing.
"""

from __future__ import annotations

import argparse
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


F = Fault
FAULTS: list[Fault] = [
    # The crop window.
    F(
        "crop-centre-from-low-edge",
        "engine/crop_window.cpp",
        "const float centred = detail::product(lo + hi, 0.5f) - detail::product(size, 0.5f);",
        "const float centred = (lo + detail::product(hi - lo, 0.5f)) - detail::product(size, 0.5f);",
    ),
    F(
        "crop-centre-in-double",
        "engine/crop_window.cpp",
        "const float centred = detail::product(lo + hi, 0.5f) - detail::product(size, 0.5f);",
        "const auto centred = static_cast<float>((static_cast<double>(lo) + hi) * 0.5 - size * 0.5);",
    ),
    F(
        "crop-low-edge-clamp-keeps-nan",
        "engine/crop_window.cpp",
        "const float inside = centred > 0.0f ? centred : 0.0f;",
        "const float inside = centred < 0.0f ? 0.0f : centred;",
    ),
    F(
        "crop-low-edge-min-flipped",
        "engine/crop_window.cpp",
        "return inside > lo ? lo : inside;",
        "return inside < lo ? inside : lo;",
    ),
    F(
        "crop-ratio-guard-dropped",
        "engine/crop_window.cpp",
        "const float q = pw / (ph + detail::kEpsilon);",
        "const float q = pw / ph;",
    ),
    F("crop-widen-on-equal-ratio", "engine/crop_window.cpp", "if (r > q) {", "if (r >= q) {"),
    F(
        "crop-heighten-by-reciprocal",
        "engine/crop_window.cpp",
        "ph = pw / r;",
        "ph = pw * (1.0f / r);",
    ),
    F(
        "crop-right-edge-inclusive",
        "engine/crop_window.cpp",
        "if (x + w > image_w) x = image_w - w;",
        "if (x + w >= image_w) x = image_w - w;",
    ),
    F(
        "crop-bottom-edge-inclusive",
        "engine/crop_window.cpp",
        "if (h + y > image_h) y = image_h - h;",
        "if (h + y >= image_h) y = image_h - h;",
    ),
    F(
        "crop-padding-doubled-in-float",
        "engine/crop_window.cpp",
        "const auto margin = static_cast<float>(detail::twice_wrapped(padding_));",
        "const auto margin = 2.0f * static_cast<float>(padding_);",
    ),
    F(
        "crop-height-limited-by-image-width",
        "engine/crop_window.cpp",
        "detail::smallest_of(ph, max_size, image_h)",
        "detail::smallest_of(ph, max_size, image_w)",
    ),
    F(
        "crop-width-not-floored-at-box",
        "engine/crop_window.cpp",
        "const float w = bw > mw ? bw : mw;",
        "const float w = mw;",
    ),
    F(
        "crop-bottom-nan-not-canonical",
        "engine/crop_window.cpp",
        "detail::canonical_nan(y + h)",
        "(y + h)",
    ),
    # Width, height and area of a box.
    F(
        "width-keeps-minus-zero",
        "engine/kavrelin.hpp",
        "const float d = x2 - x1;\n        return d > 0.0f ? d : 0.0f;",
        "const float d = x2 - x1;\n        return d >= 0.0f ? d : 0.0f;",
    ),
    F(
        "height-keeps-nan-and-minus-zero",
        "engine/kavrelin.hpp",
        "const float d = y2 - y1;\n        return d > 0.0f ? d : 0.0f;",
        "const float d = y2 - y1;\n        return d < 0.0f ? 0.0f : d;",
    ),
    F(
        "area-of-raw-differences",
        "engine/kavrelin.hpp",
        "return detail::product(width(), height());",
        "return detail::product(x2 - x1, y2 - y1);",
    ),
    # Shared rules: the union box, the smallest of three limits, the one NaN.
    F(
        "union-x1-second-wins-ties",
        "engine/float_rules.hpp",
        "second.x1 < first.x1 ? second.x1 : first.x1",
        "first.x1 < second.x1 ? first.x1 : second.x1",
    ),
    F(
        "union-y1-second-wins-ties",
        "engine/float_rules.hpp",
        "second.y1 < first.y1 ? second.y1 : first.y1",
        "first.y1 < second.y1 ? first.y1 : second.y1",
    ),
    F(
        "union-x2-second-wins-ties",
        "engine/float_rules.hpp",
        "second.x2 > first.x2 ? second.x2 : first.x2",
        "first.x2 > second.x2 ? first.x2 : second.x2",
    ),
    F(
        "union-y2-second-wins-ties",
        "engine/float_rules.hpp",
        "second.y2 > first.y2 ? second.y2 : first.y2",
        "first.y2 > second.y2 ? first.y2 : second.y2",
    ),
    F(
        "smallest-starts-at-first-value",
        "engine/float_rules.hpp",
        "float best = std::numeric_limits<float>::infinity();\n    if (a < best) best = a;",
        "float best = a;",
    ),
    # Equivalent: of equal limits only a -0 window side against a +0 limit differs, and the
    # window's edges come out the same either way (a low edge is never -0 where the side is 0).
    F(
        "smallest-takes-later-equal",
        "engine/float_rules.hpp",
        "if (b < best) best = b;",
        "if (b <= best) best = b;",
    ),
    F(
        "nan-not-canonical",
        "engine/float_rules.hpp",
        "return v != v ? std::numeric_limits<float>::quiet_NaN() : v;",
        "return v;",
    ),
    # Layout scoring.
    F(
        "score-scales-before-dividing",
        "engine/layout_scoring.cpp",
        "product(total_person_area / (crop_area + kEpsilon), 100.0f)",
        "product(total_person_area, 100.0f) / (crop_area + kEpsilon)",
    ),
    F(
        "score-area-guard-dropped",
        "engine/layout_scoring.cpp",
        "product(total_person_area / (crop_area + kEpsilon), 100.0f)",
        "product(total_person_area / crop_area, 100.0f)",
    ),
    F(
        "penalty-divides-first",
        "engine/layout_scoring.cpp",
        "product(crop_count, cfg.crop_count_penalty) / people",
        "product(crop_count, cfg.crop_count_penalty / people)",
    ),
    F(
        "penalty-crops-per-person-first",
        "engine/layout_scoring.cpp",
        "product(crop_count, cfg.crop_count_penalty) / people",
        "product(crop_count / people, cfg.crop_count_penalty)",
    ),
    F(
        "score-counts-inactive-clusters",
        "engine/layout_scoring.cpp",
        "if (!cluster.active) continue;",
        "",
    ),
    F(
        "score-sums-box-areas",
        "engine/layout_scoring.cpp",
        "crop_area = crop_area + crop.area();",
        "crop_area = crop_area + cluster.box.area();",
    ),
    # Merge cost.
    F(
        "cost-centre-from-low-edge",
        "engine/merge_cost.cpp",
        "const float dx = product(a.x1 + a.x2, 0.5f) - product(b.x1 + b.x2, 0.5f);",
        "const float dx = (a.x1 + product(a.x2 - a.x1, 0.5f)) - (b.x1 + product(b.x2 - b.x1, 0.5f));",
    ),
    F(
        "cost-centre-term-in-float",
        "engine/merge_cost.cpp",
        "const auto centre_term = static_cast<float>(square(dx) + square(dy));",
        "const float centre_term = dx * dx + dy * dy;",
    ),
    F(
        "cost-diagonal-term-in-float",
        "engine/merge_cost.cpp",
        "static_cast<float>((square(uw) + square(uh)) + static_cast<double>(kEpsilon));",
        "(uw * uw + uh * uh) + kEpsilon;",
    ),
    F(
        "cost-diagonal-double-epsilon",
        "engine/merge_cost.cpp",
        "static_cast<double>(kEpsilon)",
        "1e-6",
    ),
    F(
        "cost-expansion-guard-dropped",
        "engine/merge_cost.cpp",
        "(product(uw, uh) + kEpsilon)",
        "(product(uw, uh))",
    ),
    F(
        "cost-expansion-divides-each-area",
        "engine/merge_cost.cpp",
        "(survivor.area + absorbed.area) / (product(uw, uh) + kEpsilon)",
        "(survivor.area / (product(uw, uh) + kEpsilon) + absorbed.area / (product(uw, uh) + kEpsilon))",
    ),
    F(
        "cost-height-limit-inclusive",
        "engine/merge_cost.cpp",
        "uw > max_size || uh > max_size",
        "uw > max_size || uh >= max_size",
    ),
    F(
        "cost-refuses-minus-infinity",
        "engine/merge_cost.cpp",
        "if (!(cost < std::numeric_limits<float>::infinity())) return std::nullopt;",
        "if (!(cost < std::numeric_limits<float>::infinity()) ||\n        cost == -std::numeric_limits<float>::infinity()) return std::nullopt;",
    ),
    F(
        "cost-dx-edges-summed-in-a-row",
        "engine/merge_cost.cpp",
        "const float dx = product(a.x1 + a.x2, 0.5f) - product(b.x1 + b.x2, 0.5f);",
        "const float dx = product(a.x1 + a.x2 - b.x1 - b.x2, 0.5f);",
    ),
    F(
        "cost-dy-edges-summed-in-a-row",
        "engine/merge_cost.cpp",
        "const float dy = product(a.y1 + a.y2, 0.5f) - product(b.y1 + b.y2, 0.5f);",
        "const float dy = product(a.y1 + a.y2 - b.y1 - b.y2, 0.5f);",
    ),
    F(
        "cost-dy-from-low-edge",
        "engine/merge_cost.cpp",
        "const float dy = product(a.y1 + a.y2, 0.5f) - product(b.y1 + b.y2, 0.5f);",
        "const float dy = (a.y1 + product(a.y2 - a.y1, 0.5f)) - (b.y1 + product(b.y2 - b.y1, 0.5f));",
    ),
    F(
        "cost-dx-in-double",
        "engine/merge_cost.cpp",
        "const auto centre_term = static_cast<float>(square(dx) + square(dy));",
        "const double dxd = (static_cast<double>(a.x1) + a.x2) * 0.5 - (static_cast<double>(b.x1) + b.x2) * 0.5;\n"
        "    const auto centre_term = static_cast<float>(dxd * dxd + square(dy));",
    ),
    F(
        "cost-dy-in-double",
        "engine/merge_cost.cpp",
        "const auto centre_term = static_cast<float>(square(dx) + square(dy));",
        "const double dyd = (static_cast<double>(a.y1) + a.y2) * 0.5 - (static_cast<double>(b.y1) + b.y2) * 0.5;\n"
        "    const auto centre_term = static_cast<float>(square(dx) + dyd * dyd);",
    ),
    F(
        "cost-ratio-in-double",
        "engine/merge_cost.cpp",
        "const float distance_ratio = centre_term / diagonal_term;",
        "const auto distance_ratio = static_cast<float>((square(dx) + square(dy)) /\n"
        "        ((square(uw) + square(uh)) + static_cast<double>(kEpsilon)));",
    ),
    F(
        "cost-expansion-one-fraction",
        "engine/merge_cost.cpp",
        "const float expansion = 1.0f - (survivor.area + absorbed.area) / (product(uw, uh) + kEpsilon);",
        "const float expansion = ((product(uw, uh) + kEpsilon) - (survivor.area + absorbed.area)) / (product(uw, uh) + kEpsilon);",
    ),
    F(
        "cost-expansion-union-area-in-double",
        "engine/merge_cost.cpp",
        "(survivor.area + absorbed.area) / (product(uw, uh) + kEpsilon)",
        "(survivor.area + absorbed.area) / static_cast<float>(static_cast<double>(uw) * uh + kEpsilon)",
    ),
    F(
        "cost-expansion-areas-summed-in-double",
        "engine/merge_cost.cpp",
        "(survivor.area + absorbed.area) / (product(uw, uh) + kEpsilon)",
        "static_cast<float>((static_cast<double>(survivor.area) + absorbed.area) / (product(uw, uh) + kEpsilon))",
    ),
    F(
        "cost-expansion-in-double-rounded-once",
        "engine/merge_cost.cpp",
        "const float expansion = 1.0f - (survivor.area + absorbed.area) / (product(uw, uh) + kEpsilon);",
        "const float expansion = static_cast<float>(1.0 - static_cast<double>(survivor.area + absorbed.area) / (product(uw, uh) + kEpsilon));",
    ),
    F(
        "cost-width-limit-inclusive",
        "engine/merge_cost.cpp",
        "uw > max_size || uh > max_size",
        "uw >= max_size || uh > max_size",
    ),
    F(
        "cost-weights-swapped",
        "engine/merge_cost.cpp",
        "product(distance_ratio, cfg.w_diou) + product(expansion, cfg.w_expansion)",
        "product(distance_ratio, cfg.w_expansion) + product(expansion, cfg.w_diou)",
    ),
    # The merge search.
    F(
        "search-pushes-inactive-clusters",
        "engine/merge_search.cpp",
        "if (k == candidate.a || !other.active) continue;",
        "if (k == candidate.a) continue;",
    ),
    F(
        "search-best-on-equal-score",
        "engine/merge_search.cpp",
        "if (score > best.score) {",
        "if (score >= best.score) {",
    ),
    F(
        "search-nan-score-replaces",
        "engine/merge_search.cpp",
        "if (score > best.score) {",
        "if (!(score <= best.score)) {",
    ),
    F(
        "search-survivor-change-unchecked",
        "engine/merge_search.cpp",
        "changed_at[a] > candidate.stamp ||",
        "",
    ),
    F(
        "search-absorbed-change-unchecked",
        "engine/merge_search.cpp",
        " ||\n            changed_at[b] > candidate.stamp",
        "",
    ),
    F(
        "search-absorbed-activity-unchecked",
        "engine/merge_search.cpp",
        "!survivor.active || !absorbed.active ||",
        "!survivor.active ||",
    ),
    F("search-change-not-recorded", "engine/merge_search.cpp", "changed_at[a] = step;", ""),
    F(
        "search-change-test-inclusive",
        "engine/merge_search.cpp",
        "changed_at[a] > candidate.stamp ||",
        "changed_at[a] >= candidate.stamp ||",
    ),
    F(
        "search-new-pairs-stamped-before",
        "engine/merge_search.cpp",
        "if (cost) push({*cost, candidate.a, k, step});",
        "if (cost) push({*cost, candidate.a, k, step - 1});",
    ),
    F(
        "search-lower-index-survives",
        "engine/merge_search.cpp",
        "if (cost) push({*cost, candidate.a, k, step});",
        "if (cost) {\n                push(k < candidate.a ? MergeCandidate{*cost, k, candidate.a, step}\n                                     : MergeCandidate{*cost, candidate.a, k, step});\n            }",
    ),
    F(
        "search-first-pairs-backwards",
        "engine/merge_search.cpp",
        "for (std::int32_t j = i + 1; j < count; ++j) {",
        "for (std::int32_t j = count - 1; j > i; --j) {",
    ),
    F(
        "search-new-pairs-backwards",
        "engine/merge_search.cpp",
        "for (std::int32_t k = 0; k < count; ++k) {",
        "for (std::int32_t k = count - 1; k >= 0; --k) {",
    ),
    # The next two are equivalent: the union box of the reversed pair differs at most in the
    # sign of a zero edge, which no width, cost or crop window carries on (x - -0 == x - +0, and
    # a window's low edge is never the box's -0).
    F(
        "search-new-pair-cost-reversed",
        "engine/merge_search.cpp",
        "merge_cost(survivor, other, max_size, cfg)",
        "merge_cost(other, survivor, max_size, cfg)",
    ),
    F(
        "search-union-absorbed-first",
        "engine/merge_search.cpp",
        "union_box(survivor.box, absorbed.box)",
        "union_box(absorbed.box, survivor.box)",
    ),
    # The fast merge search: it must choose every merge as the heap search does, or hand over.
    F(
        "fast-shared-cost-unnoticed",
        "engine/fast_merge_search.cpp",
        "if (lowest.rows > 1 || row.ties == Ties::certain)",
        "if ((lowest.rows > 1 && s.max_size == 12345.0f) || row.ties == Ties::certain)",
    ),
    F(
        "fast-certain-tie-in-row-unnoticed",
        "engine/fast_merge_search.cpp",
        "        row.ties = Ties::certain;\n    }\n}",
        "        row.ties = Ties::none;\n    }\n}",
    ),
    F(
        "fast-possible-tie-merged",
        "engine/fast_merge_search.cpp",
        "if (row.ties == Ties::none) return {Pick::merge, lowest.first};",
        "return {Pick::merge, lowest.first};",
    ),
    F(
        "fast-tie-after-merge-called-unique",
        "engine/fast_merge_search.cpp",
        "row.ties = row.lower_bound || lost_cheapest ? Ties::possible : Ties::certain;",
        "row.ties = Ties::none;",
    ),
    F(
        "fast-lower-index-survives",
        "engine/fast_merge_search.cpp",
        "        const bool i_first = stamp_i != stamp_j ? stamp_i > stamp_j : i < j;",
        "        const bool i_first = i < j;",
    ),
    F(
        "fast-absorbed-partner-unnoticed",
        "engine/fast_merge_search.cpp",
        "(row.partner == a || row.partner == b);",
        "(row.partner == a || (b < 0 && row.partner == b));",
    ),
    F(
        "fast-lower-bound-taken-as-exact",
        "engine/fast_merge_search.cpp",
        "        if (!lowest.any_bound) {",
        "        if (lowest.cost == lowest.cost) {",
    ),
    F(
        "fast-merged-row-not-counted",
        "engine/fast_merge_search.cpp",
        "        lowest.add(a, merged.row);\n",
        "",
    ),
    F(
        "fast-sweep-bounds-inverted-boxes",
        "engine/fast_merge_search.cpp",
        "if (box.x2 >= box.x1) {",
        "if (box.x2 >= box.x1 || box.x1 == box.x1) {",
    ),
    F(
        "fast-sweep-stops-at-equal-width",
        "engine/fast_merge_search.cpp",
        "while (end < swept.size() && !(swept[end].x1 - swept[p].x1 > s.max_size)) ++end;",
        "while (end < swept.size() && !(swept[end].x1 - swept[p].x1 >= s.max_size)) ++end;",
    ),
    F(
        "fast-unbounded-boxes-not-paired",
        "engine/fast_merge_search.cpp",
        "for (std::size_t v = u + 1; v < unbounded.size(); ++v)",
        "for (std::size_t v = unbounded.size(); v < unbounded.size(); ++v)",
    ),
    F(
        "fast-score-summed-backwards",
        "engine/fast_merge_search.cpp",
        "for (const std::int32_t k : s.active) crop_area = crop_area + s.nodes[at(k)].crop_area;",
        "for (auto k = s.active.rbegin(); k != s.active.rend(); ++k) {\n        crop_area = crop_area + s.nodes[at(*k)].crop_area;\n    }",
    ),
    F(
        "fast-survivor-crop-not-redone",
        "engine/fast_merge_search.cpp",
        "        merged.crop = engine.compute_crop(survivor.box, img_w, img_h, cfg);\n",
        "",
    ),
    F(
        "fast-best-on-equal-score",
        "engine/fast_merge_search.cpp",
        "if (score > best.score) {",
        "if (score >= best.score) {",
    ),
    F(
        "fast-few-boxes-pair-skipped",
        "engine/fast_merge_search.cpp",
        "const auto first = at(i) + 1;",
        "const auto first = at(i) + 2;",
    ),
    # The merge costs of a row in SSE2 lanes (the NEON lanes are the same code, not built here),
    # the cheapest of a block of costs, and the columns the fast search keeps for them. The
    # barriers against fused multiply-adds are seen only by the Clang hand builds with
    # -ffp-contract=fast. (Faults in the union's tie rules are equivalent here: merge_cost gives
    # the same bits in either order of a pair, see merge_cost_row.hpp.)
    F(
        "lanes-union-low-edge-takes-the-larger",
        "engine/merge_cost_row.cpp",
        "const Lanes ux1 = select(_mm_cmplt_ps(ox1, fx1), ox1, fx1);",
        "const Lanes ux1 = select(_mm_cmpgt_ps(ox1, fx1), ox1, fx1);",
    ),
    F(
        "lanes-union-top-edge-of-the-fixed-box",
        "engine/merge_cost_row.cpp",
        "const Lanes uy1 = select(_mm_cmplt_ps(oy1, fy1), oy1, fy1);",
        "const Lanes uy1 = fy1;",
    ),
    F(
        "lanes-union-right-edge-takes-the-smaller",
        "engine/merge_cost_row.cpp",
        "const Lanes ux2 = select(_mm_cmpgt_ps(ox2, fx2), ox2, fx2);",
        "const Lanes ux2 = select(_mm_cmpgt_ps(ox2, fx2), fx2, ox2);",
    ),
    F(
        "lanes-width-unclamped",
        "engine/merge_cost_row.cpp",
        "const Lanes uw = _mm_and_ps(_mm_cmpgt_ps(dw, zero), dw);",
        "const Lanes uw = dw;",
    ),
    F(
        "lanes-size-limit-inclusive",
        "engine/merge_cost_row.cpp",
        "const Lanes too_large = _mm_or_ps(_mm_cmpgt_ps(uw, limit), _mm_cmpgt_ps(uh, limit));",
        "const Lanes too_large = _mm_or_ps(_mm_cmpgt_ps(uw, limit), _mm_cmpge_ps(uh, limit));",
    ),
    F(
        "lanes-centre-term-in-float",
        "engine/merge_cost_row.cpp",
        "const Lanes centre_term = sum_of_squares(dx, dy, nullptr);\n        const Lanes diagonal_term = sum_of_squares(uw, uh, &epsilon_double);\n        const Lanes distance_ratio = _mm_div_ps",
        "const Lanes centre_term = _mm_add_ps(_mm_mul_ps(dx, dx), _mm_mul_ps(dy, dy));\n        const Lanes diagonal_term = sum_of_squares(uw, uh, &epsilon_double);\n        const Lanes distance_ratio = _mm_div_ps",
    ),
    F(
        "lanes-diagonal-double-epsilon",
        "engine/merge_cost_row.cpp",
        "const __m128d epsilon_double = _mm_set1_pd(static_cast<double>(kEpsilon));",
        "const __m128d epsilon_double = _mm_set1_pd(1e-6);",
    ),
    F(
        "lanes-squares-high-half-from-low",
        "engine/merge_cost_row.cpp",
        "return _mm_movelh_ps(_mm_cvtpd_ps(low), _mm_cvtpd_ps(high));",
        "return _mm_movelh_ps(_mm_cvtpd_ps(low), _mm_cvtpd_ps(low));",
    ),
    F(
        "lanes-expansion-guard-dropped",
        "engine/merge_cost_row.cpp",
        "const Lanes union_area = _mm_add_ps(rounded(_mm_mul_ps(uw, uh)), epsilon);",
        "const Lanes union_area = rounded(_mm_mul_ps(uw, uh));",
    ),
    F(
        "lanes-weights-swapped",
        "engine/merge_cost_row.cpp",
        "const Lanes cost = _mm_add_ps(rounded(_mm_mul_ps(distance_ratio, w_diou)),",
        "const Lanes cost = _mm_add_ps(rounded(_mm_mul_ps(distance_ratio, w_expansion)),",
    ),
    F(
        "lanes-nan-cost-merges",
        "engine/merge_cost_row.cpp",
        "const Lanes merges = _mm_andnot_ps(too_large, _mm_cmplt_ps(cost, no_merge));",
        "const Lanes merges = _mm_andnot_ps(too_large, _mm_cmpneq_ps(cost, no_merge));",
    ),
    F(
        "lanes-last-block-dropped",
        "engine/merge_cost_row.cpp",
        "if (i + kLanes > end) i = end - kLanes;\n        const Lanes ox1 = _mm_loadu_ps",
        "if (i + kLanes > end) break;\n        const Lanes ox1 = _mm_loadu_ps",
    ),
    F(
        "lanes-short-row-in-lanes",
        "engine/merge_cost_row.hpp",
        "if (end - begin >= kShortRow) {\n        merge_cost_lanes_row",
        "if (end - begin >= 1) {\n        merge_cost_lanes_row",
    ),
    F(
        "lanes-product-fused-without-barrier",
        "engine/merge_cost_row.cpp",
        '    __asm__("" : "+x"(v));\n',
        "",
    ),
    F(
        "cheapest-last-block-dropped",
        "engine/merge_cost_row.cpp",
        "    low = _mm_min_ps(low, _mm_loadu_ps(costs + count - kLanes));\n",
        "",
    ),
    F(
        "cheapest-tie-after-next-missed",
        "engine/merge_cost_row.hpp",
        "for (std::size_t j = at + 1; j < count; ++j) {",
        "for (std::size_t j = at + 2; j < count; ++j) {",
    ),
    F(
        "cheapest-takes-the-last-equal",
        "engine/merge_cost_row.hpp",
        "while (!(costs[at] == lowest)) ++at;",
        "at = count - 1;\n    while (!(costs[at] == lowest)) --at;",
    ),
    F(
        "columns-erase-skips-the-area",
        "engine/merge_cost_row.hpp",
        "for (std::size_t c = 0; c < kFloatColumns; ++c) {\n            float* start",
        "for (std::size_t c = 0; c + 1 < kFloatColumns; ++c) {\n            float* start",
    ),
    F(
        "fast-survivor-row-skips-its-next",
        "engine/fast_merge_search.cpp",
        "merge_cost_row(survivor, s.columns, a_at + 1, s.active.size(), s.max_size, cfg,",
        "merge_cost_row(survivor, s.columns, a_at + 2, s.active.size(), s.max_size, cfg,",
    ),
    F(
        "fast-survivor-column-not-updated",
        "engine/fast_merge_search.cpp",
        "        s.columns.set(position(s, a), survivor);\n",
        "",
    ),
    F(
        "product-fused-without-barrier",
        "engine/floating_point_model.hpp",
        '    __asm__("" : "+x"(value));\n',
        "",
    ),
    # The candidate heap.
    F(
        "heap-compact-index-overlaps",
        "engine/candidate_heap.hpp",
        "return {candidate.cost, static_cast<std::uint32_t>(candidate.a) << 15 | b};",
        "return {candidate.cost, static_cast<std::uint32_t>(candidate.a) << 14 | b};",
    ),
    F(
        "heap-compact-step-survivor-off-by-one",
        "engine/candidate_heap.hpp",
        "return {entry.cost, survivors[first], b, first};",
        "return {entry.cost, survivors[first - 1], b, first};",
    ),
    F(
        "heap-compact-flag-from-a-field-bit",
        "engine/candidate_heap.hpp",
        "if ((entry.pair >> 31) == 0) return {entry.cost, first, b, 0};",
        "if ((entry.pair >> 29) == 0) return {entry.cost, first, b, 0};",
    ),
    F(
        "search-full-entries-lose-the-stamp",
        "engine/merge_search.cpp",
        "heap.push(candidate);",
        "heap.push({candidate.cost, candidate.a, candidate.b, 0});",
    ),
    F(
        "search-records-absorbed-as-survivor",
        "engine/merge_search.cpp",
        "survivors[step] = candidate.a;",
        "survivors[step] = candidate.b;",
    ),
    F(
        "heap-pop-left-child-on-tie",
        "engine/candidate_heap.hpp",
        "if (entries_[child].cost > entries_[child - 1].cost) --child;",
        "if (entries_[child].cost >= entries_[child - 1].cost) --child;",
    ),
    F(
        "heap-sift-up-past-equal",
        "engine/candidate_heap.hpp",
        "if (!(entries_[parent].cost > value.cost)) break;",
        "if (!(entries_[parent].cost >= value.cost)) break;",
    ),
    F(
        "heap-lone-child-ignored",
        "engine/candidate_heap.hpp",
        "if (hole == last_parent && remaining % 2 == 0) {",
        "if (false) {",
    ),
    F(
        "heap-last-parent-off-by-one",
        "engine/candidate_heap.hpp",
        "const std::size_t last_parent = (remaining - 1) / 2;",
        "const std::size_t last_parent = remaining / 2;",
    ),
    F(
        "heap-parent-off-by-one",
        "engine/candidate_heap.hpp",
        "const std::size_t parent = (hole - 1) / 2;",
        "const std::size_t parent = hole / 2;",
    ),
    # Index offsets and counts.
    F(
        "search-first-pairs-skip-the-last",
        "engine/merge_search.cpp",
        "for (std::int32_t j = i + 1; j < count; ++j) {",
        "for (std::int32_t j = i + 1; j < count - 1; ++j) {",
    ),
    F(
        "fast-rescan-pairs-a-row-with-itself",
        "engine/fast_merge_search.cpp",
        "const std::size_t first = position(s, k) + 1;",
        "const std::size_t first = position(s, k);",
    ),
    F(
        "fast-sweep-skips-the-next-box",
        "engine/fast_merge_search.cpp",
        "std::size_t end = p + 1;\n        while",
        "std::size_t end = p + 2;\n        while",
    ),
    F(
        "penalty-counts-one-crop-less",
        "engine/layout_scoring.cpp",
        "const auto crop_count = static_cast<float>(crops);",
        "const auto crop_count = static_cast<float>(crops - 1);",
    ),
    # Overlap consolidation.
    F(
        "overlap-union-subtracts-first",
        "engine/overlap_consolidation.cpp",
        "(earlier.area() + later.area()) - shared",
        "earlier.area() + (later.area() - shared)",
    ),
    F(
        "overlap-zero-union-divides",
        "engine/overlap_consolidation.cpp",
        "if (joined <= 0.0f) return 0.0f;",
        "if (joined < 0.0f) return 0.0f;",
    ),
    F(
        "overlap-right-later-wins-ties",
        "engine/overlap_consolidation.cpp",
        "later.x2 < earlier.x2 ? later.x2 : earlier.x2",
        "earlier.x2 < later.x2 ? earlier.x2 : later.x2",
    ),
    F(
        "overlap-top-later-wins-ties",
        "engine/overlap_consolidation.cpp",
        "later.y1 > earlier.y1 ? later.y1 : earlier.y1",
        "earlier.y1 > later.y1 ? earlier.y1 : later.y1",
    ),
    F(
        "overlap-threshold-inclusive",
        "engine/overlap_consolidation.cpp",
        "if (!(detail::overlap_ratio(earlier, later) > threshold)) return false;",
        "if (!(detail::overlap_ratio(earlier, later) >= threshold)) return false;",
    ),
    F(
        "overlap-size-limit-exclusive",
        "engine/overlap_consolidation.cpp",
        "return joined.width() <= max_size && joined.height() <= max_size;",
        "return joined.width() < max_size && joined.height() < max_size;",
    ),
    F(
        "overlap-height-unchecked",
        "engine/overlap_consolidation.cpp",
        "return joined.width() <= max_size && joined.height() <= max_size;",
        "return joined.width() <= max_size;",
    ),
    F(
        "overlap-union-later-first",
        "engine/overlap_consolidation.cpp",
        "engine.compute_crop(union_box(merged[i], merged[j])",
        "engine.compute_crop(union_box(merged[j], merged[i])",
    ),
    F(
        "overlap-rescan-skips-changed-row",
        "engine/overlap_consolidation.cpp",
        "for (std::size_t i = changed; i < crops.size(); ++i) {",
        "for (std::size_t i = changed + 1; i < crops.size(); ++i) {",
    ),
    # The floating-point model. GCC ignores the pragma (the build's -ffp-contract=off does its
    # work), so this one is seen only by a Clang build on a machine with fused multiply-add.
    # Each source file's own contraction pragma (GCC's: the C++ tests build with GCC). The
    # two search files are left out: GCC emits no fused multiply-add in them either way. Since
    # every float product goes through product(), which leaves the compiler nothing to fuse,
    # these four are equivalent: the pragma is kept as a second guard.
    F(
        "fp-contract-pragma-dropped",
        "engine/merge_cost.cpp",
        '#pragma GCC optimize("fp-contract=off")',
        "",
    ),
    F(
        "fp-contract-pragma-dropped-in-crop-window",
        "engine/crop_window.cpp",
        '#pragma GCC optimize("fp-contract=off")',
        "",
    ),
    F(
        "fp-contract-pragma-dropped-in-layout-scoring",
        "engine/layout_scoring.cpp",
        '#pragma GCC optimize("fp-contract=off")',
        "",
    ),
    F(
        "fp-contract-pragma-dropped-in-consolidation",
        "engine/overlap_consolidation.cpp",
        '#pragma GCC optimize("fp-contract=off")',
        "",
    ),
    # The bindings: the default Config of cluster_and_crop, the records' fields, the defaults.
    F(
        "bind-default-w-diou",
        "bindings/module.cpp",
        'py::arg("cfg") = Config();',
        'py::arg("cfg") = [] { Config c; c.w_diou = 1.0f; return c; }();',
    ),
    F(
        "bind-default-w-expansion",
        "bindings/module.cpp",
        'py::arg("cfg") = Config();',
        'py::arg("cfg") = [] { Config c; c.w_expansion = 0.5f; return c; }();',
    ),
    F(
        "bind-default-crop-count-penalty",
        "bindings/module.cpp",
        'py::arg("cfg") = Config();',
        'py::arg("cfg") = [] { Config c; c.crop_count_penalty = 5.0f; return c; }();',
    ),
    F(
        "bind-default-nms-threshold",
        "bindings/module.cpp",
        'py::arg("cfg") = Config();',
        'py::arg("cfg") = [] { Config c; c.nms_threshold = 0.5f; return c; }();',
    ),
    F(
        "bind-default-aspect-fix",
        "bindings/module.cpp",
        'py::arg("cfg") = Config();',
        'py::arg("cfg") = [] { Config c; c.enable_aspect_ratio_fix = false; return c; }();',
    ),
    F(
        "bind-default-aspect-ratio",
        "bindings/module.cpp",
        'py::arg("cfg") = Config();',
        'py::arg("cfg") = [] { Config c; c.target_aspect_ratio = 1.5f; return c; }();',
    ),
    F(
        "bind-width-reads-height",
        "bindings/module.cpp",
        "py::cpp_function(&guarded_extent<&BBox::width>, py::is_method(bbox))",
        "py::cpp_function(&guarded_extent<&BBox::height>, py::is_method(bbox))",
    ),
    F(
        "bind-x2-field-is-y2",
        "bindings/module.cpp",
        'def_float_field(bbox, "x2", &BBox::x2);',
        'def_float_field(bbox, "x2", &BBox::y2);',
    ),
    # The whole-pixel judgement: its rules must be kavrelin.pixels' and planning.frame's.
    F(
        "whole-pixels-crop-right-edge-floored",
        "engine/whole_pixels.cpp",
        "const double b = std::isfinite(high) ? std::ceil(high) : static_cast<double>(size);",
        "const double b = std::isfinite(high) ? std::floor(high) : static_cast<double>(size);",
    ),
    F(
        "whole-pixels-crop-right-edge-rounded",
        "engine/whole_pixels.cpp",
        "const double b = std::isfinite(high) ? std::ceil(high) : static_cast<double>(size);",
        "const double b = std::isfinite(high) ? std::round(high) : static_cast<double>(size);",
    ),
    F(
        "whole-pixels-crop-zero-extent-kept",
        "engine/whole_pixels.cpp",
        "const double extent = b <= a ? 1.0 : b - a;",
        "const double extent = b < a ? 1.0 : b - a;",
    ),
    F(
        "whole-pixels-crop-left-edge-unclamped",
        "engine/whole_pixels.cpp",
        "std::fmin(std::fmax(a, 0.0), static_cast<double>(size) - extent)",
        "std::fmin(a, static_cast<double>(size) - extent)",
    ),
    F(
        "whole-pixels-nan-axis-ordered",
        "engine/whole_pixels.cpp",
        "    if (!(std::isnan(low) || std::isnan(high))) {",
        "    if (true) {",
    ),
    F(
        "whole-pixels-shown-right-floored",
        "engine/whole_pixels.cpp",
        "static_cast<std::int32_t>(std::ceil(hi_x))",
        "static_cast<std::int32_t>(std::floor(hi_x))",
    ),
    F(
        "whole-pixels-shown-bottom-floored",
        "engine/whole_pixels.cpp",
        "static_cast<std::int32_t>(std::ceil(hi_y))",
        "static_cast<std::int32_t>(std::floor(hi_y))",
    ),
    F(
        "whole-pixels-shown-left-unclamped",
        "engine/whole_pixels.cpp",
        "const double lo_x = x1 > 0.0 ? x1 : 0.0;",
        "const double lo_x = x1;",
    ),
    F(
        "whole-pixels-shown-open-intervals",
        "engine/whole_pixels.cpp",
        "if (lo_x > hi_x || lo_y > hi_y) {",
        "if (lo_x >= hi_x || lo_y >= hi_y) {",
    ),
    F(
        "whole-pixels-member-left-edge-strict",
        "engine/whole_pixels.cpp",
        "if (r.x1 <= p.x1 && r.y1 <= p.y1",
        "if (r.x1 < p.x1 && r.y1 <= p.y1",
    ),
    F(
        "whole-pixels-nan-reason-outside",
        "engine/whole_pixels.cpp",
        "reason = LeftOutReason::nan_coordinate;",
        "reason = LeftOutReason::outside_image;",
    ),
    F(
        "whole-pixels-outside-reason-no-crop",
        "engine/whole_pixels.cpp",
        "} else if (has_part[i] == 0) {",
        "} else if (has_part[i] == 2) {",
    ),
    F(
        "whole-pixels-float-guard-dropped",
        "engine/whole_pixels.cpp",
        "    const FloatEnvironmentGuard float_environment;\n",
        "",
    ),
    # The native path passes the engine's judgement on with the indices of the boxes as given.
    F(
        "native-member-index-of-kept-row",
        "bindings/package_module.cpp",
        "py::int_(kept[static_cast<std::size_t>(framing.members[k])])",
        "py::int_(framing.members[k])",
    ),
    F(
        "native-left-out-index-of-kept-row",
        "bindings/package_module.cpp",
        "left_out[k] = py::make_tuple(kept[static_cast<std::size_t>(o.index)],",
        "left_out[k] = py::make_tuple(o.index,",
    ),
    # Its filters and box formats must be the Python ones.
    F(
        "native-score-threshold-strict",
        "bindings/package_module.cpp",
        "given.scores[i] >= *min_score",
        "given.scores[i] > *min_score",
    ),
    F(
        "native-cxcywh-bottom-whole-height",
        "bindings/package_module.cpp",
        "        r[3] = b + d / 2.0;",
        "        r[3] = b + d;",
    ),
    F(
        "native-array-columns-by-item-size",
        "bindings/package_module.cpp",
        "const Py_ssize_t column_stride = v.ndim == 2 ? v.strides[1] : v.strides[0];",
        "const Py_ssize_t column_stride = v.itemsize;",
    ),
    F(
        "native-nan-box-planned",
        "bindings/package_module.cpp",
        "        if (!has_nan(boxes[j])) {",
        "        if (true) {",
    ),
    F(
        "bind-default-padding",
        "bindings/module.cpp",
        'py::arg("padding") = std::int32_t{30}',
        'py::arg("padding") = std::int32_t{0}',
    ),
]

# What the copy needs to build the engine, its tests and the module.
COPIED = ["CMakeLists.txt", "cmake", "engine", "bindings"]


# The copy is no longer beside the checkout, where the tests look for the real annotated scenes:
# they are pointed at them, unless KAVRELIN_DATA says otherwise (empty: run without them).
DATA_ENV = {
    **os.environ,
    "KAVRELIN_DATA": os.environ.get("KAVRELIN_DATA", str(ROOT.parent / "shared" / "data")),
}


def run(
    cmd: list[str], cwd: pathlib.Path, env: dict[str, str] | None = None, timeout: float = 900
) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        cmd,
        cwd=cwd,
        env=env if env is not None else DATA_ENV,
        capture_output=True,
        text=True,
        timeout=timeout,
    )


def first_failure(output: str, pattern: str) -> str:
    match = re.search(pattern, output, re.MULTILINE)
    return match.group(1).strip() if match else "?"


def failed_tests(output: str, pattern: str) -> str:
    names = sorted(set(re.findall(pattern, output, re.MULTILINE)))
    return f"{len(names)} failed: " + " ".join(names[:4]) + (" ..." if len(names) > 4 else "")


class Workspace:
    def __init__(self, base: pathlib.Path, jobs: int, python: bool) -> None:
        self.src = base / "src"
        self.cpp = base / "build-cpp"
        self.py = base / "build-py"
        # kavrelin.plan() reaches the engine through kavrelin._fast, built inside the package:
        # pytest imports a copy of the package that holds the changed one.
        self.package = base / "package"
        self.jobs = jobs
        self.python = python
        for name in COPIED:
            source = ROOT / name
            if source.is_dir():
                shutil.copytree(
                    source,
                    self.src / name,
                    ignore=shutil.ignore_patterns("__pycache__", "corpus", "regressions"),
                )
            else:
                self.src.mkdir(parents=True, exist_ok=True)
                shutil.copy2(source, self.src / name)
        if python:
            shutil.copytree(
                ROOT / "src" / "kavrelin",
                self.package / "kavrelin",
                ignore=shutil.ignore_patterns("__pycache__"),
            )

    def configure(self) -> None:
        common = ["cmake", "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release", "-S", str(self.src)]
        # Warnings stay warnings: a fault that only draws a warning must still be built and run.
        check(
            run(common + ["-B", str(self.cpp), "-DKAVRELIN_BUILD_TESTS=ON"], self.src), "configure"
        )
        if self.python:
            import pybind11  # noqa: PLC0415 -- only --python needs it

            check(
                run(
                    common
                    + [
                        "-B",
                        str(self.py),
                        "-DSKBUILD=ON",
                        f"-DPython_EXECUTABLE={sys.executable}",
                        f"-Dpybind11_DIR={pybind11.get_cmake_dir()}",
                    ],
                    self.src,
                ),
                "configure the module",
            )

    def build_cpp(self) -> subprocess.CompletedProcess[str]:
        return run(["cmake", "--build", str(self.cpp), "-j", str(self.jobs)], self.src)

    def build_module(self) -> subprocess.CompletedProcess[str]:
        built = run(
            [
                "cmake",
                "--build",
                str(self.py),
                "-j",
                str(self.jobs),
                "--target",
                "_kavrelin_backend",
                "kavrelin_fast",
            ],
            self.src,
        )
        for library in self.py.glob("_fast.*"):
            shutil.copy2(library, self.package / "kavrelin" / library.name)
        return built

    def ctest(self) -> subprocess.CompletedProcess[str]:
        # A fault can make a loop endless; a minute is ample for tests that take a second.
        return run(
            ["ctest", "--test-dir", str(self.cpp), "-j", str(self.jobs), "--timeout", "60"],
            self.src,
        )

    def pytest(self, args: list[str]) -> subprocess.CompletedProcess[str]:
        env = dict(DATA_ENV)
        # The changed modules come first on the path, ahead of the installed ones.
        env["PYTHONPATH"] = os.pathsep.join(
            [str(self.py), str(self.package), env.get("PYTHONPATH", "")]
        ).rstrip(os.pathsep)
        env["PYTHONDONTWRITEBYTECODE"] = "1"
        return run(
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
                *args,
            ],
            ROOT,
            env,
        )


def check(result: subprocess.CompletedProcess[str], what: str) -> None:
    if result.returncode != 0:
        sys.exit(
            f"mutate_engine.py: {what} failed on the unchanged sources:\n"
            f"{result.stdout[-4000:]}{result.stderr[-4000:]}"
        )


def try_fault(
    ws: Workspace, fault: Fault, pytest_args: list[str], pytest_always: bool
) -> tuple[str, str]:
    """Plants one fault, runs the tests, restores the file. Returns (outcome, detail)."""
    target = ws.src / fault.path
    text = target.read_text()
    try:
        target.write_text(plant(text, fault.original, fault.replacement))
    except AnchorError as e:
        return "bad-entry", str(e)
    try:
        if not fault.path.startswith("bindings/"):
            built = ws.build_cpp()
            if built.returncode != 0:
                return "no-build", first_failure(built.stdout + built.stderr, r"error: (.*)$")
            tested = ws.ctest()
            if tested.returncode != 0:
                # Parameterised tests print "# GetParam() = ..." between name and status.
                caught = "ctest " + failed_tests(
                    tested.stdout.partition("tests FAILED:")[2], r"^\s*\d+ - (\S+)"
                )
                if not (ws.python and pytest_always):
                    return "killed", caught
                return "killed", caught + "; " + pytest_outcome(ws, pytest_args)[1]
        if not ws.python:
            return (
                ("not-run", "bindings: needs --python")
                if fault.path.startswith("bindings/")
                else ("survived", "ctest passed")
            )
        return pytest_outcome(ws, pytest_args)
    finally:
        target.write_text(text)


def pytest_outcome(ws: Workspace, pytest_args: list[str]) -> tuple[str, str]:
    built = ws.build_module()
    if built.returncode != 0:
        return "no-build", first_failure(built.stdout + built.stderr, r"error: (.*)$")
    try:
        tested = ws.pytest(pytest_args)
    except subprocess.TimeoutExpired:
        return "killed", "pytest timed out"
    if tested.returncode != 0:
        return "killed", "pytest " + failed_tests(tested.stdout, r"^(?:FAILED|ERROR) (\S+)")
    return "survived", "pytest passed"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument(
        "--python",
        action="store_true",
        help="also build the module and run pytest on what CTest does not catch",
    )
    parser.add_argument(
        "--pytest-always",
        action="store_true",
        help="with --python, run pytest also on the faults CTest caught",
    )
    add_fault_options(parser, jobs=2, jobs_help="build and test jobs")
    args = parser.parse_args()
    faults = chosen_faults(parser, args, FAULTS)
    if faults is None:
        return 0
    if args.check:
        return 1 if check_anchors((f.name, ROOT / f.path, f.original) for f in faults) else 0
    base = pathlib.Path(tempfile.mkdtemp(prefix="kavrelin-mutants-"))
    try:
        ws = Workspace(base, args.jobs, args.python)
        print(f"sources copied to {ws.src}; building the unchanged engine", flush=True)
        ws.configure()
        check(ws.build_cpp(), "the build")
        check(ws.ctest(), "ctest")
        if args.python:
            check(ws.build_module(), "the module's build")
            check(ws.pytest(shlex.split(args.pytest_args)), "pytest")
        outcomes: dict[str, list[str]] = {}
        for number, fault in enumerate(faults, 1):
            started = time.monotonic()
            outcome, detail = try_fault(
                ws, fault, shlex.split(args.pytest_args), args.pytest_always
            )
            outcomes.setdefault(outcome, []).append(fault.name)
            print(
                f"{number:3}/{len(faults)} {outcome:9} {fault.name:40} {detail} "
                f"({time.monotonic() - started:.0f} s)",
                flush=True,
            )
        print()
        for outcome in ("killed", "survived", "not-run", "no-build", "bad-entry"):
            names = outcomes.get(outcome, [])
            if names:
                print(
                    f"{outcome}: {len(names)}"
                    + ("" if outcome == "killed" else ": " + ", ".join(names))
                )
        return 1 if any(outcomes.get(o) for o in ("survived", "no-build", "bad-entry")) else 0
    finally:
        if args.keep:
            print(f"kept {base}")
        else:
            shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

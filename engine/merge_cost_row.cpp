// Contraction off however this file is compiled: a fused multiply-add would round once where the
// engine rounds twice. Here and not in a header, so that it never reaches another file's code.
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#elif defined(_MSC_VER)
#pragma fp_contract(off)
#endif

#include "merge_cost_row.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "float_rules.hpp"
#include "kavrelin.hpp"
#include "merge_cost.hpp"

// SSE2 is part of every x86-64 CPU (and the engine's 32-bit x86 builds require it), NEON of
// every aarch64 one; elsewhere the row is the scalar loop.
#if (defined(__GNUC__) || defined(__clang__)) && defined(__SSE2__)
#define KAVRELIN_ROW_SSE2 1
#include <emmintrin.h>
#elif (defined(__GNUC__) || defined(__clang__)) && defined(__aarch64__) && defined(__ARM_NEON)
#define KAVRELIN_ROW_NEON 1
#include <arm_neon.h>
#endif

namespace kavrelin::detail {

// Capacities up to kInline use the array inside the object and leave heap_floats_ empty; a larger
// one allocates once, with room for one column more than kFloatColumns. heap_floats_ and floats_
// read capacity_, so it must be declared before them, and heap_floats_ before floats_. In the
// inline case floats_ points into the object itself, so a memberwise copy would still point at the
// source's array.
ClusterColumns::ClusterColumns(std::size_t capacity)
    : capacity_(capacity < kInline ? kInline : capacity),
      heap_floats_(capacity_ > kInline ? (kFloatColumns + 1) * capacity_ : 0),
      floats_(capacity_ > kInline ? heap_floats_.data() : inline_floats_.data()) {}

namespace {

// The lanes' arithmetic, merge_cost(fixed, other)'s line by line.
#if defined(KAVRELIN_ROW_SSE2)

constexpr std::size_t kLanes = 4;
using Lanes = __m128;

// A product handed on rounded, as product() does for one float.
Lanes rounded(Lanes v) {
    __asm__("" : "+x"(v));
    return v;
}

// A comparison mask holds all ones or all zeros per lane, so the bitwise mix passes the chosen
// value on unchanged, including -0 and NaN bits.
Lanes select(Lanes mask, Lanes yes, Lanes no) {
    return _mm_or_ps(_mm_and_ps(mask, yes), _mm_andnot_ps(mask, no));
}

// The sum of two exact double squares per lane, rounded to float once.
Lanes sum_of_squares(Lanes a, Lanes b, const __m128d* plus) {
    // The conversion widens only the lower two floats, so movehl first brings the upper pair down
    // for the second half.
    const __m128d a_low = _mm_cvtps_pd(a);
    const __m128d a_high = _mm_cvtps_pd(_mm_movehl_ps(a, a));
    const __m128d b_low = _mm_cvtps_pd(b);
    const __m128d b_high = _mm_cvtps_pd(_mm_movehl_ps(b, b));
    // These products need no rounded(): they are exact in double, so fusing one with the addition
    // would give the same sum.
    __m128d low = _mm_add_pd(_mm_mul_pd(a_low, a_low), _mm_mul_pd(b_low, b_low));
    __m128d high = _mm_add_pd(_mm_mul_pd(a_high, a_high), _mm_mul_pd(b_high, b_high));
    // The epsilon joins after the two squares have been added, the order merge_cost uses; adding
    // it earlier could round differently.
    if (plus != nullptr) {
        low = _mm_add_pd(low, *plus);
        high = _mm_add_pd(high, *plus);
    }
    // Narrowing leaves two floats in the lower half of a register; movelh joins both halves in the
    // original lane order.
    return _mm_movelh_ps(_mm_cvtpd_ps(low), _mm_cvtpd_ps(high));
}

// Writes the cost of pair i to costs[i - begin], with `fixed` in the survivor's place, and
// kNoMerge where the pair may not merge. Needs end - begin >= kLanes. With the default weights, 10
// x 10 boxes at x 0..10 and 10..20 have centre term 100, diagonal term 500 and expansion 0, so the
// cost is 0.2 * 10 = 2.
void lanes_row(const Cluster& fixed, const ClusterColumns& others, std::size_t begin,
               std::size_t end, float max_size, const Config& cfg, float* costs) {
    const BBox& f = fixed.box;
    const Lanes fx1 = _mm_set1_ps(f.x1);
    const Lanes fy1 = _mm_set1_ps(f.y1);
    const Lanes fx2 = _mm_set1_ps(f.x2);
    const Lanes fy2 = _mm_set1_ps(f.y2);
    // The fixed centre is the same for the whole row, so it is formed once with the scalar
    // product() and then copied to the lanes.
    const Lanes f_cx = _mm_set1_ps(product(f.x1 + f.x2, 0.5f));
    const Lanes f_cy = _mm_set1_ps(product(f.y1 + f.y2, 0.5f));
    const Lanes f_area = _mm_set1_ps(fixed.area);
    const Lanes half = _mm_set1_ps(0.5f);
    const Lanes zero = _mm_setzero_ps();
    const Lanes one = _mm_set1_ps(1.0f);
    const Lanes limit = _mm_set1_ps(max_size);
    const Lanes epsilon = _mm_set1_ps(kEpsilon);
    const __m128d epsilon_double = _mm_set1_pd(static_cast<double>(kEpsilon));
    const Lanes w_diou = _mm_set1_ps(cfg.w_diou);
    const Lanes w_expansion = _mm_set1_ps(cfg.w_expansion);
    const Lanes no_merge = _mm_set1_ps(kNoMerge);

    // At least kLanes pairs (see merge_cost_row). The last block ends at `end` and may overlap the
    // one before it, whose costs it computes again, to the same bits.
    for (std::size_t i = begin;; i += kLanes) {
        // For begin 0 and end 10 the blocks start at 0, 4 and then 6 instead of 8, so pairs 6 and
        // 7 are computed twice. With fewer than kLanes pairs this start would fall before `begin`.
        if (i + kLanes > end) i = end - kLanes;
        const Lanes ox1 = _mm_loadu_ps(others.x1() + i);
        const Lanes oy1 = _mm_loadu_ps(others.y1() + i);
        const Lanes ox2 = _mm_loadu_ps(others.x2() + i);
        const Lanes oy2 = _mm_loadu_ps(others.y2() + i);
        const Lanes o_area = _mm_loadu_ps(others.area() + i);
        // union_box with the fixed box first: the other's edge only when strictly beyond.
        const Lanes ux1 = select(_mm_cmplt_ps(ox1, fx1), ox1, fx1);
        const Lanes uy1 = select(_mm_cmplt_ps(oy1, fy1), oy1, fy1);
        const Lanes ux2 = select(_mm_cmpgt_ps(ox2, fx2), ox2, fx2);
        const Lanes uy2 = select(_mm_cmpgt_ps(oy2, fy2), oy2, fy2);
        // width(): the difference when greater than 0, else +0.
        const Lanes dw = _mm_sub_ps(ux2, ux1);
        const Lanes dh = _mm_sub_ps(uy2, uy1);
        // A failed comparison clears the lane to zero bits, which is +0. Inverted boxes and NaN
        // differences both end here as zero extent.
        const Lanes uw = _mm_and_ps(_mm_cmpgt_ps(dw, zero), dw);
        const Lanes uh = _mm_and_ps(_mm_cmpgt_ps(dh, zero), dh);
        // Strictly greater, so a union of exactly max_size may still merge. The scalar code
        // returns at this point; the lanes go on computing and drop these costs at the end.
        const Lanes too_large = _mm_or_ps(_mm_cmpgt_ps(uw, limit), _mm_cmpgt_ps(uh, limit));

        const Lanes dx = _mm_sub_ps(f_cx, rounded(_mm_mul_ps(_mm_add_ps(ox1, ox2), half)));
        const Lanes dy = _mm_sub_ps(f_cy, rounded(_mm_mul_ps(_mm_add_ps(oy1, oy2), half)));
        const Lanes centre_term = sum_of_squares(dx, dy, nullptr);
        // The epsilon keeps the divisor above zero when the union has no extent: two equal points
        // give 0 / epsilon = 0 rather than NaN.
        const Lanes diagonal_term = sum_of_squares(uw, uh, &epsilon_double);
        const Lanes distance_ratio = _mm_div_ps(centre_term, diagonal_term);

        const Lanes union_area = _mm_add_ps(rounded(_mm_mul_ps(uw, uh)), epsilon);
        // Overlap makes this negative: two identical 10 x 10 boxes give 1 - 200 / 100 = -1, so a
        // cost below zero is normal.
        const Lanes expansion = _mm_sub_ps(one, _mm_div_ps(_mm_add_ps(f_area, o_area), union_area));

        const Lanes cost = _mm_add_ps(rounded(_mm_mul_ps(distance_ratio, w_diou)),
                                      rounded(_mm_mul_ps(expansion, w_expansion)));
        // The comparison is false for NaN, so a NaN cost becomes kNoMerge just as a too large
        // union does.
        const Lanes merges = _mm_andnot_ps(too_large, _mm_cmplt_ps(cost, no_merge));
        _mm_storeu_ps(&costs[i - begin], select(merges, cost, no_merge));
        // Equality is enough to stop, because the start was pulled back so that the last block
        // ends exactly at `end`.
        if (i + kLanes == end) break;
    }
}

#elif defined(KAVRELIN_ROW_NEON)

constexpr std::size_t kLanes = 4;
using Lanes = float32x4_t;
using Mask = uint32x4_t;

Lanes rounded(Lanes v) {
    __asm__("" : "+w"(v));
    return v;
}

Mask not_mask(Mask m) { return vmvnq_u32(m); }

// Same order of operations as the SSE2 version: squares added first, then *plus, then one
// narrowing to float.
Lanes sum_of_squares(Lanes a, Lanes b, const float64x2_t* plus) {
    const float64x2_t a_low = vcvt_f64_f32(vget_low_f32(a));
    const float64x2_t a_high = vcvt_high_f64_f32(a);
    const float64x2_t b_low = vcvt_f64_f32(vget_low_f32(b));
    const float64x2_t b_high = vcvt_high_f64_f32(b);
    float64x2_t low = vaddq_f64(vmulq_f64(a_low, a_low), vmulq_f64(b_low, b_low));
    float64x2_t high = vaddq_f64(vmulq_f64(a_high, a_high), vmulq_f64(b_high, b_high));
    if (plus != nullptr) {
        low = vaddq_f64(low, *plus);
        high = vaddq_f64(high, *plus);
    }
    return vcvt_high_f32_f64(vcvt_f32_f64(low), high);
}

// Mirrors the SSE2 lanes_row step by step, with the same minimum of kLanes pairs. A change to the
// arithmetic of one must be made in the other and in merge_cost, or the costs' bits will differ
// between platforms.
void lanes_row(const Cluster& fixed, const ClusterColumns& others, std::size_t begin,
               std::size_t end, float max_size, const Config& cfg, float* costs) {
    const BBox& f = fixed.box;
    const Lanes fx1 = vdupq_n_f32(f.x1);
    const Lanes fy1 = vdupq_n_f32(f.y1);
    const Lanes fx2 = vdupq_n_f32(f.x2);
    const Lanes fy2 = vdupq_n_f32(f.y2);
    const Lanes f_cx = vdupq_n_f32(product(f.x1 + f.x2, 0.5f));
    const Lanes f_cy = vdupq_n_f32(product(f.y1 + f.y2, 0.5f));
    const Lanes f_area = vdupq_n_f32(fixed.area);
    const Lanes half = vdupq_n_f32(0.5f);
    const Lanes zero = vdupq_n_f32(0.0f);
    const Lanes one = vdupq_n_f32(1.0f);
    const Lanes limit = vdupq_n_f32(max_size);
    const Lanes epsilon = vdupq_n_f32(kEpsilon);
    const float64x2_t epsilon_double = vdupq_n_f64(static_cast<double>(kEpsilon));
    const Lanes w_diou = vdupq_n_f32(cfg.w_diou);
    const Lanes w_expansion = vdupq_n_f32(cfg.w_expansion);
    const Lanes no_merge = vdupq_n_f32(kNoMerge);

    // At least kLanes pairs (see merge_cost_row). The last block ends at `end` and may overlap the
    // one before it, whose costs it computes again, to the same bits.
    for (std::size_t i = begin;; i += kLanes) {
        if (i + kLanes > end) i = end - kLanes;
        const Lanes ox1 = vld1q_f32(others.x1() + i);
        const Lanes oy1 = vld1q_f32(others.y1() + i);
        const Lanes ox2 = vld1q_f32(others.x2() + i);
        const Lanes oy2 = vld1q_f32(others.y2() + i);
        const Lanes o_area = vld1q_f32(others.area() + i);
        // union_box, as in the SSE2 lanes above.
        const Lanes ux1 = vbslq_f32(vcltq_f32(ox1, fx1), ox1, fx1);
        // Compare and select rather than vminq_f32, which would return NaN if either edge were NaN
        // and would rank -0 below +0.
        const Lanes uy1 = vbslq_f32(vcltq_f32(oy1, fy1), oy1, fy1);
        const Lanes ux2 = vbslq_f32(vcgtq_f32(ox2, fx2), ox2, fx2);
        const Lanes uy2 = vbslq_f32(vcgtq_f32(oy2, fy2), oy2, fy2);
        const Lanes dw = vsubq_f32(ux2, ux1);
        const Lanes dh = vsubq_f32(uy2, uy1);
        const Lanes uw = vbslq_f32(vcgtq_f32(dw, zero), dw, zero);
        const Lanes uh = vbslq_f32(vcgtq_f32(dh, zero), dh, zero);
        const Mask too_large = vorrq_u32(vcgtq_f32(uw, limit), vcgtq_f32(uh, limit));

        const Lanes dx = vsubq_f32(f_cx, rounded(vmulq_f32(vaddq_f32(ox1, ox2), half)));
        const Lanes dy = vsubq_f32(f_cy, rounded(vmulq_f32(vaddq_f32(oy1, oy2), half)));
        const Lanes centre_term = sum_of_squares(dx, dy, nullptr);
        const Lanes diagonal_term = sum_of_squares(uw, uh, &epsilon_double);
        // A true division, correctly rounded like the scalar one; a reciprocal estimate would
        // change the last bits.
        const Lanes distance_ratio = vdivq_f32(centre_term, diagonal_term);

        const Lanes union_area = vaddq_f32(rounded(vmulq_f32(uw, uh)), epsilon);
        const Lanes expansion = vsubq_f32(one, vdivq_f32(vaddq_f32(f_area, o_area), union_area));

        const Lanes cost = vaddq_f32(rounded(vmulq_f32(distance_ratio, w_diou)),
                                     rounded(vmulq_f32(expansion, w_expansion)));
        const Mask merges = vandq_u32(not_mask(too_large), vcltq_f32(cost, no_merge));
        vst1q_f32(&costs[i - begin], vbslq_f32(merges, cost, no_merge));
        if (i + kLanes == end) break;
    }
}

#endif

}  // namespace

// Output starts at costs[0] whatever `begin` is, and needs room for end - begin floats. The lane
// builds require at least kLanes pairs; the scalar loop takes shorter and empty ranges too.
void merge_cost_lanes_row(const Cluster& fixed, const ClusterColumns& others, std::size_t begin,
                          std::size_t end, float max_size, const Config& cfg, float* costs) {
#if defined(KAVRELIN_ROW_SSE2) || defined(KAVRELIN_ROW_NEON)
    lanes_row(fixed, others, begin, end, max_size, cfg, costs);
#else
    for (std::size_t i = begin; i < end; ++i) {
        costs[i - begin] = scalar_pair_cost(fixed, others, i, max_size, cfg);
    }
#endif
}

// The lane builds read kLanes costs at once, so count must be at least kLanes there. Rows written
// by lanes_row hold no NaN, so the differing NaN rules of the minimum instructions do not matter
// for them.
float lowest_cost(const float* costs, std::size_t count) {
    // A minimum does not mind the overlap of the last block with the one before.
#if defined(KAVRELIN_ROW_SSE2)
    __m128 low = _mm_loadu_ps(costs);
    for (std::size_t i = kLanes; i + kLanes <= count; i += kLanes) {
        low = _mm_min_ps(low, _mm_loadu_ps(costs + i));
    }
    // Covers the remainder: with count 10 the loop stops after index 7 and this load takes 6 to 9.
    low = _mm_min_ps(low, _mm_loadu_ps(costs + count - kLanes));
    // Folds four lanes to two, then to one: 5, 2, 7, 3 becomes 5, 2 in the lower lanes, and the
    // next step leaves 2 in the lowest.
    low = _mm_min_ps(low, _mm_movehl_ps(low, low));
    low = _mm_min_ss(low, _mm_shuffle_ps(low, low, 1));
    return _mm_cvtss_f32(low);
#elif defined(KAVRELIN_ROW_NEON)
    float32x4_t low = vld1q_f32(costs);
    for (std::size_t i = kLanes; i + kLanes <= count; i += kLanes) {
        low = vminq_f32(low, vld1q_f32(costs + i));
    }
    low = vminq_f32(low, vld1q_f32(costs + count - kLanes));
    return vminvq_f32(low);
#else
    // Starting from kNoMerge makes an empty row, or one without a possible merge, return kNoMerge.
    float lowest = kNoMerge;
    for (std::size_t i = 0; i < count; ++i) lowest = costs[i] < lowest ? costs[i] : lowest;
    return lowest;
#endif
}

}  // namespace kavrelin::detail

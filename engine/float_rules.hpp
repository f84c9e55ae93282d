// Small float32 rules shared by the engine's algorithms.
#pragma once

#include <cstdint>
#include <limits>

#include "kavrelin.hpp"

namespace kavrelin::detail {

// The float32 nearest to one millionth (9.999999974752427e-7), the guard that keeps divisors of
// zero-size boxes away from zero.
inline constexpr float kEpsilon = 1e-6f;

// Union of two boxes, the first box winning ties: the second one's value is taken only when it
// is strictly smaller (or larger). So +0 against -0 keeps the first, a NaN in the second is
// ignored and a NaN in the first is kept.
[[nodiscard]] inline BBox union_box(const BBox& first, const BBox& second) {
    return {second.x1 < first.x1 ? second.x1 : first.x1,
            second.y1 < first.y1 ? second.y1 : first.y1,
            second.x2 > first.x2 ? second.x2 : first.x2,
            second.y2 > first.y2 ? second.y2 : first.y2};
}

// The smallest of three limits, walking them from +infinity and keeping a value only when it is
// strictly smaller: a NaN is never kept, and of equal values the first stays.
[[nodiscard]] inline float smallest_of(float a, float b, float c) {
    float best = std::numeric_limits<float>::infinity();
    if (a < best) best = a;
    if (b < best) best = b;
    if (c < best) best = c;
    return best;
}

// 2 * value in 32-bit two's complement. Signed overflow is undefined, so the product is formed in
// unsigned arithmetic, where it wraps, and read back as signed (a modular conversion in C++20).
[[nodiscard]] inline std::int32_t twice_wrapped(std::int32_t value) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(value) * 2u);
}

// An invalid operation (inf - inf, 0 * inf) yields the CPU's default NaN, and its sign differs
// between architectures: negative on x86, positive on ARM. Results carry one quiet NaN instead, so
// that even a NaN coordinate has the same bits everywhere.
[[nodiscard]] inline float canonical_nan(float v) {
    return v != v ? std::numeric_limits<float>::quiet_NaN() : v;
}

}  // namespace kavrelin::detail

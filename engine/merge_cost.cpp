// Contraction off however this file is compiled: a fused multiply-add would round once where the
// engine rounds twice. Here and not in a header, so that it never reaches another file's code.
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#elif defined(_MSC_VER)
#pragma fp_contract(off)
#endif

#include "merge_cost.hpp"

#include <limits>

#include "float_rules.hpp"

namespace kavrelin::detail {

namespace {

// A float widened to double has a 24-bit significand, so its square fits the 53 bits of a double
// exactly: the product is the exact square, the same on every platform and the same as a libm
// pow(x, 2), without depending on the accuracy of one.
double square(float v) {
    const auto d = static_cast<double>(v);
    return d * d;
}

}  // namespace

std::optional<float> merge_cost(const Cluster& survivor, const Cluster& absorbed, float max_size,
                                const Config& cfg) {
    const BBox& a = survivor.box;
    const BBox& b = absorbed.box;
    const BBox joined = union_box(a, b);
    const float uw = joined.width();
    const float uh = joined.height();
    if (uw > max_size || uh > max_size) return std::nullopt;

    const float dx = product(a.x1 + a.x2, 0.5f) - product(b.x1 + b.x2, 0.5f);
    const float dy = product(a.y1 + a.y2, 0.5f) - product(b.y1 + b.y2, 0.5f);

    // Both terms are summed in double and rounded to float once. The epsilon is the float
    // constant widened, not the double nearest to one millionth.
    const auto centre_term = static_cast<float>(square(dx) + square(dy));
    const auto diagonal_term =
        static_cast<float>((square(uw) + square(uh)) + static_cast<double>(kEpsilon));
    const float distance_ratio = centre_term / diagonal_term;

    const float expansion = 1.0f - (survivor.area + absorbed.area) / (product(uw, uh) + kEpsilon);

    const float cost = product(distance_ratio, cfg.w_diou) + product(expansion, cfg.w_expansion);
    // Ordered: a NaN cost fails as +inf does, so neither ever enters the heap.
    if (!(cost < std::numeric_limits<float>::infinity())) return std::nullopt;
    return cost;
}

}  // namespace kavrelin::detail

// Contraction off however this file is compiled: a fused multiply-add would round once where the
// engine rounds twice. Here and not in a header, so that it never reaches another file's code.
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#elif defined(_MSC_VER)
#pragma fp_contract(off)
#endif

#include "float_rules.hpp"
#include "kavrelin.hpp"

namespace kavrelin {

namespace {

// The window's low edge on one axis: centred on the box, pushed up to 0 when it would start
// before the image, but never beyond the box's own low edge.
float centred_low_edge(float lo, float hi, float size) {
    const float centred = detail::product(lo + hi, 0.5f) - detail::product(size, 0.5f);
    const float inside = centred > 0.0f ? centred : 0.0f;
    return inside > lo ? lo : inside;
}

}  // namespace

BBox KavrelinEngine::compute_crop(const BBox& box, std::int32_t img_w, std::int32_t img_h,
                                  const Config& cfg) const {
    const float bw = box.width();
    const float bh = box.height();

    const auto margin = static_cast<float>(detail::twice_wrapped(padding_));
    float pw = bw + margin;
    float ph = bh + margin;

    if (cfg.enable_aspect_ratio_fix) {
        const float r = cfg.target_aspect_ratio;
        const float q = pw / (ph + detail::kEpsilon);
        // Widen only when the wanted ratio is strictly larger; equality and a NaN on either side
        // heighten, which leaves an already matching window as it is.
        if (r > q) {
            pw = detail::product(r, ph);
        } else {
            ph = pw / r;
        }
    }

    const auto max_size = static_cast<float>(max_crop_size_);
    const auto image_w = static_cast<float>(img_w);
    const auto image_h = static_cast<float>(img_h);
    const float mw = detail::smallest_of(pw, max_size, image_w);
    const float mh = detail::smallest_of(ph, max_size, image_h);

    // The limits yield to the box itself: a box larger than them gets a window of exactly its size.
    const float w = bw > mw ? bw : mw;
    const float h = bh > mh ? bh : mh;

    float x = centred_low_edge(box.x1, box.x2, w);
    float y = centred_low_edge(box.y1, box.y2, h);

    // Strict, so that a window ending exactly on the image edge stays put; no clamp follows, so a
    // window wider than the image starts below 0.
    if (x + w > image_w) x = image_w - w;
    if (h + y > image_h) y = image_h - h;

    // A box of infinite extent gives w = +inf and x = W - inf, so x + w is NaN.
    return {detail::canonical_nan(x), detail::canonical_nan(y), detail::canonical_nan(x + w),
            detail::canonical_nan(y + h)};
}

}  // namespace kavrelin

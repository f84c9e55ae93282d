// Contraction off however this file is compiled: a fused multiply-add would round once where the
// engine rounds twice. Here and not in a header, so that it never reaches another file's code.
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#elif defined(_MSC_VER)
#pragma fp_contract(off)
#endif

#include "overlap_consolidation.hpp"

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "float_environment.hpp"
#include "float_rules.hpp"

namespace kavrelin {

namespace detail {

float overlap_ratio(const BBox& earlier, const BBox& later) {
    // The intersection is the union box's rule turned around: the earlier crop's edge wins ties.
    const float right = later.x2 < earlier.x2 ? later.x2 : earlier.x2;
    const float left = later.x1 > earlier.x1 ? later.x1 : earlier.x1;
    const float bottom = later.y2 < earlier.y2 ? later.y2 : earlier.y2;
    const float top = later.y1 > earlier.y1 ? later.y1 : earlier.y1;
    const BBox intersection{left, top, right, bottom};
    const float shared = intersection.area();
    const float joined = (earlier.area() + later.area()) - shared;
    // A NaN union (from a crop of infinite width and zero height) gives a NaN ratio, which never
    // qualifies.
    if (joined <= 0.0f) return 0.0f;
    return shared / joined;
}

}  // namespace detail

namespace {

using Pair = std::pair<std::size_t, std::size_t>;

bool qualifies(const BBox& earlier, const BBox& later, float max_size, float threshold) {
    // The overlap test first; the size test only for a pair that passes it.
    if (!(detail::overlap_ratio(earlier, later) > threshold)) return false;
    const BBox joined = detail::union_box(earlier, later);
    return joined.width() <= max_size && joined.height() <= max_size;
}

// The first qualifying pair in the order (0, 1), (0, 2), ..., (1, 2), ... of a full scan, given
// what the previous scan established. It stopped at the pair it merged, (changed, j): every pair
// it passed that does not involve the new crop `changed` is unchanged (the removal of j only
// moves later crops forward) and still does not qualify. So below row `changed` only the pairs
// (k, changed) need a look, and the full scan resumes at row `changed`, whose crop is new. The
// first scan starts with changed = 0, which is a plain full scan.
std::optional<Pair> first_qualifying_pair(const std::vector<BBox>& crops, std::size_t changed,
                                          float max_size, float threshold) {
    for (std::size_t k = 0; k < changed; ++k) {
        if (qualifies(crops[k], crops[changed], max_size, threshold)) return Pair{k, changed};
    }
    for (std::size_t i = changed; i < crops.size(); ++i) {
        for (std::size_t j = i + 1; j < crops.size(); ++j) {
            if (qualifies(crops[i], crops[j], max_size, threshold)) return Pair{i, j};
        }
    }
    return std::nullopt;
}

}  // namespace

namespace detail {

std::vector<BBox> consolidate_crops(const KavrelinEngine& engine, const std::vector<BBox>& crops,
                                    std::int32_t img_w, std::int32_t img_h, const Config& cfg) {
    std::vector<BBox> merged(crops);
    const auto max_size = static_cast<float>(engine.max_crop_size());
    // Every merge shortens the list, so this ends after at most size - 1 rounds. After each one
    // the first qualifying pair is looked for again from the start of the list, since the merged
    // crop may now overlap any other.
    std::size_t changed = 0;
    while (const auto pair = first_qualifying_pair(merged, changed, max_size, cfg.nms_threshold)) {
        const auto [i, j] = *pair;
        merged[i] = engine.compute_crop(union_box(merged[i], merged[j]), img_w, img_h, cfg);
        merged.erase(merged.begin() + static_cast<std::ptrdiff_t>(j));
        changed = i;
    }
    return merged;
}

}  // namespace detail

std::vector<BBox> KavrelinEngine::merge_overlapping_crops(const std::vector<BBox>& crops,
                                                          std::int32_t img_w, std::int32_t img_h,
                                                          const Config& cfg) const {
    const FloatEnvironmentGuard float_environment;
    return detail::consolidate_crops(*this, crops, img_w, img_h, cfg);
}

}  // namespace kavrelin

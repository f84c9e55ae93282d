#include "overlap_consolidation.hpp"

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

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

// The first pair, scanning i then j ascending, that overlaps by more than the threshold and whose
// union fits within max_size.
std::optional<std::pair<std::size_t, std::size_t>> first_mergeable_pair(
    const std::vector<BBox>& crops, float max_size, float threshold) {
    for (std::size_t i = 0; i < crops.size(); ++i) {
        for (std::size_t j = i + 1; j < crops.size(); ++j) {
            if (!(detail::overlap_ratio(crops[i], crops[j]) > threshold)) continue;
            const BBox joined = detail::union_box(crops[i], crops[j]);
            if (joined.width() <= max_size && joined.height() <= max_size) return {{i, j}};
        }
    }
    return std::nullopt;
}

}  // namespace

std::vector<BBox> KavrelinEngine::merge_overlapping_crops(const std::vector<BBox>& crops,
                                                          std::int32_t img_w, std::int32_t img_h,
                                                          const Config& cfg) const {
    std::vector<BBox> merged(crops);
    const auto max_size = static_cast<float>(max_crop_size_);
    // Every merge shortens the list, so this ends after at most size - 1 rounds. A merge changes
    // one crop, and the scan starts again from the first pair to see it against every other.
    while (const auto pair = first_mergeable_pair(merged, max_size, cfg.nms_threshold)) {
        const auto [i, j] = *pair;
        merged[i] = compute_crop(detail::union_box(merged[i], merged[j]), img_w, img_h, cfg);
        merged.erase(merged.begin() + static_cast<std::ptrdiff_t>(j));
    }
    return merged;
}

}  // namespace kavrelin

#pragma once

#include <cstdint>
#include <vector>

#include "kavrelin.hpp"

namespace kavrelin::detail {

// Intersection over union of two crops, `earlier` being the one that comes first in the list.
// 0 when the union is not positive; NaN when it is NaN.
[[nodiscard]] float overlap_ratio(const BBox& earlier, const BBox& later);

// merge_overlapping_crops without its float environment guard, for a caller that holds one.
[[nodiscard]] std::vector<BBox> consolidate_crops(const KavrelinEngine& engine,
                                                  const std::vector<BBox>& crops,
                                                  std::int32_t img_w, std::int32_t img_h,
                                                  const Config& cfg);

}  // namespace kavrelin::detail

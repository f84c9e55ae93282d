#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kavrelin.hpp"

namespace kavrelin::detail {

// Scores one grouping: fills `crops` (cleared first) with the crop window of every active cluster
// in ascending index and returns 100 * people's area / crops' area - penalty * crops / people.
[[nodiscard]] float score_layout(const KavrelinEngine& engine, const std::vector<Cluster>& clusters,
                                 std::int32_t img_w, std::int32_t img_h, const Config& cfg,
                                 float total_person_area, std::size_t person_count,
                                 std::vector<BBox>& crops);

// The same score from its parts: `crop_area` must be the areas of the `crops` crop windows summed
// in ascending cluster index, one float32 addition at a time starting from 0, as score_layout
// sums them.
[[nodiscard]] float score_from_crop_area(float crop_area, std::size_t crops, const Config& cfg,
                                         float total_person_area, std::size_t person_count);

}  // namespace kavrelin::detail

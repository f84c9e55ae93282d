#pragma once

#include "kavrelin.hpp"

namespace kavrelin::detail {

// Intersection over union of two crops, `earlier` being the one that comes first in the list.
// 0 when the union is not positive; NaN when it is NaN.
[[nodiscard]] float overlap_ratio(const BBox& earlier, const BBox& later);

}  // namespace kavrelin::detail

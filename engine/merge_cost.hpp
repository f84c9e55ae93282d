#pragma once

#include <optional>

#include "kavrelin.hpp"

namespace kavrelin::detail {

// The cost of merging cluster `absorbed` into `survivor`, or nothing when the pair may not merge:
// its union box is wider or taller than max_size, or the cost is NaN or +inf. Smaller is better.
[[nodiscard]] std::optional<float> merge_cost(const Cluster& survivor, const Cluster& absorbed,
                                              float max_size, const Config& cfg);

}  // namespace kavrelin::detail

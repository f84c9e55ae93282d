// The golden scenes of golden_results_test.cpp, for the tests that plan them in other ways too:
// each function makes its scenes, has `plan` plan each one, and hashes every bit of the crops.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "kavrelin.hpp"

namespace kavrelin::testing {

inline constexpr std::uint64_t kOrdinaryScenesHash = 0x438609dff435c678ull;
inline constexpr std::uint64_t kSpecialValueScenesHash = 0xfa268268ae1f29a0ull;

struct GoldenHash {
    std::uint64_t hash = 0;
    std::size_t crops = 0;
};

using PlanScene = std::function<std::vector<BBox>(const KavrelinEngine&, const std::vector<BBox>&,
                                                  std::int32_t, std::int32_t, const Config&)>;

// engine.cluster_and_crop, as it is.
[[nodiscard]] std::vector<BBox> plan_scene(const KavrelinEngine& engine,
                                           const std::vector<BBox>& boxes, std::int32_t img_w,
                                           std::int32_t img_h, const Config& cfg);

// 400 scenes of ordinary people and settings.
[[nodiscard]] GoldenHash ordinary_scenes_hash(const PlanScene& plan);
// 600 scenes of special values: NaN, infinities, -0, subnormals, values near FLT_MAX, sizes and
// margins at the ends of their range.
[[nodiscard]] GoldenHash special_value_scenes_hash(const PlanScene& plan);

}  // namespace kavrelin::testing

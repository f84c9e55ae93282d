#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include "bit_equality.hpp"
#include "merge_cost.hpp"

namespace kavrelin {
namespace {

using testing::same_bits;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

Cluster cluster_of(const BBox& box) { return {box, box.area(), true, 0}; }

struct CostCase {
    std::string name;
    BBox a;
    BBox b;
    std::optional<float> cost;  // nothing: the pair may not merge
    float max_size = 1280.0f;
    Config cfg = {};
};

void PrintTo(const CostCase& c, std::ostream* os) { *os << c.name; }

class MergeCost : public ::testing::TestWithParam<CostCase> {};

TEST_P(MergeCost, IsExactAndSymmetric) {
    const CostCase& c = GetParam();
    const auto forward = detail::merge_cost(cluster_of(c.a), cluster_of(c.b), c.max_size, c.cfg);
    const auto backward = detail::merge_cost(cluster_of(c.b), cluster_of(c.a), c.max_size, c.cfg);
    ASSERT_EQ(forward.has_value(), c.cost.has_value());
    ASSERT_EQ(backward.has_value(), c.cost.has_value());
    if (c.cost) {
        EXPECT_TRUE(same_bits(*forward, *c.cost));
        EXPECT_TRUE(same_bits(*backward, *c.cost));
    }
}

Config with_weights(float w_diou, float w_expansion) {
    Config cfg;
    cfg.w_diou = w_diou;
    cfg.w_expansion = w_expansion;
    return cfg;
}

INSTANTIATE_TEST_SUITE_P(
    Worked, MergeCost,
    ::testing::Values(
        CostCase{"SideBySide", {0, 0, 10, 10}, {20, 0, 30, 10}, 5.6666665f},
        CostCase{"Identical", {0, 0, 10, 10}, {0, 0, 10, 10}, -5.0f},
        CostCase{"SamePoint", {5, 5, 5, 5}, {5, 5, 5, 5}, 5.0f},
        CostCase{"HalfOverlap", {0, 0, 100, 200}, {50, 0, 150, 200}, -1.2666669f},
        CostCase{"UnionExactlyMax", {0, 0, 10, 10}, {1270, 0, 1280, 10}, 14.765635f},
        CostCase{"UnionOnePixelTooWide", {0, 0, 10, 10}, {1271, 0, 1281, 10}, std::nullopt},
        CostCase{"UnionTooTall", {0, 0, 10, 10}, {0, 1300, 10, 1310}, std::nullopt},
        CostCase{"NegativeMaxRefusesEvenAPoint", {5, 5, 5, 5}, {5, 5, 5, 5}, std::nullopt, -1.0f},
        CostCase{"ZeroMaxAcceptsAPoint", {5, 5, 5, 5}, {5, 5, 5, 5}, 5.0f, 0.0f},
        CostCase{"NaNCoordinateNeverMerges", {kNaN, 0, 10, 10}, {0, 0, 10, 10}, std::nullopt},
        CostCase{"NaNCoordinateWithZeroWeights", {kNaN, 0, 10, 10}, {0, 0, 10, 10}, std::nullopt,
                 1280.0f, with_weights(0, 0)},
        CostCase{"InfiniteCoordinateFailsTheSize", {0, 0, kInf, 10}, {0, 0, 10, 10}, std::nullopt},
        CostCase{"InfiniteWeightGivesNoCandidate", {0, 0, 10, 10}, {20, 0, 30, 10}, std::nullopt,
                 1280.0f, with_weights(kInf, 5)},
        CostCase{"NegativeInfinityPasses", {0, 0, 10, 10}, {20, 0, 30, 10}, -kInf, 1280.0f,
                 with_weights(-kInf, 5)},
        CostCase{"PointsAnyFiniteDiouCostWExpansion", {7, 7, 7, 7}, {7, 7, 7, 7}, 2.5f, 1280.0f,
                 with_weights(-1e30f, 2.5f)}),
    [](const ::testing::TestParamInfo<CostCase>& row_info) { return row_info.param.name; });

TEST(MergeCostTerms, SumsTheAreasOfTheMembersNotTheUnion) {
    // Cluster areas already count overlapping members in full: 2 x 100 over a 10 x 10 union.
    const Cluster a{{0, 0, 10, 10}, 200.0f, true, 1};
    const Cluster b{{0, 0, 10, 10}, 100.0f, true, 0};
    const auto cost = detail::merge_cost(a, b, 1280.0f, Config{});
    ASSERT_TRUE(cost.has_value());
    EXPECT_TRUE(same_bits(*cost, -10.0f));  // expansion 1 - 300 / 100 = -2, times 5
}

// Fused into one rounding, fma(ratio, w_diou, expansion * w_expansion), these weights give
// 0.8733333f; rounding each product before the sum, as the cost is defined, gives 0.87333333f.
TEST(MergeCostTerms, RoundsEachProductBeforeTheSum) {
    const auto cost = detail::merge_cost(cluster_of({0, 0, 10, 10}), cluster_of({20, 0, 30, 10}),
                                         1280.0f, with_weights(1.1f, 1.3f));
    ASSERT_TRUE(cost.has_value());
    EXPECT_TRUE(same_bits(*cost, 0.87333333f));
}

}  // namespace
}  // namespace kavrelin

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include "bit_equality.hpp"
#include "float_rules.hpp"
#include "merge_cost.hpp"

namespace kavrelin {
namespace {

using detail::Cluster;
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

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Worked, MergeCost,
    ::testing::Values(
        CostCase{"SideBySide", {0, 0, 10, 10}, {20, 0, 30, 10}, 5.6666665f},
        CostCase{"Identical", {0, 0, 10, 10}, {0, 0, 10, 10}, -5.0f},
        CostCase{"SamePoint", {5, 5, 5, 5}, {5, 5, 5, 5}, 5.0f},
        CostCase{"HalfOverlap", {0, 0, 100, 200}, {50, 0, 150, 200}, -1.2666669f},
        CostCase{"UnionExactlyMax", {0, 0, 10, 10}, {1270, 0, 1280, 10}, 14.765635f},
        CostCase{"UnionExactlyMaxTall", {0, 0, 10, 10}, {0, 1270, 10, 1280}, 14.765635f},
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
// clang-format on

// Rows whose last bit depends on the order of operations; each fails under the next most natural
// order, named in its comment.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Rounding, MergeCost,
    ::testing::Values(
        // Centres as (x1 + x2) * 0.5, not x1 + (x2 - x1) * 0.5 (-0x1.a9f906p+0).
        CostCase{"CentreIsHalfTheSumOfTheEdges",
                 {0x1.483334p+7f, 0x1.d33334p+5f, 298, 0x1.533334p+7f},
                 {0x1.f86666p+6f, 0x1.a66666p+1f, 287.5f, 0x1.3b6666p+7f}, -0x1.a9f908p+0f},
        // dx^2 + dy^2 summed in double and rounded once; in float it is 0x1.e4facep+1.
        CostCase{"CentreTermSummedInDouble",
                 {0x1.f6e24ep+6f, 0x1.c31aap+3f, 0x1.a332bp+7f, 0x1.57e354p+5f},
                 {0x1.cdc9bap+6f, 0x1.e9c084p+5f, 0x1.7ae0c4p+7f, 0x1.54e5e4p+7f}, 0x1.e4faccp+1f},
        // uw^2 + uh^2 summed in double; in float it is 0x1.aa25bp-2.
        CostCase{"DiagonalTermSummedInDouble",
                 {0x1.51999ap+7f, 0x1.11999ap+6f, 0x1.2d3334p+8f, 193},
                 {0x1.766666p+7f, 0x1.80ccccp+5f, 0x1.50ccccp+8f, 0x1.b66666p+6f}, 0x1.aa25acp-2f},
        // A union about 0.006 across: the epsilon of the diagonal is the float 1e-6 widened; the
        // double nearest to 1e-6 gives 0x1.40c4f8p+1.
        CostCase{"DiagonalGuardIsTheFloatEpsilon",
                 {0x1.2e59bp-7f, 0x1.2f1aap-7f, 0x1.94078ap-7f, 0x1.b13166p-7f},
                 {0x1.416bdcp-7f, 0x1.d095bp-8f, 0x1.8255bp-7f, 0x1.37da62p-7f}, 0x1.40c4fap+1f},
        // A union of 0.08 x 0.08: the 1e-6 in uw * uh + 1e-6 still counts (0x1.03fc68p+1
        // without it).
        CostCase{"ExpansionGuardCountsOnTinyUnions",
                 {0x1.99999ap-5f, 0x1.eb851ep-5f, 0x1.c28f5cp-4f, 0x1.1eb852p-3f},
                 {0x1.70a3d8p-4f, 0x1.eb851ep-5f, 0x1.0a3d7p-3f, 0x1.47ae14p-4f}, 0x1.0412ccp+1f},
        // The two areas summed, then divided once; dividing each gives 0x1.b45618p+2.
        CostCase{"ExpansionDividesTheSummedAreas",
                 {0x1.8c6666p+7f, 0x1.886666p+7f, 0x1.38ccccp+8f, 0x1.126666p+8f},
                 {0x1.89999ap+4f, 0x1.5a3334p+7f, 83.5f, 317}, 0x1.b45616p+2f},
        // Each centre's edges summed and halved before the centres are subtracted; the four
        // edges summed left to right, (a.x1 + a.x2 - b.x1 - b.x2) * 0.5, give 0x1.384128p+2.
        CostCase{"DxSubtractsTheHalvedSums",
                 {0x1.79d68p+8f, 0x1.7d7518p+3f, 0x1.ef8ff6p+8f, 0x1.795336p+7f},
                 {0x1.695c5cp+8f, 0x1.b0a16cp+7f, 0x1.85b7dep+8f, 0x1.32769cp+8f}, 0x1.38412cp+2f},
        // The same on the y axis (0x1.fa4786p+2 summed left to right).
        CostCase{"DySubtractsTheHalvedSums",
                 {0x1.4656bep+4f, 0x1.35d01ep+7f, 0x1.8019ep+7f, 0x1.3e98bcp+7f},
                 {0x1.6a4378p+8f, 0x1.287f46p+5f, 0x1.f41f1cp+8f, 0x1.4ade4ep+7f}, 0x1.fa4784p+2f},
        // dx rounded to float before it is squared; the centres in double give 0x1.f07848p+2.
        CostCase{"DxRoundedToFloatBeforeSquaring",
                 {0x1.411274p+8f, 0x1.bf0946p+6f, 0x1.524056p+8f, 0x1.c63dccp+7f},
                 {0x1.507c2cp+7f, 0x1.4ca7b2p+7f, 0x1.803a5ap+7f, 0x1.5c3f18p+8f}, 0x1.f07846p+2f},
        // The same for dy (0x1.fe9bp-8 in double).
        CostCase{"DyRoundedToFloatBeforeSquaring",
                 {0x1.177852p+3f, 0x1.fb8d92p+6f, 0x1.c8899ep+6f, 0x1.a5611ap+7f},
                 {0x1.e1be64p+5f, 0x1.f6479ep+6f, 0x1.42755p+7f, 0x1.ec75c6p+7f}, 0x1.fe9ap-8f},
        // Both terms rounded to float, then divided in float; dividing the double sums and
        // rounding once gives 0x1.81758cp+1.
        CostCase{"RatioOfTheRoundedTerms",
                 {0x1.4f067ap+7f, 0x1.a96d72p+7f, 0x1.f8d068p+7f, 0x1.285d3ep+8f},
                 {0x1.f91454p+7f, 0x1.3cd92p+7f, 0x1.51ee66p+8f, 0x1.19ab02p+8f}, 0x1.81758ap+1f},
        // 1 minus the quotient; one fraction, (union - areas) / union, gives 0x1.cc38fap+1.
        CostCase{"ExpansionIsOneMinusTheQuotient",
                 {0x1.9a70ecp+6f, 0x1.544d2ap+4f, 0x1.728ecp+7f, 0x1.94797cp+7f},
                 {0x1.792f44p+7f, 0x1.1a6332p+5f, 0x1.288f8ap+8f, 0x1.84706p+6f}, 0x1.cc38fcp+1f},
        // uw * uh rounded to float before the 1e-6 is added (0x1.fff8acp+0 in double).
        CostCase{"ExpansionUnionAreaInFloat",
                 {0x1.e5507ep+7f, 0x1.649d72p+4f, 0x1.a42b9cp+8f, 0x1.44fd4ap+7f},
                 {0x1.61461cp+8f, 0x1.3227ap+5f, 0x1.cfc9fep+8f, 0x1.8b0022p+5f}, 0x1.fff8a8p+0f},
        // The two areas summed in float before the division (0x1.8e24b4p+1 with their sum in
        // double).
        CostCase{"ExpansionAreasSummedInFloat",
                 {0x1.5e9f0cp+8f, 0x1.4d3e04p+8f, 0x1.f1e536p+8f, 0x1.518906p+8f},
                 {0x1.8b862cp+8f, 0x1.420b44p+8f, 0x1.e33668p+8f, 0x1.008cdcp+9f}, 0x1.8e24b2p+1f}),
    [](const ::testing::TestParamInfo<CostCase>& row_info) { return row_info.param.name; });
// clang-format on

// The union box takes the second box's edge only when it is strictly smaller (or larger): a tie of
// +0 and -0 keeps the first box's zero, a NaN in the second box is ignored and a NaN in the first
// kept, on each of the four edges.
struct UnionCase {
    std::string name;
    BBox first;
    BBox second;
    BBox joined;
};

void PrintTo(const UnionCase& c, std::ostream* os) { *os << c.name; }

class UnionBox : public ::testing::TestWithParam<UnionCase> {};

TEST_P(UnionBox, FirstBoxWinsTies) {
    const UnionCase& c = GetParam();
    const BBox got = detail::union_box(c.first, c.second);
    EXPECT_TRUE(testing::same_bits(got, c.joined)) << ::testing::PrintToString(got);
}

constexpr float kMinus0 = -0.0f;

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Edges, UnionBox,
    ::testing::Values(
        UnionCase{"Ordinary", {0, 5, 10, 20}, {2, 1, 30, 8}, {0, 1, 30, 20}},
        UnionCase{"PlusZerosFirst", {0, 0, 0, 0}, {kMinus0, kMinus0, kMinus0, kMinus0},
                  {0, 0, 0, 0}},
        UnionCase{"MinusZerosFirst", {kMinus0, kMinus0, kMinus0, kMinus0}, {0, 0, 0, 0},
                  {kMinus0, kMinus0, kMinus0, kMinus0}},
        UnionCase{"NaNLeftSecondIgnored", {1, 1, 5, 5}, {kNaN, 0, 6, 6}, {1, 0, 6, 6}},
        UnionCase{"NaNTopSecondIgnored", {1, 1, 5, 5}, {0, kNaN, 6, 6}, {0, 1, 6, 6}},
        UnionCase{"NaNRightSecondIgnored", {1, 1, 5, 5}, {0, 0, kNaN, 6}, {0, 0, 5, 6}},
        UnionCase{"NaNBottomSecondIgnored", {1, 1, 5, 5}, {0, 0, 6, kNaN}, {0, 0, 6, 5}},
        UnionCase{"NaNLeftFirstKept", {kNaN, 1, 5, 5}, {0, 0, 6, 6}, {kNaN, 0, 6, 6}},
        UnionCase{"NaNTopFirstKept", {1, kNaN, 5, 5}, {0, 0, 6, 6}, {0, kNaN, 6, 6}},
        UnionCase{"NaNRightFirstKept", {1, 1, kNaN, 5}, {0, 0, 6, 6}, {0, 0, kNaN, 6}},
        UnionCase{"NaNBottomFirstKept", {1, 1, 5, kNaN}, {0, 0, 6, 6}, {0, 0, 6, kNaN}}),
    [](const ::testing::TestParamInfo<UnionCase>& row_info) { return row_info.param.name; });
// clang-format on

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

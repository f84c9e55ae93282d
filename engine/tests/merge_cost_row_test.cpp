// The vector lanes of merge_cost_row against merge_cost, pair by pair and bit by bit.
#include <gtest/gtest.h>

#include <cfloat>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bit_equality.hpp"
#include "merge_cost.hpp"
#include "merge_cost_row.hpp"

namespace kavrelin {
namespace {

using detail::Cluster;
using testing::bits;
using testing::hex_float;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Values where lanes and scalar code could part: both zeros, the subnormal range (where halving
// rounds), the limits of the float range (where sums overflow), infinities and NaN, the size limit
// and its neighbours, and plain box coordinates.
const std::vector<float>& special_values() {
    // clang-format off
    static const std::vector<float> values = {
        0.0f, -0.0f, kInf, -kInf, kNaN, -kNaN,
        FLT_TRUE_MIN, -FLT_TRUE_MIN, 3 * FLT_TRUE_MIN, FLT_MIN, -FLT_MIN, FLT_MIN - FLT_TRUE_MIN,
        0x1.fffffep-127f, FLT_MAX, -FLT_MAX, 0x1.fffffep+126f, 1e-6f, 0x1.0p-20f,
        1.0f, 0x1.000002p+0f, 0x1.fffffep-1f, 0.5f, 3.0f, 10.0f, 100.0f, 0x1.000002p+10f,
        1280.0f, 0x1.400002p+10f, 0x1.3ffffep+10f, 2048.0f, 1e30f, -7.5f, 16777217.0f};
    // clang-format on
    return values;
}

struct Row {
    std::vector<Cluster> clusters;
    detail::ClusterColumns columns;
};

// The clusters into the row's columns.
void fill_columns(Row& row) {
    for (const Cluster& c : row.clusters) row.columns.push_back(c);
}

// merge_cost, +inf for nothing; and the same bits with the pair the other way round, which the
// fast search relies on when it puts a row's fixed cluster first.
float reference(const Cluster& fixed, const Cluster& other, float max_size, const Config& cfg) {
    const float forward =
        detail::merge_cost(fixed, other, max_size, cfg).value_or(detail::kNoMerge);
    const float backward =
        detail::merge_cost(other, fixed, max_size, cfg).value_or(detail::kNoMerge);
    EXPECT_EQ(bits(forward), bits(backward))
        << ::testing::PrintToString(fixed.box) << " and " << ::testing::PrintToString(other.box);
    return forward;
}

// Every cluster of the row against every slice of the others, the lanes' answer against the
// reference at each position. Slices start at every offset so that every pair meets every lane
// and the scalar tail.
void expect_lanes_match(const Row& row, float max_size, const Config& cfg) {
    const std::size_t n = row.clusters.size();
    std::vector<float> costs(n);
    for (std::size_t f = 0; f < n; ++f) {
        const Cluster& fixed = row.clusters[f];
        for (std::size_t begin = 0; begin < 4 && begin < n; ++begin) {
            detail::merge_cost_row(fixed, row.columns, begin, n, max_size, cfg, costs.data());
            for (std::size_t i = begin; i < n; ++i) {
                const float want = reference(fixed, row.clusters[i], max_size, cfg);
                const float got = costs[i - begin];
                ASSERT_EQ(bits(got), bits(want))
                    << "fixed " << ::testing::PrintToString(fixed.box) << ", other "
                    << ::testing::PrintToString(row.clusters[i].box) << " area "
                    << hex_float(row.clusters[i].area) << ": " << hex_float(got)
                    << " where merge_cost gives " << hex_float(want);
            }
        }
    }
}

struct SpecialCase {
    std::string name;
    float max_size;
    Config cfg;
};

void PrintTo(const SpecialCase& c, std::ostream* os) { *os << c.name; }

Config weights(float w_diou, float w_expansion) {
    Config cfg;
    cfg.w_diou = w_diou;
    cfg.w_expansion = w_expansion;
    return cfg;
}

class MergeCostRowSpecial : public ::testing::TestWithParam<SpecialCase> {};

// Boxes whose coordinates and areas are drawn from the special values, most of them sharing
// values with each other so that the union's ties (+0 against -0, NaN on either side) come up in
// both orders of a pair.
TEST_P(MergeCostRowSpecial, LanesGiveMergeCostsBits) {
    const SpecialCase& c = GetParam();
    const std::vector<float>& values = special_values();
    std::mt19937 rng(20240611);
    std::uniform_int_distribution<std::size_t> pick(0, values.size() - 1);
    for (int round = 0; round < 30; ++round) {
        std::vector<Cluster> clusters;
        for (int i = 0; i < 23; ++i) {
            const BBox box{values[pick(rng)], values[pick(rng)], values[pick(rng)],
                           values[pick(rng)]};
            // The box's own area mostly, a special one sometimes, as a merged cluster's sum is.
            const float area = i % 3 == 0 ? values[pick(rng)] : box.area();
            clusters.push_back({box, area, true, 0});
        }
        Row row{clusters, detail::ClusterColumns(clusters.size())};
        fill_columns(row);
        expect_lanes_match(row, c.max_size, c.cfg);
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Values, MergeCostRowSpecial,
    ::testing::Values(SpecialCase{"Defaults", 1280.0f, {}},
                      SpecialCase{"HugeLimit", FLT_MAX, {}},
                      SpecialCase{"InfiniteLimit", kInf, {}},
                      SpecialCase{"ZeroLimit", 0.0f, {}},
                      SpecialCase{"NaNLimit", kNaN, {}},
                      SpecialCase{"ZeroWeights", kInf, weights(0.0f, 0.0f)},
                      SpecialCase{"NegativeWeights", kInf, weights(-3.0f, -0x1.000002p+0f)},
                      SpecialCase{"InfiniteWeight", kInf, weights(-kInf, 5.0f)},
                      SpecialCase{"SubnormalWeights", kInf,
                                  weights(FLT_TRUE_MIN, 3 * FLT_TRUE_MIN)},
                      SpecialCase{"HugeWeights", kInf, weights(FLT_MAX, -FLT_MAX)}),
    [](const ::testing::TestParamInfo<SpecialCase>& row_info) { return row_info.param.name; });
// clang-format on

// Boxes of every scale where the last bit of each step rounds: street scenes in pixels, tiny
// boxes near the subnormal range, and boxes of every size against random limits and weights.
struct RandomCase {
    std::string name;
    float scale;  // coordinates up to this
    float limit;
};

void PrintTo(const RandomCase& c, std::ostream* os) { *os << c.name; }

class MergeCostRowRandom : public ::testing::TestWithParam<RandomCase> {};

TEST_P(MergeCostRowRandom, LanesGiveMergeCostsBits) {
    const RandomCase& c = GetParam();
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    for (int round = 0; round < 40; ++round) {
        std::vector<Cluster> clusters;
        const auto n = static_cast<std::size_t>(1 + round % 37);
        for (std::size_t i = 0; i < n; ++i) {
            const float x = c.scale * unit(rng);
            const float y = c.scale * unit(rng);
            const BBox box{x, y, x + c.scale * 0.3f * unit(rng), y + c.scale * 0.6f * unit(rng)};
            clusters.push_back({box, box.area() * (1.0f + unit(rng)), true, 0});
        }
        Config cfg = weights(20.0f * unit(rng) - 5.0f, 10.0f * unit(rng));
        Row row{clusters, detail::ClusterColumns(clusters.size())};
        fill_columns(row);
        expect_lanes_match(row, c.limit * unit(rng) * 1.5f, cfg);
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Rows, MergeCostRowRandom,
    ::testing::Values(RandomCase{"StreetScene", 2048.0f, 1280.0f},
                      RandomCase{"Thousandths", 0.01f, 0.01f},
                      RandomCase{"Tiny", 0x1.0p-120f, 0x1.0p-121f},
                      RandomCase{"Subnormal", 0x1.0p-130f, 0x1.0p-131f},
                      RandomCase{"Huge", 0x1.0p+120f, 0x1.0p+120f}),
    [](const ::testing::TestParamInfo<RandomCase>& row_info) { return row_info.param.name; });
// clang-format on

// The cheapest of a row's costs is what offering them one by one to an empty row keeps: the first
// of the lowest value (-0 and +0 equal), tied when another one equals it, none when no pair may
// merge; at every length around the lanes' width, the lowest in every position.
struct CheapestCase {
    std::string name;
    std::vector<float> costs;
    std::size_t at;  // costs.size() for none
    bool tied;
};

void PrintTo(const CheapestCase& c, std::ostream* os) { *os << c.name; }

class CheapestCost : public ::testing::TestWithParam<CheapestCase> {};

TEST_P(CheapestCost, IsTheFirstOfTheLowest) {
    const CheapestCase& c = GetParam();
    const detail::Cheapest got = detail::cheapest_cost(c.costs.data(), c.costs.size());
    EXPECT_EQ(got.at, c.at);
    EXPECT_EQ(got.tied, c.tied);
}

std::vector<CheapestCase> cheapest_cases() {
    constexpr float no = detail::kNoMerge;
    std::vector<CheapestCase> cases = {
        {"Empty", {}, 0, false},
        {"NoneMerges", {no, no, no, no, no}, 5, false},
        {"ZerosTie", {3, -0.0f, 2, 0.0f, 5}, 1, true},
        {"PlusZeroFirst", {0.0f, -0.0f, 1, 1}, 0, true},
        {"MinusInfinity", {1, -kInf, no, -kInf, 2, 3, 4, 5, 6}, 1, true},
        {"TieInTheOverlap", {5, 4, 3, 2, 1, 1}, 4, true},
        {"ShortRow", {2, no, 1}, 2, false}};
    for (std::size_t length = 1; length <= 9; ++length) {
        for (std::size_t at = 0; at < length; ++at) {
            std::vector<float> costs(length, 7.0f);
            costs[at] = 0x1.fffffep-1f;
            cases.push_back(
                {"Length" + std::to_string(length) + "At" + std::to_string(at), costs, at, false});
        }
    }
    return cases;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Rows, CheapestCost, ::testing::ValuesIn(cheapest_cases()),
    [](const ::testing::TestParamInfo<CheapestCase>& row_info) { return row_info.param.name; });
// clang-format on

// An empty slice writes nothing.
TEST(MergeCostRow, EmptySliceWritesNothing) {
    Row row{{{{0, 0, 10, 10}, 100.0f, true, 0}}, detail::ClusterColumns(1)};
    fill_columns(row);
    float sentinel = 42.0f;
    detail::merge_cost_row(row.clusters[0], row.columns, 1, 1, 1280.0f, {}, &sentinel);
    EXPECT_EQ(sentinel, 42.0f);
}

}  // namespace
}  // namespace kavrelin

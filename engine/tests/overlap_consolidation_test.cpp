#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "bit_equality.hpp"
#include "float_rules.hpp"
#include "overlap_consolidation.hpp"

namespace kavrelin {
namespace {

using testing::same_bits;
using testing::same_boxes;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

struct ConsolidationCase {
    std::string name;
    std::vector<BBox> crops;
    std::vector<BBox> merged;
    float nms_threshold = 0.3f;
    std::int32_t max_crop_size = 1280;
};

void PrintTo(const ConsolidationCase& c, std::ostream* os) { *os << c.name; }

class Consolidation : public ::testing::TestWithParam<ConsolidationCase> {};

TEST_P(Consolidation, GivesTheExactList) {
    const ConsolidationCase& c = GetParam();
    Config cfg;
    cfg.nms_threshold = c.nms_threshold;
    const KavrelinEngine engine(c.max_crop_size, 30);
    EXPECT_TRUE(same_boxes(engine.merge_overlapping_crops(c.crops, 1920, 1080, cfg), c.merged));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Worked, Consolidation,
    ::testing::Values(
        ConsolidationCase{"Empty", {}, {}},
        ConsolidationCase{"SingleIsNotReframed", {{100, 100, 300, 300}}, {{100, 100, 300, 300}}},
        ConsolidationCase{"OverlapSixTenths",
                          {{100, 100, 300, 300}, {150, 100, 350, 300}}, {{70, 45, 380, 355}}},
        ConsolidationCase{"MergedTakesTheEarlierPlace",
                          {{100, 100, 300, 300}, {1000, 100, 1200, 300}, {150, 100, 350, 300}},
                          {{70, 45, 380, 355}, {1000, 100, 1200, 300}}},
        // A and B overlap by 0.25, each overlaps C by 0.54: (A, C) is visited before (B, C), and
        // the merged crop then overlaps B by too little.
        ConsolidationCase{"PairsVisitedByFirstIndex",
                          {{0, 0, 100, 100}, {60, 0, 160, 100}, {30, 0, 130, 100}},
                          {{0, 0, 190, 190}, {60, 0, 160, 100}}},
        ConsolidationCase{"RatioEqualToThresholdStays", {{0, 0, 10, 10}, {0, 0, 10, 5}},
                          {{0, 0, 10, 10}, {0, 0, 10, 5}}, 0.5f},
        ConsolidationCase{"RatioAboveThresholdMerges", {{0, 0, 10, 10}, {0, 0, 10, 5}},
                          {{0, 0, 70, 70}}, 0.49f},
        ConsolidationCase{"UnionWiderThanMaxStays", {{0, 0, 200, 100}, {100, 0, 301, 100}},
                          {{0, 0, 200, 100}, {100, 0, 301, 100}}, 0.3f, 300},
        ConsolidationCase{"UnionExactlyMaxMerges", {{0, 0, 200, 100}, {100, 0, 300, 100}},
                          {{0, 0, 300, 300}}, 0.3f, 300},
        ConsolidationCase{"IdenticalArePaddedOnceMore",
                          {{100, 100, 300, 300}, {100, 100, 300, 300}}, {{70, 70, 330, 330}}},
        ConsolidationCase{"MergesCascade",
                          {{0, 0, 100, 100}, {40, 0, 140, 100}, {0, 0, 200, 200}},
                          {{0, 0, 260, 260}}},
        ConsolidationCase{"ZeroAreaNeverMergesAtZeroThreshold",
                          {{5, 5, 5, 5}, {5, 5, 5, 5}}, {{5, 5, 5, 5}, {5, 5, 5, 5}}, 0.0f},
        ConsolidationCase{"NegativeThresholdMergesDisjoint",
                          {{0, 0, 10, 10}, {100, 100, 110, 110}}, {{0, 0, 170, 170}}, -0.1f},
        // An infinitely wide crop of no height has a NaN area and ratio, and an infinitely wide
        // union: it merges under no threshold.
        ConsolidationCase{"InfiniteCropNeverMerges", {{0, 0, kInf, 0}, {0, 0, 10, 10}},
                          {{0, 0, kInf, 0}, {0, 0, 10, 10}}, -0.1f},
        // The crop of an infinitely large box holds a NaN. In the union box a NaN of the earlier
        // crop is kept, so its extent on that axis measures 0 and fits; a NaN of the later crop
        // is ignored, the extent is infinite and the pair stays apart. One row per edge.
        ConsolidationCase{"NaNLeftOfEarlierKeptInUnion", {{kNaN, 0, kInf, 10}, {0, 0, 10, 10}},
                          {{0, 0, 70, 70}}, -0.1f},
        ConsolidationCase{"NaNTopOfEarlierKeptInUnion", {{0, kNaN, 10, kInf}, {0, 0, 10, 10}},
                          {{0, 0, 70, 70}}, -0.1f},
        ConsolidationCase{"NaNRightOfEarlierKeptInUnion", {{-kInf, 0, kNaN, 10}, {0, 0, 10, 10}},
                          {{-kInf, 0, -kInf, 70}}, -0.1f},
        ConsolidationCase{"NaNBottomOfEarlierKeptInUnion", {{0, -kInf, 10, kNaN}, {0, 0, 10, 10}},
                          {{0, -kInf, 70, -kInf}}, -0.1f},
        // The window of a box reaching to -infinity ends in NaN; it overlaps nothing, though the
        // other crop lies across its bottom edge.
        ConsolidationCase{"NaNRightEdgeOverlapsNothing", {{-kInf, 0, kNaN, 10}, {0, 5, 10, 15}},
                          {{-kInf, 0, kNaN, 10}, {0, 5, 10, 15}}},
        ConsolidationCase{"NaNRightOfLaterIgnoredInUnion", {{0, 0, 10, 10}, {-kInf, 0, kNaN, 10}},
                          {{0, 0, 10, 10}, {-kInf, 0, kNaN, 10}}, -0.1f}),
    [](const ::testing::TestParamInfo<ConsolidationCase>& row_info) { return row_info.param.name; });
// clang-format on

TEST(OverlapRatio, IsIntersectionOverUnion) {
    EXPECT_TRUE(same_bits(detail::overlap_ratio({100, 100, 300, 300}, {150, 100, 350, 300}), 0.6f));
    EXPECT_TRUE(same_bits(detail::overlap_ratio({0, 0, 10, 10}, {20, 0, 30, 10}), 0.0f));
    EXPECT_TRUE(same_bits(detail::overlap_ratio({5, 5, 5, 5}, {5, 5, 5, 5}), 0.0f));
}

// Rows of the overlap ratio whose last bit, or whose zero, the rules decide.
struct RatioCase {
    std::string name;
    BBox earlier;
    BBox later;
    float ratio;
};

void PrintTo(const RatioCase& c, std::ostream* os) { *os << c.name; }

class OverlapRatioRules : public ::testing::TestWithParam<RatioCase> {};

TEST_P(OverlapRatioRules, IsExact) {
    const RatioCase& c = GetParam();
    EXPECT_TRUE(same_bits(detail::overlap_ratio(c.earlier, c.later), c.ratio));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Rules, OverlapRatioRules,
    ::testing::Values(
        // The union is (area + area) - intersection; area + (area - intersection) gives
        // 0x1.890b9cp-5.
        RatioCase{"UnionAddsTheAreasFirst",
                  {182.5f, 0x1.d26666p+6f, 0x1.566666p+8f, 0x1.65cccep+7f},
                  {264.5f, 141, 490, 0x1.7eccccp+8f}, 0x1.890b9ap-5f},
        // The intersection takes the later crop's edge only when it is strictly inside the
        // earlier one's, so a NaN edge of the earlier crop is kept: its extent, and with it the
        // intersection, measures 0. Taking the later crop's edge instead would overlap them.
        RatioCase{"NaNLeftOfEarlierKept", {kNaN, 0, 10, 10}, {-5, 5, 5, 15}, 0},
        RatioCase{"NaNTopOfEarlierKept", {0, kNaN, 10, 10}, {5, 5, 15, 15}, 0},
        RatioCase{"NaNRightOfEarlierKept", {0, 0, kNaN, 10}, {5, 5, 15, 15}, 0},
        RatioCase{"NaNBottomOfEarlierKept", {0, 0, 10, kNaN}, {5, 5, 15, 15}, 0}),
    [](const ::testing::TestParamInfo<RatioCase>& row_info) { return row_info.param.name; });
// clang-format on

// However the crops overlap, a merged crop never spans more than max_crop_size.
TEST(Consolidation, MergedCropsStayWithinTheLimit) {
    const KavrelinEngine engine(300, 30);
    Config cfg;
    cfg.nms_threshold = -1.0f;
    std::vector<BBox> crops;
    for (int i = 0; i < 12; ++i) {
        const auto x = static_cast<float>(i * 37 % 200);
        crops.push_back({x, x / 2, x + 90, x / 2 + 60});
    }
    const std::vector<BBox> merged = engine.merge_overlapping_crops(crops, 1920, 1080, cfg);
    ASSERT_LT(merged.size(), crops.size());
    for (const BBox& crop : merged) {
        EXPECT_LE(crop.width(), 300.0f) << ::testing::PrintToString(crop);
        EXPECT_LE(crop.height(), 300.0f) << ::testing::PrintToString(crop);
    }
}

}  // namespace
}  // namespace kavrelin

namespace kavrelin {
namespace {

// The consolidation as defined, rescanning every pair after each merge; the engine skips the
// pairs a rescan cannot change, and must give the same list bit for bit.
std::vector<BBox> consolidate_by_full_rescans(const KavrelinEngine& engine, std::vector<BBox> w,
                                              const Config& cfg) {
    const auto max_size = static_cast<float>(engine.max_crop_size());
    for (bool merged = true; merged;) {
        merged = false;
        for (std::size_t i = 0; i < w.size() && !merged; ++i) {
            for (std::size_t j = i + 1; j < w.size() && !merged; ++j) {
                if (!(detail::overlap_ratio(w[i], w[j]) > cfg.nms_threshold)) continue;
                const BBox joined = detail::union_box(w[i], w[j]);
                if (!(joined.width() <= max_size && joined.height() <= max_size)) continue;
                w[i] = engine.compute_crop(joined, 1920, 1080, cfg);
                w.erase(w.begin() + static_cast<std::ptrdiff_t>(j));
                merged = true;
            }
        }
    }
    return w;
}

TEST(Consolidation, SkippingUnchangedPairsGivesTheFullRescanResult) {
    std::uint32_t state = 12345;
    auto next = [&state](std::uint32_t bound) {
        state = state * 1664525u + 1013904223u;  // a fixed LCG: the same lists on every platform
        return static_cast<float>((state >> 8) % bound);
    };
    const float thresholds[] = {-0.5f, 0.0f, 0.05f, 0.3f, 0.6f};
    const std::int32_t limits[] = {150, 400, 1280};
    int merges_seen = 0;
    for (int round = 0; round < 600; ++round) {
        Config cfg;
        cfg.nms_threshold = thresholds[round % 5];
        cfg.enable_aspect_ratio_fix = round % 2 == 0;
        const KavrelinEngine engine(limits[round % 3], static_cast<std::int32_t>(round % 4) * 10);
        // From crowded lists, where row 0 merges first, to sparse ones, where merges start
        // further down and a merged crop can reach back to an earlier one.
        std::vector<BBox> crops(2 + static_cast<std::size_t>(round % 23));
        const std::uint32_t spread = 600 + 300 * static_cast<std::uint32_t>(round % 7);
        for (BBox& c : crops) {
            const float x = next(spread);
            const float y = next(spread);
            c = {x, y, x + next(250), y + next(250)};
        }
        const auto fast = engine.merge_overlapping_crops(crops, 1920, 1080, cfg);
        const auto full = consolidate_by_full_rescans(engine, crops, cfg);
        ASSERT_TRUE(testing::same_boxes(fast, full)) << "round " << round;
        merges_seen += static_cast<int>(crops.size() - fast.size());
    }
    EXPECT_GT(merges_seen, 1000);

    // Crops in a row, apart but for the last two: each merged crop, padded once more, reaches
    // back to the crop before it, so every merge but the first is found below the changed row.
    std::vector<BBox> chain;
    for (float x = 0; x < 175; x += 25) chain.push_back({x, 0, x + 20, 20});
    chain.push_back({160, 0, 180, 20});
    Config cfg;
    cfg.enable_aspect_ratio_fix = false;
    cfg.nms_threshold = 0.0f;
    const KavrelinEngine engine(1280, 10);
    const auto fast = engine.merge_overlapping_crops(chain, 1920, 1080, cfg);
    EXPECT_EQ(fast.size(), 1u);
    EXPECT_TRUE(testing::same_boxes(fast, consolidate_by_full_rescans(engine, chain, cfg)));
}

}  // namespace
}  // namespace kavrelin

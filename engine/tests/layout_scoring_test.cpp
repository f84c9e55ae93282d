/*
 * Checks the score and the crops that score_layout gives for hand-worked cluster layouts, down to
 * the last bit. Each table row carries the clusters, the totals over all people and the expected
 * output; the single parameterized test builds an engine and a Config from the row, makes one call
 * and compares both results. Rows come in pairs, such as the same two people apart and merged, to
 * show what a merge does to the score.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "bit_equality.hpp"
#include "layout_scoring.hpp"

namespace kavrelin {
namespace {

using detail::Cluster;
using testing::same_bits;
using testing::same_boxes;

struct ScoreCase {
    std::string name;
    std::vector<Cluster> clusters;
    // Divides the penalty: in IdenticalMerged one crop for two people costs 50 * 1 / 2 = 25.
    std::size_t person_count;
    // Handed to the scorer as it stands, not summed from the clusters, so a row may pass 0 to
    // leave the penalty alone in the score.
    float total_person_area;
    std::vector<BBox> crops;
    // Coverage in percent less the penalty. OneBox: 10000 / (160 * 160) * 100 = 39.0625, less 50 *
    // 1 / 1, gives -10.9375.
    float score;
    // Rows are filled by position, so one that sets the penalty must spell out the padding too.
    std::int32_t padding = 30;
    float crop_count_penalty = 50.0f;
};

void PrintTo(const ScoreCase& c, std::ostream* os) { *os << c.name; }

// Fits unmerged people only: a merged cluster's area is the sum of its people's, as 80000 + 30000
// = 110000 in TwoCloseMerged, not its box's 160000.
Cluster alone(const BBox& box) { return {box, box.area(), true, 0}; }
// The false flag keeps it from getting a crop, though its box and area stay filled in.
Cluster absorbed(const BBox& box) { return {box, box.area(), false, 0}; }

class LayoutScore : public ::testing::TestWithParam<ScoreCase> {};

TEST_P(LayoutScore, IsExact) {
    const ScoreCase& c = GetParam();
    const KavrelinEngine engine(1280, c.padding);
    Config cfg;
    cfg.crop_count_penalty = c.crop_count_penalty;
    std::vector<BBox> crops{{1, 2, 3, 4}};  // left over from an earlier layout: must be replaced
    const float score = detail::score_layout(engine, c.clusters, 1920, 1080, cfg,
                                             c.total_person_area, c.person_count, crops);
    EXPECT_TRUE(same_boxes(crops, c.crops));
    // A tolerance would hide what the last rows test: EXPECT_FLOAT_EQ accepts 4 ULPs, and there
    // the wrong order of operations is off by one.
    EXPECT_TRUE(same_bits(score, c.score));
}

// Padded to 260 x 460, widened to a 460 square from x = -30, then shifted to start at 0.
const BBox kTall{100, 200, 300, 600};

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Worked, LayoutScore,
    ::testing::Values(
        ScoreCase{"OneBox", {alone({100, 100, 200, 200})}, 1, 10000, {{70, 70, 230, 230}},
                  -10.9375f},
        ScoreCase{"OneBoxWithoutPenalty", {alone({100, 100, 200, 200})}, 1, 10000,
                  {{70, 70, 230, 230}}, 39.0625f, 30, 0.0f},
        ScoreCase{"TwoApart",
                  {alone(kTall), alone({1500, 300, 1600, 500})}, 2, 100000,
                  {{0, 170, 460, 630}, {1420, 270, 1680, 530}}, -14.183380126953125f},
        ScoreCase{"TwoCloseAlone",
                  {alone(kTall), alone({400, 250, 500, 550})}, 2, 110000,
                  {{0, 170, 460, 630}, {270, 220, 630, 580}}, -17.760841369628906f},
        ScoreCase{"TwoCloseMerged",
                  {{{100, 200, 500, 600}, 110000, true, 1}, absorbed({400, 250, 500, 550})}, 2,
                  110000, {{70, 170, 530, 630}}, 26.984874725341797f},
        ScoreCase{"IdenticalAloneCountBothCrops",
                  {alone({100, 100, 200, 200}), alone({100, 100, 200, 200})}, 2, 20000,
                  {{70, 70, 230, 230}, {70, 70, 230, 230}}, -10.9375f},
        ScoreCase{"IdenticalMerged",
                  {{{100, 100, 200, 200}, 20000, true, 1}, absorbed({100, 100, 200, 200})}, 2,
                  20000, {{70, 70, 230, 230}}, 53.125f},
        ScoreCase{"ZeroAreaCrop", {alone({10, 10, 10, 10})}, 1, 0, {{10, 10, 10, 10}}, -50.0f, 0},
        ScoreCase{"PointBox", {alone({500, 500, 500, 500})}, 1, 0, {{470, 470, 530, 530}}, -50.0f},
        // Five people, two merges: three crops, and the penalty counts 3 of 5.
        ScoreCase{"InactiveClustersAddNothing",
                  {{{0, 0, 100, 100}, 0, true, 2}, absorbed({0, 0, 1, 1}),
                   {{300, 0, 400, 100}, 0, true, 0}, absorbed({0, 0, 1, 1}),
                   {{600, 0, 700, 100}, 0, true, 0}},
                  5, 0, {{0, 0, 160, 160}, {270, 0, 430, 160}, {570, 0, 730, 160}}, -30.0f},
        // Rows whose last bit depends on the order of operations. The people's area is divided
        // by the crops' area first and then scaled by 100; scaling first gives -0x1.2298p+4.
        ScoreCase{"CoverageDividesBeforeScaling", {alone({100, 100, 200, 200})}, 1, 8150.5f,
                  {{70, 70, 230, 230}}, -0x1.229802p+4f},
        // A 4 x 4 crop: the 1e-6 still counts against an area of 16, giving 99.99999 - 50.
        ScoreCase{"CoverageGuardCountsOnTinyCrops", {alone({0, 0, 4, 4})}, 1, 16, {{0, 0, 4, 4}},
                  0x1.8ffff8p+5f, 0},
        // 3 x 45.6 / 5: the product first; dividing the penalty by 5 first, or 3 by 5, gives
        // -0x1.b5c29p+4.
        ScoreCase{"PenaltyMultipliesBeforeDividing",
                  {{{0, 0, 100, 100}, 0, true, 2}, absorbed({0, 0, 1, 1}),
                   {{300, 0, 400, 100}, 0, true, 0}, absorbed({0, 0, 1, 1}),
                   {{600, 0, 700, 100}, 0, true, 0}},
                  5, 0, {{0, 0, 160, 160}, {270, 0, 430, 160}, {570, 0, 730, 160}},
                  -0x1.b5c28cp+4f, 30, 45.6f}),
    [](const ::testing::TestParamInfo<ScoreCase>& row_info) { return row_info.param.name; });
// clang-format on

}  // namespace
}  // namespace kavrelin

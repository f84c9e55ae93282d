#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "bit_equality.hpp"
#include "kavrelin.hpp"

namespace kavrelin {
namespace {

using testing::same_boxes;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

std::vector<BBox> plan(const std::vector<BBox>& boxes, Config cfg = {},
                       std::int32_t max_crop_size = 1280, std::int32_t padding = 30,
                       std::int32_t img_w = 1920, std::int32_t img_h = 1080) {
    return KavrelinEngine(max_crop_size, padding).cluster_and_crop(boxes, img_w, img_h, cfg);
}

BBox window(const BBox& box, std::int32_t img_w = 1920, std::int32_t img_h = 1080) {
    return KavrelinEngine(1280, 30).compute_crop(box, img_w, img_h, Config{});
}

TEST(MergeSearch, EmptyInputGivesNoCrops) { EXPECT_TRUE(plan({}).empty()); }

TEST(MergeSearch, SingleBoxGivesItsWindow) {
    EXPECT_TRUE(same_boxes(plan({{100, 200, 300, 600}}), {{0, 170, 460, 630}}));
}

// The two people fit one crop, and the merged grouping scores 26.98 against -17.76.
TEST(MergeSearch, CloseNeighboursShareOneCrop) {
    EXPECT_TRUE(
        same_boxes(plan({{100, 200, 300, 600}, {400, 250, 500, 550}}), {{70, 170, 530, 630}}));
}

TEST(MergeSearch, BoxesTooFarApartKeepTheirOwnWindows) {
    const std::vector<BBox> boxes{{0, 0, 100, 100}, {1500, 0, 1600, 100}, {0, 900, 100, 1000}};
    EXPECT_TRUE(same_boxes(plan(boxes, {}, 1280, 30, 1920, 3000),
                           {window(boxes[0], 1920, 3000), window(boxes[1], 1920, 3000),
                            window(boxes[2], 1920, 3000)}));
}

TEST(MergeSearch, NegativeOrZeroMaxSizeLimitsMerging) {
    const BBox box{100, 100, 200, 200};
    // Identical boxes cannot merge under a negative limit, nor under 0 as their union is not a
    // point; their windows are then as large as the boxes and too large to consolidate.
    EXPECT_TRUE(same_boxes(plan({box, box}, {}, -1), {box, box}));
    EXPECT_TRUE(same_boxes(plan({box, box}, {}, 0), {box, box}));
    // Two points at the same place may merge under 0; one crop then scores -25 against -50.
    const BBox point{5, 5, 5, 5};
    EXPECT_TRUE(same_boxes(plan({point, point}, {}, 0), {point}));
}

// Which pair merges first here turns on the last bits of the centre distances. With dx as the
// difference of the halved sums of the edges, 1 and 2 merge; with the four edges summed left to
// right, (a.x1 + a.x2 - b.x1 - b.x2) * 0.5, 0 and 1 would, and the crops would be
// (128.012054, 0, 422.230103, 294.218048) and (458.44812, 0, 587.44812, 128.999969).
TEST(MergeSearch, CentreDistanceOrderPicksThePair) {
    const std::vector<BBox> boxes{{128.012054f, 12, 257.012054f, 42},
                                  {293.230103f, 0, 422.230103f, 1},
                                  {458.448151f, 12, 587.44812f, 42}};
    EXPECT_TRUE(same_boxes(plan(boxes, {}, 300, 0), {{128.012054f, 0, 257.012054f, 129},
                                                     {293.230103f, 0, 587.44812f, 294.218018f}}));
}

// All groupings score 0 here (no area, no penalty), so the first one, without merges, is chosen.
TEST(MergeSearch, EqualScoresKeepTheEarliestGrouping) {
    Config cfg;
    cfg.crop_count_penalty = 0.0f;
    const BBox point{5, 5, 5, 5};
    EXPECT_TRUE(same_boxes(plan({point, point}, cfg, 1280, 0), {point, point}));
}

// A NaN penalty makes every score NaN. No NaN replaces the best so far, so the first grouping is
// kept although the two people merge: the separate windows, which overlap too little (0.25) to
// be consolidated.
TEST(MergeSearch, NaNScoresKeepTheFirstGrouping) {
    Config cfg;
    cfg.crop_count_penalty = kNaN;
    EXPECT_TRUE(same_boxes(plan({{100, 200, 300, 600}, {400, 250, 500, 550}}, cfg),
                           {{0, 170, 460, 630}, {270, 220, 630, 580}}));
}

// With consolidation off (no ratio exceeds 1), the NaN box, though it nearly coincides with the
// other, stays alone: every cost it enters is NaN.
TEST(MergeSearch, NaNBoxStaysAlone) {
    Config cfg;
    cfg.nms_threshold = 1.0f;
    const std::vector<BBox> boxes{{100, 100, 200, 200},
                                  {kNaN, 100, 200, 200},
                                  {100, 100, 200, 200}};
    EXPECT_TRUE(same_boxes(plan(boxes, cfg), {{70, 70, 230, 230}, {0, 70, 160, 230}}));
}

// Q and R (clusters 3 and 4) are identical and merge first, cluster 3 surviving. Its new pair
// with P (cluster 1) keeps 3 as the survivor, so the crop of P, Q and R comes after the crop of
// Y (cluster 2), not before it. X and Y are too far from anyone to merge.
TEST(MergeSearch, SurvivorIsTheCandidatesFirstCluster) {
    const BBox x{100, 400, 200, 600};
    const BBox p{3000, 400, 3100, 600};
    const BBox y{5500, 400, 5600, 600};
    const BBox q{3200, 400, 3300, 600};
    const std::vector<BBox> crops = plan({x, p, y, q, q}, {}, 1280, 30, 6000, 1080);
    EXPECT_TRUE(same_boxes(crops, {window(x, 6000, 1080), window(y, 6000, 1080),
                                   window({3000, 400, 3300, 600}, 6000, 1080)}));
}

// Scenes of equally sized boxes in a row, where several merges cost exactly the same and the
// candidate heap's shape decides which happens first: the order of the starting pairs, the tie
// rules of push and pop, and the stale entries that earlier merges left in the heap (a merge
// pushes pairs with active clusters only, and each one it leaves out changes the shape).
struct TieScene {
    std::string name;
    std::vector<BBox> boxes;
    std::int32_t max_crop_size;
    std::int32_t padding;
    float nms_threshold;
    std::vector<BBox> crops;
};

void PrintTo(const TieScene& c, std::ostream* os) { *os << c.name; }

class EqualCosts : public ::testing::TestWithParam<TieScene> {};

TEST_P(EqualCosts, HeapShapeDecides) {
    const TieScene& c = GetParam();
    Config cfg;
    cfg.nms_threshold = c.nms_threshold;
    EXPECT_TRUE(same_boxes(plan(c.boxes, cfg, c.max_crop_size, c.padding), c.crops));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Scenes, EqualCosts,
    ::testing::Values(
        TieScene{"FourApartByTwentyOne",
                 {{155, 210, 275, 490}, {296, 210, 416, 490}, {14, 210, 134, 490},
                  {437, 210, 557, 490}},
                 500, 0, 0.3f, {{155, 149, 557, 551}, {0, 210, 280, 490}}},
        TieScene{"FourApartByTwenty",
                 {{159, 200, 199, 360}, {219, 200, 259, 360}, {279, 200, 319, 360},
                  {99, 200, 139, 360}},
                 200, 0, 0.3f, {{99, 200, 259, 360}, {219, 200, 379, 360}}},
        TieScene{"FourUnevenNoConsolidation",
                 {{46, 200, 126, 400}, {166, 200, 246, 400}, {256, 200, 336, 400},
                  {376, 200, 456, 400}},
                 300, 10, 1.0f, {{0, 190, 220, 410}, {161, 150, 461, 450}}},
        TieScene{"ThreeStaggered",
                 {{220, 237, 340, 517}, {400, 227, 520, 507}, {40, 247, 160, 527}},
                 400, 20, 0.3f, {{200, 202, 540, 542}, {0, 227, 320, 547}}},
        TieScene{"FiveOneLowered",
                 {{79, 235, 159, 395}, {180, 235, 260, 395}, {441, 235, 521, 395},
                  {340, 245, 420, 405}, {260, 235, 340, 395}},
                 400, 10, 1.0f, {{29, 225, 209, 405}, {170, 139.5f, 531, 500.5f}}},
        TieScene{"SixShuffled",
                 {{241, 200, 321, 480}, {512, 200, 592, 480}, {431, 200, 511, 480},
                  {61, 200, 141, 480}, {151, 200, 231, 480}, {331, 200, 411, 480}},
                 500, 20, 1.0f, {{31, 180, 351, 500}, {301.5f, 180, 621.5f, 500}}}),
    [](const ::testing::TestParamInfo<TieScene>& row_info) { return row_info.param.name; });
// clang-format on

TEST(MergeSearch, SameArgumentsSameBits) {
    std::vector<BBox> boxes;
    for (int i = 0; i < 60; ++i) {
        const auto x = static_cast<float>(i * 97 % 1800);
        const auto y = static_cast<float>(i * 61 % 900);
        boxes.push_back({x, y, x + static_cast<float>(20 + i % 7 * 15), y + 150});
    }
    EXPECT_TRUE(same_boxes(plan(boxes), plan(boxes)));
}

}  // namespace
}  // namespace kavrelin

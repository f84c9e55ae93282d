#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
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
    EXPECT_TRUE(same_boxes(plan({{100, 200, 300, 600}, {400, 250, 500, 550}}),
                           {{70, 170, 530, 630}}));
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

// All groupings score 0 here (no area, no penalty), so the first one, without merges, is chosen.
TEST(MergeSearch, EqualScoresKeepTheEarliestGrouping) {
    Config cfg;
    cfg.crop_count_penalty = 0.0f;
    const BBox point{5, 5, 5, 5};
    EXPECT_TRUE(same_boxes(plan({point, point}, cfg, 1280, 0), {point, point}));
}

// With consolidation off (no ratio exceeds 1), the NaN box, though it nearly coincides with the
// other, stays alone: every cost it enters is NaN.
TEST(MergeSearch, NaNBoxStaysAlone) {
    Config cfg;
    cfg.nms_threshold = 1.0f;
    const std::vector<BBox> boxes{{100, 100, 200, 200}, {kNaN, 100, 200, 200}, {100, 100, 200, 200}};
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

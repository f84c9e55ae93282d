#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>

#include "bit_equality.hpp"
#include "kavrelin.hpp"

namespace kavrelin {
namespace {

using testing::same_bits;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// One row: a box, the settings it is framed with, and its exact window.
struct CropCase {
    std::string name;
    BBox box;
    BBox window;
    std::int32_t max_crop_size = 1280;
    std::int32_t padding = 30;
    std::int32_t img_w = 1920;
    std::int32_t img_h = 1080;
    bool fix = true;
    float ratio = 1.0f;
};

// GoogleTest names a failing row by this instead of dumping its bytes.
void PrintTo(const CropCase& c, std::ostream* os) { *os << c.name; }

class CropWindow : public ::testing::TestWithParam<CropCase> {};

TEST_P(CropWindow, IsExact) {
    const CropCase& c = GetParam();
    Config cfg;
    cfg.enable_aspect_ratio_fix = c.fix;
    cfg.target_aspect_ratio = c.ratio;
    const KavrelinEngine engine(c.max_crop_size, c.padding);
    const BBox got = engine.compute_crop(c.box, c.img_w, c.img_h, cfg);
    EXPECT_TRUE(same_bits(got, c.window)) << "got " << ::testing::PrintToString(got)
                                          << ", expected " << ::testing::PrintToString(c.window);
}

CropCase row(std::string name, BBox box, BBox window) {
    CropCase c;
    c.name = std::move(name);
    c.box = box;
    c.window = window;
    return c;
}

template <typename Change>
CropCase row(std::string name, BBox box, BBox window, Change change) {
    CropCase c = row(std::move(name), box, window);
    change(c);
    return c;
}

INSTANTIATE_TEST_SUITE_P(
    Table, CropWindow,
    ::testing::Values(
        row("WidenedAndPushedRightToZero", {100, 200, 300, 600}, {0, 170, 460, 630}),
        row("SquareHeightensWithoutChange", {100, 100, 200, 200}, {70, 70, 230, 230}),
        row("MovedLeftBottomEndsExactlyOnEdge", {1800, 900, 1900, 1050}, {1710, 870, 1920, 1080}),
        row("PointGetsSquareOfTwicePadding", {500, 500, 500, 500}, {470, 470, 530, 530}),
        row("PointWithoutPaddingStaysPoint", {500, 500, 500, 500}, {500, 500, 500, 500},
            [](CropCase& c) { c.padding = 0; }),
        row("ZeroHeightIsHeightened", {100, 100, 200, 100}, {100, 50, 200, 150},
            [](CropCase& c) { c.padding = 0; }),
        row("LeftEdgeStaysAtBoxOutsideImage", {-20, 50, 80, 150}, {-20, 20, 140, 180}),
        row("BoxRightOfImageGetsWindowAgainstEdge", {2000, 100, 2100, 200}, {1760, 70, 1920, 230}),
        row("FixDisabledOnlyPads", {100, 200, 300, 600}, {70, 170, 330, 630},
            [](CropCase& c) { c.fix = false; }),
        row("FixDisabledNoPaddingIsTheBox", {100, 200, 300, 600}, {100, 200, 300, 600},
            [](CropCase& c) { c.fix = false; c.padding = 0; }),
        row("RatioTwoWidens", {100, 200, 300, 600}, {0, 170, 920, 630},
            [](CropCase& c) { c.ratio = 2.0f; }),
        row("RatioHalfHeightens", {100, 200, 300, 600}, {70, 140, 330, 660},
            [](CropCase& c) { c.ratio = 0.5f; }),
        row("RatioZeroGivesInfiniteHeightNeverTaken", {100, 200, 300, 600}, {70, 0, 330, 1080},
            [](CropCase& c) { c.ratio = 0.0f; }),
        row("RatioZeroOnPointGivesNaNNeverTaken", {500, 500, 500, 500}, {500, 0, 500, 1080},
            [](CropCase& c) { c.ratio = 0.0f; c.padding = 0; }),
        row("NegativeRatioFloorsAtBoxHeight", {100, 200, 300, 600}, {70, 200, 330, 600},
            [](CropCase& c) { c.ratio = -1.0f; }),
        row("BoxWiderThanMaxKeepsItsWidth", {100, 100, 600, 300}, {100, 50, 600, 350},
            [](CropCase& c) { c.max_crop_size = 300; }),
        row("WiderThanMaxHeightLimitedByImage", {0, 0, 1300, 100}, {0, 0, 1300, 1080}),
        row("WiderThanImageStartsBelowZero", {50, 100, 500, 200}, {-50, 0, 400, 400},
            [](CropCase& c) { c.img_w = 400; c.img_h = 400; }),
        row("PaddingBeyondImageGivesWholeImage", {100, 100, 200, 200}, {0, 0, 640, 480},
            [](CropCase& c) { c.padding = 1000; c.img_w = 640; c.img_h = 480; }),
        row("ZeroMaxGivesTheBox", {100, 100, 200, 150}, {100, 100, 200, 150},
            [](CropCase& c) { c.max_crop_size = 0; }),
        row("NegativePaddingFloorsAtBox", {100, 100, 200, 150}, {100, 85, 200, 165},
            [](CropCase& c) { c.padding = -10; }),
        row("ZeroImageWidthEndsAtZero", {100, 100, 200, 150}, {-100, 45, 0, 205},
            [](CropCase& c) { c.img_w = 0; }),
        row("NaNLeftEdgeStartsAtZero", {kNaN, 100, 200, 200}, {0, 70, 160, 230}),
        // x = W - inf, and x + w = -inf + inf: the NaN is the positive quiet one on every CPU.
        row("InfiniteWidthEndsInCanonicalNaN", {0, 0, kInf, 10}, {-kInf, 0, kNaN, 1080}),
        row("InfiniteHeightEndsInCanonicalNaN", {0, 0, 10, kInf}, {0, -kInf, 70, kNaN},
            [](CropCase& c) { c.fix = false; }),
        // A NaN on any edge measures 0 on its axis and makes the centre NaN, which starts the
        // window at 0; with the fix off the height is the padding alone.
        row("NaNTopEdgeStartsAtZero", {100, kNaN, 200, 200}, {70, 0, 230, 160}),
        row("NaNRightEdgeStartsAtZero", {100, 100, kNaN, 200}, {0, 70, 160, 230}),
        row("NaNBottomEdgeStartsAtZero", {100, 100, 200, kNaN}, {70, 0, 230, 160}),
        row("NaNBottomEdgeWithoutFixIsPaddingHigh", {100, 100, 200, kNaN}, {70, 0, 230, 60},
            [](CropCase& c) { c.fix = false; }),
        // A low edge of -0 never comes out as -0: the centred edge is +0 when not positive, and
        // the box's own edge is taken only when the centred one lies strictly right of it.
        row("MinusZeroLeftEdgeGivesPlusZero", {-0.0f, 100, 200, 200}, {0, 20, 260, 280}),
        row("MinusZeroTopEdgeGivesPlusZero", {100, -0.0f, 200, 200}, {20, 0, 280, 260}),
        row("MinusZeroPointGivesPlusZeros", {-0.0f, -0.0f, -0.0f, -0.0f}, {0, 0, 0, 0},
            [](CropCase& c) { c.fix = false; c.padding = 0; }),
        row("MinusZeroRightEdgeGivesPlusZero", {-0.0f, 0, -0.0f, 10}, {0, 0, 0, 10},
            [](CropCase& c) { c.fix = false; c.padding = 0; }),
        row("MinusZeroBottomEdgeGivesPlusZero", {0, -0.0f, 10, -0.0f}, {0, 0, 10, 0},
            [](CropCase& c) { c.fix = false; c.padding = 0; }),
        // Rows whose last bit depends on the order of operations; each fails under the next most
        // natural order. The centre is half the sum of the edges, not x1 plus half the width.
        row("CentreIsHalfTheSumOfTheEdges",
            {0x1.0b3334p+5f, 0x1.bb3334p+5f, 0x1.69p+7f, 0x1.9d3334p+6f},
            {0x1.b333p+1f, 0, 0x1.a5p+7f, 0x1.9e3334p+7f}),
        // 18.4 high: the 1e-6 in pw / (ph + 1e-6) still changes q below 32 px, and with the
        // ratio equal to pw / ph it is what makes this window widen rather than heighten.
        row("RatioGuardCountsBelowThirtyTwoPixels",
            {0x1.e9ccccp+9f, 0x1.58ccccp+7f, 0x1.f0e666p+9f, 0x1.7d9998p+7f},
            {0x1.e9cccap+9f, 0x1.58ccccp+7f, 0x1.f0e664p+9f, 0x1.7d9998p+7f},
            [](CropCase& c) { c.padding = 0; c.ratio = 0x1.8b2184p-1f; }),
        // The ratio equals q exactly, which heightens: widening gives another last bit.
        row("RatioEqualToQHeightens", {0x1.0a0cccp+9f, 0x1.888p+9f, 0x1.62f332p+9f, 0x1.8f3334p+9f},
            {0x1.f6199ap+8f, 0x1.798p+9f, 0x1.71f334p+9f, 0x1.9e3334p+9f},
            [](CropCase& c) { c.ratio = 0x1.9eb122p+1f; }),
        // Heightened as pw / r: pw * (1 / r) rounds twice and ends one bit higher.
        row("HeightenDividesByTheRatio", {100, 100, 200, 200},
            {70, 0x1.1db6dcp+5f, 230, 0x1.084924p+8f}, [](CropCase& c) { c.ratio = 0.7f; }),
        // x + w rounds to exactly W (and h + y to H): not beyond the edge, so not moved, though
        // W - w is another float than x.
        row("RightEdgeRoundingOntoImageIsNotMoved",
            {0x1.adf99ap+10f, 62, 0x1.dff334p+10f, 0x1.064cccp+8f},
            {0x1.adeccep+10f, 0x1.fp+5f, 0x1.ep+10f, 0x1.064cccp+8f},
            [](CropCase& c) { c.padding = 0; }),
        row("BottomEdgeRoundingOntoImageIsNotMoved",
            {9.5f, 0x1.8df334p+9f, 0x1.94e666p+8f, 0x1.e4599ap+9f},
            {0x1.3p+3f, 0x1.564ccep+9f, 0x1.94e666p+8f, 0x1.0ep+10f},
            [](CropCase& c) { c.padding = 0; })),
    [](const ::testing::TestParamInfo<CropCase>& row_info) { return row_info.param.name; });

// A box's width and height: the difference when it is greater than 0, else +0. A NaN on any edge
// measures 0 on its axis only, and a difference of -0 (from -0 - +0) measures +0.
struct MeasureCase {
    std::string name;
    BBox box;
    float width;
    float height;
};

void PrintTo(const MeasureCase& c, std::ostream* os) { *os << c.name; }

class BoxMeasure : public ::testing::TestWithParam<MeasureCase> {};

TEST_P(BoxMeasure, IsExact) {
    const MeasureCase& c = GetParam();
    EXPECT_TRUE(same_bits(c.box.width(), c.width));
    EXPECT_TRUE(same_bits(c.box.height(), c.height));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Edges, BoxMeasure,
    ::testing::Values(MeasureCase{"Inverted", {5, 5, 2, 9}, 0, 4},
                      MeasureCase{"NaNLeft", {kNaN, 0, 1, 2}, 0, 2},
                      MeasureCase{"NaNTop", {0, kNaN, 1, 2}, 1, 0},
                      MeasureCase{"NaNRight", {0, 0, kNaN, 2}, 0, 2},
                      MeasureCase{"NaNBottom", {0, 0, 1, kNaN}, 1, 0},
                      MeasureCase{"MinusZeroRight", {0, 0, -0.0f, 2}, 0, 2},
                      MeasureCase{"MinusZeroBottom", {0, 0, 1, -0.0f}, 1, 0},
                      MeasureCase{"MinusZeroBoth", {-0.0f, -0.0f, -0.0f, -0.0f}, 0, 0},
                      MeasureCase{"InfiniteWidth", {0, 0, kInf, 2}, kInf, 2}),
    [](const ::testing::TestParamInfo<MeasureCase>& row_info) { return row_info.param.name; });
// clang-format on

// Twice the padding wraps in 32 bits instead of overflowing: INT32_MAX pads like -1 (2 * it is
// -2 modulo 2^32), and 2^30 like INT32_MIN / 2 (2 * it is INT32_MIN).
TEST(CropWindowPadding, TwicePaddingWrapsAround) {
    const Config cfg;
    const BBox box{100, 100, 200, 150};
    const BBox wrapped = KavrelinEngine(1280, std::numeric_limits<std::int32_t>::max())
                             .compute_crop(box, 1920, 1080, cfg);
    const BBox minus_one = KavrelinEngine(1280, -1).compute_crop(box, 1920, 1080, cfg);
    EXPECT_TRUE(same_bits(wrapped, minus_one)) << ::testing::PrintToString(wrapped);

    const BBox huge_negative = KavrelinEngine(1280, 1 << 30).compute_crop(box, 1920, 1080, cfg);
    EXPECT_TRUE(same_bits(huge_negative, box)) << ::testing::PrintToString(huge_negative);
}

// What follows from the steps for every box: the window never shrinks below the box, exceeds
// max_crop_size only at exactly the box's size, and a box inside the image gets a window inside
// the image that contains it. Integral coordinates keep every sum exact.
TEST(CropWindowBounds, HoldForAGridOfBoxesAndSettings) {
    const float starts[] = {0, 1, 37, 400, 900};
    const float sizes[] = {0, 1, 50, 333, 700, 1000};
    const std::int32_t limits[] = {0, 100, 640, 1280};
    const std::int32_t paddings[] = {-50, 0, 30, 700};
    const float ratios[] = {0.25f, 1.0f, 1.7777778f, 4.0f};
    const std::int32_t img_w = 1000;
    const std::int32_t img_h = 900;
    int checked = 0;
    for (std::int32_t limit : limits) {
        for (std::int32_t padding : paddings) {
            const KavrelinEngine engine(limit, padding);
            for (float ratio : ratios) {
                Config cfg;
                cfg.target_aspect_ratio = ratio;
                for (float x : starts)
                    for (float w : sizes)
                        for (float y : starts)
                            for (float h : sizes) {
                                if (x + w > img_w || y + h > img_h) continue;
                                const BBox box{x, y, x + w, y + h};
                                const BBox win = engine.compute_crop(box, img_w, img_h, cfg);
                                const std::string at = ::testing::PrintToString(box) + " limit " +
                                                       std::to_string(limit) + " padding " +
                                                       std::to_string(padding) + " ratio " +
                                                       std::to_string(ratio);
                                const float ww = win.x2 - win.x1;
                                const float wh = win.y2 - win.y1;
                                ASSERT_GE(ww, w) << at;
                                ASSERT_GE(wh, h) << at;
                                if (ww > static_cast<float>(limit)) {
                                    ASSERT_EQ(ww, w) << at;
                                }
                                if (wh > static_cast<float>(limit)) {
                                    ASSERT_EQ(wh, h) << at;
                                }
                                ASSERT_LE(ww, std::max(w, std::min(static_cast<float>(limit),
                                                                   static_cast<float>(img_w))))
                                    << at;
                                ASSERT_TRUE(win.x1 >= 0 && win.y1 >= 0 && win.x2 <= img_w &&
                                            win.y2 <= img_h)
                                    << at << " -> " << ::testing::PrintToString(win);
                                ASSERT_TRUE(win.x1 <= box.x1 && win.y1 <= box.y1 &&
                                            win.x2 >= box.x2 && win.y2 >= box.y2)
                                    << at << " -> " << ::testing::PrintToString(win);
                                ++checked;
                            }
            }
        }
    }
    EXPECT_GT(checked, 10000);
}

}  // namespace
}  // namespace kavrelin

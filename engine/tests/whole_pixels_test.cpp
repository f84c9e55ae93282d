// The whole-pixel judgement: crops rounded outward and moved inside the image, the shown part of
// a person box, and who each crop frames with the reasons of those left out.
#include "whole_pixels.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <vector>

namespace {

using kavrelin::BBox;
using kavrelin::detail::CropEdges;
using kavrelin::detail::frame_people;
using kavrelin::detail::Framing;
using kavrelin::detail::LeftOutReason;
using kavrelin::detail::PixelRect;
using kavrelin::detail::shifted_pixel_rect;
using kavrelin::detail::shown_part;

// Crop edges are given in double and person boxes in float, so each precision has its own NaN and
// infinity for the tables below.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr float nanf = std::numeric_limits<float>::quiet_NaN();
constexpr float inff = std::numeric_limits<float>::infinity();

}  // namespace

namespace kavrelin::detail {
// Found by GoogleTest where it prints a rectangle.
void PrintTo(const PixelRect& r, std::ostream* os) {
    *os << "(" << r.x1 << ", " << r.y1 << ", " << r.x2 << ", " << r.y2 << ")";
}
}  // namespace kavrelin::detail

namespace {

// One row of the crop table: edges as given, the image size, and the whole-pixel rectangle they
// must become.
struct CropCase {
    const char* what;
    CropEdges crop;
    std::int32_t width;
    std::int32_t height;
    PixelRect expected;
};

// The suites below pass no name generator, so GoogleTest numbers the rows; this text is what tells
// a reader which row failed.
void PrintTo(const CropCase& c, std::ostream* os) { *os << c.what; }

// Where pixels.pixel_rect ("shift") puts each crop.
// clang-format off
const CropCase kCropCases[] = {
    {"whole pixels stay", {10, 20, 110, 220}, 640, 480, {10, 20, 110, 220}},
    {"half pixels round outward", {10.5, 20.5, 109.5, 219.5}, 640, 480, {10, 20, 110, 220}},
    {"a hair past a pixel takes it", {9.999999, 20.000001, 110.000001, 219.999999}, 640, 480,
     {9, 20, 111, 220}},
    {"zero extent is one pixel", {30.5, 40, 30.5, 40}, 640, 480, {30, 40, 31, 41}},
    {"past the right edge moves in", {600, 0, 700, 10}, 640, 480, {540, 0, 640, 10}},
    {"past the left edge moves in", {-50.5, -3, 49.5, 7}, 640, 480, {0, 0, 101, 10}},
    {"wider than the image is clipped", {-10, -10, 700, 500}, 640, 480, {0, 0, 640, 480}},
    {"as wide as the image", {0, 0, 640, 480}, 640, 480, {0, 0, 640, 480}},
    {"far beyond, zero extent", {1e30, 0, 1e30, 10}, 640, 480, {639, 0, 640, 10}},
    {"far before, zero extent", {-1e30, 0, -1e30, 10}, 640, 480, {0, 0, 1, 10}},
    {"inverted corners are swapped", {60, 70, 10, 10}, 640, 480, {10, 10, 60, 70}},
    {"a NaN edge is the image's", {nan, 0, 60, 60}, 640, 480, {0, 0, 60, 60}},
    {"NaN second keeps the axis unordered", {60, 0, nan, 60}, 640, 480, {60, 0, 640, 60}},
    {"infinite edges are the image's", {0, -inf, inf, 60}, 640, 480, {0, 0, 640, 60}},
    {"inverted infinities", {inf, 0, -inf, 5}, 640, 480, {0, 0, 640, 5}},
    {"one-pixel image", {60, 70, 10, 10}, 1, 1, {0, 0, 1, 1}},
    {"an empty image still gives a pixel", {3, 3, 9, 9}, 0, -5, {0, 0, 1, 1}},
    {"the largest image, moved in", {2147483000.5, 0, 2147483647.5, 1}, 2147483647, 2147483647,
     {2147482999, 0, 2147483647, 1}},
};
// clang-format on

class ShiftedPixelRect : public ::testing::TestWithParam<CropCase> {};

TEST_P(ShiftedPixelRect, IsThePixelsOfTheCropInsideTheImage) {
    const CropCase& c = GetParam();
    // Rounding comes before moving, and the move keeps the rounded size: -50.5 to 49.5 becomes -51
    // to 50, 101 pixels wide, and lands on 0 to 101. In the largest image the right edge rounds up
    // to 2147483648, one more than an int32 holds, before the 648-pixel span moves back to end at
    // 2147483647.
    EXPECT_EQ(shifted_pixel_rect(c.crop, c.width, c.height), c.expected);
}

INSTANTIATE_TEST_SUITE_P(WholePixels, ShiftedPixelRect, ::testing::ValuesIn(kCropCases));

struct BoxCase {
    const char* what;
    BBox box;
    // Empty when the image shows nothing of the box. That differs from a rectangle of no area,
    // which a box gets when it exactly touches an edge.
    std::optional<PixelRect> expected;
};

void PrintTo(const BoxCase& c, std::ostream* os) { *os << c.what; }

// What a 640 x 480 image shows of each box (pixels.shown_part).
const BoxCase kBoxCases[] = {
    {"inside", {10.5f, 20.25f, 99.5f, 199.75f}, PixelRect{10, 20, 100, 200}},
    {"cut by the edges", {-30.0f, -1.5f, 700.0f, 479.5f}, PixelRect{0, 0, 640, 480}},
    {"touching the right edge", {640.0f, 480.0f, 650.0f, 490.0f}, PixelRect{640, 480, 640, 480}},
    {"touching the left edge", {-10.0f, 5.0f, 0.0f, 9.0f}, PixelRect{0, 5, 0, 9}},
    {"just past the right edge", {640.001f, 5.0f, 650.0f, 9.0f}, std::nullopt},
    {"wholly above", {5.0f, -30.0f, 50.0f, -1.0f}, std::nullopt},
    {"a subnormal short of the edge", {-5.0f, 0.0f, -1e-45f, 5.0f}, std::nullopt},
    {"inverted", {50.5f, 80.5f, 5.5f, 5.5f}, PixelRect{5, 5, 51, 81}},
    {"inverted and outside", {-1.0f, 5.0f, -30.0f, 9.0f}, std::nullopt},
    {"a NaN", {nanf, 5.0f, 50.0f, 9.0f}, std::nullopt},
    {"a NaN second", {5.0f, 5.0f, 50.0f, nanf}, std::nullopt},
    {"infinite", {-inff, -inff, inff, inff}, PixelRect{0, 0, 640, 480}},
    {"infinitely far", {inff, 5.0f, inff, 9.0f}, std::nullopt},
};

class ShownPart : public ::testing::TestWithParam<BoxCase> {};

TEST_P(ShownPart, IsWhatTheImageShowsRoundedOutward) {
    const BoxCase& c = GetParam();
    // Unlike a crop, a box is clipped and not moved: -30 to 700 becomes 0 to 640. Whether it is
    // outside has to be judged on the unrounded edges. Rounded outward first, 640.001 would become
    // 640 and -1e-45 would become 0, and both boxes would count as touching the image.
    const std::optional<PixelRect> part = shown_part(c.box, 640, 480);
    EXPECT_EQ(part, c.expected);
}

INSTANTIATE_TEST_SUITE_P(WholePixels, ShownPart, ::testing::ValuesIn(kBoxCases));

// Splits the flat member list into one list per crop. Each entry of member_ends is one past the
// last member of its crop, and the next crop starts there: members 0, 0, 1, 5, 6, 6 with ends 1,
// 5, 6 give {0}, {0, 1, 5, 6} and {6}. The ends must not decrease or pass the size of members, or
// the iterator ranges are invalid.
std::vector<std::vector<std::int32_t>> members_of(const Framing& f) {
    std::vector<std::vector<std::int32_t>> out;
    std::size_t begin = 0;
    for (const std::size_t end : f.member_ends) {
        out.emplace_back(f.members.begin() + static_cast<std::ptrdiff_t>(begin),
                         f.members.begin() + static_cast<std::ptrdiff_t>(end));
        // A crop that frames no one has an end equal to this begin and yields an empty list, so
        // the positions still match the crops.
        begin = end;
    }
    return out;
}

// A comparable copy of a left-out entry; the defaulted equality lets whole vectors be checked with
// EXPECT_EQ.
struct LeftOut {
    std::int32_t index;
    LeftOutReason reason;
    friend bool operator==(const LeftOut&, const LeftOut&) = default;
};

std::vector<LeftOut> left_out_of(const Framing& f) {
    std::vector<LeftOut> out;
    // The order is kept as reported, so the tests also fix the order of the entries.
    for (const auto& o : f.left_out) out.push_back({o.index, o.reason});
    return out;
}

// A box framed by two crops, others by the wide crop alone (one inverted, one cut by the edge), a
// NaN box, two wholly outside, and one that only touches the image's corner; crops whose edges
// are their members' own.
TEST(FramePeople, GivesTheMembersOfEachCropAndWhyTheOthersAreLeftOut) {
    // clang-format off
    const std::vector<BBox> boxes = {
        {5.0f, 5.0f, 50.0f, 50.0f},       {60.0f, 5.0f, 20.0f, 50.0f}, {nanf, 5.0f, 9.0f, 9.0f},
        {700.0f, 5.0f, 720.0f, 50.0f},    {-30.0f, -30.0f, -1.0f, -1.0f},
        {100.0f, 100.0f, 900.0f, 200.0f}, {640.0f, 480.0f, 650.0f, 490.0f},
    };
    // clang-format on
    const std::vector<CropEdges> crops = {{5, 5, 55, 60},
                                          {-10, -10, 700, 500},
                                          {600, 440, 640.5, 480}};
    const Framing f = frame_people(boxes, crops, 640, 480);
    // Stops the test here if the count is wrong, since the next lines index the rectangles.
    ASSERT_EQ(f.rects.size(), 3u);
    EXPECT_EQ(f.rects[0], (PixelRect{5, 5, 55, 60}));
    EXPECT_EQ(f.rects[1], (PixelRect{0, 0, 640, 480}));
    // 600 to 640.5 rounds to 600 to 641, 41 pixels wide, and moves left by one to end at 640.
    EXPECT_EQ(f.rects[2], (PixelRect{599, 440, 640, 480}));
    // Box 1, once its corners are swapped, reaches x = 60 and so misses the first crop, which ends
    // at 55. Box 5 counts by its shown part, 100 to 640. Box 6 shows only the point (640, 480),
    // which lies on the far corner of both the second and third rectangles.
    const std::vector<std::vector<std::int32_t>> members = {{0}, {0, 1, 5, 6}, {6}};
    EXPECT_EQ(members_of(f), members);
    const std::vector<LeftOut> left_out = {{2, LeftOutReason::nan_coordinate},
                                           {3, LeftOutReason::outside_image},
                                           {4, LeftOutReason::outside_image}};
    EXPECT_EQ(left_out_of(f), left_out);
}

// A box that the float32 rounding brings onto a pixel edge is framed by the crop that ends there;
// one that rounds past it, by no crop.
TEST(FramePeople, JudgesTheBoxesAsFloat32AndTheCropsAsGiven) {
    // Floats near 100 are about 0.0000076 apart, so the first right edge becomes exactly 100 and
    // the second the next float above it, whose shown part reaches pixel edge 101.
    const std::vector<BBox> boxes = {{10.0f, 10.0f, 100.00000001f, 50.0f},
                                     {10.0f, 10.0f, 100.00001f, 50.0f}};
    const Framing f = frame_people(boxes, {{0, 0, 100, 100}, {0, 0, 99.99999999, 100}}, 640, 480);
    // The second crop ends just short of 100 but is rounded outward to 100, so it frames box 0 as
    // the first crop does.
    const std::vector<std::vector<std::int32_t>> members = {{0}, {0}};
    EXPECT_EQ(members_of(f), members);
    const std::vector<LeftOut> left_out = {{1, LeftOutReason::in_no_single_crop}};
    EXPECT_EQ(left_out_of(f), left_out);
}

TEST(FramePeople, WithoutCropsLeavesEveryoneOutAndWithoutBoxesFramesNoOne) {
    const Framing none =
        frame_people({{5.0f, 5.0f, 50.0f, 50.0f}, {nanf, 0.0f, 1.0f, 1.0f}}, {}, 640, 480);
    // Rectangles and member ends come one per crop, so without crops there are none.
    EXPECT_TRUE(none.rects.empty() && none.members.empty() && none.member_ends.empty());
    // The NaN box keeps its own reason even when there is no crop that could have framed it.
    const std::vector<LeftOut> left_out = {{0, LeftOutReason::in_no_single_crop},
                                           {1, LeftOutReason::nan_coordinate}};
    EXPECT_EQ(left_out_of(none), left_out);
    const Framing empty = frame_people({}, {{0, 0, 10, 10}}, 640, 480);
    // A crop without people still gets its entry, here the empty range that ends at 0.
    ASSERT_EQ(empty.member_ends.size(), 1u);
    EXPECT_EQ(empty.member_ends[0], 0u);
    EXPECT_TRUE(empty.left_out.empty());
}

}  // namespace

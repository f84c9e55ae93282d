// Who a crop shows, judged at whole pixels: each crop rounded outward to whole pixels and moved
// inside the image, the part of each person box that the image shows rounded outward too, and a
// person in a crop when all of their shown part lies inside the crop's pixels. The same rules as
// kavrelin.pixels (its "shift" policy) and kavrelin.planning.frame, which stay the readable
// reference; the package's native path and the tuning page call this one implementation.
//
// The arithmetic is in doubles, exact throughout: every edge is rounded to an integral double
// before it is compared or subtracted, and the results lie within [0, max(size, 1)].
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "kavrelin.hpp"

namespace kavrelin::detail {

// Pixel columns x1 to x2 - 1 and rows y1 to y2 - 1 of the image.
struct PixelRect {
    std::int32_t x1 = 0;
    std::int32_t y1 = 0;
    std::int32_t x2 = 0;
    std::int32_t y2 = 0;

    friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

// A crop as the caller holds it: a float32 crop of the engine, or any double from a caller.
struct CropEdges {
    double x1 = 0.0;
    double y1 = 0.0;
    double x2 = 0.0;
    double y2 = 0.0;
};

// Why a person box lies wholly inside no crop, numbered as kavrelin.planning's reasons are.
enum class LeftOutReason : std::int32_t {
    nan_coordinate = 0,
    outside_image = 1,
    in_no_single_crop = 2,
};

struct LeftOutBox {
    std::int32_t index = 0;
    LeftOutReason reason = LeftOutReason::in_no_single_crop;
};

// The judgement of one plan. The members of crop k are members[member_ends[k - 1]] up to
// members[member_ends[k]] (from 0 for the first crop), in ascending box index; left_out is in
// ascending box index too.
struct Framing {
    std::vector<PixelRect> rects;  // one per crop
    std::vector<std::int32_t> members;
    std::vector<std::size_t> member_ends;  // one per crop
    std::vector<LeftOutBox> left_out;
};

// A crop at whole pixels inside a width x height image (kavrelin.pixels.pixel_rect, "shift"):
// rounded outward, a zero extent made one pixel, a non-finite edge taken as the image's edge on
// that side, then moved inside the image keeping its size, or clipped to the image on an axis
// where it is at least as large.
[[nodiscard]] PixelRect shifted_pixel_rect(const CropEdges& crop, std::int32_t width,
                                           std::int32_t height);

// The part of a person box that the image shows, rounded outward (kavrelin.pixels.shown_part);
// nothing for a box with a NaN coordinate or wholly outside the image. The corners need no order.
[[nodiscard]] std::optional<PixelRect> shown_part(const BBox& box, std::int32_t width,
                                                  std::int32_t height);

// Which boxes each crop frames and why the others are framed by none
// (kavrelin.planning.frame). Runs in the engine's float environment, whatever the caller's.
[[nodiscard]] Framing frame_people(const std::vector<BBox>& boxes,
                                   const std::vector<CropEdges>& crops, std::int32_t width,
                                   std::int32_t height);

}  // namespace kavrelin::detail

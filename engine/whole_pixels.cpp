// Contraction off however this file is compiled, as in every engine file (nothing here multiplies
// today; the pragma keeps it so if something ever does). Here and not in a header, so that it
// never reaches another file's code.
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#elif defined(_MSC_VER)
#pragma fp_contract(off)
#endif

#include "whole_pixels.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "float_environment.hpp"

namespace kavrelin::detail {

namespace {

constexpr double infinity = std::numeric_limits<double>::infinity();

// Python's min(a, b) and max(a, b): the first argument unless the second compares below (above)
// it, so a NaN first stays and a NaN second is passed over.
double py_min(double a, double b) { return b < a ? b : a; }
double py_max(double a, double b) { return b > a ? b : a; }

// kavrelin.pixels._ordered on one axis: an axis with a NaN keeps its edges where they are.
void order_axis(double& low, double& high) {
    if (!(std::isnan(low) || std::isnan(high))) {
        const double a = py_min(low, high);
        const double b = py_max(low, high);
        low = a;
        high = b;
    }
}

struct PixelSpan {
    std::int32_t start;
    std::int32_t end;
};

// kavrelin.pixels._axis with the shift policy. Python works in unbounded ints; here every value is
// an integral double and each step stays exact: a rounded difference b - a is at least size
// exactly when the true one is (rounding is monotone and size is a double), and below size it is
// an integer under 2^31, which a double holds. The result lies within [0, max(size, 1)].
PixelSpan shift_axis(double low, double high, std::int32_t size) {
    const double a = std::isfinite(low) ? std::floor(low) : 0.0;
    const double b = std::isfinite(high) ? std::ceil(high) : static_cast<double>(size);
    // A crop of zero extent still gives one pixel.
    const double extent = b <= a ? 1.0 : b - a;
    if (extent >= static_cast<double>(size)) {
        return {0, size > 1 ? size : 1};
    }
    const double start = std::fmin(std::fmax(a, 0.0), static_cast<double>(size) - extent);
    return {static_cast<std::int32_t>(start), static_cast<std::int32_t>(start + extent)};
}

bool has_nan(const BBox& b) {
    return std::isnan(b.x1) || std::isnan(b.y1) || std::isnan(b.x2) || std::isnan(b.y2);
}

}  // namespace

PixelRect shifted_pixel_rect(const CropEdges& crop, std::int32_t width, std::int32_t height) {
    double x1 = crop.x1;
    double y1 = crop.y1;
    double x2 = crop.x2;
    double y2 = crop.y2;
    // Finite edges in order (the comparisons fail for NaN and the infinities) are the common
    // case: rounded outward directly, without the reordering.
    if (!(-infinity < x1 && x1 <= x2 && x2 < infinity && -infinity < y1 && y1 <= y2 &&
          y2 < infinity)) {
        order_axis(x1, x2);
        order_axis(y1, y2);
    }
    const PixelSpan x = shift_axis(x1, x2, width);
    const PixelSpan y = shift_axis(y1, y2, height);
    return {x.start, y.start, x.end, y.end};
}

std::optional<PixelRect> shown_part(const BBox& box, std::int32_t width, std::int32_t height) {
    auto x1 = static_cast<double>(box.x1);
    auto y1 = static_cast<double>(box.y1);
    auto x2 = static_cast<double>(box.x2);
    auto y2 = static_cast<double>(box.y2);
    // Corners in order and no NaN (which fails both comparisons) is the common case.
    if (!(x1 <= x2 && y1 <= y2)) {
        order_axis(x1, x2);
        order_axis(y1, y2);
        if (std::isnan(x1) || std::isnan(y1) || std::isnan(x2) || std::isnan(y2)) {
            return std::nullopt;
        }
    }
    const auto w = static_cast<double>(width);
    const auto h = static_cast<double>(height);
    const double lo_x = x1 > 0.0 ? x1 : 0.0;
    const double lo_y = y1 > 0.0 ? y1 : 0.0;
    const double hi_x = x2 < w ? x2 : w;
    const double hi_y = y2 < h ? y2 : h;
    // Closed intervals: a box that only touches the image's edge still has a (thin) shown part.
    if (lo_x > hi_x || lo_y > hi_y) {
        return std::nullopt;
    }
    // Each edge lies within [0, size] here, so the integers fit.
    return PixelRect{static_cast<std::int32_t>(std::floor(lo_x)),
                     static_cast<std::int32_t>(std::floor(lo_y)),
                     static_cast<std::int32_t>(std::ceil(hi_x)),
                     static_cast<std::int32_t>(std::ceil(hi_y))};
}

Framing frame_people(const std::vector<BBox>& boxes, const std::vector<CropEdges>& crops,
                     std::int32_t width, std::int32_t height) {
    // Rounding to whole pixels is exact only in the engine's float environment (round to nearest
    // for the widened edges, no trap on the NaN comparisons).
    const FloatEnvironmentGuard float_environment;
    // The shown parts, with the index of their box: the boxes that no crop can frame are not
    // looked at again for every crop.
    struct Shown {
        PixelRect part;
        std::int32_t index;
    };
    std::vector<Shown> shown;
    shown.reserve(boxes.size());
    std::vector<char> has_part(boxes.size(), 0);
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        if (const std::optional<PixelRect> part = shown_part(boxes[i], width, height)) {
            shown.push_back({*part, static_cast<std::int32_t>(i)});
            has_part[i] = 1;
        }
    }
    Framing out;
    out.rects.reserve(crops.size());
    out.member_ends.reserve(crops.size());
    std::vector<char> framed(boxes.size(), 0);
    for (const CropEdges& crop : crops) {
        const PixelRect r = shifted_pixel_rect(crop, width, height);
        out.rects.push_back(r);
        for (const Shown& s : shown) {
            const PixelRect& p = s.part;
            if (r.x1 <= p.x1 && r.y1 <= p.y1 && p.x2 <= r.x2 && p.y2 <= r.y2) {
                out.members.push_back(s.index);
                framed[static_cast<std::size_t>(s.index)] = 1;
            }
        }
        out.member_ends.push_back(out.members.size());
    }
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        if (framed[i] != 0) {
            continue;
        }
        LeftOutReason reason = LeftOutReason::in_no_single_crop;
        if (has_nan(boxes[i])) {
            reason = LeftOutReason::nan_coordinate;
        } else if (has_part[i] == 0) {
            reason = LeftOutReason::outside_image;
        }
        out.left_out.push_back({static_cast<std::int32_t>(i), reason});
    }
    return out;
}

}  // namespace kavrelin::detail

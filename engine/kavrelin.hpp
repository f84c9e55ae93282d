// The crop planner's records and its one operation.
//
// Every result of the engine is computed in 32-bit floats, each operation rounded before the next
// one in the order the code states, so that a call gives the same bits on every platform. The
// build enforces the floating-point model this relies on (see floating_point_model.hpp).
#pragma once

#include <cstdint>
#include <vector>

#include "floating_point_model.hpp"

namespace kavrelin {

// An axis-aligned rectangle in image pixels. Nothing keeps x1 <= x2 or y1 <= y2: an inverted box
// is legal and simply measures zero on that axis.
struct BBox {
    float x1 = 0.0f;
    float y1 = 0.0f;
    float x2 = 0.0f;
    float y2 = 0.0f;

    constexpr BBox() = default;
    constexpr BBox(float x1_, float y1_, float x2_, float y2_)
        : x1(x1_), y1(y1_), x2(x2_), y2(y2_) {}

    // x2 - x1 when that is greater than 0, else +0: never negative and never NaN (a NaN difference
    // fails the ordered comparison), +inf for an infinite extent.
    [[nodiscard]] float width() const {
        const float d = x2 - x1;
        return d > 0.0f ? d : 0.0f;
    }
    [[nodiscard]] float height() const {
        const float d = y2 - y1;
        return d > 0.0f ? d : 0.0f;
    }
    // One float32 product; an infinite extent times a zero one is NaN.
    [[nodiscard]] float area() const { return detail::product(width(), height()); }
};

// Tuning values of one call. None is validated: every value goes through the formulas as it is.
struct Config {
    float w_diou = 10.0f;              // weight of the centre-distance term of a merge's cost
    float w_expansion = 5.0f;          // weight of the empty area a merge would add
    float crop_count_penalty = 50.0f;  // score penalty per crop, per person box
    float nms_threshold = 0.3f;        // overlap ratio above which two final crops merge
    bool enable_aspect_ratio_fix = true;
    float target_aspect_ratio = 1.0f;  // wanted crop width / height
};

// The planner's working records, for its own files and tests: no part of its interface.
namespace detail {

// A group of person boxes during one call. `box` is the union of the members' boxes, `area` the
// sum of their areas (overlaps counted once per member).
struct Cluster {
    BBox box;
    float area = 0.0f;
    bool active = true;
    std::int32_t version = 0;  // merges survived
};

// A proposed merge of cluster `b` into cluster `a`, stamped with the number of merges made when
// it was proposed. It is stale once either cluster has changed since: one stamp says that as well
// as both clusters' versions would, in 16 bytes instead of 20 (a crowd's heap holds millions).
struct MergeCandidate {
    float cost = 0.0f;
    std::int32_t a = 0;
    std::int32_t b = 0;
    std::int32_t stamp = 0;
};

// A scored grouping: one crop window per active cluster, in ascending cluster index.
struct Layout {
    std::vector<BBox> crops;
    float score = 0.0f;
};

}  // namespace detail

// The planner. Immutable once built; a call keeps nothing for the next one.
class KavrelinEngine {
public:
    KavrelinEngine(std::int32_t max_crop_size, std::int32_t padding)
        : max_crop_size_(max_crop_size), padding_(padding) {}

    [[nodiscard]] std::int32_t max_crop_size() const { return max_crop_size_; }
    [[nodiscard]] std::int32_t padding() const { return padding_; }

    // The crop window of one box: padded, shaped to the aspect ratio, limited by max_crop_size and
    // the image but never smaller than the box, centred on it and moved into the image as far as
    // the box allows. Computed in the caller's float environment, unlike the two operations below:
    // a caller in a process of unknown state holds a FloatEnvironmentGuard around it.
    [[nodiscard]] BBox compute_crop(const BBox& box, std::int32_t img_w, std::int32_t img_h,
                                    const Config& cfg) const;

    // Replaces pairs of crops that overlap by more than cfg.nms_threshold (and whose union fits
    // within max_crop_size) by the crop window of their union, until no such pair is left.
    [[nodiscard]] std::vector<BBox> merge_overlapping_crops(const std::vector<BBox>& crops,
                                                            std::int32_t img_w, std::int32_t img_h,
                                                            const Config& cfg) const;

    // The crops that frame every person box: empty exactly when person_boxes is. This and
    // merge_overlapping_crops run in the engine's own float environment, whatever the process's
    // (float_environment.hpp), and give the caller's back when they return or throw.
    [[nodiscard]] std::vector<BBox> cluster_and_crop(const std::vector<BBox>& person_boxes,
                                                     std::int32_t img_w, std::int32_t img_h,
                                                     Config cfg) const;

private:
    std::int32_t max_crop_size_;
    std::int32_t padding_;
};

}  // namespace kavrelin

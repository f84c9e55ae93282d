#include "kavrelin.hpp"

namespace kavrelin {

std::vector<BBox> KavrelinEngine::cluster_and_crop(const std::vector<BBox>& person_boxes,
                                                   std::int32_t img_w, std::int32_t img_h,
                                                   Config cfg) const {
    std::vector<BBox> crops;
    crops.reserve(person_boxes.size());
    for (const BBox& box : person_boxes) crops.push_back(compute_crop(box, img_w, img_h, cfg));
    return crops;
}

}  // namespace kavrelin

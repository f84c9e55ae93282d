// Contraction off however this file is compiled: a fused multiply-add would round once where the
// engine rounds twice. Here and not in a header, so that it never reaches another file's code.
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#elif defined(_MSC_VER)
#pragma fp_contract(off)
#endif

#include "layout_scoring.hpp"

#include "float_rules.hpp"

namespace kavrelin::detail {

float score_layout(const KavrelinEngine& engine, const std::vector<Cluster>& clusters,
                   std::int32_t img_w, std::int32_t img_h, const Config& cfg,
                   float total_person_area, std::size_t person_count, std::vector<BBox>& crops) {
    crops.clear();
    float crop_area = 0.0f;
    for (const Cluster& cluster : clusters) {
        if (!cluster.active) continue;
        const BBox crop = engine.compute_crop(cluster.box, img_w, img_h, cfg);
        crops.push_back(crop);
        crop_area = crop_area + crop.area();
    }
    return score_from_crop_area(crop_area, crops.size(), cfg, total_person_area, person_count);
}

float score_from_crop_area(float crop_area, std::size_t crops, const Config& cfg,
                           float total_person_area, std::size_t person_count) {
    const auto crop_count = static_cast<float>(crops);
    const auto people = static_cast<float>(person_count);

    // The order of these operations is part of the rule: 100 * area first, or penalty / people
    // first, differs in the last bit for many inputs, and that bit can decide the best layout.
    const float coverage = product(total_person_area / (crop_area + kEpsilon), 100.0f);
    const float penalty = product(crop_count, cfg.crop_count_penalty) / people;
    return coverage - penalty;
}

}  // namespace kavrelin::detail

// Contraction off however this file is compiled: a fused multiply-add would round once where the
// engine rounds twice. Here and not in a header, so that it never reaches another file's code.
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#elif defined(_MSC_VER)
#pragma fp_contract(off)
#endif

#include "merge_search.hpp"

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "candidate_heap.hpp"
#include "float_environment.hpp"
#include "float_rules.hpp"
#include "kavrelin.hpp"
#include "layout_scoring.hpp"
#include "merge_cost.hpp"

namespace kavrelin {

namespace detail {

SearchOutcome heap_merge_search(const KavrelinEngine& engine, const std::vector<BBox>& person_boxes,
                                std::int32_t img_w, std::int32_t img_h, const Config& cfg) {
    SearchOutcome outcome;
    const std::size_t n = person_boxes.size();
    if (n == 0) return outcome;

    std::vector<Cluster> clusters;
    clusters.reserve(n);
    float total_person_area = 0.0f;
    for (const BBox& box : person_boxes) {
        const float area = box.area();
        clusters.push_back({box, area, true, 0});
        total_person_area = total_person_area + area;
    }

    // Every grouping the search passes through is scored, and the first one with the highest
    // score wins. Only that one's crops can still become the result, so the best so far is kept
    // and each new grouping is scored into a scratch list that takes its place if it scores
    // strictly higher. A NaN score never replaces, and the first grouping is taken whatever its
    // score: the same choice as scoring them all and picking afterwards.
    Layout& best = outcome.best;
    best.crops.reserve(n);
    std::vector<BBox> scratch;
    scratch.reserve(n);
    best.score = score_layout(engine, clusters, img_w, img_h, cfg, total_person_area, n, best.crops);
    auto evaluate_layout = [&] {
        const float score =
            score_layout(engine, clusters, img_w, img_h, cfg, total_person_area, n, scratch);
        if (score > best.score) {
            best.score = score;
            std::swap(best.crops, scratch);
        }
    };

    const auto max_size = static_cast<float>(engine.max_crop_size());
    CandidateHeap heap;
    // Cluster indices are int32 in the candidates; no call can hold 2^31 boxes and their pairs.
    const auto count = static_cast<std::int32_t>(n);
    for (std::int32_t i = 0; i < count; ++i) {
        for (std::int32_t j = i + 1; j < count; ++j) {
            const auto cost = merge_cost(clusters[static_cast<std::size_t>(i)],
                                         clusters[static_cast<std::size_t>(j)], max_size, cfg);
            if (cost) heap.push({*cost, i, j, 0, 0});
        }
    }

    while (!heap.empty()) {
        const MergeCandidate candidate = heap.pop();
        Cluster& survivor = clusters[static_cast<std::size_t>(candidate.a)];
        Cluster& absorbed = clusters[static_cast<std::size_t>(candidate.b)];
        // Candidates are invalidated lazily: one made before either cluster last changed is
        // dropped here instead of being searched for when the change happens.
        if (!survivor.active || !absorbed.active || survivor.version != candidate.version_a ||
            absorbed.version != candidate.version_b) {
            continue;
        }
        // Matching versions mean both boxes are those the cost was computed for, so the union
        // still fits and needs no second size test.
        survivor.box = union_box(survivor.box, absorbed.box);
        survivor.area = absorbed.area + survivor.area;
        survivor.version += 1;
        absorbed.active = false;
        outcome.merges += 1;

        evaluate_layout();

        // The merged cluster is always the survivor of its new pairs, also with smaller indices.
        for (std::int32_t k = 0; k < count; ++k) {
            const Cluster& other = clusters[static_cast<std::size_t>(k)];
            if (k == candidate.a || !other.active) continue;
            const auto cost = merge_cost(survivor, other, max_size, cfg);
            if (cost) heap.push({*cost, candidate.a, k, survivor.version, other.version});
        }
    }
    return outcome;
}

}  // namespace detail

std::vector<BBox> KavrelinEngine::cluster_and_crop(const std::vector<BBox>& person_boxes,
                                                   std::int32_t img_w, std::int32_t img_h,
                                                   Config cfg) const {
    const FloatEnvironmentGuard float_environment;
    if (person_boxes.empty()) return {};
    const detail::SearchOutcome outcome =
        detail::fast_merge_search(*this, person_boxes, img_w, img_h, cfg);
    return merge_overlapping_crops(outcome.best.crops, img_w, img_h, cfg);
}

}  // namespace kavrelin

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
#include <type_traits>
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

namespace {

// The most entries the candidate heap can hold at once in a search of these clusters, so that it
// is allocated once: the pairs whose union fits (each first pair the search is given passes this
// test, and a few may still fail on their cost), and then, for the merge at step t, the new
// pairs of its survivor less the one entry popped to make it. A survivor pairs with at most the
// n - t - 1 other clusters left, and at most with as many as its own first box fits with: its
// box holds that first box, so a union that fits with the survivor fits with the first box too
// (the union box and the rounded width are monotone). Only an allocation depends on the figure:
// were it short, as a box with a NaN or infinite edge might make it, the array would grow as
// usual.
std::uint64_t heap_room(const std::vector<Cluster>& clusters, float max_size) {
    const std::size_t n = clusters.size();
    std::vector<std::uint32_t> fitting(n, 0);
    std::uint64_t seeds = 0;
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = i + 1; j < n; ++j) {
            const BBox joined = union_box(clusters[i].box, clusters[j].box);
            if (joined.width() > max_size || joined.height() > max_size) continue;
            seeds += 1;
            fitting[i] += 1;
            fitting[j] += 1;
        }
    }
    std::uint64_t partners = 0;
    for (const std::uint32_t f : fitting) partners = f > partners ? f : partners;
    std::uint64_t growth = 0;
    for (std::uint64_t left = n >= 2 ? n - 2 : 0; left > 1; --left) {
        const std::uint64_t pushes = left < partners ? left : partners;
        if (pushes > 1) growth += pushes - 1;
    }
    return seeds + growth;
}

// The heap search with candidates stored as Entry (see CandidateHeap).
template <typename Entry>
SearchOutcome heap_search(const KavrelinEngine& engine, const std::vector<BBox>& person_boxes,
                          std::int32_t img_w, std::int32_t img_h, const Config& cfg,
                          MergeTrace* trace) {
    SearchOutcome outcome;
    const std::size_t n = person_boxes.size();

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
    best.score =
        score_layout(engine, clusters, img_w, img_h, cfg, total_person_area, n, best.crops);
    auto evaluate_layout = [&] {
        const float score =
            score_layout(engine, clusters, img_w, img_h, cfg, total_person_area, n, scratch);
        if (score > best.score) {
            best.score = score;
            std::swap(best.crops, scratch);
        }
    };

    const auto max_size = static_cast<float>(engine.max_crop_size());
    CandidateHeap<Entry> heap;
    constexpr bool kCompact = std::is_same_v<Entry, CompactCandidate>;
    auto push = [&heap](const MergeCandidate& candidate) {
        if constexpr (kCompact) {
            heap.push(compact(candidate));
        } else {
            heap.push(candidate);
        }
    };
    if (const std::uint64_t room = heap_room(clusters, max_size); room <= SIZE_MAX) {
        heap.reserve(static_cast<std::size_t>(room));
    }
    // Cluster indices and merge steps are int32 in the candidates; no call can hold 2^31 boxes
    // and their pairs.
    const auto count = static_cast<std::int32_t>(n);
    for (std::int32_t i = 0; i < count; ++i) {
        for (std::int32_t j = i + 1; j < count; ++j) {
            const auto cost = merge_cost(clusters[static_cast<std::size_t>(i)],
                                         clusters[static_cast<std::size_t>(j)], max_size, cfg);
            if (cost) push({*cost, i, j, 0});
        }
    }

    // The merge step at which each cluster last survived a merge, 0 for none. A candidate made at
    // step s is about the clusters as they were after s merges; it is stale once either of them
    // has changed since, that is survived a later merge or been absorbed.
    // One allocation for both per-cluster records: a small call pays more for allocations than
    // for its few merges.
    std::vector<std::int32_t> records(2 * n, 0);
    std::int32_t* const changed_at = records.data();
    // The survivor of the merge at each step (none at step 0), which compact candidates name by
    // the step.
    std::int32_t* const survivors = records.data() + n;
    std::int32_t step = 0;
    while (!heap.empty()) {
        const MergeCandidate candidate = [&] {
            if constexpr (kCompact) {
                return expand(heap.pop(), survivors);
            } else {
                return heap.pop();
            }
        }();
        const auto a = static_cast<std::size_t>(candidate.a);
        const auto b = static_cast<std::size_t>(candidate.b);
        Cluster& survivor = clusters[a];
        Cluster& absorbed = clusters[b];
        // Candidates are invalidated lazily: one made before either cluster last changed is
        // dropped here instead of being searched for when the change happens.
        if (!survivor.active || !absorbed.active || changed_at[a] > candidate.stamp ||
            changed_at[b] > candidate.stamp) {
            continue;
        }
        // Unchanged clusters mean both boxes are those the cost was computed for, so the union
        // still fits and needs no second size test.
        survivor.box = union_box(survivor.box, absorbed.box);
        survivor.area = absorbed.area + survivor.area;
        survivor.version += 1;
        absorbed.active = false;
        outcome.merges += 1;
        step += 1;
        changed_at[a] = step;
        survivors[step] = candidate.a;
        if (trace != nullptr) trace->push_back({candidate.a, candidate.b, candidate.cost});

        evaluate_layout();

        // The merged cluster is always the survivor of its new pairs, also with smaller indices.
        for (std::int32_t k = 0; k < count; ++k) {
            const Cluster& other = clusters[static_cast<std::size_t>(k)];
            if (k == candidate.a || !other.active) continue;
            const auto cost = merge_cost(survivor, other, max_size, cfg);
            if (cost) push({*cost, candidate.a, k, step});
        }
    }
    return outcome;
}

}  // namespace

SearchOutcome heap_merge_search(const KavrelinEngine& engine, const std::vector<BBox>& person_boxes,
                                std::int32_t img_w, std::int32_t img_h, const Config& cfg,
                                MergeTrace* trace, HeapEntries entries) {
    const std::size_t n = person_boxes.size();
    if (n == 0) return {};
    // Indices and stamps are below n, so fewer clusters than the limit fit the compact form.
    if (entries == HeapEntries::smallest && n < kCompactClusterLimit) {
        return heap_search<CompactCandidate>(engine, person_boxes, img_w, img_h, cfg, trace);
    }
    return heap_search<MergeCandidate>(engine, person_boxes, img_w, img_h, cfg, trace);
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

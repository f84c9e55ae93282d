// The two merge searches behind cluster_and_crop. Both merge, again and again, the cheapest valid
// pair of clusters and keep the best-scored grouping; they differ in how they find that pair.
//
// The heap search keeps every feasible pair in the candidate heap and is the reference: where two
// valid pairs share the lowest cost, the heap's own order decides which merges first. The fast
// search keeps only each cluster's cheapest partner, in O(n) memory. Whenever the lowest cost is
// held by one pair alone, any search that finds that pair makes the same merge, so the fast search
// gives the heap search's bits; at the first step where the lowest cost is shared, or when its
// recomputation grows past the heap search's own cost, it hands the whole call to the heap search.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kavrelin.hpp"

namespace kavrelin::detail {

// Why the fast search handed a call to the heap search.
enum class HandOver : std::uint8_t {
    none,         // it did not: the fast search made every merge
    shared_cost,  // two or more valid pairs shared the lowest cost at some step
    over_budget,  // recomputing the cheapest partners cost more than the heap search would
};

// One merge as a search made it: the survivor, the absorbed cluster and the candidate's cost.
struct MergeStep {
    std::int32_t survivor = 0;
    std::int32_t absorbed = 0;
    float cost = 0.0f;
};

// A search's merges in the order it made them. Searches record into one only when given one, so
// that a call without it does no more than a null test per merge.
using MergeTrace = std::vector<MergeStep>;

struct SearchOutcome {
    Layout best;                          // the chosen grouping (no crops when there are no boxes)
    std::size_t merges = 0;               // merges made by the search that chose `best`
    HandOver hand_over = HandOver::none;  // fast search only
    std::size_t fast_merges = 0;          // fast search only: its merges before any hand-over
};

// How the heap search stores its candidates: in 8 bytes where a call has fewer clusters than
// kCompactClusterLimit (candidate_heap.hpp), else in 16. Tests ask for the 16-byte form on small
// calls too, to see that both make the same merges.
enum class HeapEntries : std::uint8_t { smallest, full };

// The reference: every feasible pair in the candidate heap, stale entries dropped lazily. Its
// merges are appended to `trace` when one is given.
[[nodiscard]] SearchOutcome heap_merge_search(const KavrelinEngine& engine,
                                              const std::vector<BBox>& person_boxes,
                                              std::int32_t img_w, std::int32_t img_h,
                                              const Config& cfg, MergeTrace* trace = nullptr,
                                              HeapEntries entries = HeapEntries::smallest);

// Each cluster's cheapest partner, with the heap search taking over as described above. The
// recomputation budget is `budget_percent` of the heap search's count of merge costs (every pair
// once, then one per cluster and merge); tests lower it to reach the hand-over. The fast search's
// own merges, those before any hand-over and not the heap search's after it, are appended to
// `fast_trace` when one is given: each must be the heap search's merge at the same step.
[[nodiscard]] SearchOutcome fast_merge_search(const KavrelinEngine& engine,
                                              const std::vector<BBox>& person_boxes,
                                              std::int32_t img_w, std::int32_t img_h,
                                              const Config& cfg, std::uint64_t budget_percent = 100,
                                              MergeTrace* fast_trace = nullptr);

}  // namespace kavrelin::detail

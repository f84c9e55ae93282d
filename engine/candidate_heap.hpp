// The merge search's priority queue: an array heap of candidates, cheapest on top.
//
// Which of two equally cheap merges happens first changes the crops, so the order in which equal
// costs leave the heap is part of the result. It is fixed by the two procedures below and must not
// be left to a standard library's heap, whose internals differ between implementations. (They are
// the classic sift-up push and the "hole to a leaf, then sift the last entry up" pop.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kavrelin.hpp"

namespace kavrelin::detail {

// A candidate in 8 bytes instead of 16, for the crowds whose heap holds a hundred million: the cost
// as it is, and one word that names the pair. A candidate made by the merge at step s > 0 always
// has that merge's survivor first, so the step and the other cluster name it, and the step is its
// stamp; a starting candidate (stamp 0) is named by its two clusters. The heap compares costs
// only, so the order of its entries is the same whichever form it stores.
struct CompactCandidate {
    float cost = 0.0f;
    std::uint32_t pair = 0;  // 0, a, b for a starting candidate; 1, stamp, b for a later one
};

// Calls with fewer clusters than this may store compact candidates: every index and stamp is
// smaller, so each fits the 15 bits of its field.
inline constexpr std::size_t kCompactClusterLimit = std::size_t{1} << 15;

[[nodiscard]] inline CompactCandidate compact(const MergeCandidate& candidate) {
    const auto b = static_cast<std::uint32_t>(candidate.b);
    if (candidate.stamp == 0) {
        return {candidate.cost, static_cast<std::uint32_t>(candidate.a) << 15 | b};
    }
    return {candidate.cost, 1u << 31 | static_cast<std::uint32_t>(candidate.stamp) << 15 | b};
}

// `survivors[s]` is the survivor of the merge at step s.
[[nodiscard]] inline MergeCandidate expand(const CompactCandidate& entry,
                                           const std::int32_t* survivors) {
    const auto first = static_cast<std::int32_t>(entry.pair >> 15 & 0x7fff);
    const auto b = static_cast<std::int32_t>(entry.pair & 0x7fff);
    if ((entry.pair >> 31) == 0) return {entry.cost, first, b, 0};
    return {entry.cost, survivors[first], b, first};
}

// Entry is how a candidate is stored: MergeCandidate, or CompactCandidate.
template <typename Entry = MergeCandidate>
class CandidateHeap {
public:
    [[nodiscard]] bool empty() const { return entries_.empty(); }
    [[nodiscard]] std::size_t size() const { return entries_.size(); }

    // Room for `count` entries in one allocation, so that pushes up to that many never copy the
    // array into one twice its size (which holds both for a moment, and half of the new one idle).
    void reserve(std::size_t count) { entries_.reserve(count); }

    void push(const Entry& entry) {
        entries_.push_back(entry);
        sift_up(entries_.size() - 1, entry);
    }

    // Removes and returns the cheapest candidate; the heap must not be empty.
    Entry pop() {
        const Entry top = entries_.front();
        const std::size_t remaining = entries_.size() - 1;
        if (remaining >= 1) {
            // The last entry leaves its slot, which then lies outside the heap of `remaining`
            // entries until it is dropped. The hole left at the top walks down to a leaf, always
            // taking the cheaper child, the right one on a tie...
            const Entry last = entries_[remaining];
            const std::size_t last_parent = (remaining - 1) / 2;
            std::size_t hole = 0;
            while (hole < last_parent) {
                std::size_t child = 2 * hole + 2;
                if (entries_[child].cost > entries_[child - 1].cost) --child;
                entries_[hole] = entries_[child];
                hole = child;
            }
            // ...including the lone left child that an even count leaves under the last parent...
            if (hole == last_parent && remaining % 2 == 0) {
                entries_[hole] = entries_[remaining - 1];
                hole = remaining - 1;
            }
            // ...and the former last entry fills it from there.
            sift_up(hole, last);
        }
        entries_.pop_back();
        return top;
    }

private:
    // Moves parents that cost strictly more down into the hole, then places the value: an equal
    // parent stays above.
    void sift_up(std::size_t hole, const Entry& value) {
        while (hole > 0) {
            const std::size_t parent = (hole - 1) / 2;
            if (!(entries_[parent].cost > value.cost)) break;
            entries_[hole] = entries_[parent];
            hole = parent;
        }
        entries_[hole] = value;
    }

    std::vector<Entry> entries_;
};

}  // namespace kavrelin::detail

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

// A candidate in 12 bytes instead of 16, for the crowds whose heap holds tens of millions: the cost
// as it is, and the two cluster indices and the stamp in 21, 21 and 22 bits of two words. The heap
// compares costs only, so the order of its entries is the same whichever form it stores.
struct PackedCandidate {
    float cost = 0.0f;
    std::uint32_t low = 0;   // bits 0-31 of a | b << 21 | stamp << 42
    std::uint32_t high = 0;  // bits 32-63
};

// Calls with fewer clusters than this store packed candidates: every index and stamp is smaller.
inline constexpr std::size_t kPackedClusterLimit = std::size_t{1} << 21;

inline void store(const MergeCandidate& candidate, MergeCandidate& entry) { entry = candidate; }

inline void store(const MergeCandidate& candidate, PackedCandidate& entry) {
    const std::uint64_t bits = static_cast<std::uint64_t>(candidate.a) |
                               static_cast<std::uint64_t>(candidate.b) << 21 |
                               static_cast<std::uint64_t>(candidate.stamp) << 42;
    entry = {candidate.cost, static_cast<std::uint32_t>(bits), static_cast<std::uint32_t>(bits >> 32)};
}

[[nodiscard]] inline MergeCandidate load(const MergeCandidate& entry) { return entry; }

[[nodiscard]] inline MergeCandidate load(const PackedCandidate& entry) {
    const std::uint64_t bits = static_cast<std::uint64_t>(entry.high) << 32 | entry.low;
    constexpr std::uint64_t kField = (std::uint64_t{1} << 21) - 1;
    return {entry.cost, static_cast<std::int32_t>(bits & kField),
            static_cast<std::int32_t>(bits >> 21 & kField), static_cast<std::int32_t>(bits >> 42)};
}

// Entry is how a candidate is stored: MergeCandidate, or PackedCandidate for calls of fewer than
// kPackedClusterLimit clusters.
template <typename Entry = MergeCandidate>
class CandidateHeap {
public:
    [[nodiscard]] bool empty() const { return entries_.empty(); }
    [[nodiscard]] std::size_t size() const { return entries_.size(); }

    // Room for `count` entries in one allocation, so that pushes up to that many never copy the
    // array into one twice its size (which holds both for a moment, and half of the new one idle).
    void reserve(std::size_t count) { entries_.reserve(count); }

    void push(const MergeCandidate& candidate) {
        Entry entry;
        store(candidate, entry);
        entries_.push_back(entry);
        sift_up(entries_.size() - 1, entry);
    }

    // Removes and returns the cheapest candidate; the heap must not be empty.
    MergeCandidate pop() {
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
        return load(top);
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

// The merge search's priority queue: an array heap of candidates, cheapest on top.
//
// Which of two equally cheap merges happens first changes the crops, so the order in which equal
// costs leave the heap is part of the result. It is fixed by the two procedures below and must not
// be left to a standard library's heap, whose internals differ between implementations. (They are
// the classic sift-up push and the "hole to a leaf, then sift the last entry up" pop.)
#pragma once

#include <cstddef>
#include <vector>

#include "kavrelin.hpp"

namespace kavrelin::detail {

class CandidateHeap {
public:
    [[nodiscard]] bool empty() const { return entries_.empty(); }
    [[nodiscard]] std::size_t size() const { return entries_.size(); }

    // Room for `count` entries in one allocation, so that pushes up to that many never copy the
    // array into one twice its size (which holds both for a moment, and half of the new one idle).
    void reserve(std::size_t count) { entries_.reserve(count); }

    void push(const MergeCandidate& candidate) {
        entries_.push_back(candidate);
        sift_up(entries_.size() - 1, candidate);
    }

    // Removes and returns the cheapest candidate; the heap must not be empty.
    MergeCandidate pop() {
        const MergeCandidate top = entries_.front();
        const std::size_t remaining = entries_.size() - 1;
        if (remaining >= 1) {
            // The last entry leaves its slot, which then lies outside the heap of `remaining`
            // entries until it is dropped. The hole left at the top walks down to a leaf, always
            // taking the cheaper child, the right one on a tie...
            const MergeCandidate last = entries_[remaining];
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
    void sift_up(std::size_t hole, const MergeCandidate& value) {
        while (hole > 0) {
            const std::size_t parent = (hole - 1) / 2;
            if (!(entries_[parent].cost > value.cost)) break;
            entries_[hole] = entries_[parent];
            hole = parent;
        }
        entries_[hole] = value;
    }

    std::vector<MergeCandidate> entries_;
};

}  // namespace kavrelin::detail

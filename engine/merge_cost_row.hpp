// The merge costs of one cluster against many at once, with the CPU's vector lanes where it has
// them, each lane giving exactly the bits of merge_cost.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "kavrelin.hpp"
#include "merge_cost.hpp"

namespace kavrelin::detail {

// Clusters as columns, one array a field, in the order a search keeps them, and room for one row
// of costs. Room for `capacity` clusters is taken once: inside the record for a few (a call with
// few boxes would spend more on allocating than on its costs), else in one block.
class ClusterColumns {
public:
    explicit ClusterColumns(std::size_t capacity);
    // The columns point into the record itself.
    ClusterColumns(const ClusterColumns&) = delete;
    ClusterColumns& operator=(const ClusterColumns&) = delete;
    ~ClusterColumns() = default;

    [[nodiscard]] std::size_t size() const { return size_; }
    [[nodiscard]] const float* x1() const { return column(0); }
    [[nodiscard]] const float* y1() const { return column(1); }
    [[nodiscard]] const float* x2() const { return column(2); }
    [[nodiscard]] const float* y2() const { return column(3); }
    [[nodiscard]] const float* area() const { return column(4); }
    // Room for `capacity` costs, which merge_cost_row may be given to write a row into.
    [[nodiscard]] float* costs() { return floats_ + kCostsColumn * capacity_; }
    [[nodiscard]] const float* costs() const { return floats_ + kCostsColumn * capacity_; }

    // The cluster at `at` as merge_cost reads it (its box and area).
    [[nodiscard]] Cluster cluster(std::size_t at) const {
        return {{x1()[at], y1()[at], x2()[at], y2()[at]}, area()[at], true, 0};
    }

    void push_back(const Cluster& cluster) {  // within the capacity
        size_ += 1;
        set(size_ - 1, cluster);
    }

    void set(std::size_t at, const Cluster& cluster) {
        const std::array<float, kFloatColumns> values = {cluster.box.x1, cluster.box.y1,
                                                         cluster.box.x2, cluster.box.y2,
                                                         cluster.area};
        for (std::size_t c = 0; c < kFloatColumns; ++c) floats_[c * capacity_ + at] = values[c];
    }

    void erase(std::size_t at) {
        for (std::size_t c = 0; c < kFloatColumns; ++c) {
            float* start = floats_ + c * capacity_;
            std::copy(start + at + 1, start + size_, start + at);
        }
        size_ -= 1;
    }

private:
    static constexpr std::size_t kFloatColumns = 5;  // x1, y1, x2, y2, area
    static constexpr std::size_t kCostsColumn = kFloatColumns;
    static constexpr std::size_t kInline = 16;
    [[nodiscard]] const float* column(std::size_t c) const { return floats_ + c * capacity_; }

    std::size_t capacity_;
    std::size_t size_ = 0;
    // Left unset: only what push_back() has written is read.
    std::array<float, (kFloatColumns + 1) * kInline> inline_floats_;
    std::vector<float> heap_floats_;
    float* floats_;
};

// What merge_cost_row writes for a pair that may not merge: +inf, which merge_cost never returns.
inline constexpr float kNoMerge = std::numeric_limits<float>::infinity();

[[nodiscard]] inline bool can_merge(float cost) { return cost < kNoMerge; }

// Rows shorter than this are computed one pair at a time: not worth setting lanes up for, and a
// call with few boxes has mostly such rows.
inline constexpr std::size_t kShortRow = 4;

// The cost of one pair of a row, as merge_cost_row gives it, by merge_cost itself.
[[nodiscard]] inline float scalar_pair_cost(const Cluster& fixed, const ClusterColumns& others,
                                            std::size_t i, float max_size, const Config& cfg) {
    return merge_cost(fixed, others.cluster(i), max_size, cfg).value_or(kNoMerge);
}

// merge_cost_row for a row of at least kShortRow pairs: in lanes where the CPU has them.
void merge_cost_lanes_row(const Cluster& fixed, const ClusterColumns& others, std::size_t begin,
                          std::size_t end, float max_size, const Config& cfg, float* costs);

// For each i in [begin, end): costs[i - begin] = merge_cost(fixed, others i), kNoMerge for
// nothing. The vector lanes perform merge_cost's operations in its order, each rounded to float
// (IEEE division is exact in every lane, and no approximate reciprocal or fused multiply-add is
// used), so they give its bits.
//
// The fixed cluster always comes first, which a caller may take for either order: merge_cost
// gives the same bits both ways. Its union box differs between the orders only where two edges
// tie (+0 against -0, which no width keeps: x - -0 equals x - +0) or one is NaN (and then a centre
// and the cost are NaN either way); dx only changes sign, which its square loses; and the sum of
// the two areas is the same either way.
inline void merge_cost_row(const Cluster& fixed, const ClusterColumns& others, std::size_t begin,
                           std::size_t end, float max_size, const Config& cfg, float* costs) {
    if (end - begin >= kShortRow) {
        merge_cost_lanes_row(fixed, others, begin, end, max_size, cfg, costs);
        return;
    }
    for (std::size_t i = begin; i < end; ++i) {
        costs[i - begin] = scalar_pair_cost(fixed, others, i, max_size, cfg);
    }
}

// The first of the cheapest costs of costs[0, count) (`at`, which is `count` when every one is
// kNoMerge), and whether another one equals it as `==` compares, -0 equal to +0. That is what
// offering the costs one by one, in order, to an empty row keeps.
struct Cheapest {
    std::size_t at;
    bool tied;
};

// The lowest of at least kShortRow costs, in lanes where the CPU has them; only its value counts,
// not which zero it is.
[[nodiscard]] float lowest_cost(const float* costs, std::size_t count);

[[nodiscard]] inline Cheapest cheapest_cost(const float* costs, std::size_t count) {
    float lowest = kNoMerge;
    if (count >= kShortRow) {
        lowest = lowest_cost(costs, count);
    } else {
        for (std::size_t i = 0; i < count; ++i) lowest = costs[i] < lowest ? costs[i] : lowest;
    }
    if (!can_merge(lowest)) return {count, false};
    // Then the first cost of that value, and whether another one follows.
    std::size_t at = 0;
    while (!(costs[at] == lowest)) ++at;
    for (std::size_t j = at + 1; j < count; ++j) {
        if (costs[j] == lowest) return {at, true};
    }
    return {at, false};
}

}  // namespace kavrelin::detail

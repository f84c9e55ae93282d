// The merge costs of one cluster against many at once, with the CPU's vector lanes where it has
// them, each lane giving exactly the bits of merge_cost.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "kavrelin.hpp"

namespace kavrelin::detail {

// Clusters as columns, one array a field, in the order a search keeps them, each with a key that
// says which cluster of a pair comes first (see merge_cost_row), and room for one row of costs.
// Room for `capacity` clusters is taken once: inside the record for a few (a call with few boxes
// would spend more on allocating than on its costs), else in two blocks.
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
    [[nodiscard]] const std::int32_t* key() const { return keys_; }
    // Room for `capacity` costs, which merge_cost_row may be given to write a row into.
    [[nodiscard]] float* costs() { return floats_ + kCostsColumn * capacity_; }

    // The cluster at `at` as merge_cost reads it (its box and area).
    [[nodiscard]] Cluster cluster(std::size_t at) const;

    void push_back(const Cluster& cluster, std::int32_t cluster_key);  // within the capacity
    void set(std::size_t at, const Cluster& cluster, std::int32_t cluster_key);
    void erase(std::size_t at);

private:
    static constexpr std::size_t kFloatColumns = 5;  // x1, y1, x2, y2, area
    static constexpr std::size_t kCostsColumn = kFloatColumns;
    static constexpr std::size_t kInline = 16;
    [[nodiscard]] const float* column(std::size_t c) const { return floats_ + c * capacity_; }

    std::size_t capacity_;
    std::size_t size_ = 0;
    // Left unset: only what push_back() has written is read.
    std::array<float, (kFloatColumns + 1) * kInline> inline_floats_;
    std::array<std::int32_t, kInline> inline_keys_;
    std::vector<float> heap_floats_;
    std::vector<std::int32_t> heap_keys_;
    float* floats_;
    std::int32_t* keys_;
};

// What merge_cost_row writes for a pair that may not merge: +inf, which merge_cost never returns.
inline constexpr float kNoMerge = std::numeric_limits<float>::infinity();

[[nodiscard]] inline bool can_merge(float cost) { return cost < kNoMerge; }

// For each i in [begin, end): costs[i - begin] = merge_cost(fixed, others i) when
// others.key()[i] <= fixed_key, else merge_cost(others i, fixed), with kNoMerge for nothing. The
// vector lanes perform merge_cost's operations in its order, each rounded to float (IEEE
// division is exact in every lane, and no approximate reciprocal or fused multiply-add is used),
// so they give its bits.
void merge_cost_row(const Cluster& fixed, std::int32_t fixed_key, const ClusterColumns& others,
                    std::size_t begin, std::size_t end, float max_size, const Config& cfg,
                    float* costs);

// The same, one merge_cost call a pair: the reference that the lanes are tested against.
void merge_cost_row_scalar(const Cluster& fixed, std::int32_t fixed_key,
                           const ClusterColumns& others, std::size_t begin, std::size_t end,
                           float max_size, const Config& cfg, float* costs);

// The first of the cheapest costs of costs[0, count) (`at`, which is `count` when every one is
// kNoMerge), and whether another one equals it as `==` compares, -0 equal to +0. That is what
// offering the costs one by one, in order, to an empty row keeps.
struct Cheapest {
    std::size_t at;
    bool tied;
};
[[nodiscard]] Cheapest cheapest_cost(const float* costs, std::size_t count);

// The vector width merge_cost_row uses on this machine: 1 where it has no lanes.
[[nodiscard]] std::size_t merge_cost_lanes();

}  // namespace kavrelin::detail

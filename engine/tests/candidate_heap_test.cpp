#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "bit_equality.hpp"
#include "candidate_heap.hpp"

namespace kavrelin {
namespace {

using detail::MergeCandidate;

// A script of pushes (cost, label) and pops; the labels in the order the pops return them.
struct Push {
    float cost;
    std::int32_t label;
};
struct Pop {};
using Step = std::variant<Push, Pop>;

struct HeapCase {
    std::string name;
    std::vector<Step> steps;  // every entry left at the end is popped too
    std::vector<std::int32_t> popped;
};

void PrintTo(const HeapCase& c, std::ostream* os) { *os << c.name; }

class CandidateHeapOrder : public ::testing::TestWithParam<HeapCase> {};

// The labels ride in the first index, and in the compact form in the pair's name (as the other
// cluster of a candidate made at step 1, whose survivor is cluster 7), which must come back.
template <typename Entry>
std::vector<std::int32_t> pop_order(const std::vector<Step>& steps) {
    detail::CandidateHeap<Entry> heap;
    const std::vector<std::int32_t> survivors = {0, 7};
    std::vector<std::int32_t> popped;
    auto pop = [&] {
        if constexpr (std::is_same_v<Entry, detail::CompactCandidate>) {
            const MergeCandidate top = detail::expand(heap.pop(), survivors.data());
            EXPECT_EQ(top.a, 7);
            EXPECT_EQ(top.stamp, 1);
            popped.push_back(top.b);
        } else {
            popped.push_back(heap.pop().a);
        }
    };
    for (const Step& step : steps) {
        if (const auto* push = std::get_if<Push>(&step)) {
            if constexpr (std::is_same_v<Entry, detail::CompactCandidate>) {
                heap.push(detail::compact({push->cost, 7, push->label, 1}));
            } else {
                heap.push({push->cost, push->label, 0, 0});
            }
        } else {
            pop();
        }
    }
    while (!heap.empty()) pop();
    return popped;
}

TEST_P(CandidateHeapOrder, PopsInTheFixedOrder) {
    EXPECT_EQ(pop_order<MergeCandidate>(GetParam().steps), GetParam().popped);
}

TEST_P(CandidateHeapOrder, CompactCandidatesPopInTheSameOrder) {
    EXPECT_EQ(pop_order<detail::CompactCandidate>(GetParam().steps), GetParam().popped);
}

std::vector<Step> equal_costs(std::int32_t count) {
    std::vector<Step> steps;
    for (std::int32_t i = 0; i < count; ++i) steps.emplace_back(Push{1.0f, i});
    return steps;
}

std::vector<Step> interleaved() {
    std::vector<Step> steps = equal_costs(7);
    steps.insert(steps.end(), {Pop{}, Pop{}, Push{0.5f, 7}, Push{1.0f, 8}, Push{1.0f, 9}});
    return steps;
}

// Equal costs leave neither in insertion order nor in label order: a pop walks the hole down to a
// leaf taking the right child on ties, and that is what these orders pin.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Ties, CandidateHeapOrder,
    ::testing::Values(
        HeapCase{"FourEqual", equal_costs(4), {0, 2, 1, 3}},
        HeapCase{"FiveEqual", equal_costs(5), {0, 2, 4, 1, 3}},
        HeapCase{"Mixed",
                 {Push{1, 0}, Push{1, 1}, Push{0, 2}, Push{1, 3}, Push{0, 4}, Push{2, 5}},
                 {2, 4, 0, 1, 3, 5}},
        HeapCase{"PushesBetweenPops", interleaved(), {0, 2, 7, 5, 8, 6, 9, 4, 1, 3}},
        HeapCase{"CheapestFirst",
                 {Push{3, 0}, Push{-1, 1}, Push{2, 2}, Push{-5, 3}, Pop{}, Push{0, 4}},
                 {3, 1, 4, 2, 0}}),
    [](const ::testing::TestParamInfo<HeapCase>& row_info) { return row_info.param.name; });
// clang-format on

// Every field of a compact candidate comes back as it went in, at the limits of its bits and with
// costs that a float conversion would change (a NaN payload, -0, a subnormal): starting candidates
// by their two clusters, later ones by their step, whose survivor the search records.
TEST(CompactCandidate, KeepsEveryField) {
    constexpr auto top = static_cast<std::int32_t>(detail::kCompactClusterLimit - 1);
    std::vector<std::int32_t> survivors(detail::kCompactClusterLimit, 0);
    survivors[1] = top;
    survivors[0x2aaa] = 0x1555;
    survivors[static_cast<std::size_t>(top)] = 3;
    const std::uint32_t payload_bits = 0x7fa00001;
    float nan_with_payload = 0.0f;
    std::memcpy(&nan_with_payload, &payload_bits, sizeof nan_with_payload);
    const MergeCandidate cases[] = {{0.0f, 0, 0, 0},
                                    {-0.0f, top, 0, 0},
                                    {1e-45f, 0, top, 0},
                                    {-1.5f, top, top, 0},
                                    {2.0f, top, 0, 1},
                                    {nan_with_payload, 3, top, top},
                                    {3.0f, 0x1555, 0x2aaa, 0x2aaa}};
    for (const MergeCandidate& c : cases) {
        const MergeCandidate back = detail::expand(detail::compact(c), survivors.data());
        EXPECT_EQ(testing::bits(back.cost), testing::bits(c.cost));
        EXPECT_EQ(back.a, c.a);
        EXPECT_EQ(back.b, c.b);
        EXPECT_EQ(back.stamp, c.stamp);
    }
    EXPECT_EQ(sizeof(detail::CompactCandidate), 8u);
}

}  // namespace
}  // namespace kavrelin

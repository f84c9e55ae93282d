#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <variant>
#include <vector>

#include "bit_equality.hpp"
#include "candidate_heap.hpp"

namespace kavrelin {
namespace {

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

// The labels ride in the first index, and for the packed form also in the second index and the
// stamp, each of which must come back.
template <typename Entry>
std::vector<std::int32_t> pop_order(const std::vector<Step>& steps) {
    detail::CandidateHeap<Entry> heap;
    std::vector<std::int32_t> popped;
    auto pop = [&heap, &popped] {
        const MergeCandidate top = heap.pop();
        EXPECT_EQ(top.b, top.a + 1);
        EXPECT_EQ(top.stamp, top.a + 2);
        popped.push_back(top.a);
    };
    for (const Step& step : steps) {
        if (const auto* push = std::get_if<Push>(&step)) {
            heap.push({push->cost, push->label, push->label + 1, push->label + 2});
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

TEST_P(CandidateHeapOrder, PackedCandidatesPopInTheSameOrder) {
    EXPECT_EQ(pop_order<detail::PackedCandidate>(GetParam().steps), GetParam().popped);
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

// Every field of a packed candidate comes back as it went in, at the limits of its bits and with
// costs that a float conversion would change (a NaN payload, -0, a subnormal).
TEST(PackedCandidate, KeepsEveryField) {
    constexpr auto top = static_cast<std::int32_t>(detail::kPackedClusterLimit - 1);
    const std::uint32_t payload_bits = 0x7fa00001;
    float nan_with_payload = 0.0f;
    std::memcpy(&nan_with_payload, &payload_bits, sizeof nan_with_payload);
    const MergeCandidate cases[] = {{0.0f, 0, 0, 0},
                                    {-0.0f, top, 0, 0},
                                    {1e-45f, 0, top, 0},
                                    {-1.5f, 0, 0, top},
                                    {nan_with_payload, top, top, top},
                                    {3.0f, 0x15555, 0xaaaaa, 0x12345}};
    for (const MergeCandidate& c : cases) {
        detail::PackedCandidate packed;
        detail::store(c, packed);
        const MergeCandidate back = detail::load(packed);
        EXPECT_EQ(testing::bits(back.cost), testing::bits(c.cost));
        EXPECT_EQ(back.a, c.a);
        EXPECT_EQ(back.b, c.b);
        EXPECT_EQ(back.stamp, c.stamp);
    }
    EXPECT_EQ(sizeof(detail::PackedCandidate), 12u);
}

}  // namespace
}  // namespace kavrelin

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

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

TEST_P(CandidateHeapOrder, PopsInTheFixedOrder) {
    detail::CandidateHeap heap;
    std::vector<std::int32_t> popped;
    for (const Step& step : GetParam().steps) {
        if (const auto* push = std::get_if<Push>(&step)) {
            heap.push({push->cost, push->label, 0, 0});
        } else {
            popped.push_back(heap.pop().a);
        }
    }
    while (!heap.empty()) popped.push_back(heap.pop().a);
    EXPECT_EQ(popped, GetParam().popped);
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

}  // namespace
}  // namespace kavrelin

// Exact comparison of engine results: floats are compared by bit pattern, so -0 is not +0 and a
// NaN equals only the same NaN.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <ostream>
#include <vector>

#include "kavrelin.hpp"

namespace kavrelin {

// GoogleTest prints boxes through this when an assertion fails.
inline void PrintTo(const BBox& b, std::ostream* os) {
    *os << '(' << b.x1 << ", " << b.y1 << ", " << b.x2 << ", " << b.y2 << ')';
}

}  // namespace kavrelin

namespace kavrelin::testing {

[[nodiscard]] inline std::uint32_t bits(float v) { return std::bit_cast<std::uint32_t>(v); }

[[nodiscard]] inline ::testing::AssertionResult same_bits(float actual, float expected) {
    if (bits(actual) == bits(expected)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << std::hexfloat << actual << " (0x" << std::hex
                                         << bits(actual) << ") is not " << expected << " (0x"
                                         << bits(expected) << ")";
}

[[nodiscard]] inline bool same_bits(const BBox& a, const BBox& b) {
    return bits(a.x1) == bits(b.x1) && bits(a.y1) == bits(b.y1) && bits(a.x2) == bits(b.x2) &&
           bits(a.y2) == bits(b.y2);
}

[[nodiscard]] inline ::testing::AssertionResult same_boxes(const std::vector<BBox>& actual,
                                                           const std::vector<BBox>& expected) {
    bool equal = actual.size() == expected.size();
    for (std::size_t i = 0; equal && i < actual.size(); ++i) equal = same_bits(actual[i], expected[i]);
    if (equal) return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure() << "got [";
    for (const BBox& b : actual) failure << ::testing::PrintToString(b) << ' ';
    failure << "], expected [";
    for (const BBox& b : expected) failure << ::testing::PrintToString(b) << ' ';
    return failure << ']';
}

}  // namespace kavrelin::testing

// Exact comparison of engine results: floats are compared by bit pattern, so -0 is not +0 and a
// NaN equals only the same NaN.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "kavrelin.hpp"

namespace kavrelin::testing {

// memcpy rather than std::bit_cast, which the libc++ of Debian's Emscripten (3.1.6) lacks.
[[nodiscard]] inline std::uint32_t bits(float v) {
    std::uint32_t b = 0;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// A float as a hex float and its bit pattern, e.g. "0x1.bf258ap-1 (0x3f5f92c5)". Formatted here:
// GoogleTest's message stream does not keep std::hex or std::hexfloat from one insertion to the
// next.
[[nodiscard]] inline std::string hex_float(float v) {
    char text[64];
    std::snprintf(text, sizeof text, "%a (0x%08lx)", static_cast<double>(v),
                  static_cast<unsigned long>(bits(v)));
    return text;
}

}  // namespace kavrelin::testing

namespace kavrelin {

// GoogleTest prints boxes through this when an assertion fails: every coordinate exactly, since
// a box that differs only in its last bits would print the same in six decimal digits.
inline void PrintTo(const BBox& b, std::ostream* os) {
    *os << '(' << testing::hex_float(b.x1) << ", " << testing::hex_float(b.y1) << ", "
        << testing::hex_float(b.x2) << ", " << testing::hex_float(b.y2) << ')';
}

}  // namespace kavrelin

namespace kavrelin::testing {

[[nodiscard]] inline ::testing::AssertionResult same_bits(float actual, float expected) {
    if (bits(actual) == bits(expected)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << hex_float(actual) << " is not " << hex_float(expected);
}

[[nodiscard]] inline bool same_bits(const BBox& a, const BBox& b) {
    return bits(a.x1) == bits(b.x1) && bits(a.y1) == bits(b.y1) && bits(a.x2) == bits(b.x2) &&
           bits(a.y2) == bits(b.y2);
}

[[nodiscard]] inline ::testing::AssertionResult same_boxes(const std::vector<BBox>& actual,
                                                           const std::vector<BBox>& expected) {
    bool equal = actual.size() == expected.size();
    for (std::size_t i = 0; equal && i < actual.size(); ++i)
        equal = same_bits(actual[i], expected[i]);
    if (equal) return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure() << "got [";
    for (const BBox& b : actual) failure << ::testing::PrintToString(b) << ' ';
    failure << "], expected [";
    for (const BBox& b : expected) failure << ::testing::PrintToString(b) << ' ';
    return failure << ']';
}

}  // namespace kavrelin::testing

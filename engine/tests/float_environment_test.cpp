#include <gtest/gtest.h>

#include <cfenv>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "bit_equality.hpp"
#include "float_environment.hpp"
#include "float_modes.hpp"
#include "golden_scenes.hpp"
#include "kavrelin.hpp"
#include "whole_pixels.hpp"

namespace kavrelin {
namespace {

using testing::FloatMode;
using testing::FloatModeName;
using testing::FloatSnapshot;
using testing::InFloatMode;

std::string mode_test_name(const ::testing::TestParamInfo<FloatModeName>& info) {
    std::string name;
    for (const char* c = info.param.name; *c != '\0'; ++c) {
        if (*c != '-') name.push_back(*c);
    }
    return name;
}

// Skips the test where the CPU or C library has no such mode.
#define SKIP_UNLESS_AVAILABLE(mode_name)                                               \
    do {                                                                               \
        const InFloatMode probe((mode_name).mode);                                     \
        if (!probe.engaged()) GTEST_SKIP() << (mode_name).name << ": not on this CPU"; \
    } while (false)

// What the arithmetic itself does, read through volatile operands that the compiler cannot fold.
// Out of line, so that the operations happen within the call, where the environment is set: the
// compiler would be free to move them out of the guard's scope otherwise.
struct ArithmeticSeen {
    bool keeps_subnormals;   // FLT_MIN / 2 is a subnormal, not 0
    bool reads_subnormals;   // a subnormal operand is not taken as 0
    bool rounds_to_nearest;  // 1 + 2^-30 and 1 - 2^-30 round to 1, -1 - 2^-30 to -1
};

[[gnu::noinline]] ArithmeticSeen arithmetic_seen() {
    volatile float smallest_normal = std::numeric_limits<float>::min();
    volatile float subnormal = std::numeric_limits<float>::denorm_min();
    volatile float one = 1.0f;
    volatile float tiny = 0x1p-30f;
    const float half = smallest_normal / 2.0f;
    const float doubled = subnormal * 2.0f;
    const float up = one + tiny;
    const float down = one - tiny;
    const float negative = -one - tiny;
    return {half != 0.0f, doubled != 0.0f, up == 1.0f && down == 1.0f && negative == -1.0f};
}

class InEveryFloatMode : public ::testing::TestWithParam<FloatModeName> {};

// The guard gives the engine round to nearest with subnormals and no traps, and gives the caller
// back its own environment bit for bit, whether the scope ends or an exception leaves it.
TEST_P(InEveryFloatMode, GuardHoldsTheEngineEnvironmentAndRestoresTheCallers) {
    SKIP_UNLESS_AVAILABLE(GetParam());
    for (const bool throws : {false, true}) {
        SCOPED_TRACE(throws ? "left by an exception" : "left at its end");
        const InFloatMode in(GetParam().mode);
        const FloatSnapshot caller = testing::float_snapshot();
        ArithmeticSeen inside{};
        bool traps_inside = true;
        try {
            const FloatEnvironmentGuard guard;
            inside = arithmetic_seen();
            traps_inside = testing::traps_enabled();
            if (throws) throw std::runtime_error("leaving");
        } catch (const std::runtime_error&) {
        }
        const FloatSnapshot after = testing::float_snapshot();
        EXPECT_TRUE(inside.keeps_subnormals);
        EXPECT_TRUE(inside.reads_subnormals);
        EXPECT_TRUE(inside.rounds_to_nearest);
        EXPECT_FALSE(traps_inside);
        EXPECT_TRUE(after == caller)
            << "rounding " << caller.rounding << " -> " << after.rounding << ", control 0x"
            << std::hex << caller.control << " -> 0x" << after.control << ", status 0x"
            << caller.status << " -> 0x" << after.status << ", flags 0x" << caller.flags << " -> 0x"
            << after.flags;
    }
}

// A mode that changes nothing would make the tests here pass whatever the guard does.
TEST_P(InEveryFloatMode, ModeChangesTheArithmeticWithoutTheGuard) {
    SKIP_UNLESS_AVAILABLE(GetParam());
    const InFloatMode in(GetParam().mode);
    switch (GetParam().mode) {
        case FloatMode::flush_to_zero:
            EXPECT_FALSE(arithmetic_seen().keeps_subnormals);
            EXPECT_TRUE(testing::flushing_to_zero());
            break;
        case FloatMode::upward:
        case FloatMode::downward:
        case FloatMode::toward_zero: EXPECT_FALSE(arithmetic_seen().rounds_to_nearest); break;
        case FloatMode::traps:  // where the arithmetic would be a signal
#if defined(__GLIBC__)
            EXPECT_EQ(fegetexcept(), FE_ALL_EXCEPT);
#endif
            EXPECT_TRUE(testing::traps_enabled());
            break;
    }
}

// Every golden scene planned with the process in the mode: the same bits as in the default
// environment, and after each call the process's environment exactly as it was before it.
TEST_P(InEveryFloatMode, GoldenScenesGiveTheirHashes) {
    SKIP_UNLESS_AVAILABLE(GetParam());
    std::size_t calls = 0;
    std::size_t environment_changed = 0;
    // Only the engine's call runs in the mode: the scenes are made in the default environment,
    // as the golden test makes them.
    const testing::PlanScene plan_in_mode = [&](const KavrelinEngine& engine,
                                                const std::vector<BBox>& boxes, std::int32_t img_w,
                                                std::int32_t img_h, const Config& cfg) {
        std::vector<BBox> crops;
        const InFloatMode in(GetParam().mode);
        const FloatSnapshot before = testing::float_snapshot();
        crops = engine.cluster_and_crop(boxes, img_w, img_h, cfg);
        if (!(testing::float_snapshot() == before)) ++environment_changed;
        ++calls;
        return crops;
    };
    const testing::GoldenHash ordinary = testing::ordinary_scenes_hash(plan_in_mode);
    const testing::GoldenHash special = testing::special_value_scenes_hash(plan_in_mode);
    EXPECT_EQ(calls, 1000u);
    EXPECT_EQ(environment_changed, 0u);
    EXPECT_EQ(ordinary.hash, testing::kOrdinaryScenesHash);
    EXPECT_EQ(special.hash, testing::kSpecialValueScenesHash);
}

// merge_overlapping_crops is an entry point of its own: two overlapping crops whose merged
// window is reshaped by a division and a product that round.
TEST_P(InEveryFloatMode, ConsolidationAloneKeepsItsBits) {
    SKIP_UNLESS_AVAILABLE(GetParam());
    const KavrelinEngine engine(1280, 7);
    const std::vector<BBox> crops = {{10.3f, 20.7f, 400.1f, 500.9f},
                                     {15.1f, 25.3f, 410.7f, 490.2f},
                                     {1000.0f, 30.0f, 1100.0f, 90.0f}};
    Config cfg;
    cfg.target_aspect_ratio = 1.3f;
    const std::vector<BBox> expected = engine.merge_overlapping_crops(crops, 1919, 1081, cfg);
    ASSERT_EQ(expected.size(), 2u);
    std::vector<BBox> merged;
    {
        const InFloatMode in(GetParam().mode);
        merged = engine.merge_overlapping_crops(crops, 1919, 1081, cfg);
    }
    EXPECT_TRUE(testing::same_boxes(merged, expected));
}

// The whole-pixel judgement is an entry point too: a box whose edge a subnormal keeps short of
// the image (flush-to-zero would put it on the edge, and so in the crop), and NaN boxes, whose
// comparisons raise the invalid operation that traps would make a signal.
TEST_P(InEveryFloatMode, WholePixelJudgementKeepsItsResults) {
    SKIP_UNLESS_AVAILABLE(GetParam());
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<BBox> boxes = {{-5.0f, 0.0f, -std::numeric_limits<float>::denorm_min(), 5.0f},
                                     {nan, 0.0f, 5.0f, 5.0f},
                                     {5.0f, 5.0f, nan, 1.0f},
                                     {1.5f, 2.5f, 3.5f, 4.5f}};
    const std::vector<detail::CropEdges> crops = {{0.0, 0.0, 10.0, 10.0}};
    detail::Framing framing;
    {
        const InFloatMode in(GetParam().mode);
        framing = detail::frame_people(boxes, crops, 640, 480);
    }
    ASSERT_EQ(framing.members.size(), 1u);
    EXPECT_EQ(framing.members[0], 3);
    ASSERT_EQ(framing.left_out.size(), 3u);
    EXPECT_EQ(framing.left_out[0].reason, detail::LeftOutReason::outside_image);
    EXPECT_EQ(framing.left_out[1].reason, detail::LeftOutReason::nan_coordinate);
    EXPECT_EQ(framing.left_out[2].reason, detail::LeftOutReason::nan_coordinate);
}

INSTANTIATE_TEST_SUITE_P(FloatEnvironment, InEveryFloatMode,
                         ::testing::ValuesIn(testing::kFloatModes), mode_test_name);

}  // namespace
}  // namespace kavrelin

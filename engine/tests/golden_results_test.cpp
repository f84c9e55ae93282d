#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <vector>

#include "bit_equality.hpp"
#include "golden_scenes.hpp"
#include "kavrelin.hpp"

namespace kavrelin {
namespace {

// Scenes made by a fixed LCG, so that every platform plans the same ones: groups and loners,
// inverted and zero-size boxes, and a few settings of each parameter.
struct SceneMaker {
    std::uint32_t state = 2463534242u;

    std::uint32_t next(std::uint32_t bound) {
        state = state * 1664525u + 1013904223u;
        return (state >> 8) % bound;
    }
    float coordinate(std::uint32_t bound) { return static_cast<float>(next(bound * 8)) / 8.0f; }
    // A float of [lo, lo + 2^span_log2) with all 24 bits of its significand drawn, where products
    // and sums round (eighths, as above, mostly do not). The span is a power of two, so the
    // product is exact and the sum rounds once: fused or not, the scene is the same, and only
    // the engine's own arithmetic can change the hash.
    float fraction(float lo, int span_log2) {
        const auto unit = static_cast<float>(next(1u << 24)) / 16777216.0f;
        return lo + unit * static_cast<float>(1u << span_log2);
    }
    template <typename T, std::size_t N>
    T pick(const T (&table)[N]) {
        return table[next(static_cast<std::uint32_t>(N))];
    }
};

std::uint64_t fnv1a(std::uint64_t hash, std::uint32_t word) {
    for (int shift = 0; shift < 32; shift += 8) {
        hash ^= (word >> shift) & 0xffu;
        hash *= 1099511628211ull;
    }
    return hash;
}

std::uint64_t fold_crops(std::uint64_t hash, const std::vector<BBox>& crops) {
    for (const BBox& crop : crops) {
        for (float v : {crop.x1, crop.y1, crop.x2, crop.y2}) hash = fnv1a(hash, testing::bits(v));
    }
    return hash;
}

// Printed on success too, so that a run on another platform shows the hash it computed.
void report(const char* name, std::uint64_t hash, std::size_t crops) {
    std::printf("golden hash %s 0x%016llx: %zu crops\n", name,
                static_cast<unsigned long long>(hash), crops);
}

}  // namespace

namespace testing {

std::vector<BBox> plan_scene(const KavrelinEngine& engine, const std::vector<BBox>& boxes,
                             std::int32_t img_w, std::int32_t img_h, const Config& cfg) {
    return engine.cluster_and_crop(boxes, img_w, img_h, cfg);
}

GoldenHash ordinary_scenes_hash(const PlanScene& plan) {
    SceneMaker make;
    std::uint64_t hash = 14695981039346656037ull;
    std::size_t crops_seen = 0;
    for (int scene = 0; scene < 400; ++scene) {
        const auto n = make.next(40);
        std::vector<BBox> boxes;
        for (std::uint32_t i = 0; i < n; ++i) {
            const float x = make.coordinate(1900);
            const float y = make.coordinate(1000);
            const float w = make.coordinate(300) - 20;
            const float h = make.coordinate(500) - 20;
            boxes.push_back({x, y, x + w, y + h});
        }
        Config cfg;
        cfg.w_diou = static_cast<float>(make.next(30)) / 2.0f;
        cfg.w_expansion = static_cast<float>(make.next(20)) / 2.0f;
        cfg.crop_count_penalty = static_cast<float>(make.next(120));
        cfg.nms_threshold = static_cast<float>(make.next(10)) / 10.0f - 0.1f;
        cfg.enable_aspect_ratio_fix = make.next(4) != 0;
        cfg.target_aspect_ratio = static_cast<float>(1 + make.next(30)) / 10.0f;
        // One draw a statement: the order in which function arguments are evaluated is
        // unspecified, and compilers differ in it.
        const auto max_crop_size = static_cast<std::int32_t>(200 + make.next(1400));
        const auto padding = static_cast<std::int32_t>(make.next(80)) - 10;
        const KavrelinEngine engine(max_crop_size, padding);
        const std::vector<BBox> crops = plan(engine, boxes, 1920, 1080, cfg);
        hash = fold_crops(hash, crops);
        crops_seen += crops.size();
    }
    return {hash, crops_seen};
}

// Scenes of the values ordinary ones never reach, and the only ones in which a fused
// multiply-add or a reassociated sum shows: fractions with every significand bit set, where each
// rounding counts; subnormals, which a product halves into fewer bits; values near FLT_MAX,
// whose sums overflow; NaN, infinities and -0; image sizes, limits and margins at the ends of
// their range; Config values of every sign, zero and non-finite. Each scene gets a few people
// around one spot, so that they merge, and a share of special coordinates.
GoldenHash special_value_scenes_hash(const PlanScene& plan) {
    constexpr float kInf = std::numeric_limits<float>::infinity();
    constexpr float kMax = std::numeric_limits<float>::max();
    constexpr float kDenorm = std::numeric_limits<float>::denorm_min();
    const float coordinates[] = {std::numeric_limits<float>::quiet_NaN(),
                                 kInf,
                                 -kInf,
                                 -0.0f,
                                 0.0f,
                                 kDenorm,
                                 -kDenorm,
                                 3 * kDenorm,
                                 std::numeric_limits<float>::min(),
                                 kMax,
                                 -kMax,
                                 kMax / 2,
                                 1e38f,
                                 16777217.0f,
                                 2147483648.0f};
    const std::int32_t sizes[] = {
        std::numeric_limits<std::int32_t>::min(), -1920, -1, 0, 1, 3, 640, 1920,
        std::numeric_limits<std::int32_t>::max()};
    const std::int32_t margins[] = {
        std::numeric_limits<std::int32_t>::min(), -1000, -30, -1, 0, 30, 97,
        std::numeric_limits<std::int32_t>::max()};
    const float weights[] = {0.0f, -0.0f, 1.0f,  10.0f, 0.3f,
                             1.7f, -2.5f, 1e30f, kInf,  std::numeric_limits<float>::quiet_NaN()};

    SceneMaker make;
    std::uint64_t hash = 14695981039346656037ull;
    std::size_t crops_seen = 0;
    for (int scene = 0; scene < 600; ++scene) {
        // A fifth of the scenes are one to three tiny, subnormal-sized people near 0.
        const bool subnormal_scene = make.next(5) == 0;
        const float cx = make.fraction(0.0f, 11);
        const float cy = make.fraction(0.0f, 10);
        const auto n = subnormal_scene ? 1 + make.next(3) : make.next(9);
        std::vector<BBox> boxes;
        for (std::uint32_t i = 0; i < n; ++i) {
            float c[4];
            if (subnormal_scene) {
                for (float& v : c) v = static_cast<float>(make.next(64)) * kDenorm;
            } else {
                c[0] = cx + make.fraction(-256.0f, 9);
                c[1] = cy + make.fraction(-192.0f, 9);
                c[2] = c[0] + make.fraction(-8.0f, 8);
                c[3] = c[1] + make.fraction(-16.0f, 9);
            }
            // About one box in four carries a special coordinate.
            if (make.next(4) == 0) c[make.next(4)] = make.pick(coordinates);
            boxes.emplace_back(c[0], c[1], c[2], c[3]);
        }
        Config cfg;
        cfg.w_diou = make.next(4) == 0 ? make.pick(weights) : make.fraction(0.0f, 4);
        cfg.w_expansion = make.next(4) == 0 ? make.pick(weights) : make.fraction(0.0f, 3);
        cfg.crop_count_penalty = make.next(4) == 0 ? make.pick(weights) : make.fraction(0.0f, 7);
        cfg.nms_threshold = make.next(4) == 0 ? make.pick(weights) : make.fraction(-0.125f, 0);
        cfg.enable_aspect_ratio_fix = make.next(4) != 0;
        cfg.target_aspect_ratio = make.next(4) == 0 ? make.pick(weights) : make.fraction(0.125f, 2);
        std::int32_t img_w = make.next(3) == 0 ? make.pick(sizes) : 1920;
        std::int32_t img_h = make.next(3) == 0 ? make.pick(sizes) : 1080;
        std::int32_t max_crop_size =
            make.next(3) == 0 ? make.pick(sizes) : static_cast<std::int32_t>(200 + make.next(1400));
        // Tiny people get square windows in a plain image: a box one subnormal wide and two high
        // is centred at 1.5 - 1 subnormals, which rounds to 2 - 1 = 1 in two steps and to 0 when
        // fused.
        if (subnormal_scene) {
            cfg = Config{};
            img_w = 1920;
            img_h = 1080;
            max_crop_size = 1280;
        }
        // A margin of a pixel or less keeps tiny people tiny: halving an odd multiple of the
        // smallest subnormal rounds, so there a fused a * 0.5 - b gives another crop.
        const std::int32_t small_margins[] = {-1, 0, 0, 1};
        const std::int32_t padding = subnormal_scene     ? make.pick(small_margins)
                                     : make.next(3) == 0 ? make.pick(margins)
                                                         : 30;
        const KavrelinEngine engine(max_crop_size, padding);
        const std::vector<BBox> crops = plan(engine, boxes, img_w, img_h, cfg);
        hash = fnv1a(hash, static_cast<std::uint32_t>(crops.size()));
        hash = fold_crops(hash, crops);
        crops_seen += crops.size();
    }
    return {hash, crops_seen};
}

}  // namespace testing

namespace {

// Every bit of every crop of 400 scenes, folded into one hash. The expected value was recorded
// from this engine; when it changes, results have changed on this platform (a reordered
// operation, a fused multiply-add, another heap order), which the engine promises never to do.
TEST(GoldenResults, EveryBitOfFourHundredScenes) {
    const testing::GoldenHash golden = testing::ordinary_scenes_hash(testing::plan_scene);
    report("ordinary", golden.hash, golden.crops);
    EXPECT_GT(golden.crops, 2000u);
    EXPECT_EQ(golden.hash, testing::kOrdinaryScenesHash);
}

TEST(GoldenResults, EveryBitOfSpecialValueScenes) {
    const testing::GoldenHash golden = testing::special_value_scenes_hash(testing::plan_scene);
    report("special-values", golden.hash, golden.crops);
    EXPECT_GT(golden.crops, 1000u);
    EXPECT_EQ(golden.hash, testing::kSpecialValueScenesHash);
}

}  // namespace
}  // namespace kavrelin

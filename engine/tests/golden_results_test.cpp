#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <vector>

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
};

std::uint64_t fnv1a(std::uint64_t hash, std::uint32_t word) {
    for (int shift = 0; shift < 32; shift += 8) {
        hash ^= (word >> shift) & 0xffu;
        hash *= 1099511628211ull;
    }
    return hash;
}

// Every bit of every crop of 400 scenes, folded into one hash. The expected value was recorded
// from this engine; when it changes, results have changed on this platform (a reordered
// operation, a fused multiply-add, another heap order), which the engine promises never to do.
TEST(GoldenResults, EveryBitOfFourHundredScenes) {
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
        for (const BBox& crop : engine.cluster_and_crop(boxes, 1920, 1080, cfg)) {
            for (float v : {crop.x1, crop.y1, crop.x2, crop.y2}) {
                hash = fnv1a(hash, std::bit_cast<std::uint32_t>(v));
            }
            ++crops_seen;
        }
    }
    EXPECT_GT(crops_seen, 2000u);
    EXPECT_EQ(hash, 0x438609dff435c678ull) << std::hex << "hash 0x" << hash << ", " << std::dec << crops_seen
                        << " crops";
}

}  // namespace
}  // namespace kavrelin

// Time and peak working memory of cluster_and_crop on synthetic scenes of 10 to a few thousand
// boxes. Run: cmake -S . -B build/bench -DKAVRELIN_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release
//             cmake --build build/bench && build/bench/kavrelin_planner_bench [max_boxes]
//
// Peak memory is counted by replacing the global allocation functions, so it is the exact number
// of bytes the call holds at its busiest, the input and the result excluded.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "kavrelin.hpp"

namespace {

std::size_t g_live = 0;
std::size_t g_peak = 0;

// Each block carries its size in front of it, so that delete can subtract it.
constexpr std::size_t kHeader = alignof(std::max_align_t);

void* counted_alloc(std::size_t size) {
    auto* block = static_cast<unsigned char*>(std::malloc(size + kHeader));
    if (block == nullptr) throw std::bad_alloc();
    *reinterpret_cast<std::size_t*>(block) = size;
    g_live += size;
    g_peak = std::max(g_peak, g_live);
    return block + kHeader;
}

void counted_free(void* p) noexcept {
    if (p == nullptr) return;
    auto* block = static_cast<unsigned char*>(p) - kHeader;
    g_live -= *reinterpret_cast<std::size_t*>(block);
    std::free(block);
}

}  // namespace

void* operator new(std::size_t size) { return counted_alloc(size); }
void* operator new[](std::size_t size) { return counted_alloc(size); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

namespace {

using kavrelin::BBox;

// People of plausible sizes, scattered over a region: the whole image gives a mix of groups, a
// region smaller than max_crop_size makes every pair a candidate (the search's worst case).
std::vector<BBox> scene(std::size_t n, float region_w, float region_h, std::uint32_t stream) {
    std::mt19937 rng(stream);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::vector<BBox> boxes;
    boxes.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const float w = 20.0f + 100.0f * unit(rng);
        const float h = 2.5f * w;
        const float x = (region_w - w) * unit(rng);
        const float y = (region_h - h) * unit(rng);
        boxes.push_back({x, y, x + w, y + h});
    }
    return boxes;
}

struct Region {
    const char* name;
    float w;
    float h;
};

struct Measure {
    double median_ms;
    std::size_t peak_bytes;
    std::size_t crops;
};

Measure measure(const std::vector<BBox>& boxes) {
    const kavrelin::KavrelinEngine engine(1280, 30);
    const kavrelin::Config cfg;
    std::vector<double> times;
    std::size_t crops = 0;
    const int runs = boxes.size() >= 2000 ? 3 : boxes.size() >= 500 ? 7 : 25;
    std::size_t peak = 0;
    for (int r = 0; r < runs; ++r) {
        g_peak = g_live;
        const std::size_t before = g_live;
        const auto start = std::chrono::steady_clock::now();
        const std::vector<BBox> result = engine.cluster_and_crop(boxes, 1920, 1080, cfg);
        const auto stop = std::chrono::steady_clock::now();
        peak = g_peak - before;
        crops = result.size();
        times.push_back(std::chrono::duration<double, std::milli>(stop - start).count());
    }
    std::sort(times.begin(), times.end());
    return {times[times.size() / 2], peak, crops};
}

}  // namespace

// Crops in a row, each apart from the next except the last two. Every merge happens at the end of
// the list, and the merged crop, padded once more, reaches the crop before it: the scan for the
// next pair has to pass every earlier pair again.
std::vector<BBox> chain_of_crops(std::size_t n) {
    std::vector<BBox> crops;
    crops.reserve(n);
    for (std::size_t k = 0; k + 1 < n; ++k) {
        const float x = static_cast<float>(k) * 25.0f;
        crops.push_back({x, 0.0f, x + 20.0f, 20.0f});
    }
    const float x = static_cast<float>(n - 2) * 25.0f + 10.0f;
    crops.push_back({x, 0.0f, x + 20.0f, 20.0f});
    return crops;
}

void consolidation_worst_case(std::size_t max_crops) {
    const std::int32_t huge = 1 << 30;
    const kavrelin::KavrelinEngine engine(huge, 10);
    kavrelin::Config cfg;
    cfg.enable_aspect_ratio_fix = false;
    cfg.nms_threshold = 0.0f;
    std::printf("\nconsolidation, every merge at the end of the list\n%6s %12s %7s\n", "crops",
                "median ms", "left");
    for (std::size_t n : {10u, 100u, 300u, 1000u}) {
        if (n > max_crops) break;
        const std::vector<BBox> crops = chain_of_crops(n);
        std::vector<double> times;
        std::size_t left = 0;
        for (int r = 0; r < 5; ++r) {
            const auto start = std::chrono::steady_clock::now();
            left = engine.merge_overlapping_crops(crops, huge, huge, cfg).size();
            const auto stop = std::chrono::steady_clock::now();
            times.push_back(std::chrono::duration<double, std::milli>(stop - start).count());
        }
        std::sort(times.begin(), times.end());
        std::printf("%6zu %12.3f %7zu\n", n, times[2], left);
    }
}

int main(int argc, char** argv) {
    const std::size_t max_boxes = argc > 1 ? std::stoul(argv[1]) : 3000;
    std::printf("%-10s %6s %12s %14s %7s %18s\n", "scene", "boxes", "median ms", "peak KiB",
                "crops", "all layouts KiB");
    for (std::size_t n : {10u, 100u, 1000u, 3000u}) {
        if (n > max_boxes) break;
        for (const Region& region : {Region{"image", 1920.0f, 1080.0f},
                                     Region{"one-crop", 900.0f, 600.0f}}) {
            const Measure m = measure(scene(n, region.w, region.h, 12345));
            // What keeping every layout's crops would add: n + (n-1) + ... crops after n-1 merges
            // at most, 16 bytes each (the bound, as the merges actually made are not reported).
            const double all_layouts_kib = static_cast<double>(n * (n + 1) / 2 * sizeof(BBox)) / 1024.0;
            std::printf("%-10s %6zu %12.3f %14.1f %7zu %18.1f\n", region.name, n, m.median_ms,
                        static_cast<double>(m.peak_bytes) / 1024.0, m.crops, all_layouts_kib);
        }
    }
    consolidation_worst_case(max_boxes);
}

// Time and peak working memory of the two merge searches, side by side on the same inputs:
// synthetic scenes of 10 to 10,000 boxes, inputs full of equal costs, and the real CityPersons
// scenes. Run: cmake --preset bench && cmake --build --preset bench &&
//              build/bench/kavrelin_planner_bench [max_boxes] [citypersons-scenes.jsonl]
// (without the second argument the scenes are read from $KAVRELIN_DATA when it is set).
//
// Peak memory is counted by replacing the global allocation functions, so it is the exact number
// of bytes the call holds at its busiest, the input and the result excluded.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "kavrelin.hpp"
#include "merge_search.hpp"
#include "scene_lines.hpp"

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
using kavrelin::detail::HandOver;
using kavrelin::detail::SearchOutcome;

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

// Equal boxes on a grid: every neighbouring pair costs the same.
std::vector<BBox> equal_grid(std::size_t columns, std::size_t rows) {
    std::vector<BBox> boxes;
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t c = 0; c < columns; ++c) {
            const auto x = static_cast<float>(c * 50);
            const auto y = static_cast<float>(r * 64);
            boxes.push_back({x, y, x + 40.0f, y + 60.0f});
        }
    }
    return boxes;
}

enum class Path : std::uint8_t { heap, fast };

struct Call {
    SearchOutcome outcome;
    double ms;
    std::size_t peak_bytes;
};

// One search, its time and the most memory it held at once (the input and the result excluded).
Call run(Path path, const std::vector<BBox>& boxes, std::int32_t img_w, std::int32_t img_h) {
    const kavrelin::KavrelinEngine engine(1280, 30);
    const kavrelin::Config cfg;
    g_peak = g_live;
    const std::size_t before = g_live;
    const auto start = std::chrono::steady_clock::now();
    SearchOutcome outcome =
        path == Path::heap ? kavrelin::detail::heap_merge_search(engine, boxes, img_w, img_h, cfg)
                           : kavrelin::detail::fast_merge_search(engine, boxes, img_w, img_h, cfg);
    const auto stop = std::chrono::steady_clock::now();
    const std::size_t peak = g_peak - before;
    return {std::move(outcome), std::chrono::duration<double, std::milli>(stop - start).count(),
            peak};
}

bool same_bits(const SearchOutcome& a, const SearchOutcome& b) {
    if (a.merges != b.merges || a.best.crops.size() != b.best.crops.size()) return false;
    if (std::memcmp(&a.best.score, &b.best.score, sizeof(float)) != 0) return false;
    return a.best.crops.empty() || std::memcmp(a.best.crops.data(), b.best.crops.data(),
                                               a.best.crops.size() * sizeof(BBox)) == 0;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Why and after how many of its own merges the fast search handed the call over.
std::string hand_over_text(const SearchOutcome& outcome) {
    switch (outcome.hand_over) {
        case HandOver::none: return "none";
        case HandOver::shared_cost:
            return "shared cost after " + std::to_string(outcome.fast_merges) + " merges";
        case HandOver::over_budget:
            return "over budget after " + std::to_string(outcome.fast_merges) + " merges";
    }
    return "?";
}

// Both searches on the same boxes, alternating so that the machine's noise falls on both.
double compare(const char* name, const std::vector<BBox>& boxes, bool with_heap) {
    const std::size_t n = boxes.size();
    const int runs = n >= 3000 ? 1 : n >= 1000 ? 3 : n >= 300 ? 7 : 25;
    std::vector<double> heap_ms;
    std::vector<double> fast_ms;
    std::size_t heap_peak = 0;
    std::size_t fast_peak = 0;
    Call heap{};
    Call fast{};
    for (int r = 0; r < runs; ++r) {
        if (with_heap) {
            heap = run(Path::heap, boxes, 1920, 1080);
            heap_ms.push_back(heap.ms);
            heap_peak = heap.peak_bytes;
        }
        fast = run(Path::fast, boxes, 1920, 1080);
        fast_ms.push_back(fast.ms);
        fast_peak = fast.peak_bytes;
    }
    const double fast_median = median(fast_ms);
    if (!with_heap) {
        std::printf("%-12s %6zu %12s %12.3f %8s %12s %11.1f %6zu  %s\n", name, n, "-", fast_median,
                    "-", "-", static_cast<double>(fast_peak) / 1024.0, fast.outcome.merges,
                    hand_over_text(fast.outcome).c_str());
        return fast_median;
    }
    const double heap_median = median(heap_ms);
    std::printf("%-12s %6zu %12.3f %12.3f %8.2f %12.1f %11.1f %6zu  %s%s\n", name, n, heap_median,
                fast_median, heap_median / fast_median, static_cast<double>(heap_peak) / 1024.0,
                static_cast<double>(fast_peak) / 1024.0, fast.outcome.merges,
                hand_over_text(fast.outcome).c_str(),
                same_bits(heap.outcome, fast.outcome) ? "" : "  DIFFERENT BITS");
    return fast_median;
}

// Every scene of a JSON lines file (CityPersons), each search over all of them in turn, three
// times; the median totals, and the scenes the fast search handed to the heap search.
void real_scenes(const std::string& path) {
    const auto scenes = kavrelin::testing::read_scene_lines(path);
    if (!scenes) {
        std::printf(
            "\nreal scenes: '%s' not readable, skipped (give a path or set KAVRELIN_DATA)\n",
            path.c_str());
        return;
    }
    std::vector<double> heap_total;
    std::vector<double> fast_total;
    std::size_t handed_over = 0;
    std::size_t heap_merges_handed_over = 0;
    std::size_t fast_merges_before = 0;
    std::size_t merges = 0;
    std::size_t different = 0;
    std::size_t boxes = 0;
    for (int pass = 0; pass < 3; ++pass) {
        double heap_ms = 0.0;
        double fast_ms = 0.0;
        for (const auto& line : *scenes) {
            const Call heap = run(Path::heap, line.boxes, line.width, line.height);
            const Call fast = run(Path::fast, line.boxes, line.width, line.height);
            heap_ms += heap.ms;
            fast_ms += fast.ms;
            if (pass > 0) continue;
            boxes += line.boxes.size();
            merges += heap.outcome.merges;
            if (!same_bits(heap.outcome, fast.outcome)) ++different;
            if (fast.outcome.hand_over != HandOver::none) {
                ++handed_over;
                heap_merges_handed_over += fast.outcome.merges;
                fast_merges_before += fast.outcome.fast_merges;
            }
        }
        heap_total.push_back(heap_ms);
        fast_total.push_back(fast_ms);
    }
    const double heap_ms = median(heap_total);
    const double fast_ms = median(fast_total);
    std::printf("\nreal scenes: %zu from %s, %zu boxes, %zu merges\n", scenes->size(), path.c_str(),
                boxes, merges);
    std::printf("  engine time in all: heap search %.1f ms, fast search %.1f ms, ratio %.2f\n",
                heap_ms, fast_ms, heap_ms / fast_ms);
    std::printf(
        "  handed to the heap search: %zu scenes, whose %zu merges the heap search made "
        "(after %zu by the fast search); scenes with different bits: %zu\n",
        handed_over, heap_merges_handed_over, fast_merges_before, different);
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
    const std::size_t max_boxes = argc > 1 ? std::stoul(argv[1]) : 10000;
    std::string real_path;
    if (argc > 2) {
        real_path = argv[2];
    } else if (const char* data = std::getenv("KAVRELIN_DATA"); data != nullptr && *data != '\0') {
        real_path = std::string(data) + "/citypersons-scenes.jsonl";
    }
    std::printf(
        "the heap search against the fast search (ms are medians, peak is working memory)\n");
    std::printf("%-12s %6s %12s %12s %8s %12s %11s %6s  %s\n", "scene", "boxes", "heap ms",
                "fast ms", "ratio", "heap KiB", "fast KiB", "merges", "hand-over");
    for (std::size_t n : {10u, 100u, 1000u}) {
        if (n > max_boxes) break;
        (void)compare("image", scene(n, 1920.0f, 1080.0f, 12345), true);
    }
    // People over 1100 x 900, so that every pair may merge. From a few thousand boxes on, one
    // cluster grows so large that float32 rounds away the differences between some costs at the
    // top of the search, and the fast search hands the call to the heap search.
    for (std::size_t n : {500u, 1000u, 2000u, 3000u, 5000u}) {
        if (n > max_boxes) break;
        (void)compare("crowd", scene(n, 1100.0f, 900.0f, 12345), true);
    }
    // People at one density, 2,000 over 2,700 x 2,700: the region grows with n. The heap search
    // needs gigabytes at 10,000 boxes, so the fast search runs alone there.
    double spread_2000_ms = 0.0;
    for (std::size_t n : {2000u, 5000u, 10000u}) {
        if (n > max_boxes) break;
        const auto side = static_cast<float>(2700.0 * std::sqrt(static_cast<double>(n) / 2000.0));
        const double ms = compare("spread", scene(n, side, side, 12345), n <= 5000);
        if (n == 2000) spread_2000_ms = ms;
        if (n == 10000) {
            std::printf("%-12s fast search time at 10,000 / at 2,000 boxes: %.1f (n^2 gives 25)\n",
                        "", ms / spread_2000_ms);
        }
    }
    if (max_boxes >= 1000) {
        (void)compare("equal grid", equal_grid(20, 20), true);
        (void)compare("duplicates", std::vector<BBox>(1000, BBox{400.0f, 300.0f, 480.0f, 500.0f}),
                      true);
    }
    if (real_path.empty()) {
        std::printf(
            "\nreal scenes: skipped (give a CityPersons JSON lines file as the second argument, "
            "or set KAVRELIN_DATA)\n");
    } else {
        real_scenes(real_path);
    }
    consolidation_worst_case(max_boxes);
}

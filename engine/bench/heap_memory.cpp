// Peak memory of one heap merge search, for scripts/bench_heap_memory.py, which builds this file
// against two versions of the engine and runs each build in a process of its own.
//
//   heap_memory KIND N    KIND: "identical" (N equal boxes: every pair ties at every step),
//                         "crowd" (N boxes at random in a 1920 x 1080 image, every fifth one a
//                         copy of an earlier one) or "mergeable" (N people of plausible sizes at
//                         random over 1100 x 900, so that every pair can merge)
//
// Prints one line: the peak resident set size before and after the search (KiB), its time, the
// merges, the chosen score's bits and a hash of the chosen crops' bits, so that the two builds can
// be seen to give the same result.
#include <sys/resource.h>

#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kavrelin.hpp"
#include "merge_search.hpp"

namespace {

long peak_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

std::vector<kavrelin::BBox> make_boxes(const char* kind, std::uint32_t n) {
    std::vector<kavrelin::BBox> boxes;
    boxes.reserve(n);
    std::uint32_t state = 12345;
    auto next = [&state](std::uint32_t bound) {
        state = state * 1664525u + 1013904223u;
        return static_cast<float>((state >> 8) % bound);
    };
    for (std::uint32_t i = 0; i < n; ++i) {
        if (std::strcmp(kind, "identical") == 0) {
            boxes.push_back({100, 100, 160, 260});
        } else if (std::strcmp(kind, "mergeable") == 0) {
            const float w = 20 + next(100);
            const float x = next(static_cast<std::uint32_t>(1100 - w));
            const float y = next(static_cast<std::uint32_t>(900 - 2.5f * w));
            boxes.push_back({x, y, x + w, y + 2.5f * w});
        } else if (i % 5 == 4) {
            boxes.push_back(boxes[static_cast<std::size_t>(next(i))]);
        } else {
            const float x = next(1860);
            const float y = next(900);
            boxes.push_back({x, y, x + 20 + next(40), y + 60 + next(120)});
        }
    }
    return boxes;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s identical|crowd|mergeable N\n", argv[0]);
        return 2;
    }
    const auto n = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
    const std::vector<kavrelin::BBox> boxes = make_boxes(argv[1], n);
    const long before = peak_kib();
    const kavrelin::KavrelinEngine engine(1280, 30);
    const auto start = std::chrono::steady_clock::now();
    const auto outcome = kavrelin::detail::heap_merge_search(engine, boxes, 1920, 1080, {});
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
    const long after = peak_kib();
    std::uint64_t hash = 14695981039346656037ull;  // FNV-1a over the crops' bytes
    for (const kavrelin::BBox& crop : outcome.best.crops) {
        unsigned char bytes[sizeof crop];
        std::memcpy(bytes, &crop, sizeof crop);
        for (const unsigned char b : bytes) hash = (hash ^ b) * 1099511628211ull;
    }
    std::printf(
        "peak_before_kib=%ld peak_kib=%ld seconds=%.2f merges=%zu score_bits=%08x "
        "crops_hash=%016llx\n",
        before, after, seconds.count(), outcome.merges,
        std::bit_cast<std::uint32_t>(outcome.best.score), static_cast<unsigned long long>(hash));
    return 0;
}

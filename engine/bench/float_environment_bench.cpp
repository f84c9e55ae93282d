// What holding the engine's float environment costs a call, side by side on the real CityPersons
// scenes: cluster_and_crop as it is, the same work without the guards (the merge search and the
// consolidation called directly), and the guards alone, as a call holds them (one in
// cluster_and_crop, one in merge_overlapping_crops), also with the environment saved and loaded by
// fegetenv/feholdexcept/fesetenv instead.
// Run: cmake --preset bench && cmake --build --preset bench &&
//      build/bench/kavrelin_float_environment_bench [citypersons-scenes.jsonl] [rounds]
// (without an argument the scenes are read from $KAVRELIN_DATA, else ../shared/data).
#include <algorithm>
#include <cfenv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "float_environment.hpp"
#include "float_modes.hpp"
#include "kavrelin.hpp"
#include "merge_search.hpp"
#include "overlap_consolidation.hpp"
#include "scene_lines.hpp"

namespace {

using kavrelin::BBox;
using kavrelin::testing::SceneLine;
using Clock = std::chrono::steady_clock;

// Keeps the compiler from dropping work whose result nobody reads.
std::size_t g_sink = 0;

double ns_since(Clock::time_point start, std::size_t calls) {
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
           static_cast<double>(calls);
}

// Nanoseconds per scene of each way, one pass over all scenes each.
double guarded_calls(const std::vector<SceneLine>& scenes, const kavrelin::KavrelinEngine& engine,
                     const kavrelin::Config& cfg) {
    const auto start = Clock::now();
    for (const SceneLine& s : scenes) {
        g_sink += engine.cluster_and_crop(s.boxes, s.width, s.height, cfg).size();
    }
    return ns_since(start, scenes.size());
}

double unguarded_calls(const std::vector<SceneLine>& scenes, const kavrelin::KavrelinEngine& engine,
                       const kavrelin::Config& cfg) {
    const auto start = Clock::now();
    for (const SceneLine& s : scenes) {
        if (s.boxes.empty()) continue;
        const kavrelin::detail::SearchOutcome outcome =
            kavrelin::detail::fast_merge_search(engine, s.boxes, s.width, s.height, cfg);
        g_sink +=
            kavrelin::detail::consolidate_crops(engine, outcome.best.crops, s.width, s.height, cfg)
                .size();
    }
    return ns_since(start, scenes.size());
}

// The two nested guards of one call, many times over.
double guards_alone(std::size_t times) {
    const auto start = Clock::now();
    for (std::size_t i = 0; i < times; ++i) {
        const kavrelin::FloatEnvironmentGuard outer;
        const kavrelin::FloatEnvironmentGuard inner;
        g_sink += kavrelin::pinned(i);
    }
    return ns_since(start, times);
}

// The same two, by the standard calls.
double cfenv_guards_alone(std::size_t times) {
    const auto start = Clock::now();
    for (std::size_t i = 0; i < times; ++i) {
        std::fenv_t outer;
        std::fenv_t held;
        std::fegetenv(&outer);
        std::feholdexcept(&held);
        std::fesetround(FE_TONEAREST);
        std::fenv_t inner;
        std::fegetenv(&inner);
        std::feholdexcept(&held);
        std::fesetround(FE_TONEAREST);
        g_sink += kavrelin::pinned(i);
        std::fesetenv(&inner);
        std::fesetenv(&outer);
    }
    return ns_since(start, times);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Row {
    const char* what;
    std::vector<double> ns;
};

}  // namespace

int main(int argc, char** argv) {
    std::string path;
    if (argc > 1) {
        path = argv[1];
    } else if (const char* data = std::getenv("KAVRELIN_DATA"); data != nullptr && *data != '\0') {
        path = std::string(data) + "/citypersons-scenes.jsonl";
    } else {
        path = "../shared/data/citypersons-scenes.jsonl";
    }
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 15;
    const auto scenes = kavrelin::testing::read_scene_lines(path);
    if (!scenes || scenes->empty()) {
        std::fprintf(stderr, "%s: no scenes (give the CityPersons file as the argument)\n",
                     path.c_str());
        return 1;
    }
    const kavrelin::KavrelinEngine engine(1280, 30);
    const kavrelin::Config cfg;
    constexpr std::size_t kGuardTimes = 1000000;

    // Every way in each round, so that a slower phase of the machine meets all of them alike.
    Row call{"cluster_and_crop (guarded)", {}};
    Row bare{"the same work, no guard", {}};
    Row guards{"its two guards alone", {}};
    Row guards_flushing{"its two guards, caller flushing to zero", {}};
    Row cfenv{"two guards by fegetenv/fesetenv", {}};
    for (int r = 0; r < rounds; ++r) {
        call.ns.push_back(guarded_calls(*scenes, engine, cfg));
        bare.ns.push_back(unguarded_calls(*scenes, engine, cfg));
        guards.ns.push_back(guards_alone(kGuardTimes));
        {
            using kavrelin::testing::FloatMode;
            const kavrelin::testing::InFloatMode flushing(FloatMode::flush_to_zero);
            guards_flushing.ns.push_back(flushing.engaged() ? guards_alone(kGuardTimes) : 0.0);
        }
        cfenv.ns.push_back(cfenv_guards_alone(kGuardTimes));
    }

    const double call_ns = median(call.ns);
    std::printf("%zu CityPersons scenes, %d rounds, medians of the rounds per scene:\n",
                scenes->size(), rounds);
    for (const Row* row : {&call, &bare, &guards, &guards_flushing, &cfenv}) {
        const double ns = median(row->ns);
        std::printf("  %-42s %10.1f ns  %7.3f%% of the call\n", row->what, ns,
                    100.0 * ns / call_ns);
    }
    std::printf("  guarded / unguarded call: %.4f\n", call_ns / median(bare.ns));
    return g_sink == 0 ? 1 : 0;
}

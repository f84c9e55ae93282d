// The fast merge search against the heap search: the same merges step by step as far as the fast
// search makes them itself, the same chosen grouping, bit for bit (crops and score), and the same
// number of merges, on generated scenes of every kind, tie-heavy ones included, and on the real
// annotated scenes when they are on this machine.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "bit_equality.hpp"
#include "kavrelin.hpp"
#include "merge_search.hpp"
#include "scene_lines.hpp"

namespace kavrelin {
namespace {

using detail::HandOver;
using detail::SearchOutcome;
using testing::same_bits;
using testing::same_boxes;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

struct Scene {
    std::vector<BBox> boxes;
    Config cfg;
    std::int32_t max_crop_size = 1280;
    std::int32_t padding = 30;
    std::int32_t img_w = 1920;
    std::int32_t img_h = 1080;
};

// A fixed LCG, so that every platform makes the same scenes.
struct Maker {
    std::uint32_t state;

    std::uint32_t next(std::uint32_t bound) {
        state = state * 1664525u + 1013904223u;
        return (state >> 8) % bound;
    }
    float integer(std::uint32_t bound) { return static_cast<float>(next(bound)); }
    float eighths(std::uint32_t bound) { return static_cast<float>(next(bound * 8)) / 8.0f; }
    float odd_value() {
        static constexpr float kOdd[] = {kNaN,
                                         kInf,
                                         -kInf,
                                         -0.0f,
                                         0.0f,
                                         std::numeric_limits<float>::denorm_min(),
                                         std::numeric_limits<float>::max(),
                                         16777217.0f,
                                         -3.5f};
        return kOdd[next(std::size(kOdd))];
    }
};

// The kinds of scene: the first two are almost free of ties, the others are full of them.
enum class Kind : std::uint8_t {
    fractional,
    odd_values,
    integer_grid,
    duplicates,
    points,
    equal_grid
};
constexpr Kind kKinds[] = {Kind::fractional, Kind::odd_values, Kind::integer_grid,
                           Kind::duplicates, Kind::points,     Kind::equal_grid};

Scene make_scene(Maker& make, Kind kind) {
    Scene s;
    const std::uint32_t n = 1 + make.next(kind == Kind::equal_grid ? 30 : 70);
    for (std::uint32_t i = 0; i < n; ++i) {
        switch (kind) {
            case Kind::fractional:
            case Kind::odd_values: {
                const float x = make.eighths(1900);
                const float y = make.eighths(1000);
                // Some inverted and zero-size boxes: widths from -20 up.
                BBox box{x, y, x + make.eighths(300) - 20, y + make.eighths(500) - 20};
                if (kind == Kind::odd_values && make.next(6) == 0) {
                    float* edges[] = {&box.x1, &box.y1, &box.x2, &box.y2};
                    *edges[make.next(4)] = make.odd_value();
                }
                s.boxes.push_back(box);
                break;
            }
            case Kind::integer_grid: {
                const float x = make.integer(20) * 50;
                const float y = make.integer(10) * 50;
                s.boxes.push_back({x, y, x + make.integer(3) * 50, y + make.integer(4) * 50});
                break;
            }
            case Kind::duplicates: {
                if (i > 0 && make.next(3) != 0) {
                    s.boxes.push_back(s.boxes[make.next(i)]);
                } else {
                    const float x = make.integer(1800);
                    const float y = make.integer(900);
                    s.boxes.push_back(
                        {x, y, x + 40 + make.integer(80), y + 100 + make.integer(200)});
                }
                break;
            }
            case Kind::points: {
                const float x = make.integer(8) * 100;
                const float y = make.integer(4) * 100;
                const float size = make.next(2) == 0 ? 0.0f : 60.0f;
                s.boxes.push_back({x, y, x + size, y + size});
                break;
            }
            case Kind::equal_grid: {
                const float x = static_cast<float>(i % 6) * 120;
                const float y = static_cast<float>(i / 6) * 260;
                s.boxes.push_back({x, y, x + 80, y + 200});
                break;
            }
        }
    }
    // Mostly the defaults; sometimes other weights, limits and paddings, odd ones included.
    switch (make.next(8)) {
        case 0:
            s.cfg.w_diou = make.integer(30) / 2;
            s.cfg.w_expansion = make.integer(20) / 2 - 2;
            s.cfg.crop_count_penalty = make.integer(200);
            break;
        case 1:
            s.cfg.w_diou = make.odd_value();
            s.cfg.w_expansion = make.odd_value();
            break;
        case 2: {
            static constexpr std::int32_t kLimits[] = {
                0, -1, 1, 50, 300, 1 << 30, std::numeric_limits<std::int32_t>::max()};
            s.max_crop_size = kLimits[make.next(std::size(kLimits))];
            break;
        }
        case 3:
            s.padding = static_cast<std::int32_t>(make.next(200)) - 50;
            s.cfg.enable_aspect_ratio_fix = make.next(2) == 0;
            s.cfg.target_aspect_ratio = make.integer(4) / 2;
            break;
        default: break;
    }
    return s;
}

SearchOutcome heap(const Scene& s, detail::MergeTrace* trace = nullptr) {
    return detail::heap_merge_search(KavrelinEngine(s.max_crop_size, s.padding), s.boxes, s.img_w,
                                     s.img_h, s.cfg, trace);
}

SearchOutcome fast(const Scene& s, std::uint64_t budget_percent = 100,
                   detail::MergeTrace* trace = nullptr) {
    return detail::fast_merge_search(KavrelinEngine(s.max_crop_size, s.padding), s.boxes, s.img_w,
                                     s.img_h, s.cfg, budget_percent, trace);
}

::testing::AssertionResult same_outcome(const SearchOutcome& got, const SearchOutcome& expected) {
    if (got.merges != expected.merges) {
        return ::testing::AssertionFailure()
               << got.merges << " merges, the heap search makes " << expected.merges;
    }
    if (auto score = same_bits(got.best.score, expected.best.score); !score) return score;
    return same_boxes(got.best.crops, expected.best.crops);
}

// Every merge the fast search made itself is the heap search's merge at the same step: the same
// survivor, the same absorbed cluster and the same cost bits. After a hand-over the result is the
// heap search's own, so only this shows that the fast search's choices before it were right.
::testing::AssertionResult same_steps(const detail::MergeTrace& fast_steps,
                                      const SearchOutcome& got,
                                      const detail::MergeTrace& heap_steps) {
    if (fast_steps.size() != got.fast_merges) {
        return ::testing::AssertionFailure() << fast_steps.size() << " traced merges, "
                                             << got.fast_merges << " made by the fast search";
    }
    if (got.hand_over == HandOver::none ? fast_steps.size() != heap_steps.size()
                                        : fast_steps.size() > heap_steps.size()) {
        return ::testing::AssertionFailure() << fast_steps.size() << " fast merges against "
                                             << heap_steps.size() << " of the heap search";
    }
    for (std::size_t k = 0; k < fast_steps.size(); ++k) {
        const detail::MergeStep& mine = fast_steps[k];
        const detail::MergeStep& theirs = heap_steps[k];
        if (mine.survivor != theirs.survivor || mine.absorbed != theirs.absorbed) {
            return ::testing::AssertionFailure()
                   << "merge " << k + 1 << ": " << mine.absorbed << " into " << mine.survivor
                   << ", the heap search merges " << theirs.absorbed << " into " << theirs.survivor;
        }
        if (auto cost = same_bits(mine.cost, theirs.cost); !cost) {
            return cost << " (the cost of merge " << k + 1 << ")";
        }
    }
    return ::testing::AssertionSuccess();
}

// Both searches on one scene: the same merges as far as the fast search makes them, and the same
// chosen grouping. The fast search's outcome is handed back for the callers' counts.
::testing::AssertionResult same_search(const Scene& s, std::uint64_t budget_percent = 100,
                                       SearchOutcome* fast_outcome = nullptr) {
    detail::MergeTrace heap_steps;
    detail::MergeTrace fast_steps;
    const SearchOutcome expected = heap(s, &heap_steps);
    const SearchOutcome got = fast(s, budget_percent, &fast_steps);
    if (fast_outcome != nullptr) *fast_outcome = got;
    if (heap_steps.size() != expected.merges) {
        return ::testing::AssertionFailure()
               << heap_steps.size() << " traced heap merges of " << expected.merges;
    }
    if (auto steps = same_steps(fast_steps, got, heap_steps); !steps) return steps;
    return same_outcome(got, expected);
}

struct Tally {
    std::size_t finished = 0;
    std::size_t shared_cost = 0;
    std::size_t over_budget = 0;
    std::size_t merges = 0;
    std::size_t checked_before_hand_over = 0;  // handed over after merges of its own
};

void count(Tally& tally, const SearchOutcome& outcome) {
    switch (outcome.hand_over) {
        case HandOver::none: ++tally.finished; break;
        case HandOver::shared_cost: ++tally.shared_cost; break;
        case HandOver::over_budget: ++tally.over_budget; break;
    }
    tally.merges += outcome.merges;
    if (outcome.hand_over != HandOver::none && outcome.fast_merges > 0) {
        ++tally.checked_before_hand_over;
    }
}

const char* name_of(Kind kind) {
    static constexpr const char* kNames[] = {"fractional", "odd values", "integer grid",
                                             "duplicates", "points",     "equal grid"};
    return kNames[static_cast<std::size_t>(kind)];
}

TEST(MergeSearchPaths, SameBitsOnGeneratedScenes) {
    Maker make{7};
    Tally almost_tie_free;
    Tally tie_heavy;
    for (int round = 0; round < 700; ++round) {
        for (const Kind kind : kKinds) {
            const Scene scene = make_scene(make, kind);
            SearchOutcome got;
            ASSERT_TRUE(same_search(scene, 100, &got))
                << name_of(kind) << " scene, round " << round;
            count(kind == Kind::fractional || kind == Kind::odd_values ? almost_tie_free
                                                                       : tie_heavy,
                  got);
        }
    }
    // Both ways through the fast search must have been taken many times: finishing on its own,
    // and handing over at a shared lowest cost.
    EXPECT_GT(almost_tie_free.finished, 1250u);
    EXPECT_GT(almost_tie_free.merges, 20000u);
    EXPECT_GT(tie_heavy.shared_cost, 1000u);
    EXPECT_GT(tie_heavy.finished, 100u);
    // Many hand-overs come after merges of the fast search's own, which only the step by step
    // comparison checks.
    EXPECT_GT(tie_heavy.checked_before_hand_over, 300u);
}

// The heap search makes the same merges whether it stores its candidates in 8 bytes or in 16
// (the form of calls of 32,768 boxes or more), ties included: the heap's order is that of the
// costs alone.
TEST(MergeSearchPaths, HeapEntryFormsMakeTheSameMerges) {
    Maker make{11};
    for (int round = 0; round < 150; ++round) {
        for (const Kind kind : kKinds) {
            const Scene s = make_scene(make, kind);
            const KavrelinEngine engine(s.max_crop_size, s.padding);
            detail::MergeTrace compact_steps;
            detail::MergeTrace full_steps;
            const SearchOutcome compact =
                detail::heap_merge_search(engine, s.boxes, s.img_w, s.img_h, s.cfg, &compact_steps,
                                          detail::HeapEntries::smallest);
            const SearchOutcome full =
                detail::heap_merge_search(engine, s.boxes, s.img_w, s.img_h, s.cfg, &full_steps,
                                          detail::HeapEntries::full);
            ASSERT_EQ(compact_steps.size(), full_steps.size())
                << name_of(kind) << ", round " << round;
            for (std::size_t k = 0; k < full_steps.size(); ++k) {
                const detail::MergeStep& small = compact_steps[k];
                const detail::MergeStep& large = full_steps[k];
                ASSERT_EQ(small.survivor, large.survivor) << "merge " << k + 1;
                ASSERT_EQ(small.absorbed, large.absorbed) << "merge " << k + 1;
                ASSERT_TRUE(same_bits(small.cost, large.cost)) << "merge " << k + 1;
            }
            ASSERT_TRUE(same_outcome(compact, full)) << name_of(kind) << ", round " << round;
        }
    }
}

// The cached crop windows and areas give score_layout's score: the fast search sums the areas in
// ascending cluster index as the heap search (score_layout) does, and float32 sums of many
// fractional areas depend on their order. Consolidation is left out, so the scores are those of
// the chosen groupings themselves.
TEST(MergeSearchPaths, CachedScoreIsScoreLayouts) {
    Maker make{11};
    std::size_t different_sums = 0;
    for (int round = 0; round < 300; ++round) {
        Scene scene;
        scene.img_w = 1 << 20;
        scene.img_h = 1 << 20;
        scene.padding = static_cast<std::int32_t>(make.next(7));
        for (int i = 0; i < 40; ++i) {
            const float x = make.eighths(60000) + 0.3f;
            const float y = make.eighths(60000);
            scene.boxes.push_back({x, y, x + make.eighths(400) + 0.1f, y + make.eighths(900)});
        }
        const SearchOutcome expected = heap(scene);
        const SearchOutcome got = fast(scene);
        ASSERT_EQ(got.hand_over, HandOver::none);
        ASSERT_TRUE(same_bits(got.best.score, expected.best.score)) << "round " << round;
        ASSERT_TRUE(same_boxes(got.best.crops, expected.best.crops)) << "round " << round;
        // The areas summed the other way round differ: order matters in these scenes.
        float forward = 0.0f;
        float backward = 0.0f;
        for (std::size_t k = 0; k < got.best.crops.size(); ++k) {
            forward = forward + got.best.crops[k].area();
            backward = backward + got.best.crops[got.best.crops.size() - 1 - k].area();
        }
        if (testing::bits(forward) != testing::bits(backward)) {
            ++different_sums;
        }
    }
    EXPECT_GT(different_sums, 100u);
}

struct HandOverCase {
    std::string name;
    Scene scene;
    HandOver hand_over;
    std::uint64_t budget_percent = 100;
};

void PrintTo(const HandOverCase& c, std::ostream* os) { *os << c.name; }

Scene with_weights(std::vector<BBox> boxes, float w_diou, float w_expansion) {
    Scene s;
    s.boxes = std::move(boxes);
    s.cfg.w_diou = w_diou;
    s.cfg.w_expansion = w_expansion;
    return s;
}

// A row of people, each nearer its right neighbour than its left one: the merges start at the
// right end, and each takes the cheapest partner of the row to its left, which is rescanned.
Scene narrowing_row() {
    Scene s;
    float x = 0;
    for (int i = 0; i < 30; ++i) {
        s.boxes.push_back({x, 100, x + 30, 300});
        x += 80 - static_cast<float>(i) * 1.5f;
    }
    return s;
}

class MergeSearchHandOver : public ::testing::TestWithParam<HandOverCase> {};

TEST_P(MergeSearchHandOver, HandsOverAndKeepsTheBits) {
    const HandOverCase& c = GetParam();
    SearchOutcome got;
    EXPECT_TRUE(same_search(c.scene, c.budget_percent, &got));
    EXPECT_EQ(got.hand_over, c.hand_over);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, MergeSearchHandOver,
    ::testing::Values(
        // Two pairs of identical boxes, far apart: both cost -5 at the first step.
        HandOverCase{"TwoEqualPairs",
                     with_weights({{0, 0, 100, 200}, {0, 0, 100, 200}, {1500, 0, 1600, 200},
                                   {1500, 0, 1600, 200}},
                                  10, 5),
                     HandOver::shared_cost},
        // Three identical boxes: one row holds two pairs of the same cost.
        HandOverCase{"OneRowTwoPairs", with_weights({{0, 0, 10, 10}, {0, 0, 10, 10}, {0, 0, 10, 10}}, 10, 5),
                     HandOver::shared_cost},
        // With w_diou = -0 and w_expansion = 0, the overlapping pair costs -0 and the other +0:
        // equal as the heap compares them.
        HandOverCase{"MinusZeroEqualsPlusZero",
                     with_weights({{0, 0, 100, 100}, {50, 0, 150, 100}, {900, 0, 1000, 100},
                                   {1100, 0, 1200, 100}},
                                  -0.0f, 0.0f),
                     HandOver::shared_cost},
        // A tie that only arises after a merge: 0+1 costs least, then the merged cluster is as
        // cheap to join with 2 as with 3, placed symmetrically about it.
        HandOverCase{"TieAfterAMerge",
                     with_weights({{400, 0, 500, 200}, {400, 0, 500, 200}, {200, 0, 300, 200},
                                   {600, 0, 700, 200}},
                                  10, 5),
                     HandOver::shared_cost},
        // 2 and 3 merge first into the mirror image of 1 about 0, of the same area: the merged
        // cluster then costs exactly what 0's older cheapest partner, 1, costs.
        HandOverCase{"TieWithAnOlderPair",
                     with_weights({{400, 0, 500, 200}, {200, 0, 300, 200}, {600, 0, 650, 200},
                                   {650, 0, 700, 200}},
                                  10, 5),
                     HandOver::shared_cost},
        // 0 is as cheap to join with 1 as with its mirror image 2; the identical 3 and 4, too
        // far from 0 to merge with it, merge first. The tie in 0's row survives that merge.
        HandOverCase{"TieOutlivesAMerge",
                     with_weights({{400, 0, 500, 200}, {200, 0, 300, 200}, {600, 0, 700, 200},
                                   {1700, 0, 1800, 200}, {1700, 0, 1800, 200}},
                                  10, 5),
                     HandOver::shared_cost},
        // No tie and a generous budget: the fast search makes every merge itself.
        HandOverCase{"NoTie", narrowing_row(), HandOver::none},
        // The same row with no rescans allowed.
        HandOverCase{"NoRescanAllowed", narrowing_row(), HandOver::over_budget, 0}),
    [](const ::testing::TestParamInfo<HandOverCase>& param) { return param.param.name; });
// clang-format on

// Pairs that the starting sweep over x1 must not skip: each scene holds one pair that can merge,
// among enough loners (rows of boxes 2,000 pixels apart in y) for the sweep to be used: more than
// the 32 boxes up to which the search pairs all with all.
struct SweepCase {
    std::string name;
    std::vector<BBox> pair;
    std::int32_t max_crop_size = 1280;
};

void PrintTo(const SweepCase& c, std::ostream* os) { *os << c.name; }

class MergeSearchSweep : public ::testing::TestWithParam<SweepCase> {};

TEST_P(MergeSearchSweep, KeepsEveryPairThatFits) {
    Scene scene;
    scene.max_crop_size = GetParam().max_crop_size;
    scene.boxes = GetParam().pair;
    for (int i = 0; i < 40; ++i) {
        const auto y = static_cast<float>(2000 * (i + 1));
        scene.boxes.push_back(
            {static_cast<float>(i * 90), y, static_cast<float>(i * 90 + 60), y + 150});
    }
    SearchOutcome got;
    EXPECT_TRUE(same_search(scene, 100, &got));
    EXPECT_EQ(got.merges, 1u);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, MergeSearchSweep,
    ::testing::Values(
        // An inverted box whose x1 lies far right of the other box but whose x2 lies inside it:
        // the union is the other box.
        SweepCase{"InvertedReachingBack", {{0, 0, 100, 100}, {1400, 0, 50, 100}}},
        // x1 lies exactly max_crop_size further right, and a union exactly that wide fits.
        SweepCase{"ZeroWidthAtTheLimit", {{0, 0, 100, 100}, {1280, 0, 1280, 100}}},
        SweepCase{"ZeroWidthAtTheLimitFractional", {{0.5f, 0, 10, 10}, {50.5f, 0, 50.5f, 10}}, 50},
        // Two points at the same place under a limit of 0.
        SweepCase{"PointsUnderZeroLimit", {{7, 7, 7, 7}, {7, 7, 7, 7}}, 0},
        // -0 and +0 are the same x1.
        SweepCase{"SignedZeroEdges", {{-0.0f, 0, 100, 100}, {0.0f, 0, 100, 100}}},
        // Negative coordinates.
        SweepCase{"NegativeCoordinates", {{-1300, 0, -1200, 100}, {-100, 0, -20, 100}}}),
    [](const ::testing::TestParamInfo<SweepCase>& param) { return param.param.name; });
// clang-format on

// Real annotated scenes: the fast search gives the heap search's bits on every one.
TEST(MergeSearchPaths, SameBitsOnRealScenes) {
    const std::string folder = testing::data_folder();
    std::size_t files = 0;
    for (const char* name : {"citypersons-scenes.jsonl", "tud-frames.jsonl"}) {
        const auto scenes = testing::read_scene_lines(folder + "/" + name);
        if (!scenes) continue;
        ++files;
        for (std::size_t i = 0; i < scenes->size(); ++i) {
            const testing::SceneLine& line = (*scenes)[i];
            Scene scene;
            scene.boxes = line.boxes;
            scene.img_w = line.width;
            scene.img_h = line.height;
            ASSERT_TRUE(same_search(scene)) << name << " line " << i + 1;
        }
    }
    if (files == 0) GTEST_SKIP() << "no real scenes in '" << folder << "' (set KAVRELIN_DATA)";
}

}  // namespace
}  // namespace kavrelin

// Coverage-guided fuzzing of cluster_and_crop (libFuzzer). Any input decodes to a call, and the
// target aborts when a result breaks what must hold for every input:
//   - the fast merge search and the heap search choose the same grouping, bit for bit, after the
//     same number of merges, and cluster_and_crop returns that grouping's consolidated crops;
//   - every merge that the fast search makes itself is the heap search's merge at the same step
//     (survivor, absorbed cluster and the cost's bits), also when it hands over later: the heap
//     search's result alone would then hide a wrong choice before the hand-over;
//   - the result is empty exactly when there are no person boxes, and has at most one crop each;
//   - a second call with the same arguments gives the same bits;
//   - a crop is wider (taller) than max_crop_size only where one person box is, and is then
//     exactly that box's crop window.
// Run under AddressSanitizer and UndefinedBehaviorSanitizer, it also catches memory errors and
// undefined behaviour. Input format, every value preceded by a tag byte (see read_float):
//   img_w img_h max_crop_size padding | w_diou w_expansion crop_count_penalty nms_threshold
//   target_aspect_ratio | fix byte | person boxes, up to kMaxBoxes, each a kind byte and then
//   its values (see read_boxes): four floats, a copy of an earlier box, a row of equal boxes on
//   a grid, or integer coordinates. The last three make the equal costs that only the heap search
//   may decide.
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "kavrelin.hpp"
#include "merge_search.hpp"

namespace {

using kavrelin::BBox;

constexpr std::size_t kMaxBoxes = 300;

class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    [[nodiscard]] bool empty() const { return pos_ >= size_; }

    // Past the end every byte reads as 0, so every input decodes completely.
    std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }

    template <typename T>
    T raw() {
        std::uint8_t bytes[sizeof(T)] = {};
        for (std::uint8_t& b : bytes) b = byte();
        T value;
        std::memcpy(&value, bytes, sizeof(T));
        return value;
    }

    // Special values, small integral coordinates, eighths, or any bit pattern at all.
    float read_float() {
        // clang-format off
        static constexpr float kSpecial[] = {
            0.0f, -0.0f, 1.0f, -1.0f, 0.5f, 1e-6f, 0.3f, 10.0f, 1280.0f,
            std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
            -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::max(),
            -std::numeric_limits<float>::max(), std::numeric_limits<float>::min(),
            std::numeric_limits<float>::denorm_min(), 16777217.0f, 1e30f};
        // clang-format on
        switch (byte() % 4) {
            case 0: return kSpecial[byte() % std::size(kSpecial)];
            case 1: return static_cast<float>(raw<std::int16_t>());
            case 2: return static_cast<float>(raw<std::int16_t>()) / 8.0f;
            default: return std::bit_cast<float>(raw<std::uint32_t>());
        }
    }

    std::int32_t read_int() {
        // clang-format off
        static constexpr std::int32_t kSpecial[] = {0, 1, -1, 30, 1280, 1 << 30,
                                                    std::numeric_limits<std::int32_t>::max(),
                                                    std::numeric_limits<std::int32_t>::min()};
        // clang-format on
        switch (byte() % 3) {
            case 0: return kSpecial[byte() % std::size(kSpecial)];
            case 1: return raw<std::int16_t>();
            default: return raw<std::int32_t>();
        }
    }

    // Appends one box, or a row of equal boxes.
    void read_boxes(std::vector<BBox>& boxes) {
        switch (byte() % 4) {
            case 0: {
                const float x1 = read_float();
                const float y1 = read_float();
                const float x2 = read_float();
                const float y2 = read_float();
                boxes.push_back({x1, y1, x2, y2});
                break;
            }
            case 1: {
                const BBox copied = boxes.empty() ? BBox{} : boxes[byte() % boxes.size()];
                boxes.push_back(copied);
                break;
            }
            case 2: {
                // A row of 1 to 8 equal boxes in 64-pixel cells, 0 to 3 half cells in size (so
                // some of zero size).
                const std::uint8_t col = byte() % 16;
                const auto y = static_cast<float>(byte() % 16 * 64);
                const auto w = static_cast<float>(byte() % 4 * 32);
                const auto h = static_cast<float>(byte() % 4 * 32);
                const int run = byte() % 8 + 1;
                for (int k = 0; k < run && boxes.size() < kMaxBoxes; ++k) {
                    const auto x = static_cast<float>((col + k) * 64);
                    boxes.push_back({x, y, x + w, y + h});
                }
                break;
            }
            default: {
                // Integer coordinates; a negative size inverts the box.
                const auto x = static_cast<float>(raw<std::int16_t>());
                const auto y = static_cast<float>(raw<std::int16_t>());
                const auto w = static_cast<float>(raw<std::int8_t>());
                const auto h = static_cast<float>(raw<std::int8_t>());
                boxes.push_back({x, y, x + w, y + h});
                break;
            }
        }
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// How many inputs had merges of the fast search's own to check, printed when the run ends.
struct Counts {
    std::uint64_t inputs = 0;
    std::uint64_t with_fast_merges = 0;  // inputs with at least one merge the fast search made
    std::uint64_t before_hand_over = 0;  // of those, inputs that it then handed over
    std::uint64_t fast_merges = 0;       // the merges compared
};
Counts counts;

void print_counts() {
    std::fprintf(stderr,
                 "fast search checked on %llu of %llu inputs (%llu of them handed over later), "
                 "%llu merges compared step by step\n",
                 static_cast<unsigned long long>(counts.with_fast_merges),
                 static_cast<unsigned long long>(counts.inputs),
                 static_cast<unsigned long long>(counts.before_hand_over),
                 static_cast<unsigned long long>(counts.fast_merges));
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

bool same_bits(const BBox& a, const BBox& b) { return std::memcmp(&a, &b, sizeof(BBox)) == 0; }

// How far x2 - x1 may stray from the window size it was formed from: x2 = x1 + w and the
// difference are each rounded once.
float rounding_slack(float lo, float hi) {
    const float magnitude = std::fmax(std::fabs(lo), std::fabs(hi));
    const float ulp = std::nextafter(magnitude, std::numeric_limits<float>::infinity()) - magnitude;
    return 2.0f * ulp;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    std::atexit(print_counts);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader in(data, size);
    const std::int32_t img_w = in.read_int();
    const std::int32_t img_h = in.read_int();
    const std::int32_t max_crop_size = in.read_int();
    const std::int32_t padding = in.read_int();
    kavrelin::Config cfg;
    cfg.w_diou = in.read_float();
    cfg.w_expansion = in.read_float();
    cfg.crop_count_penalty = in.read_float();
    cfg.nms_threshold = in.read_float();
    cfg.target_aspect_ratio = in.read_float();
    cfg.enable_aspect_ratio_fix = (in.byte() & 1) != 0;
    std::vector<BBox> boxes;
    while (!in.empty() && boxes.size() < kMaxBoxes) in.read_boxes(boxes);

    const kavrelin::KavrelinEngine engine(max_crop_size, padding);
    kavrelin::detail::MergeTrace heap_steps;
    kavrelin::detail::MergeTrace fast_steps;
    const auto heap =
        kavrelin::detail::heap_merge_search(engine, boxes, img_w, img_h, cfg, &heap_steps);
    const auto fast =
        kavrelin::detail::fast_merge_search(engine, boxes, img_w, img_h, cfg, 100, &fast_steps);
    if (heap_steps.size() != heap.merges) fail("heap search: one traced step per merge");
    if (fast_steps.size() != fast.fast_merges) fail("fast search: one traced step per own merge");
    if (fast_steps.size() > heap_steps.size()) fail("fast search: no more merges than the heap's");
    if (fast.hand_over == kavrelin::detail::HandOver::none &&
        fast_steps.size() != heap_steps.size()) {
        fail("fast search without hand-over: every merge its own");
    }
    for (std::size_t k = 0; k < fast_steps.size(); ++k) {
        const auto& mine = fast_steps[k];
        const auto& theirs = heap_steps[k];
        if (mine.survivor != theirs.survivor || mine.absorbed != theirs.absorbed) {
            fail("fast search: the heap search's survivor and absorbed cluster at every step");
        }
        if (std::bit_cast<std::uint32_t>(mine.cost) != std::bit_cast<std::uint32_t>(theirs.cost)) {
            fail("fast search: the heap search's cost bits at every step");
        }
    }
    counts.inputs += 1;
    if (!fast_steps.empty()) {
        counts.with_fast_merges += 1;
        counts.fast_merges += fast_steps.size();
        if (fast.hand_over != kavrelin::detail::HandOver::none) counts.before_hand_over += 1;
    }
    if (fast.merges != heap.merges) fail("fast and heap search: the same number of merges");
    if (std::bit_cast<std::uint32_t>(fast.best.score) !=
        std::bit_cast<std::uint32_t>(heap.best.score)) {
        fail("fast and heap search: the same score bits");
    }
    if (fast.best.crops.size() != heap.best.crops.size()) fail("fast and heap search: same crops");
    for (std::size_t i = 0; i < heap.best.crops.size(); ++i) {
        if (!same_bits(fast.best.crops[i], heap.best.crops[i]))
            fail("fast and heap search: same bits");
    }

    const std::vector<BBox> crops = engine.cluster_and_crop(boxes, img_w, img_h, cfg);
    if (!boxes.empty()) {
        const std::vector<BBox> expected =
            engine.merge_overlapping_crops(heap.best.crops, img_w, img_h, cfg);
        if (expected.size() != crops.size()) fail("the heap search's consolidated crops");
        for (std::size_t i = 0; i < crops.size(); ++i) {
            if (!same_bits(crops[i], expected[i])) fail("the heap search's consolidated crops");
        }
    }
    if (crops.empty() != boxes.empty()) fail("empty result exactly for empty input");
    if (crops.size() > boxes.size()) fail("at most one crop per person box");

    const std::vector<BBox> again = engine.cluster_and_crop(boxes, img_w, img_h, cfg);
    if (again.size() != crops.size()) fail("same arguments, same number of crops");
    for (std::size_t i = 0; i < crops.size(); ++i) {
        if (!same_bits(crops[i], again[i])) fail("same arguments, same bits");
    }

    const auto limit = static_cast<float>(max_crop_size);
    for (const BBox& crop : crops) {
        const float slack = rounding_slack(crop.x1, crop.x2) + rounding_slack(crop.y1, crop.y2);
        const bool too_wide = crop.x2 - crop.x1 > limit + slack;
        const bool too_tall = crop.y2 - crop.y1 > limit + slack;
        if (!too_wide && !too_tall) continue;
        bool from_one_box = false;
        for (const BBox& box : boxes) {
            if (same_bits(engine.compute_crop(box, img_w, img_h, cfg), crop)) {
                from_one_box = true;
                break;
            }
        }
        if (!from_one_box) fail("a crop exceeds max_crop_size only as one person box's window");
    }
    return 0;
}

// The engine as a WebAssembly module for the tuning page: a plain C interface over linear memory,
// with no JavaScript glue of its own. The page writes the person boxes as float32 values into the
// input buffer, calls kavrelin_plan with the image size, the two engine settings and the Config
// fields, and reads the crops back from the output buffer. Values arrive already converted
// (float32 and int32, as the Python module converts them), so nothing here converts or checks:
// every result is the engine's own.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kavrelin.hpp"

namespace {

// One call's storage, kept between calls so that replanning at every input event allocates
// nothing once the largest scene has been seen. The engine itself keeps nothing.
std::vector<float> input_values;
std::vector<float> output_values;

}  // namespace

extern "C" {

// Room for `count` boxes of four float32 values (x1, y1, x2, y2); the page writes them there.
// The address changes when the buffer grows, and memory growth detaches the page's views of it.
__attribute__((export_name("kavrelin_input"))) float* kavrelin_input(std::int32_t count) {
    input_values.resize(4 * static_cast<std::size_t>(count < 0 ? 0 : count));
    return input_values.data();
}

// Plans the `count` boxes of the input buffer and returns the number of crops; they are then four
// float32 values each at kavrelin_output().
__attribute__((export_name("kavrelin_plan"))) std::int32_t kavrelin_plan(
    std::int32_t count, std::int32_t img_w, std::int32_t img_h, std::int32_t max_crop_size,
    std::int32_t padding, float w_diou, float w_expansion, float crop_count_penalty,
    float nms_threshold, std::int32_t enable_aspect_ratio_fix, float target_aspect_ratio) {
    // Never more boxes than the buffer holds, whatever the count says.
    const std::size_t room = input_values.size() / 4;
    const std::size_t n = count < 0 ? 0 : std::min(static_cast<std::size_t>(count), room);
    std::vector<kavrelin::BBox> boxes;
    boxes.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const float* v = &input_values[4 * i];
        boxes.emplace_back(v[0], v[1], v[2], v[3]);
    }
    kavrelin::Config cfg;
    cfg.w_diou = w_diou;
    cfg.w_expansion = w_expansion;
    cfg.crop_count_penalty = crop_count_penalty;
    cfg.nms_threshold = nms_threshold;
    cfg.enable_aspect_ratio_fix = enable_aspect_ratio_fix != 0;
    cfg.target_aspect_ratio = target_aspect_ratio;
    const kavrelin::KavrelinEngine engine(max_crop_size, padding);
    const std::vector<kavrelin::BBox> crops = engine.cluster_and_crop(boxes, img_w, img_h, cfg);
    output_values.resize(4 * crops.size());
    for (std::size_t k = 0; k < crops.size(); ++k) {
        output_values[4 * k] = crops[k].x1;
        output_values[4 * k + 1] = crops[k].y1;
        output_values[4 * k + 2] = crops[k].x2;
        output_values[4 * k + 3] = crops[k].y2;
    }
    // At most one crop per box, so the count fits the box count's int32.
    return static_cast<std::int32_t>(crops.size());
}

__attribute__((export_name("kavrelin_output"))) const float* kavrelin_output() {
    return output_values.data();
}

}  // extern "C"

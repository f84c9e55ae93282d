// The engine as a WebAssembly module for the tuning page: a plain C interface over linear memory,
// with no JavaScript glue of its own. The page writes the person boxes as float32 values into the
// input buffer, calls kavrelin_plan with the image size, the two engine settings and the Config
// fields, and reads the crops back from the output buffer. For who each crop frames it writes the
// boxes there again and the crops as doubles into the crop buffer, calls kavrelin_frame and reads
// the engine's whole-pixel judgement back from the framing buffer. Values arrive already
// converted (float32, doubles and int32, as the Python module converts them), so nothing here
// converts or checks: every result is the engine's own.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kavrelin.hpp"
#include "whole_pixels.hpp"

namespace {

// One call's storage, kept between calls so that replanning at every input event allocates
// nothing once the largest scene has been seen. The engine itself keeps nothing.
std::vector<float> input_values;
std::vector<float> output_values;
std::vector<double> crop_values;
std::vector<std::int32_t> framing_values;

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

// Room for `count` crops of four doubles (x1, y1, x2, y2), for kavrelin_frame; as with the input
// buffer, the address changes when the buffer grows.
__attribute__((export_name("kavrelin_crop_input"))) double* kavrelin_crop_input(
    std::int32_t count) {
    crop_values.resize(4 * static_cast<std::size_t>(count < 0 ? 0 : count));
    return crop_values.data();
}

// Judges which of the `box_count` boxes of the input buffer each of the `crop_count` crops of the
// crop buffer frames at whole pixels, in an img_w x img_h image, and returns the number of int32
// values then at kavrelin_framing(): for each crop its pixel rectangle (x1, y1, x2, y2), its
// number of members and their indices; then the number of boxes left out and, for each, its index
// and reason (0 a NaN coordinate, 1 wholly outside the image, 2 in no single crop).
__attribute__((export_name("kavrelin_frame"))) std::int32_t kavrelin_frame(std::int32_t box_count,
                                                                           std::int32_t crop_count,
                                                                           std::int32_t img_w,
                                                                           std::int32_t img_h) {
    const std::size_t boxes_room = input_values.size() / 4;
    const std::size_t crops_room = crop_values.size() / 4;
    const std::size_t n =
        box_count < 0 ? 0 : std::min(static_cast<std::size_t>(box_count), boxes_room);
    const std::size_t m =
        crop_count < 0 ? 0 : std::min(static_cast<std::size_t>(crop_count), crops_room);
    std::vector<kavrelin::BBox> boxes;
    boxes.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const float* v = &input_values[4 * i];
        boxes.emplace_back(v[0], v[1], v[2], v[3]);
    }
    std::vector<kavrelin::detail::CropEdges> crops(m);
    for (std::size_t k = 0; k < m; ++k) {
        const double* v = &crop_values[4 * k];
        crops[k] = {v[0], v[1], v[2], v[3]};
    }
    const kavrelin::detail::Framing framing =
        kavrelin::detail::frame_people(boxes, crops, img_w, img_h);
    framing_values.clear();
    framing_values.reserve(5 * m + framing.members.size() + 1 + 2 * framing.left_out.size());
    std::size_t begin = 0;
    for (std::size_t k = 0; k < m; ++k) {
        const kavrelin::detail::PixelRect& r = framing.rects[k];
        const std::size_t end = framing.member_ends[k];
        framing_values.insert(framing_values.end(),
                              {r.x1, r.y1, r.x2, r.y2, static_cast<std::int32_t>(end - begin)});
        framing_values.insert(framing_values.end(),
                              framing.members.begin() + static_cast<std::ptrdiff_t>(begin),
                              framing.members.begin() + static_cast<std::ptrdiff_t>(end));
        begin = end;
    }
    framing_values.push_back(static_cast<std::int32_t>(framing.left_out.size()));
    for (const kavrelin::detail::LeftOutBox& o : framing.left_out) {
        framing_values.push_back(o.index);
        framing_values.push_back(static_cast<std::int32_t>(o.reason));
    }
    // The values are held in the module's memory, at most 4 GiB: fewer than 2^30 of them.
    return static_cast<std::int32_t>(framing_values.size());
}

__attribute__((export_name("kavrelin_framing"))) const std::int32_t* kavrelin_framing() {
    return framing_values.data();
}

}  // extern "C"

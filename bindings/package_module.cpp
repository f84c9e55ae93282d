// The Python module kavrelin._fast: one scene planned in one call, for kavrelin.plan() and the
// command line. It reads BBox objects as they are, rows of 4 to 6 plain Python numbers and
// float32 and float64 numpy arrays (through the buffer protocol) as kavrelin.boxes does, applies
// the score and class filters and the box format, leaves out boxes with a NaN, calls the engine
// for the crops and for its whole-pixel judgement of which people each crop shows
// (engine/whole_pixels.hpp, the rules of kavrelin.pixels with the shift policy), and gathers the
// facts that kavrelin.boxes.doubts looks at. The Python rules stay the reference; tests hold both
// to the same plans. Anything else is handed back as None.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <system_error>
#include <vector>

#include "float_environment.hpp"
#include "kavrelin.hpp"
#include "whole_pixels.hpp"

namespace py = pybind11;

namespace {

// Python compares ints exactly; their doubles agree with that only up to 2^53 in magnitude, so a
// larger int sends the scene the Python way.
constexpr long long exact_int_limit = 1LL << 53;

// A plain float, or an int that a double holds exactly; false for anything else.
bool read_number(PyObject* value, double& out) {
    if (PyFloat_CheckExact(value)) {
        out = PyFloat_AS_DOUBLE(value);
        return true;
    }
    if (PyLong_CheckExact(value)) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
        if (overflow != 0 || v > exact_int_limit || v < -exact_int_limit) {
            return false;
        }
        out = static_cast<double>(v);
        return true;
    }
    return false;
}

// Python's min(a, b) and max(a, b): the first argument unless the second compares below (above)
// it, so a NaN first stays and a NaN second is passed over.
double py_min(double a, double b) { return b < a ? b : a; }
double py_max(double a, double b) { return b > a ? b : a; }

// What kavrelin.boxes.outside_kind reports about boxes wholly outside the image.
enum OutsideKind : int { touches = 0, swapped = 1, none_touches = 2 };

// The facts behind kavrelin.boxes.doubts, computed on the numbers as given (doubles, before the
// float32 rounding), with Python's comparisons and its min and max over NaN, and the number of
// boxes they are about.
py::tuple doubt_facts(const std::vector<double>& raw, std::int32_t width, std::int32_t height) {
    const std::size_t n = raw.size() / 4;
    if (n == 0) {
        return py::make_tuple(false, 0, static_cast<int>(touches), 0);
    }
    // min(min(x1s), min(x2s)) and the like, each a fold from the first row as Python's are.
    double min_x1 = raw[0], min_x2 = raw[2], min_y1 = raw[1], min_y2 = raw[3];
    double max_x1 = raw[0], max_x2 = raw[2], max_y1 = raw[1], max_y2 = raw[3];
    std::int64_t inverted = 0;
    bool any_nan = false;
    bool any_fraction = false;
    for (std::size_t i = 0; i < n; ++i) {
        const double* r = &raw[4 * i];
        min_x1 = py_min(min_x1, r[0]);
        min_y1 = py_min(min_y1, r[1]);
        min_x2 = py_min(min_x2, r[2]);
        min_y2 = py_min(min_y2, r[3]);
        max_x1 = py_max(max_x1, r[0]);
        max_y1 = py_max(max_y1, r[1]);
        max_x2 = py_max(max_x2, r[2]);
        max_y2 = py_max(max_y2, r[3]);
        inverted += r[2] < r[0] ? 1 : 0;
        for (std::size_t k = 0; k < 4; ++k) {
            any_nan = any_nan || std::isnan(r[k]);
            any_fraction = any_fraction || (0.0 < r[k] && r[k] < 1.0);
        }
    }
    const double left = py_min(min_x1, min_x2);
    const double right = py_max(max_x1, max_x2);
    const double top = py_min(min_y1, min_y2);
    const double bottom = py_max(max_y1, max_y2);
    const double w = static_cast<double>(width);
    const double h = static_cast<double>(height);
    const double far = py_max(right, bottom);
    const bool fractions = static_cast<std::int64_t>(width) * height > 1 &&
                           py_min(left, top) >= 0.0 && 0.0 < far && far <= 1.0 && !any_nan &&
                           any_fraction;
    int outside = touches;
    if (!(left >= 0.0 && top >= 0.0 && right <= w && bottom <= h)) {
        bool wholly_outside_one = false;
        for (std::size_t i = 0; i < n && !wholly_outside_one; ++i) {
            const double* r = &raw[4 * i];
            wholly_outside_one = py_max(r[0], r[2]) < 0.0 || py_max(r[1], r[3]) < 0.0 ||
                                 py_min(r[0], r[2]) > w || py_min(r[1], r[3]) > h;
        }
        if (wholly_outside_one) {
            // kavrelin.boxes._outside, over the boxes without a NaN.
            std::size_t spans = 0;
            bool any_outside = false;
            bool all_outside = true;
            bool all_fit_swapped = true;
            for (std::size_t i = 0; i < n; ++i) {
                const double* r = &raw[4 * i];
                if (std::isnan(r[0]) || std::isnan(r[1]) || std::isnan(r[2]) || std::isnan(r[3])) {
                    continue;
                }
                ++spans;
                const double s0 = py_min(r[0], r[2]);
                const double s1 = py_min(r[1], r[3]);
                const double s2 = py_max(r[0], r[2]);
                const double s3 = py_max(r[1], r[3]);
                const bool out = s2 < 0.0 || s0 > w || s3 < 0.0 || s1 > h;
                any_outside = any_outside || out;
                all_outside = all_outside && out;
                all_fit_swapped = all_fit_swapped && s0 >= 0.0 && s1 >= 0.0 && s2 <= h && s3 <= w;
            }
            if (spans > 0) {
                if (width != height && any_outside && all_fit_swapped) {
                    outside = swapped;
                } else if (all_outside) {
                    outside = none_touches;
                }
            }
        }
    }
    return py::make_tuple(fractions, inverted, outside, n);
}

// The config tuple (w_diou, w_expansion, crop_count_penalty, nms_threshold,
// enable_aspect_ratio_fix, target_aspect_ratio), read back from a Config: each float already a
// float32 value, so the conversion is exact.
kavrelin::Config read_config(const py::tuple& values) {
    kavrelin::Config cfg;
    cfg.w_diou = values[0].cast<float>();
    cfg.w_expansion = values[1].cast<float>();
    cfg.crop_count_penalty = values[2].cast<float>();
    cfg.nms_threshold = values[3].cast<float>();
    cfg.enable_aspect_ratio_fix = values[4].cast<bool>();
    cfg.target_aspect_ratio = values[5].cast<float>();
    return cfg;
}

// _kavrelin_backend.BBox, looked up when the module is loaded.
PyTypeObject* bbox_type = nullptr;

// A BBox object's four floats; false for anything else. Only the class itself: a subclass may
// hold its numbers elsewhere, and takes the Python way.
bool read_bbox(PyObject* value, kavrelin::BBox& out) {
    if (bbox_type == nullptr || Py_TYPE(value) != bbox_type) {
        return false;
    }
    py::detail::make_caster<kavrelin::BBox> caster;
    if (!caster.load(value, false)) {
        return false;  // a build whose modules do not share pybind11's registry of types
    }
    out = py::detail::cast_op<const kavrelin::BBox&>(caster);
    return true;
}

// How the four numbers of a box read, as kavrelin.boxes.BOX_FORMATS numbers them.
enum BoxFormat : int { xyxy = 0, xywh = 1, cxcywh = 2 };

// The boxes as given, before filters and conversion: four numbers a row as doubles, the score
// and class where every row has them, and the BBox objects as they are (used unconverted).
struct GivenRows {
    std::size_t count = 0;
    std::vector<double> raw;     // 4 a row
    std::vector<double> scores;  // one a row, or empty
    std::vector<double> labels;  // one a row, or empty
    std::vector<kavrelin::BBox> bboxes;
    std::vector<char> is_bbox;  // the row was a BBox object
};

// A list or tuple of BBox objects and lists or tuples of 4 to 6 plain numbers (x1, y1, x2, y2,
// score, class), read as kavrelin.boxes reads them; false for anything else. A score (class) is
// kept only when every row has one, as there.
bool read_sequence(PyObject* seq, GivenRows& given) {
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(seq);
    PyObject** items = PySequence_Fast_ITEMS(seq);
    const std::size_t n = static_cast<std::size_t>(count);
    given.count = n;
    given.raw.resize(4 * n);
    given.bboxes.resize(n);
    given.is_bbox.assign(n, 0);
    std::vector<double> scores(n), labels(n);
    Py_ssize_t fewest = 6;  // the fewest numbers of a row
    // Reading runs no Python code, so the list cannot change under it.
    for (std::size_t i = 0; i < n; ++i) {
        PyObject* row = items[i];
        double* r = &given.raw[4 * i];
        kavrelin::BBox& box = given.bboxes[i];
        if (read_bbox(row, box)) {
            // The doubts look at the float32 values, as kavrelin.boxes does for BBox objects.
            r[0] = static_cast<double>(box.x1);
            r[1] = static_cast<double>(box.y1);
            r[2] = static_cast<double>(box.x2);
            r[3] = static_cast<double>(box.y2);
            given.is_bbox[i] = 1;
            fewest = 4;
            continue;
        }
        if (!(PyList_CheckExact(row) || PyTuple_CheckExact(row))) {
            return false;
        }
        const Py_ssize_t size = PySequence_Fast_GET_SIZE(row);
        if (size < 4 || size > 6) {
            return false;
        }
        PyObject** values = PySequence_Fast_ITEMS(row);
        for (std::size_t k = 0; k < 4; ++k) {
            if (!read_number(values[k], r[k])) {
                return false;
            }
        }
        if (size > 4 && !read_number(values[4], scores[i])) {
            return false;
        }
        if (size > 5 && !read_number(values[5], labels[i])) {
            return false;
        }
        fewest = size < fewest ? size : fewest;
    }
    if (n > 0 && fewest > 4) {
        given.scores = std::move(scores);
    }
    if (n > 0 && fewest > 5) {
        given.labels = std::move(labels);
    }
    return true;
}

// Releases a buffer view however the reading ends.
struct BufferView {
    Py_buffer view{};
    bool held = false;
    BufferView() = default;
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;
    ~BufferView() {
        if (held) {
            PyBuffer_Release(&view);
        }
    }
};

// A numpy array of float32 or float64, (N, 4 or more) or one box (4 or more,), read through the
// buffer protocol as kavrelin.boxes reads it (through float64, exact for both): columns 0 to 3
// the box, 4 the score, 5 the class; an empty array of any shape holds no box. False for
// anything else.
bool read_array(PyObject* array, GivenRows& given) {
    if (std::strcmp(Py_TYPE(array)->tp_name, "numpy.ndarray") != 0) {
        return false;
    }
    BufferView buffer;
    if (PyObject_GetBuffer(array, &buffer.view, PyBUF_RECORDS_RO) != 0) {
        PyErr_Clear();
        return false;
    }
    buffer.held = true;
    const Py_buffer& v = buffer.view;
    const char* format = v.format == nullptr ? "B" : v.format;
    const bool single = std::strcmp(format, "f") == 0 && v.itemsize == 4;
    const bool dbl = std::strcmp(format, "d") == 0 && v.itemsize == 8;
    if (!(single || dbl)) {
        return false;
    }
    if (v.len == 0) {
        return true;  // no box, whatever the shape, as kavrelin.boxes reads an empty array
    }
    if (v.ndim < 1 || v.ndim > 2) {
        return false;
    }
    const Py_ssize_t rows = v.ndim == 2 ? v.shape[0] : 1;
    const Py_ssize_t columns = v.ndim == 2 ? v.shape[1] : v.shape[0];
    const Py_ssize_t row_stride = v.ndim == 2 ? v.strides[0] : 0;
    const Py_ssize_t column_stride = v.ndim == 2 ? v.strides[1] : v.strides[0];
    if (rows < 1 || columns < 4) {
        return false;
    }
    const std::size_t n = static_cast<std::size_t>(rows);
    const auto* base = static_cast<const char*>(v.buf);
    auto at = [&](std::size_t i, Py_ssize_t k) {
        const char* p = base + static_cast<Py_ssize_t>(i) * row_stride + k * column_stride;
        if (single) {
            float f;
            std::memcpy(&f, p, sizeof f);
            return static_cast<double>(f);
        }
        double d;
        std::memcpy(&d, p, sizeof d);
        return d;
    };
    given.count = n;
    given.raw.resize(4 * n);
    given.bboxes.resize(n);
    given.is_bbox.assign(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        for (Py_ssize_t k = 0; k < 4; ++k) {
            given.raw[4 * i + static_cast<std::size_t>(k)] = at(i, k);
        }
    }
    if (columns > 4) {
        given.scores.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            given.scores[i] = at(i, 4);
        }
    }
    if (columns > 5) {
        given.labels.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            given.labels[i] = at(i, 5);
        }
    }
    return true;
}

// kavrelin.boxes._to_pixels on one row: scaled first (by 1 where the boxes are pixels, as there),
// then from the given format to (x1, y1, x2, y2), each step one double operation.
void to_pixels(double* r, int box_format, double sx, double sy) {
    const double a = r[0] * sx;
    const double b = r[1] * sy;
    const double c = r[2] * sx;
    const double d = r[3] * sy;
    if (box_format == xywh) {
        r[0] = a;
        r[1] = b;
        r[2] = a + c;
        r[3] = b + d;
    } else if (box_format == cxcywh) {
        r[0] = a - c / 2.0;
        r[1] = b - d / 2.0;
        r[2] = a + c / 2.0;
        r[3] = b + d / 2.0;
    } else {
        r[0] = a;
        r[1] = b;
        r[2] = c;
        r[3] = d;
    }
}

bool has_nan(const kavrelin::BBox& b) {
    return std::isnan(b.x1) || std::isnan(b.y1) || std::isnan(b.x2) || std::isnan(b.y2);
}

// (crops, members, left_out, doubt facts, dropped) of one scene, or None when the boxes are not
// a list or tuple of BBox objects and rows of 4 to 6 plain numbers, nor a float32 or float64
// numpy array, or when a filter needs a column the boxes lack (the Python path then raises).
// The filters come first (a score of at least min_score, a class among classes), then the
// conversion to pixel xyxy, then the doubts over the boxes kept; a box with a NaN coordinate is
// left out before planning, as kavrelin.planning.plan_boxes does. Every index is that of the box
// as given.
py::object plan_rows(const py::handle& rows, std::int32_t width, std::int32_t height,
                     std::int32_t max_crop_size, std::int32_t padding, const py::tuple& config,
                     int box_format, bool normalized, std::optional<double> min_score,
                     std::optional<std::vector<double>> classes) {
    // The narrowing to float32 and the whole-pixel rounding are as exact as the engine only in
    // its float environment.
    const kavrelin::FloatEnvironmentGuard float_environment;
    PyObject* seq = rows.ptr();
    if (width < 1 || height < 1 || config.size() != 6 || box_format < xyxy || box_format > cxcywh) {
        return py::none();
    }
    GivenRows given;
    if (PyList_CheckExact(seq) || PyTuple_CheckExact(seq)) {
        if (!read_sequence(seq, given)) {
            return py::none();
        }
    } else if (!read_array(seq, given)) {
        return py::none();
    }
    const std::size_t n = given.count;
    if ((min_score && given.scores.empty() && n > 0) ||
        (classes && given.labels.empty() && n > 0)) {
        return py::none();
    }
    // The rows that pass both filters; a NaN score passes no threshold, a NaN class no list.
    std::vector<std::size_t> kept;
    py::list dropped;
    kept.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        bool keep = !min_score || given.scores[i] >= *min_score;
        if (keep && classes) {
            keep = false;
            for (const double c : *classes) {
                keep = keep || given.labels[i] == c;
            }
        }
        if (keep) {
            kept.push_back(i);
        } else {
            dropped.append(py::int_(i));
        }
    }
    const bool convert = normalized || box_format != xyxy;
    const double sx = normalized ? static_cast<double>(width) : 1.0;
    const double sy = normalized ? static_cast<double>(height) : 1.0;
    std::vector<double> raw(4 * kept.size());
    std::vector<kavrelin::BBox> boxes(kept.size());
    for (std::size_t j = 0; j < kept.size(); ++j) {
        const std::size_t i = kept[j];
        double* r = &raw[4 * j];
        std::copy_n(&given.raw[4 * i], 4, r);
        if (given.is_bbox[i] != 0 && !convert) {
            boxes[j] = given.bboxes[i];
            continue;
        }
        if (convert) {
            to_pixels(r, box_format, sx, sy);
        }
        // BBox(*row): pybind11 takes the double and narrows it to float, as here.
        boxes[j] = kavrelin::BBox(static_cast<float>(r[0]), static_cast<float>(r[1]),
                                  static_cast<float>(r[2]), static_cast<float>(r[3]));
    }
    // The engine plans the kept boxes without a NaN coordinate: a NaN box would move the others'
    // crops.
    std::vector<kavrelin::BBox> people;
    people.reserve(boxes.size());
    for (std::size_t j = 0; j < boxes.size(); ++j) {
        if (!has_nan(boxes[j])) {
            people.push_back(boxes[j]);
        }
    }
    const kavrelin::KavrelinEngine engine(max_crop_size, padding);
    const std::vector<kavrelin::BBox> crops =
        engine.cluster_and_crop(people, width, height, read_config(config));

    std::vector<kavrelin::detail::CropEdges> edges(crops.size());
    py::tuple crop_values(crops.size());
    for (std::size_t c = 0; c < crops.size(); ++c) {
        const kavrelin::BBox& crop = crops[c];
        edges[c] = {static_cast<double>(crop.x1), static_cast<double>(crop.y1),
                    static_cast<double>(crop.x2), static_cast<double>(crop.y2)};
        crop_values[c] = py::make_tuple(edges[c].x1, edges[c].y1, edges[c].x2, edges[c].y2);
    }
    // Judged over the kept boxes, those with a NaN too (which no crop frames): every index it
    // gives is then a kept row.
    const kavrelin::detail::Framing framing =
        kavrelin::detail::frame_people(boxes, edges, width, height);
    py::tuple members(crops.size());
    std::size_t begin = 0;
    for (std::size_t c = 0; c < crops.size(); ++c) {
        const std::size_t end = framing.member_ends[c];
        py::tuple inside(end - begin);
        for (std::size_t k = begin; k < end; ++k) {
            inside[k - begin] = py::int_(kept[static_cast<std::size_t>(framing.members[k])]);
        }
        members[c] = std::move(inside);
        begin = end;
    }
    py::tuple left_out(framing.left_out.size());
    for (std::size_t k = 0; k < framing.left_out.size(); ++k) {
        const kavrelin::detail::LeftOutBox& o = framing.left_out[k];
        left_out[k] =
            py::make_tuple(kept[static_cast<std::size_t>(o.index)], static_cast<int>(o.reason));
    }
    return py::make_tuple(crop_values, members, left_out, doubt_facts(raw, width, height),
                          py::tuple(dropped));
}

// kavrelin.planning.shortest_float32: the float whose repr is the shortest decimal that reads
// back, as Python reads a decimal and then rounded to float32, to the float32 `value`. Anything
// that is no float32 (or is not finite) comes back as it is. std::to_chars gives the decimal of
// the fewest digits that reads back to the float directly; read through a double first, a decimal
// very near the middle between two floats could round the other way, so each one is read back the
// way Python reads it, and the next longer taken where it does not hold.
double shortest_float32(double value) {
    if (!std::isfinite(value) ||
        std::fabs(value) > static_cast<double>(std::numeric_limits<float>::max())) {
        return value;
    }
    const auto single = static_cast<float>(value);
    if (static_cast<double>(single) != value) {
        return value;
    }
    std::array<char, 64> text{};
    const auto read_back = [&](std::to_chars_result written) -> std::optional<double> {
        if (written.ec != std::errc{}) {
            return std::nullopt;
        }
        *written.ptr = '\0';
        const double read = PyOS_string_to_double(text.data(), nullptr, nullptr);
        if (read == -1.0 && PyErr_Occurred() != nullptr) {
            PyErr_Clear();
            return std::nullopt;
        }
        // Past the largest float32 by less than half its last step, a decimal still rounds to
        // it (3.4028235e+38); a float conversion of it would be undefined, so it is told here.
        constexpr auto largest = static_cast<double>(std::numeric_limits<float>::max());
        if (std::fabs(read) > largest) {
            const bool rounds_down = std::fabs(read) < largest + std::ldexp(1.0, 103);
            return rounds_down && static_cast<double>(single) == std::copysign(largest, read)
                       ? std::optional<double>(read)
                       : std::nullopt;
        }
        if (static_cast<float>(read) != single) {
            return std::nullopt;
        }
        return read;
    };
    // Scientific: the plain form writes a whole number past 2^24 with every digit (73127152,
    // where 7.312715e+07 reads back the same).
    if (const auto shortest = read_back(std::to_chars(text.data(), text.data() + text.size() - 1,
                                                      single, std::chars_format::scientific))) {
        return *shortest;
    }
    for (int precision = 1; precision <= 9; ++precision) {
        if (const auto longer =
                read_back(std::to_chars(text.data(), text.data() + text.size() - 1, single,
                                        std::chars_format::general, precision))) {
            return *longer;
        }
    }
    return value;
}

}  // namespace

PYBIND11_MODULE(_fast, m) {
    // Held for the life of the process: the module object keeps its class alive.
    bbox_type = reinterpret_cast<PyTypeObject*>(
        py::object(py::module_::import("_kavrelin_backend").attr("BBox")).release().ptr());
    m.def("plan_rows", &plan_rows, py::arg("rows"), py::arg("width"), py::arg("height"),
          py::arg("max_crop_size"), py::arg("padding"), py::arg("config"),
          py::arg("box_format") = 0, py::arg("normalized") = false,
          py::arg("min_score") = py::none(), py::arg("classes") = py::none());
    m.def("shortest_float32", &shortest_float32, py::arg("value"));
}

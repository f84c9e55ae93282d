// The Python module _kavrelin_backend: the engine's three public records and its one operation,
// declared so that pybind11 renders the documented signatures and conversions. Every computation
// is the engine's.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>

#include "kavrelin.hpp"

namespace py = pybind11;

PYBIND11_MODULE(_kavrelin_backend, m) {
    using kavrelin::BBox;
    using kavrelin::Config;
    using kavrelin::KavrelinEngine;

    py::class_<BBox> bbox(m, "BBox");
    // A getter made as a method names its argument `self` in the signature text; a bare member
    // function pointer would render it as `arg0`.
    bbox.def(py::init<float, float, float, float>())
        .def_readwrite("x1", &BBox::x1)
        .def_readwrite("y1", &BBox::y1)
        .def_readwrite("x2", &BBox::x2)
        .def_readwrite("y2", &BBox::y2)
        .def_property_readonly("width", py::cpp_function(&BBox::width, py::is_method(bbox)))
        .def_property_readonly("height", py::cpp_function(&BBox::height, py::is_method(bbox)));

    py::class_<Config>(m, "Config")
        .def(py::init<>())
        .def_readwrite("w_diou", &Config::w_diou)
        .def_readwrite("w_expansion", &Config::w_expansion)
        .def_readwrite("crop_count_penalty", &Config::crop_count_penalty)
        .def_readwrite("nms_threshold", &Config::nms_threshold)
        .def_readwrite("enable_aspect_ratio_fix", &Config::enable_aspect_ratio_fix)
        .def_readwrite("target_aspect_ratio", &Config::target_aspect_ratio);

    // Converted once, here: every call that omits cfg passes this same object, and the engine only
    // ever receives a copy of its values, so the defaults cannot drift.
    const py::arg_v default_cfg = py::arg("cfg") = Config();
    const py::arg_v default_padding = py::arg("padding") = std::int32_t{30};
    const py::arg_v default_max_crop_size = py::arg("max_crop_size") = std::int32_t{1280};

    py::class_<KavrelinEngine>(m, "KavrelinEngine")
        .def(py::init<std::int32_t, std::int32_t>(), default_max_crop_size, default_padding)
        .def("cluster_and_crop", &KavrelinEngine::cluster_and_crop, py::arg("person_boxes"),
             py::arg("img_w"), py::arg("img_h"), default_cfg);
}

// The Python module _kavrelin_backend: the engine's three public records and its one operation,
// declared so that pybind11 renders the documented signatures and conversions. Every computation
// is the engine's.
//
// A float crosses the boundary as a double, converted here in the engine's float environment: in
// a process that flushes subnormals to zero (a library built with -ffast-math does that to the
// whole process) or rounds another way, narrowing a Python float to float32 or widening a
// subnormal back would otherwise change the value before or after the engine ever sees it. The
// signatures are the same: pybind11 names a double and a float alike.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>

#include "float_environment.hpp"
#include "kavrelin.hpp"

namespace py = pybind11;

// The BBox class's pybind11 record, set once the class is registered.
namespace {
const py::detail::type_info* bbox_info = nullptr;
}  // namespace

// pybind11 looks a class's record up for every object it converts, by the type's name and in
// hash tables whose cost depends on the C++ library: with libc++ (the release wheel's, which
// hashes every pointer) those lookups cost a fifth of a small scene's call. The casters below
// convert as pybind11's own do (the same signatures, the same errors through them), with the
// records looked up once, when the module is loaded.
namespace pybind11::detail {

// The caster of a bound class, as type_caster_base, with its record held once it is set.
template <typename T>
struct record_caster : type_caster_generic {
    static inline const type_info* record = nullptr;
    static constexpr auto name = const_name<T>();

    record_caster() : type_caster_generic(record != nullptr ? record : get_type_info(typeid(T))) {}

    template <typename U>
    static handle cast(U&& src, return_value_policy policy, handle parent) {
        return type_caster_base<T>::cast(std::forward<U>(src), policy, parent);
    }

    template <typename U>
    using cast_op_type = detail::cast_op_type<U>;

    explicit operator T*() { return static_cast<T*>(value); }
    explicit operator T&() {
        if (value == nullptr) {
            throw reference_cast_error();
        }
        return *static_cast<T*>(value);
    }
};

template <>
struct type_caster<kavrelin::Config> : record_caster<kavrelin::Config> {};
template <>
struct type_caster<kavrelin::KavrelinEngine> : record_caster<kavrelin::KavrelinEngine> {};

// The list of person boxes in and the crops out.
template <>
struct type_caster<std::vector<kavrelin::BBox>>
    : list_caster<std::vector<kavrelin::BBox>, kavrelin::BBox> {
    using Base = list_caster<std::vector<kavrelin::BBox>, kavrelin::BBox>;

    bool load(handle src, bool convert) {
        PyObject* seq = src.ptr();
        if (bbox_info != nullptr && (PyList_CheckExact(seq) || PyTuple_CheckExact(seq))) {
            const Py_ssize_t count = PySequence_Fast_GET_SIZE(seq);
            PyObject** items = PySequence_Fast_ITEMS(seq);
            value.clear();
            value.reserve(static_cast<std::size_t>(count));
            Py_ssize_t i = 0;
            // Reading runs no Python code, so the sequence cannot change under it.
            for (; i < count; ++i) {
                if (Py_TYPE(items[i]) != bbox_info->type) {
                    break;
                }
                auto* object = reinterpret_cast<instance*>(items[i]);
                const void* held = object->get_value_and_holder(bbox_info, false).value_ptr();
                if (held == nullptr) {
                    break;  // never initialised: the list caster's way
                }
                value.push_back(*static_cast<const kavrelin::BBox*>(held));
            }
            if (i == count) {
                return true;
            }
        }
        return Base::load(src, convert);
    }

    static handle cast(const std::vector<kavrelin::BBox>& src, return_value_policy policy,
                       handle parent) {
        if (bbox_info == nullptr) {
            return Base::cast(src, policy, parent);
        }
        list crops(src.size());
        Py_ssize_t index = 0;
        for (const kavrelin::BBox& box : src) {
            // A new Python object owning a copy, as type_caster_generic::cast makes it for a
            // returned value; a new copy has no Python object yet, so none is looked for.
            object made = reinterpret_steal<object>(make_new_instance(bbox_info->type));
            auto* wrapper = reinterpret_cast<instance*>(made.ptr());
            wrapper->owned = true;
            wrapper->get_value_and_holder(bbox_info, false).value_ptr() = new kavrelin::BBox(box);
            bbox_info->init_instance(wrapper, nullptr);
            PyList_SET_ITEM(crops.ptr(), index++, made.release().ptr());  // steals the reference
        }
        return crops.release();
    }
};
}  // namespace pybind11::detail

namespace {

using kavrelin::pinned;

// Each conversion between the guard's two writes, however the compiler schedules it.
[[nodiscard]] float to_float(double value) {
    const kavrelin::FloatEnvironmentGuard float_environment;
    return pinned(static_cast<float>(pinned(value)));
}

[[nodiscard]] double to_double(float value) {
    const kavrelin::FloatEnvironmentGuard float_environment;
    return pinned(static_cast<double>(pinned(value)));
}

// A float32 field read and written through a double, as def_readwrite would render it.
template <typename Record>
void def_float_field(py::class_<Record>& cls, const char* name, float Record::*field) {
    cls.def_property(name,
                     py::cpp_function(
                         [field](const Record& r) {
                             return to_double(r.*field);
                         },
                         py::is_method(cls)),
                     py::cpp_function(
                         [field](Record& r, double value) {
                             r.*field = to_float(value);
                         },
                         py::is_method(cls)));
}

// width and height subtract two floats: the engine's environment too.
template <float (kavrelin::BBox::*extent)() const>
double guarded_extent(const kavrelin::BBox& box) {
    const kavrelin::FloatEnvironmentGuard float_environment;
    return pinned(static_cast<double>((pinned(box).*extent)()));
}

}  // namespace

PYBIND11_MODULE(_kavrelin_backend, m) {
    using kavrelin::BBox;
    using kavrelin::Config;
    using kavrelin::KavrelinEngine;

    py::class_<BBox> bbox(m, "BBox");
    // A getter made as a method names its argument `self` in the signature text; a bare member
    // function pointer would render it as `arg0`.
    bbox.def(py::init([](double x1, double y1, double x2, double y2) {
        const kavrelin::FloatEnvironmentGuard float_environment;
        return pinned(BBox(static_cast<float>(pinned(x1)), static_cast<float>(pinned(y1)),
                           static_cast<float>(pinned(x2)), static_cast<float>(pinned(y2))));
    }));
    def_float_field(bbox, "x1", &BBox::x1);
    def_float_field(bbox, "y1", &BBox::y1);
    def_float_field(bbox, "x2", &BBox::x2);
    def_float_field(bbox, "y2", &BBox::y2);
    bbox.def_property_readonly("width",
                               py::cpp_function(&guarded_extent<&BBox::width>, py::is_method(bbox)))
        .def_property_readonly("height", py::cpp_function(&guarded_extent<&BBox::height>,
                                                          py::is_method(bbox)));

    py::class_<Config> config(m, "Config");
    config.def(py::init<>());
    def_float_field(config, "w_diou", &Config::w_diou);
    def_float_field(config, "w_expansion", &Config::w_expansion);
    def_float_field(config, "crop_count_penalty", &Config::crop_count_penalty);
    def_float_field(config, "nms_threshold", &Config::nms_threshold);
    config.def_readwrite("enable_aspect_ratio_fix", &Config::enable_aspect_ratio_fix);
    def_float_field(config, "target_aspect_ratio", &Config::target_aspect_ratio);

    // Converted once, here: every call that omits cfg passes this same object, and the engine only
    // ever receives a copy of its values, so the defaults cannot drift.
    const py::arg_v default_cfg = py::arg("cfg") = Config();
    const py::arg_v default_padding = py::arg("padding") = std::int32_t{30};
    const py::arg_v default_max_crop_size = py::arg("max_crop_size") = std::int32_t{1280};

    bbox_info = py::detail::get_type_info(typeid(BBox));
    py::detail::record_caster<Config>::record = py::detail::get_type_info(typeid(Config));

    py::class_<KavrelinEngine>(m, "KavrelinEngine")
        .def(py::init<std::int32_t, std::int32_t>(), default_max_crop_size, default_padding)
        .def("cluster_and_crop", &KavrelinEngine::cluster_and_crop, py::arg("person_boxes"),
             py::arg("img_w"), py::arg("img_h"), default_cfg);
    py::detail::record_caster<KavrelinEngine>::record =
        py::detail::get_type_info(typeid(KavrelinEngine));
}

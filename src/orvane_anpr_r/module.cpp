// Transformer plate reader: module wiring.
#include "bind/pch.hpp"

#include "bind/console.hpp"
#include "orvane_anpr_r/ocr.hpp"

namespace ov::tocr {

ModuleState &state() {
    static ModuleState *s = new ModuleState();  // lives as long as the process
    return *s;
}

void print_ocr(const std::string &message) {
    ov::bind::tagged_line(ov::bind::colour::bright_red, "[OCR] ", message);
}

// Takes the parent package from this module's dotted __name__. For example,
// "orvane_anpr.orvane_anpr_r" gives "orvane_anpr", and sibling("x") imports "orvane_anpr.x". A
// name with no dot falls back to "orvane_anpr".
py::module_ sibling(const char *name) {
    std::string package = py::str(state().module.attr("__name__"));
    const auto dot = package.rfind('.');
    package = dot == std::string::npos ? std::string("orvane_anpr") : package.substr(0, dot);
    return py::module_::import((package + "." + name).c_str());
}

namespace {

// A dict subclass whose attributes are its items (the configuration mapping).
void define_dot_map(py::module_ &m) {
    // Builds the class as type("_DotMap", (dict,), ns). __getattr__ is dict.__getitem__, so it
    // runs only when normal lookup fails: dict methods such as keys still win, and a missing key
    // raises KeyError rather than AttributeError.
    py::object dict_type = py::reinterpret_borrow<py::object>((PyObject *)&PyDict_Type);
    py::dict ns;
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = "_DotMap";
    ns["__getattr__"] = dict_type.attr("__getitem__");
    ns["__setattr__"] = dict_type.attr("__setitem__");
    ns["__delattr__"] = dict_type.attr("__delitem__");
    py::cpp_function to_dict(
        [dict_type](py::object self) { return dict_type(self); },  // a new plain dict
        py::name("toDict"));
    // PyInstanceMethod_New wraps the builtin function so that it binds the instance as self when
    // looked up through an object. A bare cpp_function in the class namespace would not bind.
    PyObject *method = PyInstanceMethod_New(to_dict.ptr());
    if (!method) throw py::error_already_set();
    ns["toDict"] = py::reinterpret_steal<py::object>(method);
    py::object type = py::reinterpret_borrow<py::object>((PyObject *)&PyType_Type);
    state().dot_map = type("_DotMap", py::make_tuple(dict_type), ns);
    m.attr("_DotMap") = state().dot_map;
}

}  // namespace

void register_dot_map(py::module_ &m) { define_dot_map(m); }

}  // namespace ov::tocr

// state().module must be set before register_engine and register_facade run, because the facade
// looks up download_anpr_ocr_model and ov_anpr_r through it. __all__ exports only the facade
// class.
PYBIND11_MODULE(orvane_anpr_r, m) {
    using namespace ov::tocr;
    m.doc() = "Transformer plate reader: image encoder and character decoder, greedy and beam decoding.";
    ModuleState &s = state();
    s.module = m;
    // numpy, io, yaml, locale and onnxruntime are imported at load, so a missing package makes
    // importing this module fail.
    py::module_ np = py::module_::import("numpy");
    s.np_exp = np.attr("exp");
    s.ndarray = np.attr("ndarray");
    s.bytes_io = py::module_::import("io").attr("BytesIO");
    py::module_ yaml = py::module_::import("yaml");
    s.yaml_safe_load = yaml.attr("safe_load");
    s.locale_encoding = py::module_::import("locale").attr("getpreferredencoding");
    py::module_ ort = py::module_::import("onnxruntime");
    m.attr("np") = np;
    m.attr("ort") = ort;
    m.attr("yaml") = yaml;
    register_dot_map(m);
    m.attr("download_anpr_ocr_model") =
        py::module_::import("orvane_anpr.orvane_anpr_p").attr("download_anpr_ocr_model");
    register_engine(m);
    register_facade(m);
    py::list all;
    all.append("ov_anpr_ocr");
    m.attr("__all__") = all;
}

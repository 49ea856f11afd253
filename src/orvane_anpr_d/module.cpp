// Earlier plate detector: v10, v11 and v13 models.
#include "bind/pch.hpp"

#include "bind/resample_py.hpp"
#include "orvane_anpr_d/engine.hpp"
#include "orvane_anpr_d/facade.hpp"

namespace py = pybind11;

PYBIND11_MODULE(orvane_anpr_d, m) {
    m.doc() = "Earlier plate detector: v10/v11 and v13 output layouts";
    ov::earlier::set_module(m.inc_ref());  // kept for good: the classes look names up on it
    ov::earlier::register_facade(m);
    ov::earlier::register_engine(m);
    m.attr("np") = py::module_::import("numpy");
    m.attr("Image") = py::module_::import("PIL.Image");
    ov::bind::match_installed_pillow();
    m.attr("onnxruntime") = py::module_::import("onnxruntime");
    m.attr("nms") = py::module_::import("orvane_anpr.utils").attr("nms");
    py::module_ store = py::module_::import("orvane_anpr.orvane_anpr_p");
    m.attr("download_anpr_detector_model") = store.attr("download_anpr_detector_model");
    py::list all;
    all.append("ov_anpr_detector");
    m.attr("__all__") = all;
}

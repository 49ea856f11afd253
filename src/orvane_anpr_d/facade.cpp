// ov_anpr_detector: the public face of the earlier detector. Fetches the
// model by name through the model store, builds one engine and turns every
// failure into one short fixed message.
#include "bind/pch.hpp"
#include "orvane_anpr_d/facade.hpp"

#include "bind/detector.hpp"
#include "bind/errors.hpp"
#include "bind/instance.hpp"
#include "orvane_anpr_d/engine.hpp"

namespace ov::earlier {

using bind::raise;
using bind::raise_from_none;
using bind::raise_with_context;

namespace {

// The Python-facing detector. It checks arguments, resolves a version name to a model file, and
// keeps one engine made from the module's ov_anpr_d class; detection calls go to that engine.
class Detector {
public:
    // No engine yet: the state of an instance whose constructor never ran.
    Detector() = default;
    // All argument checks run before any download, so a wrong type fails early. A None name passes
    // the type check, becomes an empty version and is refused as empty.
    Detector(py::handle name, py::handle conf_thres, py::handle iou_thres) {
        bind::detector::require_text_or_none(name, "detector_model_version");
        const float conf = bind::detector::require_number(conf_thres, "conf_thres");
        const float iou = bind::detector::require_number(iou_thres, "iou_thres");
        const std::string version = name.is_none() ? std::string() : name.cast<std::string>();
        if (version.empty()) raise(PyExc_ValueError, "detector_model_version must name a model, got an empty name");
        // rfind from position 0 is a prefix test: a name starting with v14_ is sent to the other
        // class before anything is fetched.
        if (version.rfind("v14_", 0) == 0)
            raise(PyExc_ValueError, "V14 models require ov_anpr_detector_v14 class");

        py::object path;
        try {
            path = module().attr("download_anpr_detector_model")(py::str(version));
        } catch (py::error_already_set &e) {
            // Only a ValueError from the model store is reworded, and the original is kept as
            // context; any other error propagates unchanged.
            if (!e.matches(PyExc_ValueError)) throw;
            raise_with_context(PyExc_ValueError, "Model access denied", e);
        }
        py::object data;
        try {
            data = bind::detector::read_file_bytes(path);
        } catch (py::error_already_set &e) {
            bind::pass_through_fatal(e);
            // Any read failure that pass_through_fatal does not rethrow becomes a ValueError that
            // names the path.
            raise_with_context(PyExc_ValueError,
                               "Model file could not be read: " + py::str(path).cast<std::string>(), e);
        }
        try {
            // The thresholds go on as the floats that require_number returned, not the caller's
            // original objects.
            engine_ = module().attr("ov_anpr_d")(data, py::float_(conf), py::float_(iou), py::str(version));
        } catch (py::error_already_set &e) {
            bind::pass_through_fatal(e);
            raise_from_none(PyExc_ValueError, "Model initialization failed");
        }
    }

    py::object detector(py::handle img) {
        check_image(img, "img");
        // check_image accepts None, so None is refused here with its own message.
        if (img.is_none()) raise(PyExc_ValueError, "Invalid input");
        try {
            // Engine errors lose their text: whatever pass_through_fatal does not rethrow becomes
            // the fixed Processing error.
            return engine_.attr("detect_objects")(img);
        } catch (py::error_already_set &e) {
            bind::pass_through_fatal(e);
            raise_from_none(PyExc_ValueError, "Processing error");
        }
    }

private:
    py::object engine_ = py::none();
};

}  // namespace

void register_facade(py::module_ &m) {
    py::class_<Detector> cls(m, "ov_anpr_detector");
    cls.doc() = "Earlier plate detector (v10, v11 and v13 models) built from a model version name";
    // The defaults 0.7 and 0.5 match the engine's own threshold defaults.
    cls.def(py::init([](py::object name, py::object conf, py::object iou) {
                return std::make_unique<Detector>(name, conf, iou);
            }),
            py::arg("detector_model_version"), py::arg("conf_thres") = 0.7, py::arg("iou_thres") = 0.5);
    // img is positional-only, so a call with img= as a keyword is refused by the binding.
    cls.def("detector", bind::on_object<Detector>([](Detector &d, py::handle img) { return d.detector(img); }),
            py::arg("img"), py::pos_only(),
            "Plate boxes of one BGR image: a list of {'box', 'score', 'class_id'}");
}

}  // namespace ov::earlier

// Engine of the earlier plate detector: one ONNX Runtime session, the input
// size of the model, and the decoders of the v10/v11 (corner rows) and v13
// (centre rows) output layouts.
#pragma once
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>

#include "core/plate_boxes.hpp"

namespace ov::earlier {
namespace py = pybind11;

// The module object, for the names looked up at each call (onnxruntime, nms,
// download_anpr_detector_model, ov_anpr_d).
py::handle module();
void set_module(py::handle m);

// The argument check of the detection calls: None or a NumPy array (subclass
// accepted) of 3 dimensions and uint8 elements. TypeError / ValueError.
void check_image(py::handle image, const char *name);

// Detections of one image after suppression, in the order nms gave.
using Detections = ov::EarlierCandidates;

class Engine {
public:
    Engine(py::handle model, py::handle conf_thres, py::handle iou_thres, py::handle version);
    // No session yet: the state of an instance whose constructor never ran.
    Engine() = default;
    virtual ~Engine();

    // A list of {"box", "score", "class_id"} dicts, possibly empty.
    py::list detect_objects(py::handle image);

    float conf_threshold = 0.7f;
    float iou_threshold = 0.5f;

protected:
    // The internal operations, in their table order.
    virtual bool get_output_details();
    virtual std::string initialize_model(py::handle model);
    // The image size is written to `sizes`: it belongs to the call, not to the engine.
    virtual py::array prepare_input(const py::array &image, ov::ScaleSizes &sizes);
    virtual py::list inference(py::handle tensor);
    virtual Detections smart_process_output(py::handle outputs, const ov::ScaleSizes &sizes);
    virtual Detections process_output_v10_v11(py::handle outputs, const ov::ScaleSizes &sizes);
    virtual Detections process_output_v13(py::handle outputs, const ov::ScaleSizes &sizes);
    virtual bool get_input_details();

    // Keeps the candidates named by module.nms, in its order. `int64_only`:
    // the result must be a one-dimensional int64 array; otherwise any
    // one-dimensional integer array or list of ints serves.
    Detections suppress(const ov::EarlierCandidates &found, bool int64_only);
    // Refuses a first output whose element type or fixed shape the version's
    // decoder cannot read (ValueError).
    void check_first_output();

    py::object session_ = py::none();
    py::list input_names_;
    py::object input_shape_ = py::none();
    py::list output_names_;
    int32_t input_height_ = 0;
    int32_t input_width_ = 0;
    std::string version_;
    int32_t default_input_height_ = 640;
    int32_t default_input_width_ = 640;
};

// Binds ov_anpr_d on the module.
void register_engine(py::module_ &m);

}  // namespace ov::earlier

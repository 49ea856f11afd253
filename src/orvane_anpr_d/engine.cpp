/*
 * Wraps an ONNX Runtime session for the v10, v11 and v13 plate detectors and exposes it to Python
 * as the class ov_anpr_d. Construction checks the thresholds and version, opens the session with
 * whichever providers are available, records the input and output names and the input size, then
 * checks that the first output has a layout its decoder reads. detect_objects checks the image,
 * resizes it to the input size, runs the session and decodes the first output as corner rows
 * (v10/v11) or centre rows (v13). The candidates then pass through the module's nms function. The
 * handle stored by set_module supplies both onnxruntime and nms to every engine.
 */
#include "bind/pch.hpp"
#include "orvane_anpr_d/engine.hpp"

#include "bind/detector.hpp"
#include "bind/errors.hpp"
#include "bind/instance.hpp"
#include "bind/sessions.hpp"

namespace ov::earlier {

using bind::pass_through_fatal;
using bind::raise;
using bind::type_name;

namespace {

// Stored by set_module and read through module(); a py::handle holds no reference of its own.
py::handle g_module;

// Accepts float32 in native or unspecified byte order. '>' marks big-endian, which is refused
// because the decoders read the array's bytes in place.
bool is_native_float32(const py::array &a) {
    return a.dtype().kind() == 'f' && a.dtype().itemsize() == 4 && a.dtype().byteorder() != '>';
}

bool starts_with(const std::string &s, const char *prefix) { return s.rfind(prefix, 0) == 0; }

// The version prefix chooses the decoder: v10 and v11 read corner rows and v13 reads centre rows.
// Any other prefix is refused by the constructor.
bool corner_version(const std::string &v) { return starts_with(v, "v10") || starts_with(v, "v11"); }
bool centre_version(const std::string &v) { return starts_with(v, "v13"); }

std::string decoder_name(const std::string &v) { return centre_version(v) ? "v13" : "v10/v11"; }

// Axes read as rows and columns once the axes of length 1 are dropped: at
// most two remain; when one remains it is the columns if it is the last axis,
// else the rows (-1: a single row or column).
struct RowsAxes {
    bool ok = false;
    int row = -1, col = -1;
};

// Example: dims [1, 300, 6] keep axes 1 and 2, so row=1 and col=2. [1, 1, 6] keeps only the last
// axis, which gives a single row of 6 columns. [1, 25200, 1] keeps axis 1, which is not last,
// which gives 25200 rows of one column. Three or more kept axes leave ok false.
RowsAxes rows_axes(const std::vector<int64_t> &dims) {
    std::vector<int> keep;
    for (size_t i = 0; i < dims.size(); ++i)
        if (dims[i] != 1) keep.push_back(static_cast<int>(i));
    RowsAxes r;
    if (keep.size() > 2) return r;
    r.ok = true;
    if (keep.size() == 2) {
        r.row = keep[0];
        r.col = keep[1];
    } else if (keep.size() == 1) {
        (keep[0] == static_cast<int>(dims.size()) - 1 ? r.col : r.row) = keep[0];
    }
    return r;
}

// Rows and columns of a view of fixed dims.
std::pair<int64_t, int64_t> rows_cols(const std::vector<int64_t> &dims, const RowsAxes &ax) {
    // A dropped axis counts as length 1.
    return {ax.row < 0 ? 1 : dims[ax.row], ax.col < 0 ? 1 : dims[ax.col]};
}

// Whether an output of these dims (-1: not fixed) can be read by the decoder.
bool decodable(const std::vector<int64_t> &dims, bool centres) {
    // Negative dims are sizes the model leaves open. With every dim fixed, corner rows need at
    // least 6 columns and centre rows at least 5, and 5 rows of candidates are read transposed:
    // [1, 5, 8400] swaps to 8400 rows of 5. With any open dim, centre layouts are accepted and
    // corner layouts need a last dim that is open, 1 or at least 6.
    if (dims.empty()) return false;
    int fixed_long = 0;
    bool all_fixed = true;
    for (int64_t d : dims) {
        if (d < 0)
            all_fixed = false;
        else if (d != 1)
            ++fixed_long;
    }
    if (fixed_long > 2) return false;
    if (all_fixed) {
        auto [rows, cols] = rows_cols(dims, rows_axes(dims));
        if (centres && rows == 5 && cols != 5) std::swap(rows, cols);
        return cols >= (centres ? 5 : 6);
    }
    const int64_t last = dims.back();
    return centres || last < 0 || last == 1 || last >= 6;
}

// The first output array as rows x columns (the list keeps it alive).
ov::FloatRows first_output_rows(py::handle outputs) {
    // The list is indexed through Python, so any sequence type is accepted here. The returned rows
    // hold no reference to the array.
    py::object first = py::reinterpret_borrow<py::object>(outputs)[py::int_(0)];
    if (!py::isinstance<py::array>(first))
        throw py::type_error("model output must be an array, not " + type_name(first));
    py::array a = py::reinterpret_borrow<py::array>(first);
    if (!is_native_float32(a))
        throw py::type_error("model output must hold float32 values, not " +
                             py::str(a.dtype()).cast<std::string>());
    std::vector<int64_t> dims(a.shape(), a.shape() + a.ndim());
    const RowsAxes ax = rows_axes(dims);
    if (!ax.ok) throw py::value_error("model output has more than two axes longer than 1");
    ov::FloatRows r;
    // No copy is made: data and the strides describe the array in place. A dropped axis gets
    // stride 0, so its only index reads the same bytes.
    r.data = static_cast<const char *>(a.data());
    std::tie(r.rows, r.cols) = rows_cols(dims, ax);
    r.row_stride = ax.row < 0 ? 0 : a.strides(ax.row);
    r.col_stride = ax.col < 0 ? 0 : a.strides(ax.col);
    return r;
}

// Each index is copied by memcpy at the array's own stride, so a strided or unaligned native int64
// array is read without assuming contiguity.
std::vector<int64_t> int64_indices(py::handle keep) {
    if (!py::isinstance<py::array>(keep))
        throw py::type_error("nms must return a NumPy array, not " + type_name(keep));
    py::array a = py::reinterpret_borrow<py::array>(keep);
    if (a.ndim() != 1) throw py::value_error("nms must return a one-dimensional array");
    if (a.dtype().kind() != 'i' || a.dtype().itemsize() != 8 || a.dtype().byteorder() == '>')
        throw py::type_error("nms must return int64 indices, not " + py::str(a.dtype()).cast<std::string>());
    std::vector<int64_t> out(static_cast<size_t>(a.shape(0)));
    const char *base = static_cast<const char *>(a.data());
    for (py::ssize_t i = 0; i < a.shape(0); ++i) std::memcpy(&out[i], base + i * a.strides(0), 8);
    return out;
}

// Used for v13. This path also accepts an unsigned or narrower integer array, which is converted
// to int64, or a list of objects with __index__. Bools are refused even though Python counts them
// as ints, and values beyond long long raise through PyLong_AsLongLong.
std::vector<int64_t> integer_indices(py::handle keep) {
    if (py::isinstance<py::array>(keep)) {
        py::array a = py::reinterpret_borrow<py::array>(keep);
        const char kind = a.dtype().kind();
        if (kind != 'i' && kind != 'u') throw py::type_error("nms must return integer indices");
        return int64_indices(a.attr("astype")("int64"));
    }
    if (!PyList_Check(keep.ptr()))
        throw py::type_error("nms must return an index array or a list, not " + type_name(keep));
    std::vector<int64_t> out;
    for (py::handle item : keep) {
        if (PyBool_Check(item.ptr())) throw py::type_error("nms returned a truth value as an index");
        // PyNumber_Index rejects floats and accepts only objects that define __index__.
        py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(item.ptr()));
        if (!index) throw py::error_already_set();
        const long long v = PyLong_AsLongLong(index.ptr());
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        out.push_back(v);
    }
    return out;
}

// Each detection becomes {'box': four floats, 'score', 'class_id'}. The score is column 4 of that
// detection's kept row.
py::list to_list(const Detections &d) {
    py::list out;
    for (int64_t i = 0; i < d.size(); ++i) {
        py::list box(4);
        for (int c = 0; c < 4; ++c) box[c] = py::float_(static_cast<double>(d.boxes[i * 4 + c]));
        py::dict rec;
        rec["box"] = box;
        rec["score"] = py::float_(static_cast<double>(d.kept[i * d.columns + 4]));
        rec["class_id"] = py::int_(d.classes[i]);
        out.append(rec);
    }
    return out;
}

// Runs fn; false when it failed with an ordinary error (fatal ones pass).
template <class F>
bool succeeds(F &&fn) {
    // The error itself is discarded and callers learn only the outcome. pybind11's cast and
    // builtin errors derive from std::exception, so they land in the second catch.
    try {
        fn();
        return true;
    } catch (py::error_already_set &e) {
        pass_through_fatal(e);
    } catch (std::exception &) {
    }
    return false;
}

}  // namespace

py::handle module() { return g_module; }
void set_module(py::handle m) { g_module = m; }

// None is let through so that each caller can choose its own error. Otherwise only a
// three-dimensional array of one-byte unsigned elements passes. The channel count is checked later
// in prepare_input.
void check_image(py::handle image, const char *name) {
    if (image.is_none()) return;
    if (!py::isinstance<py::array>(image))
        raise(PyExc_TypeError, std::string(name) + " must be a NumPy array or None, not " + type_name(image));
    py::array a = py::reinterpret_borrow<py::array>(image);
    if (a.ndim() != 3)
        raise(PyExc_ValueError, std::string(name) + " must have 3 dimensions (height, width, 3), got " +
                                    std::to_string(a.ndim()));
    if (a.dtype().kind() != 'u' || a.dtype().itemsize() != 1)
        raise(PyExc_ValueError, std::string(name) + " must hold uint8 elements, not " +
                                    py::str(a.dtype()).cast<std::string>());
}

// ------------------------------------------------------------- construction

Engine::Engine(py::handle model, py::handle conf_thres, py::handle iou_thres, py::handle version) {
    // Both thresholds are checked first, so a bad one raises before the model is opened.
    conf_threshold = bind::detector::require_number(conf_thres, "conf_thres");
    iou_threshold = bind::detector::require_number(iou_thres, "iou_thres");
    // A falsy version such as None or '' becomes 'vxx', which then fails the prefix check below.
    // The default 'vxx' fails the same check.
    const int named = PyObject_IsTrue(version.ptr());
    if (named < 0) throw py::error_already_set();
    if (named && !PyUnicode_Check(version.ptr()))
        raise(PyExc_TypeError, "version must be text, not " + type_name(version));
    version_ = named ? version.cast<std::string>() : std::string("vxx");

    // None is treated as empty bytes, so a missing model and an empty one both raise INVALID_DATA.
    py::object data = model.is_none() ? py::bytes("") : py::reinterpret_borrow<py::object>(model);
    const int present = PyObject_IsTrue(data.ptr());
    if (present < 0) throw py::error_already_set();
    if (!present) raise(PyExc_Exception, "INVALID_DATA");
    if (!corner_version(version_) && !centre_version(version_))
        raise(PyExc_ValueError, "version must begin with v10, v11 or v13, got '" + version_ + "'");
    // initialize_model reports by code instead of raising. A non-empty code is raised as Exception
    // with that text.
    const std::string code = initialize_model(data);
    if (!code.empty()) raise(PyExc_Exception, code);
    // Runs last because it reads the session opened by initialize_model.
    check_first_output();
}

Engine::~Engine() = default;

// Providers are offered in the order CUDA, DirectML, CPU, keeping only those that ONNX Runtime
// reports as available. A load error gives MODEL_LOAD_FAILED. Failure to read the input or output
// details gives MODEL_DETAILS_FAILED. An empty code means success.
std::string Engine::initialize_model(py::handle model) {
    if (model.is_none()) return "INVALID_MODEL_DATA";
    py::object ort = module().attr("onnxruntime");
    py::object available = ort.attr("get_available_providers")();
    if (!PyList_Check(available.ptr()))
        raise(PyExc_TypeError, "execution providers must be a list, not " + type_name(available));
    py::list providers;
    for (const char *p : {"CUDAExecutionProvider", "DmlExecutionProvider", "CPUExecutionProvider"})
        if (available.contains(py::str(p))) providers.append(p);
    std::string code;
    const bool opened = succeeds([&] {
        const PyObject *p = model.ptr();
        if (PyUnicode_Check(p) || PyBytes_Check(p) || PyByteArray_Check(p))
            session_ = ort.attr("InferenceSession")(model, py::arg("sess_options") = ov::bind::session_options(ort),
                                                    py::arg("providers") = providers);
        if (!get_input_details() || !get_output_details()) code = "MODEL_DETAILS_FAILED";
    });
    return opened ? code : "MODEL_LOAD_FAILED";
}

// Height and width start from the defaults. They are replaced only when the first input's shape
// has four entries and entries 2 and 3 are integers, so [1, 3, 640, 640] gives 640 by 640. Named
// sizes keep the defaults. Only the first input's shape is examined.
bool Engine::get_input_details() {
    return succeeds([&] {
        py::object inputs = session_.attr("get_inputs")();
        py::list names;
        const size_t n = py::len(inputs);
        for (size_t i = 0; i < n; ++i) names.append(inputs[py::int_(i)].attr("name"));
        py::object shape = inputs[py::int_(0)].attr("shape");
        if (!shape.is_none() && !PyList_Check(shape.ptr()))
            throw py::type_error("input shape must be a list");
        input_names_ = names;
        input_shape_ = shape;
        input_height_ = default_input_height_;
        input_width_ = default_input_width_;
        if (py::len(shape) != 4) return;
        py::list dims = shape;
        if (!PyLong_Check(dims[2].ptr()) || !PyLong_Check(dims[3].ptr())) return;
        const long long h = dims[2].cast<long long>(), w = dims[3].cast<long long>();
        if (h < INT32_MIN || h > INT32_MAX || w < INT32_MIN || w > INT32_MAX)
            throw py::value_error("input size out of range");
        input_height_ = static_cast<int32_t>(h);
        input_width_ = static_cast<int32_t>(w);
    });
}

// The names are passed to run, so the session returns its outputs in this order.
bool Engine::get_output_details() {
    return succeeds([&] {
        py::object outputs = session_.attr("get_outputs")();
        if (!PyList_Check(outputs.ptr())) throw py::type_error("outputs must be a list");
        py::list names;
        for (py::handle o : outputs) names.append(o.attr("name"));
        output_names_ = names;
    });
}

// Checks at construction what decoding will need later: the first output must hold tensor(float).
// When its shape is a list, that shape must also be a layout decodable() accepts.
void Engine::check_first_output() {
    const std::string decoder = decoder_name(version_);
    py::list outputs = session_.attr("get_outputs")();
    if (outputs.empty()) raise(PyExc_ValueError, "the model has no output for the " + decoder + " decoder");
    py::handle first = outputs[0];
    const std::string name = py::str(first.attr("name")).cast<std::string>();
    const std::string type = py::str(first.attr("type")).cast<std::string>();
    if (type != "tensor(float)")
        raise(PyExc_ValueError, "model output '" + name + "' holds " + type + ": the " + decoder +
                                    " decoder reads float32 (tensor(float))");
    py::object shape = first.attr("shape");
    if (!PyList_Check(shape.ptr())) return;
    // Named dims and None become -1 (open), and negative integers are clamped to -1.
    std::vector<int64_t> dims;
    for (py::handle d : shape)
        dims.push_back(PyLong_Check(d.ptr()) ? std::max<long long>(d.cast<long long>(), -1) : -1);
    if (!decodable(dims, centre_version(version_)))
        raise(PyExc_ValueError,
              "model output '" + name + "' of shape " + py::repr(shape).cast<std::string>() +
                  " has no layout the " + decoder + " decoder reads (" +
                  (centre_version(version_) ? "rows of cx, cy, w, h, score, or 5 rows of candidates"
                                            : "rows of x1, y1, x2, y2, score, class") +
                  ")");
}

// ---------------------------------------------------------------- detection

py::list Engine::detect_objects(py::handle image) {
    // None passes check_image but is refused here with its own code.
    check_image(image, "image");
    if (image.is_none()) raise(PyExc_Exception, "INVALID_INPUT_IMAGE");
    try {
        ov::ScaleSizes sizes;
        py::array tensor = prepare_input(py::reinterpret_borrow<py::array>(image), sizes);
        py::list outputs = inference(tensor);
        return to_list(smart_process_output(outputs, sizes));
    } catch (py::error_already_set &e) {
        // Fatal errors pass through. Every other failure is re-raised as
        // Exception('PROCESSING_FAILED') with the original error as its context.
        pass_through_fatal(e);
        bind::raise_with_context(PyExc_Exception, "PROCESSING_FAILED", e);
    } catch (py::builtin_exception &e) {
        // A pybind11 builtin exception is first set as its matching Python error, so the context
        // keeps that type.
        e.set_error();
        py::error_already_set err;
        bind::raise_with_context(PyExc_Exception, "PROCESSING_FAILED", err);
    } catch (std::exception &e) {
        // a kernel's refusal (a model input of no pixels) stays as the context
        PyErr_SetString(PyExc_RuntimeError, e.what());
        py::error_already_set err;
        bind::raise_with_context(PyExc_Exception, "PROCESSING_FAILED", err);
    }
}

// Fills sizes with the image's and the model input's dimensions, which the decoders receive along
// with the output.
py::array Engine::prepare_input(const py::array &image, ov::ScaleSizes &sizes) {
    if (image.shape(2) != 3)
        throw py::value_error("image must have 3 channels, got " + std::to_string(image.shape(2)));
    if (image.shape(0) > INT32_MAX || image.shape(1) > INT32_MAX) throw py::value_error("image is too large");
    sizes.image_height = static_cast<int32_t>(image.shape(0));
    sizes.image_width = static_cast<int32_t>(image.shape(1));
    sizes.input_height = input_height_;
    sizes.input_width = input_width_;
    return bind::detector::preprocess_image(image, input_height_, input_width_, false);
}

// Only the first input name is fed. The result must be a list, because smart_process_output
// indexes its first entry.
py::list Engine::inference(py::handle tensor) {
    if (!py::isinstance<py::array>(tensor) ||
        !is_native_float32(py::reinterpret_borrow<py::array>(tensor)) ||
        py::reinterpret_borrow<py::array>(tensor).ndim() != 4)
        raise(PyExc_ValueError, "input tensor must be a 4-dimensional float32 array");
    py::dict feed;
    feed[input_names_[0]] = tensor;
    py::object outputs = session_.attr("run")(output_names_, feed);
    if (!PyList_Check(outputs.ptr()))
        raise(PyExc_TypeError, "inference result must be a list, not " + type_name(outputs));
    return outputs;
}

// Errors while decoding are swallowed by succeeds and leave no detections. An output that cannot
// be read therefore returns an empty list, like an image without plates.
Detections Engine::smart_process_output(py::handle outputs, const ov::ScaleSizes &sizes) {
    Detections found;
    if (outputs.is_none()) return found;
    succeeds([&] {
        if (corner_version(version_))
            found = process_output_v10_v11(outputs, sizes);
        else if (centre_version(version_))
            found = process_output_v13(outputs, sizes);
    });
    return found;
}

Detections Engine::process_output_v10_v11(py::handle outputs, const ov::ScaleSizes &sizes) {
    // v10/v11 send even a single candidate through nms and require its indices to be int64. v13
    // skips suppression when there are fewer than two candidates.
    ov::EarlierCandidates found = ov::decode_corner_rows(first_output_rows(outputs), conf_threshold, sizes);
    if (found.size() == 0) return found;
    return suppress(found, true);
}

Detections Engine::process_output_v13(py::handle outputs, const ov::ScaleSizes &sizes) {
    ov::EarlierCandidates found = ov::decode_centre_rows(first_output_rows(outputs), conf_threshold, sizes);
    if (found.size() < 2) return found;
    return suppress(found, false);
}

// Copies the candidates into NumPy arrays and calls the module's nms with the boxes, the score
// column and the IoU threshold. Detections are then rebuilt in the order of the returned indices.
// A repeated index yields a repeated detection, and an index outside 0..k-1 raises.
Detections Engine::suppress(const ov::EarlierCandidates &found, bool int64_only) {
    const py::ssize_t k = found.size(), cols = found.columns;
    py::array_t<float> boxes({k, py::ssize_t{4}});
    py::array_t<float> kept({k, cols});
    std::memcpy(boxes.mutable_data(), found.boxes.data(), found.boxes.size() * sizeof(float));
    std::memcpy(kept.mutable_data(), found.kept.data(), found.kept.size() * sizeof(float));
    // The score column of the kept rows: one row apart in memory.
    py::array scores(py::dtype::of<float>(), {k}, {cols * static_cast<py::ssize_t>(sizeof(float))},
                     kept.mutable_data() + 4, kept);
    // kept is given as the base of the scores view, so the view keeps that array alive while nms
    // holds it.
    py::object keep = module().attr("nms")(boxes, scores, py::float_(static_cast<double>(iou_threshold)));
    const std::vector<int64_t> order = int64_only ? int64_indices(keep) : integer_indices(keep);

    Detections out;
    out.columns = found.columns;
    const float *b = boxes.data();
    const float *r = kept.data();
    // For each kept index i, box values i*4..i*4+3 and row values i*cols..(i+1)*cols-1 are copied.
    // Example: with cols 6, index 2 copies floats 12..17 of the rows.
    for (int64_t i : order) {
        if (i < 0 || i >= k)
            throw py::index_error("nms returned index " + std::to_string(i) + " outside 0.." +
                                  std::to_string(k - 1));
        out.boxes.insert(out.boxes.end(), b + i * 4, b + i * 4 + 4);
        out.kept.insert(out.kept.end(), r + i * cols, r + (i + 1) * cols);
        out.classes.push_back(found.classes[i]);
    }
    return out;
}

// ------------------------------------------------------------------ binding

namespace {

// A read-write float32 property that refuses deletion.
template <float Engine::*Field>
py::object threshold_property(const char *name) {
    // Setting goes through the same require_number check as the constructor, so an invalid value
    // raises and the old threshold stays. Deleting raises NotImplementedError.
    py::cpp_function get(bind::on_object<Engine>([](const Engine &e) { return static_cast<double>(e.*Field); }));
    py::cpp_function set(bind::on_object<Engine>(
        [name](Engine &e, py::handle v) { e.*Field = bind::detector::require_number(v, name); }));
    py::cpp_function del(bind::on_object<Engine>([name](Engine &) {
        raise(PyExc_NotImplementedError, std::string(name) + " cannot be deleted");
    }));
    return py::module_::import("builtins").attr("property")(get, set, del);
}

}  // namespace

// The version defaults to 'vxx', which matches no prefix, so construction succeeds only when a
// version beginning v10, v11 or v13 is given. detect_objects takes its image positionally only.
void register_engine(py::module_ &m) {
    py::class_<Engine> cls(m, "ov_anpr_d");
    cls.doc() = "Engine of the earlier plate detector (v10/v11 corner rows, v13 centre rows)";
    // The factory hands each argument to Engine unconverted, so all type checks happen in the
    // constructor.
    cls.def(py::init([](py::object model, py::object conf, py::object iou, py::object version) {
                return std::make_unique<Engine>(model, conf, iou, version);
            }),
            py::arg("model_path_byte"), py::arg("conf_thres") = 0.7, py::arg("iou_thres") = 0.5,
            py::arg("version") = "vxx");
    cls.def("detect_objects",
            bind::on_object<Engine>([](Engine &e, py::handle image) { return e.detect_objects(image); }),
            py::arg("image"), py::pos_only());
    cls.attr("conf_threshold") = threshold_property<&Engine::conf_threshold>("conf_threshold");
    cls.attr("iou_threshold") = threshold_property<&Engine::iou_threshold>("iou_threshold");
}

}  // namespace ov::earlier

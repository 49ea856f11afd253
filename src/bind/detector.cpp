/*
 * Helpers for the detector modules: module set-up and backend choice, argument and file checks,
 * image pre-processing, model runs through ONNX Runtime or TensorRT, and decoding of model rows
 * into plate records. A frame goes image_array, then preprocess_image, then ort_run or
 * TrtState::run, then postprocess_rows. setup_module puts nms, trt, cuda and HAS_TENSORRT on the
 * module, and detect_available_backends, postprocess_rows and TrtState read them from there.
 * TrtState keeps the logger, runtime, engine, context, device buffers and stream. initialise must
 * succeed before run, run lets one caller at a time use them, and release frees the device memory
 * and drops the references.
 */
#include "bind/detector.hpp"
#include "bind/sessions.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <optional>

#include "bind/resample_py.hpp"
#include "core/plate_boxes.hpp"
#include "core/resample.hpp"

namespace ov::bind::detector {

namespace {

bool contains(const std::vector<std::string> &v, const char *name) {
    for (const auto &s : v)
        if (s == name) return true;
    return false;
}

py::object numpy() { return py::module_::import("numpy"); }

// Formats like a NumPy shape tuple, with the trailing comma for one dimension: "(3,)" and "(2,
// 4)".
std::string shape_text(const py::array &a) {
    std::string s = "(";
    for (py::ssize_t i = 0; i < a.ndim(); ++i) {
        if (i) s += ", ";
        s += std::to_string(a.shape(i));
    }
    if (a.ndim() == 1) s += ",";
    return s + ")";
}

// Only an explicitly big-endian dtype is refused; native or little-endian four-byte floats pass.
bool is_float32(const py::array &a) {
    return a.dtype().kind() == 'f' && a.dtype().itemsize() == 4 && a.dtype().byteorder() != '>';
}

}  // namespace

// ------------------------------------------------------------------ set-up

void setup_module(py::module_ &m, const char *download_fn, const char *factory_name) {
    // These imports come first so that a missing dependency fails the module import with
    // ImportError before any attribute is set.
    py::module_::import("numpy");
    py::module_::import("PIL.Image");
    match_installed_pillow();
    py::module_ store = py::module_::import("orvane_anpr.orvane_anpr_p");
    // The hasattr check gives the same message a failing "from ... import name" would.
    if (!py::hasattr(store, download_fn))
        raise(PyExc_ImportError, std::string("cannot import name '") + download_fn +
                                     "' from 'orvane_anpr.orvane_anpr_p'");
    m.attr(download_fn) = store.attr(download_fn);
    m.attr("nms") = py::module_::import("orvane_anpr.utils").attr("nms");
    py::module_ ort = py::module_::import("onnxruntime");
    // An onnxruntime without set_default_logger_severity is tolerated; any error other than
    // AttributeError propagates.
    try {
        ort.attr("set_default_logger_severity")(3);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_AttributeError)) throw;
    }
    // HAS_TENSORRT is true only when all three imports succeed; an ImportError from a later one
    // leaves it false, though trt or cuda may already be set on the module.
    bool ok = false;
    try {
        m.attr("trt") = py::module_::import("tensorrt");
        m.attr("cuda") = py::module_::import("pycuda.driver");
        py::module_::import("pycuda.autoinit");
        ok = true;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) throw;
    }
    m.attr("HAS_TENSORRT") = py::bool_(ok);
    py::list all;
    all.append(factory_name);
    m.attr("__all__") = all;
}

// Splits at every underscore, keeping empty pieces, then drops a leading piece equal to gen: with
// gen "v1", "v1_yolo_640" gives {"yolo", "640"} and "a__b" gives {"a", "", "b"}.
std::vector<std::string> split_model_name(const std::string &name, const char *gen) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        size_t pos = name.find('_', start);
        parts.push_back(name.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
        if (pos == std::string::npos) break;
        start = pos + 1;
    }
    if (!parts.empty() && parts.front() == gen) parts.erase(parts.begin());
    return parts;
}

// -------------------------------------------------------------- backends

std::vector<std::string> detect_available_backends(py::handle module) {
    // cpu is always listed first and stays even when probing the providers fails.
    std::vector<std::string> found{"cpu"};
    try {
        py::object providers = py::module_::import("onnxruntime").attr("get_available_providers")();
        if (!PyList_Check(providers.ptr()))
            throw py::type_error("execution providers must be a list");
        auto listed = [&](const char *name) { return providers.contains(py::str(name)); };
        if (listed("DmlExecutionProvider")) found.push_back("dml");
        if (listed("CUDAExecutionProvider")) found.push_back("cuda");
        // The native TensorRT path takes precedence over the ONNX Runtime TensorRT provider, so at
        // most one of "trt" and "trt_onnx" is listed.
        if (py::bool_(module.attr("HAS_TENSORRT")))
            found.push_back("trt");
        else if (listed("TensorrtExecutionProvider"))
            found.push_back("trt_onnx");
    } catch (py::error_already_set &e) {
        // A Python error goes to pass_through_fatal, and a pybind11 type error is swallowed; in
        // both cases the backends found before the failure are returned.
        pass_through_fatal(e);
    } catch (py::builtin_exception &) {
    }
    return found;
}

std::string get_best_backend(py::handle module, py::handle backend) {
    const std::vector<std::string> found = detect_available_backends(module);
    // A None or non-str request falls back to cpu, after detection has run.
    if (backend.is_none() || !PyUnicode_Check(backend.ptr())) return "cpu";
    const std::string req = py::reinterpret_borrow<py::str>(backend).cast<std::string>();
    // auto chooses cuda, then dml, then cpu, and never picks a TensorRT backend.
    if (req == "auto") {
        if (contains(found, "cuda")) return "cuda";
        if (contains(found, "dml")) return "dml";
        return "cpu";
    }
    if (contains(found, req.c_str())) return req;
    // When trt is asked for but only the ONNX Runtime provider exists, trt_onnx is served instead;
    // any other backend that is not available becomes cpu.
    if (req == "trt" && contains(found, "trt_onnx")) return "trt_onnx";
    return "cpu";
}

// ----------------------------------------------------------------- helpers

void print_detector(const char *tag, const std::string &message) {
    tagged_line(colour::bright_green, tag, message);
}

// str() of any object, converted to a std::string.
std::string text_of(py::handle obj) { return py::str(obj).cast<std::string>(); }

// Fixed two decimals, e.g. 0.1234 gives "0.12".
std::string seconds_text(double seconds) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", seconds);
    return buf;
}

// Seconds since the epoch from the system clock, so the value follows clock changes.
double wall_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// None or any str, including subclasses, passes.
void require_text_or_none(py::handle value, const char *name) {
    if (value.is_none() || PyUnicode_Check(value.ptr())) return;
    raise(PyExc_TypeError, std::string("Argument '") + name +
                               "' has incorrect type (expected str, got " + type_name(value) + ")");
}

// Anything PyFloat_AsDouble accepts passes, including ints and objects with __float__. str, bytes
// and None are refused first, with the same message a failed conversion gets.
float require_number(py::handle value, const char *name) {
    if (PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()) || value.is_none())
        raise(PyExc_TypeError, std::string(name) + " must be a number, not " + type_name(value));
    double v = PyFloat_AsDouble(value.ptr());
    // -1.0 is also a valid result, so PyErr_Occurred separates failure from it. Only a TypeError
    // is rewritten; others, such as OverflowError from a huge int, propagate.
    if (v == -1.0 && PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            raise(PyExc_TypeError, std::string(name) + " must be a number, not " + type_name(value));
        }
        throw py::error_already_set();
    }
    return static_cast<float>(v);
}

py::bytes read_file_bytes(py::handle path) {
    // The path is encoded with the file system encoding, so fopen gets the bytes Python's own open
    // would use.
    py::object encoded = py::reinterpret_steal<py::object>(PyUnicode_EncodeFSDefault(path.ptr()));
    if (!encoded) throw py::error_already_set();
    const std::string fname = encoded.cast<std::string>();
    FILE *f = nullptr;
    int err = 0;
    struct stat st {};
    {
        // Opening and stat run without the GIL; failures are kept in err and raised only after the
        // GIL is back, since the Python error calls need it.
        py::gil_scoped_release nogil;
        f = std::fopen(fname.c_str(), "rb");
        if (!f)
            err = errno;
        else if (fstat(fileno(f), &st) != 0)
            err = errno;
        else if (S_ISDIR(st.st_mode))
            err = EISDIR;
    }
    if (err) {
        // This close covers the fstat and directory failures, where the file did open.
        if (f) std::fclose(f);
        errno = err;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
        throw py::error_already_set();
    }
    // Read in chunks: the size from fstat is only a hint (pipes, growing files).
    std::string data;
    // The reserve only uses a positive st_size; a size of 0 from a pipe reserves nothing and the
    // loop still reads everything.
    data.reserve(static_cast<size_t>(st.st_size > 0 ? st.st_size : 0));
    {
        py::gil_scoped_release nogil;
        char buf[1 << 16];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
        // A read error that left errno unset is still reported, as EIO.
        if (std::ferror(f)) err = errno ? errno : EIO;
        std::fclose(f);
    }
    if (err) {
        errno = err;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
        throw py::error_already_set();
    }
    return py::bytes(data);
}

// ----------------------------------------------------------- pre-processing

py::object image_array(py::handle image) {
    // None is returned unchanged rather than refused.
    if (image.is_none()) return py::none();
    py::object np = numpy();
    // An ndarray is used as it is, strides included; anything else goes through numpy.array, and a
    // result that is not uint8 is caught by the dtype check.
    py::object obj = py::isinstance(image, np.attr("ndarray"))
                         ? py::reinterpret_borrow<py::object>(image)
                         : np.attr("array")(image);
    py::array a = py::reinterpret_borrow<py::array>(obj);
    if (a.dtype().kind() != 'u' || a.dtype().itemsize() != 1)
        raise(PyExc_TypeError, "image must be an array of 8-bit unsigned samples (uint8), not " +
                                   text_of(a.dtype()));
    if (a.ndim() != 3 || a.shape(2) != 3)
        raise(PyExc_ValueError,
              "image must have shape (height, width, 3), got " + shape_text(a));
    // Zero height or width is refused, so later steps always get at least one pixel.
    if (a.shape(0) == 0 || a.shape(1) == 0)
        raise(PyExc_ValueError, "image is empty: shape " + shape_text(a));
    // Sides above INT32_MAX are refused, so each side can be narrowed to a 32-bit int without
    // loss.
    if (a.shape(0) > INT32_MAX || a.shape(1) > INT32_MAX)
        raise(PyExc_ValueError, "image is too large: shape " + shape_text(a));
    return obj;
}

// Fills a new 1×3×height×width float array; the mean and stdv tables go to to_tensor_bilinear only
// when standardise is set, and null pointers are passed otherwise.
py::array preprocess_image(const py::array &image, int height, int width, bool standardise) {
    static const float mean[3] = {0.485f, 0.456f, 0.406f};
    static const float stdv[3] = {0.229f, 0.224f, 0.225f};
    const ov::ImageView view = image_view(image);
    // The output is allocated while the GIL is held and filled only after it is released; the
    // resampling writes just this buffer and reads view.
    py::array_t<float> out({py::ssize_t{1}, py::ssize_t{3}, py::ssize_t{height}, py::ssize_t{width}});
    float *dst = out.mutable_data();
    {
        py::gil_scoped_release nogil;
        ov::to_tensor_bilinear(view, width, height, true, standardise ? mean : nullptr,
                               standardise ? stdv : nullptr, dst);
    }
    // std::move hands the array_t over as the returned py::array without another reference.
    return std::move(out);
}

// ---------------------------------------------------------- post-processing

py::list postprocess_rows(py::handle module, py::handle raw_obj, int32_t height, int32_t width,
                          float conf_thres, float iou_thres, bool lift_score) {
    // Accepts one output shaped (rows, cols), optionally with trailing size-1 dimensions, or a
    // batch whose first item is used. Rows go through decode_plate_rows and then the module's nms.
    // The result is a list of dicts with bbox, score and "license_plate", in the order nms
    // returns.
    py::object np = numpy();
    py::object raw = py::isinstance(raw_obj, np.attr("ndarray"))
                         ? py::reinterpret_borrow<py::object>(raw_obj)
                         : np.attr("asarray")(raw_obj);
    py::array a = py::reinterpret_borrow<py::array>(raw);
    if (a.ndim() == 3) {
        raw = raw[py::int_(0)];  // first item of a batch; IndexError when there is none
        a = py::reinterpret_borrow<py::array>(raw);
    }
    py::list results;
    // A 1-D empty output means no rows; any other 1-D or 0-D output is refused.
    if (a.ndim() < 2) {
        if (a.ndim() == 1 && a.shape(0) == 0) return results;
        raise(PyExc_TypeError, "model output rows must be sequences, got an output of shape " +
                                   shape_text(a));
    }
    const py::ssize_t n = a.shape(0), cols = a.shape(1);
    // No rows, or fewer than five columns, gives an empty list rather than an error.
    if (n == 0 || cols < 5) return results;
    // Trailing dimensions must multiply to 1, e.g. (50, 5, 1) is reshaped to (50, 5), while (50,
    // 5, 2) is refused.
    if (a.ndim() > 2) {
        py::ssize_t inner = 1;
        for (py::ssize_t i = 2; i < a.ndim(); ++i) inner *= a.shape(i);
        if (inner != 1) raise(PyExc_TypeError, "only length-1 arrays can be converted to Python scalars");
        raw = raw.attr("reshape")(n, cols);
    }
    // A C-contiguous float64 copy is made when needed, so decode_plate_rows can walk it with a row
    // stride of cols values.
    py::array_t<double, py::array::c_style> rows =
        np.attr("ascontiguousarray")(raw, py::arg("dtype") = np.attr("float64"));
    ov::PlateCandidates kept = ov::decode_plate_rows(rows.data(), n, cols, cols, height, width,
                                                     conf_thres, lift_score);
    const int64_t count = kept.size();
    if (count == 0) return results;

    py::array_t<float> boxes({static_cast<py::ssize_t>(count), py::ssize_t{4}});
    py::array_t<float> scores(static_cast<py::ssize_t>(count));
    // kept.boxes holds four floats per candidate, the same layout the loop below indexes with i *
    // 4, so it fills the count×4 array.
    std::memcpy(boxes.mutable_data(), kept.boxes.data(), kept.boxes.size() * sizeof(float));
    std::memcpy(scores.mutable_data(), kept.scores.data(), kept.scores.size() * sizeof(float));
    py::object order =
        module.attr("nms")(boxes, scores, py::float_(static_cast<double>(iou_thres)));

    // The nms result is checked strictly: a 1-D ndarray of int64 that is not big-endian. It is
    // then read through its stride, so non-contiguous views work.
    if (!py::isinstance(order, np.attr("ndarray")))
        raise(PyExc_TypeError, "nms must return a NumPy array, not " + type_name(order));
    py::array idx = py::reinterpret_borrow<py::array>(order);
    if (idx.ndim() != 1)
        raise(PyExc_ValueError, "nms must return a one-dimensional array, got " +
                                    std::to_string(idx.ndim()) + " dimensions");
    if (idx.dtype().normalized_num() != py::dtype::num_of<int64_t>() || idx.dtype().byteorder() == '>')
        raise(PyExc_ValueError, "nms must return signed 64-bit indices, not " + text_of(idx.dtype()));
    const auto *base = static_cast<const char *>(idx.data());
    const py::ssize_t stride = idx.strides(0);
    const py::str cls("license_plate");
    for (py::ssize_t j = 0; j < idx.shape(0); ++j) {
        int64_t i;
        std::memcpy(&i, base + j * stride, sizeof i);
        // Each index is bounds-checked before it selects a box; a repeated index is not filtered
        // and gives a repeated record.
        if (i < 0 || i >= count)
            raise(PyExc_IndexError, "nms returned index " + std::to_string(i) + " outside 0.." +
                                        std::to_string(count - 1));
        const float *b = &kept.boxes[static_cast<size_t>(i) * 4];
        py::list bbox(4);
        for (int k = 0; k < 4; ++k) bbox[k] = py::float_(static_cast<double>(b[k]));
        py::dict rec;
        rec["bbox"] = bbox;
        rec["score"] = py::float_(static_cast<double>(kept.scores[static_cast<size_t>(i)]));
        rec["class"] = cls;
        results.append(rec);
    }
    return results;
}

// ------------------------------------------------------------ ONNX Runtime

py::object ort_session(py::handle model_data, const std::vector<std::string> &providers,
                       bool disable_optimisations) {
    py::module_ ort = py::module_::import("onnxruntime");
    py::list plist;
    for (const auto &p : providers) plist.append(p);
    // options stays None unless optimisations are disabled, and session_options receives either
    // value.
    py::object options = py::none();
    if (disable_optimisations) {
        options = ort.attr("SessionOptions")();
        options.attr("graph_optimization_level") =
            ort.attr("GraphOptimizationLevel").attr("ORT_DISABLE_ALL");
    }
    // The providers list keeps the caller's order.
    return ort.attr("InferenceSession")(model_data, py::arg("sess_options") = session_options(ort, options),
                                        py::arg("providers") = plist);
}

py::object ort_run(py::handle session, py::handle tensor) {
    // The tensor is fed to the first model input, and only the first output is requested.
    py::object in_name = session.attr("get_inputs")()[py::int_(0)].attr("name");
    py::object out_name = session.attr("get_outputs")()[py::int_(0)].attr("name");
    if (!PyUnicode_Check(in_name.ptr()) || !PyUnicode_Check(out_name.ptr()))
        raise(PyExc_TypeError, "model input and output names must be text");
    py::list wanted;
    wanted.append(out_name);
    py::dict feed;
    feed[in_name] = tensor;
    py::object result = session.attr("run")(wanted, feed);
    if (!PyList_Check(result.ptr()))
        raise(PyExc_TypeError, "inference result must be a list, not " + type_name(result));
    // An empty result list makes [0] raise IndexError.
    py::object first = py::reinterpret_borrow<py::list>(result)[0];
    if (!py::isinstance(first, numpy().attr("ndarray")))
        raise(PyExc_TypeError, "model output must be an array, not " + type_name(first));
    return first;
}

// ---------------------------------------------------------------- TensorRT

namespace {

// This size is used for both the device output buffer and the (1, 50, 5) host array in run.
constexpr int64_t kTrtOutputBytes = 1000;  // 50 rows of 5 float32 values

// Calls fn(name, is_input) for every input and output tensor of an engine
// with named tensors; false when the runtime has no named tensors (older
// TensorRT, bindings by index).
template <class F>
bool for_each_io_tensor(py::handle trt, py::handle engine, F &&fn) {
    // On a runtime without named tensors, num_io_tensors raises AttributeError. An AttributeError
    // later in the loop also gives false, after fn may already have run for earlier tensors.
    try {
        const int n = engine.attr("num_io_tensors").cast<int>();
        py::object input_mode = trt.attr("TensorIOMode").attr("INPUT");
        for (int i = 0; i < n; ++i) {
            py::object name = engine.attr("get_tensor_name")(i);
            fn(name, engine.attr("get_tensor_mode")(name).equal(input_mode));
        }
        return true;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_AttributeError)) throw;
        return false;
    }
}

// Checks every engine tensor against the buffer it will be bound to and
// returns how many output values the engine writes (the largest output; 0
// without any). Engines of runtimes without shape queries are not checked
// (-1: not known).
int64_t check_engine_tensors(py::handle trt, py::handle engine, int64_t input_values) {
    py::object float_type = trt.attr("DataType").attr("FLOAT");
    int64_t written = 0;
    // volume becomes -1 once any dimension is negative (dynamic), so a dynamic input never equals
    // input_values and a dynamic output fails volume > 0. A 640×640 input of shape (1, 3, 640,
    // 640) has volume 1228800 = 640 * 640 * 3, and an output of (1, 50, 5) has 250 values, exactly
    // 1000 bytes.
    auto check = [&](const std::string &name, bool is_input, py::handle shape, py::handle dtype) {
        int64_t volume = 1;
        std::string dims;
        for (py::handle d : shape) {
            const int64_t v = d.cast<int64_t>();
            dims += (dims.empty() ? "" : ", ") + std::to_string(v);
            volume = v < 0 ? -1 : (volume < 0 ? -1 : volume * v);
        }
        const bool type_ok = dtype.equal(float_type);
        const bool size_ok = is_input ? volume == input_values
                                      : (volume > 0 && volume * 4 <= kTrtOutputBytes);
        if (!type_ok || !size_ok)
            raise(PyExc_RuntimeError,
                  "TensorRT engine " + std::string(is_input ? "input" : "output") + " '" + name +
                      "' of shape (" + dims + ") and type " + text_of(dtype) +
                      " does not fit its buffer: expected float32 with " +
                      (is_input ? std::to_string(input_values) + " values"
                                : std::string("at most 250 values")));
        // The largest output volume is kept, so run knows where the values the engine wrote end.
        if (!is_input) written = std::max(written, volume);
    };
    if (for_each_io_tensor(trt, engine, [&](py::handle name, bool is_input) {
            check(text_of(name), is_input, engine.attr("get_tensor_shape")(name),
                  engine.attr("get_tensor_dtype")(name));
        }))
        return written;
    // This is the fallback for engines bound by index; their tensors appear as "#0", "#1" in
    // messages.
    try {
        const int n = engine.attr("num_bindings").cast<int>();
        for (int i = 0; i < n; ++i) {
            const bool is_input = py::bool_(engine.attr("binding_is_input")(i));
            check("#" + std::to_string(i), is_input, engine.attr("get_binding_shape")(i),
                  engine.attr("get_binding_dtype")(i));
        }
        return written;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_AttributeError)) throw;
    }
    // -1 when neither API exists, and run then leaves the host output as it was copied.
    return -1;
}

// A default-constructed py::object is null, so both null and None count as unset.
bool is_set(const py::object &o) { return o && !o.is_none(); }

}  // namespace

void TrtState::initialise(py::handle module, py::handle model_data, int32_t height,
                          int32_t width) {
    // setup_module must have found TensorRT.
    if (!py::bool_(module.attr("HAS_TENSORRT"))) raise(PyExc_RuntimeError, "TensorRT not available");
    py::object trt = module.attr("trt");
    py::object cuda = module.attr("cuda");
    logger = trt.attr("Logger")(trt.attr("Logger").attr("WARNING"));
    runtime = trt.attr("Runtime")(logger);
    engine = runtime.attr("deserialize_cuda_engine")(model_data);
    if (engine.is_none()) raise(PyExc_RuntimeError, "Failed to deserialize TensorRT engine");
    // The input buffer of height*width*3 floats must fit a 32-bit byte count: 640×640 gives
    // 1228800 values, 4915200 bytes.
    const int64_t input_values = static_cast<int64_t>(height) * width * 3;
    if (input_values * 4 > INT32_MAX) raise(PyExc_OverflowError, "TensorRT input buffer too large");
    // Tensors are checked before the context and device buffers exist, so a mismatched engine
    // raises before anything is allocated. Members assigned before a failure stay set, and release
    // handles that state.
    output_values = check_engine_tensors(trt, engine, input_values);
    context = engine.attr("create_execution_context")();
    d_input = cuda.attr("mem_alloc")(static_cast<int32_t>(input_values * 4));
    d_output = cuda.attr("mem_alloc")(kTrtOutputBytes);
    stream = cuda.attr("Stream")();
    // Addresses are bound here only on runtimes with named tensors: every input gets d_input and
    // every output gets d_output, as integer device addresses. Older APIs receive them on each
    // call in run.
    for_each_io_tensor(trt, engine, [&](py::handle name, bool is_input) {
        context.attr("set_tensor_address")(name, py::int_(is_input ? d_input : d_output));
    });
}

// The mutex lets only one call at a time use the context, buffers and stream.
py::object TrtState::run(py::handle module, py::handle tensor, int32_t height, int32_t width) {
    // Wait for the instance with the GIL released: the holder needs it.
    std::unique_lock<std::mutex> lock(mutex, std::defer_lock);
    {
        py::gil_scoped_release nogil;
        lock.lock();
    }
    py::object np = numpy();
    py::object cuda = module.attr("cuda");
    // The host input must live until the stream synchronises, which the failure paths below also
    // do before raising.
    py::array input = np.attr("ascontiguousarray")(tensor);
    const int64_t want = static_cast<int64_t>(height) * width * 3;
    if (!is_float32(input) || input.size() != want)
        raise(PyExc_ValueError, "TensorRT input must be " + std::to_string(want) +
                                    " float32 values, got " + std::to_string(input.size()) + " " +
                                    text_of(input.dtype()) + " values");
    // The host output has shape (1, 50, 5), matching kTrtOutputBytes.
    py::object output = np.attr("empty")(py::make_tuple(1, 50, 5), py::arg("dtype") = np.attr("float32"));
    cuda.attr("memcpy_htod_async")(d_input, input, stream);

    // attempt turns AttributeError or TypeError (a missing method or another signature) into
    // nullopt so the next API is tried; other errors propagate.
    auto attempt = [](auto &&call) -> std::optional<py::object> {
        try {
            return call();
        } catch (py::error_already_set &e) {
            if (e.matches(PyExc_AttributeError) || e.matches(PyExc_TypeError)) return std::nullopt;
            throw;
        }
    };
    py::object handle = stream.attr("handle");
    // The APIs are tried newest first: execute_async_v3 uses the addresses set in initialise,
    // while v2 and the batch form take the bindings in input, output order.
    std::optional<py::object> status = attempt([&] { return context.attr("execute_async_v3")(handle); });
    if (!status) {
        status = attempt([&] {
            py::list bindings;
            bindings.append(py::int_(d_input));
            bindings.append(py::int_(d_output));
            return context.attr("execute_async_v2")(py::arg("bindings") = bindings,
                                                    py::arg("stream_handle") = handle);
        });
    }
    if (!status) {
        status = attempt([&] {
            py::list bindings;
            bindings.append(py::int_(d_input));
            bindings.append(py::int_(d_output));
            return context.attr("execute_async")(py::arg("batch_size") = 1,
                                                 py::arg("bindings") = bindings,
                                                 py::arg("stream_handle") = handle);
        });
    }
    // On failure, drain the stream before the host input goes away.
    if (!status) {
        stream.attr("synchronize")();
        raise(PyExc_RuntimeError, "Failed to execute TensorRT inference - no compatible API found");
    }
    // Only a literal False counts as failure; None or any other result goes on to the copy back.
    if (status->ptr() == Py_False) {
        stream.attr("synchronize")();
        raise(PyExc_RuntimeError, "TensorRT inference failed");
    }
    cuda.attr("memcpy_dtoh_async")(output, d_output, stream);
    stream.attr("synchronize")();
    // Values past what the engine wrote are whatever the device memory held
    // (another buffer's floats): zero rows, which the decoding drops.
    if (output_values >= 0 && output_values < kTrtOutputBytes / 4) {
        // With output_values 100, for example, values 100 to 249 are zeroed.
        py::array host = py::reinterpret_borrow<py::array>(output);
        float *values = static_cast<float *>(host.mutable_data());
        std::fill(values + output_values, values + kTrtOutputBytes / 4, 0.0f);
    }
    return output;
}

// The stream is synchronised before the buffers are freed, so no queued copy or kernel uses freed
// memory. Errors there are swallowed so that the references are still dropped. A second call finds
// every member null and does nothing.
void TrtState::release() noexcept {
    try {
        if (is_set(stream)) stream.attr("synchronize")();
        if (is_set(d_input)) d_input.attr("free")();
        if (is_set(d_output)) d_output.attr("free")();
    } catch (...) {
    }
    // Dropping references can run Python destructors that raise; those are caught too, since the
    // method is noexcept.
    try {
        engine = py::object();
        context = py::object();
        d_input = py::object();
        d_output = py::object();
        stream = py::object();
        runtime = py::object();
        logger = py::object();
    } catch (...) {
    }
}

}  // namespace ov::bind::detector

// Plate detector modules: one template for every generation. A generation
// supplies a traits struct (names, tag, accepted model names and the few
// behaviours that differ); define_detector_module<G>(m) builds the module.
#pragma once
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "bind/console.hpp"
#include "bind/errors.hpp"
#include "bind/instance.hpp"
#include "core/text.hpp"

namespace ov::bind::detector {
namespace py = pybind11;

// ------------------------------------------------------------ shared helpers

// Module set-up: libraries, ONNX Runtime logging, TensorRT probe, __all__.
// Imports numpy, PIL.Image, the store's `download_fn` (kept as a module
// attribute of that name), orvane_anpr.utils.nms (attribute `nms`) and
// onnxruntime, in that order; then tensorrt / pycuda.driver / pycuda.autoinit
// (attributes `trt`, `cuda`, `HAS_TENSORRT`).
void setup_module(py::module_ &m, const char *download_fn, const char *factory_name);

// Backend names available here: "cpu", then "dml", "cuda", "trt"/"trt_onnx".
std::vector<std::string> detect_available_backends(py::handle module);
// Resolves a requested backend (text or None) to a served one.
std::string get_best_backend(py::handle module, py::handle backend);

// ESC[92m + tag + message + ESC[0m, one line on standard output.
void print_detector(const char *tag, const std::string &message);

// Text of a Python object as str() gives it ("None" for None).
std::string text_of(py::handle obj);

// The fused pre-processing kernel on a checked image (image_array): the
// image stretched to width x height with Pillow's bilinear filter, as a
// float32 (1, 3, height, width) tensor, channels reversed, scaled to 0..1
// and, with `standardise`, per channel (v - mean) / std with the ImageNet
// values. The GIL is released while the kernel runs.
py::array preprocess_image(const py::array &image, int height, int width, bool standardise);

// Turns an image argument into an array the way the detect road does (None
// stays None) and checks that it is an 8-bit (H, W, 3) image.
py::object image_array(py::handle image);

// Decodes raw model rows into DetectorBox dicts through module.nms.
py::list postprocess_rows(py::handle module, py::handle raw, int32_t height, int32_t width,
                          float conf_thres, float iou_thres, bool lift_score);

// Reads a whole file into a bytes object (OSError when it cannot be read).
py::bytes read_file_bytes(py::handle path);

// Seconds as "%.2f".
std::string seconds_text(double seconds);
double wall_seconds();

// Checks and conversions of the constructor arguments.
void require_text_or_none(py::handle value, const char *name);
float require_number(py::handle value, const char *name);

// ONNX Runtime session on model bytes (providers by name, optional options
// with every graph optimisation off).
py::object ort_session(py::handle model_data, const std::vector<std::string> &providers,
                       bool disable_optimisations);
py::object ort_run(py::handle session, py::handle tensor);

// TensorRT state of one detector instance.
struct TrtState {
    py::object engine, context, d_input, d_output, stream;
    py::object logger, runtime;  // kept for the engine's lifetime
    // Output values the engine writes into d_output (-1: not known); the
    // rest of the buffer is never written.
    int64_t output_values = -1;
    std::mutex mutex;  // one stream and one buffer pair: one call at a time
    void initialise(py::handle module, py::handle model_data, int32_t height, int32_t width);
    py::object run(py::handle module, py::handle tensor, int32_t height, int32_t width);
    void release() noexcept;
};

// ------------------------------------------------------------- the template

template <class G>
py::handle &module_ref() {
    static py::handle m;  // the module object, holding one reference of its own
    return m;
}

template <class G>
class Base {
public:
    virtual ~Base() {
        session_ = py::object();
        precision_ = py::object();
        resolution_ = py::object();
        model_data_ = py::bytes();
    }

    // The constructor's steps after argument binding.
    void construct(py::handle size, py::handle resolution, py::handle backend,
                   py::handle precision, py::handle conf_thres, py::handle iou_thres) {
        if constexpr (G::has_size) require_text_or_none(size, "size");
        require_text_or_none(resolution, "resolution");
        require_text_or_none(backend, "backend");
        require_text_or_none(precision, "precision");
        const float conf = require_number(conf_thres, "conf_thres");
        const float iou = require_number(iou_thres, "iou_thres");

        resolution_ = py::reinterpret_borrow<py::object>(resolution);
        conf_thres_ = conf;
        iou_thres_ = iou;
        verbose_ = env_int("ORVANE_VERBOSE", 0);
        is_initialized_ = false;
        backend_ = get_best_backend(module_ref<G>(), backend);

        if (!precision.is_none() && text_of(precision) == "auto") {
            const bool half = backend_ == "trt" || (G::cuda_auto_fp16 && backend_ == "cuda");
            precision_ = py::str(half ? "fp16" : "fp32");
        } else {
            precision_ = py::reinterpret_borrow<py::object>(precision);
        }

        const std::string res = resolution.is_none() ? std::string() : text_of(resolution);
        int s = 640;
        if (res == "320p")
            s = 320;
        else if (G::has_480 && res == "480p")
            s = 480;
        input_height_ = input_width_ = s;

        std::string name;
        if constexpr (G::has_size) name = text_of(size) + "_";
        name += text_of(resolution);
        const std::string prec = text_of(precision_);
        if (backend_ == "trt")
            name += (prec == "fp8" || prec == "fp16") ? "_trt_" + prec : std::string("_trt_fp16");
        else
            name += "_" + prec;
        download_and_load_model(name);
    }

    py::list detector(py::handle image) {
        if (!is_initialized_) raise(PyExc_RuntimeError, "Detector not initialized");
        if (image.is_none()) return py::list();
        py::object arr = image_array(image);
        py::object tensor = preprocess(arr);
        py::object raw = run_inference(tensor);
        const auto &a = arr.cast<py::array>();
        return postprocess(raw, static_cast<int32_t>(a.shape(0)), static_cast<int32_t>(a.shape(1)));
    }

protected:
    virtual void download_and_load_model(const std::string &name) {
        try {
            double t0 = 0;
            if (verbose_ > 0) {
                print_detector(G::tag, "Downloading model: " + name);
                t0 = wall_seconds();
            }
            py::object fetch = module_ref<G>().attr(G::download_fn);
            py::object path = fetch(py::str(name));
            if (!PyUnicode_Check(path.ptr()))
                throw py::type_error("model path must be text, not " + type_name(path));
            if (verbose_ > 0)
                print_detector(G::tag, "Model downloaded in " + seconds_text(wall_seconds() - t0) +
                                           " seconds");
            model_data_ = read_file_bytes(path);
            if (PyBytes_GET_SIZE(model_data_.ptr()) == 0) throw py::value_error("model file is empty");
            if (verbose_ > 0) {
                print_detector(G::tag, "Initializing " + ov::upper(backend_) + " backend...");
                t0 = wall_seconds();
            }
            initialize_backend();
            if (verbose_ > 0) {
                print_detector(G::tag, "Backend initialized in " + seconds_text(wall_seconds() - t0) +
                                           " seconds");
                print_detector(G::tag, "Model ready for inference");
            }
        } catch (py::error_already_set &e) {
            pass_through_fatal(e);
            raise_with_context(PyExc_RuntimeError, G::load_failed, e);
        } catch (py::builtin_exception &e) {
            e.set_error();
            py::error_already_set err;
            raise_with_context(PyExc_RuntimeError, G::load_failed, err);
        } catch (std::exception &e) {
            PyErr_SetString(PyExc_RuntimeError, e.what());
            py::error_already_set err;
            raise_with_context(PyExc_RuntimeError, G::load_failed, err);
        }
        is_initialized_ = true;
    }

    virtual void initialize_backend() {
        raise(PyExc_NotImplementedError, "Subclass must implement _initialize_backend");
    }

    virtual py::object preprocess(py::handle image) {
        return preprocess_image(py::reinterpret_borrow<py::array>(image), input_height_,
                                input_width_, G::standardise);
    }

    virtual py::object run_inference(py::handle) {
        raise(PyExc_NotImplementedError, "Subclass must implement _run_inference");
    }

    virtual py::list postprocess(py::handle raw, int32_t height, int32_t width) {
        return postprocess_rows(module_ref<G>(), raw, height, width, conf_thres_, iou_thres_,
                                G::lift_score);
    }

    // Fields, in declaration order.
    py::object session_ = py::none();
    std::string backend_;
    py::object precision_ = py::none();
    py::object resolution_ = py::none();
    int32_t input_height_ = 0;
    int32_t input_width_ = 0;
    float conf_thres_ = 0.0f;
    float iou_thres_ = 0.0f;
    py::bytes model_data_;
    bool is_initialized_ = false;
    int32_t verbose_ = 0;
};

enum class Ort { cpu, cuda, dml };

template <class G, Ort K>
class OrtDetector : public Base<G> {
protected:
    void initialize_backend() override {
        std::vector<std::string> providers;
        if (K == Ort::cuda) providers.push_back("CUDAExecutionProvider");
        if (K == Ort::dml) providers.push_back("DmlExecutionProvider");
        providers.push_back("CPUExecutionProvider");
        const bool plain = G::fp16_disables_optimisations && !this->precision_.is_none() &&
                           PyUnicode_Check(this->precision_.ptr()) &&
                           text_of(this->precision_) == "fp16";
        this->session_ = ort_session(this->model_data_, providers, plain);
    }
    py::object run_inference(py::handle tensor) override { return ort_run(this->session_, tensor); }
};

template <class G>
class TrtDetector : public Base<G> {
public:
    ~TrtDetector() override { trt_.release(); }

protected:
    void initialize_backend() override {
        trt_.initialise(module_ref<G>(), this->model_data_, this->input_height_, this->input_width_);
    }
    py::object run_inference(py::handle tensor) override {
        return trt_.run(module_ref<G>(), tensor, this->input_height_, this->input_width_);
    }

private:
    TrtState trt_;
};

// Splits a model name at every "_" and drops a leading "<gen>" field.
std::vector<std::string> split_model_name(const std::string &name, const char *gen);

template <class G, class Cls>
void bind_init(Cls &cls) {
    using T = typename Cls::type;
    if constexpr (G::has_size) {
        cls.def(py::init([](py::object size, py::object resolution, py::object backend,
                            py::object precision, py::object conf, py::object iou) {
                    auto p = std::make_unique<T>();
                    p->construct(size, resolution, backend, precision, conf, iou);
                    return p;
                }),
                py::arg("size"), py::arg("resolution"), py::arg("backend") = "auto",
                py::arg("precision") = "auto", py::arg("conf_thres") = 0.25,
                py::arg("iou_thres") = 0.5);
    } else {
        cls.def(py::init([](py::object resolution, py::object backend, py::object precision,
                            py::object conf, py::object iou) {
                    auto p = std::make_unique<T>();
                    p->construct(py::none(), resolution, backend, precision, conf, iou);
                    return p;
                }),
                py::arg("resolution"), py::arg("backend") = "auto", py::arg("precision") = "auto",
                py::arg("conf_thres") = 0.25, py::arg("iou_thres") = 0.5);
    }
}

// Whether the factory takes this model name (with or without the
// generation's prefix, as in "v16_640p_fp32").
template <class G>
bool accepts_model_name(std::string_view name) {
    const std::string gen_prefix = std::string(G::gen) + "_";
    if (name.substr(0, gen_prefix.size()) == gen_prefix) name.remove_prefix(gen_prefix.size());
    for (const char *accepted : G::model_names)
        if (name == accepted) return true;
    return false;
}

// The factory: name check and split, backend choice, report, construction.
template <class G>
py::object make_detector(py::object model_name, py::object backend, py::object conf_thres,
                         py::object iou_thres) {
    py::handle m = module_ref<G>();
    const int verbose = env_int("ORVANE_VERBOSE", 0);
    if (model_name.is_none())
        raise(PyExc_AttributeError, "'NoneType' object has no attribute 'startswith'");
    if (!PyUnicode_Check(model_name.ptr()))
        raise(PyExc_TypeError, "Argument 'model_name' has incorrect type (expected str, got " +
                                   type_name(model_name) + ")");
    const std::string name = model_name.cast<std::string>();
    if (!accepts_model_name<G>(name)) raise(PyExc_ValueError, "Invalid model: " + name);
    const std::vector<std::string> parts = split_model_name(name, G::gen);

    if (!backend.is_none() && !PyUnicode_Check(backend.ptr()))
        raise(PyExc_TypeError, "Argument 'backend' has incorrect type (expected str, got " +
                                   type_name(backend) + ")");
    const std::string resolved = get_best_backend(m, backend);

    if (verbose >= 1) {
        const std::string up = ov::upper(resolved);
        print_detector(G::tag, std::string("Initializing Orvane ANPR Detector ") + G::gen);
        print_detector(G::tag, "Model: " + name);
        print_detector(G::tag, "Backend: " + up);
        print_detector(G::tag, "Precision: " + parts.back());
        print_detector(G::tag, "Confidence threshold: " + text_of(conf_thres));
        print_detector(G::tag, "IoU threshold: " + text_of(iou_thres));
    }

    const char *suffix = resolved == "trt"    ? "_trt"
                         : resolved == "cuda" ? "_cuda"
                         : resolved == "dml"  ? "_dml"
                                              : "_cpu";
    py::object cls = m.attr((std::string(G::factory) + suffix).c_str());
    py::str b(resolved);
    if constexpr (G::has_size)
        return cls(py::str(parts[0]), py::str(parts[1]), b, py::str(parts[2]), conf_thres, iou_thres);
    else
        return cls(py::str(parts[0]), b, py::str(parts[1]), conf_thres, iou_thres);
}

template <class G>
void define_detector_module(py::module_ &m) {
    using B = Base<G>;
    module_ref<G>() = m.inc_ref();  // kept for good: the classes look it up
    setup_module(m, G::download_fn, G::factory);
    const std::string prefix = G::factory;

    py::class_<B> base(m, (prefix + "_base").c_str());
    bind_init<G>(base);
    base.def("detector", [](py::handle self, py::object image) -> py::list {
        if (!py::isinstance<B>(self))
            raise(PyExc_TypeError, "detector() needs a detector instance");
        B *det = constructed<B>(self);
        if (!det) raise(PyExc_RuntimeError, "Detector not initialized");
        return det->detector(image);
    });

    py::class_<OrtDetector<G, Ort::cpu>, B> cpu(m, (prefix + "_cpu").c_str());
    bind_init<G>(cpu);
    py::class_<OrtDetector<G, Ort::cuda>, B> cuda(m, (prefix + "_cuda").c_str());
    bind_init<G>(cuda);
    py::class_<OrtDetector<G, Ort::dml>, B> dml(m, (prefix + "_dml").c_str());
    bind_init<G>(dml);
    py::class_<TrtDetector<G>, B> trt(m, (prefix + "_trt").c_str());
    bind_init<G>(trt);

    m.def(G::factory, &make_detector<G>, py::arg("model_name"), py::arg("backend") = "auto",
          py::arg("conf_thres") = 0.25, py::arg("iou_thres") = 0.5);
    m.def(
        "_is_model_name", [](const std::string &name) { return accepts_model_name<G>(name); },
        py::arg("name"), "Whether the factory takes this model name (nothing is loaded).");
    py::list names;
    for (const char *accepted : G::model_names) names.append(accepted);
    m.attr("_MODEL_NAMES") = py::tuple(names);
}

}  // namespace ov::bind::detector

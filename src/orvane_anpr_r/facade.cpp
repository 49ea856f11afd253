// The facade ov_anpr_ocr: fetches a model's four files through the model
// store, builds the engine from their bytes and reads plates greedily.
#include "bind/pch.hpp"

#include <chrono>

#include "bind/console.hpp"
#include "bind/errors.hpp"
#include "bind/instance.hpp"
#include "bind/pyargs.hpp"
#include "orvane_anpr_r/ocr.hpp"

namespace ov::tocr {
namespace {

using namespace ov::bind;

// Holds the engine object. It stays None until construct succeeds, and it becomes None again when
// the inference property is deleted; predict refuses to run while it is None.
struct Facade {
    py::object inference = py::none();
};

double wall_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void construct(Facade &f, py::object version) {
    check_str_or_none("ocr_model_version", version);
    // A None version becomes an empty name, and that empty name is still passed to the model
    // store.
    const std::string name = version.is_none() ? std::string() : utf8(version);
    // Any positive ORVANE_VERBOSE turns on the progress lines, and the same level is passed to the
    // engine as verbose.
    const int level = env_int("ORVANE_VERBOSE", 0);
    if (level > 0) {
        print_ocr("Initializing Orvane ANPR OCR");
        print_ocr("Model: " + name);
    }
    double t0 = 0;
    if (level > 0) {
        print_ocr("Downloading OCR models...");
        t0 = wall_seconds();
    }
    std::vector<py::object> paths;
    try {
        // The store must return exactly four paths, or unpack raises. A ValueError from the
        // download or from the unpack is re-raised as "Model access denied" with the original kept
        // as context; any other error propagates unchanged.
        paths = unpack(state().module.attr("download_anpr_ocr_model")(to_py(name)), 4);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        raise_with_context(PyExc_ValueError, "Model access denied", e);
    }
    if (level > 0) print_ocr("Models downloaded in " + seconds2(wall_seconds() - t0) + " seconds");

    // configuration, decoder, encoder, pre-processor
    std::vector<py::bytes> contents;
    for (const auto &p : paths) {
        try {
            // A path that is not a str and a file that cannot be read both end as "Model file
            // unreadable", unless pass_through_fatal lets the error through first.
            if (!PyUnicode_Check(p.ptr())) raise(PyExc_TypeError, "a model path must be a str, got " + type_name(p));
            contents.push_back(py::bytes(read_path(p)));
        } catch (py::error_already_set &e) {
            pass_through_fatal(e);
            raise_with_context(PyExc_ValueError, "Model file unreadable", e);
        }
    }
    if (level > 0) {
        print_ocr("Initializing OCR inference engine...");
        t0 = wall_seconds();
    }
    try {
        py::object engine_class = state().module.attr("ov_anpr_r");
        // The paths arrive in the order of the comment above. Indexes 0, 3, 2 and 1 therefore map
        // to the configuration, pre-processor, encoder and decoder keywords, and a change in the
        // store's order needs these indexes changed too.
        f.inference = engine_class(py::arg("cfg_path_byte") = contents[0],
                                   py::arg("feature_extractor_path_byte") = contents[3],
                                   py::arg("encoder_path_byte") = contents[2],
                                   py::arg("decoder_path_byte") = contents[1], py::arg("verbose") = level);
    } catch (py::error_already_set &e) {
        pass_through_fatal(e);
        // raise_from_none hides the engine's own exception, so the caller sees only this message.
        raise_from_none(PyExc_ValueError, "Model initialization failed");
    }
    if (level > 0) {
        print_ocr("Engine initialized in " + seconds2(wall_seconds() - t0) + " seconds");
        print_ocr("Model ready for inference");
    }
}

py::object predict(const Facade &f, py::handle picture) {
    if (picture.is_none()) raise(PyExc_ValueError, "Invalid input");
    if (f.inference.is_none()) raise(PyExc_ValueError, "Operation failed");
    try {
        // A failure inside the engine's predict is reported only as "Processing error", unless it
        // is fatal.
        return f.inference.attr("predict")(picture);
    } catch (py::error_already_set &e) {
        pass_through_fatal(e);
        raise_from_none(PyExc_ValueError, "Processing error");
    }
}

}  // namespace

void register_facade(py::module_ &m) {
    py::class_<Facade> cls(m, "ov_anpr_ocr");
    cls.def(py::init([](py::object version) {
                auto f = std::make_unique<Facade>();
                construct(*f, version);
                return f;
            }),
            py::arg("ocr_model_version"));
    // The setter accepts any object, so predict afterwards calls whatever predict attribute that
    // object has. The deleter puts None back, which makes predict raise "Operation failed".
    def_field(
        cls, "inference", py::cpp_function(on_object<Facade>([](const Facade &f) { return f.inference; })),
        py::cpp_function(on_object<Facade>([](Facade &f, py::object v) { f.inference = v; })),
        py::cpp_function(on_object<Facade>([](Facade &f) { f.inference = py::none(); })));
    // py::pos_only placed after picture makes picture positional-only, so predict(picture=...) is
    // rejected.
    cls.def("predict", on_object<Facade>([](const Facade &f, py::object picture) { return predict(f, picture); }),
            py::arg("picture"), py::pos_only());
}

}  // namespace ov::tocr

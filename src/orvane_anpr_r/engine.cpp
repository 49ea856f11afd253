// The engine ov_anpr_r: construction from two YAML documents and two ONNX
// models, and the greedy and beam decoding loops (C++ around the sessions).
#include "bind/pch.hpp"

#include <chrono>
#include <cmath>

#include "bind/errors.hpp"
#include "bind/instance.hpp"
#include "bind/pyargs.hpp"
#include "bind/sessions.hpp"
#include "core/ocr_decode.hpp"
#include "core/seq_search.hpp"
#include "orvane_anpr_r/ocr.hpp"

namespace ov::tocr {
namespace {

using namespace ov::bind;

// State of one ov_anpr_r instance. Every field starts as None and is exposed through
// def_any_field, so Python code may replace or delete any field after construction.
struct Engine {
    py::object cfg = py::none();
    py::object custom_tokenizer = py::none();
    py::object feature_extractor2 = py::none();
    py::object encoder_session = py::none();
    py::object decoder_session = py::none();
};

// Takes ownership of a new reference from the C API and turns a null result into the pending
// Python error.
py::object steal(PyObject *o) {
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

py::object item(py::handle mapping, const char *key) { return steal(PyObject_GetItem(mapping.ptr(), py::str(key).ptr())); }

// Codes are raised as a plain Exception whose message is the code.
[[noreturn]] void raise_code(const char *code) { raise(PyExc_Exception, code); }

// None counts as empty contents.
py::object source(py::object s) { return s.is_none() ? py::object(py::bytes("")) : s; }

// Wall-clock seconds since the epoch; only a difference of two readings is used, for the load-time
// message.
double wall_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// ------------------------------------------------------------ loading

py::object ut_load_yaml(py::object src) {
    ModuleState &s = state();
    src = source(src);
    py::object document;
    // A str is passed to read_path, and the bytes it returns are decoded strictly with the locale
    // encoding, so undecodable bytes raise. bytes and bytearray are parsed from an in-memory
    // stream. None reaches here as b"" through source. Any other type is INVALID_CONFIG_TYPE.
    if (PyUnicode_Check(src.ptr())) {
        // text mode: the platform's encoding, universal line ends
        const std::string data = read_path(src);
        py::object encoding = s.locale_encoding(false);
        py::object text = steal(PyUnicode_Decode(data.data(), static_cast<Py_ssize_t>(data.size()),
                                                 utf8(encoding).c_str(), "strict"));
        // CRLF is replaced before lone CR, so "\r\n" becomes one "\n" and not two.
        text = text.attr("replace")("\r\n", "\n").attr("replace")("\r", "\n");
        document = s.yaml_safe_load(text);
    } else if (PyBytes_Check(src.ptr()) || PyByteArray_Check(src.ptr())) {
        document = s.yaml_safe_load(s.bytes_io(src));
    } else {
        raise_code("INVALID_CONFIG_TYPE");
    }
    return s.dot_map(document);
}

py::tuple load_model(py::object encoder_src, py::object decoder_src) {
    encoder_src = source(encoder_src);
    decoder_src = source(decoder_src);
    py::module_ ort = py::module_::import("onnxruntime");
    py::object available = ort.attr("get_available_providers")();
    if (!PyList_Check(available.ptr()))
        raise(PyExc_TypeError, "available providers must be a list, got " + type_name(available));
    py::list providers;
    // The three providers are passed in this order of preference, keeping only those onnxruntime
    // reports as available. If none is available, the list is empty.
    for (const char *p : {"CUDAExecutionProvider", "DmlExecutionProvider", "CPUExecutionProvider"}) {
        const int has = PySequence_Contains(available.ptr(), py::str(p).ptr());
        if (has < 0) throw py::error_already_set();
        if (has) providers.append(p);
    }
    try {
        auto session = [&](py::object src) {
            // A bytearray is copied into bytes so that it passes the type check below.
            if (PyByteArray_Check(src.ptr())) src = py::bytes(steal(PyBytes_FromObject(src.ptr())));
            if (!PyUnicode_Check(src.ptr()) && !PyBytes_Check(src.ptr()))
                raise(PyExc_TypeError, "a model source is a path (str) or the model's bytes, got " + type_name(src));
            return ort.attr("InferenceSession")(src, py::arg("sess_options") = ov::bind::session_options(ort),
                                                py::arg("providers") = providers);
        };
        py::object encoder = session(encoder_src);
        py::object decoder = session(decoder_src);
        return py::make_tuple(encoder, decoder);
    } catch (py::error_already_set &e) {
        pass_through_fatal(e);
        raise_with_context(PyExc_Exception, "MODEL_LOAD_FAILED", e);
    }
}

// A configuration count: a whole number (no bool, no float) within [low, high].
bool count_within(py::handle value, long low, long high) {
    if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr())) return false;
    int overflow = 0;
    const long n = PyLong_AsLongAndOverflow(value.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    return !overflow && n >= low && n <= high;
}

// The configuration's limits, checked before anything is built from it.
void check_configuration(py::handle cfg) {
    // VoCab is copied to a list, so membership is tested on the items of whatever iterable the
    // YAML gave.
    py::object vocab = py::list(item(cfg, "VoCab"));
    py::object length = item(cfg, "max_seq_length");
    for (const char *special : {"<PAD>", "<BOS>", "<SEP>"}) {
        const int has = PySequence_Contains(vocab.ptr(), py::str(special).ptr());
        if (has < 0) throw py::error_already_set();
        if (!has) raise(PyExc_ValueError, std::string("VoCab lacks the special token '") + special + "'");
    }
    // kMaxSeqLength also bounds sequence_limit, which checks the value again at each reading.
    if (!count_within(length, 1, kMaxSeqLength))
        raise(PyExc_ValueError, "max_seq_length must be an integer from 1 to " + std::to_string(kMaxSeqLength) +
                                    ", got " + utf8(py::repr(length)));
}

void check_beams(py::handle cfg, py::handle tokenizer) {
    const int has = PySequence_Contains(cfg.ptr(), py::str("num_beams").ptr());
    if (has < 0) throw py::error_already_set();
    // Without num_beams, predict still works, but predict_beam fails with PROCESSING_FAILED when
    // it looks the key up.
    if (!has) return;  // greedy reading only
    py::object beams = item(cfg, "num_beams");
    // The upper bound is the tokenizer's vocab length, so this check must run after the tokenizer
    // is built.
    const Py_ssize_t size = py::len(tokenizer.attr("vocab"));
    if (!count_within(beams, 1, static_cast<long>(size)))
        raise(PyExc_ValueError, "num_beams must be an integer from 1 to the vocabulary size (" +
                                    std::to_string(size) + "), got " + utf8(py::repr(beams)));
}

void construct(py::handle self, Engine &e, py::object cfg_src, py::object fe_src, py::object encoder_src,
               py::object decoder_src, int verbose) {
    cfg_src = source(cfg_src);
    fe_src = source(fe_src);
    encoder_src = source(encoder_src);
    decoder_src = source(decoder_src);

    // The YAML documents and the models are loaded through self.attr, so a subclass's ut_load_yaml
    // or load_model is used in place of these.
    e.cfg = self.attr("ut_load_yaml")(cfg_src);
    check_configuration(e.cfg);
    py::object tokenizer_class = sibling("tokenizer").attr("CustomTokenizer");
    e.custom_tokenizer = tokenizer_class(py::arg("vocab") = py::list(item(e.cfg, "VoCab")),
                                         py::arg("max_len") = item(e.cfg, "max_seq_length"));
    check_beams(e.cfg, e.custom_tokenizer);

    py::object pre_cfg = self.attr("ut_load_yaml")(fe_src);
    // this package's pre-processor, never a same-named module of the working folder
    e.feature_extractor2 = sibling("picture_prep").attr("CustomPicturePrep")(pre_cfg);

    double t0 = 0;
    if (verbose > 0) {
        print_ocr("Loading encoder/decoder models...");
        t0 = wall_seconds();
    }
    try {
        // load_model's result is unpacked into two items, encoder first, then decoder.
        std::vector<py::object> sessions = unpack(self.attr("load_model")(encoder_src, decoder_src), 2);
        e.encoder_session = sessions[0];
        e.decoder_session = sessions[1];
    } catch (py::error_already_set &err) {
        // A failure gets the same MODEL_LOAD_FAILED code whether it comes from load_model itself
        // or from unpacking its result.
        pass_through_fatal(err);
        raise_with_context(PyExc_Exception, "MODEL_LOAD_FAILED", err);
    }
    if (verbose > 0) print_ocr("Models loaded in " + seconds2(wall_seconds() - t0) + " seconds");
}

// ------------------------------------------------------------ reading

// Every ordinary failure of a reading becomes Exception("PROCESSING_FAILED").
template <class F>
py::object processing(F &&body) {
    // pybind11's builtin_exception is first set as the Python error so it can be chained as
    // context. Other C++ exceptions carry no detail into the raised code.
    try {
        return body();
    } catch (py::error_already_set &e) {
        pass_through_fatal(e);
        raise_with_context(PyExc_Exception, "PROCESSING_FAILED", e);
    } catch (py::builtin_exception &e) {
        e.set_error();
        py::error_already_set err;
        raise_with_context(PyExc_Exception, "PROCESSING_FAILED", err);
    } catch (const std::exception &) {
        raise_code("PROCESSING_FAILED");
    }
}

[[noreturn]] void fail(const std::string &why) { raise(PyExc_ValueError, why); }

// The encoder's first output for the picture.
py::object encode(const Engine &e, py::handle picture) {
    py::object pre = e.feature_extractor2(picture);
    if (!PyDict_Check(pre.ptr())) fail("the pre-processor's result is not a dictionary");
    // The pre-processor must return a dict whose "pixel_values" item, indexed at 0, is one
    // picture's array.
    py::object pixels = item(pre, "pixel_values")[py::int_(0)];
    if (!py::isinstance<py::array>(pixels)) fail("pixel values are not an array");
    py::array a = py::reinterpret_borrow<py::array>(pixels);
    if (a.dtype().kind() != 'f' || a.dtype().itemsize() != 4 || a.ndim() != 3)
        fail("pixel values must be float32 with three dimensions");
    // A batch axis of size 1 is added as a view over the same memory, with a stride spanning the
    // whole picture. A contiguous (3, 384, 384) float32 array has strides (589824, 1536, 4), so
    // the new stride is 1769472. Passing a as base keeps the memory alive.
    std::vector<py::ssize_t> shape{1, a.shape(0), a.shape(1), a.shape(2)};
    std::vector<py::ssize_t> strides{a.shape(0) * a.strides(0), a.strides(0), a.strides(1), a.strides(2)};
    py::array batch(a.dtype(), shape, strides, a.data(), a);
    py::dict feed;
    feed["pixel_values"] = batch;
    // Passing None as output names asks the session for every output; only the first is kept.
    py::object out = e.encoder_session.attr("run")(py::none(), feed);
    if (!PyList_Check(out.ptr())) fail("the encoder's result is not a list");
    return out[py::int_(0)];
}

// Probabilities of the next token: softmax of logits[0, -1] of the
// decoder's first output for the prefix, in float32 (np.exp for the
// exponentials, so every value is NumPy's).
std::vector<float> next_probabilities(const Engine &e, const std::vector<int64_t> &prefix, py::handle hidden) {
    // The full prefix is sent on every call as a (1, len) int64 array, so step s feeds s + 1
    // tokens.
    py::array_t<int64_t> ids({py::ssize_t(1), static_cast<py::ssize_t>(prefix.size())});
    std::copy(prefix.begin(), prefix.end(), ids.mutable_data());
    py::dict feed;
    feed["input_ids"] = ids;
    feed["encoder_hidden_states"] = hidden;
    py::object out = e.decoder_session.attr("run")(py::none(), feed);
    if (!PyList_Check(out.ptr())) fail("the decoder's result is not a list");
    py::object first = out[py::int_(0)];
    if (!py::isinstance<py::array>(first)) fail("logits are not an array");
    py::array logits = py::reinterpret_borrow<py::array>(first);
    if (logits.dtype().kind() != 'f' || logits.dtype().itemsize() != 4 || logits.ndim() != 3)
        fail("logits must be float32 of shape (batch, sequence, vocabulary)");
    if (logits.shape(0) < 1 || logits.shape(1) < 1 || logits.shape(2) < 1) fail("logits are empty");
    const size_t n = static_cast<size_t>(logits.shape(2));
    // Only the last sequence position of batch 0 is read, through byte strides, so logits with any
    // layout are copied correctly.
    const char *row = static_cast<const char *>(logits.data()) + (logits.shape(1) - 1) * logits.strides(1);
    std::vector<float> x(n);
    for (size_t j = 0; j < n; ++j) std::memcpy(&x[j], row + j * logits.strides(2), sizeof(float));
    py::array_t<float> shifted(static_cast<py::ssize_t>(n));
    ov::ocr::shift_rows(x.data(), 1, n, shifted.mutable_data());
    // np.exp writes its result back into shifted through out=.
    state().np_exp(shifted, py::arg("out") = shifted);
    std::vector<float> p(shifted.data(), shifted.data() + n);
    ov::seq::normalise(p.data(), n);
    return p;
}

// Checked again at each reading because cfg may have been replaced after construction. Only the
// upper bound is enforced here, so a value of 0 or less gives predict zero steps.
long sequence_limit(const Engine &e) {
    py::object length = item(e.cfg, "max_seq_length");
    if (!PyLong_Check(length.ptr())) fail("max_seq_length must be an integer");
    const long n = PyLong_AsLong(length.ptr());
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (n > kMaxSeqLength) fail("max_seq_length above " + std::to_string(kMaxSeqLength));
    return n;
}

// Accepts anything int() accepts, such as a NumPy integer.
int64_t as_id(py::handle value) {
    py::object v = steal(PyNumber_Long(value.ptr()));
    const long long id = PyLong_AsLongLong(v.ptr());
    if (id == -1 && PyErr_Occurred()) throw py::error_already_set();
    return id;
}

// eos_token_id is fetched and compared with Python == on every call, so it can be any object that
// equals an int.
bool is_end(const Engine &e, int64_t id) {
    py::object end = e.custom_tokenizer.attr("eos_token_id");
    const int r = PyObject_RichCompareBool(py::int_(id).ptr(), end.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::str decoded(const Engine &e, py::object ids) {
    py::object text = e.custom_tokenizer.attr("decode")(ids);
    if (!PyUnicode_Check(text.ptr())) fail("the tokenizer's decoding is not a text");
    return py::reinterpret_borrow<py::str>(text);
}

py::object predict(const Engine &e, py::handle picture) {
    if (picture.is_none()) raise_code("INVALID_INPUT_IMAGE");
    return processing([&]() -> py::object {
        py::object hidden = encode(e, picture);
        // Greedy decoding: each step appends the first arg max, stopping at the end token or after
        // steps tokens. The end token is kept in generated but never added to prefix.
        std::vector<int64_t> prefix{as_id(e.custom_tokenizer.attr("bos_token_id"))};
        float confidence = 1.0f;
        const long steps = sequence_limit(e);
        py::list generated;
        for (long s = 0; s < steps; ++s) {
            const std::vector<float> p = next_probabilities(e, prefix, hidden);
            const size_t k = ov::ocr::first_argmax(p.data(), p.size());
            // Confidence is the product of the chosen probabilities, so 0.9 then 0.8 gives 0.72.
            confidence = confidence * p[k];
            generated.append(py::int_(k));
            if (is_end(e, static_cast<int64_t>(k))) break;
            prefix.push_back(static_cast<int64_t>(k));
        }
        py::str text = decoded(e, generated);
        // A NaN probability at any step makes the product NaN, which is rejected here.
        if (std::isnan(confidence)) fail("the confidence is not a number");
        return py::make_tuple(text, ov::ocr::confidence_percent(confidence));
    });
}

// Beam search: k beams from the begin token, scores summed probabilities.
// A beam that takes the end token is finished: it keeps its tokens and
// score, and the search stops once every beam is finished.
py::object predict_beam(const Engine &e, py::handle picture) {
    if (picture.is_none()) raise_code("INVALID_INPUT_IMAGE");
    return processing([&]() -> py::object {
        // num_beams is read from cfg at each call, taking anything int() accepts. A cfg replaced
        // after construction was never seen by check_beams, so k is checked again below.
        const long k_value = PyLong_AsLong(steal(PyNumber_Long(item(e.cfg, "num_beams").ptr())).ptr());
        if (k_value == -1 && PyErr_Occurred()) throw py::error_already_set();
        py::object hidden = encode(e, picture);
        const int64_t bos = as_id(e.custom_tokenizer.attr("bos_token_id"));
        const long length = sequence_limit(e);
        if (k_value < 1) fail("num_beams must be at least 1");
        if (length < 1) fail("max_seq_length must be at least 1");
        const size_t k = static_cast<size_t>(k_value);
        std::vector<ov::seq::Beam> beams(k);
        for (auto &b : beams) b.tokens = {bos};
        // Starts at 1 because the begin token already fills one position, so no beam grows past
        // length tokens.
        for (long s = 1; s < length; ++s) {
            bool open = false;
            for (const auto &b : beams) open = open || !b.finished;
            if (!open) break;
            std::vector<ov::seq::Candidate> candidates;
            for (size_t i = 0; i < k; ++i) {
                const ov::seq::Beam &b = beams[i];
                // A finished beam comes back as a single candidate with token -1 and an unchanged
                // score, so it competes with the extensions of open beams.
                if (b.finished) {
                    candidates.push_back({i, -1, false, b.score});
                    continue;
                }
                const std::vector<float> p = next_probabilities(e, b.tokens, hidden);
                // Each open beam offers its k most likely tokens, so at most k × k candidates
                // compete for k places.
                if (k > p.size()) fail("num_beams exceeds the number of tokens");
                for (int64_t t : ov::seq::top_k(p.data(), p.size(), k))
                    candidates.push_back({i, t, true, b.score + p[static_cast<size_t>(t)]});
            }
            const int64_t end = as_id(e.custom_tokenizer.attr("eos_token_id"));
            beams = ov::seq::advance(beams, ov::seq::select(candidates, k), end);
        }
        const ov::seq::Beam &top = beams[ov::seq::best(beams)];
        py::array_t<int64_t> ids(static_cast<py::ssize_t>(top.tokens.size()));
        std::copy(top.tokens.begin(), top.tokens.end(), ids.mutable_data());
        py::str text = decoded(e, ids);
        // The score times 100 is truncated toward zero, so a score of 1.5 gives 150.
        const float scaled = top.score * 100.0f;
        if (std::isnan(scaled)) fail("the confidence is not a number");
        return py::make_tuple(text, static_cast<long long>(std::trunc(static_cast<double>(scaled))));
    });
}

// Builds a getter, a setter and a deleter over one member pointer; deleting stores None instead of
// removing the attribute.
void def_any_field(py::class_<Engine> &cls, const char *name, py::object Engine::*field) {
    def_field(
        cls, name, py::cpp_function(on_object<Engine>([field](const Engine &e) { return e.*field; })),
        py::cpp_function(on_object<Engine>([field](Engine &e, py::object v) { e.*field = v; })),
        py::cpp_function(on_object<Engine>([field](Engine &e) { e.*field = py::none(); })));
}

}  // namespace

void register_engine(py::module_ &m) {
    py::class_<Engine> cls(m, "ov_anpr_r");
    cls.def(
        "__init__",
        [](py::detail::value_and_holder &v_h, py::object cfg_path_byte, py::object feature_extractor_path_byte,
           py::object encoder_path_byte, py::object decoder_path_byte, py::object verbose) {
            // verbose is converted first, so a bad value fails before any Engine is allocated.
            const int level = int32_value(verbose, false);
            // The Engine is allocated and the instance initialised before construct runs, so
            // construct can call ut_load_yaml and load_model through self.
            v_h.value_ptr() = new Engine();
            v_h.type->init_instance(v_h.inst, nullptr);
            py::handle self(reinterpret_cast<PyObject *>(v_h.inst));
            construct(self, *v_h.value_ptr<Engine>(), cfg_path_byte, feature_extractor_path_byte,
                      encoder_path_byte, decoder_path_byte, level);
        },
        py::detail::is_new_style_constructor(), py::arg("cfg_path_byte"), py::arg("feature_extractor_path_byte"),
        py::arg("encoder_path_byte"), py::arg("decoder_path_byte"), py::arg("verbose") = 0);
    def_any_field(cls, "cfg", &Engine::cfg);
    def_any_field(cls, "custom_tokenizer", &Engine::custom_tokenizer);
    def_any_field(cls, "feature_extractor2", &Engine::feature_extractor2);
    def_any_field(cls, "encoder_session", &Engine::encoder_session);
    def_any_field(cls, "decoder_session", &Engine::decoder_session);
    cls.def("ut_load_yaml", on_object<Engine>([](const Engine &, py::object src) { return ut_load_yaml(src); }),
            py::arg("source"), py::pos_only());
    cls.def("load_model",
            on_object<Engine>([](const Engine &, py::object enc, py::object dec) { return load_model(enc, dec); }),
            py::arg("encoder_path_byte"), py::arg("decoder_path_byte"));
    cls.def(
        "infer_image_to_text",
        [](py::object self, py::object picture) -> py::object {
            // Rejects None with its own "Invalid input" ValueError. Any other picture goes through
            // self.predict, so an override of predict is used.
            if (picture.is_none()) raise(PyExc_ValueError, "Invalid input");
            return self.attr("predict")(picture);
        },
        py::arg("picture"), py::pos_only());
    cls.def("predict", on_object<Engine>([](const Engine &e, py::object picture) { return predict(e, picture); }),
            py::arg("picture"), py::pos_only());
    cls.def("predict_beam",
            on_object<Engine>([](const Engine &e, py::object picture) { return predict_beam(e, picture); }),
            py::arg("picture"), py::pos_only());
}

}  // namespace ov::tocr

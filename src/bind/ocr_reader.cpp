/*
 * Loads an OCR model and reads plates with it. A named model's store function gives a model path
 * and a JSON config path, and the config fills the vocab, per-region class-id lists, mean and std,
 * and input size; an onnxruntime session is then built from the model bytes. The region is an
 * immutable state swapped under a mutex, so each predict call decodes with one region throughout.
 * Crops go into an N x 3 x H x W float batch, through a fused C++ resize kernel or through Pillow
 * and NumPy. The session's scores are shifted, exponentiated and greedily decoded against the
 * region's ids into (text, confidence) pairs. setup_module must run for a generation before its
 * readers resolve regions or read anything.
 */
#include "bind/pch.hpp"
#include "bind/ocr_reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>

#include "bind/console.hpp"
#include "bind/sessions.hpp"
#include "bind/errors.hpp"
#include "bind/pyargs.hpp"
#include "core/ocr_decode.hpp"
#include "bind/resample_py.hpp"
#include "core/resample.hpp"

namespace ov::bind::ocr {
namespace {

using json = nlohmann::ordered_json;
using ov::ocr::ClassIds;

// Library objects the readers use on every call, taken once at module load.
struct Libs {
    // Cached numpy and PIL.Image attributes, so each call skips the attribute lookups.
    py::object np, np_array, np_asarray, np_exp, np_uint8, np_float32, np_ascontiguous;
    py::object pil_image, bilinear;
};

// Set by the first setup_module and never freed; libs() assumes that has already happened.
Libs *g_libs = nullptr;

Libs &libs() { return *g_libs; }

// Maps each generation to the module set up for it, so resolve can read that module's
// REGION_MAPPING; the handle holds a reference that setup_module takes.
std::map<const Generation *, py::handle> &module_registry() {
    static std::map<const Generation *, py::handle> m;
    return m;
}

// Caps type names and other text put into error messages at 200 bytes.
std::string trunc200(std::string s) {
    if (s.size() > 200) s.resize(200);
    return s;
}

[[noreturn]] void raise_expected(const char *expected, py::handle got) {
    raise(PyExc_TypeError, std::string("Expected ") + expected + ", got " + trunc200(type_name(got)));
}

[[noreturn]] void raise_cannot_convert(py::handle got, const std::string &to) {
    raise(PyExc_TypeError, "Cannot convert " + trunc200(type_name(got)) + " to " + trunc200(to));
}

// None passes; otherwise the value must pass exact_type against str, else TypeError naming the
// argument.
void check_str_argument(const char *name, py::handle value) {
    if (value.is_none() || exact_type(value, &PyUnicode_Type)) return;
    raise(PyExc_TypeError, std::string("Argument '") + name + "' has incorrect type (expected str, got " +
                               trunc200(type_name(value)) + ")");
}

double since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Python type name of a JSON value as json.loads would give it.
const char *json_type(const json &v) {
    switch (v.type()) {
        case json::value_t::null: return "NoneType";
        case json::value_t::boolean: return "bool";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: return "int";
        case json::value_t::number_float: return "float";
        case json::value_t::string: return "str";
        case json::value_t::array: return "list";
        case json::value_t::object: return "dict";
        // Binary and discarded values have no json.loads counterpart.
        default: return "object";
    }
}

[[noreturn]] void raise_json_expected(const char *expected, const json &v) {
    raise(PyExc_TypeError, std::string("Expected ") + expected + ", got " + json_type(v));
}

// A list or dict is converted under the interpreter's recursion limit, as
// json.loads decodes it: a nesting too deep raises RecursionError instead of
// running out of stack.
class JsonNesting {
public:
    // Py_EnterRecursiveCall raises RecursionError once the depth passes the limit; throwing here
    // means no destructor runs, so Py_LeaveRecursiveCall only follows an Enter that succeeded.
    explicit JsonNesting(const char *where) {
        if (Py_EnterRecursiveCall(where)) throw py::error_already_set();
    }
    ~JsonNesting() { Py_LeaveRecursiveCall(); }
    JsonNesting(const JsonNesting &) = delete;
    JsonNesting &operator=(const JsonNesting &) = delete;
};

// Each array or object level holds one JsonNesting for its whole loop, so the depth counted equals
// the nesting depth.
py::object json_to_py(const json &v) {
    switch (v.type()) {
        case json::value_t::null: return py::none();
        case json::value_t::boolean: return py::bool_(v.get<bool>());
        case json::value_t::number_integer: return py::int_(v.get<int64_t>());
        case json::value_t::number_unsigned: return py::int_(v.get<uint64_t>());
        case json::value_t::number_float: return py::float_(v.get<double>());
        case json::value_t::string: return to_py(v.get_ref<const std::string &>());
        case json::value_t::array: {
            JsonNesting nesting(" while decoding a JSON array from a unicode string");
            py::list l;
            for (const auto &e : v) l.append(json_to_py(e));
            return std::move(l);
        }
        case json::value_t::object: {
            JsonNesting nesting(" while decoding a JSON object from a unicode string");
            py::dict d;
            for (auto it = v.begin(); it != v.end(); ++it) d[to_py(it.key())] = json_to_py(it.value());
            return std::move(d);
        }
        default: return py::none();
    }
}

// A missing key raises KeyError carrying the bare key, as indexing a Python dict would.
const json &require_key(const json &config, const char *key) {
    auto it = config.find(key);
    if (it == config.end()) raise(PyExc_KeyError, key);
    return *it;
}

// A class-id list: a JSON array of integers (huge values saturate; they lie
// beyond every model's classes either way).
bool class_ids(const json &v, ClassIds &out) {
    if (!v.is_array()) return false;
    // Cleared first so a reused vector holds only this list; on false it keeps the ids read up to
    // the bad element.
    out.clear();
    out.reserve(v.size());
    for (const auto &e : v) {
        // nlohmann counts unsigned numbers as integers too, so they are excluded here and
        // saturated in the next branch.
        if (e.is_number_integer() && !e.is_number_unsigned()) {
            out.push_back(e.get<int64_t>());
        } else if (e.is_number_unsigned()) {
            const uint64_t u = e.get<uint64_t>();
            // For example 2^64-1 becomes INT64_MAX.
            out.push_back(u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u));
        } else {
            return false;
        }
    }
    return true;
}

// "mean"/"std": one number for every channel, or a list of numbers.
void channel_values(const json &v, const char *key, std::vector<float> &out, bool &scalar) {
    out.clear();
    scalar = false;
    // nlohmann does not treat booleans as numbers, so true or false raises here.
    auto number = [&](const json &e) {
        if (!e.is_number()) raise(PyExc_TypeError, std::string("\"") + key + "\" must hold numbers, got " + json_type(e));
        return static_cast<float>(e.get<double>());
    };
    if (v.is_array()) {
        // An empty array leaves `out` empty with scalar false.
        for (const auto &e : v) out.push_back(number(e));
    } else {
        out.push_back(number(v));
        scalar = true;
    }
}

// Converts as Python int() would: bools give 0 or 1, integers must fit 32 bits, floats truncate
// toward zero (7.9 gives 7, -7.9 gives -7). NaN and infinities raise ValueError, values out of
// range raise OverflowError, and anything else raises TypeError.
int int32_of(const json &v, const char *key) {
    double d;
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_integer() && !v.is_number_unsigned()) {
        const int64_t i = v.get<int64_t>();
        if (i < INT32_MIN || i > INT32_MAX) raise(PyExc_OverflowError, "value too large to convert to int");
        return static_cast<int>(i);
    }
    if (v.is_number_unsigned()) {
        if (v.get<uint64_t>() > static_cast<uint64_t>(INT32_MAX))
            raise(PyExc_OverflowError, "value too large to convert to int");
        return static_cast<int>(v.get<uint64_t>());
    }
    if (!v.is_number_float()) raise(PyExc_TypeError, std::string("\"") + key + "\": an integer is required, got " + json_type(v));
    d = std::trunc(v.get<double>());
    if (!std::isfinite(d)) raise(PyExc_ValueError, std::string("\"") + key + "\" is not finite");
    if (d < INT32_MIN || d > INT32_MAX) raise(PyExc_OverflowError, "value too large to convert to int");
    return static_cast<int>(d);
}

// Writes the shape as a tuple without spaces, with a trailing comma for one dimension: {2,3} gives
// "(2,3)" and {5} gives "(5,)".
std::string shape_text(const std::vector<py::ssize_t> &shape) {
    std::string s = "(";
    for (size_t i = 0; i < shape.size(); ++i) {
        if (i) s += ",";
        s += std::to_string(shape[i]);
    }
    if (shape.size() == 1) s += ",";
    return s + ")";
}

// A crop the fused kernel takes as is: 8-bit, height x width x 3, not empty.
bool fused_crop(const py::array &a) {
    if (a.ndim() != 3 || a.shape(2) != 3 || a.shape(0) <= 0 || a.shape(1) <= 0) return false;
    // view_of narrows height and width to int, so larger sizes take the slow path.
    if (a.shape(0) > INT32_MAX || a.shape(1) > INT32_MAX) return false;
    const auto dt = a.dtype();
    // Any unsigned kind with a one-byte item, which is uint8.
    return dt.kind() == 'u' && dt.itemsize() == 1;
}

// Describes the array in place by its byte strides, so non-contiguous or reversed views are read
// without copying; the array must outlive the view, which preprocess_batch ensures by keeping it
// in `held`.
ov::ImageView view_of(const py::array &a) {
    ov::ImageView v;
    v.data = static_cast<const uint8_t *>(a.data());
    v.height = static_cast<int>(a.shape(0));
    v.width = static_cast<int>(a.shape(1));
    v.channels = 3;
    v.row_stride = a.strides(0);
    v.col_stride = a.strides(1);
    v.ch_stride = a.strides(2);
    return v;
}

}  // namespace

// ------------------------------------------------------------------ logging

void Reader::log(const std::string &msg) const { tagged_line(gen_.colour, gen_.tag, msg); }

// ------------------------------------------------------------ construction

void Reader::share_from(const Reader &other) {
    // Copies every loaded field; the py::object members (session, model bytes, vocab) are shared
    // references, not new objects.
    model_name_ = other.model_name_;
    backend_ = other.backend_;
    verbose_ = other.verbose_;
    session_ = other.session_;
    model_data_ = other.model_data_;
    vocab_ = other.vocab_;
    vocab_size_ = other.vocab_size_;
    mean_ = other.mean_;
    std_ = other.std_;
    mean_scalar_ = other.mean_scalar_;
    std_scalar_ = other.std_scalar_;
    input_h_ = other.input_h_;
    input_w_ = other.input_w_;
    max_seq_length_ = other.max_seq_length_;
    skip_id_0_ = other.skip_id_0_;
    skip_id_1_ = other.skip_id_1_;
    skip_id_2_ = other.skip_id_2_;
    stop_id_ = other.stop_id_;
    mappings_ = other.mappings_;
    mapping_index_ = other.mapping_index_;
    mappings_loaded_ = other.mappings_loaded_;
    univ_ids_ = other.univ_ids_;
    {
        // The other reader's region is read under its own lock by snapshot() before this reader's
        // lock is taken, so the two mutexes are never held together.
        auto region = other.snapshot();
        std::lock_guard<std::mutex> lk(region_mu_);
        region_ = std::move(region);
    }
    // Copied last, after everything it guards.
    initialized_ = other.initialized_.load();
}

void Reader::construct(py::object model_name, py::object region, py::object backend) {
    // All three arguments are type-checked before any state changes.
    check_str_argument("model_name", model_name);
    check_str_argument("region", region);
    check_str_argument("backend", backend);

    const std::optional<std::string> name =
        model_name.is_none() ? std::nullopt : std::optional<std::string>(utf8(model_name));
    if (name) model_name_ = *name;

    // The region is resolved and stored before the model name is checked, so it is set even when
    // construction then fails.
    const std::string code = resolve(normalize_token(region));
    {
        std::lock_guard<std::mutex> lk(region_mu_);
        region_ = std::make_shared<RegionState>(RegionState{code, nullptr});
    }

    backend_ = backend.is_none() ? std::nullopt : std::optional<std::string>(utf8(backend));
    // Stays 0 until load_steps completes, so predict and set_region refuse a reader that is only
    // partly loaded.
    initialized_ = 0;
    verbose_ = env_int("ORVANE_VERBOSE", 0);

    // A None model raises the same AttributeError Python gives for None.startswith.
    if (!name) raise(PyExc_AttributeError, "'NoneType' object has no attribute 'startswith'");
    if (!accepts_model_name(gen_, *name)) raise(PyExc_ValueError, "Invalid model: " + *name);

    if (verbose_ > 0)
        log(gen_.init_line + *name + ", region: " + (region.is_none() ? "None" : utf8(region)));
    load(*name);
}

void Reader::load(const std::string &name_given) {
    std::string name = name_given;
    // The generation prefix is optional: a name carrying it loads the same model as the name
    // without it.
    if (name.rfind(gen_.prefix, 0) == 0) name.erase(0, std::string(gen_.prefix).size());
    try {
        // The inner layer turns C++ exceptions into Python errors: pybind11's builtin exceptions
        // keep their Python type, JSON errors become ValueError, bad_alloc becomes MemoryError and
        // any other std::exception becomes RuntimeError.
        try {
            load_steps(name);
        } catch (py::error_already_set &) {
            throw;
        } catch (py::builtin_exception &e) {
            e.set_error();
            throw py::error_already_set();
        } catch (const nlohmann::json::exception &e) {
            raise(PyExc_ValueError, e.what());
        } catch (const std::bad_alloc &) {
            PyErr_NoMemory();
            throw py::error_already_set();
        } catch (const std::exception &e) {
            raise(PyExc_RuntimeError, e.what());
        }
    } catch (py::error_already_set &e) {
        // Only errors is_ordinary accepts are wrapped in the generation's load-failed RuntimeError
        // with the original as context; the rest propagate unchanged.
        if (!is_ordinary(e)) throw;
        // Reset because load_steps may have failed partway, after some fields were already
        // replaced.
        initialized_ = 0;
        raise_with_context(PyExc_RuntimeError, gen_.load_failed, e);
    }
}

void Reader::load_steps(const std::string &name) {
    auto t0 = std::chrono::steady_clock::now();
    if (verbose_ > 0) log("Downloading: " + name);

    py::object store = py::module_::import("orvane_anpr.orvane_anpr_p").attr(gen_.store_function);
    // The store must return exactly a list of two str, the model path then the config path; None
    // or any other length means the download failed.
    py::object paths = store(to_py(name));
    if (paths.is_none()) raise(PyExc_RuntimeError, "Download failed");
    if (!exact_type(paths, &PyList_Type)) raise_expected("list", paths);
    if (PyList_GET_SIZE(paths.ptr()) != 2) raise(PyExc_RuntimeError, "Download failed");
    py::object model_path = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(paths.ptr(), 0));
    py::object config_path = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(paths.ptr(), 1));
    if (!exact_type(model_path, &PyUnicode_Type)) raise_expected("str", model_path);
    if (!exact_type(config_path, &PyUnicode_Type)) raise_expected("str", config_path);

    if (verbose_ > 0) log("Downloaded in " + seconds2(since(t0)) + "s");

    {
        // Scoped so the file's std::string is freed once the bytes object holds its copy.
        std::string bytes = read_path(model_path);
        if (bytes.empty()) raise(PyExc_ValueError, "model file is empty: " + utf8(model_path));
        model_data_ = py::bytes(bytes);
    }

    const std::string text = read_path(config_path);
    // A leading UTF-8 byte-order mark is refused with the message json.loads gives for it.
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
        static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
        raise(PyExc_ValueError, "Unexpected UTF-8 BOM (decode using utf-8-sig)");
    {
        // The text must be UTF-8 as a whole, not only inside strings.
        PyObject *u = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
        // The decoded str is only a check and is dropped; a UnicodeDecodeError propagates.
        if (!u) throw py::error_already_set();
        Py_DECREF(u);
    }
    // Nesting is bounded as json.loads bounds it (the interpreter's recursion
    // limit): deeper values would be copied and freed recursively.
    const int max_depth = Py_GetRecursionLimit();
    // The callback sees each object or array start with its depth and raises RecursionError from
    // inside the parser once that depth reaches the recursion limit.
    const json config = json::parse(text, [max_depth](int depth, json::parse_event_t event, json &) {
        if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
            depth >= max_depth) {
            raise(PyExc_RecursionError,
                  std::string("maximum recursion depth exceeded while decoding a JSON ") +
                      (event == json::parse_event_t::object_start ? "object" : "array") +
                      " from a unicode string");
        }
        // Every value is kept; none is discarded.
        return true;
    });
    if (!config.is_object()) raise_json_expected("dict", config);

    // vocab
    const json &vocab = require_key(config, "vocab");
    if (!vocab.is_array()) raise_json_expected("list", vocab);
    // The vocab holds whatever JSON values the array had, not only strings; a value's index is its
    // class id.
    vocab_ = py::reinterpret_steal<py::list>(json_to_py(vocab).release());
    vocab_size_ = vocab.size();

    // national_mappings
    const json &nm = require_key(config, "national_mappings");
    if (!nm.is_object()) raise_json_expected("dict", nm);
    mappings_.clear();
    mapping_index_.clear();
    // Each key resolves to a code and the id lists of keys that resolve to the same code merge
    // into one table, then the region groups are added. Every stored entry has been checked, so
    // selecting it cannot fail.
    if (gen_.v16_regions) {
        ov::ocr::RegionIdTable table;
        ClassIds ids;
        for (auto it = nm.begin(); it != nm.end(); ++it) {
            const std::string code = resolve(normalize_token(to_py(it.key())));
            const json &v = it.value();
            // Scalars raise the TypeError that iterating them in Python would; dicts, strings and
            // lists of non-integers raise the class-id message.
            if (v.is_null() || v.is_number() || v.is_boolean())
                raise(PyExc_TypeError, std::string("'") + json_type(v) + "' object is not iterable");
            if (!class_ids(v, ids))
                raise(PyExc_TypeError, "class ids of region '" + it.key() + "' must be a list of integers");
            table.merge(code, ids);
        }
        table.add_groups(ov::ocr::region_groups_v16());
        for (const auto &[code, list] : table.entries()) {
            MappingEntry e;
            e.ids = std::make_shared<const ClassIds>(list);
            e.is_list = true;
            mapping_index_.emplace(code, mappings_.size());
            mappings_.emplace_back(code, std::move(e));
        }
    } else {
        // Older generations keep the first key for each resolved code and defer checking: an entry
        // whose value is not an integer list is stored without ids and raises only when its region
        // is selected.
        for (auto it = nm.begin(); it != nm.end(); ++it) {
            const std::string code = resolve(normalize_token(to_py(it.key())));
            if (mapping_index_.count(code)) continue;  // the first key wins
            MappingEntry e;
            ClassIds ids;
            e.is_list = it.value().is_array();
            e.type_name = json_type(it.value());
            if (class_ids(it.value(), ids)) e.ids = std::make_shared<const ClassIds>(std::move(ids));
            mapping_index_.emplace(code, mappings_.size());
            mappings_.emplace_back(code, std::move(e));
        }
    }
    // Set before the remaining keys are read, so available_regions answers even when a later step
    // fails.
    mappings_loaded_ = true;

    // mean, std
    channel_values(require_key(config, "mean"), "mean", mean_, mean_scalar_);
    channel_values(require_key(config, "std"), "std", std_, std_scalar_);

    // input_size: (height, width)
    {
        const json &size = require_key(config, "input_size");
        if (!size.is_array()) raise_json_expected("list", size);
        // Elements after the first two are ignored.
        if (size.size() < 2) raise(PyExc_ValueError, "\"input_size\" needs a height and a width");
        const int h = int32_of(size[0], "input_size");
        const int w = int32_of(size[1], "input_size");
        if (h <= 0 || w <= 0) raise(PyExc_ValueError, "height and width must be > 0");
        input_h_ = h;
        input_w_ = w;
    }

    max_seq_length_ = int32_of(require_key(config, "max_seq_length"), "max_seq_length");
    // Fixed ids handed to decode_greedy as its three skip ids and its stop id, whatever the vocab
    // holds.
    skip_id_0_ = 0;
    skip_id_1_ = 1;
    skip_id_2_ = 2;
    stop_id_ = 3;

    {
        // The univ list allows every class: a 40-entry vocab gives ids 0 to 39.
        auto all = std::make_shared<ClassIds>(vocab_size_);
        for (size_t i = 0; i < vocab_size_; ++i) (*all)[i] = static_cast<int64_t>(i);
        univ_ids_ = std::move(all);
    }
    // Re-applies the region stored at construction now that the mappings exist; a region the model
    // lacks is handled here as set_region_internal handles it without strict, so an older
    // generation's load fails on it.
    set_region_internal(to_py(snapshot()->code));

    if (verbose_ > 0) log("Initializing runtime...");
    t0 = std::chrono::steady_clock::now();
    initialize_backend();
    if (verbose_ > 0) log("Ready in " + seconds2(since(t0)) + "s");
    // Set only after the session exists.
    initialized_ = 1;
}

void Reader::initialize_backend() {
    py::module_ ort = py::module_::import("onnxruntime");
    py::list providers;
    py::object available = ort.attr("get_available_providers")();
    if (!exact_type(available, &PyList_Type)) raise_expected("list", available);
    // PySequence_Contains returns -1 on error, which is rethrown.
    auto offered = [&](const char *name) {
        int r = PySequence_Contains(available.ptr(), py::str(name).ptr());
        if (r < 0) throw py::error_already_set();
        return r == 1;
    };
    // "cpu" uses the CPU alone; "dml" uses DirectML when offered, then the CPU; any other value,
    // "auto" included, tries CUDA, then DirectML, then the CPU, each only if offered.
    if (backend_ && *backend_ == "cpu") {
        providers.append("CPUExecutionProvider");
    } else if (backend_ && *backend_ == "dml") {
        if (offered("DmlExecutionProvider")) providers.append("DmlExecutionProvider");
        providers.append("CPUExecutionProvider");
    } else {
        if (offered("CUDAExecutionProvider")) providers.append("CUDAExecutionProvider");
        if (offered("DmlExecutionProvider")) providers.append("DmlExecutionProvider");
        providers.append("CPUExecutionProvider");
    }
    // The session is built from the model bytes in memory, not from the path.
    session_ = ort.attr("InferenceSession")(model_data_, py::arg("sess_options") = session_options(ort),
                                            py::arg("providers") = providers);
    if (verbose_ > 0) {
        py::object used = session_.attr("get_providers")();
        // Logs the first provider the session reports.
        log("Backend: " + (backend_ ? *backend_ : std::string("None")) +
            ", Provider: " + utf8(py::str(used[py::int_(0)])));
    }
}

// ------------------------------------------------------------------ regions

std::string Reader::normalize_token(py::handle text) const {
    // A region of None reads as "univ": no restriction.
    if (text.is_none()) return "univ";
    std::string lowered;
    // ASCII text is lowered and stripped in C++; when ascii_lower_strip returns false, Python's
    // str.lower().strip() does the work so non-ASCII case rules match Python's.
    if (!ov::ocr::ascii_lower_strip(utf8(text), lowered)) {
        py::object t = py::reinterpret_borrow<py::object>(text).attr("lower")().attr("strip")();
        lowered = utf8(t);
    }
    return ov::ocr::squeeze_token(lowered, gen_.v16_regions);
}

std::string Reader::resolve(const std::string &token) const {
    // at() throws std::out_of_range if setup_module never ran for this generation.
    py::handle module = module_registry().at(&gen_);
    py::object table = module.attr("REGION_MAPPING");
    py::str key = to_py(token);
    // REGION_MAPPING is read from the module on each call, so a table edited from Python takes
    // effect. A token absent from it passes through unchanged; a mapped value must be a str.
    int has = PySequence_Contains(table.ptr(), key.ptr());
    if (has < 0) throw py::error_already_set();
    if (!has) return token;
    py::object code = table[key];
    if (!exact_type(code, &PyUnicode_Type)) raise_expected("str", code);
    return utf8(code);
}

// Hands out the current immutable state; a holder keeps it alive after commit swaps in another.
std::shared_ptr<const RegionState> Reader::snapshot() const {
    std::lock_guard<std::mutex> lk(region_mu_);
    return region_;
}

void Reader::commit(std::string code, std::shared_ptr<const ClassIds> ids) {
    std::shared_ptr<const RegionState> next =
        std::make_shared<RegionState>(RegionState{std::move(code), std::move(ids)});
    std::lock_guard<std::mutex> lk(region_mu_);
    // The lock_guard is destroyed before `next`, so the old state is freed after the mutex is
    // released.
    region_.swap(next);
    // the old state is released here, outside any Python object
}

// Model codes come sorted, with "univ" appended last: codes {fr, de} give [de, fr, univ].
std::vector<std::string> Reader::region_keys() const {
    std::vector<std::string> keys;
    keys.reserve(mappings_.size() + 1);
    for (const auto &m : mappings_) keys.push_back(m.first);
    std::sort(keys.begin(), keys.end());
    keys.push_back("univ");
    return keys;
}

py::list Reader::available_regions() const {
    // Before any mappings are read this raises the AttributeError a missing attribute would.
    if (!mappings_loaded_) raise(PyExc_AttributeError, "national_mappings");
    py::list out;
    for (const auto &k : region_keys()) out.append(to_py(k));
    return out;
}

py::str Reader::current_region() const { return to_py(snapshot()->code); }

void Reader::check_region_argument(py::handle region) {
    if (!(region.is_none() || exact_type(region, &PyUnicode_Type)))
        raise(PyExc_TypeError, "Argument 'region' has incorrect type (expected str, got " +
                                   trunc200(type_name(region)) + ")");
}

void Reader::set_region(py::object region, bool strict) {
    check_region_argument(region);
    // Checked after the argument type, so a wrongly typed region is reported first even on a
    // reader that is not initialised.
    if (initialized_.load() == 0) raise(PyExc_RuntimeError, "Not initialized");
    set_region_internal(region, strict);
}

void Reader::set_region_internal(py::handle request, bool strict) {
    const std::string code = resolve(normalize_token(request));
    const std::string asked = request.is_none() ? std::string("None") : utf8(request);
    // "univ", which None also resolves to, always succeeds and allows every id.
    if (code == "univ") {
        commit("univ", univ_ids_);
        if (verbose_ >= 1) log("Region set to: univ (all " + std::to_string(vocab_size_) + " chars)");
        return;
    }
    auto found = mapping_index_.find(code);
    if (found != mapping_index_.end()) {
        const MappingEntry &e = mappings_[found->second].second;
        // Only older generations store entries without ids; the error repeats what was wrong with
        // the config value.
        if (!e.ids) {
            if (!e.is_list) raise(PyExc_TypeError, "Expected list, got " + e.type_name);
            raise(PyExc_TypeError, "class ids of region '" + code + "' must be integers");
        }
        commit(code, e.ids);
        if (verbose_ >= 1)
            log("Region set to: " + (gen_.v16_regions ? code : asked) + " (" +
                std::to_string(e.ids->size()) + " chars)");
        return;
    }
    py::list avail = available_regions();
    const std::string listed = utf8(py::repr(avail));
    // v16 with strict raises; v16 without strict warns and falls back to univ; older generations
    // always raise, listing the valid regions.
    if (gen_.v16_regions && strict)
        raise(PyExc_ValueError, "Region '" + asked + "' (resolved: '" + code +
                                    "') not available in this model. Available: " + listed);
    if (gen_.v16_regions) {
        const std::string msg = std::string(gen_.tag) + "Region '" + asked + "' (resolved: '" + code +
                                "') not available in this model. Falling back to 'univ' (all " +
                                std::to_string(vocab_size_) + " chars). Available: " + listed;
        // Stack level 2 attributes the warning to the caller. If a warning filter turns it into an
        // error, WarnEx returns a negative value and the error propagates before the region
        // changes.
        if (PyErr_WarnEx(PyExc_UserWarning, msg.c_str(), 2) < 0) throw py::error_already_set();
        commit("univ", univ_ids_);
        return;
    }
    raise(PyExc_ValueError, "Invalid region: " + asked + ". Valid: " + listed);
}

// ------------------------------------------------------------------ reading

py::object Reader::predict(py::object input) {
    if (initialized_.load() == 0) raise(PyExc_RuntimeError, "Not initialized");
    // One region for the whole call, whatever other threads switch meanwhile.
    const auto region = snapshot();
    std::vector<py::object> crops;
    bool single = true;
    // An ndarray is one crop and returns one reading; an exact list is a batch and returns a list;
    // a list subclass is refused; anything else goes through np.array as one crop, a failure
    // becoming ValueError "Invalid input".
    if (py::isinstance<py::array>(input)) {
        crops.push_back(input);
    } else if (exact_type(input, &PyList_Type)) {
        single = false;
        // List items are borrowed here but kept alive by the references in `crops`.
        const Py_ssize_t n = PyList_GET_SIZE(input.ptr());
        crops.reserve(static_cast<size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i)
            crops.push_back(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(input.ptr(), i)));
    } else if (PyList_Check(input.ptr())) {
        raise_expected("list", input);
    } else {
        try {
            crops.push_back(libs().np_array(input));
        } catch (py::error_already_set &e) {
            if (!is_ordinary(e)) throw;
            raise_with_context(PyExc_ValueError, "Invalid input", e);
        }
    }
    // An empty list returns an empty list without running the model.
    if (crops.empty()) return py::list();
    py::list readings = predict_batch(crops, region);
    if (single) return readings[0];
    return std::move(readings);
}

// Reproduces NumPy's broadcast error for an (H,W,3) image against a mean or std whose length is
// neither 1 nor 3: input 32x100 with 4 values names shapes (32,100,3) (4,).
void Reader::check_broadcast() const {
    auto check = [&](const std::vector<float> &v, bool scalar) {
        if (scalar || v.size() == 1 || v.size() == 3) return;
        raise(PyExc_ValueError, "operands could not be broadcast together with shapes (" +
                                    std::to_string(input_h_) + "," + std::to_string(input_w_) + ",3) (" +
                                    std::to_string(v.size()) + ",) ");
    };
    check(mean_, mean_scalar_);
    check(std_, std_scalar_);
}

py::array_t<float> Reader::preprocess_batch(const std::vector<py::object> &crops) {
    const size_t n = crops.size();
    const size_t plane = 3 * static_cast<size_t>(input_h_) * static_cast<size_t>(input_w_);
    py::array_t<float> batch({static_cast<py::ssize_t>(n), py::ssize_t(3),
                              static_cast<py::ssize_t>(input_h_), static_cast<py::ssize_t>(input_w_)});
    float *base = batch.mutable_data();
    // Zeroed up front, so every slot starts at 0.
    std::fill(base, base + n * plane, 0.0f);

    // Channel values are expanded to three only when both lengths are valid; otherwise they stay
    // unset, and check_broadcast raises before any fused crop would read them.
    float mean3[3], std3[3];
    if (gen_.normalise && (mean_.size() == 1 || mean_.size() == 3) &&
        (std_.size() == 1 || std_.size() == 3)) {
        for (int c = 0; c < 3; ++c) {
            mean3[c] = mean_.size() == 1 ? mean_[0] : mean_[c];
            std3[c] = std_.size() == 1 ? std_[0] : std_[c];
        }
    }
    const float *mp = gen_.normalise ? mean3 : nullptr;
    const float *sp = gen_.normalise ? std3 : nullptr;

    struct Job {
        ov::ImageView view;
        size_t index;
    };
    std::vector<Job> jobs;
    // Keeps each fused array referenced, so its data stays valid while the GIL is released.
    std::vector<py::array> held;
    for (size_t i = 0; i < n; ++i) {
        py::handle c = crops[i];
        // Every item must be an ndarray, else the TypeError names its type.
        if (!py::isinstance<py::array>(c)) raise_cannot_convert(c, "numpy.ndarray");
        py::array a = py::reinterpret_borrow<py::array>(c);
        if (fused_crop(a)) {
            if (gen_.normalise) check_broadcast();
            jobs.push_back({view_of(a), i});
            held.push_back(std::move(a));
        } else {
            // Slow crops are handled at once, with the GIL held, in list order; fused crops wait
            // and run together below.
            preprocess_slow(a, batch, i);
        }
    }
    if (!jobs.empty()) {
        const int w = input_w_, h = input_h_;
        // The fused crops are resized and written straight into their batch slots with the GIL
        // released; each job writes only its own slot.
        py::gil_scoped_release nogil;
        for (const auto &j : jobs)
            ov::to_tensor_bilinear(j.view, w, h, true, mp, sp, base + j.index * plane);
    }
    return batch;
}

// Crops the fused kernel does not take (other element types, channel
// counts or empty crops) go through Pillow and NumPy step by step, so they
// get exactly the libraries' results and errors.
void Reader::preprocess_slow(const py::array &crop, py::array_t<float> &batch, size_t index) {
    Libs &L = libs();
    // fromarray picks a mode from the array's dtype and shape, so an array Pillow cannot take
    // raises Pillow's own error.
    py::object img = L.pil_image.attr("fromarray")(crop);
    img = img.attr("resize")(py::make_tuple(input_w_, input_h_), L.bilinear);
    py::array a = L.np_asarray(img, py::arg("dtype") = L.np_uint8);
    // When Pillow's result is already H x W x 3 uint8 it is written by the fused kernel, at the
    // same size.
    if (a.ndim() == 3 && a.shape(2) == 3 && a.shape(0) == input_h_ && a.shape(1) == input_w_ &&
        fused_crop(a)) {
        if (gen_.normalise) check_broadcast();
        float mean3[3], std3[3];
        for (int c = 0; c < 3 && gen_.normalise; ++c) {
            mean3[c] = mean_.size() == 1 ? mean_[0] : mean_[c];
            std3[c] = std_.size() == 1 ? std_[0] : std_[c];
        }
        const size_t plane = 3 * static_cast<size_t>(input_h_) * static_cast<size_t>(input_w_);
        ov::to_tensor_bilinear(view_of(a), input_w_, input_h_, true, gen_.normalise ? mean3 : nullptr,
                               gen_.normalise ? std3 : nullptr, batch.mutable_data() + index * plane);
        return;
    }
    // Otherwise NumPy does each step: the last axis is reversed ([:, :, ::-1]).
    py::slice all{py::none(), py::none(), py::none()};
    py::slice rev{py::none(), py::none(), py::int_(-1)};
    py::object x = a[py::make_tuple(all, all, rev)];
    // The result is made contiguous, cast to float32 and scaled by 1/255, so 255 becomes 1.0.
    x = L.np_ascontiguous(x);
    x = x.attr("astype")(L.np_float32);
    x = py::reinterpret_steal<py::object>(PyNumber_TrueDivide(x.ptr(), py::float_(255.0).ptr()));
    if (!x) throw py::error_already_set();
    if (gen_.normalise) {
        auto values = [&](const std::vector<float> &v, bool scalar) -> py::object {
            // A scalar mean or std becomes a float32 scalar and a list becomes a float32 array
            // broadcast over the channels, so mismatched lengths raise NumPy's error.
            if (scalar) return L.np_float32(v[0]);
            return L.np_array(py::cast(v), py::arg("dtype") = L.np_float32);
        };
        py::object m = values(mean_, mean_scalar_), s = values(std_, std_scalar_);
        x = py::reinterpret_steal<py::object>(PyNumber_Subtract(x.ptr(), m.ptr()));
        if (!x) throw py::error_already_set();
        x = py::reinterpret_steal<py::object>(PyNumber_TrueDivide(x.ptr(), s.ptr()));
        if (!x) throw py::error_already_set();
    }
    // Transposed from H x W x C to C x H x W and assigned to this crop's row; a shape that cannot
    // broadcast into the row raises there.
    batch[py::int_(index)] = x.attr("transpose")(2, 0, 1);
}

py::array Reader::run_inference(const py::array_t<float> &batch) {
    // The first input and output names are read from the session on every call.
    py::object input = session_.attr("get_inputs")()[py::int_(0)].attr("name");
    if (!exact_type(input, &PyUnicode_Type)) raise_expected("str", input);
    py::object output = session_.attr("get_outputs")()[py::int_(0)].attr("name");
    if (!exact_type(output, &PyUnicode_Type)) raise_expected("str", output);
    py::list wanted;
    wanted.append(output);
    py::dict feed;
    feed[input] = batch;
    py::object result = session_.attr("run")(wanted, feed);
    if (!exact_type(result, &PyList_Type)) raise_expected("list", result);
    py::object first = result[py::int_(0)];
    if (!py::isinstance<py::array>(first)) raise_cannot_convert(first, "numpy.ndarray");
    return py::reinterpret_borrow<py::array>(first);
}

py::list Reader::predict_batch(const std::vector<py::object> &crops,
                               const std::shared_ptr<const RegionState> &region) {
    const size_t n = crops.size();
    py::array_t<float> batch = preprocess_batch(crops);
    py::array raw = run_inference(batch);

    using farray = py::array_t<float, py::array::c_style | py::array::forcecast>;
    // ensure() gives a C-contiguous float32 array, copying only when needed, and yields an empty
    // object instead of raising.
    farray scores = farray::ensure(raw);
    if (!scores) {
        // ensure() drops NumPy's reason: convert again for the error itself.
        libs().np_asarray(raw, py::arg("dtype") = libs().np_float32);
        raise(PyExc_ValueError, "OCR output must hold numbers, got " + utf8(py::str(raw.dtype())));
    }
    if (scores.ndim() != 3) {
        std::vector<py::ssize_t> shape(scores.shape(), scores.shape() + scores.ndim());
        raise(PyExc_ValueError, "OCR output must have shape (N, T, C), got " + shape_text(shape));
    }
    const size_t rows_out = static_cast<size_t>(scores.shape(0));
    const size_t steps = static_cast<size_t>(scores.shape(1));
    const size_t classes = static_cast<size_t>(scores.shape(2));
    // Fewer output rows than crops raises NumPy's own indexing message: 2 rows for 3 crops gives
    // "index 2 is out of bounds for axis 0 with size 2".
    if (rows_out < n)
        raise(PyExc_IndexError, "index " + std::to_string(rows_out) + " is out of bounds for axis 0 with size " +
                                    std::to_string(rows_out));

    static const ClassIds no_ids;
    // A region state without an id list decodes against an empty list.
    const ClassIds &allowed = region->ids ? *region->ids : no_ids;
    std::vector<ov::ocr::Decoded> decoded(n);
    // With zero steps every reading keeps its default-constructed Decoded.
    if (steps > 0) {
        // Reproduces NumPy's error for a maximum over an empty class axis.
        if (classes == 0)
            raise(PyExc_ValueError, "zero-size array to reduction operation maximum which has no identity");
        // Negative ids count from the end as NumPy indexes do; only ids below -classes are out of
        // range, so with 40 classes -41 raises and -40 means class 0.
        for (int64_t id : allowed)
            if (id < -static_cast<int64_t>(classes))
                raise(PyExc_IndexError, "index " + std::to_string(id) + " is out of bounds for axis 0 with size " +
                                            std::to_string(classes));
        const size_t rows = n * steps;
        py::array_t<float> shifted({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(classes)});
        {
            const float *src = scores.data();
            float *dst = shifted.mutable_data();
            py::gil_scoped_release nogil;
            // Reads the scores buffer `scores` keeps alive and writes a separate array, with the
            // GIL released.
            ov::ocr::shift_rows(src, rows, classes, dst);
        }
        // np.exp itself, so every value is NumPy's to the last bit.
        libs().np_exp(shifted, py::arg("out") = shifted);
        {
            const float *e = shifted.data();
            ov::ocr::DecodeIds ids;
            ids.stop = stop_id_;
            ids.skip[0] = skip_id_0_;
            ids.skip[1] = skip_id_1_;
            ids.skip[2] = skip_id_2_;
            py::gil_scoped_release nogil;
            // One scratch buffer of 3 x classes floats serves every crop in turn.
            std::vector<float> work(3 * classes);
            for (size_t i = 0; i < n; ++i)
                decoded[i] = ov::ocr::decode_greedy(e + i * steps * classes, steps, classes, allowed.data(),
                                                    allowed.size(), ids, work.data());
        }
    }

    py::list readings;
    py::str empty("");
    for (const auto &d : decoded) {
        py::list parts;
        // Kept ids outside the vocab, negative ones included, are dropped rather than raising.
        for (int64_t k : d.kept)
            if (k >= 0 && static_cast<size_t>(k) < vocab_size_) parts.append(vocab_[static_cast<size_t>(k)]);
        // Joined by Python's str.join, so a vocab entry that is not a str raises TypeError here.
        py::object text = empty.attr("join")(parts);
        readings.append(py::make_tuple(text, ov::ocr::confidence_percent(d.confidence)));
    }
    return readings;
}

// ------------------------------------------------------------ module set-up

bool Reader::accepts_model_name(const Generation &g, std::string name) {
    // The name is taken by value so the prefix is removed from the copy; prefix+"x" and "x" are
    // both accepted when "x" is listed.
    const std::string prefix = g.prefix;
    if (name.rfind(prefix, 0) == 0) name.erase(0, prefix.size());
    for (const char *n : g.names)
        if (name == n) return true;
    return false;
}

void Reader::setup_module(py::module_ &m, const Generation &g, py::object cls) {
    // inc_ref leaves a reference the registry owns and never releases, keeping the module alive
    // for resolve.
    module_registry()[&g] = m.inc_ref();
    // The library objects are shared by every generation and made once; g_libs is set last, after
    // match_installed_pillow, so a failed import leaves it null and the next setup tries again.
    if (!g_libs) {
        auto *L = new Libs();  // lives as long as the process
        L->np = py::module_::import("numpy");
        L->np_array = L->np.attr("array");
        L->np_asarray = L->np.attr("asarray");
        L->np_exp = L->np.attr("exp");
        L->np_uint8 = L->np.attr("uint8");
        L->np_float32 = L->np.attr("float32");
        L->np_ascontiguous = L->np.attr("ascontiguousarray");
        L->pil_image = py::module_::import("PIL.Image");
        L->bilinear = L->pil_image.attr("BILINEAR");
        match_installed_pillow();
        g_libs = L;
    }
    // The model store's entry point must be there; it is looked up again at
    // every load, so a replaced store is honoured.
    py::object entry = py::module_::import("orvane_anpr.orvane_anpr_p").attr(g.store_function);
    (void)entry;
    py::module_ ort = py::module_::import("onnxruntime");
    try {
        // Severity 3 limits onnxruntime's log to errors and worse; a module without this function
        // is tolerated.
        ort.attr("set_default_logger_severity")(3);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_AttributeError)) throw;
    }

    // A plain dict on the module, which resolve rereads on every call, so Python code may edit it.
    py::dict table;
    for (const auto &a : g.aliases) table[py::str(a.key)] = py::str(a.code);
    m.attr("REGION_MAPPING") = table;
    const Generation *known = &g;
    m.def(
        "_is_model_name",
        [known](const std::string &name) { return accepts_model_name(*known, name); },
        py::arg("name"), "Whether the factory takes this model name (nothing is loaded).");
    py::list names;
    for (const char *n : g.names) names.append(n);
    m.attr("_MODEL_NAMES") = py::tuple(names);
    py::list all;
    all.append(g.factory);
    m.attr("__all__") = all;

    // The factory lambda keeps this class reference for the life of the process.
    py::handle cls_handle = cls.inc_ref();
    const Generation *gp = &g;
    m.def(
        g.factory,
        [cls_handle, gp](py::object model, py::object region, py::object backend) {
            // Verbosity is read from the environment at each call.
            const int level = env_int("ORVANE_VERBOSE", 0);
            if (level >= 1) {
                tagged_line(gp->colour, gp->tag, gp->banner);
                tagged_line(gp->colour, gp->tag,
                            "Model: " + utf8(py::str(model)) + ", Region: " + utf8(py::str(region)) +
                                ", Backend: " + utf8(py::str(backend)));
            }
            // Region and backend pass through unchanged; the default "auto" gets the CUDA,
            // DirectML, CPU order in initialize_backend.
            return cls_handle(model, region, backend);
        },
        py::arg("model"), py::arg("region"), py::arg("backend") = "auto");
}

}  // namespace ov::bind::ocr

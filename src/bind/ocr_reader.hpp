// The plate reader shared by the v14, v15 and v16 reader modules: one
// implementation, a traits struct per generation.
#pragma once
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "bind/errors.hpp"
#include "bind/instance.hpp"
#include "core/ocr_regions.hpp"

namespace ov::bind::ocr {
namespace py = pybind11;

// What tells one generation from another.
struct Generation {
    const char *module;        // "orvane_anpr_r_v16"
    const char *cls;           // "ov_anpr_ocr_v16_base"
    const char *factory;       // "ov_anpr_ocr_v16"
    const char *banner;        // factory's first log line
    const char *prefix;        // model-name prefix removed once ("v16_")
    std::span<const char *const> names;  // accepted model names
    const char *init_line;     // "Initializing V16: "
    const char *store_function;  // model store entry point
    const char *load_failed;   // "Load failed (rv16)"
    const char *tag;           // "[OCR-V16] "
    const char *colour;        // ANSI colour of the tag
    bool v16_regions;  // '+' rule, merged mappings with groups, fall-back to univ
    bool normalise;    // mean/std step in the pre-processing
    std::span<const ov::ocr::RegionAlias> aliases;
};

// Region in force: the code and its class ids, always swapped together.
struct RegionState {
    std::string code;
    std::shared_ptr<const ov::ocr::ClassIds> ids;
};

// A model's mapping entry (v15/v14 keep values as the configuration has them).
struct MappingEntry {
    std::shared_ptr<const ov::ocr::ClassIds> ids;  // null when unusable
    std::string type_name;  // JSON type of an unusable value, for the error
    bool is_list = false;
};

class Reader {
public:
    explicit Reader(const Generation &g) : gen_(g) {}
    virtual ~Reader() = default;

    void construct(py::object model_name, py::object region, py::object backend);
    py::object predict(py::object input);
    // strict: a region the model does not offer raises ValueError instead of
    // the v16 warning and fall-back to "univ" (the region stays as it was).
    void set_region(py::object region, bool strict = false);
    py::str current_region() const;
    py::list available_regions() const;
    // TypeError unless region is a str or None.
    static void check_region_argument(py::handle region);
    // Becomes a reader on other's loaded model and session whose region is
    // other's region in force now; later switches of either one leave the
    // other alone.
    void share_from(const Reader &other);

    // Whether the factory takes this model name (with or without the
    // generation's prefix).
    static bool accepts_model_name(const Generation &g, std::string name);

    // Module set-up, shared by the three modules.
    static void setup_module(py::module_ &m, const Generation &g, py::object cls);

private:
    void log(const std::string &msg) const;
    void load(const std::string &name_given);
    void load_steps(const std::string &name);
    void initialize_backend();
    void set_region_internal(py::handle request, bool strict = false);
    std::string normalize_token(py::handle text) const;
    std::string resolve(const std::string &token) const;
    std::shared_ptr<const RegionState> snapshot() const;
    void commit(std::string code, std::shared_ptr<const ov::ocr::ClassIds> ids);
    std::vector<std::string> region_keys() const;
    py::list predict_batch(const std::vector<py::object> &crops,
                           const std::shared_ptr<const RegionState> &region);
    py::array_t<float> preprocess_batch(const std::vector<py::object> &crops);
    void preprocess_slow(const py::array &crop, py::array_t<float> &batch, size_t index);
    py::array run_inference(const py::array_t<float> &batch);
    void check_broadcast() const;

    const Generation &gen_;
    std::string model_name_;
    std::optional<std::string> backend_;
    int verbose_ = 0;
    std::atomic<int> initialized_{0};

    py::object session_;
    py::bytes model_data_;
    py::list vocab_;
    size_t vocab_size_ = 0;
    std::vector<float> mean_, std_;
    bool mean_scalar_ = false, std_scalar_ = false;
    int input_h_ = 0, input_w_ = 0;
    int max_seq_length_ = 0;
    int skip_id_0_ = 0, skip_id_1_ = 0, skip_id_2_ = 0, stop_id_ = 0;

    std::vector<std::pair<std::string, MappingEntry>> mappings_;
    std::unordered_map<std::string, size_t> mapping_index_;
    bool mappings_loaded_ = false;
    std::shared_ptr<const ov::ocr::ClassIds> univ_ids_;

    mutable std::mutex region_mu_;
    std::shared_ptr<const RegionState> region_;
};

// One pybind11 type per generation.
template <class Traits>
class ReaderOf : public Reader {
public:
    ReaderOf() : Reader(Traits::generation) {}
};

template <class Traits>
void define_reader_module(py::module_ &m) {
    using R = ReaderOf<Traits>;
    const Generation &g = Traits::generation;
    py::class_<R> cls(m, g.cls);
    cls.def(py::init([](py::object model_name, py::object region, py::object backend) {
                auto r = std::make_unique<R>();
                r->construct(std::move(model_name), std::move(region), std::move(backend));
                return r;
            }),
            py::arg("model_name"), py::arg("region"), py::arg("backend") = "auto");
    // An object made by __new__ alone has no reader behind it: it is not
    // initialised, has no region yet and no national mappings.
    auto reader = [](py::handle self) -> R * {
        if (!py::isinstance<R>(self)) throw py::type_error("not a reader object");
        return constructed<R>(self);
    };
    cls.def(
        "predict",
        [reader](py::handle self, py::object input) -> py::object {
            R *r = reader(self);
            if (!r) raise(PyExc_RuntimeError, "Not initialized");
            return r->predict(std::move(input));
        },
        py::arg("input"), py::pos_only());
    cls.def(
        "set_region",
        [reader](py::handle self, py::object region) {
            R *r = reader(self);
            if (r) return r->set_region(std::move(region));
            Reader::check_region_argument(region);
            raise(PyExc_RuntimeError, "Not initialized");
        },
        py::arg("region"), py::pos_only());
    cls.def(
        "_set_region_strict",
        [reader](py::handle self, py::object region) {
            R *r = reader(self);
            if (r) return r->set_region(std::move(region), true);
            Reader::check_region_argument(region);
            raise(PyExc_RuntimeError, "Not initialized");
        },
        py::arg("region"), py::pos_only(),
        "set_region, but a region the model does not offer is a ValueError (no fall-back).");
    cls.def_property_readonly("current_region", [reader](py::handle self) -> py::object {
        R *r = reader(self);
        return r ? py::object(r->current_region()) : py::object(py::none());
    });
    cls.def_property_readonly("available_regions", [reader](py::handle self) -> py::list {
        R *r = reader(self);
        if (!r) raise(PyExc_AttributeError, "national_mappings");
        return r->available_regions();
    });
    cls.def(
        "_pinned",
        [reader](py::handle self) {
            R *r = reader(self);
            if (!r) raise(PyExc_RuntimeError, "Not initialized");
            auto view = std::make_unique<R>();
            view->share_from(*r);
            return view;
        },
        "A reader on the same session that keeps the region in force now.");
    Reader::setup_module(m, g, cls);
}

}  // namespace ov::bind::ocr

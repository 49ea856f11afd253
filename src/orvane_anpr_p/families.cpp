/*
 * Maps each downloadable model family to a Python function that takes one model name, normalises
 * it, checks it against the family's fixed set of accepted names, and fetches the family's files
 * in order through internal_download_file. The table from families() is built once on first use.
 * register_entry_points binds one function per table row, and each bound lambda keeps a pointer
 * into that table. entry_point turns the argument into a string and calls fetch_family, which
 * returns an empty result on any ordinary failure; entry_point then raises the family's coded
 * ValueError. Detector families yield one path and OCR families a list of paths.
 */
#include "bind/pch.hpp"

#include <array>
#include <set>

#include "bind/errors.hpp"
#include "orvane_anpr_p/store.hpp"

namespace ov::store {

namespace {

// Stored by set_module_handle at import and returned by module_handle; as a py::handle it holds no
// reference of its own.
py::handle g_module;

// Selects which prefix and which suffix normalise strips from a caller's name before it is looked
// up in the family's accepted set.
enum class Norm { none, v14_prefix_and_dat, v16_prefix_and_dat, v16_prefix };

using model_file::Kind;

// One file of a family: its remote name is prefix + normalised model name + suffix.
struct FileSpec {
    const char *prefix;
    const char *suffix;
    Kind kind;  // what the file must parse as before it replaces a cached copy
};

struct Family {
    const char *entry;    // public entry point
    const char *param;    // its parameter name
    const char *message;  // the coded ValueError text
    Norm norm;
    // Holds names in normalised form, since lookup happens after normalise; any other name yields
    // the empty result.
    std::set<std::string> accepted;
    std::vector<FileSpec> files;  // fetch order
    bool list_result;             // OCR families return a list of paths
};

bool starts_with(const std::string &s, std::string_view p) {
    return s.size() >= p.size() && s.compare(0, p.size(), p) == 0;
}
bool ends_with(const std::string &s, std::string_view p) {
    return s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0;
}

// Each part is stripped only when present. With v14_prefix_and_dat, both "v14_pico_640p_fp32.dat"
// and "pico_640p_fp32" become "pico_640p_fp32".
std::string normalise(std::string name, Norm norm) {
    auto drop_prefix = [&](std::string_view p) {
        if (starts_with(name, p)) name.erase(0, p.size());
    };
    auto drop_dat = [&] {
        // Erasing from size() - 4 removes exactly the four characters of ".dat".
        if (ends_with(name, ".dat")) name.erase(name.size() - 4);
    };
    switch (norm) {
        case Norm::none: break;
        case Norm::v14_prefix_and_dat: drop_prefix("v14_"); drop_dat(); break;
        case Norm::v16_prefix_and_dat: drop_prefix("v16_"); drop_dat(); break;
        case Norm::v16_prefix: drop_prefix("v16_"); break;
    }
    return name;
}

// Five sizes under v10_ and four under each of v11_ and v13_, giving 13 names.
std::set<std::string> earlier_detector_names() {
    std::set<std::string> s;
    for (const char *size : {"nano", "small", "middle", "large", "xlarge"}) s.insert(std::string("v10_") + size);
    for (const char *gen : {"v11_", "v13_"})
        for (const char *size : {"nano", "small", "middle", "large"}) s.insert(std::string(gen) + size);
    return s;
}

// The 20 ONNX names plus the TensorRT engine names the v14 detector composes.
std::set<std::string> v14_detector_names() {
    std::set<std::string> s;
    // 5 sizes × 2 resolutions × (2 ONNX precisions + 2 engine precisions) gives 40 names, such as
    // "small_640p_fp16" and "small_640p_trt_fp8".
    for (const char *size : {"pico", "micro", "small", "medium", "large"})
        for (const char *res : {"320p", "640p"}) {
            const std::string base = std::string(size) + "_" + res;
            for (const char *prec : {"fp32", "fp16"}) s.insert(base + "_" + prec);
            for (const char *prec : {"fp16", "fp8"}) s.insert(base + "_trt_" + prec);
        }
    return s;
}

// 2 resolutions × (one fp32 name + two engine names) gives 6 names, such as "320p_fp32" and
// "640p_trt_fp8".
std::set<std::string> v16_detector_names() {
    std::set<std::string> s;
    for (const char *res : {"320p", "640p"}) {
        s.insert(std::string(res) + "_fp32");
        for (const char *prec : {"fp16", "fp8"}) s.insert(std::string(res) + "_trt_" + prec);
    }
    return s;
}

std::set<std::string> earlier_ocr_names() {
    std::set<std::string> s = {"test"};
    const std::array<const char *, 6> regions = {"eu", "kr", "euplus", "univ", "cn", "jp"};
    // "test" plus the first four regions bare, all six under v11_ and test_, and the first five
    // under v13_ gives 1 + 4 + 6 + 5 + 6 = 22 names.
    for (int i = 0; i < 4; ++i) s.insert(regions[i]);
    for (int i = 0; i < 6; ++i) s.insert(std::string("v11_") + regions[i]);
    for (int i = 0; i < 5; ++i) s.insert(std::string("v13_") + regions[i]);
    for (int i = 0; i < 6; ++i) s.insert(std::string("test_") + regions[i]);
    return s;
}

// Every size is joined to every precision, so {"fp32", "int8"} gives ten names such as
// "pico_int8".
std::set<std::string> sizes_with(std::initializer_list<const char *> precisions) {
    std::set<std::string> s;
    for (const char *size : {"pico", "micro", "small", "medium", "large"})
        for (const char *p : precisions) s.insert(std::string(size) + "_" + p);
    return s;
}

const std::vector<Family> &families() {
    // Built on the first call and kept for the life of the process. register_entry_points stores
    // pointers to its rows, so the vector must not be rebuilt or resized. Each row gives the entry
    // name, parameter name, error text, normalisation, accepted names, files in fetch order, and
    // whether a list is returned.
    static const std::vector<Family> table = {
        {"download_anpr_detector_model", "file_name", "Operation failed (dadm)", Norm::none,
         earlier_detector_names(), {{"orvane_anpr_d_", ".dat", Kind::onnx}}, false},
        {"download_anpr_detector_v14_model", "model_name", "Download failed (dadmv14)",
         Norm::v14_prefix_and_dat, v14_detector_names(), {{"orvane_anpr_d_v14_", ".dat", Kind::onnx}},
         false},
        {"download_anpr_detector_v16_model", "model_name", "Download failed (dadmv16)",
         Norm::v16_prefix_and_dat, v16_detector_names(),
         {{"v16/orvane_anpr_d_v16_", ".dat", Kind::onnx}}, false},
        {"download_anpr_ocr_model", "file_name", "Operation failed (daom)", Norm::none,
         earlier_ocr_names(),
         {{"orvane_anpr_r_", "_configure.dat", Kind::yaml},
          {"orvane_anpr_r_", "_decoder_model.dat", Kind::onnx},
          {"orvane_anpr_r_", "_encoder_model.dat", Kind::onnx},
          {"orvane_anpr_r_", "_preprocessor_config.dat", Kind::yaml}},
         true},
        {"download_anpr_ocr_v14_model", "model_name", "Download failed (daomv14)", Norm::none,
         sizes_with({"fp32"}),
         {{"orvane_anpr_r_v14_", ".dat", Kind::onnx}, {"orvane_anpr_r_v14_", "_config.dat", Kind::json}},
         true},
        {"download_anpr_ocr_v15_model", "model_name", "Download failed (daomv15)", Norm::none,
         sizes_with({"fp32", "int8"}),
         {{"v15/orvane_anpr_r_v15_", ".dat", Kind::onnx},
          {"v15/orvane_anpr_r_v15_", "_config.dat", Kind::json}},
         true},
        {"download_anpr_ocr_v16_model", "model_name", "Download failed (daomv16)", Norm::v16_prefix,
         {"fp32", "int8"},
         {{"v16/orvane_anpr_r_v16_", ".dat", Kind::onnx},
          {"v16/orvane_anpr_r_v16_", "_config.dat", Kind::json}},
         true},
    };
    return table;
}

// The module-internal half: the family's result, or an empty one.
py::object fetch_family(const Family &f, const std::string &raw_name) {
    // An empty list for OCR families and "" for detectors. Both are falsy, and entry_point turns
    // falsiness into the family's ValueError.
    py::object empty = f.list_result ? py::object(py::list()) : py::object(py::str(""));
    if (raw_name.empty()) return empty;
    const std::string name = normalise(raw_name, f.norm);
    if (!f.accepted.count(name)) return empty;
    std::vector<std::string> paths;
    try {
        for (const FileSpec &file : f.files) {
            // TensorRT engines share the detector families' names.
            const Kind kind = name.find("_trt_") != std::string::npos ? Kind::any : file.kind;
            // For the v16 detector, "v16_640p_trt_fp8.dat" normalises to "640p_trt_fp8" and
            // fetches "v16/orvane_anpr_d_v16_640p_trt_fp8.dat".
            paths.push_back(internal_download_file(file.prefix + name + file.suffix, kind));
        }
    } catch (py::error_already_set &e) {
        // Whatever pass_through_fatal does not rethrow ends as the empty result.
        bind::pass_through_fatal(e);
        return empty;
    } catch (std::exception &) {
        return empty;
    }
    // All or nothing: one "" path, meaning a file that could not be had, discards the paths
    // already fetched.
    for (const auto &p : paths)
        if (p.empty()) return empty;
    // Each detector family has a single FileSpec, so front() is its only path.
    if (!f.list_result) return py::str(paths.front());
    py::list out;
    for (const auto &p : paths) out.append(py::str(p));
    return out;
}

// The public entry point: the coded ValueError on every ordinary failure.
py::object entry_point(const Family &f, py::handle arg) {
    try {
        std::string name;
        // A str is used as it stands. Any other object counts as no name when falsy (None, 0, [])
        // and otherwise as its str(), so 5 becomes "5" and is then rejected by the accepted set.
        if (PyUnicode_Check(arg.ptr())) {
            name = py::reinterpret_borrow<py::str>(arg).cast<std::string>();
        } else {
            int truth = PyObject_IsTrue(arg.ptr());
            // PyObject_IsTrue returns -1 with an exception set when __bool__ fails.
            if (truth < 0) throw py::error_already_set();
            if (truth) name = py::str(arg).cast<std::string>();
        }
        py::object result = fetch_family(f, name);
        // Every rejection and every failed download comes back empty, so falsiness is the only
        // failure signal checked here.
        if (result.is_none() || !PyObject_IsTrue(result.ptr())) bind::raise(PyExc_ValueError, f.message);
        return result;
    } catch (py::error_already_set &e) {
        bind::pass_through_fatal(e);
    } catch (std::exception &) {
    }
    bind::raise_from_none(PyExc_ValueError, f.message);
}

}  // namespace

py::handle module_handle() { return g_module; }
void set_module_handle(py::handle m) { g_module = m; }

void register_entry_points(py::module_ &m) {
    // fp points into the static table, which outlives every function bound here.
    for (const Family &f : families()) {
        const Family *fp = &f;
        m.def(
            f.entry, [fp](py::object name) { return entry_point(*fp, name); }, py::arg(f.param));
    }
    // __all__ is this fixed list of names, written out here rather than taken from the table.
    py::list all;
    for (const char *n : {"download_anpr_detector_model", "download_anpr_detector_v14_model",
                          "download_anpr_detector_v16_model", "download_anpr_ocr_model",
                          "download_anpr_ocr_v14_model", "download_anpr_ocr_v16_model"})
        all.append(n);
    m.attr("__all__") = all;
}

}  // namespace ov::store

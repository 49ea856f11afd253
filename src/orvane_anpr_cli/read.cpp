// The read command: input expansion, per-image recognition, printing,
// annotated copies and the JSON file.
#include "bind/pch.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <set>

#include "bind/errors.hpp"
#include "orvane_anpr_cli/cli.hpp"

namespace ov::cli {

py::array bgr_rgb_copy(py::handle image);  // draw.cpp
py::array pil_to_bgr(py::object pil);       // draw.cpp

namespace {

using namespace pybind11::literals;

const char *const kSuffixes[] = {".jpg", ".jpeg", ".png", ".bmp", ".tiff", ".tif"};

std::string lower_ascii(std::string s) {
    for (auto &c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string upper_ascii(std::string s) {
    for (auto &c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

std::string base_name(const std::string &path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Path.suffix: the last ".x" of the name, unless the name starts or ends with it.
std::string suffix_of(const std::string &name) {
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot == name.size() - 1) return "";
    return name.substr(dot);
}

// Absolute path with symbolic links resolved; nullopt when it does not exist.
std::optional<std::string> resolve_existing(const std::string &path) {
    char buf[PATH_MAX];
    if (!::realpath(path.c_str(), buf)) return std::nullopt;
    return std::string(buf);
}

// Absolute, lexically normalised path (for paths that need not exist).
std::string absolute(const std::string &path) {
    std::string p = path;
    if (p.empty() || p[0] != '/') {
        char cwd[PATH_MAX];
        if (::getcwd(cwd, sizeof cwd)) p = std::string(cwd) + "/" + p;
    }
    std::vector<std::string> parts;
    size_t i = 0;
    while (i <= p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string::npos) j = p.size();
        std::string part = p.substr(i, j - i);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        i = j + 1;
    }
    std::string out;
    for (auto &part : parts) out += "/" + part;
    return out.empty() ? "/" : out;
}

// Path.resolve() for a path that may not exist yet: the existing part resolved.
std::string resolve_lenient(const std::string &path) {
    std::string abs = absolute(path);
    if (auto real = resolve_existing(abs)) return *real;
    auto slash = abs.rfind('/');
    std::string parent = slash == 0 ? "/" : abs.substr(0, slash);
    if (auto real = resolve_existing(parent))
        return (*real == "/" ? "" : *real) + abs.substr(slash);
    return abs;
}

py::object make_path(const std::string &fs) { return attr("Path")(from_fs(fs)); }

// ---------------------------------------------------------------- validate_file_path

// The resolved path of an image file or of any other existing entry (a
// directory is scanned by the caller); nullopt otherwise.
std::optional<std::string> validate_fs(py::handle path) {
    try {
        py::object fspath = py::module_::import("os").attr("fspath")(path);
        std::string fs = to_fs(fspath);
        if (fs.find('\0') != std::string::npos) return std::nullopt;
        if (fs.empty()) fs = ".";
        auto resolved = resolve_existing(fs);
        if (!resolved) return std::nullopt;
        struct stat st {};
        if (::stat(resolved->c_str(), &st) != 0) return std::nullopt;
        if (!S_ISREG(st.st_mode)) return resolved;
        std::string suffix = lower_ascii(suffix_of(base_name(*resolved)));
        for (const char *s : kSuffixes)
            if (suffix == s) return resolved;
        return std::nullopt;
    } catch (py::error_already_set &e) {
        ov::bind::pass_through_fatal(e);
        return std::nullopt;
    }
}

py::object validate_file_path(py::object path) {
    auto fs = validate_fs(path);
    if (!fs) return py::none();
    return make_path(*fs);
}

// ---------------------------------------------------------------- process_image

// Detector and reader built for one set of options, kept for a whole run.
struct ModelCache {
    std::vector<std::pair<py::tuple, py::object>> detectors, readers;

    static py::object find(std::vector<std::pair<py::tuple, py::object>> &list,
                           const py::tuple &key) {
        for (auto &[k, v] : list) {
            int eq = PyObject_RichCompareBool(k.ptr(), key.ptr(), Py_EQ);
            if (eq < 0) throw py::error_already_set();
            if (eq) return v;
        }
        return py::object();
    }
};

// Confidence as the command line shows it: percentages above 1 become fractions.
py::object fraction(py::object v) {
    py::int_ one(1);
    int gt = PyObject_RichCompareBool(v.ptr(), one.ptr(), Py_GT);
    if (gt < 0) throw py::error_already_set();
    if (!gt) return v;
    PyObject *q = PyNumber_TrueDivide(v.ptr(), py::int_(100).ptr());
    if (!q) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(q);
}

bool download_failure(py::handle exc) {
    // The loaders report a failed download under their own text; the model
    // store's error travels along as the cause or context.
    py::handle cur = exc;
    for (int depth = 0; depth < 8 && cur && !cur.is_none(); ++depth) {
        std::string text;
        try {
            text = py::str(cur).cast<std::string>();
        } catch (py::error_already_set &) {
            return false;
        }
        if (text.find("Download failed") != std::string::npos) return true;
        PyObject *next = PyException_GetCause(cur.ptr());
        if (!next) next = PyException_GetContext(cur.ptr());
        if (!next) break;
        Py_DECREF(next);  // still referenced by cur
        cur = next;
    }
    return false;
}

py::list process_image_impl(py::object image_path, py::object args, ModelCache *cache) {
    try {
        py::object detector_model = getattr_or(args, "detector_model", py::str("640p_fp32"));
        py::object ocr_model = getattr_or(args, "ocr_model", py::str("fp32"));
        py::object region = getattr_or(args, "region", py::str("univ"));
        py::object ocr_version = getattr_or(args, "ocr_version", py::str("v16"));
        py::object detector_version = getattr_or(args, "detector_version", py::str("v16"));
        py::object backend = getattr_or(args, "backend", py::str("cpu"));

        py::module_ mod = self();
        py::object ocr_region = mod.attr("to_internal_region")(region);

        bool v16_det = py::str("v16").equal(detector_version);
        py::tuple det_key = py::make_tuple(v16_det, detector_model, backend);
        py::object detector = cache ? ModelCache::find(cache->detectors, det_key) : py::object();
        if (!detector) {
            py::object factory =
                mod.attr(v16_det ? "ov_anpr_detector_v16" : "ov_anpr_detector_v14");
            detector = factory(detector_model, "backend"_a = backend);
            if (cache) cache->detectors.emplace_back(det_key, detector);
        }

        const char *ocr_factory = py::str("v16").equal(ocr_version)   ? "ov_anpr_ocr_v16"
                                  : py::str("v15").equal(ocr_version) ? "ov_anpr_ocr_v15"
                                                                      : "ov_anpr_ocr_v14";
        py::tuple ocr_key = py::make_tuple(ocr_factory, ocr_model, ocr_region, backend);
        py::object ocr = cache ? ModelCache::find(cache->readers, ocr_key) : py::object();
        if (!ocr) {
            ocr = mod.attr(ocr_factory)(ocr_model, ocr_region, "backend"_a = backend);
            if (cache) cache->readers.emplace_back(ocr_key, ocr);
        }

        py::object result = mod.attr("orvane_anpr_from_image_file")(detector, ocr, image_path);
        py::list out;
        if (!PyObject_IsTrue(result.ptr())) return out;
        int has = PySequence_Contains(result.ptr(), py::str("results").ptr());
        if (has < 0) throw py::error_already_set();
        if (!has) return out;
        for (py::handle entry : result[py::str("results")]) {
            py::object get = entry.attr("get");
            py::dict rec;
            rec["ocr_text"] = get("ocr", "");
            rec["ocr_conf"] = fraction(get("ocr_conf", 0));
            rec["bbox"] = get("ltrb", py::list());
            rec["bbox_conf"] = fraction(get("ltrb_conf", 0));
            out.append(rec);
        }
        return out;
    } catch (py::error_already_set &e) {
        ov::bind::pass_through_fatal(e);
        std::string text = ov::bind::error_text(e);
        if (text.find("Unsupported region") != std::string::npos)
            ov::bind::raise_with_context(PyExc_ValueError, text, e);
        if (download_failure(e.value()))
            ov::bind::raise_with_context(
                PyExc_ValueError,
                "Model download failed. Check the network connection or the model address.", e);
        ov::bind::raise_with_context(
            PyExc_ValueError,
            "Failed to process image. Check the model names, the region and the backend.", e);
    }
}

py::list process_image(py::object image_path, py::object args) {
    return process_image_impl(image_path, args, nullptr);
}

// ---------------------------------------------------------------- cmd_read

struct FileId {
    dev_t dev;
    ino_t ino;
    bool operator<(const FileId &o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
};

std::optional<FileId> file_id(const std::string &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileId{st.st_dev, st.st_ino};
}

// Entries of a directory whose names match "*" + suffix, case respected, in
// listing order.
std::vector<std::string> scan(const std::string &dir, const std::string &suffix) {
    std::vector<std::string> out;
    DIR *d = ::opendir(dir.c_str());
    if (!d) return out;
    while (struct dirent *ent = ::readdir(d)) {
        std::string name = ent->d_name;
        if (name == "." || name == "..") continue;
        if (name.size() >= suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            out.push_back(dir == "/" ? "/" + name : dir + "/" + name);
    }
    ::closedir(d);
    return out;
}

bool is_dir(const std::string &p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular(const std::string &p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

[[noreturn]] void exit_status(int status) {
    PyErr_SetObject(PyExc_SystemExit, py::int_(status).ptr());
    throw py::error_already_set();
}

bool non_empty_text(py::handle v) { return !v.is_none() && PyObject_IsTrue(v.ptr()); }

// Where the annotated copy of one image goes.
std::string output_path(const std::string &output, const std::string &image, size_t count) {
    if (count == 1) return output;
    std::string name = base_name(image);
    if (is_dir(output)) return (output.back() == '/' ? output : output + "/") + "detected_" + name;
    std::string stem = name;
    std::string suf = suffix_of(name);
    if (!suf.empty()) stem = name.substr(0, name.size() - suf.size());
    // Path(output).parent: "." for a bare name.
    std::string trimmed = output;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    auto slash = trimmed.rfind('/');
    std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : trimmed.substr(0, slash));
    return (parent == "/" ? "" : parent) + "/detected_" + stem + suffix_of(base_name(trimmed));
}

void write_text_file(const std::string &path, const std::string &data) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) throw std::runtime_error(path + ": cannot open");
    bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    ok = (std::fclose(f) == 0) && ok;
    if (!ok) throw std::runtime_error(path + ": write failed");
}

void cmd_read(py::object args) {
    // 1. The image list: files and the images of named directories, each file once.
    std::vector<std::string> images;
    std::set<FileId> seen;
    auto add_image = [&](const std::string &p) {
        if (auto id = file_id(p)) {
            if (!seen.insert(*id).second) return;
        } else {
            for (const auto &q : images)
                if (q == p) return;
        }
        images.push_back(p);
    };
    for (py::handle input : args.attr("input")) {
        auto resolved = validate_fs(input);
        if (!resolved) {
            say(py::str("Skip: {}").format(input));
            continue;
        }
        if (is_regular(*resolved)) {
            add_image(*resolved);
        } else if (is_dir(*resolved)) {
            for (const char *s : kSuffixes) {
                for (const auto &p : scan(*resolved, s)) add_image(p);
                for (const auto &p : scan(*resolved, upper_ascii(s))) add_image(p);
            }
        }
    }
    if (images.empty()) {
        say("No valid files");
        exit_status(1);
    }
    std::set<FileId> input_ids;
    for (const auto &p : images)
        if (auto id = file_id(p)) input_ids.insert(*id);

    // 2. The Processing line.
    py::object confidence = args.attr("confidence");
    std::string detector_model = py::str(args.attr("detector_model")).cast<std::string>();
    std::string ocr_model = py::str(args.attr("ocr_model")).cast<std::string>();
    std::string backend = py::str(args.attr("backend")).cast<std::string>();
    std::string conf_text = py::str(confidence).cast<std::string>();
    std::string n = std::to_string(images.size());
    if (detector_model.rfind("v14_", 0) == 0)
        say("Processing " + n + " images | " + detector_model + " (" + backend + ")/" + ocr_model +
            " | Conf: " + conf_text);
    else
        say("Processing " + n + " images | " + detector_model + "/" + ocr_model +
            " | Conf: " + conf_text);

    // 3. Every image.
    py::object output = args.attr("output");
    py::list results;
    ModelCache cache;
    size_t processed = 0;
    for (const auto &image : images) {
        try {
            say_open(base_name(image) + ": ");
            py::str path_text = from_fs(image);
            py::list records = process_image_impl(path_text, args, &cache);
            ++processed;
            py::list kept;
            for (py::handle r : records) {
                int ok = PyObject_RichCompareBool(r[py::str("ocr_conf")].ptr(), confidence.ptr(),
                                                  Py_GE);
                if (ok < 0) throw py::error_already_set();
                if (ok) kept.append(r);
            }
            for (py::handle r : kept) {
                r[py::str("filename")] = path_text;
                results.append(r);
            }
            if (py::len(kept) > 0) {
                std::string line = std::to_string(py::len(kept)) + " plates: ";
                bool first = true;
                for (py::handle r : kept) {
                    if (!first) line += ", ";
                    first = false;
                    line += py::str(r[py::str("ocr_text")]).cast<std::string>() + " (" +
                            fmt(r[py::str("ocr_conf")], ".2f") + ")";
                }
                say(line);
            } else {
                say("No plates");
            }

            if (non_empty_text(output)) {
                std::string out = output_path(to_fs(output), image, images.size());
                if (auto id = file_id(out); id && input_ids.count(*id))
                    ov::bind::raise(PyExc_ValueError,
                                    "Not saved: " + base_name(out) + " is one of the input images");
                py::object pil = attr("Image").attr("open")(path_text).attr("convert")("RGB");
                py::array bgr = pil_to_bgr(pil);
                py::object drawn = attr("draw_results")(bgr, kept);
                py::object rgb = bgr_rgb_copy(drawn);
                attr("Image").attr("fromarray")(rgb).attr("save")(from_fs(out));
                say("  \u2192 Saved: " + base_name(out));
            }
        } catch (py::error_already_set &e) {
            ov::bind::pass_through_fatal(e);
            say("Error: " + ov::bind::error_text(e));
        } catch (const std::exception &e) {
            say(std::string("Error: ") + e.what());
        }
    }

    // 4. The JSON file.
    py::object json_opt = args.attr("json");
    if (non_empty_text(json_opt)) {
        try {
            std::string target = resolve_lenient(to_fs(json_opt));
            if (auto id = file_id(target); id && input_ids.count(*id))
                throw std::runtime_error("the JSON file is one of the input images");
            std::string text = py::module_::import("json")
                                   .attr("dumps")(results, "indent"_a = 2)
                                   .cast<std::string>();
            {
                py::gil_scoped_release nogil;
                write_text_file(target, text);
            }
            say("\nResults saved to: " + py::str(from_fs(target)).cast<std::string>());
        } catch (py::error_already_set &e) {
            ov::bind::pass_through_fatal(e);
            say("\nError: Failed to save JSON results");
        } catch (std::exception &) {
            say("\nError: Failed to save JSON results");
        }
    }

    say("\nTotal: " + std::to_string(py::len(results)) + " plates from " + n + " images");
    if (processed == 0) exit_status(1);
}

void add_read(py::module_ &m) {
    m.def("validate_file_path", &validate_file_path, "path"_a,
          "The resolved path of an image file or a directory, else None.");
    m.def("process_image", &process_image, "image_path"_a, "args"_a,
          "Recognise one image file with the read command's options; a list of plate records.");
    m.def("cmd_read", &cmd_read, "args"_a, "The read command.");
}

}  // namespace

std::optional<std::string> validate_image_fs(py::handle path) { return validate_fs(path); }
std::string resolve_path_lenient(const std::string &path) { return resolve_lenient(path); }

OV_CLI_REGISTER(add_read);

}  // namespace ov::cli

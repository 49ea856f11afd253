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
#include <cstring>
#include <algorithm>
#include <set>

#include "bind/errors.hpp"
#include "bind/image_limit.hpp"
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

std::string accepted_list() {
    std::string out;
    for (const char *sfx : kSuffixes) out += (out.empty() ? "" : ", ") + std::string(sfx);
    return out;
}

// An input checked: its resolved path, or why it is skipped.
struct InputCheck {
    std::optional<std::string> path;  // an image file, or an existing entry of another kind
    std::string why;                  // set when the input is skipped
};

// The resolved path of an image file or of any other existing entry (a
// directory is scanned by the caller; `why` names anything else that is not
// a directory); otherwise why the input is no image.
InputCheck check_input(py::handle path) {
    InputCheck r;
    const char *const missing = "no such file or folder";
    try {
        py::object fspath = py::module_::import("os").attr("fspath")(path);
        std::string fs = to_fs(fspath);
        if (fs.find('\0') != std::string::npos) {
            r.why = missing;
            return r;
        }
        if (fs.empty()) fs = ".";
        auto resolved = resolve_existing(fs);
        struct stat st {};
        if (!resolved || ::stat(resolved->c_str(), &st) != 0) {
            r.why = missing;
            return r;
        }
        if (!S_ISREG(st.st_mode)) {
            r.path = resolved;
            if (!S_ISDIR(st.st_mode)) r.why = "not a file or folder";
            return r;
        }
        std::string suffix = lower_ascii(suffix_of(base_name(*resolved)));
        for (const char *sfx : kSuffixes)
            if (suffix == sfx) {
                r.path = resolved;
                return r;
            }
        r.why = (suffix.empty() ? std::string("no image extension")
                                : "unsupported extension " + suffix_of(base_name(*resolved))) +
                "; accepted: " + accepted_list() + ", in any letter case";
        return r;
    } catch (py::error_already_set &e) {
        ov::bind::pass_through_fatal(e);
        r.why = "not a path: " + ov::bind::error_text(e);
        return r;
    }
}

std::optional<std::string> validate_fs(py::handle path) { return check_input(path).path; }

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

// The error at the bottom of an exception's chain (cause first, then a
// context that is not suppressed): what went wrong in the first place.
std::string root_cause(py::handle exc) {
    py::handle cur = exc;
    for (int depth = 0; depth < 16; ++depth) {
        PyObject *next = PyException_GetCause(cur.ptr());
        if (!next) {
            py::object suppress = py::reinterpret_borrow<py::object>(cur).attr("__suppress_context__");
            if (!PyObject_IsTrue(suppress.ptr())) next = PyException_GetContext(cur.ptr());
        }
        if (!next) break;
        Py_DECREF(next);  // still referenced by cur
        cur = next;
    }
    if (cur.ptr() == exc.ptr()) return "";
    std::string text = ov::bind::str_utf8(cur);
    if (text.empty()) text = py::str(py::type::handle_of(cur).attr("__name__")).cast<std::string>();
    return text;
}

// Why an image could not be read: the text after "Failed to load image: ",
// else the error it replaced, else its own text.
std::string unreadable_reason(py::error_already_set &e, const std::string &text) {
    const std::string head = "Failed to load image";
    if (text.size() > head.size() + 2 && text.compare(0, head.size() + 2, head + ": ") == 0)
        return text.substr(head.size() + 2);
    PyObject *ctx = PyException_GetContext(e.value().ptr());
    if (ctx) {
        py::object context = py::reinterpret_steal<py::object>(ctx);
        std::string inner = py::str(context).cast<std::string>();
        if (!inner.empty()) return inner;
        return py::str(py::type::handle_of(context).attr("__name__")).cast<std::string>();
    }
    return text;
}

// The steps of one recognition, for naming what failed.
enum class Step { options, region, detector, reader, pipeline, records };

py::list process_image_impl(py::object image_path, py::object args, ModelCache *cache) {
    Step step = Step::options;
    py::object detector_model, ocr_model, ocr_version, detector_version;
    try {
        detector_model = getattr_or(args, "detector_model", py::str("640p_fp32"));
        ocr_model = getattr_or(args, "ocr_model", py::str("fp32"));
        py::object region = getattr_or(args, "region", py::str("univ"));
        ocr_version = getattr_or(args, "ocr_version", py::str("v16"));
        detector_version = getattr_or(args, "detector_version", py::str("v16"));
        py::object backend = getattr_or(args, "backend", py::str("cpu"));

        py::module_ mod = self();
        step = Step::region;
        py::object ocr_region = mod.attr("to_internal_region")(region);

        step = Step::detector;
        bool v16_det = py::str("v16").equal(detector_version);
        py::tuple det_key = py::make_tuple(v16_det, detector_model, backend);
        py::object detector = cache ? ModelCache::find(cache->detectors, det_key) : py::object();
        if (!detector) {
            py::object factory =
                mod.attr(v16_det ? "ov_anpr_detector_v16" : "ov_anpr_detector_v14");
            detector = factory(detector_model, "backend"_a = backend);
            if (cache) cache->detectors.emplace_back(det_key, detector);
        }

        step = Step::reader;
        const char *ocr_factory = py::str("v16").equal(ocr_version)   ? "ov_anpr_ocr_v16"
                                  : py::str("v15").equal(ocr_version) ? "ov_anpr_ocr_v15"
                                                                      : "ov_anpr_ocr_v14";
        py::tuple ocr_key = py::make_tuple(ocr_factory, ocr_model, ocr_region, backend);
        py::object ocr = cache ? ModelCache::find(cache->readers, ocr_key) : py::object();
        if (!ocr) {
            ocr = mod.attr(ocr_factory)(ocr_model, ocr_region, "backend"_a = backend);
            if (cache) cache->readers.emplace_back(ocr_key, ocr);
        }

        step = Step::pipeline;
        py::object result = mod.attr("orvane_anpr_from_image_file")(detector, ocr, image_path);
        step = Step::records;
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
        const bool invalid_name = text.rfind("Invalid model: ", 0) == 0;
        if (invalid_name && (step == Step::detector || step == Step::reader)) {
            const bool det = step == Step::detector;
            std::string version = py::str(det ? detector_version : ocr_version).cast<std::string>();
            if (det && version != "v16") version = "v14";
            if (!det && version != "v16" && version != "v15") version = "v14";
            std::string name = py::str(det ? detector_model : ocr_model).cast<std::string>();
            ov::bind::raise_with_context(
                PyExc_ValueError,
                "Unknown " + version + (det ? " detector" : " OCR") + " model '" + name +
                    "' (ov-anpr model-info lists the models)",
                e);
        }
        if (step == Step::pipeline && text.rfind("Failed to load image", 0) == 0)
            ov::bind::raise_with_context(PyExc_ValueError,
                                         "cannot read image: " + unreadable_reason(e, text), e);
        std::string cause = root_cause(e.value());
        if (cause.empty()) cause = text;
        ov::bind::raise_with_context(
            PyExc_ValueError,
            "Failed to process image. Check the model names, the region and the backend." +
                (cause.empty() ? std::string() : " Cause: " + cause),
            e);
    }
}

// The model cache of the read command that is running, if any: process_image
// called from it reuses the detector and reader it built for earlier images.
ModelCache *g_run_cache = nullptr;

py::list process_image(py::object image_path, py::object args) {
    return process_image_impl(image_path, args, g_run_cache);
}

// ---------------------------------------------------------------- progress lines

// The model store looks its progress-bar class up at every transfer. During a
// read run the command puts this one in its place: it draws through the
// store's own bar (redrawn in place on a terminal; elsewhere one line when a
// transfer starts and one when it ends) and, on a terminal, remembers a line
// left open (a transfer that failed half-way), which the next result line
// closes first.
struct ProgressState {
    py::object store_bar;  // the store's own class while a run holds the place
    bool terminal = false;
    bool line_open = false;
};
ProgressState g_progress;

struct ReadProgress {
    py::object inner;
    long long total = 0, current = 0;
    py::object desc;

    void update(long long n) {
        current += n;
        if (!inner) return;
        inner.attr("update")(n);
        g_progress.line_open = g_progress.terminal;
    }
    void close() {
        if (!inner) return;
        inner.attr("close")();
        g_progress.line_open = false;
    }
};

bool stdout_is_terminal() {
    PyObject *out = PySys_GetObject("stdout");  // borrowed
    if (!out || out == Py_None) return false;
    try {
        return PyObject_IsTrue(py::reinterpret_borrow<py::object>(out).attr("isatty")().ptr()) == 1;
    } catch (py::error_already_set &e) {
        ov::bind::pass_through_fatal(e);
        return false;
    }
}

// Ends a progress line that a transfer left open, before a result is printed.
void close_progress_line() {
    if (!g_progress.line_open) return;
    g_progress.line_open = false;
    say("");
}

// Holds the store's progress-bar place and the model cache for one run.
class RunScope {
public:
    explicit RunScope(ModelCache *cache) {
        g_run_cache = cache;
        g_progress = ProgressState{};
        g_progress.terminal = stdout_is_terminal();
        try {
            store_ = py::module_::import("orvane_anpr.orvane_anpr_p");
        } catch (py::error_already_set &e) {
            ov::bind::pass_through_fatal(e);  // no store module: nothing is downloaded
            return;
        }
        saved_ = getattr_or(store_, "_ProgressBar", py::none());
        g_progress.store_bar = saved_;
        store_.attr("_ProgressBar") = attr("_ReadProgress");
        swapped_ = true;
    }
    ~RunScope() {
        g_run_cache = nullptr;
        if (swapped_ && PyObject_SetAttrString(store_.ptr(), "_ProgressBar", saved_.ptr()) < 0)
            PyErr_Clear();
        g_progress = ProgressState{};
    }
    RunScope(const RunScope &) = delete;
    RunScope &operator=(const RunScope &) = delete;

private:
    py::object store_, saved_;
    bool swapped_ = false;
};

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

// An entry of a scanned folder: its path, and why it is skipped (empty for
// an image file).
struct FolderEntry {
    std::string path, why;
};

// The images directly in a folder: entries whose names end in an accepted
// suffix, in lower or upper case, in sorted name order. Only regular files
// (symbolic links followed) are read; a folder, a pipe or a link that leads
// nowhere is named with the reason.
std::vector<FolderEntry> scan(const std::string &dir) {
    std::vector<std::string> names;
    DIR *d = ::opendir(dir.c_str());
    if (!d) return {};
    while (struct dirent *ent = ::readdir(d)) {
        std::string name = ent->d_name;
        if (name == "." || name == "..") continue;
        for (const char *sfx : kSuffixes) {
            const std::string lower = sfx, upper = upper_ascii(sfx);
            auto ends = [&](const std::string &tail) {
                return name.size() >= tail.size() &&
                       name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
            };
            if (ends(lower) || ends(upper)) {
                names.push_back(name);
                break;
            }
        }
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    std::vector<FolderEntry> out;
    for (const auto &name : names) {
        FolderEntry e{dir == "/" ? "/" + name : dir + "/" + name, ""};
        struct stat st {};
        if (::stat(e.path.c_str(), &st) != 0) {
            struct stat lst {};
            e.why = ::lstat(e.path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)
                        ? "a link to nothing"
                        : std::string(std::strerror(errno));
        } else if (S_ISDIR(st.st_mode)) {
            e.why = "a folder";
        } else if (!S_ISREG(st.st_mode)) {
            e.why = "not a regular file";
        }
        out.push_back(std::move(e));
    }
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

bool non_empty_text(py::handle v) { return !v.is_none() && PyObject_IsTrue(v.ptr()); }

// `--output` names a folder when it ends with a slash or is an existing
// directory: every copy goes into it as detected_<name>.
bool names_folder(const std::string &output) {
    return (!output.empty() && output.back() == '/') || is_dir(output);
}

// Where the annotated copy of one image goes.
std::string output_path(const std::string &output, const std::string &image, size_t count) {
    std::string name = base_name(image);
    if (names_folder(output))
        return (output.back() == '/' ? output : output + "/") + "detected_" + name;
    if (count == 1) return output;
    std::string stem = name;
    std::string suf = suffix_of(name);
    if (!suf.empty()) stem = name.substr(0, name.size() - suf.size());
    // Path(output).parent: "." for a bare name.
    std::string trimmed = output;
    auto slash = trimmed.rfind('/');
    std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : trimmed.substr(0, slash));
    return (parent == "/" ? "" : parent) + "/detected_" + stem + suffix_of(base_name(trimmed));
}

// mkdir -p; on failure the reason.
std::optional<std::string> make_folder(const std::string &path) {
    std::string partial;
    size_t i = 0;
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        partial = path.substr(0, j);
        if (!partial.empty() && !is_dir(partial) && ::mkdir(partial.c_str(), 0777) != 0 &&
            errno != EEXIST)
            return std::string(std::strerror(errno));
        i = j + 1;
    }
    if (!is_dir(path)) return std::string(std::strerror(ENOTDIR));
    return std::nullopt;
}

void write_text_file(const std::string &path, const std::string &data) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) throw std::runtime_error(path + ": " + std::strerror(errno));
    bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    int err = ok ? 0 : errno;
    if (std::fclose(f) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) throw std::runtime_error(path + ": " + std::strerror(err ? err : EIO));
}

// Why no file can be written at `path`, or nullopt when one can: an
// existing file is opened for writing (and left as it is), a missing one is
// made and removed again.
std::optional<std::string> unwritable(const std::string &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return std::string(std::strerror(EISDIR));
        int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return std::string(std::strerror(errno));
        ::close(fd);
        return std::nullopt;
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return std::string(std::strerror(errno));
    ::close(fd);
    ::unlink(path.c_str());
    return std::nullopt;
}

// The image format Pillow saves for a file suffix (".jpg" -> "JPEG"), or an
// empty text when it has none.
std::string save_format(const std::string &suffix) {
    py::object image = attr("Image");
    py::object format = image.attr("registered_extensions")().attr("get")(lower_ascii(suffix));
    if (format.is_none() || !image.attr("SAVE").contains(format)) return "";
    return format.cast<std::string>();
}

// The annotated copy of one image, saved under `out`.
void save_annotated(const py::str &path_text, const py::list &kept, const std::string &out) {
    py::object opened = ov::bind::open_picture(attr("Image").attr("open"), path_text);
    py::object pil;
    try {
        ov::bind::check_picture_pixels(opened);
        pil = opened.attr("convert")("RGB");
    } catch (py::error_already_set &) {
        opened.attr("close")();
        throw;
    }
    opened.attr("close")();
    py::array bgr = pil_to_bgr(pil);
    py::object drawn = attr("draw_results")(bgr, kept);
    py::object rgb = bgr_rgb_copy(drawn);
    attr("Image").attr("fromarray")(rgb).attr("save")(from_fs(out));
}

// One line on standard error.
void warn(const std::string &line) {
    py::object err = py::module_::import("sys").attr("stderr");
    if (err.is_none()) return;
    err.attr("write")(py::str(line + "\n"));
    err.attr("flush")();
}

// The options that hold for every image, checked once before the first:
// the region is known and the confidence lies in 0..1. A refusal ends the
// command with status 1.
void check_options(py::object args, size_t image_count, const std::string &output_fs) {
    py::object confidence = args.attr("confidence");
    double c = py::float_(confidence).cast<double>();
    if (!(c >= 0.0 && c <= 1.0)) {
        say("Error: --confidence must be between 0 and 1 (got " + py::str(confidence).cast<std::string>() +
            ")");
        exit_with(1);
    }
    py::object region = getattr_or(args, "region", py::str("univ"));
    try {
        self().attr("to_internal_region")(region);
    } catch (py::error_already_set &e) {
        ov::bind::pass_through_fatal(e);
        if (!ov::bind::is_ordinary(e)) throw;
        say("Error: " + ov::bind::error_text(e));
        exit_with(1);
    }
    if (image_count > 1 && !output_fs.empty() && !names_folder(output_fs)) {
        say("Error: --output " + py::str(from_fs(output_fs)).cast<std::string>() + " names one file, but " +
            std::to_string(image_count) +
            " images were given; give a folder instead (ending with /), one annotated copy per image");
        exit_with(1);
    }
}

// A GPU backend that this machine's ONNX Runtime does not offer runs on the
// CPU; say so once, on standard error.
void note_backend(const std::string &backend) {
    const char *provider = backend == "cuda"       ? "CUDAExecutionProvider"
                           : backend == "directml" ? "DmlExecutionProvider"
                                                   : nullptr;
    if (!provider) return;
    bool offered = false;
    try {
        py::object providers = py::module_::import("onnxruntime").attr("get_available_providers")();
        offered = providers.contains(py::str(provider));
    } catch (py::error_already_set &e) {
        ov::bind::pass_through_fatal(e);
        if (!ov::bind::is_ordinary(e)) throw;
    }
    if (!offered)
        warn("Note: the " + std::string(backend == "cuda" ? "CUDA" : "DirectML") +
             " backend is not available on this machine; running on the CPU.");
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
        InputCheck in = check_input(input);
        if (!in.why.empty()) {
            say(py::str("Skip: {} ({})").format(input, from_fs(in.why)));
            continue;
        }
        if (is_regular(*in.path)) {
            add_image(*in.path);
        } else if (is_dir(*in.path)) {
            // Skipped entries are named as the folder was typed.
            std::string typed = to_fs(input);
            while (typed.size() > 1 && typed.back() == '/') typed.pop_back();
            if (typed == "/") typed.clear();
            for (const auto &entry : scan(*in.path)) {
                if (entry.why.empty()) {
                    add_image(entry.path);
                    continue;
                }
                say(py::str("Skip: {} ({})")
                        .format(from_fs(typed + "/" + base_name(entry.path)), entry.why));
            }
        }
    }
    if (images.empty()) {
        say("No valid files");
        exit_with(1);
    }
    std::set<FileId> input_ids;
    for (const auto &p : images)
        if (auto id = file_id(p)) input_ids.insert(*id);

    py::object output = args.attr("output");
    std::string output_fs = non_empty_text(output) ? to_fs(output) : std::string();
    check_options(args, images.size(), output_fs);

    // Every file the run writes can be written: checked before the first
    // image, so a run never ends with its results unsaved.
    auto shown = [](const std::string &fs) { return py::str(from_fs(fs)).cast<std::string>(); };
    py::object json_opt = args.attr("json");
    std::string json_target;
    if (non_empty_text(json_opt)) {
        json_target = resolve_lenient(to_fs(json_opt));
        if (auto id = file_id(json_target); id && input_ids.count(*id)) {
            say("Error: --json " + shown(to_fs(json_opt)) + " is one of the input images");
            exit_with(1);
        }
        if (auto why = unwritable(json_target)) {
            say("Error: cannot write --json " + shown(to_fs(json_opt)) + ": " + *why);
            exit_with(1);
        }
    }
    if (!output_fs.empty() && !names_folder(output_fs)) {
        std::string suffix = suffix_of(base_name(output_fs));
        if (save_format(suffix).empty()) {
            say("Error: --output " + shown(output_fs) + ": " +
                (suffix.empty() ? std::string("no image extension")
                                : "cannot save an image as " + shown(suffix)) +
                "; name a file ending in " + accepted_list() + ", or a folder ending with /");
            exit_with(1);
        }
        if (auto why = unwritable(output_fs)) {
            say("Error: cannot write --output " + shown(output_fs) + ": " + *why);
            exit_with(1);
        }
    }
    // An output folder that does not exist yet is made now, once.
    if (!output_fs.empty() && output_fs.back() == '/' && !is_dir(output_fs)) {
        if (auto why = make_folder(output_fs)) {
            say("Error: cannot create the output folder " + shown(output_fs) + ": " + *why);
            exit_with(1);
        }
    }
    if (!output_fs.empty() && names_folder(output_fs) &&
        ::access(output_fs.c_str(), W_OK | X_OK) != 0) {
        say("Error: cannot write to the output folder " + shown(output_fs) + ": " +
            std::strerror(errno));
        exit_with(1);
    }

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
    note_backend(backend);

    // 3. Every image. Its line is printed once it is recognised, so download
    // progress of the first image's models comes before it, never inside it.
    py::list results;
    ModelCache cache;
    size_t processed = 0;
    bool write_failed = false;  // an annotated copy or the JSON file
    {
        RunScope run(&cache);
        for (const auto &image : images) {
            const std::string name = base_name(image) + ": ";
            bool line_printed = false;
            try {
                py::str path_text = from_fs(image);
                py::object records = attr("process_image")(path_text, args);
                ++processed;
                py::list kept;
                for (py::handle r : records) {
                    int ok = PyObject_RichCompareBool(r[py::str("ocr_conf")].ptr(),
                                                      confidence.ptr(), Py_GE);
                    if (ok < 0) throw py::error_already_set();
                    if (ok) kept.append(r);
                }
                for (py::handle r : kept) {
                    r[py::str("filename")] = path_text;
                    results.append(r);
                }
                std::string line;
                if (py::len(kept) > 0) {
                    line = std::to_string(py::len(kept)) + " plates: ";
                    bool first = true;
                    for (py::handle r : kept) {
                        if (!first) line += ", ";
                        first = false;
                        line += py::str(r[py::str("ocr_text")]).cast<std::string>() + " (" +
                                fmt(r[py::str("ocr_conf")], ".2f") + ")";
                    }
                } else {
                    line = "No plates";
                }
                close_progress_line();
                line_printed = true;
                say(name + line);

                if (!output_fs.empty()) {
                    std::string out = output_path(output_fs, image, images.size());
                    if (auto id = file_id(out); id && input_ids.count(*id))
                        ov::bind::raise(PyExc_ValueError, "Not saved: " + base_name(out) +
                                                              " is one of the input images");
                    save_annotated(path_text, kept, out);
                    say("  \u2192 Saved: " + base_name(out));
                }
            } catch (py::error_already_set &e) {
                ov::bind::pass_through_fatal(e);
                if (is_closed_pipe(e)) throw;
                close_progress_line();
                write_failed = write_failed || line_printed;
                say((line_printed ? std::string() : name) + "Error: " + ov::bind::error_text(e));
            } catch (const std::exception &e) {
                close_progress_line();
                write_failed = write_failed || line_printed;
                say((line_printed ? std::string() : name) + "Error: " + e.what());
            }
        }
    }

    // 4. The JSON file.
    if (!json_target.empty()) {
        std::string why;
        try {
            const std::string &target = json_target;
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
            if (is_closed_pipe(e)) throw;
            why = ov::bind::error_text(e);
        } catch (std::exception &e) {
            why = e.what();
        }
        if (!why.empty()) {
            write_failed = true;
            say("\nError: Failed to save JSON results (" + why + ")");
        }
    }

    say("\nTotal: " + std::to_string(py::len(results)) + " plates from " + n + " images");
    if (processed == 0 || write_failed) exit_with(1);
}

void add_read(py::module_ &m) {
    py::class_<ReadProgress>(m, "_ReadProgress",
                             "The model store's progress bar as the read command shows it.")
        .def(py::init([](long long total, py::object unit, py::object unit_scale,
                         py::object desc) {
                 auto *bar = new ReadProgress();
                 bar->total = total;
                 bar->desc = desc;
                 if (g_progress.store_bar && !g_progress.store_bar.is_none())
                     bar->inner = g_progress.store_bar(total, unit, unit_scale, desc);
                 return bar;
             }),
             "total"_a = 0, "unit"_a = "B", "unit_scale"_a = true, "desc"_a = "")
        .def("update", &ReadProgress::update, "n"_a)
        .def("close", &ReadProgress::close)
        .def_readonly("total", &ReadProgress::total)
        .def_readonly("current", &ReadProgress::current)
        .def_readonly("desc", &ReadProgress::desc);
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

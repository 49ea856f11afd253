// Server configuration: the per-user directory, the default tree of
// server_config.yaml, loading (defaults <- file <- ANPR_ variables) and saving.
#include "bind/pch.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

#include "bind/errors.hpp"
#include "core/atomic_file.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

constexpr const char *kFileName = "server_config.yaml";

// ---------------------------------------------------------------- paths

py::object path_type() { return py::module_::import("pathlib").attr("Path"); }

std::string home_dir() {
    if (const char *home = std::getenv("HOME")) {
        std::string h = home;
        while (h.size() > 1 && h.back() == '/') h.pop_back();
        return h.empty() ? "/" : h;
    }
    if (struct passwd *pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

py::object get_config_dir() {
#ifdef _WIN32
    const char *appdata = std::getenv("APPDATA");
    std::string base = appdata ? std::string(appdata) : home_dir();
    return path_type()(py::reinterpret_steal<py::object>(PyUnicode_DecodeFSDefault(base.c_str())))
        .attr("__truediv__")("orvane");
#else
    py::object home =
        py::reinterpret_steal<py::object>(PyUnicode_DecodeFSDefault(home_dir().c_str()));
    if (!home) throw py::error_already_set();
    return path_type()(home).attr("__truediv__")(".orvane");
#endif
}

// A path argument: a path object (anything with __fspath__ other than text).
// Text and other objects fail the way a method call on them would.
std::string path_arg(py::handle p, const char *method) {
    if (!PyUnicode_Check(p.ptr()) && PyObject_HasAttrString(p.ptr(), "__fspath__")) {
        py::object fs = py::module_::import("os").attr("fsencode")(p);
        return fs.cast<std::string>();
    }
    ov::bind::raise(PyExc_AttributeError, "'" + ov::bind::type_name(p) +
                                              "' object has no attribute '" + method + "'");
}

std::string fs_text(py::handle path) {
    return py::module_::import("os").attr("fsencode")(path).cast<std::string>();
}

[[noreturn]] void raise_os_error(int err, const std::string &filename) {
    errno = err;
    py::object name =
        py::reinterpret_steal<py::object>(PyUnicode_DecodeFSDefault(filename.c_str()));
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
    throw py::error_already_set();
}

// ---------------------------------------------------------------- defaults

py::dict get_default_config() {
    py::object dir = get_config_dir();
    py::dict server;
    server["host"] = "127.0.0.1";
    server["port"] = 8000;
    server["threads"] = 4;
    py::dict models;
    models["detector_version"] = "v16";
    models["detector_model"] = "640p_fp32";
    models["ocr_version"] = "v16";
    models["ocr_model"] = "fp32";
    models["region"] = "univ";
    models["backend"] = "cpu";
    models["confidence"] = 0.25;
    py::dict storage;
    storage["save_images"] = true;
    storage["max_history"] = 1000;
    storage["max_logs"] = 500;
    storage["database"] = py::str(dir.attr("__truediv__")("server_history.db"));
    py::dict health;
    health["enabled"] = true;
    health["interval"] = 30;
    health["max_failures"] = 3;
    py::dict local;
    local["model_path"] = "";
    local["mmproj_path"] = "";
    local["server_url"] = "";
    local["n_gpu_layers"] = 99;
    local["ctx"] = 4096;
    local["mmc_expand"] = 12.0;
    local["target_long"] = 1280;
    local["hf_endpoint"] = "";
    local["allow_download"] = true;
    py::dict mmc;
    mmc["enabled"] = true;
    mmc["backend"] = "cloud";
    mmc["api_secret"] = "";
    mmc["local"] = local;
    py::dict logging;
    logging["level"] = "info";
    logging["file"] = py::str(dir.attr("__truediv__")("logs").attr("__truediv__")("server.log"));
    py::dict tree;
    tree["server"] = server;
    tree["models"] = models;
    tree["storage"] = storage;
    tree["health"] = health;
    tree["mmc"] = mmc;
    tree["logging"] = logging;
    return tree;
}

// ---------------------------------------------------------------- merge

void deep_merge(py::object base, py::object override_) {
    py::object items = override_.attr("items")();
    for (py::handle kv : items) {
        py::object key = kv[py::int_(0)];
        py::object value = kv[py::int_(1)];
        int has = PySequence_Contains(base.ptr(), key.ptr());
        if (has < 0) throw py::error_already_set();
        if (has) {
            py::object old = base[key];
            if (PyDict_Check(old.ptr()) && PyDict_Check(value.ptr())) {
                // Trees that hold themselves would recurse without end.
                if (Py_EnterRecursiveCall(" while merging configuration mappings"))
                    throw py::error_already_set();
                try {
                    deep_merge(old, value);
                } catch (...) {
                    Py_LeaveRecursiveCall();
                    throw;
                }
                Py_LeaveRecursiveCall();
                continue;
            }
        }
        base[key] = value;
    }
}

// ---------------------------------------------------------------- checks

// Prints one warning line of this module to standard output.
void warn(py::handle where, const std::string &what) {
    py::print(py::str("Warning: {}: {}").format(where, py::str(what)));
}

const char *const kSections[] = {"server", "models",    "storage", "health",
                                  "mmc",    "mmc.local", "logging"};

// The mapping at a section name ("mmc.local" for the nested one), or a null
// object when it, or the mapping that holds it, is not a dictionary.
py::object section_at(py::handle tree, const std::string &name) {
    py::object cur = py::reinterpret_borrow<py::object>(tree);
    size_t from = 0;
    while (true) {
        if (!PyDict_Check(cur.ptr())) return py::object();
        size_t dot = name.find('.', from);
        py::str part(name.substr(from, dot == std::string::npos ? std::string::npos : dot - from));
        PyObject *next = PyDict_GetItemWithError(cur.ptr(), part.ptr());
        if (!next) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return py::object();
        }
        cur = py::reinterpret_borrow<py::object>(next);
        if (dot == std::string::npos) break;
        from = dot + 1;
    }
    return PyDict_Check(cur.ptr()) ? cur : py::object();
}

enum class Kind { text, integer, real, boolean };

// What a known key must hold; numbers within [lo, hi] where those are set.
struct Rule {
    const char *section, *key;
    Kind kind;
    std::optional<double> lo = {}, hi = {};
};

const Rule kRules[] = {
    {"server", "host", Kind::text},
    {"server", "port", Kind::integer, 1, 65535},
    {"server", "threads", Kind::integer, 1, 32},
    {"models", "detector_version", Kind::text},
    {"models", "detector_model", Kind::text},
    {"models", "ocr_version", Kind::text},
    {"models", "ocr_model", Kind::text},
    {"models", "region", Kind::text},
    {"models", "backend", Kind::text},
    {"models", "confidence", Kind::real, 0, 1},
    {"storage", "save_images", Kind::boolean},
    {"storage", "max_history", Kind::integer},
    {"storage", "max_logs", Kind::integer},
    {"storage", "database", Kind::text},
    {"health", "enabled", Kind::boolean},
    {"health", "interval", Kind::integer, 1},
    {"health", "max_failures", Kind::integer, 1},
    {"mmc", "enabled", Kind::boolean},
    {"mmc", "backend", Kind::text},
    {"mmc", "api_secret", Kind::text},
    {"mmc.local", "model_path", Kind::text},
    {"mmc.local", "mmproj_path", Kind::text},
    {"mmc.local", "server_url", Kind::text},
    {"mmc.local", "n_gpu_layers", Kind::integer},
    {"mmc.local", "ctx", Kind::integer, 1},
    {"mmc.local", "mmc_expand", Kind::real},
    {"mmc.local", "target_long", Kind::integer, 1},
    {"mmc.local", "hf_endpoint", Kind::text},
    {"mmc.local", "allow_download", Kind::boolean},
    {"logging", "level", Kind::text},
    {"logging", "file", Kind::text},
};

const Rule &rule_for(const char *section, const char *key) {
    for (const Rule &r : kRules)
        if (std::string_view(r.section) == section && std::string_view(r.key) == key) return r;
    throw std::logic_error(std::string("no rule for ") + section + "." + key);
}

std::string number_text(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

// Why `v` does not suit the rule ("must be an integer, not str"), or nothing.
// Only numbers are shown, so that no text value (a secret) reaches the console.
std::optional<std::string> problem(const Rule &rule, py::handle v) {
    PyObject *o = v.ptr();
    bool is_bool = PyBool_Check(o);
    bool is_int = PyLong_Check(o) && !is_bool;
    bool ok = rule.kind == Kind::text      ? PyUnicode_Check(o)
              : rule.kind == Kind::boolean ? is_bool
              : rule.kind == Kind::integer ? is_int
                                           : is_int || PyFloat_Check(o);
    if (!ok) {
        const char *want = rule.kind == Kind::text      ? "text"
                           : rule.kind == Kind::boolean ? "true or false"
                           : rule.kind == Kind::integer ? "a whole number"
                                                        : "a number";
        return std::string("must be ") + want + ", not " + ov::bind::type_name(v);
    }
    if (!rule.lo && !rule.hi) return std::nullopt;
    double x = PyFloat_AsDouble(o);
    if (x == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();  // an integer beyond a double's range
        x = PyObject_RichCompareBool(o, py::int_(0).ptr(), Py_GT) == 1 ? HUGE_VAL : -HUGE_VAL;
    }
    bool in = (!rule.lo || x >= *rule.lo) && (!rule.hi || x <= *rule.hi);  // NaN is not
    if (in) return std::nullopt;
    std::string range = rule.hi ? "from " + number_text(*rule.lo) + " to " + number_text(*rule.hi)
                                : "at least " + number_text(*rule.lo);
    return "must be " + range + ", not " + py::repr(v).cast<std::string>();
}

std::string dotted(const Rule &rule) { return std::string(rule.section) + "." + rule.key; }

// Sections that are not mappings and known keys of the wrong type or out of
// range, as a file gave them, are warned about and set back to the defaults.
void check_file_values(py::dict tree, py::handle path) {
    py::dict defaults = get_default_config();
    for (const char *name : kSections) {
        std::string n = name;
        if (section_at(tree, n)) continue;
        size_t dot = n.rfind('.');
        py::object holder =
            dot == std::string::npos ? py::object(tree) : section_at(tree, n.substr(0, dot));
        if (!holder) continue;  // its parent was just set back, with this one in it
        warn(path, "'" + n + "' is not a mapping; using its defaults");
        holder[py::str(n.substr(dot == std::string::npos ? 0 : dot + 1))] = section_at(defaults, n);
    }
    for (const Rule &rule : kRules) {
        py::object section = section_at(tree, rule.section);
        py::str key(rule.key);
        PyObject *v = PyDict_GetItemWithError(section.ptr(), key.ptr());
        if (!v) {
            if (PyErr_Occurred()) throw py::error_already_set();
            continue;
        }
        auto why = problem(rule, v);
        if (!why) continue;
        py::object fallback = section_at(defaults, rule.section)[key];
        warn(path, dotted(rule) + " " + *why + "; using the default " +
                       py::repr(fallback).cast<std::string>());
        section[key] = fallback;
    }
}

// ---------------------------------------------------------------- environment

enum class Conv { none, integer, real, boolean };

struct EnvRow {
    const char *var, *section, *key;
    Conv conv;
};

const EnvRow kEnvOverrides[] = {
    {"ANPR_HOST", "server", "host", Conv::none},
    {"ANPR_PORT", "server", "port", Conv::integer},
    {"ANPR_THREADS", "server", "threads", Conv::integer},
    {"ANPR_DETECTOR_VERSION", "models", "detector_version", Conv::none},
    {"ANPR_DETECTOR", "models", "detector_model", Conv::none},
    {"ANPR_OCR_VERSION", "models", "ocr_version", Conv::none},
    {"ANPR_OCR", "models", "ocr_model", Conv::none},
    {"ANPR_REGION", "models", "region", Conv::none},
    {"ANPR_BACKEND", "models", "backend", Conv::none},
    {"ANPR_CONFIDENCE", "models", "confidence", Conv::real},
    {"ANPR_MMC_ENABLED", "mmc", "enabled", Conv::boolean},
    {"ANPR_MMC_BACKEND", "mmc", "backend", Conv::none},
    {"ANPR_MMC_SECRET", "mmc", "api_secret", Conv::none},
};

// The variable's value as the tree holds it, or a null object when it is not
// set; *why tells a value that does not convert or does not suit its key.
py::object env_value(const EnvRow &row, std::string *why) {
    const char *raw = std::getenv(row.var);
    if (!raw) return py::object();
    py::object text = py::reinterpret_steal<py::object>(PyUnicode_DecodeFSDefault(raw));
    if (!text) throw py::error_already_set();
    PyObject *v = nullptr;
    switch (row.conv) {
    case Conv::none:
        return text;
    case Conv::integer:
        v = PyLong_FromUnicodeObject(text.ptr(), 10);
        break;
    case Conv::real:
        v = PyFloat_FromString(text.ptr());
        break;
    case Conv::boolean: {
        // The bytes as set: a value that does not decode is none of the words.
        std::string s = raw;
        for (auto &c : s)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        // str.lower() of non-ASCII text never yields these ASCII words.
        return py::bool_(s == "1" || s == "true" || s == "yes");
    }
    }
    if (!v) {
        py::error_already_set e;
        if (!e.matches(PyExc_ValueError)) throw;
        *why = py::repr(text).cast<std::string>() +
               (row.conv == Conv::integer ? " is not a whole number" : " is not a number");
        return py::object();
    }
    py::object value = py::reinterpret_steal<py::object>(v);
    const Rule &rule = rule_for(row.section, row.key);
    if (auto p = problem(rule, value)) {
        *why = dotted(rule) + " " + *p;
        return py::object();
    }
    return value;
}

// A variable that does not convert, or whose value does not suit its key, is
// warned about and left out: the tree keeps what the file or the defaults gave.
void apply_env_overrides(py::object config) {
    for (const EnvRow &row : kEnvOverrides) {
        std::string why;
        py::object value = env_value(row, &why);
        if (!value) {
            if (!why.empty()) warn(py::str(row.var), why + "; the variable is ignored");
            continue;
        }
        py::object section = section_at(config, row.section);
        if (!section) {
            warn(py::str(row.var), std::string("'") + row.section +
                                       "' is not a mapping; the variable is ignored");
            continue;
        }
        section[py::str(row.key)] = value;
    }
}

// ---------------------------------------------------------------- load

py::object default_path(py::object config_path) {
    if (config_path.is_none()) return get_config_dir().attr("__truediv__")(kFileName);
    return config_path;
}

// Whether something exists at the path, as Path.exists() tells it.
bool exists(const std::string &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return true;
    int err = errno;
    if (err == ENOENT || err == ENOTDIR || err == EBADF || err == ELOOP) return false;
    raise_os_error(err, path);
}

std::string read_text_bytes(const std::string &path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) raise_os_error(errno, path);
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        raise_os_error(EISDIR, path);
    }
    std::string data;
    {
        py::gil_scoped_release nogil;
        char buf[65536];
        while (true) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (n == 0) {
                errno = 0;
                break;
            }
            data.append(buf, static_cast<size_t>(n));
        }
    }
    int err = errno;
    ::close(fd);
    if (err) raise_os_error(err, path);
    return data;
}

// Text mode: the platform's default encoding, universal newlines.
py::str decode_text(const std::string &raw) {
    std::string enc = py::module_::import("locale")
                          .attr("getpreferredencoding")(false)
                          .cast<std::string>();
    std::string text;
    text.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\r') {
            text.push_back('\n');
            if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
        } else {
            text.push_back(raw[i]);
        }
    }
    PyObject *s = PyUnicode_Decode(text.data(), static_cast<Py_ssize_t>(text.size()),
                                   enc.c_str(), "strict");
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

// The YAML document in the file at fs, parsed (read as loading reads it).
py::object read_yaml(const std::string &fs) {
    py::str text = decode_text(read_text_bytes(fs));
    py::object data = py::module_::import("yaml").attr("safe_load")(text);
    if (!PyObject_IsTrue(data.ptr())) data = py::dict();
    return data;
}

// A parse error quotes the file's line at its place, and that line may hold a
// secret: the marks keep their line and column, without the quoted text.
py::object without_quoted_lines(py::handle exc) {
    py::object marked = py::module_::import("yaml").attr("MarkedYAMLError");
    if (PyObject_IsInstance(exc.ptr(), marked.ptr()) == 1)
        for (const char *name : {"context_mark", "problem_mark"}) {
            py::object mark = py::getattr(exc, name, py::none());
            if (!mark.is_none() && py::hasattr(mark, "buffer")) mark.attr("buffer") = py::none();
        }
    return py::reinterpret_borrow<py::object>(exc);
}

py::dict load_config(py::object config_path) {
    py::dict tree = get_default_config();
    if (!config_path.is_none()) path_arg(config_path, "exists");
    py::object path = default_path(config_path);
    std::string fs = fs_text(path);
    if (exists(fs)) {
        bool merged_file = false;
        try {
            py::object data = read_yaml(fs);
            // Merge into a copy so that a failure half way leaves the tree unchanged.
            py::dict merged = py::module_::import("copy").attr("deepcopy")(tree);
            deep_merge(merged, data);
            tree = merged;
            merged_file = true;
        } catch (py::error_already_set &e) {
            ov::bind::pass_through_fatal(e);
            py::print(py::str("Warning: Could not load {}: {}")
                          .format(path, without_quoted_lines(e.value())));
        }
        if (merged_file) check_file_values(tree, path);
    }
    apply_env_overrides(tree);
    return tree;
}

// ---------------------------------------------------------------- save

void make_dirs(const std::string &dir) {
    if (dir.empty()) return;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) raise_os_error(ec.value(), dir);
}

std::string parent_of(const std::string &path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return "";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// The file a path names once its symbolic links are followed (the last one
// may point at nothing yet): a save replaces that file, not the link.
std::string follow_links(std::string path) {
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        std::vector<char> buf(size_t(st.st_size > 0 ? st.st_size : 255) + 1);
        ssize_t n;
        while ((n = ::readlink(path.c_str(), buf.data(), buf.size())) >= ssize_t(buf.size()))
            buf.resize(buf.size() * 2);
        if (n < 0) raise_os_error(errno, path);
        std::string target(buf.data(), size_t(n));
        std::string dir = parent_of(path);
        if (target.front() != '/' && !dir.empty()) target = (dir == "/" ? "" : dir) + "/" + target;
        path = std::move(target);
    }
    raise_os_error(ELOOP, path);
}

// YAML text of the tree. Only what loading reads back is written: a value of
// another type (a NumPy number, a path object) would be written with a Python
// tag that makes the whole file unreadable at the next load, so it is refused
// before the file is touched.
py::object yaml_text(py::object tree, py::handle shown) {
    py::module_ yaml = py::module_::import("yaml");
    try {
        return yaml.attr("dump")(tree, "Dumper"_a = yaml.attr("SafeDumper"),
                                 "default_flow_style"_a = false, "sort_keys"_a = false);
    } catch (py::error_already_set &e) {
        if (!e.matches(yaml.attr("representer").attr("RepresenterError"))) throw;
        py::tuple args = e.value().attr("args");
        std::string type = args.size() > 1 ? ov::bind::type_name(args[1]) : "unknown";
        ov::bind::raise_from_none(PyExc_TypeError,
                                  py::str(shown).cast<std::string>() + ": a value of type '" +
                                      type + "' cannot be written as YAML; not changed");
    }
}

// The file is written in one step, as a new owner-only file. A file it
// replaces keeps its owner and group where this process may give them, and
// its permission bits for its owner and, while the group is kept, for its
// group; others get none, so a save never leaves the secret open to them.
void write_yaml(py::object tree, const std::string &given, py::handle shown) {
    py::object text = yaml_text(tree, shown);
    std::string enc = py::module_::import("locale")
                          .attr("getpreferredencoding")(false)
                          .cast<std::string>();
    std::string data = text.attr("encode")(enc).cast<std::string>();
    std::string fs = follow_links(given);
    const std::string dir = parent_of(fs);
    make_dirs(dir);
    bool opened, ok = false;
    int err = 0;
    ov::files::AtomicWriter w;
    {
        py::gil_scoped_release nogil;
        struct stat old {};
        const bool replacing = ::stat(fs.c_str(), &old) == 0 && S_ISREG(old.st_mode);
        opened = w.open(fs, 0600);
        if (opened) {
            if (replacing) {
                const bool group = w.chown(old.st_uid, old.st_gid) || w.chown(-1, old.st_gid);
                w.chmod(static_cast<int>((old.st_mode & 0700) | (group ? old.st_mode & 0070 : 0)));
            }
            ok = w.write(data) && w.commit();
        }
        err = w.error_number();
    }
    if (ok) return;
    // No temporary file could be made: the folder is what refused.
    if (!opened && err) raise_os_error(err, dir.empty() ? std::string(".") : dir);
    if (err) raise_os_error(err, fs);
    ov::bind::raise(PyExc_OSError, w.error());
}

bool same_value(py::handle a, py::handle b) {
    if (Py_TYPE(a.ptr()) != Py_TYPE(b.ptr())) return false;
    int eq = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (eq < 0) throw py::error_already_set();
    return eq == 1;
}

// The tree as it is to be written. A key whose ANPR_ variable is set now and
// which holds that variable's value is taken to have come from it, whatever
// the tree's history: it keeps the value the file at fs holds for it, else its
// default, else it is left out. The caller's tree is not changed.
py::object without_env_values(py::object config, const std::string &fs) {
    if (!PyDict_Check(config.ptr())) return config;
    py::object out = config;
    std::vector<std::string> copied;  // sections already copied into out
    py::object on_disk, defaults;     // read when first needed
    bool disk_read = false;
    for (const EnvRow &row : kEnvOverrides) {
        std::string why;
        py::object env = env_value(row, &why);
        if (!env) continue;
        py::object section = section_at(out, row.section);
        py::str key(row.key);
        if (!section) continue;
        PyObject *cur = PyDict_GetItemWithError(section.ptr(), key.ptr());
        if (!cur) {
            if (PyErr_Occurred()) throw py::error_already_set();
            continue;
        }
        if (!same_value(cur, env)) continue;
        if (out.ptr() == config.ptr())
            out = py::reinterpret_steal<py::object>(PyDict_Copy(config.ptr()));
        if (std::find(copied.begin(), copied.end(), row.section) == copied.end()) {
            section = py::reinterpret_steal<py::object>(PyDict_Copy(section.ptr()));
            out[py::str(row.section)] = section;
            copied.emplace_back(row.section);
        }
        if (!disk_read) {
            disk_read = true;
            try {
                if (exists(fs)) on_disk = read_yaml(fs);
            } catch (py::error_already_set &e) {
                ov::bind::pass_through_fatal(e);  // unreadable: the defaults stand in
            }
            defaults = get_default_config();
        }
        py::object before;
        for (py::handle source : {on_disk, defaults}) {
            py::object s = source ? section_at(source, row.section) : py::object();
            PyObject *v = s ? PyDict_GetItemWithError(s.ptr(), key.ptr()) : nullptr;
            if (!v && PyErr_Occurred()) throw py::error_already_set();
            if (v) {
                before = py::reinterpret_borrow<py::object>(v);
                break;
            }
        }
        if (before)
            section[key] = before;
        else if (PyDict_DelItem(section.ptr(), key.ptr()) != 0)
            throw py::error_already_set();
    }
    return out;
}

py::object save_config(py::object config, py::object config_path) {
    if (!config_path.is_none()) path_arg(config_path, "parent");
    py::object path = default_path(config_path);
    std::string fs = fs_text(path);
    make_dirs(parent_of(fs));
    write_yaml(without_env_values(config, fs), fs, path);
    return path;
}

// The file's own YAML mapping, {} when there is no file. A file that cannot
// be read as a YAML mapping is not to be changed: the error says so.
py::dict own_mapping(const std::string &fs, py::handle path) {
    py::dict tree;
    if (!exists(fs)) return tree;
    py::object data;
    try {
        data = read_yaml(fs);
    } catch (py::error_already_set &e) {
        // A parse error quotes the file's lines, which may hold secrets.
        if (!e.matches(py::module_::import("yaml").attr("YAMLError"))) throw;
        ov::bind::raise_from_none(PyExc_ValueError,
                                  py::str(path).cast<std::string>() + " is not valid YAML; not changed");
    }
    if (!PyDict_Check(data.ptr()))
        ov::bind::raise(PyExc_ValueError,
                        py::str(path).cast<std::string>() + " does not hold a YAML mapping; not changed");
    return py::reinterpret_borrow<py::dict>(data);
}

// Replaces one section of the file (creating the file when there is none)
// and leaves every other section as the file holds it; values of the ANPR_
// variables are not written, as with save_config.
py::object save_section(py::str name, py::object value, py::object config_path) {
    if (!config_path.is_none()) path_arg(config_path, "parent");
    py::object path = default_path(config_path);
    std::string fs = fs_text(path);
    py::dict tree = own_mapping(fs, path);
    tree[name] = value;
    make_dirs(parent_of(fs));
    write_yaml(without_env_values(tree, fs), fs, path);
    return path;
}

// Sets `values` (as given, whatever the ANPR_ variables hold) in one section
// of the file, leaving every other key as the file holds it: no defaults and
// no environment values are added.
py::object set_file_values(py::str section, py::dict values, py::object config_path) {
    if (!config_path.is_none()) path_arg(config_path, "parent");
    py::object path = default_path(config_path);
    std::string fs = fs_text(path);
    py::dict tree = own_mapping(fs, path);
    py::object part = tree.contains(section) ? tree[section] : py::object(py::none());
    if (part.is_none()) {
        part = py::dict();
        tree[section] = part;
    } else if (!PyDict_Check(part.ptr())) {
        ov::bind::raise(PyExc_ValueError, py::str(path).cast<std::string>() + ": section '" +
                                              section.cast<std::string>() +
                                              "' is not a mapping; not changed");
    }
    for (auto item : values) part[item.first] = item.second;
    make_dirs(parent_of(fs));
    write_yaml(tree, fs, path);
    return path;
}

py::object save_default_config() {
    py::object dir = get_config_dir();
    make_dirs(fs_text(dir));
    py::object path = dir.attr("__truediv__")(kFileName);
    std::string fs = fs_text(path);
    if (!exists(fs)) write_yaml(get_default_config(), fs, path);
    return path;
}

}  // namespace

PYBIND11_MODULE(orvane_anpr_server_config, m) {
    m.doc() = "Server configuration: directory, defaults, loading and saving.";
    py::module_::import("yaml");

    m.def("get_config_dir", &get_config_dir,
          "The per-user configuration directory (not created).");
    m.def("get_default_config", &get_default_config, "A new tree holding the defaults.");
    m.def("load_config", &load_config, "config_path"_a = py::none(),
          "Defaults, then server_config.yaml merged over them, then the ANPR_ variables.");
    m.def("save_config", &save_config, "config"_a, "config_path"_a = py::none(),
          "Write the tree as YAML, replaced in one step at the target of a symbolic\n"
          "link: a new file is owner-only, a replaced one keeps its owner and group\n"
          "and their permission bits (none for others). A key holding the value of\n"
          "its ANPR_ variable keeps the value the file had: the environment's values\n"
          "are not written. A value of a type loading cannot read back raises TypeError.");
    m.def("_save_section", &save_section, "name"_a, "value"_a, "config_path"_a = py::none(),
          "Replace one section of the file, keeping the others as the file holds them.");
    m.def("_set_file_values", &set_file_values, "section"_a, "values"_a,
          "config_path"_a = py::none(),
          "Set keys of one section in the file as it is, leaving every other key alone\n"
          "(written as save_config writes); returns the path written.");
    m.def("save_default_config", &save_default_config,
          "Write the defaults unless server_config.yaml exists; return its path.");
    m.def("_deep_merge", [](py::object base, py::object override_) { deep_merge(base, override_); },
          "base"_a, "override"_a);
    m.def("_apply_env_overrides", &apply_env_overrides, "config"_a);

    py::list rows;
    for (const EnvRow &row : kEnvOverrides) {
        const char *conv = row.conv == Conv::integer ? "int"
                           : row.conv == Conv::real  ? "float"
                           : row.conv == Conv::boolean ? "bool"
                                                       : nullptr;
        rows.append(py::make_tuple(row.var, row.section, row.key,
                                   conv ? py::object(py::str(conv)) : py::object(py::none())));
    }
    m.attr("_ENV_OVERRIDES") = py::tuple(rows);
}

// Server configuration: the per-user directory, the default tree of
// server_config.yaml, loading (defaults <- file <- ANPR_ variables) and saving.
#include "bind/pch.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <filesystem>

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
                deep_merge(old, value);
                continue;
            }
        }
        base[key] = value;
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

// Where environment values went, so that a save can leave them out. One entry
// per tree that had overrides applied; the newest few trees are remembered.
struct EnvOrigin {
    py::object section;  // the section dict the value was stored in
    py::object key;
    py::object value;     // the object stored from the environment
    py::object previous;  // what the tree held before, or null when absent
};
struct TreeOrigins {
    py::object tree;
    std::vector<EnvOrigin> origins;
};
std::deque<TreeOrigins> &origin_registry() {
    static auto *reg = new std::deque<TreeOrigins>();  // lives until exit
    return *reg;
}
constexpr size_t kRememberedTrees = 32;

py::object convert(const EnvRow &row, py::str raw) {
    switch (row.conv) {
    case Conv::none:
        return std::move(raw);
    case Conv::integer: {
        PyObject *v = PyLong_FromUnicodeObject(raw.ptr(), 10);
        if (!v) {
            py::error_already_set e;
            if (!e.matches(PyExc_ValueError)) throw;
            ov::bind::raise_with_context(
                PyExc_ValueError,
                std::string("Invalid value for ") + row.var + ": " +
                    py::repr(raw).cast<std::string>() + " is not a whole number",
                e);
        }
        return py::reinterpret_steal<py::object>(v);
    }
    case Conv::real: {
        PyObject *v = PyFloat_FromString(raw.ptr());
        if (!v) {
            py::error_already_set e;
            if (!e.matches(PyExc_ValueError)) throw;
            ov::bind::raise_with_context(PyExc_ValueError,
                                         std::string("Invalid value for ") + row.var + ": " +
                                             py::repr(raw).cast<std::string>() +
                                             " is not a number",
                                         e);
        }
        return py::reinterpret_steal<py::object>(v);
    }
    case Conv::boolean: {
        std::string s = raw.cast<std::string>();
        for (auto &c : s)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        // str.lower() of non-ASCII text never yields these ASCII words.
        return py::bool_(s == "1" || s == "true" || s == "yes");
    }
    }
    return py::none();
}

void apply_env_overrides(py::object config) {
    std::vector<EnvOrigin> origins;
    for (const EnvRow &row : kEnvOverrides) {
        const char *raw = std::getenv(row.var);
        if (!raw) continue;
        py::object text = py::reinterpret_steal<py::object>(PyUnicode_DecodeFSDefault(raw));
        if (!text) throw py::error_already_set();
        py::object value = convert(row, py::reinterpret_borrow<py::str>(text));
        py::object section = config[py::str(row.section)];
        py::str key(row.key);
        py::object previous;
        if (PyDict_Check(section.ptr())) {
            PyObject *prev = PyDict_GetItemWithError(section.ptr(), key.ptr());
            if (prev) previous = py::reinterpret_borrow<py::object>(prev);
            else if (PyErr_Occurred()) throw py::error_already_set();
        }
        section[key] = value;
        origins.push_back({section, key, value, previous});
    }
    if (origins.empty()) return;
    auto &reg = origin_registry();
    for (auto it = reg.begin(); it != reg.end(); ++it) {
        if (it->tree.ptr() == config.ptr()) {
            // Applied again: earlier origins stay, the first "previous" wins.
            for (auto &o : origins) {
                bool known = false;
                for (auto &old : it->origins) {
                    if (old.section.ptr() == o.section.ptr() &&
                        py::str(old.key).equal(o.key)) {
                        old.value = o.value;
                        known = true;
                    }
                }
                if (!known) it->origins.push_back(o);
            }
            return;
        }
    }
    reg.push_back({config, std::move(origins)});
    while (reg.size() > kRememberedTrees) reg.pop_front();
}

// The tree as it is to be written: values still holding what an ANPR_
// variable put there go back to what the file or the defaults held.
py::object without_env_values(py::object config) {
    const TreeOrigins *found = nullptr;
    for (const auto &t : origin_registry())
        if (t.tree.ptr() == config.ptr()) found = &t;
    if (!found || !PyDict_Check(config.ptr())) return config;

    py::dict out = py::reinterpret_steal<py::dict>(PyDict_Copy(config.ptr()));
    std::vector<std::pair<PyObject *, py::dict>> copies;  // section -> its copy in out
    for (const EnvOrigin &o : found->origins) {
        PyObject *cur = PyDict_GetItemWithError(o.section.ptr(), o.key.ptr());
        if (!cur) {
            if (PyErr_Occurred()) throw py::error_already_set();
            continue;
        }
        if (cur != o.value.ptr()) continue;  // changed since: an explicit value
        py::dict *copy = nullptr;
        for (auto &c : copies)
            if (c.first == o.section.ptr()) copy = &c.second;
        if (!copy) {
            py::object section_key;
            for (auto kv : out)
                if (kv.second.ptr() == o.section.ptr())
                    section_key = py::reinterpret_borrow<py::object>(kv.first);
            if (!section_key) continue;  // the section was replaced: an explicit change
            py::dict c = py::reinterpret_steal<py::dict>(PyDict_Copy(o.section.ptr()));
            out[section_key] = c;
            copies.emplace_back(o.section.ptr(), c);
            copy = &copies.back().second;
        }
        if (o.previous)
            (*copy)[o.key] = o.previous;
        else if (PyDict_DelItem(copy->ptr(), o.key.ptr()) != 0)
            throw py::error_already_set();
    }
    return std::move(out);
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

py::dict load_config(py::object config_path) {
    py::dict tree = get_default_config();
    if (!config_path.is_none()) path_arg(config_path, "exists");
    py::object path = default_path(config_path);
    std::string fs = fs_text(path);
    if (exists(fs)) {
        try {
            py::str text = decode_text(read_text_bytes(fs));
            py::object data = py::module_::import("yaml").attr("safe_load")(text);
            if (!PyObject_IsTrue(data.ptr())) data = py::dict();
            // Merge into a copy so that a failure half way leaves the tree unchanged.
            py::dict merged = py::module_::import("copy").attr("deepcopy")(tree);
            deep_merge(merged, data);
            tree = merged;
        } catch (py::error_already_set &e) {
            ov::bind::pass_through_fatal(e);
            py::print(py::str("Warning: Could not load {}: {}").format(path, e.value()));
        }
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

void write_yaml(py::object tree, const std::string &fs) {
    py::object text = py::module_::import("yaml").attr("dump")(
        tree, "default_flow_style"_a = false, "sort_keys"_a = false);
    std::string enc = py::module_::import("locale")
                          .attr("getpreferredencoding")(false)
                          .cast<std::string>();
    std::string data = text.attr("encode")(enc).cast<std::string>();
    std::string error;
    int err = 0;
    bool ok;
    {
        py::gil_scoped_release nogil;
        errno = 0;
        ok = ov::files::write_file_atomic(fs, data, 0600, &error);
        err = errno;
    }
    if (!ok) {
        if (err) raise_os_error(err, fs);
        ov::bind::raise(PyExc_OSError, error);
    }
}

py::object save_config(py::object config, py::object config_path) {
    if (!config_path.is_none()) path_arg(config_path, "parent");
    py::object path = default_path(config_path);
    std::string fs = fs_text(path);
    make_dirs(parent_of(fs));
    write_yaml(without_env_values(config), fs);
    return path;
}

py::object save_default_config() {
    py::object dir = get_config_dir();
    make_dirs(fs_text(dir));
    py::object path = dir.attr("__truediv__")(kFileName);
    std::string fs = fs_text(path);
    if (!exists(fs)) write_yaml(get_default_config(), fs);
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
          "Write the tree as YAML (owner-only file, replaced in one step). Values\n"
          "that ANPR_ variables put into a loaded tree are not written.");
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

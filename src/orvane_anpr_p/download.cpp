#include "bind/pch.hpp"

#include <dlfcn.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "bind/console.hpp"
#include "bind/errors.hpp"
#include "bind/transfer.hpp"
#include "core/atomic_file.hpp"
#include "core/http.hpp"
#include "core/text.hpp"
#include "orvane_anpr_p/store.hpp"

namespace ov::store {

namespace {

using Clock = std::chrono::steady_clock;

constexpr long kHeadTimeoutMs = 5000;
constexpr long kGetTimeoutMs = 30000;

// A failure inside a guarded block; its text is the failure's description.
struct Failed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string os_error_text(int err, const std::string &path) {
    return "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + path + "'";
}

// Header values are bytes; shown as Latin-1 text like other HTTP clients do.
std::string latin1_to_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// First n characters of UTF-8 text.
std::string first_chars(const std::string &s, std::size_t n) {
    std::size_t i = 0, count = 0;
    while (i < s.size() && count < n) {
        unsigned char c = s[i];
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
        i += len;
        ++count;
    }
    return s.substr(0, std::min(i, s.size()));
}

std::string fmt(const char *format, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, v);
    return buf;
}

// Whole MiB of a 32-bit size, as "12.0".
std::string whole_mib(int size) { return fmt("%.1f", static_cast<double>(size / 1048576)); }

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::string dirname_of(const std::string &path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return "";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// mkdir -p; returns errno of the failure, 0 on success.
int make_dirs(const std::string &path) {
    if (path.empty()) return 0;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : EEXIST;
    std::string parent = dirname_of(path);
    if (!parent.empty() && parent != path) {
        if (int err = make_dirs(parent)) return err;
    }
    if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) return errno;
    if (::stat(path.c_str(), &st) != 0) return errno;
    return S_ISDIR(st.st_mode) ? 0 : EEXIST;
}

std::string percent_encode_path(const std::string &path) {
    static const char *hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

bool is_dir(const std::string &p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Folder of the orvane_anpr package: where this module's library lies.
std::string package_dir() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void *>(&package_dir), &info) && info.dli_fname) {
        char resolved[PATH_MAX];
        if (::realpath(info.dli_fname, resolved)) return dirname_of(resolved);
        return dirname_of(info.dli_fname);
    }
    return ".";
}

// Per-call message function.
struct Messages {
    int verbose = 0;
    void operator()(const std::string &text) const {
        if (verbose >= 1) bind::tagged_line(bind::colour::bright_cyan, "[DOWNLOAD] ", text);
    }
};

// Integer value of a content-length header as int() reads it.
long long parse_length(const std::optional<std::string> &raw, bool fit32) {
    if (!raw || raw->empty()) return 0;
    bool overflow = false;
    auto v = ov::parse_decimal(*raw, &overflow);
    if (!v) throw Failed("invalid literal for int() with base 10: '" + latin1_to_utf8(*raw) + "'");
    if (overflow || (fit32 && (*v > INT_MAX || *v < INT_MIN)))
        throw Failed("value too large to convert to int");
    return *v;
}

std::string status_text(const http::Response &r) {
    std::string t = "HTTP Error " + std::to_string(r.status);
    t += ": " + (r.reason.empty() ? std::string("error") : latin1_to_utf8(r.reason));
    return t;
}

bool is_success(long status) { return status >= 200 && status <= 299; }

struct HeadResult {
    int size = 0;
    bool has_size = false;  // the server announced a length
    std::string last_modified;  // raw header bytes
};

bool announced(const std::optional<std::string> &content_length) {
    return content_length && !content_length->empty();
}

// A whole number of at least 0 from the environment; the default when unset
// or not such a number.
long long env_count(const char *name, long long dflt) {
    const char *raw = std::getenv(name);
    if (!raw) return dflt;
    bool overflow = false;
    auto v = ov::parse_decimal(raw, &overflow);
    if (!v || overflow || *v < 0) return dflt;
    return *v;
}

// HEAD of `url`; Failed on any network or HTTP failure. Ctrl-C passes through.
HeadResult head(const std::string &url) {
    http::Request rq;
    rq.method = "HEAD";
    rq.url = url;
    rq.connect_timeout_ms = kHeadTimeoutMs;
    rq.idle_timeout_ms = kHeadTimeoutMs;
    http::Response r = bind::perform_interruptible(rq);
    if (!r.ok()) throw Failed(r.error);
    if (!is_success(r.status)) throw Failed(status_text(r));
    HeadResult out;
    out.size = static_cast<int>(parse_length(r.headers.get("content-length"), true));
    out.has_size = announced(r.headers.get("content-length"));
    out.last_modified = r.headers.get("last-modified").value_or("");
    return out;
}

// Text of an ordinary Python error, or rethrow a fatal one.
std::string describe(py::error_already_set &e) {
    bind::pass_through_fatal(e);
    try {
        return bind::error_text(e);
    } catch (py::error_already_set &inner) {
        bind::pass_through_fatal(inner);
        return "";
    }
}

// Text of the failure being handled: a Python error described (fatal ones
// rethrown), a C++ one by its what(). Call only from a catch block.
std::string current_failure() {
    try {
        throw;
    } catch (py::error_already_set &e) {
        return describe(e);
    } catch (std::exception &e) {
        return e.what();
    }
}

std::string strip_text(const std::string &s) { return std::string(ov::strip(s)); }

// "" when the file reads as a YAML mapping the way the earlier reader loads its
// configurations (text in the locale's encoding, PyYAML's safe loader), else a
// short reason. Called without the GIL; a fatal Python error (Ctrl-C) is kept
// in `fatal` for the caller to raise.
std::string yaml_mapping_check(const std::string &path,
                               std::unique_ptr<py::error_already_set> &fatal) {
    std::string err;
    auto data = files::read_file(path, &err);
    if (!data) return err;
    py::gil_scoped_acquire gil;
    try {
        const std::string encoding =
            py::str(py::module_::import("locale").attr("getpreferredencoding")(false));
        py::object text = py::reinterpret_steal<py::object>(PyUnicode_Decode(
            data->data(), static_cast<Py_ssize_t>(data->size()), encoding.c_str(), "strict"));
        if (!text) throw py::error_already_set();
        py::object document = py::module_::import("yaml").attr("safe_load")(text);
        if (!PyDict_Check(document.ptr())) return "not a YAML mapping";
        return "";
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) {
            fatal = std::make_unique<py::error_already_set>(std::move(e));
            return "interrupted";
        }
        std::string why = describe(e);
        why = why.substr(0, why.find('\n'));
        return "not a YAML mapping: " + why;
    }
}

}  // namespace

std::string get_data_dir() {
    std::string home;
    if (const char *h = std::getenv("HOME")) {
        home = h;
    } else if (struct passwd *pw = ::getpwuid(::getuid()); pw && pw->pw_dir) {
        home = pw->pw_dir;
    } else {
        home = "~";
    }
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    if (home.empty()) home = "/";
    std::string dir = (home == "/" ? std::string("/") : home + "/") + ".orvane/orvane_anpr_data";
    if (int err = make_dirs(dir)) {
        errno = err;
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, dir.c_str());
        throw py::error_already_set();
    }
    return dir;
}

namespace {

const char *model_url_setting() {
    const char *v = std::getenv("ORVANE_ANPR_MODEL_URL");
    return v && *v ? v : nullptr;
}

// The models/ folder shipped beside the package, else the source checkout's.
std::string model_set_dir() {
    const std::string pkg = package_dir();
    std::string models = pkg + "/models";
    if (!is_dir(models)) {
        std::string checkout = dirname_of(pkg) + "/models";
        if (is_dir(checkout)) models = checkout;
    }
    return models;
}

}  // namespace

std::string base_address() {
    if (const char *v = model_url_setting()) return v;
    return "file://" + percent_encode_path(model_set_dir()) + "/";
}

std::string served_name(const std::string &file_name) {
    if (model_url_setting()) return file_name;
    const std::string models = model_set_dir();
    struct stat st {};
    if (::stat((models + "/" + file_name).c_str(), &st) == 0) return file_name;
    auto table = files::read_file(models + "/" + kAliasTable);
    if (!table) return file_name;
    std::string_view rest(*table);
    while (!rest.empty()) {
        auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        auto tab = line.find('\t');
        if (tab != std::string_view::npos && line.substr(0, tab) == file_name)
            return std::string(line.substr(tab + 1));
    }
    return file_name;
}

std::string internal_download_file(const std::string &file_name, model_file::Kind kind) {
    // 1. Settings of this call (an out-of-range integer raises to the caller).
    Messages say;
    say.verbose = bind::env_int("ORVANE_VERBOSE", 0);
    const int skip_update = bind::env_int("ORVANE_ANPR_SKIP_UPDATE", 0);
    const long long min_rate = env_count("ORVANE_ANPR_DOWNLOAD_MIN_RATE", kDefaultMinRate);
    const long long rate_window_s = std::min<long long>(
        env_count("ORVANE_ANPR_DOWNLOAD_RATE_WINDOW", kDefaultRateWindowSeconds), 86400);

    // 2.
    if (file_name.empty()) return "";
    // 3.
    say("Processing: " + file_name);
    // 4.
    const std::string url = base_address() + served_name(file_name);
    // 5.
    const std::string data_dir = get_data_dir();
    const std::string local_path = data_dir + "/" + file_name;
    const std::string timestamp_file = local_path + ".last_modified";

    // 6. Cache check.
    bool cache_valid = false;
    int file_size = 0;
    struct stat st {};
    if (::stat(local_path.c_str(), &st) == 0) {
        // A folder standing where the file belongs is no copy of it.
        if (st.st_size > INT_MAX || S_ISDIR(st.st_mode)) {
            say("Error checking cached file, will redownload");
        } else {
            file_size = static_cast<int>(st.st_size);
            if (file_size > 0) {
                say("Found cached file: " + file_name + " (" + whole_mib(file_size) + " MB)");
                cache_valid = true;
            } else {
                say("Cached file is empty, will redownload");
            }
        }
    } else {
        say("File not cached locally");
    }

    // 7. Skip rule.
    if (skip_update != 0 && cache_valid) {
        say("Skip update check enabled, using cached file");
        return local_path;
    }

    int server_size = 0;
    bool server_has_size = false;
    std::string server_last_modified;  // raw header bytes

    if (cache_valid) {
        // 8. Update check.
        bool fetch = false;
        std::string why;
        try {
            say("Checking server for updates...");
            Clock::time_point t0;
            if (say.verbose >= 1) t0 = Clock::now();
            HeadResult h = head(url);
            if (say.verbose >= 1)
                say("Server check took " + fmt("%.2f", seconds_since(t0)) + " seconds");
            server_size = h.size;
            server_has_size = h.has_size;
            server_last_modified = h.last_modified;
            say("Server: size=" + whole_mib(server_size) + " MB, last-modified=" +
                first_chars(latin1_to_utf8(server_last_modified), 20) + "...");
            struct stat ts {};
            if (::stat(timestamp_file.c_str(), &ts) == 0) {
                std::string err;
                auto raw = files::read_file(timestamp_file, &err);
                if (!raw) throw Failed(err);
                std::string local_value = strip_text(*raw);
                say("Local: last-modified=" + first_chars(latin1_to_utf8(local_value), 20) + "...");
                if (local_value == server_last_modified) {
                    say("✓ File is up to date, using cached version");
                    return local_path;
                }
                say("⚠ Server has newer version, will download");
                fetch = true;
            } else {
                say("No timestamp file, comparing sizes...");
                if (file_size == server_size) {
                    say("✓ Size matches (" + whole_mib(server_size) + " MB), assuming up to date");
                    if (!server_last_modified.empty()) {
                        std::string err;
                        if (!files::write_file_atomic(timestamp_file, server_last_modified, -1, &err))
                            throw Failed(err);
                    }
                    return local_path;
                }
                say("⚠ Size mismatch (local: " + whole_mib(file_size) + " MB, server: " +
                    whole_mib(server_size) + " MB)");
                fetch = true;
            }
        } catch (...) {
            why = current_failure();
        }
        if (!fetch) {
            // 8g. Offline fallback.
            say("Server unreachable: " + first_chars(why, 50));
            say("✓ Using cached file (offline mode)");
            return local_path;
        }
    } else {
        // 9. Size probe.
        say("File not found locally, must download");
        std::string why;
        bool ok = false;
        try {
            HeadResult h = head(url);
            server_size = h.size;
            server_has_size = h.has_size;
            server_last_modified = h.last_modified;
            say("Server file: " + whole_mib(server_size) + " MB");
            ok = true;
        } catch (...) {
            why = current_failure();
        }
        if (!ok) {
            say("Can't reach server: " + first_chars(why, 50));
            return "";
        }
    }

    // 10. Transfer: into a temporary file beside the data file, renamed into
    // place once complete, so a failed update keeps the previous copy.
    std::optional<long long> total_size;
    bool total_announced = false;
    long long received = 0;
    files::AtomicWriter writer;
    std::string why;
    try {
        // 10a.
        const std::string folder = dirname_of(local_path);
        if (int err = make_dirs(folder)) throw Failed(os_error_text(err, folder));
        // The user's folder is left alone, so the file cannot be placed.
        if (is_dir(local_path)) throw Failed(os_error_text(EISDIR, local_path));
        // 10b.
        say("Downloading from server...");
        Clock::time_point t0;
        if (say.verbose >= 1) t0 = Clock::now();

        // 10c-10g. The transfer runs without the GIL; the callbacks take it
        // for the progress line.
        bind::SignalWatch watch;
        py::object bar;
        ProgressBar *fast_bar = nullptr;
        std::unique_ptr<py::error_already_set> py_error;
        std::string stop_text;

        // Runs fn with the GIL; a Python error stops the transfer.
        auto with_gil = [&](auto &&fn) -> bool {
            py::gil_scoped_acquire gil;
            try {
                fn();
                return true;
            } catch (py::error_already_set &e) {
                py_error = std::make_unique<py::error_already_set>(std::move(e));
            } catch (std::exception &e) {
                stop_text = e.what();
            }
            return false;
        };

        http::Request rq;
        rq.url = url;
        rq.connect_timeout_ms = kGetTimeoutMs;
        rq.idle_timeout_ms = kGetTimeoutMs;
        rq.min_rate = min_rate;
        rq.rate_window_ms = static_cast<long>(rate_window_s * 1000);
        rq.should_abort = watch.hook();
        rq.on_start = [&](long status, const http::Headers &headers) -> bool {
            if (!is_success(status)) return false;  // reported from the response
            // 10d.
            try {
                total_size = parse_length(headers.get("content-length"), false);
                total_announced = announced(headers.get("content-length"));
            } catch (Failed &e) {
                stop_text = e.what();
                return false;
            }
            // 10e.
            if (server_last_modified.empty())
                server_last_modified = headers.get("last-modified").value_or("");
            // 10f.
            if (!with_gil([&] {
                    // Looked up at the call, so it can be replaced.
                    py::object cls = module_handle().attr("_ProgressBar");
                    bar = cls(py::arg("total") = *total_size, py::arg("desc") = file_name);
                    auto *own = reinterpret_cast<PyTypeObject *>(py::type::of<ProgressBar>().ptr());
                    fast_bar = Py_TYPE(bar.ptr()) == own ? bar.cast<ProgressBar *>() : nullptr;
                }))
                return false;
            // 10g.
            if (!writer.open(local_path)) {
                stop_text = writer.error();
                return false;
            }
            return true;
        };
        rq.sink = [&](std::string_view piece) -> bool {
            const long long n = static_cast<long long>(piece.size());
            // A body that runs past the size the server announced cannot be
            // used (checked after the transfer): stop before it fills the disk.
            if (server_has_size && received + n > server_size) {
                stop_text = "Size mismatch: received more than the " +
                            std::to_string(server_size) + " bytes the server announced";
                return false;
            }
            if (!with_gil([&] {
                    if (fast_bar)
                        fast_bar->update(n);
                    else
                        bar.attr("update")(n);
                }))
                return false;
            if (!writer.write(piece)) {
                stop_text = writer.error();
                return false;
            }
            received += n;
            return true;
        };

        http::Response r;
        {
            py::gil_scoped_release nogil;
            r = http::perform(rq);
        }
        watch.rethrow();
        if (py_error) {
            py::error_already_set e = std::move(*py_error);
            py_error.reset();
            throw e;  // fatal ones pass through describe() below
        }
        if (!r.ok()) {
            if (r.failure == http::Failure::stopped) {
                if (r.status && !is_success(r.status)) throw Failed(status_text(r));
                throw Failed(stop_text);
            }
            throw Failed(r.error);
        }
        // Only a whole, usable file replaces the cached copy.
        if (total_announced && received != *total_size)
            throw Failed("Incomplete download: " + std::to_string(received) + " of " +
                         std::to_string(*total_size) + " bytes");
        if (server_has_size && received != server_size)
            throw Failed("Size mismatch: received " + std::to_string(received) +
                         " bytes, the server announced " + std::to_string(server_size));
        bool committed;
        {
            py::gil_scoped_release nogil;  // fsync and the check may take a while
            committed = writer.commit([&](const std::string &temp) {
                if (kind == model_file::Kind::yaml) return yaml_mapping_check(temp, py_error);
                return model_file::check(temp, kind);
            });
        }
        if (py_error) {
            py::error_already_set e = std::move(*py_error);
            py_error.reset();
            throw e;
        }
        if (!committed) throw Failed(writer.error());
        // 10h.
        if (fast_bar)
            fast_bar->close();
        else
            bar.attr("close")();
        // 10i.
        if (!server_last_modified.empty()) {
            std::string err;
            if (!files::write_file_atomic(timestamp_file, server_last_modified, -1, &err))
                throw Failed(err);
        }
        // 10j.
        if (say.verbose >= 1) {
            const double secs = seconds_since(t0);
            const double mb = static_cast<double>(*total_size) / 1024.0 / 1024.0;
            say("✓ Download complete: " + fmt("%.1f", mb) + " MB in " + fmt("%.2f", secs) +
                " seconds");
            say("Speed: " + fmt("%.1f", mb / secs) + " MB/s");
        }
        // 10k.
        return local_path;
    } catch (...) {
        why = current_failure();
    }

    // 11. Transfer failure.
    say("Download error: " + first_chars(why, 100));
    // Only the new copy that did not get in is removed: a file renamed into
    // place is whole and checked (this call's, or another writer's since).
    writer.abort();
    struct stat ds {};
    if (cache_valid && ::stat(local_path.c_str(), &ds) == 0 && ds.st_size > 0) {
        say("Using cached file instead");
        return local_path;
    }
    return "";
}

}  // namespace ov::store

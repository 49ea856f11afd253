// Helpers shared by the parts of the module.
#include "bind/pch.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <regex>

#include "bind/errors.hpp"
#include "bind/transfer.hpp"
#include "core/atomic_file.hpp"
#include "core/digest.hpp"
#include "core/text.hpp"
#include "orvane_anpr_mmc_local/local.hpp"

namespace ov::mmc_local {
namespace {
// A borrowed module handle, set by `set_module`. All the `*_attr` helpers read module-level
// attributes through it, so Python can replace them at run time.
py::handle g_module;
}

py::handle module() { return g_module; }
void set_module(py::handle m) { g_module = m; }

py::object attr(const char *name) { return g_module.attr(name); }

std::string text_attr(const char *name) { return fs_text(attr(name)); }

// Falls back to `dflt` when the attribute is missing or not convertible to a float, unless
// `pass_through_fatal` rethrows the error.
double seconds_attr(const char *name, double dflt) {
    try {
        return py::float_(attr(name)).cast<double>();
    } catch (py::error_already_set &e) {
        bind::pass_through_fatal(e);
        return dflt;
    }
}

// Accepts str, bytes or path-like objects through os.fspath. Bytes are kept as they are; str is
// encoded with surrogateescape, so filename bytes that are not valid UTF-8 round-trip through
// `fs_str`.
std::string fs_text(py::handle value) {
    py::object path = py::module_::import("os").attr("fspath")(value);
    if (PyBytes_Check(path.ptr())) return path.cast<std::string>();
    py::object b = py::reinterpret_steal<py::object>(
        PyUnicode_AsEncodedString(path.ptr(), "utf-8", "surrogateescape"));
    // A null result from the encoder means a Python error is already set.
    if (!b) throw py::error_already_set();
    return std::string(PyBytes_AS_STRING(b.ptr()), PyBytes_GET_SIZE(b.ptr()));
}

py::str fs_str(const std::string &text) {
    return py::reinterpret_steal<py::str>(PyUnicode_DecodeUTF8(
        text.data(), static_cast<Py_ssize_t>(text.size()), "surrogateescape"));
}

// -1 means the object's `__bool__` raised, so that error is propagated.
bool truthy(py::handle value) {
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

void raise_os_error(int err, const std::string &path) {
    py::object exc = py::reinterpret_borrow<py::object>(PyExc_OSError)(err, std::strerror(err),
                                                                        fs_str(path));
    // OSError(errno, ...) builds the matching subclass (for example FileNotFoundError for ENOENT),
    // so the exception is raised under its own type rather than under OSError.
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

http::Response perform(http::Request &rq) { return bind::perform_interruptible(rq); }

// Streams the body into an AtomicWriter while hashing it. The file is opened only once a 2xx
// status arrives, and it is committed only after every check has passed: write errors, HTTP
// status, transport error, empty body, length mismatch, then the digest.
Transfer download_checked(const std::string &url, const std::string &path,
                          const std::optional<std::string> &want, long timeout_ms,
                          const char *user_agent) {
    http::Request rq;
    rq.url = url;
    if (user_agent) rq.headers.add("User-Agent", user_agent);
    rq.connect_timeout_ms = timeout_ms;
    rq.idle_timeout_ms = timeout_ms;
    files::AtomicWriter w;
    digest::Sha256 hash;
    bool write_failed = false;
    rq.on_start = [&](long status, const http::Headers &) {
        // Returning false on a non-2xx status stops the transfer before any file is opened.
        if (!is_success(status)) return false;
        write_failed = !w.open(path);
        return !write_failed;
    };
    rq.sink = [&](std::string_view piece) {
        hash.update(piece);
        write_failed = !w.write(piece);
        return !write_failed;
    };
    http::Response r = perform(rq);
    auto failed = [](std::string why) { return Transfer{false, std::move(why)}; };
    if (write_failed) return failed(w.error());
    // A nonzero status means the server answered, so its own error text is more useful than the
    // transport's.
    if (r.status != 0 && !is_success(r.status)) return failed(status_text(r));
    if (!r.ok()) return failed(r.error);
    if (r.received == 0) return failed("empty file");
    // A negative content length means none was announced, and the size check is skipped.
    if (r.content_length >= 0 && r.received != r.content_length)
        return failed("truncated: " + std::to_string(r.received) + " of " +
                      std::to_string(r.content_length) + " bytes");
    if (want) {
        const std::string got = hash.hex();
        if (got != *want) return failed("SHA-256 mismatch (got " + got + ", expected " + *want + ")");
    }
    if (!w.commit()) return failed(w.error());
    return {true, ""};
}

std::string status_text(const http::Response &r) {
    return "HTTP Error " + std::to_string(r.status) + ": " +
           (r.reason.empty() ? std::string("error") : r.reason);
}

bool is_success(long status) { return status >= 200 && status < 300; }

// Example: "model.gguf" and "a_b-1" match; "" and ".x" do not, since the first character must be a
// letter or digit.
bool is_safe_token(const std::string &text) {
    static const std::regex pattern("^[A-Za-z0-9][A-Za-z0-9._-]*$");
    return std::regex_match(text, pattern);
}

// Precedence: a non-empty `given`, then the matching entry in ORVANE_MMC_SHA256, then the module's
// `_SHA256` table, otherwise nullopt.
std::optional<std::string> download_digest(const std::string &name,
                                           const std::optional<std::string> &given) {
    if (given && !given->empty()) return given;
    if (const char *raw = std::getenv("ORVANE_MMC_SHA256")) {
        std::string setting = raw, entry;
        auto take = [&](const std::string &item) -> std::optional<std::string> {
            std::string_view e = ov::strip(item);
            if (e.empty()) return std::nullopt;
            auto eq = e.find('=');
            std::string digest = eq == std::string_view::npos ? "" : ov::lower(ov::strip(e.substr(eq + 1)));
            if (eq == std::string_view::npos || !digest::is_sha256_hex(digest))
                bind::raise(PyExc_ValueError,
                            "ORVANE_MMC_SHA256: expected name=<64 hexadecimal digits>, got '" +
                                std::string(e) + "'");
            if (ov::strip(e.substr(0, eq)) == name) return digest;
            return std::nullopt;
        };
        std::optional<std::string> found;
        // The appended "," flushes the last entry. Commas, semicolons, blanks, tabs and newlines
        // all separate entries, as in "a.gguf=<hex>;b.gguf=<hex>". A malformed entry raises
        // ValueError even if it names another file, and a later match overrides an earlier one.
        for (char c : setting + ",") {
            if (c == ',' || c == ';' || c == ' ' || c == '\t' || c == '\n') {
                if (auto d = take(entry)) found = d;
                entry.clear();
            } else {
                entry += c;
            }
        }
        if (found) return found;
    }
    py::object table = attr("_SHA256");
    py::object key = fs_str(name);
    if (!table.is_none() && table.contains(key)) {
        py::object value = table[key];
        // A None or falsy entry in the table counts as no digest.
        if (!value.is_none() && truthy(value)) return bind::str_utf8(value);
    }
    return std::nullopt;
}

}  // namespace ov::mmc_local

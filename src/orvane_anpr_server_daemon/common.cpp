/*
 * Shared helpers behind the module's operations: they look up the module's attributes at call
 * time, turn Python values into C++ text and integers, and handle console output, URLs, paths, the
 * pid file and health probes. set_module must run before attr or call is used, since both go
 * through the reference it stores. default_config caches one loaded configuration per thread while
 * ConfigScope objects are open, and a depth count lets only the outermost scope release it.
 * recorded_server ties the rest together: it reads the pid file, asks the module whether the
 * process lives, reads its command line and listening ports, and probes each port through
 * server_host to classify it.
 */
#include "bind/pch.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "bind/errors.hpp"
#include "bind/transfer.hpp"
#include "core/atomic_file.hpp"
#include "core/daemon_proc.hpp"
#include "core/http.hpp"
#include "core/text.hpp"
#include "orvane_anpr_server_daemon/daemon.hpp"

namespace ovd {

namespace {
// Owned reference taken in set_module and never released, so attr can borrow it at any later time.
PyObject *g_module = nullptr;  // kept for the life of the process
}

// The incref makes g_module independent of the lifetime of the py::module_ argument.
void set_module(py::module_ m) {
    g_module = m.ptr();
    Py_INCREF(g_module);
}

// Looked up afresh on each call, so an attribute replaced on the module takes effect at the next
// call.
py::object attr(const char *name) {
    return py::reinterpret_borrow<py::object>(g_module).attr(name);
}

namespace {
// Nesting count of open ConfigScope objects on this thread; t_config is filled only while it is
// above zero.
thread_local int t_config_depth = 0;
thread_local PyObject *t_config = nullptr;  // owned while a scope is open
}  // namespace

ConfigScope::ConfigScope() { ++t_config_depth; }

// Only the scope that brings the depth back to zero drops the cache, so nested scopes share one
// load.
ConfigScope::~ConfigScope() {
    if (--t_config_depth == 0 && t_config) {
        Py_DECREF(t_config);
        t_config = nullptr;
    }
}

// Outside any scope each call loads afresh. Inside, the first call keeps an owned reference and
// every call returns a deepcopy, so a caller that edits its tree changes neither the cache nor
// another caller's copy.
py::object default_config() {
    if (t_config_depth == 0) return call("load_config");
    if (!t_config) t_config = call("load_config").release().ptr();
    return py::module_::import("copy").attr("deepcopy")(py::handle(t_config));
}

// PyUnicode_AsUTF8AndSize fails on lone surrogates; the fallback encodes with surrogateescape so
// such characters come back as their original bytes. Using n keeps embedded NUL characters.
std::string text(py::handle obj) {
    py::str s(obj);
    Py_ssize_t n = 0;
    const char *p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (!p) {
        PyErr_Clear();
        py::object b = s.attr("encode")("utf-8", "surrogateescape");
        return b.cast<std::string>();
    }
    return std::string(p, static_cast<size_t>(n));
}

// PyObject_IsTrue returns -1 when __bool__ or __len__ raises; that Python error is rethrown.
bool truthy(py::handle obj) {
    int r = PyObject_IsTrue(obj.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// PyNumber_Index accepts ints and objects with __index__, and raises TypeError for floats or
// strings. A value beyond long long raises OverflowError instead of wrapping.
long long as_int(py::handle obj) {
    py::object idx = py::reinterpret_steal<py::object>(PyNumber_Index(obj.ptr()));
    if (!idx) throw py::error_already_set();
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(idx.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow) ov::bind::raise(PyExc_OverflowError, "signed integer is greater than maximum");
    return v;
}

// Only ints and their subclasses count, so True gives 1; an int beyond long long gives nullopt
// rather than raising.
std::optional<long long> int_or_none(py::handle obj) {
    if (obj.is_none() || !PyLong_Check(obj.ptr())) return std::nullopt;
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(obj.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow) return std::nullopt;
    return v;
}

void say(const std::string &line) { py::print(py::str(line)); }

void say_open(const std::string &piece) {
    // flush=True shows the piece at once, before any wait that follows it.
    py::print(py::str(piece), py::arg("end") = "", py::arg("flush") = true);
}

void pause(double seconds) { attr("time").attr("sleep")(seconds); }

double wall_now() { return attr("time").attr("time")().cast<double>(); }

std::string system_name() { return text(attr("platform").attr("system")()); }

bool on_windows() { return system_name() == "Windows"; }

std::string url_host(const std::string &host) {
    if (host.find(':') != std::string::npos && !(host.size() > 1 && host.front() == '['))
        return "[" + host + "]";
    return host;
}

std::string base_url(py::handle host, py::handle port) {
    return "http://" + url_host(text(host)) + ":" + text(port);
}

// os.fsencode yields bytes in the filesystem encoding, copied byte for byte into the string.
std::string fs_path(py::handle path) {
    return py::module_::import("os").attr("fsencode")(path).cast<std::string>();
}

void raise_os_error(int err, const std::string &filename) {
    // PyErr_SetFromErrno reads errno, so it is set first; the name is decoded back to text for the
    // exception's filename.
    errno = err;
    py::object name =
        py::reinterpret_steal<py::object>(PyUnicode_DecodeFSDefault(filename.c_str()));
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
    throw py::error_already_set();
}

void remove_file(py::handle path) {
    std::string p = fs_path(path);
    // ENOTDIR means a path component is not a folder, so the file cannot exist and counts as
    // missing.
    if (::unlink(p.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) raise_os_error(errno, p);
}

PidRead read_pid_file(py::handle path) {
    std::string p = fs_path(path);
    PidRead out;
    struct stat st {};
    // stat separates a missing file (kind stays missing) from one that exists; from here on any
    // read failure or non-digit content is bad.
    if (::stat(p.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return out;
        raise_os_error(errno, p);
    }
    auto data = ov::files::read_file(p);
    out.kind = PidRead::bad;
    if (!data) return out;
    std::string_view digits = ov::strip(*data);
    // Digits only: no sign, no separators, at most what a PID can be.
    if (digits.empty() || digits.size() > 10) return out;
    for (char c : digits)
        if (c < '0' || c > '9') return out;
    out.kind = PidRead::value;
    // At most 10 digits stays below the long long maximum, so stoll cannot overflow; "0000" gives
    // 0, which recorded_server treats as no server.
    out.pid = std::stoll(std::string(digits));
    return out;
}

void write_pid_file(py::handle path, long long pid) {
    std::string p = fs_path(path);
    ov::files::AtomicWriter w;
    // The three steps short-circuit; whichever fails leaves its error on the writer.
    if (w.open(p) && w.write(std::to_string(pid)) && w.commit()) return;
    // Named as the pid file, not as its temporary file.
    if (w.error_number()) raise_os_error(w.error_number(), p);
    PyErr_SetString(PyExc_OSError, w.error().c_str());
    throw py::error_already_set();
}

bool is_dict(py::handle obj) { return PyDict_Check(obj.ptr()); }

std::optional<py::object> dict_get(py::handle obj, const char *key) {
    // PyDict_GetItemString returns a borrowed reference, hence the borrow; a key holding None is
    // still returned. obj must be a dict (see is_dict).
    PyObject *v = PyDict_GetItemString(obj.ptr(), key);
    if (!v) return std::nullopt;
    return py::reinterpret_borrow<py::object>(v);
}

std::optional<py::object> health_get(const std::string &url, long timeout_ms) {
    ov::http::Request rq;
    rq.url = url;
    // One time-out bounds connecting, idling and the whole exchange; the body is capped at 16 <<
    // 20 = 16,777,216 bytes.
    rq.connect_timeout_ms = rq.idle_timeout_ms = rq.total_timeout_ms = timeout_ms;
    rq.max_body = 16 << 20;
    ov::http::Response r = ov::bind::perform_interruptible(rq);
    if (!r.ok() || r.status < 200 || r.status > 299) return std::nullopt;
    try {
        return py::module_::import("json").attr("loads")(py::bytes(r.body));
    } catch (py::error_already_set &e) {
        // pass_through_fatal gets the first chance to rethrow; any other JSON failure becomes
        // nullopt.
        ov::bind::pass_through_fatal(e);
        return std::nullopt;
    }
}

bool runs_server_module(long long pid) {
    auto args = ov::daemon_proc::cmdline_of(pid);
    if (!args) return false;
    const std::string module = text(attr("_SERVER_MODULE"));
    // i stops one short of the end so args[i + 1] is always valid; "-m" must be its own argument
    // followed by the exact module name.
    for (size_t i = 0; i + 1 < args->size(); ++i)
        if ((*args)[i] == "-m" && (*args)[i + 1] == module) return true;
    return false;
}

std::optional<std::string> server_host(py::handle port, const std::string &host) {
    std::vector<std::string> tried;
    for (const std::string &h : {host, std::string("127.0.0.1"), std::string("::1")}) {
        bool seen = false;
        for (const auto &t : tried) seen = seen || t == h;
        if (seen) continue;
        tried.push_back(h);
        if (truthy(call("_is_anpr_server", port, py::str(h)))) return h;
    }
    return std::nullopt;
}

Recorded recorded_server(py::handle host) {
    Recorded out;
    py::object pid_file = call("get_pid_file");
    PidRead r = read_pid_file(pid_file);
    // A corrupt pid file is deleted before returning, so the next read finds it missing.
    if (r.kind == PidRead::bad) remove_file(pid_file);
    if (r.kind != PidRead::value || r.pid == 0) return out;
    out.pid = r.pid;
    // kind stays gone, but pid is filled so the caller knows which process ended.
    if (!truthy(call("_is_process_alive", r.pid))) return out;
    const bool server_module = runs_server_module(r.pid);
    // The address it was told to use, and the ports it listens on.
    std::string told_host = text(host);
    std::optional<long long> told_port;
    if (auto args = ov::daemon_proc::cmdline_of(r.pid)) {
        // Later flags override earlier ones. "--port=8000" gives 8000; a value such as "80x" or an
        // empty one is ignored.
        for (size_t i = 0; i < args->size(); ++i) {
            const std::string &a = (*args)[i];
            const bool next = i + 1 < args->size();
            if (a.rfind("--host=", 0) == 0) told_host = a.substr(7);
            else if (a == "--host" && next) told_host = (*args)[i + 1];
            else if (a.rfind("--port=", 0) == 0 || (a == "--port" && next)) {
                const std::string v = a == "--port" ? (*args)[i + 1] : a.substr(7);
                char *end = nullptr;
                long long n = std::strtoll(v.c_str(), &end, 10);
                if (!v.empty() && end && *end == '\0') told_port = n;
            }
        }
    }
    std::vector<long long> ports;
    // The process's own listening ports are preferred; the module's _port_for_pid fallback yields
    // at most one port.
    if (auto own = ov::daemon_proc::listening_ports_of(r.pid)) {
        for (int p : *own) ports.push_back(p);
    } else if (auto p = int_or_none(call("_port_for_pid", r.pid))) {
        ports.push_back(*p);
    }
    if (!told_port && !ports.empty()) told_port = ports.front();
    out.port = told_port ? py::object(py::int_(*told_port)) : py::object(py::none());
    out.host = told_host;
    out.url = base_url(py::str(told_host), out.port);
    // A stopped process answers nothing: it is not asked (each probe would wait).
    if (server_module && ov::daemon_proc::pid_stopped(r.pid)) {
        out.kind = Recorded::stopped;
        return out;
    }
    // Probes use the caller's host, not told_host; the first port that answers replaces port, host
    // and url with where it answered.
    for (long long p : ports) {
        py::int_ port(p);
        if (auto answered = server_host(port, text(host))) {
            out.kind = Recorded::serving;
            out.port = port;
            out.host = *answered;
            out.url = base_url(py::str(*answered), port);
            return out;
        }
    }
    // Alive, not stopped and silent on every port: a server still starting, or a process of some
    // other program.
    out.kind = server_module ? Recorded::starting : Recorded::foreign;
    return out;
}

}  // namespace ovd

// The server's open files: the soft limit raised to the hard one at start,
// the share of it event-stream clients and connections may take, and one
// log line per burst of connections refused for want of files.
#include "bind/pch.hpp"

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "bind/py_once.hpp"
#include "orvane_anpr_server_app/state.hpp"

namespace ov::server {
namespace {

// Files kept for the process itself: models, the history's files, logs,
// the listening sockets.
constexpr long long kOwnFiles = 64;
// Files one upload may hold at once: its connection, a spooled body, the
// history's files and a picture being written.
constexpr long long kFilesPerUpload = 4;
// Quiet seconds after which the next refused connection starts a new burst.
constexpr double kBurstGap = 10.0;

double now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// The asyncio exception handler: a connection the accept loop could not
// take for want of files (or memory) is logged once per burst, without a
// traceback (asyncio logs each one with its traceback, and its retries of
// the accept too); everything else goes to the loop's own handler.
void on_loop_error(py::object loop, py::object context) {
    static double last_seen = -1e9;
    py::object exc = context.attr("get")("exception");
    // The loop's retry of such an accept, which fails again once the
    // listening socket is closed (at shutdown): part of the burst.
    py::object handle = context.attr("get")("handle");
    if (!handle.is_none()) {
        py::object callback = py::getattr(handle, "_callback", py::none());
        py::object name = callback.is_none() ? py::none() : py::getattr(callback, "__name__", py::none());
        if (!name.is_none() && py::str(name).cast<std::string>() == "_start_serving") return;
    }
    py::object message = context.attr("get")("message", "");
    const bool accept = PyUnicode_Check(message.ptr()) &&
                        message.attr("startswith")("socket.accept()").cast<bool>();
    if (accept && !exc.is_none() && PyObject_IsInstance(exc.ptr(), PyExc_OSError) == 1) {
        py::object err = exc.attr("errno");
        const int code = err.is_none() ? 0 : err.cast<int>();
        if (code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM) {
            const double t = now();
            if (t - last_seen > kBurstGap) {
                const long long limit = open_file_limit();
                add_log("Connections refused for want of open files (" + std::string(std::strerror(code)) +
                            (limit > 0 ? ", limit " + std::to_string(limit) : std::string()) +
                            "); they wait until other connections close",
                        "error");
            }
            last_seen = t;
            return;
        }
    }
    loop.attr("default_exception_handler")(context);
}

}  // namespace

long long open_file_limit() {
#ifdef _WIN32
    return 0;
#else
    struct rlimit rl {};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 0;
    return static_cast<long long>(rl.rlim_cur);
#endif
}

void raise_file_limit() {
#ifndef _WIN32
    struct rlimit rl {};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
    struct rlimit want = rl;
    want.rlim_cur = rl.rlim_max;
#ifdef __APPLE__
    if (want.rlim_cur > OPEN_MAX) want.rlim_cur = OPEN_MAX;  // more is refused there
#endif
    (void)::setrlimit(RLIMIT_NOFILE, &want);
#endif
}

size_t max_subscribers() {
    const long long limit = open_file_limit();
    if (limit <= 0) return kMaxSubscribers;
    return static_cast<size_t>(std::max(1LL, std::min<long long>(kMaxSubscribers, limit / 4)));
}

py::object connection_limit() {
    const long long limit = open_file_limit();
    if (limit <= 0) return py::none();
    const long long streams = static_cast<long long>(max_subscribers());
    return py::int_(streams + std::max(8LL, (limit - kOwnFiles - streams) / kFilesPerUpload));
}

void handle_accept_faults() {
    py::object &running_loop = ov::bind::py_once([]() -> py::object { return py::module_::import("asyncio").attr("get_running_loop"); });
    running_loop().attr("set_exception_handler")(py::cpp_function(&on_loop_error));
}

void register_file_limit(py::module_ &m) {
    m.def("_raise_file_limit", &raise_file_limit,
          "Raises the soft limit of open files to the hard one (done by create_app).");
    m.def("_connection_limit", &connection_limit,
          "Requests served at once before new ones get 503 (the ASGI server's "
          "limit_concurrency): what the open-file limit leaves after the event "
          "clients and the process's own files; None without a limit.");
    m.def("_max_sse_subscribers", &max_subscribers,
          "Event-stream clients admitted now: at most a quarter of the open-file limit, "
          "and never more than _MAX_SSE_SUBSCRIBERS.");
}

}  // namespace ov::server

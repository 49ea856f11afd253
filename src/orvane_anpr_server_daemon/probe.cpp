// Health probes of running servers and the installed package version.
#include "bind/pch.hpp"

#include <cmath>
#include <cstdio>

#include "bind/errors.hpp"
#include "orvane_anpr_server_daemon/daemon.hpp"

namespace ovd {
namespace {

std::string health_url(py::handle host, py::handle port) {
    return base_url(host, port) + "/api/health";
}

py::object query_health(py::object port, py::object host) {
    auto body = health_get(health_url(host, port), 3000);
    return body ? *body : py::none();
}

// Only a dict answer whose server_id is a str equal to orvane-anpr counts. Any other port owner, a
// non-dict body, or a missing or non-string id gives false, so the stop paths refuse to signal
// that port's owner.
bool is_anpr_server(py::object port, py::object host) {
    auto body = health_get(health_url(host, port), 3000);
    if (!body || !is_dict(*body)) return false;
    auto id = dict_get(*body, "server_id");
    return id && PyUnicode_Check(id->ptr()) && text(*id) == "orvane-anpr";
}

py::object query_version(py::object host, py::object port) {
    auto body = health_get(health_url(host, port), 5000);
    if (!body || !is_dict(*body)) return py::str("unknown");
    auto v = dict_get(*body, "version");
    return v ? *v : py::str("unknown");
}

bool wait_for_health(py::object host, py::object port, py::object timeout_obj, py::object pid) {
    const std::string url = health_url(host, port);
    const double timeout = timeout_obj.cast<double>();
    const double deadline = wall_now() + timeout;
    std::optional<Launched> child;
    // A pid that int_or_none can read is looked up once with raw_launch. Before each request a
    // startup fault of that child ends the wait with false, instead of waiting out the whole
    // timeout.
    if (auto id = int_or_none(pid)) child = raw_launch(*id);
    while (wall_now() < deadline) {
        if (child && startup_fault(*child)) return false;
        auto body = health_get(url, 5000);
        if (body && is_dict(*body)) {
            auto loaded = dict_get(*body, "models_loaded");
            if (loaded && truthy(*loaded)) return true;
            char line[64];
            // Prints the seconds elapsed since the wait began: with timeout 120 and 90 s left
            // before the deadline, it prints 30.
            std::snprintf(line, sizeof line, "%.0f", timeout - (deadline - wall_now()));
            say(std::string("    ... models loading (") + line + "s)");
        }
        // The 2 s pause also follows a failed or non-dict answer, so a server that is not
        // listening yet is retried until the deadline passes.
        pause(2.0);
    }
    return false;
}

py::object get_installed_version() {
    try {
        return py::module_::import("orvane_anpr._version").attr("__version__");
    } catch (py::error_already_set &e) {
        // Only a missing module or a missing attribute becomes 'unknown'; any other Python error
        // propagates to the caller.
        if (e.matches(PyExc_ImportError) || e.matches(PyExc_AttributeError))
            return py::str("unknown");
        throw;
    }
}

}  // namespace

void register_probe(py::module_ &m) {
    m.def("_query_health", &query_health, py::arg("port"), py::arg("host") = "127.0.0.1",
          "The parsed /api/health answer of host:port, or None on any failure (3 s).");
    m.def("_is_anpr_server", &is_anpr_server, py::arg("port"), py::arg("host") = "127.0.0.1",
          "Whether host:port answers /api/health with server_id 'orvane-anpr'.");
    m.def("_query_version", &query_version, py::arg("host"), py::arg("port"),
          "The 'version' of the health answer of host:port, 'unknown' on any failure.");
    m.def("_wait_for_health", &wait_for_health, py::arg("host"), py::arg("port"),
          py::arg("timeout") = 120, py::kw_only(), py::arg("pid") = py::none(),
          "Polls the health answer every 2 s until models_loaded is true (True) or the\n"
          "time-out has passed (False), printing a line while the models load.\n"
          "pid: a server _start_daemon_raw launched; the wait also ends (False) once its\n"
          "process has ended or it has logged that its models failed to load.");
    m.def("get_installed_version", &get_installed_version,
          "__version__ of orvane_anpr._version, or 'unknown' when it cannot be imported.");
}

}  // namespace ovd

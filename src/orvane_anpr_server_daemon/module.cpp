// orvane_anpr_server_daemon: the server process manager. Starts servers in the
// foreground or detached, finds, lists, stops, restarts and upgrades them.
// Wiring only; each concern lives in its own file.
#include "bind/pch.hpp"

#include "bind/errors.hpp"
#include "orvane_anpr_server_daemon/daemon.hpp"

namespace py = pybind11;

namespace {

// On Windows the console streams write UTF-8, escaping what they cannot encode.
void utf8_streams(py::module_ sys) {
    if (ovd::text(sys.attr("platform")) != "win32") return;
    for (const char *name : {"stdout", "stderr"}) {
        try {
            py::object stream = sys.attr(name);
            if (stream.is_none() || !py::hasattr(stream, "reconfigure")) continue;
            stream.attr("reconfigure")(py::arg("encoding") = "utf-8",
                                       py::arg("errors") = "backslashreplace");
        } catch (py::error_already_set &e) {
            ov::bind::pass_through_fatal(e);
        }
    }
}

}  // namespace

PYBIND11_MODULE(orvane_anpr_server_daemon, m) {
    m.doc() = "Server process manager: start, stop, restart, list, status and upgrade";
    ovd::set_module(m);
    // The standard facilities, bound here so that the operations find them
    // (and tests can replace them) at every call.
    for (const char *name : {"os", "sys", "signal", "platform", "subprocess", "time"})
        m.attr(name) = py::module_::import(name);
    m.attr("Path") = py::module_::import("pathlib").attr("Path");
    utf8_streams(m.attr("sys"));

    py::module_ config = py::module_::import("orvane_anpr.orvane_anpr_server_config");
    m.attr("get_config_dir") = config.attr("get_config_dir");
    m.attr("load_config") = config.attr("load_config");
    // The module a detached server runs, and how long an operating-system tool
    // (ss, netstat, lsof, tasklist, taskkill) may take before it is killed.
    m.attr("_SERVER_MODULE") = "orvane_anpr.server";
    m.attr("_TOOL_TIMEOUT") = 10.0;

    ovd::register_pidfile(m);
    ovd::register_probe(m);
    ovd::register_launch(m);
    ovd::register_discovery(m);
    ovd::register_kill(m);
    ovd::register_stop(m);
    ovd::register_listing(m);
    ovd::register_upgrade(m);
}

// The pid file of the configured server and the environment of detached servers.
#include "bind/pch.hpp"

#include "orvane_anpr_server_daemon/daemon.hpp"

namespace ovd {
namespace {

py::object get_pid_file() { return call("get_config_dir").attr("__truediv__")("server.pid"); }

py::object read_our_pid() {
    PidRead r = read_pid_file(call("get_pid_file"));
    if (r.kind != PidRead::value) return py::none();
    return py::int_(r.pid);
}

// A copy of this process's environment for a detached server: labelled as
// started by the process manager unless a starter is named already. A
// configuration rendering left by a foreground start describes another
// server and stays behind.
py::dict launcher_env() {
    py::dict env(attr("os").attr("environ"));
    if (!env.contains("ORVANE_ANPR_STARTED_BY")) env["ORVANE_ANPR_STARTED_BY"] = "sdk-cli";
    if (env.contains("_ANPR_SERVER_CONFIG")) PyDict_DelItemString(env.ptr(), "_ANPR_SERVER_CONFIG");
    return env;
}

}  // namespace

void register_pidfile(py::module_ &m) {
    m.def("get_pid_file", &get_pid_file,
          "Path of server.pid in the configuration directory (nothing is created).");
    m.def("_read_our_pid", &read_our_pid,
          "The PID recorded in the pid file, or None when it is missing or not digits.");
    m.def("_launcher_env", &launcher_env,
          "The environment of a detached server: a copy of this process's, with\n"
          "ORVANE_ANPR_STARTED_BY set to 'sdk-cli' when absent.");
}

}  // namespace ovd

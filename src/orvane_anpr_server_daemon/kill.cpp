// Ending processes: a polite stop, a bounded wait, then the forced kill.
// PIDs of 1 and below, this process and the leader of its group are never
// signalled. On POSIX systems the signals go through a pidfd, so a PID that
// was reused meanwhile is never hit.
#include "bind/pch.hpp"

#include <signal.h>

#include "bind/child.hpp"
#include "core/daemon_proc.hpp"
#include "orvane_anpr_server_daemon/daemon.hpp"

namespace ovd {
namespace {

namespace dp = ov::daemon_proc;

void taskkill(long long pid, bool forced) {
    std::vector<std::string> argv = {"taskkill"};
    if (forced) argv.push_back("/F");
    argv.push_back("/PID");
    argv.push_back(std::to_string(pid));
    ov::bind::run_child(argv, attr("_TOOL_TIMEOUT").cast<double>());
}

// Sends `first`, then checks up to `checks` times `interval` apart; with
// `finish` the forced kill follows the last pause. True once the process
// has ended.
bool signal_and_wait(const dp::ProcessHandle &h, int first, int checks, double interval,
                     bool finish) {
    if (h.send(first) != 0) return !h.alive();
    // A stopped process acts on the polite stop only once it runs again.
    if (first != SIGKILL && dp::pid_stopped(h.pid())) h.send(SIGCONT);
    for (int i = 0; i < checks; ++i) {
        if (!h.alive()) return true;
        pause(interval);
    }
    if (finish) h.send(SIGKILL);
    py::gil_scoped_release nogil;
    return h.wait_gone(1.0);
}

// Windows: taskkill, forced at once, or polite with up to 10 checks and then forced.
void windows_stop(long long pid, bool force, double interval) {
    try {
        taskkill(pid, force);
        if (force) return;
        for (int i = 0; i < 10; ++i) {
            if (!truthy(call("_is_process_alive", pid))) return;
            pause(interval);
        }
        taskkill(pid, true);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) throw;
    }
}

bool windows_gone(long long pid) {
    try {
        return !truthy(call("_is_process_alive", pid));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) throw;
        return false;
    }
}

void kill_pid(py::object pid_obj) {
    if (pid_obj.is_none()) return;
    long long pid = as_int(pid_obj);
    if (dp::protected_reason(pid)) return;
    if (on_windows()) {
        taskkill(pid, true);
        return;
    }
    dp::ProcessHandle h(pid);
    signal_and_wait(h, SIGTERM, 10, 0.3, true);
}

void kill_pid_with_signal(py::object pid_obj, bool force) {
    long long pid = as_int(pid_obj);
    if (dp::protected_reason(pid)) return;
    if (on_windows()) {
        windows_stop(pid, force, 0.5);
        return;
    }
    dp::ProcessHandle h(pid);
    signal_and_wait(h, force ? SIGKILL : SIGTERM, 10, 0.5, !force);
}

// The process still holds `port` and the port answers as a server of this system.
bool still_the_server(long long pid, py::handle port) {
    auto want = int_or_none(port);
    if (!want) return false;
    bool holds = false;
    if (auto ports = dp::listening_ports_of(pid)) {
        for (int p : *ports) holds = holds || p == *want;
    } else {
        auto owner = int_or_none(call("_find_pid_on_port", port));
        holds = owner && *owner == pid;
    }
    return holds && server_host(port, "127.0.0.1").has_value();
}

}  // namespace

Stop stop_process(long long pid, py::handle port, bool force, bool unchecked,
                  bool upgrade_timing) {
    const std::string p = std::to_string(pid);
    if (const char *why = dp::protected_reason(pid)) {
        say("Refusing to signal PID " + p + ": " + why + ".");
        return Stop::refused;
    }
    const std::string gone_line = "PID " + p + " no longer serves port " + text(port) +
                                  " as an ANPR server \xe2\x80\x94 left alone.";
    const std::string kept_line =
        "PID " + p + " is still running: the stop signal was refused or ignored.";
    if (on_windows()) {
        if (!unchecked) {
            auto owner = int_or_none(call("_find_pid_on_port", port));
            if (!owner || *owner != pid || !truthy(call("_is_anpr_server", port))) {
                say(gone_line);
                return Stop::not_confirmed;
            }
        }
        windows_stop(pid, force || upgrade_timing, 0.5);
        if (windows_gone(pid)) return Stop::ended;
        say(kept_line);
        return Stop::survived;
    }
    dp::ProcessHandle h(pid);  // held from here on: a reused PID is never signalled
    if (!h.alive()) return Stop::ended;
    if (!unchecked && !still_the_server(pid, port)) {
        say(gone_line);
        return Stop::not_confirmed;
    }
    bool ended = upgrade_timing ? signal_and_wait(h, SIGTERM, 10, 0.3, true)
                                : signal_and_wait(h, force ? SIGKILL : SIGTERM, 10, 0.5, !force);
    if (ended) return Stop::ended;
    say(kept_line);
    return Stop::survived;
}

void register_kill(py::module_ &m) {
    m.def("_kill_pid", &kill_pid, py::arg("pid"),
          "SIGTERM, up to 10 checks 0.3 s apart, then SIGKILL (Windows: taskkill /F).\n"
          "None, PIDs of 1 and below, this process and its group leader are left alone.");
    m.def("_kill_pid_with_signal", &kill_pid_with_signal, py::arg("pid"),
          py::arg("force") = false,
          "SIGTERM (SIGKILL with force), up to 10 checks 0.5 s apart, then SIGKILL\n"
          "unless forced already. PIDs of 1 and below, this process and its group\n"
          "leader are left alone.");
}

}  // namespace ovd

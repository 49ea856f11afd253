// Stopping servers (all, by port, by PID, or the current one) and restarting.
// A stop line is printed only once the process has ended.
#include "bind/pch.hpp"

#include "bind/errors.hpp"
#include "core/daemon_proc.hpp"
#include "orvane_anpr_server_daemon/daemon.hpp"

namespace ovd {
namespace {

// Stops ANPR servers chosen by port, by PID, all at once, or as the current one. The port and PID
// paths check the target before any signal is sent, and force can override the check only on the
// PID path. Each path ends the process through stop_process and prints a stop line only when it
// returns Stop::ended, then calls forget_if_ours so the pid file is dropped only when it recorded
// that PID. stop_server picks a target inside one ConfigScope and reaches the per-target helpers
// by name through call, and restart_server stops the current server and then starts a detached
// one.
const std::string kDash = "\xe2\x80\x94";  // em dash

// The pid file is removed only when it holds exactly this PID, so stopping some other server keeps
// the current server's record; an empty or falsy record leaves the file alone.
void forget_if_ours(long long pid) {
    py::object ours = call("_read_our_pid");
    if (truthy(ours) && as_int(ours) == pid) remove_file(call("get_pid_file"));
}

// Two checks come before any signal: _find_pid_on_port must name an owner, and the port must
// answer as an ANPR server. A port held by another program is reported with its PID and left
// alone. force only reaches stop_process and never bypasses these checks.
bool stop_by_port(py::object port, bool force) {
    const std::string p = text(port);
    py::object owner = call("_find_pid_on_port", port);
    if (!truthy(owner)) {
        say("No server found on port " + p + ".");
        return false;
    }
    const long long pid = as_int(owner);
    if (!truthy(call("_is_anpr_server", port))) {
        say("No ANPR server found on port " + p + ".");
        say("(Port " + p + " is in use by another application " + kDash + " refusing to kill PID " +
            std::to_string(pid) + ")");
        return false;
    }
    if (stop_process(pid, port, force) != Stop::ended) return false;
    forget_if_ours(pid);
    say("Server stopped (PID: " + std::to_string(pid) + ", port " + p + ")");
    return true;
}

bool stop_by_pid(py::object pid_obj, bool force) {
    const long long pid = as_int(pid_obj);
    const std::string p = std::to_string(pid);
    // protected_reason is consulted first, and its reason text is printed, so a PID it names is
    // never signalled even with force.
    if (const char *why = ov::daemon_proc::protected_reason(pid)) {
        say("Refusing to signal PID " + p + ": " + why + ".");
        return false;
    }
    if (!truthy(call("_is_process_alive", pid))) {
        say("No process found with PID " + p + ".");
        return false;
    }
    // A live PID is classified by the port it listens on. With no port, or a port that does not
    // answer as ANPR, it is refused unless force is set, in which case a warning is printed and
    // the process is killed anyway.
    py::object port = call("_port_for_pid", pid);
    const bool is_server = !port.is_none() && truthy(call("_is_anpr_server", port));
    if (!is_server) {
        if (!force) {
            say("PID " + p + " is not an ANPR server " + kDash + " refusing to kill.");
            say("(Use --force to override, but double-check the PID first:");
            say("   ps -p " + p + " -o pid,user,command )");
            return false;
        }
        say("\xe2\x9a\xa0\xef\xb8\x8f  PID " + p + " is not a known ANPR server, killing anyway (--force).");
    }
    // A forced kill by PID hits the process named, whatever it serves.
    if (stop_process(pid, port, force, /*unchecked=*/force) != Stop::ended) return false;
    forget_if_ours(pid);
    // A PID with no listening port (None or 0) gets the shorter line without a port.
    if (truthy(port)) say("Server stopped (PID: " + p + ", port " + text(port) + ")");
    else say("Server stopped (PID: " + p + ")");
    return true;
}

// Stops every entry find_all_servers returns and counts those that stop_process reports as ended.
// With 3 found and 2 ended it prints '2 of 3 server(s) stopped.' and still returns true, because
// the result needs only one stop to have ended.
bool stop_all_servers(bool force) {
    py::list servers = call("find_all_servers");
    const size_t count = servers.size();
    if (count == 0) {
        say("No ANPR servers running.");
        return false;
    }
    say("Stopping " + std::to_string(count) + " server(s)...");
    size_t stopped = 0;
    for (py::handle s : servers) {
        const long long pid = as_int(s["pid"]);
        const std::string where = "PID " + std::to_string(pid) + " (port " + text(s["port"]) + ")";
        if (stop_process(pid, s["port"], force) == Stop::ended) {
            ++stopped;
            say("  Stopped " + where);
        } else {
            say("  Not stopped: " + where);
        }
    }
    // Kept only while its process still runs.
    py::object ours = call("_read_our_pid");
    // The pid file is removed when it holds no PID or that PID is no longer alive. It is kept when
    // its process survived the stop.
    if (!truthy(ours) || !truthy(call("_is_process_alive", ours))) remove_file(call("get_pid_file"));
    if (stopped == count) say("All " + std::to_string(count) + " server(s) stopped.");
    else say(std::to_string(stopped) + " of " + std::to_string(count) + " server(s) stopped.");
    return stopped > 0;
}

// Precedence: stop_all, then target_port, then target_pid, then the implicit current server. The
// ConfigScope lasts the whole call, so the nested operations run inside the same scope.
bool stop_server(py::object force_obj, py::object target_port, py::object target_pid,
                 py::object stop_all) {
    const bool force = truthy(force_obj);
    ConfigScope one_reading;
    if (truthy(stop_all)) return truthy(call("_stop_all_servers", force));
    if (truthy(target_port)) return truthy(call("_stop_by_port", target_port, force));
    if (truthy(target_pid)) return truthy(call("_stop_by_pid", target_pid, force));

    py::list servers = call("find_all_servers");
    // With several servers running, only the one marked ours is stopped. The table is printed
    // first so that the user can see which others stay running.
    if (servers.size() > 1) {
        call("_print_server_table", servers);
        say("");
        for (py::handle s : servers) {
            if (!truthy(s["ours"])) continue;
            const long long pid = as_int(s["pid"]);
            const std::string p = std::to_string(pid);
            say("Stopping current config server (PID " + p + ", port " + text(s["port"]) + ")...");
            if (stop_process(pid, s["port"], force) != Stop::ended) return false;
            forget_if_ours(pid);
            say("Server stopped (PID: " + p + ")");
            say("\nTip: use --all to stop all, or --port/--pid to target a specific one.");
            return true;
        }
        // If several servers run but none is marked ours, nothing is stopped, rather than picking
        // one.
        say("None marked as current config. Use --port, --pid, or --all.");
        return false;
    }

    // The server of the pid file, on whatever port it answers.
    py::object pid_file = call("get_pid_file");
    py::object host = default_config()["server"]["host"];
    // recorded_server classifies the pid-file PID against the configured host. The serving,
    // stopped and starting kinds each stop that PID and return. Any other kind falls through: the
    // pid file is cleared and the configured port is checked.
    Recorded rec = recorded_server(host);
    const std::string rp = std::to_string(rec.pid);
    if (rec.kind == Recorded::serving) {
        if (stop_process(rec.pid, rec.port, force) != Stop::ended) return false;
        forget_if_ours(rec.pid);
        say("Server stopped (PID: " + rp + ", port " + text(rec.port) + ")");
        return true;
    }
    if (rec.kind == Recorded::stopped) {
        // Stopped (SIGSTOP): it is let go on again so that it can stop.
        if (stop_process(rec.pid, rec.port, force, /*unchecked=*/true) != Stop::ended) return false;
        forget_if_ours(rec.pid);
        say("Server stopped (PID: " + rp + ", port " + text(rec.port) + ")");
        return true;
    }
    if (rec.kind == Recorded::starting) {
        // Still loading: nothing answers yet, the process is ours by its command line.
        if (stop_process(rec.pid, py::none(), force, /*unchecked=*/true) != Stop::ended)
            return false;
        forget_if_ours(rec.pid);
        say("Server stopped (PID: " + rp + ")");
        return true;
    }
    // Only the foreign kind prints a message; every kind that reaches this point has its pid file
    // removed by the next line.
    if (rec.kind == Recorded::foreign)
        say("Stale pid-file (PID " + rp + " is not an ANPR server) " + kDash + " clearing it.");
    remove_file(pid_file);

    // The server on the configured port.
    py::object port = default_config()["server"]["port"];
    // This fallback covers a server not recorded in the pid file. The owner of the configured port
    // is stopped only if that port answers as an ANPR server, and the pid file is not touched here
    // because it was already removed above.
    py::object owner = call("_find_pid_on_port", port);
    if (!truthy(owner)) {
        say("Server is not running");
        return false;
    }
    const long long pid = as_int(owner);
    const std::string p = std::to_string(pid);
    if (!truthy(call("_is_anpr_server", port))) {
        say("Port " + text(port) + " is in use by another application (PID " + p + ").");
        say("Refusing to kill a non-ANPR process.");
        say("(If you're sure, use: ov-anpr server stop --pid " + p + " --force)");
        return false;
    }
    if (stop_process(pid, port, force) != Stop::ended) return false;
    say("Server stopped (PID: " + p + ", found on port " + text(port) + ")");
    return true;
}

py::object restart_server(py::args args, py::kwargs kwargs) {
    // Positional arguments are rejected with the same wording a Python function would use.
    if (args.size())
        ov::bind::raise(PyExc_TypeError, "restart_server() takes 0 positional arguments but " +
                                             std::to_string(args.size()) + " were given");
    ConfigScope one_reading;
    call("stop_server");
    pause(1.0);
    // daemon=True is always passed to start_server, so a caller's own daemon keyword is rejected
    // as a duplicate.
    if (kwargs.contains("daemon"))
        ov::bind::raise(PyExc_TypeError,
                        "start_server() got multiple values for keyword argument 'daemon'");
    py::dict kw;
    kw["daemon"] = true;
    // Caller keywords are copied after daemon: restart_server(port=8081, threads=4) becomes
    // start_server(daemon=True, port=8081, threads=4).
    for (auto kv : kwargs) kw[kv.first] = kv.second;
    return attr("start_server")(**kw);
}

}  // namespace

// The underscore helpers are registered so that stop_server can reach them by name through call.
void register_stop(py::module_ &m) {
    m.def("stop_server", &stop_server, py::arg("force") = false,
          py::arg("target_port") = py::none(), py::arg("target_pid") = py::none(),
          py::arg("stop_all") = false,
          "Stops every server (stop_all), the one on a port, the process with a PID, or\n"
          "the current one (pid file, then the configured port). True when a server ended.");
    m.def("restart_server", &restart_server,
          "Stops the current server, pauses 1 s and starts a detached one with these\n"
          "keywords (host, port, threads, config_path).");
    m.def("_stop_by_port", &stop_by_port, py::arg("port"), py::arg("force") = false);
    m.def("_stop_by_pid", &stop_by_pid, py::arg("pid"), py::arg("force") = false);
    m.def("_stop_all_servers", &stop_all_servers, py::arg("force") = false);
}

}  // namespace ovd

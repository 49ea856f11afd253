// The seamless upgrade: install the new package while the old server serves,
// prove it on a temporary server on the next port, swap, verify.
#include "bind/pch.hpp"

#include <cstdio>
#include <sstream>

#include "bind/errors.hpp"
#include "bind/child.hpp"
#include "core/daemon_proc.hpp"
#include "core/text.hpp"
#include "orvane_anpr_server_daemon/daemon.hpp"

namespace ovd {
namespace {

namespace dp = ov::daemon_proc;

// Upgrades the installed package in five printed steps while the running server keeps serving.
// First pip installs the new version. Then a temporary server starts on port + 1 with the old
// server's --config and --threads, and it must report models_loaded before the old server is
// touched. The swap either hands the old server's listening sockets to a new server on the real
// port, when _take_listeners returns them, or stops the old server and starts again on the freed
// port. Step 5 checks the real port's health and version. Any failure before the old server is
// signalled leaves it serving.
const std::string kRule(60, '=');
const std::string kDash = "\xe2\x80\x94";
const std::string kUnchanged = "  Old server unchanged " + kDash + " no downtime.";

// `python -m pip ARGS...`, output captured, no time limit; Ctrl-C stops it.
dp::RunResult pip(const std::vector<std::string> &args) {
    // pip runs under the interpreter in sys.executable, so it installs into the environment this
    // process imports from. A spawn failure is raised through raise_os_error with its errno, and a
    // non-zero exit is left to the caller in status.
    std::vector<std::string> argv = {fs_path(attr("sys").attr("executable")), "-m", "pip"};
    argv.insert(argv.end(), args.begin(), args.end());
    dp::RunResult r = ov::bind::run_child(argv);
    if (!r.started) raise_os_error(r.spawn_errno, argv[0]);
    return r;
}

// Collects each installed distribution whose lowercased name starts with onnxruntime, then returns
// onnxruntime-gpu if present, else onnxruntime-directml if present, else None. Errors that
// pass_through_fatal lets by also give None.
py::object gpu_variant() {
    try {
        py::set names;
        py::object dists = py::module_::import("importlib.metadata").attr("distributions")();
        for (py::handle d : dists) {
            std::string name = ov::lower(text(d.attr("metadata")["Name"]));
            if (name.rfind("onnxruntime", 0) == 0) names.add(py::str(name));
        }
        for (const char *variant : {"onnxruntime-gpu", "onnxruntime-directml"})
            if (names.contains(variant)) return py::str(variant);
    } catch (py::error_already_set &e) {
        ov::bind::pass_through_fatal(e);
    }
    return py::none();
}

// importlib.reload re-executes the version module, so the value read after pip comes from the
// files now on disk, not from the copy get_installed_version already imported.
py::object version_on_disk() {
    try {
        py::object importlib = py::module_::import("importlib");
        py::object mod = importlib.attr("import_module")("orvane_anpr._version");
        return importlib.attr("reload")(mod).attr("__version__");
    } catch (py::error_already_set &e) {
        ov::bind::pass_through_fatal(e);
        return py::str("unknown");
    }
}

// The value of option `name` ("--config") on the running server's command
// line ("--name=V" or "--name V"), or nullopt.
std::optional<std::string> option_of(py::handle pid, const std::string &name) {
    // Scans the whole command line and keeps the last match: ['--threads', '2', '--threads=4']
    // gives '4'. A bare name at the end with no value after it is ignored. An empty final value
    // such as '--threads=' gives nullopt.
    auto id = int_or_none(pid);
    if (!id) return std::nullopt;
    auto args = dp::cmdline_of(*id);
    if (!args) return std::nullopt;
    std::optional<std::string> found;
    for (size_t i = 0; i < args->size(); ++i) {
        const std::string &a = (*args)[i];
        if (a.rfind(name + "=", 0) == 0) found = a.substr(name.size() + 1);
        else if (a == name && i + 1 < args->size()) found = (*args)[i + 1];
    }
    if (!found || found->empty()) return std::nullopt;
    return found;
}

// The configuration file the running server was started with (its --config
// argument, relative to its working directory), or None.
py::object config_of(py::handle pid) {
    auto found = option_of(pid, "--config");
    if (!found) return py::none();
    // option_of never returns an empty string, so the first character exists. A relative
    // 'conf/a.toml' with working directory /srv becomes '/srv/conf/a.toml'. If cwd_of cannot tell
    // the directory, the relative path is kept. The bytes are decoded with the file-system
    // encoding into a str.
    if ((*found)[0] != '/')
        if (auto cwd = dp::cwd_of(as_int(pid))) found = *cwd + "/" + *found;
    return py::reinterpret_steal<py::object>(PyUnicode_DecodeFSDefault(found->c_str()));
}

// The worker count the running server was started with (--threads), or None.
py::object threads_of(py::handle pid) {
    auto found = option_of(pid, "--threads");
    if (!found) return py::none();
    char *end = nullptr;
    long long n = std::strtoll(found->c_str(), &end, 10);
    // Trailing text and values below 1 are rejected: '4' gives 4, while '4x', '0' and '-2' give
    // None, and None is passed on to the new server's launch.
    if (!end || *end != '\0' || n < 1) return py::none();
    return py::int_(n);
}

std::string stderr_tail(const std::string &err) {
    std::string_view all = ov::strip(err);
    if (all.empty()) return "";
    std::vector<std::string> lines;
    std::istringstream in{std::string(all)};
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    std::string out;
    for (size_t i = lines.size() > 5 ? lines.size() - 5 : 0; i < lines.size(); ++i)
        out += "    " + lines[i] + "\n";
    return out;
}

void say_bytes(const std::string &text_bytes) {
    // end is empty because stderr_tail already ends every line with a newline.
    py::print(ov::bind::output_text(text_bytes), py::arg("end") = "");
}

// A None or non-string pip_args adds nothing. A string is split on whitespace by str.split, so
// '--pre --index-url X' adds three arguments.
std::vector<std::string> split_args(py::handle pip_args) {
    std::vector<std::string> out;
    if (pip_args.is_none() || !PyUnicode_Check(pip_args.ptr())) return out;
    for (py::handle piece : pip_args.attr("split")()) out.push_back(text(piece));
    return out;
}

bool upgrade_server(py::object host_arg, py::object port_arg, py::object pip_args) {
    ConfigScope one_reading;
    py::object installed = call("get_installed_version");
    py::object status = call("get_status");
    const bool was_running = truthy(status["running"]);
    py::object old_pid = status.attr("get")("pid");
    py::object server = default_config()["server"];
    // A host or port argument replaces the configured value only when it is truthy, so port 0 or
    // an empty host falls back to the configuration.
    py::object host = truthy(host_arg) ? host_arg : py::object(server["host"]);
    py::object port = truthy(port_arg) ? port_arg : py::object(server["port"]);
    // Uses Python addition on the port object: 8080 gives temp port 8081.
    py::object temp_port = port.attr("__add__")(1);

    say(kRule);
    say("  Orvane ANPR Server " + kDash + " Seamless Upgrade");
    say(kRule);
    say("  Installed version:  " + text(installed));
    if (was_running) {
        say("  Running version:    " + text(call("get_running_version")) + " (PID: " +
            text(old_pid) + ")");
        say("  Old server stays live during upgrade");
    } else {
        say("  Running version:    (not running)");
    }
    py::object variant = gpu_variant();
    if (!variant.is_none())
        say("  GPU backend:        " + text(variant) + " (will restore after upgrade)");

    // [1/5] the install, while the old server keeps serving.
    say("\n[1/5] Upgrading package (old server still serving)...");
    std::vector<std::string> install = {"install", "--upgrade", "orvane-anpr"};
    for (auto &piece : split_args(pip_args)) install.push_back(piece);
    dp::RunResult r = pip(install);
    // A failed install returns before any server is touched, and only the last lines of pip's
    // stderr are shown.
    if (r.status != 0) {
        say("  pip upgrade FAILED (exit code " + std::to_string(r.status) + ")");
        say_bytes(stderr_tail(r.err));
        say(kUnchanged);
        return false;
    }
    if (!variant.is_none()) {
        const std::string v = text(variant);
        say("  Restoring GPU backend (" + v + ")...");
        // Plain onnxruntime is removed and the detected variant is force-reinstalled. Only the
        // reinstall's exit status chooses the message, and the upgrade goes on either way.
        pip({"uninstall", "onnxruntime", "-y"});
        if (pip({"install", "--force-reinstall", v}).status == 0)
            say("  \xe2\x9c\x85 " + v + " restored");
        else
            say("  \xe2\x9a\xa0\xef\xb8\x8f  Failed to restore " + v + ". Run: ov-anpr gpu-setup cuda");
    }
    py::object new_version = version_on_disk();
    // Compares the Python objects, so 'unknown' on both sides also prints as already at the latest
    // version.
    if (new_version.equal(installed))
        say("  Already at latest version (" + text(new_version) + ")");
    else
        say("  Upgraded: " + text(installed) + " -> " + text(new_version));

    // With no server running, the package upgrade alone counts as success, and steps 2 to 4 print
    // as skipped.
    if (!was_running) {
        say("\n[2/5] Server was not running " + kDash + " skip seamless swap");
        say("[3/5] Skip");
        say("[4/5] Skip");
        say("[5/5] Package upgraded to " + text(new_version));
        say("  Start with: ov-anpr server start --daemon");
        say(kRule);
        return true;
    }

    // [2/5] the new version on the next port; the old server's configuration goes along.
    py::object config = config_of(old_pid);
    py::object threads = threads_of(old_pid);
    say("[2/5] Starting new server on temp port " + text(temp_port) + " (old still on " +
        text(port) + ")...");
    // A busy temp port stops the upgrade before anything is launched, because the health wait
    // there would probe whatever else listens on it. A temp_port that int_or_none cannot read
    // skips this check.
    if (auto tp = int_or_none(temp_port);
        tp && dp::port_state(text(host), static_cast<int>(*tp)) == dp::PortState::busy) {
        say("  Temp port " + text(temp_port) + " is already in use " + kDash +
            " cannot prove the new version there.");
        say(kUnchanged);
        return false;
    }
    // The temporary server is launched raw with the old server's config path and thread count,
    // each None where it could not be read. A None PID means the launch failed, and the old server
    // stays untouched.
    py::object temp_pid = call("_start_daemon_raw", host, temp_port, config, threads);
    if (temp_pid.is_none()) {
        say("  Failed to start new server on temp port.");
        say(kUnchanged);
        return false;
    }

    // [3/5] its models.
    // The wait ends early when the new server dies or serves on without models.
    say("[3/5] Waiting for new server to load models...");
    // Passing the pid lets _wait_for_health stop early on a startup fault of this child instead of
    // waiting the full 120 s.
    if (!truthy(call("_wait_for_health", host, temp_port, py::arg("timeout") = 120,
                     py::arg("pid") = temp_pid))) {
        // The fault is read again to tell the two failures apart. A dead process gets its log path
        // and last line printed and needs no kill. A process still running without models, or past
        // the timeout, is killed at the next step.
        std::optional<Launched> child;
        if (auto id = int_or_none(temp_pid)) child = raw_launch(*id);
        auto fault = child ? startup_fault(*child) : std::nullopt;
        if (fault && fault->kind == StartupFault::died) {
            say("  New server process died during startup. Check logs:");
            say("    " + child->log);
            if (fault->reason) say("    Last line: " + *fault->reason);
            say(kUnchanged);
            return false;
        }
        if (fault) say("  New server failed to load its models: " + *fault->reason);
        say("  New server failed health check. Killing it.");
        // The temporary server is killed so that it does not keep holding the temp port.
        call("_kill_pid", temp_pid);
        say(kUnchanged);
        return false;
    }
    say("  New server healthy! (version: " + text(call("_query_version", host, temp_port)) + ")");

    // [4/5] the swap. Where the old server's listening sockets can be taken
    // (Linux), the new server is given those very sockets: both accept from
    // the same queues until the new one answers, then the old one stops, and
    // no connection is refused or lost. Elsewhere the old one stops first,
    // and how long the port was closed is reported.
    say("[4/5] Swapping: kill old (PID " + text(old_pid) + "), restart new on port " + text(port) +
        "...");
    const std::string temp_note = "  New version still serving on temp port " + text(temp_port) +
                                  " (PID " + text(temp_pid) + ").";
    const std::string old_kept = "  The old server (PID " + text(old_pid) + ") did not stop.";
    // Shared only when the new server takes the old one's port.
    py::object shared = truthy(old_pid) && port.equal(status["port"])
                            ? call("_take_listeners", old_pid, port)
                            : py::object(py::none());
    const bool share = !shared.is_none();
    double closed_at = 0;
    if (share) {
        bool started = false;
        // The descriptors from _take_listeners are closed in this process on both the exception
        // path and the normal path, and only after _start_daemon has had them.
        try {
            started = truthy(call("_start_daemon", host, port, config, threads,
                                  py::arg("listen_fds") = shared));
        } catch (...) {
            call("_close_fds", shared);
            throw;
        }
        call("_close_fds", shared);
        if (!started) {
            say("  New server did not start on the shared port " + text(port) + ".");
            call("_kill_pid", temp_pid);
            say(kUnchanged);
            return false;
        }
        // The new server answers: the old one finishes what it has taken in.
        if (stop_process(as_int(old_pid), py::none(), false, /*unchecked=*/true, true) !=
            Stop::ended) {
            say(old_kept);
            say("  It still shares port " + text(port) + " with the new one; stop it with: "
                "ov-anpr server stop --pid " + text(old_pid));
            call("_kill_pid", temp_pid);
            say(kRule);
            return false;
        }
    } else {
        say("  Port " + text(port) + " closes until the new server listens.");
        // closed_at marks when the port starts to close; step 5 reports the time elapsed since
        // then, printed to one decimal, so 3.46 s prints as 3.5.
        closed_at = wall_now();
        if (truthy(old_pid) &&
            stop_process(as_int(old_pid), status["port"], false, false, true) != Stop::ended) {
            say(old_kept);
            call("_kill_pid", temp_pid);
            say("  It keeps port " + text(port) + "; the new version was not started there.");
            return false;
        }
        // The stopped server's pid file is removed before the new server starts on the same port.
        remove_file(call("get_pid_file"));
        // A failed start here leaves the temporary server running, and temp_note points to it so
        // the new version stays reachable.
        if (!truthy(call("_start_daemon", host, port, config, threads))) {
            say("  CRITICAL: Failed to start on real port after swap!");
            say(temp_note);
            say("  Try manually: ov-anpr server start --daemon");
            return false;
        }
    }

    // [5/5] the new server on the real port.
    say("[5/5] Verifying on port " + text(port) + "...");
    bool ok = true;
    // The temporary server is killed only after the real port is healthy. On a timeout it is left
    // running and its port is printed.
    if (truthy(call("_wait_for_health", host, port, py::arg("timeout") = 120))) {
        // Measured after the health wait returns, so the figure includes the new server's model
        // loading on the real port, not only the socket gap.
        const double closed_for = share ? 0 : wall_now() - closed_at;
        call("_kill_pid", temp_pid);
        py::object final_version = call("_query_version", host, port);
        say("  Server live! Version: " + text(final_version));
        // A version other than the one read from disk after pip makes the call return false, even
        // though the server is live.
        if (!final_version.equal(new_version)) {
            say("  Version mismatch (expected " + text(new_version) + ", got " +
                text(final_version) + ")");
            ok = false;
        } else if (share) {
            say("  Upgrade verified " + kDash + " zero downtime!");
        } else {
            char secs[32];
            std::snprintf(secs, sizeof secs, "%.1f", closed_for);
            say("  Upgrade verified " + kDash + " port " + text(port) + " was closed for " + secs +
                " s during the swap.");
        }
    } else {
        say("  Server not responding yet (may still be loading models).");
        say(temp_note);
        say("  Check: ov-anpr server status");
    }
    say(kRule);
    return ok;
}

}  // namespace

void register_upgrade(py::module_ &m) {
    m.def("upgrade_server", &upgrade_server, py::arg("host") = py::none(),
          py::arg("port") = py::none(), py::arg("pip_args") = py::none(),
          "Upgrades the installed package while the running server keeps serving: the new\n"
          "version is proved on the next port, then replaces the server on its port.");
}

}  // namespace ovd

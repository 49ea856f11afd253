// Starting servers: in this process under Uvicorn, or as a detached child
// that runs the server module, logs to logs/server.log and is waited for
// until its models are loaded.
#include "bind/pch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "core/daemon_proc.hpp"
#include "core/text.hpp"
#include "orvane_anpr_server_daemon/daemon.hpp"

namespace ovd {
namespace {

namespace dp = ov::daemon_proc;

constexpr long long kLogLimit = 10LL << 20;  // server.log moves to server.log.1 beyond this
const std::string kRule(60, '=');

bool uvicorn_missing() {
    try {
        py::module_::import("uvicorn");
        return false;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        say("Error: uvicorn not installed. Run: pip install uvicorn");
        return true;
    }
}

// ---------------------------------------------------------------- foreground

bool secret_key(py::handle key) {
    std::string k = ov::lower(text(key));
    for (const char *word : {"secret", "key", "token", "password"})
        if (k.find(word) != std::string::npos) return true;
    return false;
}

// The tree with every secret-looking value replaced by "***", at any depth.
py::object masked(py::handle value) {
    if (!PyDict_Check(value.ptr())) return py::reinterpret_borrow<py::object>(value);
    py::dict out;
    for (auto kv : py::reinterpret_borrow<py::dict>(value))
        out[kv.first] = secret_key(kv.first) ? py::object(py::str("***")) : masked(kv.second);
    return out;
}

bool start_foreground(py::object host, py::object port, py::object config) {
    if (uvicorn_missing()) return false;
    const std::string base = base_url(host, port);
    say(kRule);
    say("  Orvane ANPR Server");
    say(kRule);
    say("  Dashboard: " + base);
    say("  API Docs:  " + base + "/docs");
    say("  Threads:   " + text(config["server"]["threads"]));
    say(kRule);
    say("  Press Ctrl+C to stop\n");

    py::object environ = attr("os").attr("environ");
    environ["_ANPR_SERVER_CONFIG"] = py::module_::import("json").attr("dumps")(
        masked(config), py::arg("default") = py::module_::import("builtins").attr("str"),
        py::arg("ensure_ascii") = false);
    environ.attr("setdefault")("ORVANE_ANPR_STARTED_BY", "sdk-cli");

    py::object app =
        py::module_::import("orvane_anpr.orvane_anpr_server_app").attr("create_app")(config);
    py::module_::import("uvicorn").attr("run")(app, py::arg("host") = host, py::arg("port") = port,
                                                py::arg("log_level") = "warning",
                                                py::arg("access_log") = false);
    return true;
}

// ---------------------------------------------------------------- detached

struct Launched {
    long long pid = 0;
    py::object log_path;
};

// The listening socket made here and handed to the child: the port is held
// from before the child starts, and the child's own listener is the one
// that answers (the server module takes it from ORVANE_ANPR_LISTEN_FD).
struct Listener {
    int fd = -1;
    Listener() = default;
    explicit Listener(int f) : fd(f) {}
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;
    ~Listener() {
        if (fd >= 0) ::close(fd);
    }
};

void make_dirs(py::handle dir) {
    std::error_code ec;
    std::string p = fs_path(dir);
    std::filesystem::create_directories(p, ec);
    if (ec) raise_os_error(ec.value(), p);
}

std::vector<std::string> env_entries(py::handle env) {
    std::vector<std::string> out;
    py::object encode = py::module_::import("os").attr("fsencode");
    for (auto kv : py::reinterpret_borrow<py::dict>(env))
        out.push_back(encode(kv.first).cast<std::string>() + "=" +
                      encode(kv.second).cast<std::string>());
    return out;
}

// Spawns `python -u -m <server module> --host=H --port P [--config=C]` in a
// new session with its output appended to logs/server.log.
Launched launch(py::object host, py::object port, py::object config_path, int listen_fd = -1) {
    std::vector<std::string> argv = {fs_path(attr("sys").attr("executable")), "-u", "-m",
                                     text(attr("_SERVER_MODULE")),
                                     // "=" keeps a value starting with "-" from reading as an option
                                     "--host=" + text(host), "--port", text(port)};
    if (truthy(config_path)) argv.push_back("--config=" + fs_path(config_path));

    py::object dir = call("get_config_dir");
    py::object logs = dir.attr("__truediv__")("logs");
    make_dirs(dir);
    make_dirs(logs);
    Launched out;
    out.log_path = logs.attr("__truediv__")("server.log");
    std::vector<std::string> env = env_entries(call("_launcher_env"));
    for (auto it = env.begin(); it != env.end();)
        it = it->rfind("ORVANE_ANPR_LISTEN_FD=", 0) == 0 ? env.erase(it) : it + 1;
    if (listen_fd >= 0) env.push_back("ORVANE_ANPR_LISTEN_FD=3");

    const std::string log = fs_path(out.log_path);
    dp::rotate_when_full(log, kLogLimit);
    int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) raise_os_error(errno, log);
    try {
        out.pid = dp::spawn_detached(argv, env, fd, listen_fd);
    } catch (const dp::SpawnError &e) {
        ::close(fd);
        raise_os_error(e.err, argv[0]);
    }
    ::close(fd);
    return out;
}

void say_port_taken(py::handle host, py::handle port) {
    auto owner = int_or_none(call("_find_pid_on_port", port));
    say("Error: Port " + text(port) + " on " + text(host) + " is already in use" +
        (owner ? " (PID " + std::to_string(*owner) + ")" : "") + ".");
}

// The port must be free for the child to bind it.
bool port_taken(py::handle host, py::handle port) {
    auto p = int_or_none(port);
    if (!p || dp::port_state(text(host), static_cast<int>(*p)) != dp::PortState::busy)
        return false;
    say_port_taken(host, port);
    return true;
}

// The pid file is removed only while it still names `pid`: a concurrent
// start that won the port has written its own.
void forget_pid(long long pid) {
    py::object pid_file = call("get_pid_file");
    PidRead r = read_pid_file(pid_file);
    if (r.kind == PidRead::value && r.pid == pid) remove_file(pid_file);
}

// With `join` the listener shares the port of a running server of ours
// (the upgrade's swap); the pid file then names the new server once it is
// ready.
bool start_daemon(py::object host, py::object port, py::object config_path, bool join) {
    if (uvicorn_missing()) return false;
    Listener listener;
    if (auto p = int_or_none(port)) listener.fd = dp::open_listener(text(host), static_cast<int>(*p), join);
    if (join && listener.fd < 0) return false;
    if (listener.fd == -EADDRINUSE) {
        say_port_taken(host, port);
        return false;
    }
    // Any other failure: the child binds the address itself.
    if (listener.fd < 0 && port_taken(host, port)) return false;
    Launched child = launch(host, port, config_path, listener.fd);
    const long long pid = child.pid;
    const std::string log = text(child.log_path);
    if (!join) write_pid_file(call("get_pid_file"), pid);
    pause(2.0);
    if (dp::child_ended(static_cast<pid_t>(pid))) {
        forget_pid(pid);
        say("Error: Server failed to start. Check logs:");
        say("  " + log);
        return false;
    }
    say("Starting server (PID: " + std::to_string(pid) + ")...");
    say_open("  Loading models");

    const std::string base = base_url(host, port);
    const double deadline = wall_now() + 120.0;
    std::optional<py::object> report;
    std::optional<long long> owner;
    bool steered = false;
    while (wall_now() < deadline) {
        if (dp::child_ended(static_cast<pid_t>(pid))) {
            say("");
            say("Error: Server process died during startup. Check logs:");
            say("  " + log);
            forget_pid(pid);
            return false;
        }
        // Ready only when the answer comes from the child or a process of its
        // own: with the handed-over socket, once it listens (the address is
        // ours alone; a shared one listens once the child is ready); without
        // it, when the port's owner is the child or below it.
        const bool own_listening = listener.fd >= 0 && dp::is_listening(listener.fd);
        // Sharing the port with the server being replaced: once the child
        // listens, every new connection goes to it (so the answer below is its
        // own, and the old server can stop once its queue is empty).
        if (join && own_listening && !steered) steered = dp::steer_to_second(listener.fd);
        auto body = (listener.fd < 0 || own_listening) ? health_get(base + "/api/health", 3000)
                                                       : std::nullopt;
        if (body && is_dict(*body)) {
            auto loaded = dict_get(*body, "models_loaded");
            if (loaded && truthy(*loaded)) {
                if (dp::child_ended(static_cast<pid_t>(pid))) continue;
                owner = int_or_none(call("_find_pid_on_port", port));
                if (own_listening || !owner || *owner == pid || dp::is_descendant(*owner, pid)) {
                    report = body;
                    break;
                }
            }
        }
        say_open(".");
        pause(2.0);
    }
    if (!report && join) {
        // The server being replaced keeps the port alone.
        say("");
        say("  Timeout waiting for models.");
        call("_kill_pid", pid);
        return false;
    }
    if (!report) {
        say("");
        say("  Timeout waiting for models (server may still be loading).");
        say("  Check: ov-anpr server status");
        say("  Logs:  " + log);
        return true;
    }
    // Written again: a concurrent start that lost the port may have replaced it.
    // With the handed-over socket, a launcher that does not exec holds it too:
    // the server is the deepest process holding it.
    if (listener.fd >= 0) {
        if (auto deepest = dp::deepest_holder(listener.fd, pid)) owner = *deepest;
    }
    const bool below = owner && *owner != pid && dp::is_descendant(*owner, pid);
    write_pid_file(call("get_pid_file"), below ? *owner : pid);
    auto mmc = dict_get(*report, "mmc_available");
    if (!mmc) mmc = dict_get(*report, "mmc_enabled");
    say(std::string(" done!") + (mmc && truthy(*mmc) ? " \xc2\xb7 MMC On" : ""));
    say("  Dashboard: " + base);
    say("  API Docs:  " + base + "/docs");
    say("  Logs:      " + log);
    return true;
}

py::object start_daemon_raw(py::object host, py::object port, py::object config_path) {
    Launched child = launch(host, port, config_path);
    pause(2.0);
    if (dp::child_ended(static_cast<pid_t>(child.pid))) return py::none();
    return py::int_(child.pid);
}

// Whether a new server could listen on host:port beside the one there now
// (both sharing the port; Linux only).
bool can_share_port(py::object host, py::object port) {
#ifdef __linux__
    auto p = int_or_none(port);
    if (!p) return false;
    Listener probe(dp::open_listener(text(host), static_cast<int>(*p), true));
    return probe.fd >= 0;
#else
    (void)host;
    (void)port;
    return false;
#endif
}

// ---------------------------------------------------------------- entry

bool start_server(py::object host, py::object port, py::object daemon, py::object threads,
                  py::object config_path) {
    py::object config = truthy(config_path) ? call("load_config", attr("Path")(config_path))
                                            : call("load_config", py::none());
    py::object server = config["server"];
    if (truthy(host)) server["host"] = host;
    if (truthy(port)) server["port"] = port;
    if (truthy(threads)) server["threads"] = threads;
    py::object eff_host = server["host"], eff_port = server["port"];

    py::object status = call("get_status");
    if (truthy(status["running"])) {
        say("Server already running (PID: " + text(status["pid"]) + ")");
        say("URL: " + base_url(eff_host, eff_port));
        return false;
    }
    if (truthy(daemon)) return truthy(call("_start_daemon", eff_host, eff_port, config_path));
    // The server saves configuration changes into the file it was started with.
    py::module_::import("orvane_anpr.orvane_anpr_server_app").attr("_config_path") =
        truthy(config_path) ? attr("Path")(config_path) : py::none();
    return truthy(call("_start_foreground", eff_host, eff_port, config));
}

}  // namespace

void register_launch(py::module_ &m) {
    m.def("start_server", &start_server, py::arg("host") = py::none(),
          py::arg("port") = py::none(), py::arg("daemon") = false,
          py::arg("threads") = py::none(), py::arg("config_path") = py::none(),
          "Starts a server with the loaded configuration and these overrides: in this\n"
          "process, or detached with daemon=True. Refused while the configured server runs.");
    m.def("_start_foreground", &start_foreground, py::arg("host"), py::arg("port"),
          py::arg("config"), py::pos_only());
    m.def("_start_daemon", &start_daemon, py::arg("host"), py::arg("port"),
          py::arg("config_path") = py::none(), py::arg("join") = false,
          "Launches a detached server, records its PID and waits up to 120 s for its models.\n"
          "join=True shares the port with the running server (Linux): False at once when\n"
          "that cannot be done.");
    m.def("_can_share_port", &can_share_port, py::arg("host"), py::arg("port"),
          "Whether a new server could listen on host:port beside the running one.");
    m.def("_start_daemon_raw", &start_daemon_raw, py::arg("host"), py::arg("port"),
          py::arg("config_path") = py::none(),
          "Launches a detached server without pid file or wait: its PID when it is alive\n"
          "2 s later, else None.");
}

}  // namespace ovd

// Starting servers: in this process under Uvicorn, or as a detached child
// that runs the server module, logs to logs/server.log and is waited for
// until its models are loaded.
#include "bind/pch.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>

#include <filesystem>

#include "bind/masked.hpp"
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

dp::Listeners listen_or_say(py::handle host, py::handle port);

bool secret_key(py::handle key) {
    std::string k = ov::lower(text(key));
    for (const char *word : {"secret", "key", "token", "password"})
        if (k.find(word) != std::string::npos) return true;
    return false;
}

bool start_foreground(py::object host, py::object port, py::object config) {
    if (uvicorn_missing()) return false;
    // The address is tried before the models load: a taken port or an
    // address of another machine fails here, not after "Server ready".
    if (!listen_or_say(host, port).ok()) return false;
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
        ov::bind::masked(config, secret_key), py::arg("default") = py::module_::import("builtins").attr("str"),
        py::arg("ensure_ascii") = false);
    environ.attr("setdefault")("ORVANE_ANPR_STARTED_BY", "sdk-cli");

    py::module_ server_app = py::module_::import("orvane_anpr.orvane_anpr_server_app");
    // This process becomes the server: its allocator's arenas capped before
    // the server's threads start, as the launch module does.
    server_app.attr("_cap_malloc_arenas")();
    py::object app = server_app.attr("create_app")(config);
    py::module_::import("uvicorn").attr("run")(app, py::arg("host") = host, py::arg("port") = port,
                                                py::arg("log_level") = "warning",
                                                py::arg("access_log") = false,
                                                py::arg("limit_concurrency") =
                                                    server_app.attr("_connection_limit")());
    return true;
}

// ---------------------------------------------------------------- detached

// Held by a start from its look at the running server until the pid file
// names the new child, so that a second start sees the first (the
// configuration directory is locked; another process waits for it).
class StartLock {
public:
    void acquire(const std::string &dir) {
        release();
        int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) raise_os_error(errno, dir);
        int rc;
        {
            py::gil_scoped_release nogil;
            do {
                rc = ::flock(fd, LOCK_EX);
            } while (rc != 0 && errno == EINTR);
        }
        if (rc != 0) {
            int err = errno;
            ::close(fd);
            raise_os_error(err, dir);
        }
        fd_ = fd;
    }
    void release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

StartLock g_start_lock;

struct StartLockScope {
    ~StartLockScope() { g_start_lock.release(); }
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

long long file_size(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

// Spawns `python -u -m <server module> --host=H --port P [--threads N]
// [--config=C]` in a new session with its output appended to
// logs/server.log; `fds` become its descriptors 3, 4, ... (the listening
// sockets the server module takes from ORVANE_ANPR_LISTEN_FD).
Launched launch(py::object host, py::object port, py::object config_path, py::object threads,
                const std::vector<int> &fds) {
    std::vector<std::string> argv = {fs_path(attr("sys").attr("executable")), "-u", "-m",
                                     text(attr("_SERVER_MODULE")),
                                     // "=" keeps a value starting with "-" from reading as an option
                                     "--host=" + text(host), "--port", text(port)};
    if (truthy(threads)) {
        argv.push_back("--threads");
        argv.push_back(text(threads));
    }
    if (truthy(config_path)) argv.push_back("--config=" + fs_path(config_path));

    py::object dir = call("get_config_dir");
    py::object logs = dir.attr("__truediv__")("logs");
    make_dirs(dir);
    make_dirs(logs);
    Launched out;
    out.url = base_url(host, port);
    py::object log_path = logs.attr("__truediv__")("server.log");
    out.log = text(log_path);
    out.log_bytes = fs_path(log_path);
    std::vector<std::string> env = env_entries(call("_launcher_env"));
    for (auto it = env.begin(); it != env.end();)
        it = it->rfind("ORVANE_ANPR_LISTEN_FD=", 0) == 0 ? env.erase(it) : it + 1;
    if (!fds.empty()) {
        std::string numbers;
        for (size_t i = 0; i < fds.size(); ++i)
            numbers += (i ? "," : "") + std::to_string(3 + i);
        env.push_back("ORVANE_ANPR_LISTEN_FD=" + numbers);
    }

    const std::string &log = out.log_bytes;
    dp::rotate_when_full(log, kLogLimit);
    int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) raise_os_error(errno, log);
    out.log_from = file_size(log);
    // The system clock, as the child's log entries are dated.
    out.launched_at = std::chrono::duration<double>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    try {
        out.pid = dp::spawn_detached(argv, env, fd, fds);
    } catch (const dp::SpawnError &e) {
        ::close(fd);
        raise_os_error(e.err, argv[0]);
    }
    // Kept: it shares its offset with the child's output.
    out.output = std::shared_ptr<const int>(new int(fd), [](const int *p) {
        ::close(*p);
        delete p;
    });
    return out;
}

// Where the child's last write to the log ended (appending moves the offset
// it shares with this process's handle), or -1.
long long output_end(const Launched &child) {
    if (!child.output) return -1;
    return static_cast<long long>(::lseek(*child.output, 0, SEEK_CUR));
}

// The reason after `marker` on the last line of the log (from `from` on)
// that holds it, or nullopt.
std::optional<std::string> log_reason(const std::string &log, long long from,
                                      const std::string &marker) {
    std::ifstream f(log, std::ios::binary);
    if (!f) return std::nullopt;
    f.seekg(from);
    std::optional<std::string> found;
    std::string line;
    while (std::getline(f, line)) {
        auto at = line.find(marker);
        if (at == std::string::npos) continue;
        std::string rest(ov::strip(line.substr(at + marker.size())));
        found = rest;
    }
    return found;
}

// The last line the child wrote to the log, when it wrote any: the last one
// that ends where its last write ended (other servers may have written since).
std::optional<std::string> last_log_line(const Launched &child) {
    const long long until = output_end(child);
    if (until <= child.log_from) return std::nullopt;
    std::ifstream f(child.log_bytes, std::ios::binary);
    if (!f) return std::nullopt;
    f.seekg(child.log_from);
    std::string written(static_cast<size_t>(until - child.log_from), '\0');
    f.read(written.data(), static_cast<std::streamsize>(written.size()));
    written.resize(static_cast<size_t>(f.gcount()));
    std::optional<std::string> last;
    std::istringstream lines(written);
    std::string line;
    while (std::getline(lines, line)) {
        std::string t(ov::strip(line));
        if (!t.empty()) last = t;
    }
    return last;
}

const std::string kModelsFailed = "Failed to load models: ";

// Seconds since the epoch of a log entry's local "YYYY-MM-DDTHH:MM:SS[.ffffff]".
std::optional<double> entry_time(py::handle stamp) {
    if (!PyUnicode_Check(stamp.ptr())) return std::nullopt;
    const std::string t = text(stamp);
    std::tm tm{};
    int n = 0;
    if (std::sscanf(t.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon,
                    &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &n) != 6)
        return std::nullopt;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    tm.tm_isdst = -1;
    const std::time_t secs = std::mktime(&tm);
    if (secs == static_cast<std::time_t>(-1)) return std::nullopt;
    double fraction = 0;
    if (t.size() > static_cast<size_t>(n) + 1 && t[n] == '.')
        fraction = std::strtod(t.c_str() + n, nullptr);
    return static_cast<double>(secs) + fraction;
}

// What the child's own log (GET /api/logs at its address) holds after
// "Failed to load models: " in its last such entry, or nullopt. A shared
// address may answer from the server being replaced: there an answer counts
// only with a "Server ready on " entry logged after the launch, which the
// child alone has.
std::optional<std::string> own_models_failure(const Launched &child) {
    auto body = health_get(child.url + "/api/logs?limit=500", 3000);
    if (!body || !PyList_Check(body->ptr())) return std::nullopt;
    std::optional<std::string> reason;
    bool ready_since_launch = false;
    for (py::handle entry : *body) {
        if (!is_dict(entry)) continue;
        auto message = dict_get(entry, "message");
        if (!message || !PyUnicode_Check(message->ptr())) continue;
        const std::string m = text(*message);
        if (m.rfind(kModelsFailed, 0) == 0) {
            reason = std::string(ov::strip(m.substr(kModelsFailed.size())));
        } else if (m.rfind("Server ready on ", 0) == 0) {
            auto stamp = dict_get(entry, "full_timestamp");
            auto at = stamp ? entry_time(*stamp) : std::nullopt;
            ready_since_launch = ready_since_launch || (at && *at >= child.launched_at);
        }
    }
    if (child.shared && !ready_since_launch) return std::nullopt;
    return reason;
}

void say_port_taken(py::handle host, py::handle port) {
    auto owner = int_or_none(call("_find_pid_on_port", port));
    say("Error: Port " + text(port) + " on " + text(host) + " is already in use" +
        (owner ? " (PID " + std::to_string(*owner) + ")" : "") + ".");
}

// A port a server can listen on: an integer from 1 to 65535.
bool port_refused(py::handle port) {
    auto p = int_or_none(port);
    if (p && !PyBool_Check(port.ptr()) && *p >= 1 && *p <= 65535) return false;
    say("Error: Invalid port " + text(port) + ": a port is a number from 1 to 65535.");
    return true;
}

// Opens the server's listening sockets, or says why it cannot.
dp::Listeners listen_or_say(py::handle host, py::handle port) {
    if (port_refused(port)) return dp::Listeners();
    dp::Listeners l = dp::open_listeners(text(host), static_cast<int>(*int_or_none(port)));
    if (l.ok()) return l;
    if (l.err == EADDRINUSE) say_port_taken(host, port);
    else say("Error: Cannot listen on " + l.address + ": " + l.reason + ".");
    return l;
}

// The pid file is removed only while it still names `pid`: a concurrent
// start that won the port has written its own.
void forget_pid(long long pid) {
    py::object pid_file = call("get_pid_file");
    PidRead r = read_pid_file(pid_file);
    if (r.kind == PidRead::value && r.pid == pid) remove_file(pid_file);
}

std::vector<int> fd_list(py::handle fds) {
    std::vector<int> out;
    if (fds.is_none()) return out;
    for (py::handle fd : fds) out.push_back(static_cast<int>(as_int(fd)));
    return out;
}

// `listen_fds`: listening sockets the server shares with the one it replaces
// (the upgrade's swap; the caller keeps them). The new server is ready once
// an answer comes from it, not from the old one: its uptime is shorter than
// the time since the launch. The pid file then names it.
bool start_daemon(py::object host, py::object port, py::object config_path, py::object threads,
                  py::object listen_fds) {
    if (uvicorn_missing()) return false;
    const bool shared = !listen_fds.is_none();
    if (shared && port_refused(port)) return false;
    dp::Listeners own;
    std::vector<int> fds = fd_list(listen_fds);
    if (!shared) {
        own = listen_or_say(host, port);
        if (!own.ok()) return false;
        fds = own.fds;
    }
    Launched child = launch(host, port, config_path, threads, fds);
    child.shared = shared;
    const double launched_at = wall_now();
    const long long pid = child.pid;
    const std::string &log = child.log;
    if (!shared) {
        try {
            write_pid_file(call("get_pid_file"), pid);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_OSError)) throw;
            // A server that cannot be recorded is not left running unseen.
            stop_process(pid, py::none(), false, /*unchecked=*/true);
            throw;
        }
    }
    g_start_lock.release();
    pause(2.0);
    if (dp::child_ended(static_cast<pid_t>(pid))) {
        forget_pid(pid);
        say("Error: Server failed to start. Check logs:");
        say("  " + log);
        if (auto last = last_log_line(child)) say("  Last line: " + *last);
        return false;
    }
    say("Starting server (PID: " + std::to_string(pid) + ")...");
    say_open("  Loading models");

    const std::string base = base_url(host, port);
    const double deadline = wall_now() + 120.0;
    std::optional<py::object> report;
    while (wall_now() < deadline) {
        if (auto fault = startup_fault(child)) {
            say("");
            if (fault->kind == StartupFault::died) {
                say("Error: Server process died during startup. Check logs:");
                say("  " + log);
                if (fault->reason) say("  Last line: " + *fault->reason);
                forget_pid(pid);
                return false;
            }
            // A server whose models failed to load serves without them: it is
            // stopped, and the reason is the one it logged.
            say("Error: Server failed to load its models: " + *fault->reason);
            stop_process(pid, py::none(), false, /*unchecked=*/true);
            forget_pid(pid);
            say("  The server was stopped. Logs: " + log);
            return false;
        }
        // The sockets are this server's alone (or, shared, the answer is told
        // apart by its uptime), so an answer is the child's own.
        auto body = health_get(base + "/api/health", 3000);
        if (body && is_dict(*body)) {
            auto loaded = dict_get(*body, "models_loaded");
            bool mine = true;
            if (shared) {
                auto up = dict_get(*body, "uptime");
                mine = up && PyNumber_Check(up->ptr()) && !PyBool_Check(up->ptr()) &&
                       py::float_(*up).cast<double>() < wall_now() - launched_at + 0.5;
            }
            if (loaded && truthy(*loaded) && mine) {
                if (dp::child_ended(static_cast<pid_t>(pid))) continue;
                report = body;
                break;
            }
        }
        say_open(".");
        pause(shared ? 0.5 : 2.0);
    }
    if (!report && shared) {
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
    // A launcher that does not exec holds the sockets too: the server is the
    // deepest process holding them.
    std::optional<long long> owner;
    if (!fds.empty()) owner = dp::deepest_holder(fds.front(), pid);
    const bool below = owner && *owner != pid && dp::is_descendant(*owner, pid);
    // Written again: the pid file names the server itself.
    write_pid_file(call("get_pid_file"), below ? *owner : pid);
    auto mmc = dict_get(*report, "mmc_available");
    if (!mmc) mmc = dict_get(*report, "mmc_enabled");
    say(std::string(" done!") + (mmc && truthy(*mmc) ? " \xc2\xb7 MMC On" : ""));
    say("  Dashboard: " + base);
    say("  API Docs:  " + base + "/docs");
    say("  Logs:      " + log);
    return true;
}

// The launches of start_daemon_raw, by PID (raw_launch).
std::map<long long, Launched> g_raw_launches;

py::object start_daemon_raw(py::object host, py::object port, py::object config_path,
                            py::object threads) {
    auto p = int_or_none(port);
    if (!p || *p < 1 || *p > 65535) return py::none();
    dp::Listeners own = dp::open_listeners(text(host), static_cast<int>(*p));
    if (!own.ok()) return py::none();
    Launched child = launch(host, port, config_path, threads, own.fds);
    g_raw_launches[child.pid] = child;
    pause(2.0);
    if (dp::child_ended(static_cast<pid_t>(child.pid))) return py::none();
    return py::int_(child.pid);
}

// The listening sockets of the server `pid` on `port`, taken into this
// process to hand to the server that replaces it: a list of descriptors the
// caller closes, or None when they cannot be taken (why is printed).
py::object take_listeners(py::object pid, py::object port) {
    auto id = int_or_none(pid);
    auto p = int_or_none(port);
    if (!id || !p) return py::none();
    dp::Listeners taken = dp::take_listeners(*id, static_cast<int>(*p));
    if (!taken.ok()) {
        say("  Cannot take over the listening socket of PID " + std::to_string(*id) + ": " +
            taken.reason + ".");
        return py::none();
    }
    py::list out;
    for (int fd : taken.fds) out.append(fd);
    taken.fds.clear();
    return out;
}

void close_fds(py::object fds) {
    for (int fd : fd_list(fds)) ::close(fd);
}

// The sockets of a server run by hand (the server module) on every address
// of host:port, bound, and listening with `listen`: descriptors, or OSError
// with the reason.
py::list listen_sockets(py::object host, py::object port, bool listen) {
    auto p = int_or_none(port);
    dp::Listeners l = dp::open_listeners(text(host), p ? static_cast<int>(*p) : 0, listen);
    if (!l.ok()) {
        errno = l.err;
        const std::string msg = "Cannot listen on " + l.address + ": " + l.reason;
        PyErr_SetObject(PyExc_OSError,
                        py::make_tuple(l.err, py::str(msg)).ptr());
        throw py::error_already_set();
    }
    py::list out;
    for (int fd : l.fds) out.append(fd);
    l.fds.clear();
    return out;
}

// ---------------------------------------------------------------- entry

// A pid-file server that runs but does not answer (loading, or stopped).
bool refused_for_recorded(py::handle host) {
    Recorded rec = recorded_server(host);
    if (rec.kind != Recorded::starting && rec.kind != Recorded::stopped) return false;
    say("Server already running (PID: " + std::to_string(rec.pid) + ")");
    say("URL: " + rec.url);
    return true;
}

bool start_server(py::object host, py::object port, py::object daemon, py::object threads,
                  py::object config_path) {
    std::optional<ConfigScope> one_reading(std::in_place);
    py::object config =
        truthy(config_path) ? call("load_config", attr("Path")(config_path)) : default_config();
    py::object server = config["server"];
    if (truthy(host)) server["host"] = host;
    if (truthy(port)) server["port"] = port;
    if (truthy(threads)) server["threads"] = threads;
    py::object eff_host = server["host"], eff_port = server["port"];
    if (port_refused(eff_port)) return false;

    StartLockScope unlock;
    if (truthy(daemon)) {
        py::object dir = call("get_config_dir");
        make_dirs(dir);
        g_start_lock.acquire(fs_path(dir));
    }
    py::object status = call("get_status");
    if (truthy(status["running"])) {
        say("Server already running (PID: " + text(status["pid"]) + ")");
        say("URL: " + text(status["url"]));
        return false;
    }
    if (truthy(daemon)) {
        if (refused_for_recorded(py::object(default_config()["server"]["host"]))) return false;
        one_reading.reset();
        return truthy(call("_start_daemon", eff_host, eff_port, config_path,
                           py::arg("threads") = truthy(threads) ? threads : py::none()));
    }
    one_reading.reset();
    // The server saves configuration changes into the file it was started with.
    py::module_::import("orvane_anpr.orvane_anpr_server_app").attr("_config_path") =
        truthy(config_path) ? attr("Path")(config_path) : py::none();
    return truthy(call("_start_foreground", eff_host, eff_port, config));
}

}  // namespace

std::optional<StartupFault> startup_fault(const Launched &child) {
    if (dp::child_ended(static_cast<pid_t>(child.pid)))
        return StartupFault{StartupFault::died, last_log_line(child)};
    // Other servers write the same log: a failure line there is the child's
    // only when its own log holds one.
    if (log_reason(child.log_bytes, child.log_from, kModelsFailed))
        if (auto reason = own_models_failure(child))
            return StartupFault{StartupFault::no_models, reason};
    return std::nullopt;
}

std::optional<Launched> raw_launch(long long pid) {
    auto it = g_raw_launches.find(pid);
    if (it == g_raw_launches.end()) return std::nullopt;
    return it->second;
}

void register_launch(py::module_ &m) {
    m.def("start_server", &start_server, py::arg("host") = py::none(),
          py::arg("port") = py::none(), py::arg("daemon") = false,
          py::arg("threads") = py::none(), py::arg("config_path") = py::none(),
          "Starts a server with the loaded configuration and these overrides: in this\n"
          "process, or detached with daemon=True. Refused while the configured server runs.");
    m.def("_start_foreground", &start_foreground, py::arg("host"), py::arg("port"),
          py::arg("config"), py::pos_only());
    m.def("_start_daemon", &start_daemon, py::arg("host"), py::arg("port"),
          py::arg("config_path") = py::none(), py::arg("threads") = py::none(),
          py::arg("listen_fds") = py::none(),
          "Launches a detached server, records its PID and waits up to 120 s for its models.\n"
          "threads: its worker count. listen_fds: listening sockets it shares with the\n"
          "server it replaces (the caller keeps them).");
    m.def("_start_daemon_raw", &start_daemon_raw, py::arg("host"), py::arg("port"),
          py::arg("config_path") = py::none(), py::arg("threads") = py::none(),
          "Launches a detached server without pid file or wait: its PID when it is alive\n"
          "2 s later, else None.");
    m.def("_take_listeners", &take_listeners, py::arg("pid"), py::arg("port"),
          "The listening sockets of server `pid` on `port`, taken into this process (Linux):\n"
          "descriptors to hand to its successor, or None (the reason is printed).");
    m.def("_close_fds", &close_fds, py::arg("fds"));
    m.def("_listen_sockets", &listen_sockets, py::arg("host"), py::arg("port"),
          py::arg("listen") = true,
          "Sockets bound on every address of host:port (listening unless listen=False),\n"
          "as descriptors; OSError with the reason when one cannot be bound.");
}

}  // namespace ovd

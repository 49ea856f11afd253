// cmd_server: the `server` command. It binds the process manager and the
// configuration directory at every call, then runs one action: the
// lifecycle actions hand over to the process manager, `status` and `list`
// report on servers, `logs` shows the log (server_logs.cpp) and the actions
// that talk to a running server have handlers of their own
// (server_actions.cpp).
#include "bind/pch.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "bind/errors.hpp"
#include "core/daemon_proc.hpp"
#include "orvane_anpr_cli/server.hpp"

namespace ov::cli::server {
namespace {

using namespace pybind11::literals;

// What the actions use of the process manager and the configuration.
struct Manager {
    py::object start_server, stop_server, restart_server, get_status, upgrade_server,
        get_installed_version, find_all_servers, print_server_table, get_config_dir;
};

std::optional<Manager> bind_manager() {
    const char *const daemon = "orvane_anpr.orvane_anpr_server_daemon";
    try {
        Manager m;
        m.start_server = import_name(daemon, "start_server");
        m.stop_server = import_name(daemon, "stop_server");
        m.restart_server = import_name(daemon, "restart_server");
        m.get_status = import_name(daemon, "get_status");
        m.upgrade_server = import_name(daemon, "upgrade_server");
        m.get_installed_version = import_name(daemon, "get_installed_version");
        m.find_all_servers = import_name(daemon, "find_all_servers");
        m.print_server_table = import_name(daemon, "_print_server_table");
        m.get_config_dir = import_name("orvane_anpr.orvane_anpr_server_config", "get_config_dir");
        return m;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        say("Error: Server dependencies not installed: " + bind::error_text(e));
        say("Install with: pip install orvane-anpr");
        return std::nullopt;
    }
}

// A --host of digits only (blanks around allowed) is a port typed in the
// wrong place.
bool host_is_a_port(py::handle host) {
    if (host.is_none()) return false;
    std::string t = text(host);
    const char *blanks = " \t\n\r\v\f";
    auto first = t.find_first_not_of(blanks);
    if (first == std::string::npos) return false;
    t = t.substr(first, t.find_last_not_of(blanks) - first + 1);
    return t.find_first_not_of("0123456789") == std::string::npos;
}

std::string quoted(py::handle host) { return text(py::repr(host)); }

// The process manager answers False when it did not do what was asked; None
// (a manager that reports nothing) counts as done.
int failed_if_false(py::handle done) { return done.ptr() == Py_False ? 1 : 0; }

// ------------------------------------------------------------ lifecycle

int start(py::object args, const Manager &m) {
    py::object host = args.attr("host");
    if (host_is_a_port(host)) {
        say("\n\u2717 Invalid --host value: " + quoted(host));
        say("   '" + text(host) + "' looks like a port number, not a hostname.");
        say("   Did you mean: ov-anpr server start --port " + text(host) + " ?");
        say("   Valid --host examples: 127.0.0.1, localhost, 0.0.0.0, 192.168.1.10");
        return 1;
    }
    // A configuration file that is named must be there.
    py::object config = args.attr("config");
    if (truthy(config)) {
        const std::string fs = to_fs(config);
        struct stat st {};
        const bool there = ::stat(fs.c_str(), &st) == 0;
        if (!there || !S_ISREG(st.st_mode)) {
            say(py::str("Error: cannot read --config {}: {}")
                    .format(config, there ? "not a file" : std::strerror(errno)));
            return 1;
        }
    }
    return failed_if_false(m.start_server(
        "host"_a = host, "port"_a = args.attr("port"), "daemon"_a = args.attr("daemon"),
        "threads"_a = args.attr("threads"), "config_path"_a = args.attr("config")));
}

int stop(py::object args, const Manager &m) {
    return failed_if_false(m.stop_server("force"_a = args.attr("force"),
                  "target_port"_a = getattr_or(args, "target_port", py::none()),
                  "target_pid"_a = getattr_or(args, "target_pid", py::none()),
                  "stop_all"_a = getattr_or(args, "stop_all", py::bool_(false))));
}

bool refuse_host(py::handle host) {
    if (!host_is_a_port(host)) return false;
    say("\n\u2717 Invalid --host: " + quoted(host) + ". Did you mean --port " + text(host) + "?");
    return true;
}

int restart(py::object args, const Manager &m) {
    py::object host = args.attr("host");
    if (refuse_host(host)) return 1;
    return failed_if_false(m.restart_server("host"_a = host, "port"_a = args.attr("port"),
                                            "threads"_a = args.attr("threads")));
}

int upgrade(py::object args, const Manager &m) {
    py::object host = getattr_or(args, "host", py::none());
    if (refuse_host(host)) return 1;
    return failed_if_false(
        m.upgrade_server("host"_a = host, "port"_a = getattr_or(args, "port", py::none()),
                         "pip_args"_a = getattr_or(args, "pip_args", py::none())));
}

// ------------------------------------------------------------ reports

constexpr double kStatusTimeout = 5;

py::object get_json(const std::string &url) {
    Call call;
    call.url = url;
    call.timeout = kStatusTimeout;
    return exchange(call);
}

// The vehicle-attribute line of `status`: the day's counts when the server
// has them.
std::string quota_line(const std::string &url) {
    const std::string unknown = "  MMC:      Available (quota unknown)";
    std::string line = unknown;
    auto failed = bind::catch_ordinary([&] {
        py::object q = get_json(url + "/api/mmc/status");
        if (!PyDict_Check(q.ptr()) || !py::reinterpret_borrow<py::dict>(q).contains("mmc_calls_today"))
            return;
        py::int_ zero(0);
        line = "  MMC:      Available (" + text(q["mmc_calls_today"]) + "/" +
               text(field(q, "mmc_daily_limit", zero)) + " today, " +
               text(field(q, "mmc_remaining", zero)) + " remaining)";
    });
    return failed ? unknown : line;
}

// What the configured server says about itself; any failure ends it quietly.
void live_report(const std::string &url, const Manager &m) {
    py::object h = get_json(url + "/api/health?detailed=true");
    py::str unknown("?");
    py::int_ zero(0);
    auto get = [&](const char *key, py::handle fallback) { return field(h, key, fallback); };
    py::object version = get("version", unknown);
    say("  Version:  " + text(version));
    say("  Detector: " + text(get("detector_version", unknown)) + " (" +
        text(get("sdk_version", unknown)) + ")");
    say("  OCR:      " + text(get("ocr_version", unknown)));
    say("  Region:   " + text(get("region", unknown)));
    say("  Threads:  " + text(get("threads", unknown)));
    say("  Requests: " + text(get("requests_served", zero)));
    say("  Errors:   " + text(get("errors", zero)));
    say("  Uptime:   " + uptime_text(get("uptime", zero)));

    py::object hc = get("health_check", py::dict());
    if (truthy(hc)) {
        bool healthy = truthy(entry_field(hc, "health check", "healthy", py::bool_(false)));
        say(std::string("  Health:   ") + (healthy ? "OK" : "UNHEALTHY"));
        py::object memory = entry_field(hc, "health check", "memory_mb", zero);
        if (truthy(memory)) say("  Memory:   " + fmt(memory, ".0f") + " MB");
    }

    py::object mmc = get("mmc_available", get("mmc_enabled", py::bool_(false)));
    say(truthy(mmc) ? quota_line(url) : "  MMC:      Unavailable");

    py::object installed = m.get_installed_version();
    if (version.not_equal(unknown) && installed.not_equal(py::str("unknown")) &&
        version.not_equal(installed)) {
        say("");
        say("  WARNING: Version mismatch!");
        say("    Running server:    " + text(version));
        say("    Installed package: " + text(installed));
        say("    Run: ov-anpr server upgrade");
    }
}

int status(py::object, const Manager &m) {
    py::object st = m.get_status();
    if (!truthy(st["running"])) {
        say("Server is not running");
        say("  Installed version: " + text(m.get_installed_version()));
        say("  Start with: ov-anpr server start --daemon");
        return 0;
    }
    py::object pid = st["pid"], url = st["url"];
    say("Server running (PID: " + text(pid) + ")");
    say("  URL: " + text(url));
    // A stopped process holds its port but answers nothing: not asked.
    if (PyLong_Check(pid.ptr()) && ov::daemon_proc::pid_stopped(pid.cast<long long>())) {
        say("  Not answering: the process is stopped (SIGSTOP).");
        say("  Resume it with: kill -CONT " + text(pid) + "  (or stop it: ov-anpr server stop)");
        return 0;
    }
    // Whatever fails here ends the report without a word: the lines above
    // already say that the server runs.
    (void)bind::catch_ordinary([&] { live_report(text(url), m); });
    return 0;
}

int list(py::object, const Manager &m) {
    py::object servers = m.find_all_servers();
    if (!truthy(servers)) {
        say("\nNo ANPR servers running.");
        return 0;
    }
    m.print_server_table(servers);
    return 0;
}

int logs(py::object args, const Manager &m) {
    show_logs(args, m.get_config_dir);
    return 0;
}

// ------------------------------------------------------------ dispatch

using Action = int (*)(py::object args, const Manager &m);

struct Entry {
    const char *name;
    Action run;              // an action of this file, or
    const char *handler;     // the module's handler of that name, called with args
};

const Entry kActions[] = {
    {"start", start, nullptr},   {"stop", stop, nullptr},
    {"restart", restart, nullptr}, {"upgrade", upgrade, nullptr},
    {"status", status, nullptr}, {"list", list, nullptr},
    {"detect", nullptr, "cmd_server_detect"}, {"health", nullptr, "cmd_server_health"},
    {"mmc", nullptr, "cmd_server_mmc"},       {"region", nullptr, "cmd_server_region"},
    {"logs", logs, nullptr},
};

// The exit status: 1 when the action did not do what was asked.
int cmd_server(py::object args) {
    py::object action = getattr_or(args, "server_command", py::none());
    if (!truthy(action)) {
        say(attr("_SERVER_HELP"));
        return 0;
    }
    std::optional<Manager> m = bind_manager();
    if (!m) return 1;
    const std::string name = text(action);
    for (const Entry &e : kActions) {
        if (name != e.name) continue;
        if (e.run) return e.run(args, *m);
        py::object status = attr(e.handler)(args);
        return PyLong_Check(status.ptr()) ? status.cast<int>() : 0;
    }
    return 0;
}

// An action that did not do what was asked ends the program with its status.
void cmd_server_main(py::object args) {
    int status = cmd_server(std::move(args));
    if (status > 0) exit_with(status);
}

void add_server(py::module_ &m) {
    m.def("cmd_server", &cmd_server_main, py::arg("args"),
          "The `server` command: start, stop, restart, upgrade, status, list, logs, and\n"
          "detect, health, mmc and region against a running server. An action that did\n"
          "not do what was asked ends with status 1 (SystemExit).");
}

}  // namespace

OV_CLI_REGISTER(add_server);

}  // namespace ov::cli::server

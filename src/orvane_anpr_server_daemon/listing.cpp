// The running servers of this system on the machine, and the status of the
// configured one.
#include "bind/pch.hpp"

#include <cmath>
#include <cstdio>

#include "orvane_anpr_server_daemon/daemon.hpp"

namespace ovd {
namespace {

std::string fixed0(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.0f", v);
    return buf;
}

// Picks one unit below an hour and two whole units above it: 200 s gives "3m", 5400 s gives "1h
// 30m", 90000 s gives "1d 1h", and a zero second unit is dropped, so 7200 s gives "2h".
std::string fmt_uptime(py::object seconds_obj) {
    const double s = py::float_(seconds_obj).cast<double>();
    if (s < 60) return fixed0(s) + "s";
    if (s < 3600) return fixed0(s / 60) + "m";
    if (s < 86400) {
        long long h = static_cast<long long>(std::floor(s / 3600));
        long long m = static_cast<long long>(std::floor(std::fmod(s, 3600) / 60));
        return std::to_string(h) + "h" + (m ? " " + std::to_string(m) + "m" : "");
    }
    long long d = static_cast<long long>(std::floor(s / 86400));
    long long h = static_cast<long long>(std::floor(std::fmod(s, 86400) / 3600));
    return std::to_string(d) + "d" + (h ? " " + std::to_string(h) + "h" : "");
}

// Left-aligned in `width` characters (code points), never cut.
std::string cell(const std::string &value, size_t width) {
    // Counts UTF-8 code points by skipping continuation bytes (top bits 10), so a two-byte
    // character takes one column.
    size_t chars = 0;
    for (unsigned char c : value) chars += (c & 0xC0) != 0x80;
    // A value as long as the width or longer comes back whole, which pushes the rest of its row to
    // the right.
    return chars >= width ? value : value + std::string(width - chars, ' ');
}

std::string row(const std::string &n, const std::string &pid, const std::string &port,
                const std::string &version, const std::string &uptime) {
    // Columns of 3, 8, 7, 10 and 10 characters after a two-space indent, so the header and every
    // server row line up.
    return "  " + cell(n, 3) + " " + cell(pid, 8) + " " + cell(port, 7) + " " + cell(version, 10) +
           " " + cell(uptime, 10);
}

void print_server_table(py::object servers) {
    say("");
    say(row("#", "PID", "Port", "Version", "Uptime"));
    long long count = 0;
    bool any_ours = false;
    for (py::handle s : servers) {
        ++count;
        bool ours = truthy(s["ours"]);
        any_ours = any_ours || ours;
        say(row(std::to_string(count), text(s["pid"]), text(s["port"]), text(s["version"]),
                text(s["uptime_str"])) +
            " " + (ours ? "* (current)" : ""));
    }
    say("");
    // The legend for the mark appears only when at least one row carries it.
    say(std::to_string(count) + " ANPR server(s) running." +
        (any_ours ? " * = matches current config." : ""));
}

py::object get_or(py::handle mapping, const char *key, py::object fallback) {
    // Uses the object's own get method, so the fallback is returned when the key is missing.
    return mapping.attr("get")(key, fallback);
}

bool equal(py::handle a, py::handle b) {
    // Uses Python equality, so 8000 equals 8000.0; an exception raised by __eq__ propagates as
    // error_already_set.
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::list find_all_servers(py::object host) {
    py::object our_pid = call("_read_our_pid");
    py::object config = default_config();
    // Falls back to port 8000 when the configuration has no server section or no port.
    py::object config_port = get_or(get_or(config, "server", py::dict()), "port", py::int_(8000));
    py::list found;
    // Each pair is (port, pid), and every listening port gets a health query.
    for (py::handle pair : call("_list_listening_ports")) {
        py::object port = pair[py::int_(0)], pid = pair[py::int_(1)];
        py::object answer = call("_query_health", port, host);
        if (!truthy(answer) || !is_dict(answer)) continue;
        auto id = dict_get(answer, "server_id");
        // Only answers whose server_id is "orvane-anpr" count; other services on these ports are
        // skipped.
        if (!id || !equal(*id, py::str("orvane-anpr"))) continue;
        py::object uptime = get_or(answer, "uptime", py::int_(0));
        // A server counts as ours by its pid when the pid file names one, and otherwise by
        // matching the configured port.
        bool ours = truthy(our_pid) ? equal(pid, our_pid) : equal(port, config_port);
        py::dict entry;
        entry["pid"] = pid;
        entry["port"] = port;
        entry["version"] = get_or(answer, "version", py::str("?"));
        entry["uptime"] = uptime;
        entry["uptime_str"] = call("_fmt_uptime", uptime);
        entry["ours"] = ours;
        found.append(entry);
    }
    return found;
}

// The server of the pid file comes first, on whatever port it answers (or
// listens, when it is stopped); then the owner of the configured port. The pid file is deleted only when its
// process has ended or is not a server of this system.
py::dict get_status() {
    py::object server = default_config()["server"];
    py::object host = server["host"], port = server["port"];
    py::dict status;
    Recorded rec = recorded_server(host);
    // A stopped server runs, though it answers nothing.
    if (rec.kind == Recorded::serving || rec.kind == Recorded::stopped) {
        status["running"] = true;
        status["pid"] = py::int_(rec.pid);
        status["host"] = host;
        // Uses the port the recorded server answers or listens on, or the configured port when the
        // record holds none.
        status["port"] = rec.port.is_none() ? port : rec.port;
        status["url"] = rec.url;
        return status;
    }
    // A starting pid-file server keeps its file and falls through to the port check below.
    if (rec.kind == Recorded::gone || rec.kind == Recorded::foreign)
        remove_file(call("get_pid_file"));
    py::object pid = call("_find_pid_on_port", port);
    // Running only when all three hold: some process owns the port, it is alive, and the port
    // answers as an ANPR server.
    bool running = truthy(pid) && truthy(call("_is_process_alive", pid)) &&
                   truthy(call("_is_anpr_server", port, host));
    status["running"] = running;
    status["pid"] = running ? pid : py::none();
    status["host"] = host;
    status["port"] = port;
    status["url"] = base_url(host, port);
    return status;
}

py::object get_running_version() {
    py::object status = call("get_status");
    if (!truthy(status["running"])) return py::none();
    // Waits up to 5000 ms. No answer or a non-dict answer gives None, while an answer without a
    // version gives "unknown".
    auto body = health_get(text(status["url"]) + "/api/health", 5000);
    if (!body || !is_dict(*body)) return py::none();
    auto v = dict_get(*body, "version");
    return v ? *v : py::str("unknown");
}

}  // namespace

void register_listing(py::module_ &m) {
    m.def("find_all_servers", &find_all_servers, py::arg("host") = "127.0.0.1",
          "Every server of this system answering on a listening port: dicts with pid,\n"
          "port, version, uptime, uptime_str and ours, in discovery order.");
    m.def("get_status", &get_status,
          "The current server: running, pid, host, port and url. The pid file's server\n"
          "counts first, on the port it answers on; else the configured port's owner.\n"
          "Clears a pid file whose process has ended or is no server of this system.");
    m.def("get_running_version", &get_running_version,
          "The version the configured server reports, or None when it is not running.");
    m.def("_print_server_table", &print_server_table, py::arg("servers"), py::pos_only());
    m.def("_fmt_uptime", &fmt_uptime, py::arg("seconds"), py::pos_only());
}

}  // namespace ovd

// Listening ports and their processes, from the operating system's tools:
// ss, then netstat, then lsof on Linux; lsof on macOS; netstat -ano and
// tasklist on Windows. Each tool runs without a shell and with a time-out.
#include "bind/pch.hpp"

#include <sstream>

#include "bind/child.hpp"
#include "core/daemon_proc.hpp"
#include "core/text.hpp"
#include "orvane_anpr_server_daemon/daemon.hpp"

namespace ovd {
namespace {

namespace dp = ov::daemon_proc;
using Pair = std::pair<long long, long long>;  // (port, pid)

// ran is false when the tool did not start, timed out or was aborted; status and out then mean
// nothing.
struct ToolRun {
    bool ran = false;  // started and finished within the time-out
    int status = 0;
    int spawn_errno = 0;  // when it did not start
    std::string out;
    bool blank() const { return ov::strip(out).empty(); }
};

ToolRun run_tool(const std::vector<std::string> &argv) {
    // The time-out is read from the module on every run, so replacing _TOOL_TIMEOUT takes effect
    // at once.
    const double timeout = attr("_TOOL_TIMEOUT").cast<double>();
    dp::RunResult r = ov::bind::run_child(argv, timeout);
    ToolRun t;
    t.ran = r.started && !r.timed_out && !r.aborted;
    t.status = r.status;
    t.spawn_errno = r.started ? 0 : r.spawn_errno;
    t.out = std::move(r.out);
    return t;
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // Windows tools end lines with CRLF; the trailing '\r' is dropped so fields and numbers
        // parse.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(line);
    }
    return out;
}

std::vector<std::string> fields_of(const std::string &line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    std::string f;
    while (in >> f) out.push_back(f);
    return out;
}

// The port after the last ":" of an address (127.0.0.1:80, [::]:80, *:80).
std::optional<long long> port_of(const std::string &address) {
    auto colon = address.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    // The last colon is used so IPv6 addresses work: "[::]:80" and "*:80" both give 80, and an
    // address without a colon gives nullopt.
    return ov::parse_decimal(std::string_view(address).substr(colon + 1));
}

std::optional<long long> pid_from_line(const std::string &line) {
    // ss: users:(("python3",pid=4321,fd=5)); the first owner wins.
    for (size_t at = line.find("pid="); at != std::string::npos; at = line.find("pid=", at + 1)) {
        size_t i = at + 4, j = i;
        while (j < line.size() && line[j] >= '0' && line[j] <= '9') ++j;
        // A "pid=" with no digits after it is skipped, and the search goes on to the next.
        if (j > i) return ov::parse_decimal(std::string_view(line).substr(i, j - i));
    }
    // netstat -tlnp: 4321/python3 in the last column.
    auto fields = fields_of(line);
    if (fields.empty()) return std::nullopt;
    const std::string &last = fields.back();
    // Example: a last field "4321/python3" is cut to "4321"; parse_decimal decides whether what
    // remains is a number.
    return ov::parse_decimal(std::string_view(last).substr(0, last.find('/')));
}

// netstat -ano (Windows): TCP  0.0.0.0:8000  0.0.0.0:0  LISTENING  4321
std::vector<Pair> parse_windows_netstat(const std::string &out) {
    std::vector<Pair> pairs;
    for (const auto &line : lines_of(out)) {
        // The local address comes before the foreign one, so the first field with ':' is the local
        // address; port 0 is dropped.
        if (line.find("LISTENING") == std::string::npos) continue;
        auto fields = fields_of(line);
        const std::string *address = nullptr;
        for (const auto &f : fields)
            if (f.find(':') != std::string::npos) {
                address = &f;
                break;
            }
        if (!address) continue;
        auto port = port_of(*address);
        auto pid = ov::parse_decimal(fields.back());
        if (port && pid && *port > 0) pairs.emplace_back(*port, *pid);
    }
    return pairs;
}

// ss -tlnp / netstat -tlnp: the local address is the first field holding ":"
// that does not begin with "(".
std::vector<Pair> parse_linux_listing(const std::string &out) {
    std::vector<Pair> pairs;
    for (const auto &line : lines_of(out)) {
        if (line.find("LISTEN") == std::string::npos) continue;
        const std::string *address = nullptr;
        auto fields = fields_of(line);
        for (const auto &f : fields)
            if (f.find(':') != std::string::npos && f[0] != '(') {
                address = &f;
                break;
            }
        if (!address) continue;
        auto port = port_of(*address);
        if (!port || *port <= 0) continue;
        auto pid = pid_from_line(line);
        // PID 0 is dropped along with lines whose owner cannot be read.
        if (pid && *pid != 0) pairs.emplace_back(*port, *pid);
    }
    return pairs;
}

// lsof -nP -iTCP -sTCP:LISTEN: PID in the second column, NAME (the address) in the ninth.
std::vector<Pair> parse_lsof(const std::string &out) {
    std::vector<Pair> pairs;
    auto lines = lines_of(out);
    for (size_t i = 1; i < lines.size(); ++i) {
        auto fields = fields_of(lines[i]);
        if (fields.size() < 9) continue;
        auto pid = ov::parse_decimal(fields[1]);
        if (!pid || fields[8].find(':') == std::string::npos) continue;
        auto port = port_of(fields[8]);
        if (port && *port > 0) pairs.emplace_back(*port, *pid);
    }
    return pairs;
}

py::list to_list(const std::vector<Pair> &pairs) {
    py::list out;
    for (const auto &[port, pid] : pairs) out.append(py::make_tuple(port, pid));
    return out;
}

py::list lsof_listeners() {
    ToolRun r = run_tool({"lsof", "-b", "-w", "-nP", "-iTCP", "-sTCP:LISTEN"});
    // A failed or non-zero run gives an empty list, never an error.
    if (!r.ran || r.status != 0) return py::list();
    return to_list(parse_lsof(r.out));
}

py::list list_listening_ports() {
    const std::string system = system_name();
    py::list collected;
    if (system == "Windows") {
        ToolRun r = run_tool({"netstat", "-ano"});
        if (r.ran) collected = to_list(parse_windows_netstat(r.out));
    } else if (system == "Darwin") {
        collected = py::list(call("_lsof_listeners"));
    } else {
        ToolRun r = run_tool({"ss", "-tlnp"});
        // netstat is tried only when ss ran but failed or printed nothing; if ss could not start
        // or timed out, r.ran stays false and collected stays empty.
        if (r.ran && (r.status != 0 || r.blank())) r = run_tool({"netstat", "-tlnp"});
        // A tool that is missing or hangs ends the search with what was found.
        if (r.ran) {
            if (r.status == 0 && !r.blank()) collected = to_list(parse_linux_listing(r.out));
            else collected = py::list(call("_lsof_listeners"));
        }
    }
    py::list kept;
    // Keeps the first pair per port in tool order, so IPv4 and IPv6 sockets on one port give a
    // single entry.
    py::set seen;
    for (py::handle pair : collected) {
        py::object port = pair[py::int_(0)];
        if (seen.contains(port)) continue;
        seen.add(port);
        kept.append(pair);
    }
    return kept;
}

py::object extract_pid_from_ss_line(const std::string &line) {
    auto pid = pid_from_line(line);
    return pid ? py::object(py::int_(*pid)) : py::object(py::none());
}

// A port that is not an int gives None. On Windows netstat output is parsed even after a failed
// run, where empty output yields no match. Errors derived from Exception give None, while
// KeyboardInterrupt and SystemExit propagate.
py::object find_pid_on_port(py::object port_obj) {
    auto port = int_or_none(port_obj);
    if (!port) return py::none();
    try {
        if (on_windows()) {
            ToolRun r = run_tool({"netstat", "-ano"});
            // Ports are compared as numbers: :80 is not :8000.
            for (const auto &[p, pid] : parse_windows_netstat(r.out))
                if (p == *port) return py::int_(pid);
            return py::none();
        }
        for (py::handle pair : call("_list_listening_ports")) {
            auto p = int_or_none(pair[py::int_(0)]);
            if (p && *p == *port) return pair[py::int_(1)];
        }
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    return py::none();
}

// There is no catch here, so tool errors propagate; a pid that is not an int never matches and
// gives None.
py::object port_for_pid(py::object pid_obj) {
    auto pid = int_or_none(pid_obj);
    for (py::handle pair : call("_list_listening_ports")) {
        auto p = int_or_none(pair[py::int_(1)]);
        if (pid && p && *p == *pid) return pair[py::int_(0)];
    }
    return py::none();
}

// as_int raises TypeError for a non-integer pid. On Windows a tasklist that did not finish raises
// OSError, with ETIMEDOUT when no spawn error was recorded.
bool is_process_alive(py::object pid_obj) {
    long long pid = as_int(pid_obj);
    if (on_windows()) {
        if (pid <= 0) return false;
        const std::string needle = std::to_string(pid);
        ToolRun r = run_tool({"tasklist", "/FI", "PID eq " + needle});
        if (!r.ran) raise_os_error(r.spawn_errno ? r.spawn_errno : ETIMEDOUT, "tasklist");
        // A whole field: PID 12 is not found in a line about PID 123.
        for (const auto &line : lines_of(r.out))
            for (const auto &f : fields_of(line))
                if (f == needle) return true;
        return false;
    }
    return ov::daemon_proc::pid_alive(pid);
}

}  // namespace

void register_discovery(py::module_ &m) {
    // Other code reaches these through call(), so a replacement set on the module is used by those
    // callers too.
    m.def("_list_listening_ports", &list_listening_ports,
          "(port, pid) of every listening TCP socket, one per port, in the tools' order.");
    m.def("_lsof_listeners", &lsof_listeners, "(port, pid) pairs read from lsof.");
    m.def("_extract_pid_from_ss_line", &extract_pid_from_ss_line, py::arg("line"),
          "The owner PID of one ss -tlnp or netstat -tlnp line, or None.");
    m.def("_find_pid_on_port", &find_pid_on_port, py::arg("port"),
          "The PID that owns the listening port, or None.");
    m.def("_port_for_pid", &port_for_pid, py::arg("pid"),
          "The first listening TCP port of the process, or None.");
    m.def("_is_process_alive", &is_process_alive, py::arg("pid"),
          "Whether a process with this PID runs (an ended, uncollected one does not).");
}

}  // namespace ovd

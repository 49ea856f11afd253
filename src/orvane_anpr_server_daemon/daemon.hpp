// Shared pieces of the server process manager: the module's own attributes
// (looked up at every call, so that tests and embedding hosts can replace
// them), console lines, waits, addresses and the pid file.
#pragma once
#include <pybind11/pybind11.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ovd {
namespace py = pybind11;

void set_module(py::module_ m);
// The module's attribute `name` as it is now.
py::object attr(const char *name);
template <class... A>
py::object call(const char *name, A &&...args) {
    return attr(name)(std::forward<A>(args)...);
}

// The default configuration (`load_config` with no path). While a ConfigScope
// is open on this thread it is loaded once and every call returns its own copy
// of that tree, so that one operation reads the file (and prints its
// warnings) once.
py::object default_config();
class ConfigScope {
public:
    ConfigScope();
    ~ConfigScope();
    ConfigScope(const ConfigScope &) = delete;
    ConfigScope &operator=(const ConfigScope &) = delete;
};

// str(obj) as UTF-8.
std::string text(py::handle obj);
bool truthy(py::handle obj);
// An integer argument as os.kill takes it (TypeError otherwise).
long long as_int(py::handle obj);
// The same, or nullopt for anything that is not an integer.
std::optional<long long> int_or_none(py::handle obj);

// One line on standard output / a piece without a line end, flushed.
void say(const std::string &line);
void say_open(const std::string &piece);

// The module's `time.sleep` and `time.time`, `platform.system()`.
void pause(double seconds);
double wall_now();
std::string system_name();
bool on_windows();

// "http://HOST:PORT" with an IPv6 host in brackets.
std::string url_host(const std::string &host);
std::string base_url(py::handle host, py::handle port);

// Filesystem text of a path object or text (os.fsencode).
std::string fs_path(py::handle path);
// Removes a file; a missing one (or folder) is no error, any other failure raises OSError.
void remove_file(py::handle path);
[[noreturn]] void raise_os_error(int err, const std::string &filename);

// The pid file: absent, present but not digits, or a PID.
struct PidRead {
    enum Kind { missing, bad, value } kind = missing;
    long long pid = 0;
};
PidRead read_pid_file(py::handle path);
void write_pid_file(py::handle path, long long pid);

// GET of a health address with a time-out; the parsed body, or nullopt on any
// failure (no answer, status outside 2xx, not JSON). Ctrl-C passes through.
std::optional<py::object> health_get(const std::string &url, long timeout_ms);
bool is_dict(py::handle obj);
// obj.get(key) for a dict, or nullopt when the key is absent.
std::optional<py::object> dict_get(py::handle obj, const char *key);

// What a stop did to one process.
enum class Stop { ended, survived, refused, not_confirmed };
// Stops the server `pid` found on `port`: just before the first signal the
// process is checked again to hold that port as a server of this system
// (skipped with `unchecked`). Prints a line for every outcome but `ended`.
// `upgrade_timing`: the upgrade's 10 checks 0.3 s apart with SIGTERM then
// SIGKILL, else the stop's 10 checks 0.5 s apart (SIGKILL first with force).
Stop stop_process(long long pid, py::handle port, bool force, bool unchecked = false,
                  bool upgrade_timing = false);

// Whether the process runs the server module (`-m <_SERVER_MODULE>`), e.g. a
// server still loading its models.
bool runs_server_module(long long pid);

// The address (`host`, else the IPv4 or IPv6 loopback) on which `port`
// answers as a server of this system, or nullopt.
std::optional<std::string> server_host(py::handle port, const std::string &host);

// The server of the pid file. `gone`: no file, or its process has ended;
// `foreign`: a live process that is no server of this system; `starting`:
// a server process not answering yet; `stopped`: a server process that is
// stopped (SIGSTOP) and so answers nothing; `serving`: answering on `port`.
struct Recorded {
    enum Kind { gone, foreign, starting, stopped, serving } kind = gone;
    long long pid = 0;
    py::object port;   // where it answered, or listens (None when unknown)
    std::string host;  // where it answered, or was told to listen
    std::string url;   // "http://HOST:PORT" of the server (starting, stopped, serving)
};
// Reads the pid file (one that is not digits is deleted) and looks at its
// process; health probes go to `host`.
Recorded recorded_server(py::handle host);

// A detached server this process launched: its PID, its log (as shown, and
// as the filesystem takes it), where its own output starts in the log, its
// address, the system clock's time just before its spawn, whether it shares its
// sockets with the server it replaces, and this process's handle of its
// output. Other servers may append to the same log at the same time; the
// handle's offset is where the launched server's own last write ended.
struct Launched {
    long long pid = 0;
    std::string log;
    std::string log_bytes;
    long long log_from = 0;
    std::string url;
    double launched_at = 0;
    bool shared = false;
    std::shared_ptr<const int> output;
};

// Why a launched server will not come up: its process has ended (`reason`:
// the last line it wrote, if any), or it serves on without models
// (`reason`: what its own log holds after "Failed to load models: ", asked
// of it once such a line is in the log file). nullopt while it is alive and
// has logged no such failure itself.
struct StartupFault {
    enum Kind { died, no_models } kind;
    std::optional<std::string> reason;
};
std::optional<StartupFault> startup_fault(const Launched &child);

// The launch of a server `_start_daemon_raw` started, by its PID.
std::optional<Launched> raw_launch(long long pid);

// Registration of each file's operations.
void register_probe(py::module_ &m);
void register_pidfile(py::module_ &m);
void register_discovery(py::module_ &m);
void register_kill(py::module_ &m);
void register_launch(py::module_ &m);
void register_listing(py::module_ &m);
void register_stop(py::module_ &m);
void register_upgrade(py::module_ &m);

}  // namespace ovd

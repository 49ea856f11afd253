// Processes, signals and ports for the server process manager. POSIX only, no
// Python.
//
//   pid_t pid = ov::daemon_proc::spawn_detached({"/usr/bin/python3", "-m", "x"},
//                                               env, "/home/u/.orvane/logs/server.log");
//   ov::daemon_proc::ProcessHandle h(pid);      // a pidfd where the kernel has them
//   if (h.send(SIGTERM) == 0) ... h.alive() ...
//
//   RunResult r = ov::daemon_proc::run_capture({"ss", "-tlnp"}, 10.0);
//
// Exit statuses follow the interpreter's convention: the exit code, or the
// negative signal number for a child ended by a signal.
#pragma once
#include <sys/types.h>

#include "core/process.hpp"

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace ov::daemon_proc {

// Starting and running programs is shared with the rest of the package.
using ov::proc::RunResult;
using ov::proc::run_capture;
using ov::proc::SpawnError;

// Starts argv (argv[0] a path, or a name searched on PATH) as the leader of a
// new session, with exactly `env` ("NAME=value" entries) as its environment,
// standard output and error on `log_fd` (duplicated; the caller closes its
// own), standard input inherited and every other descriptor closed. Does not
// wait. Throws SpawnError.
// `pass_fds` are handed to the child as its descriptors 3, 4, ... in order.
pid_t spawn_detached(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                     int log_fd, const std::vector<int> &pass_fds = {});

// Why `pid` must never be signalled, or nullptr when it may be: PIDs of 0 and
// below name process groups, 1 is init, and neither this process nor the
// leader of its own process group is ever a target.
const char *protected_reason(long long pid);

// A process with this PID exists and has not ended: the signal-0 probe
// succeeds (a refusal counts as not alive) and /proc does not show it as a
// zombie. false for PIDs of 0 and below, which would probe a group.
bool pid_alive(long long pid);

// For a child of this process: true once it has ended (it is reaped here).
// A PID that is not our child falls back to !pid_alive.
bool child_ended(pid_t pid);

// One process, held so that a reused PID is never signalled: a pidfd where
// the kernel offers them, the bare PID elsewhere. Protected PIDs are never
// signalled through it.
class ProcessHandle {
public:
    explicit ProcessHandle(long long pid);
    ~ProcessHandle();
    ProcessHandle(const ProcessHandle &) = delete;
    ProcessHandle &operator=(const ProcessHandle &) = delete;

    long long pid() const { return pid_; }
    // The process still runs (an ended, uncollected child does not).
    bool alive() const;
    // 0, or the errno of the failure (ESRCH gone, EPERM refused or protected).
    int send(int sig) const;
    // Waits up to `seconds` for the process to end; true once it has.
    bool wait_gone(double seconds) const;

private:
    long long pid_;
    int fd_ = -1;
    bool gone_ = false;
};

// Listening TCP ports (IPv4 and IPv6) held by the process, read from /proc.
// nullopt when that cannot be told (no /proc, descriptors not readable).
std::optional<std::vector<int>> listening_ports_of(long long pid);

// Whether `pid` is `ancestor` or one of its descendants (/proc parent chain).
bool is_descendant(long long pid, long long ancestor);

// The argument vector and working directory of a process, from /proc.
std::optional<std::vector<std::string>> cmdline_of(long long pid);
std::optional<std::string> cwd_of(long long pid);

enum class PortState { free, busy, unknown };
// Whether listening sockets could be bound on every address of host:port now
// (the address reuse option set, as servers do). unknown when an address is
// not local or the host does not resolve.
PortState port_state(const std::string &host, int port);

// Listening TCP sockets, owned: closed when dropped unless released.
class Listeners {
public:
    Listeners() = default;
    ~Listeners() { close_all(); }
    Listeners(Listeners &&o) noexcept { *this = std::move(o); }
    Listeners &operator=(Listeners &&o) noexcept;
    Listeners(const Listeners &) = delete;
    Listeners &operator=(const Listeners &) = delete;

    bool ok() const { return !fds.empty(); }
    void close_all();

    std::vector<int> fds;  // close-on-exec, each 10 or above
    int err = 0;           // errno of the failure; EADDRINUSE when an address is taken
    std::string address;   // the address the failure concerns ("10.0.0.1:80", "[::1]:80", a host name)
    std::string reason;    // the failure in words ("Cannot assign requested address")
};

// A server's listening sockets on host:port: one for every address the host
// resolves to (an empty host: every address), IPv6 ones IPv6-only, each bound
// and listening at once. The port-sharing option is never set, so no other
// socket can join these addresses while they are open. An address that
// cannot be assigned here (a family this machine lacks) is skipped as long
// as another one binds. On failure nothing is left open.
// With `listen_now` false they are bound only: connections are refused until
// the owner calls listen, while the address is already held.
Listeners open_listeners(const std::string &host, int port, bool listen_now = true);

// The sockets listening on `port` in process `pid`, taken into this process
// (Linux pidfd_getfd: the caller needs the right to trace `pid`). They are
// the very sockets, not copies: a process given them accepts from the same
// queues. err: ENOENT when the process listens on no such socket, else the
// kernel's refusal (ENOSYS, EPERM, ...).
Listeners take_listeners(long long pid, int port);

// Of `root` and its descendants, the deepest that holds the socket `fd` of
// this process (a launcher that does not exec keeps it too, beside the
// server it runs); nullopt when none can be seen holding it.
std::optional<long long> deepest_holder(int fd, long long root);

// Whether the process is stopped (SIGSTOP, a debugger).
bool pid_stopped(long long pid);

// Moves `path` to `path.1` (replacing an older one) once it holds `limit`
// bytes or more. Returns true when it did.
bool rotate_when_full(const std::string &path, long long limit);

}  // namespace ov::daemon_proc

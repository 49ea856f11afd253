// Child processes and loopback ports, POSIX only, no Python.
//
//   ov::proc::SpawnOptions o;
//   o.argv = {"llama-server", "--port", "8090"};
//   o.new_session = true;                  // own session and process group
//   o.output = ov::proc::Output::null;     // stdout and stderr to /dev/null
//   o.die_with_parent = true;              // gone when this process ends
//   ov::proc::Child c = ov::proc::spawn(o);   // SpawnError on failure
//   ...
//   ov::proc::signal_group(c.pid(), SIGTERM);
//   if (!c.wait_for(15.0)) ...
//
// Exit statuses follow the interpreter's convention: the exit code, or the
// negative signal number for a child ended by a signal.
#pragma once
#include <sys/types.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace ov::proc {

enum class Output {
    inherit,      // the caller's standard output and error
    null,         // the null device
    append_file,  // SpawnOptions::output_file, opened for appending (created 0644)
    fd,           // SpawnOptions::output_fd, duplicated (the caller closes its own)
};

struct SpawnOptions {
    // argv[0] is the program: a path (with a "/") or a name searched on PATH.
    // It is passed to the child unchanged.
    std::vector<std::string> argv;
    bool new_session = false;      // leader of a new session and process group
    Output output = Output::inherit;
    std::string output_file;
    int output_fd = -1;
    // Exactly these "NAME=value" entries as the environment; unset: this
    // process's own.
    std::optional<std::vector<std::string>> env;
    bool null_stdin = false;       // standard input from the null device
    // The child gets SIGKILL when this process ends, however it ends (Linux).
    // The child is forked from a helper thread that lives as long as the
    // process, so the end of the calling thread does not count.
    bool die_with_parent = false;
    // Given to the child as its descriptors 3, 4, ... in this order (not with
    // die_with_parent). Each must be 10 or above.
    std::vector<int> pass_fds;
};

// The start failed; err is the errno (ENOENT for a missing program, EACCES...).
struct SpawnError : std::runtime_error {
    SpawnError(int err, const std::string &what);
    int err;
};

class Child {
public:
    Child() = default;
    explicit Child(pid_t pid) : pid_(pid) {}
    Child(Child &&other) noexcept;
    Child &operator=(Child &&other) noexcept;
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    // A child never waited for is left to run (and to be reaped by init once
    // this process ends); callers stop their children themselves.
    ~Child() = default;

    pid_t pid() const { return pid_; }
    bool valid() const { return pid_ > 0; }
    // Exit status once the child has ended, nullopt while it runs.
    std::optional<int> poll();
    // Waits up to `seconds` (< 0: for ever); nullopt when it still runs.
    std::optional<int> wait_for(double seconds);
    std::optional<int> returncode() const { return status_; }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

Child spawn(const SpawnOptions &options);

// Sends `sig` to the process group of `pid` (looked up from the pid); when the
// look-up or the signal fails with ESRCH or EPERM, to `pid` alone. Returns 0,
// or the errno of the failure that was not recovered.
int signal_group(pid_t pid, int sig);

// What a shell finds for `name`: a name holding "/" is taken as a path;
// otherwise the first directory of PATH (default "/bin:/usr/bin") holding an
// executable regular file of that name. nullopt when there is none.
std::optional<std::string> which(const std::string &name);

struct RunResult {
    bool started = false;
    int spawn_errno = 0;      // when not started
    bool timed_out = false;   // the time-out ran out: the child's group was killed
    bool aborted = false;     // should_abort said stop: the child's group was killed
    int status = 0;           // exit status as above
    std::string out, err;     // captured, each cut at `max_capture` bytes
};

// Runs argv (no shell) in a process group of its own with standard output and
// error captured and standard input from the null device; kills the group at
// the time-out (timeout_seconds <= 0: no limit) or when should_abort, polled
// about every 100 ms, says stop. Never throws for the child's sake.
RunResult run_capture(const std::vector<std::string> &argv, double timeout_seconds,
                      const std::function<bool()> &should_abort = {},
                      std::size_t max_capture = 16 << 20);

// A TCP port that the system hands out on 127.0.0.1 (bound and released at
// once). Throws std::system_error.
int free_loopback_port();

// Whether 127.0.0.1:port cannot be bound now (EADDRINUSE).
bool loopback_port_busy(int port);

// Whether process `pid` holds the listening IPv4 socket of 127.0.0.1:port (or
// of the wildcard address on that port). nullopt when it cannot be told
// (no /proc, no listener, a descriptor table that cannot be read).
std::optional<bool> pid_listens_on(pid_t pid, int port);

// The same for `pid` or any of its descendants (a launcher script that runs
// the program without exec): true when one of them holds it.
std::optional<bool> tree_listens_on(pid_t pid, int port);

}  // namespace ov::proc

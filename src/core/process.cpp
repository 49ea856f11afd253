/*
 * Starts and supervises child processes on POSIX systems. spawn resolves argv[0] through the PATH
 * search in which. It then starts the program with posix_spawn or, when the child must die with
 * this process, by fork and exec on the single Keeper thread. Child caches the decoded status that
 * poll and wait_for get from non-blocking waitpid calls. run_capture spawns into a new process
 * group and drains stdout and stderr through poll under a deadline and an abort check, killing the
 * whole group when it gives up. The port helpers probe loopback TCP ports and, through /proc,
 * which process or process tree holds a listening socket.
 */
#include "core/process.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <map>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

extern char **environ;

namespace ov::proc {
namespace {

using Clock = std::chrono::steady_clock;

// Gives the exit code for a normal exit, the negated signal number for a signal death (SIGKILL
// gives -9), and 0 for any other status.
int decode_status(int st) {
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    if (WIFSIGNALED(st)) return -WTERMSIG(st);
    return 0;
}

// Only regular files that this process may execute count, so a directory named like the program is
// skipped.
bool is_exec_file(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

// The file to execute for argv[0]: itself when it holds a "/", else the PATH match.
std::string exec_path(const std::string &program) {
    // A name with a slash skips the search and is not checked here; a missing file then fails at
    // execve or posix_spawn.
    if (program.find('/') != std::string::npos) return program;
    if (auto found = which(program)) return *found;
    throw SpawnError(ENOENT, program + ": " + std::strerror(ENOENT));
}

std::vector<char *> c_argv(const std::vector<std::string> &argv) {
    std::vector<char *> out;
    out.reserve(argv.size() + 1);
    // The pointers borrow the strings' storage, so argv must outlive the returned vector and stay
    // unmodified.
    for (const auto &a : argv) out.push_back(const_cast<char *>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

// Closes every descriptor from `low` upwards except `keep` (async-signal-safe).
void close_from(int low, int keep) {
#ifdef SYS_close_range
    bool done = true;
    if (keep >= low) {
        // Two ranges skip keep: with low 3 and keep 5, descriptors 3 to 4 and 6 upwards are
        // closed. A failure of either range falls through to the loop below.
        if (keep > low && ::syscall(SYS_close_range, low, keep - 1, 0) != 0) done = false;
        if (done && ::syscall(SYS_close_range, keep + 1, ~0U, 0) != 0) done = false;
    } else if (::syscall(SYS_close_range, low, ~0U, 0) != 0) {
        done = false;
    }
    if (done) return;
#endif
    // This loop runs when close_range is absent or failed; it covers descriptors below 4096 and
    // ignores close errors.
    for (int fd = low; fd < 4096; ++fd)
        if (fd != keep) ::close(fd);
}

// One long-lived thread that forks the children which must die with this
// process: the kernel's parent-death signal follows the thread that forked.
class Keeper {
public:
    static Keeper &get() {
        // Never destroyed: the thread outlives static destructors. A process
        // forked from this one has no keeper thread and makes its own.
        static std::atomic<Keeper *> keeper{nullptr};
        static std::mutex make_mu;
        Keeper *k = keeper.load();
        if (k && k->owner_ == ::getpid()) return *k;
        // The lock-free load above is the fast path. The second load under make_mu keeps two
        // threads from each building a keeper.
        std::lock_guard<std::mutex> lock(make_mu);
        k = keeper.load();
        if (!k || k->owner_ != ::getpid()) {
            k = new Keeper();
            keeper.store(k);
        }
        return *k;
    }

    void call(std::function<void()> job) {
        std::packaged_task<void()> task(std::move(job));
        std::future<void> done = task.get_future();
        {
            std::lock_guard<std::mutex> lock(mu_);
            jobs_.push_back(std::move(task));
        }
        cv_.notify_one();
        // Blocks until the keeper has run the job. An exception thrown by the job comes back
        // through get(), so callers may capture locals by reference.
        done.get();
    }

private:
    Keeper() : owner_(::getpid()) { std::thread([this] { run(); }).detach(); }

    void run() {
        sigset_t all;
        sigfillset(&all);
        // Every signal stays blocked on this thread, so the children it forks inherit a full mask,
        // which the child clears before exec.
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        for (;;) {
            std::packaged_task<void()> task;
            {
                std::unique_lock<std::mutex> lock(mu_);
                cv_.wait(lock, [this] { return !jobs_.empty(); });
                task = std::move(jobs_.front());
                jobs_.pop_front();
            }
            task();
        }
    }

    const pid_t owner_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::packaged_task<void()>> jobs_;
};

// fork + exec with the parent-death signal; runs on the keeper thread.
pid_t fork_exec(const SpawnOptions &o, const std::string &path) {
    std::vector<char *> argv = c_argv(o.argv);
    std::vector<char *> envp = o.env ? c_argv(*o.env) : std::vector<char *>();
    // Without an env override, the child gets this process's environ.
    char **child_env = o.env ? envp.data() : environ;
    int errpipe[2];
    // The close-on-exec pipe carries the child's errno back. A successful execve closes it, so the
    // parent reads 0 bytes; any failure writes the int before _exit(127).
    if (::pipe2(errpipe, O_CLOEXEC) != 0) throw SpawnError(errno, "pipe");
    const pid_t parent = ::getpid();
    // Path and flags are computed before fork because the child may only use async-signal-safe
    // calls.
    const char *out_path = o.output == Output::append_file ? o.output_file.c_str() : "/dev/null";
    const int out_flags = o.output == Output::append_file ? O_WRONLY | O_APPEND | O_CREAT : O_WRONLY;

    pid_t pid = ::fork();
    if (pid == 0) {
        // Child: async-signal-safe calls only.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        ::sigaction(SIGPIPE, &dfl, nullptr);
        ::sigaction(SIGXFSZ, &dfl, nullptr);
#ifdef __linux__
        if (o.die_with_parent) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // If this process died before prctl took effect, the child has already been
            // reparented, so it exits at once.
            if (::getppid() != parent) ::_exit(127);
        }
#endif
        int err = 0;
        if (o.new_session && ::setsid() < 0) err = errno;
        if (!err && o.null_stdin) {
            int fd = ::open("/dev/null", O_RDONLY);
            if (fd < 0 || ::dup2(fd, 0) < 0) err = errno;
            if (fd > 2) ::close(fd);
        }
        if (!err && o.output == Output::fd) {
            if (::dup2(o.output_fd, 1) < 0 || ::dup2(o.output_fd, 2) < 0) err = errno;
        } else if (!err && o.output != Output::inherit) {
            int fd = ::open(out_path, out_flags, 0644);
            if (fd < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) err = errno;
            if (fd > 2) ::close(fd);
        }
        if (!err) {
            // The error pipe is spared so that a failed execve can still report; close-on-exec
            // shuts it on success.
            close_from(3, errpipe[1]);
            ::execve(path.c_str(), argv.data(), child_env);
            err = errno;
        }
        ssize_t n = ::write(errpipe[1], &err, sizeof err);
        (void)n;
        ::_exit(127);
    }
    // errno is saved here before the close below can overwrite it.
    int fork_err = errno;
    ::close(errpipe[1]);
    if (pid < 0) {
        ::close(errpipe[0]);
        throw SpawnError(fork_err, "fork");
    }
    int child_err = 0;
    ssize_t n;
    do {
        n = ::read(errpipe[0], &child_err, sizeof child_err);
    } while (n < 0 && errno == EINTR);
    ::close(errpipe[0]);
    // A full int means the child failed before exec, so it is reaped to leave no zombie and the
    // error is thrown. A short read counts as success.
    if (n == static_cast<ssize_t>(sizeof child_err)) {
        int st = 0;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        throw SpawnError(child_err, o.argv[0] + ": " + std::strerror(child_err));
    }
    return pid;
}

// posix_spawn attributes: empty signal mask, SIGPIPE and SIGXFSZ back to their
// default action, plus `flags`; file actions that close every descriptor
// above 2 where the C library offers it.
struct SpawnSetup {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t fa;

    explicit SpawnSetup(short flags) {
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_init(&fa);
        sigset_t none, dfl;
        sigemptyset(&none);
        sigemptyset(&dfl);
        sigaddset(&dfl, SIGPIPE);
        sigaddset(&dfl, SIGXFSZ);
        // SIGINT and SIGTERM are also reset to their default action in the child.
        sigaddset(&dfl, SIGINT);
        sigaddset(&dfl, SIGTERM);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &dfl);
        posix_spawnattr_setflags(&attr, flags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup &) = delete;
    SpawnSetup &operator=(const SpawnSetup &) = delete;

    // Returns 0 or the error number of posix_spawn. Descriptors from
    // `first_closed` up are closed in the child.
    int run(pid_t *pid, const std::string &path, const std::vector<std::string> &argv,
            const std::optional<std::vector<std::string>> &env = std::nullopt,
            int first_closed = 3) {
#if defined(__GLIBC__) && __GLIBC_PREREQ(2, 34)
        // With older C libraries, descriptors that lack close-on-exec stay open in the child.
        posix_spawn_file_actions_addclosefrom_np(&fa, first_closed);
#else
        (void)first_closed;
#endif
        std::vector<char *> cargv = c_argv(argv);
        std::vector<char *> cenv = env ? c_argv(*env) : std::vector<char *>();
        return ::posix_spawn(pid, path.c_str(), &fa, &attr, cargv.data(),
                             env ? cenv.data() : environ);
    }
};

pid_t posix_start(const SpawnOptions &o, const std::string &path) {
    short flags = 0;
#ifdef POSIX_SPAWN_SETSID
    if (o.new_session) flags |= POSIX_SPAWN_SETSID;
#endif
    SpawnSetup setup(flags);
    posix_spawn_file_actions_t *fa = &setup.fa;
    if (o.null_stdin) posix_spawn_file_actions_addopen(fa, 0, "/dev/null", O_RDONLY, 0);
    if (o.output == Output::null) {
        posix_spawn_file_actions_addopen(fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(fa, 1, 2);
    } else if (o.output == Output::append_file) {
        posix_spawn_file_actions_addopen(fa, 1, o.output_file.c_str(), O_WRONLY | O_APPEND | O_CREAT,
                                         0644);
        posix_spawn_file_actions_adddup2(fa, 1, 2);
    } else if (o.output == Output::fd) {
        posix_spawn_file_actions_adddup2(fa, o.output_fd, 1);
        posix_spawn_file_actions_adddup2(fa, o.output_fd, 2);
    }
    int next = 3;
    // Passed descriptors are renumbered from 3 and closing starts after them: pass_fds {7, 9}
    // become 3 and 4, and 5 upwards is closed.
    for (int fd : o.pass_fds) posix_spawn_file_actions_adddup2(fa, fd, next++);
    pid_t pid = -1;
    int rc = setup.run(&pid, path, o.argv, o.env, next);
    if (rc != 0) throw SpawnError(rc, o.argv[0] + ": " + std::strerror(rc));
    return pid;
}

}  // namespace

SpawnError::SpawnError(int e, const std::string &what) : std::runtime_error(what), err(e) {}

Child::Child(Child &&other) noexcept : pid_(other.pid_), status_(other.status_) {
    // The moved-from Child holds pid -1, which poll treats as having nothing to wait for.
    other.pid_ = -1;
    other.status_.reset();
}

Child &Child::operator=(Child &&other) noexcept {
    pid_ = other.pid_;
    status_ = other.status_;
    other.pid_ = -1;
    other.status_.reset();
    return *this;
}

std::optional<int> Child::poll() {
    // A cached status is returned without another waitpid, because the pid may be reused once it
    // has been reaped.
    if (status_ || pid_ <= 0) return status_;
    int st = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &st, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) status_ = decode_status(st);
    else if (r < 0 && errno == ECHILD) status_ = 0;  // reaped elsewhere
    return status_;
}

std::optional<int> Child::wait_for(double seconds) {
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(std::max(0.0, seconds)));
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        if (auto s = poll()) return s;
        if (seconds >= 0 && Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(pause);
        // The sleep doubles from 1 ms and then stays at 20 ms: 1, 2, 4, 8, 16, 20, 20 and so on.
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
}

Child spawn(const SpawnOptions &options) {
    if (options.argv.empty()) throw SpawnError(EINVAL, "empty command line");
    const std::string path = exec_path(options.argv[0]);
    // Children that need not die with this process start through posix_spawn on the calling
    // thread.
    if (!options.die_with_parent) return Child(posix_start(options, path));
    if (!options.pass_fds.empty())
        throw SpawnError(EINVAL, "a passed descriptor needs a plain start");
    pid_t pid = -1;
    // fork_exec runs on the keeper thread, and its exceptions are rethrown here through
    // Keeper::call.
    Keeper::get().call([&] { pid = fork_exec(options, path); });
    return Child(pid);
}

int signal_group(pid_t pid, int sig) {
    if (pid <= 0) return ESRCH;
    pid_t group = ::getpgid(pid);
    int err = group < 0 ? errno : 0;
    // Never our own group: that would signal this process too.
    if (!err && group != ::getpgrp() && ::killpg(group, sig) == 0) return 0;
    // When the group is this process's own, err stays 0 and only the single process is signalled.
    if (!err && group != ::getpgrp()) err = errno;
    // A missing group or a refused group signal falls back to signalling the single process; any
    // other error is returned as it is.
    if (err && err != ESRCH && err != EPERM) return err;
    return ::kill(pid, sig) == 0 ? 0 : errno;
}

std::optional<std::string> which(const std::string &name) {
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string::npos)
        return is_exec_file(name) ? std::optional<std::string>(name) : std::nullopt;
    const char *env = std::getenv("PATH");
    // An unset PATH searches /bin and /usr/bin.
    std::string path = env ? env : "/bin:/usr/bin";
    std::size_t start = 0;
    for (;;) {
        std::size_t colon = path.find(':', start);
        std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos
                                                                        : colon - start);
        // An empty PATH entry means the working folder, so "/a::/b" tries /a, then ., then /b.
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
        if (is_exec_file(candidate)) return candidate;
        if (colon == std::string::npos) return std::nullopt;
        start = colon + 1;
    }
}

RunResult run_capture(const std::vector<std::string> &argv, double timeout_seconds,
                      const std::function<bool()> &should_abort, std::size_t max_capture) {
    RunResult res;
    std::string path;
    try {
        if (argv.empty()) throw SpawnError(EINVAL, "empty command line");
        // Resolution failures are reported in spawn_errno, with started left false, rather than
        // thrown.
        path = exec_path(argv[0]);
    } catch (const SpawnError &e) {
        res.spawn_errno = e.err;
        return res;
    }
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        res.spawn_errno = errno;
        return res;
    }
    if (::pipe2(err, O_CLOEXEC) != 0) {
        res.spawn_errno = errno;
        ::close(out[0]);
        ::close(out[1]);
        return res;
    }
    pid_t pid = -1;
    int rc;
    {
        // The child leads a new process group whose id is its pid. This lets killpg(pid) later
        // reach it and its descendants without touching this process.
        SpawnSetup setup(POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&setup.attr, 0);
        posix_spawn_file_actions_addopen(&setup.fa, 0, "/dev/null", O_RDONLY, 0);
        // The child's stdout and stderr become copies of the pipe write ends, while the
        // close-on-exec originals vanish at exec.
        posix_spawn_file_actions_adddup2(&setup.fa, out[1], 1);
        posix_spawn_file_actions_adddup2(&setup.fa, err[1], 2);
        rc = setup.run(&pid, path, argv);
    }
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) {
        ::close(out[0]);
        ::close(err[0]);
        res.spawn_errno = rc;
        return res;
    }
    res.started = true;
    Child child(pid);
    const bool limited = timeout_seconds > 0;
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(limited ? timeout_seconds : 0.0));
    // Milliseconds to the deadline; without one, a poll slice.
    auto left_ms = [&] {
        // With no limit, the poll waits in 100 ms slices so that should_abort is still checked.
        if (!limited) return 100;
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        return static_cast<int>(std::max<long long>(0, ms.count()));
    };

    struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string *sinks[2] = {&res.out, &res.err};
    int open_count = 2;
    char buf[8192];
    while (open_count > 0) {
        int wait_ms = left_ms();
        if (wait_ms <= 0) {
            res.timed_out = true;
            break;
        }
        if (should_abort && should_abort()) {
            res.aborted = true;
            break;
        }
        int n = ::poll(fds, 2, std::min(wait_ms, 100));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            // POLLHUP and POLLERR also lead to a read, and a result of 0 or an error then closes
            // that stream.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
                continue;
            }
            std::string &sink = *sinks[i];
            std::size_t room = max_capture > sink.size() ? max_capture - sink.size() : 0;
            // Output past max_capture is read and discarded, so the child never blocks on a full
            // pipe. With max_capture 10 and 8 bytes held, only 2 bytes of the next chunk are kept.
            sink.append(buf, std::min<std::size_t>(room, static_cast<std::size_t>(got)));
        }
    }
    for (auto &f : fds)
        if (f.fd >= 0) ::close(f.fd);
    if (!res.timed_out && !res.aborted) {
        // Both streams are closed here. The child gets whatever time remains to exit, or no limit
        // when there was none.
        if (auto s = child.wait_for(limited ? left_ms() / 1000.0 : -1.0)) {
            res.status = *s;
            return res;
        }
        // A child still running at the deadline counts as a time-out.
        res.timed_out = true;
    }
    ::killpg(pid, SIGKILL);
    res.status = child.wait_for(-1).value_or(-SIGKILL);
    return res;
}

int free_loopback_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose, and getsockname reads back the choice. The socket closes
    // before the function returns.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        int e = errno;
        ::close(fd);
        throw std::system_error(e, std::generic_category(), "bind 127.0.0.1:0");
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

bool loopback_port_busy(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool busy = ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 &&
                errno == EADDRINUSE;
    ::close(fd);
    return busy;
}

std::optional<bool> pid_listens_on(pid_t pid, int port) {
    char port_hex[8];
    // The kernel tables print the local port as four upper-case hex digits, so 8080 becomes 1F90.
    std::snprintf(port_hex, sizeof port_hex, "%04X", port & 0xFFFF);
    std::set<std::string> inodes;
    // Addresses through which 127.0.0.1:port is reached.
    const char *v4[] = {"0100007F", "00000000"};
    const char *v6[] = {"00000000000000000000000000000000", "0000000000000000FFFF00000100007F"};
    auto scan = [&](const char *table, const char *const *addrs, int naddrs) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // header
        while (std::getline(in, line)) {
            std::istringstream ls(line);
            std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode;
            if (!(ls >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >>
                  inode))
                continue;
            if (st != "0A") continue;  // LISTEN
            auto colon = local.rfind(':');
            if (colon == std::string::npos || local.substr(colon + 1) != port_hex) continue;
            const std::string ip = local.substr(0, colon);
            for (int i = 0; i < naddrs; ++i)
                if (ip == addrs[i]) inodes.insert(inode);
        }
    };
    scan("/proc/net/tcp", v4, 2);
    scan("/proc/net/tcp6", v6, 2);
    // The result is nullopt when neither table has a listener on that port or the fd folder cannot
    // be read. It is false when listeners exist but none belongs to pid.
    if (inodes.empty()) return std::nullopt;

    const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *dir = ::opendir(fd_dir.c_str());
    if (!dir) return std::nullopt;
    bool found = false;
    while (struct dirent *e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        char target[128];
        const std::string link = fd_dir + "/" + e->d_name;
        ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        std::string t(target);
        // Links read like socket:[12345]. The substring from 8 drops the prefix and the closing
        // bracket, leaving 12345 to match the inode column.
        if (t.rfind("socket:[", 0) == 0 && inodes.count(t.substr(8, t.size() - 9))) {
            found = true;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

std::optional<bool> tree_listens_on(pid_t pid, int port) {
    // Parent -> children, from /proc/<pid>/stat (the command name may hold blanks).
    std::map<long long, std::vector<long long>> children;
    if (DIR *dir = ::opendir("/proc")) {
        while (struct dirent *e = ::readdir(dir)) {
            char *end = nullptr;
            long long child = std::strtoll(e->d_name, &end, 10);
            if (!end || *end || child <= 0) continue;
            std::ifstream f("/proc/" + std::string(e->d_name) + "/stat");
            std::string line;
            if (!std::getline(f, line)) continue;
            // The last ')' ends the command name; the state and the parent pid follow it.
            auto close = line.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream rest(line.substr(close + 1));
            std::string state;
            long long parent = 0;
            if (rest >> state >> parent) children[parent].push_back(child);
        }
        ::closedir(dir);
    }
    std::optional<bool> verdict;
    std::vector<long long> todo = {pid};
    std::set<long long> seen;
    while (!todo.empty()) {
        long long p = todo.back();
        todo.pop_back();
        // seen keeps a pid that was queued twice from being scanned twice.
        if (!seen.insert(p).second) continue;
        auto own = pid_listens_on(static_cast<pid_t>(p), port);
        if (own && *own) return true;
        // Any definite answer makes the tree's verdict false; it stays nullopt only when no
        // process gave one.
        if (own) verdict = false;
        for (long long c : children[p]) todo.push_back(c);
    }
    return verdict;
}

}  // namespace ov::proc

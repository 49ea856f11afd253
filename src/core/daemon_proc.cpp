#include "core/daemon_proc.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

extern char **environ;

namespace ov::daemon_proc {
namespace {

using Clock = std::chrono::steady_clock;

int decode_status(int st) {
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    if (WIFSIGNALED(st)) return -WTERMSIG(st);
    return 0;
}

std::vector<char *> c_strings(const std::vector<std::string> &items) {
    std::vector<char *> out;
    out.reserve(items.size() + 1);
    for (const auto &s : items) out.push_back(const_cast<char *>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

// Attributes and file actions released however the spawn ends.
struct SpawnSetup {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    SpawnSetup() {
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_init(&actions);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    // Default signal handling and an empty mask in the child.
    void clean_signals(short extra_flags) {
        sigset_t none, dfl;
        sigemptyset(&none);
        sigemptyset(&dfl);
        sigaddset(&dfl, SIGPIPE);
        sigaddset(&dfl, SIGXFSZ);
        sigaddset(&dfl, SIGINT);
        sigaddset(&dfl, SIGTERM);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &dfl);
        posix_spawnattr_setflags(&attr, static_cast<short>(POSIX_SPAWN_SETSIGMASK |
                                                           POSIX_SPAWN_SETSIGDEF | extra_flags));
    }
    void close_others() {
#if defined(__GLIBC__) && __GLIBC_PREREQ(2, 34)
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
    }
};

// /proc/<pid>/stat: state letter and parent PID, read past the command name
// (which may hold blanks and parentheses).
bool read_stat(long long pid, char *state, long long *ppid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    if (!f) return false;
    std::string line;
    std::getline(f, line);
    auto close = line.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream rest(line.substr(close + 1));
    char st = 0;
    long long pp = 0;
    if (!(rest >> st >> pp)) return false;
    if (state) *state = st;
    if (ppid) *ppid = pp;
    return true;
}

int pidfd_open_(long long pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
#else
    errno = ENOSYS;
    return -1;
#endif
}

int pidfd_signal_(int fd, int sig) {
#ifdef SYS_pidfd_send_signal
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0));
#else
    (void)fd;
    (void)sig;
    errno = ENOSYS;
    return -1;
#endif
}

std::optional<std::string> read_all(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return std::nullopt;
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

}  // namespace

SpawnError::SpawnError(int e, const std::string &what) : std::runtime_error(what), err(e) {}

pid_t spawn_detached(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                     int log_fd) {
    if (argv.empty()) throw SpawnError(EINVAL, "empty command line");
    SpawnSetup s;
    short flags = 0;
#ifdef POSIX_SPAWN_SETSID
    flags |= POSIX_SPAWN_SETSID;
#endif
    s.clean_signals(flags);
    posix_spawn_file_actions_adddup2(&s.actions, log_fd, 1);
    posix_spawn_file_actions_adddup2(&s.actions, log_fd, 2);
    s.close_others();
    std::vector<char *> args = c_strings(argv), envp = c_strings(env);
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, argv[0].c_str(), &s.actions, &s.attr, args.data(), envp.data());
    if (rc != 0) throw SpawnError(rc, argv[0] + ": " + std::strerror(rc));
    return pid;
}

RunResult run_capture(const std::vector<std::string> &argv, double timeout_seconds,
                      const std::function<bool()> &should_abort) {
    RunResult res;
    if (argv.empty()) {
        res.spawn_errno = EINVAL;
        return res;
    }
    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
        res.spawn_errno = errno;
        return res;
    }
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        res.spawn_errno = errno;
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        return res;
    }
    pid_t pid = -1;
    int rc;
    {
        SpawnSetup s;
        s.clean_signals(POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&s.attr, 0);
        posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&s.actions, out_pipe[1], 1);
        posix_spawn_file_actions_adddup2(&s.actions, err_pipe[1], 2);
        s.close_others();
        std::vector<char *> args = c_strings(argv);
        rc = ::posix_spawnp(&pid, argv[0].c_str(), &s.actions, &s.attr, args.data(), environ);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (rc != 0) {
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        res.spawn_errno = rc;
        return res;
    }
    res.started = true;

    const bool limited = timeout_seconds > 0;
    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(limited ? timeout_seconds : 0.0));
    struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string *sinks[2] = {&res.out, &res.err};
    int open_count = 2;
    char buf[65536];
    bool stop = false;
    while (open_count > 0) {
        int wait_ms = 100;
        if (limited) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                            .count();
            if (left <= 0) {
                res.timed_out = stop = true;
                break;
            }
            wait_ms = static_cast<int>(std::min<long long>(left, 100));
        }
        int n = ::poll(fds, 2, wait_ms);
        if (n < 0 && errno != EINTR) break;
        for (int i = 0; i < 2 && n > 0; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                sinks[i]->append(buf, static_cast<size_t>(got));
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
        if (should_abort && should_abort()) {
            res.aborted = stop = true;
            break;
        }
    }
    for (auto &p : fds)
        if (p.fd >= 0) ::close(p.fd);
    if (stop) ::killpg(pid, SIGKILL);
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    res.status = decode_status(st);
    return res;
}

const char *protected_reason(long long pid) {
    if (pid <= 0) return "it names a process group, not one process";
    if (pid == 1) return "it is the system's init process";
    if (pid == static_cast<long long>(::getpid())) return "it is this process";
    if (pid == static_cast<long long>(::getpgrp())) return "it leads this process's own group";
    return nullptr;
}

bool pid_alive(long long pid) {
    if (pid <= 0 || pid > static_cast<long long>(INT32_MAX)) return false;
    if (::kill(static_cast<pid_t>(pid), 0) != 0) return false;
    char state = 0;
    if (read_stat(pid, &state, nullptr) && (state == 'Z' || state == 'X')) return false;
    return true;
}

bool child_ended(pid_t pid) {
    if (pid <= 0) return true;
    int st = 0;
    pid_t r;
    do {
        r = ::waitpid(pid, &st, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid) return true;
    if (r == 0) return false;
    return !pid_alive(pid);
}

ProcessHandle::ProcessHandle(long long pid) : pid_(pid) {
    if (pid <= 0 || pid > static_cast<long long>(INT32_MAX)) {
        gone_ = true;
        return;
    }
    fd_ = pidfd_open_(pid);
    if (fd_ < 0 && errno == ESRCH) gone_ = true;
    if (fd_ >= 0) ::fcntl(fd_, F_SETFD, FD_CLOEXEC);
}

ProcessHandle::~ProcessHandle() {
    if (fd_ >= 0) ::close(fd_);
}

bool ProcessHandle::alive() const {
    if (gone_) return false;
    if (fd_ >= 0) {
        struct pollfd p = {fd_, POLLIN, 0};
        int n;
        do {
            n = ::poll(&p, 1, 0);
        } while (n < 0 && errno == EINTR);
        if (n > 0) return false;  // readable once the process has ended
    }
    return pid_alive(pid_);
}

int ProcessHandle::send(int sig) const {
    if (protected_reason(pid_)) return EPERM;
    if (gone_) return ESRCH;
    int rc = fd_ >= 0 ? pidfd_signal_(fd_, sig) : ::kill(static_cast<pid_t>(pid_), sig);
    return rc == 0 ? 0 : errno;
}

bool ProcessHandle::wait_gone(double seconds) const {
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(seconds));
    while (alive()) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        if (fd_ >= 0) {
            struct pollfd p = {fd_, POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
        } else {
            ::usleep(static_cast<useconds_t>(std::min<long long>(left, 10)) * 1000);
        }
    }
    return true;
}

std::optional<std::vector<int>> listening_ports_of(long long pid) {
    if (pid <= 0) return std::nullopt;
    const std::string base = "/proc/" + std::to_string(pid);
    DIR *dir = ::opendir((base + "/fd").c_str());
    if (!dir) return std::nullopt;
    std::set<std::string> inodes;
    while (struct dirent *e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        char target[128];
        ssize_t n = ::readlinkat(::dirfd(dir), e->d_name, target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        if (std::strncmp(target, "socket:[", 8) == 0) {
            std::string inode(target + 8);
            if (!inode.empty() && inode.back() == ']') inode.pop_back();
            inodes.insert(inode);
        }
    }
    ::closedir(dir);
    std::vector<int> ports;
    bool any_table = false;
    for (const char *table : {"/net/tcp", "/net/tcp6"}) {
        auto text = read_all(base + table);
        if (!text) continue;
        any_table = true;
        std::istringstream lines(*text);
        std::string line;
        std::getline(lines, line);  // column header
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
            if (!(fields >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >>
                  timeout >> inode))
                continue;
            if (state != "0A" || !inodes.count(inode)) continue;  // 0A: LISTEN
            auto colon = local.rfind(':');
            if (colon == std::string::npos) continue;
            int port = static_cast<int>(std::strtol(local.c_str() + colon + 1, nullptr, 16));
            if (port > 0) ports.push_back(port);
        }
    }
    if (!any_table) return std::nullopt;
    return ports;
}

bool is_descendant(long long pid, long long ancestor) {
    for (int step = 0; step < 64 && pid > 1; ++step) {
        if (pid == ancestor) return true;
        long long parent = 0;
        if (!read_stat(pid, nullptr, &parent)) return false;
        pid = parent;
    }
    return pid == ancestor;
}

std::optional<std::vector<std::string>> cmdline_of(long long pid) {
    auto text = read_all("/proc/" + std::to_string(pid) + "/cmdline");
    if (!text || text->empty()) return std::nullopt;
    std::vector<std::string> args;
    size_t from = 0;
    while (from < text->size()) {
        size_t end = text->find('\0', from);
        if (end == std::string::npos) end = text->size();
        args.emplace_back(text->substr(from, end - from));
        from = end + 1;
    }
    return args;
}

std::optional<std::string> cwd_of(long long pid) {
    char buf[4096];
    std::string link = "/proc/" + std::to_string(pid) + "/cwd";
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    if (n <= 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
}

PortState port_state(const std::string &host_in, int port) {
    if (port <= 0 || port > 65535) return PortState::unknown;
    std::string host = host_in;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    struct addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    struct addrinfo *found = nullptr;
    std::string service = std::to_string(port);
    if (::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found) != 0 ||
        !found)
        return PortState::unknown;
    PortState verdict = PortState::unknown;
    int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
    if (fd >= 0) {
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd, found->ai_addr, found->ai_addrlen) == 0) verdict = PortState::free;
        else if (errno == EADDRINUSE) verdict = PortState::busy;
        ::close(fd);
    }
    ::freeaddrinfo(found);
    return verdict;
}

bool rotate_when_full(const std::string &path, long long limit) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (static_cast<long long>(st.st_size) < limit) return false;
    return ::rename(path.c_str(), (path + ".1").c_str()) == 0;
}

}  // namespace ov::daemon_proc

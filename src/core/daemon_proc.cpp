#include "core/daemon_proc.hpp"

#include <dirent.h>
#ifdef __linux__
#include <linux/filter.h>
#endif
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

pid_t spawn_detached(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                     int log_fd, int pass_fd) {
    if (argv.empty()) throw SpawnError(EINVAL, "empty command line");
    ov::proc::SpawnOptions o;
    o.argv = argv;
    o.env = env;
    o.new_session = true;
    o.output = ov::proc::Output::fd;
    o.output_fd = log_fd;
    o.pass_fd = pass_fd;
    return ov::proc::spawn(o).pid();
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

namespace {

// Steps from `pid` up to `ancestor` (0 for itself); -1 when it is no descendant.
int depth_below(long long pid, long long ancestor) {
    for (int step = 0; step < 64 && pid > 1; ++step) {
        if (pid == ancestor) return step;
        long long parent = 0;
        if (!read_stat(pid, nullptr, &parent)) return -1;
        pid = parent;
    }
    return pid == ancestor ? 64 : -1;
}

}  // namespace

bool is_descendant(long long pid, long long ancestor) { return depth_below(pid, ancestor) >= 0; }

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

namespace {

// The address a listener on host:port binds (brackets of an IPv6 host
// dropped; an empty host is every address); nullptr when it cannot resolve.
struct addrinfo *passive_address(const std::string &host_in, int port) {
    std::string host = host_in;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    struct addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    struct addrinfo *found = nullptr;
    const std::string service = std::to_string(port);
    if (::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found) != 0)
        return nullptr;
    return found;
}

}  // namespace

PortState port_state(const std::string &host_in, int port) {
    if (port <= 0 || port > 65535) return PortState::unknown;
    struct addrinfo *found = passive_address(host_in, port);
    if (!found) return PortState::unknown;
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

int open_listener(const std::string &host_in, int port, bool join) {
    if (port <= 0 || port > 65535) return -EINVAL;
    struct addrinfo *found = passive_address(host_in, port);
    if (!found) return -EAFNOSUPPORT;
    int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
    int err = fd < 0 ? errno : 0;
    const int one = 1;
    if (!err) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
#ifdef SO_REUSEPORT
    if (!err && join && ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)
        err = errno;
#else
    if (!err && join) err = ENOTSUP;
#endif
    if (!err && ::bind(fd, found->ai_addr, found->ai_addrlen) != 0) err = errno;
    // Exclusive: listening at once, a second bind of the address (or a second
    // listen racing this one) fails; only then may the port be shared.
    if (!err && !join && ::listen(fd, 2048) != 0) err = errno;
#if defined(SO_REUSEPORT) && defined(__linux__)
    if (!err && !join) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
#endif
    ::freeaddrinfo(found);
    if (!err) {
        // Far from 3, the number the child receives it under.
        int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
        if (high < 0) err = errno;
        ::close(fd);
        fd = high;
    }
    if (err) {
        if (fd >= 0) ::close(fd);
        return -err;
    }
    return fd;
}

namespace {

bool holds_socket(long long pid, const std::string &link) {
    DIR *dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!dir) return false;
    bool found = false;
    while (struct dirent *e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        char target[128];
        ssize_t n = ::readlinkat(::dirfd(dir), e->d_name, target, sizeof target - 1);
        if (n <= 0) continue;
        if (std::string(target, static_cast<size_t>(n)) == link) {
            found = true;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

}  // namespace

std::optional<long long> deepest_holder(int fd, long long root) {
    struct stat st{};
    if (fd < 0 || root <= 1 || ::fstat(fd, &st) != 0) return std::nullopt;
    const std::string link = "socket:[" + std::to_string(st.st_ino) + "]";
    DIR *proc = ::opendir("/proc");
    if (!proc) return std::nullopt;
    std::optional<long long> best;
    int best_depth = -1;
    while (struct dirent *e = ::readdir(proc)) {
        char *end = nullptr;
        long long pid = std::strtoll(e->d_name, &end, 10);
        if (pid <= 1 || *end != '\0') continue;
        int depth = depth_below(pid, root);
        if (depth <= best_depth || !holds_socket(pid, link)) continue;
        best = pid;
        best_depth = depth;
    }
    ::closedir(proc);
    return best;
}

bool is_listening(int fd) {
    int on = 0;
    socklen_t len = sizeof on;
    return ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &on, &len) == 0 && on != 0;
}

bool steer_to_second(int fd) {
#if defined(__linux__) && defined(SO_ATTACH_REUSEPORT_CBPF)
    // A classic socket filter run at each new connection: its value is the
    // index of the socket in the port's group; "return 1" names the second.
    struct sock_filter code[] = {BPF_STMT(BPF_RET | BPF_K, 1)};
    struct sock_fprog prog = {1, code};
    return ::setsockopt(fd, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &prog, sizeof prog) == 0;
#else
    (void)fd;
    return false;
#endif
}

bool rotate_when_full(const std::string &path, long long limit) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (static_cast<long long>(st.st_size) < limit) return false;
    return ::rename(path.c_str(), (path + ".1").c_str()) == 0;
}

}  // namespace ov::daemon_proc

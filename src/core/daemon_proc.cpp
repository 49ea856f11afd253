/*
 * Inspects and controls other processes through /proc and the Linux pidfd system calls, and opens
 * or borrows listening TCP sockets for a server manager. Process facts (state letter, parent,
 * command line, working directory, socket descriptors) are parsed from /proc text files and links.
 * ProcessHandle pins one PID with a pidfd where the kernel offers it and falls back to kill and
 * polling otherwise. Listening sockets come either from bind_all, which resolves host:port and
 * binds each address, or from take_listeners. take_listeners matches inodes in the /proc TCP
 * tables against a process's descriptor links and copies the matching descriptors in with
 * pidfd_getfd. Both paths hand back descriptors moved to 10 or above with close-on-exec.
 */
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


// /proc/<pid>/stat: state letter and parent PID, read past the command name
// (which may hold blanks and parentheses).
bool read_stat(long long pid, char *state, long long *ppid) {
    // Search from the last ')' so a command name like "a) b" cannot shift fields; "12 (a) b) S 1
    // ..." yields state 'S' and parent 1.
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

// Without the syscall number in the headers this fails with ENOSYS, and callers fall back to
// working with the bare PID.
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

// nullopt only when the file cannot be opened; an empty file gives an empty string.
std::optional<std::string> read_all(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return std::nullopt;
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

}  // namespace

pid_t spawn_detached(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                     int log_fd, const std::vector<int> &pass_fds) {
    // The PID is returned without waiting, so reaping it (child_ended) is left to the caller.
    if (argv.empty()) throw SpawnError(EINVAL, "empty command line");
    ov::proc::SpawnOptions o;
    o.argv = argv;
    o.env = env;
    o.new_session = true;
    o.output = ov::proc::Output::fd;
    o.output_fd = log_fd;
    o.pass_fds = pass_fds;
    return ov::proc::spawn(o).pid();
}

// The pid <= 0 test comes first, so 0 and negative values are reported as groups before any other
// comparison.
const char *protected_reason(long long pid) {
    if (pid <= 0) return "it names a process group, not one process";
    if (pid == 1) return "it is the system's init process";
    if (pid == static_cast<long long>(::getpid())) return "it is this process";
    if (pid == static_cast<long long>(::getpgrp())) return "it leads this process's own group";
    return nullptr;
}

bool pid_alive(long long pid) {
    // The upper bound keeps the cast to pid_t from wrapping to a negative value, which kill would
    // treat as a process group.
    if (pid <= 0 || pid > static_cast<long long>(INT32_MAX)) return false;
    // Any failure counts as not alive, EPERM for another user's process included.
    if (::kill(static_cast<pid_t>(pid), 0) != 0) return false;
    char state = 0;
    // When /proc cannot be read, the successful kill probe alone decides, so the process counts as
    // alive.
    if (read_stat(pid, &state, nullptr) && (state == 'Z' || state == 'X')) return false;
    return true;
}

// Returns true for pid <= 0, so waitpid is never called with values that would match any child or
// a group.
bool child_ended(pid_t pid) {
    if (pid <= 0) return true;
    int st = 0;
    pid_t r;
    do {
        r = ::waitpid(pid, &st, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid) return true;
    if (r == 0) return false;
    // Reached when waitpid fails, for example ECHILD for a PID that is not our child or was
    // already reaped; existence then decides.
    return !pid_alive(pid);
}

// An out-of-range PID is marked gone at once. ESRCH from pidfd_open means the process has already
// ended. Any other failure (ENOSYS, EPERM) leaves fd_ at -1, and the handle then works on the bare
// PID.
ProcessHandle::ProcessHandle(long long pid) : pid_(pid) {
    if (pid <= 0 || pid > static_cast<long long>(INT32_MAX)) {
        gone_ = true;
        return;
    }
    fd_ = pidfd_open_(pid);
    if (fd_ < 0 && errno == ESRCH) gone_ = true;
    // Close-on-exec keeps programs spawned later from inheriting the pidfd.
    if (fd_ >= 0) ::fcntl(fd_, F_SETFD, FD_CLOEXEC);
}

ProcessHandle::~ProcessHandle() {
    if (fd_ >= 0) ::close(fd_);
}

// A zero-timeout poll on the pidfd detects an ended process even when it is an uncollected zombie.
// pid_alive then covers handles without a pidfd.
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
    // The protected check runs before gone_, so a protected PID reports EPERM even after it ended.
    if (protected_reason(pid_)) return EPERM;
    if (gone_) return ESRCH;
    // Through the pidfd the signal reaches exactly the process opened in the constructor, even if
    // its PID has been reused since.
    int rc = fd_ >= 0 ? pidfd_signal_(fd_, sig) : ::kill(static_cast<pid_t>(pid_), sig);
    return rc == 0 ? 0 : errno;
}

// Loops until alive() turns false or the deadline passes. With a pidfd it blocks in poll for at
// most 1 s per round (2.5 s gives rounds of 1000, 1000 and 500 ms). Without one it sleeps in 10 ms
// slices.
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

// The inode of a descriptor in a /proc/<pid>/fd listing when it is a socket.
static std::optional<std::string> socket_inode(DIR *fd_dir, const char *name) {
    // A socket link reads like "socket:[12345]", giving "12345"; other descriptors and failed
    // reads give nullopt.
    char target[128];
    ssize_t n = ::readlinkat(::dirfd(fd_dir), name, target, sizeof target - 1);
    if (n <= 0) return std::nullopt;
    target[n] = '\0';
    if (std::strncmp(target, "socket:[", 8) != 0) return std::nullopt;
    std::string inode(target + 8);
    if (!inode.empty() && inode.back() == ']') inode.pop_back();
    return inode;
}

// Calls fn(port, inode) for every listening TCP socket in the process's own
// view of the TCP tables (`base`: its /proc folder); false when neither table
// could be read.
template <class Fn>
static bool each_listening_socket(const std::string &base, Fn fn) {
    // Rows are whitespace-separated. The local field ends in a hexadecimal port ("...:1F90" is
    // 8080), and the tenth field is the socket inode. A missing tcp6 table alone still counts as
    // success.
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
            auto colon = local.rfind(':');
            if (state != "0A" || colon == std::string::npos) continue;  // 0A: LISTEN
            fn(static_cast<int>(std::strtol(local.c_str() + colon + 1, nullptr, 16)), inode);
        }
    }
    return any_table;
}

// The TCP tables list sockets of the whole network namespace. Only rows whose inode appears among
// this process's descriptor links are kept. A port listened on over both IPv4 and IPv6 is pushed
// twice, and port 0 is dropped.
std::optional<std::vector<int>> listening_ports_of(long long pid) {
    if (pid <= 0) return std::nullopt;
    const std::string base = "/proc/" + std::to_string(pid);
    DIR *dir = ::opendir((base + "/fd").c_str());
    // An unreadable fd folder (another user's process) gives nullopt rather than an empty list, so
    // callers can tell "none" from "cannot tell".
    if (!dir) return std::nullopt;
    std::set<std::string> inodes;
    while (struct dirent *e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        if (auto inode = socket_inode(dir, e->d_name)) inodes.insert(*inode);
    }
    ::closedir(dir);
    std::vector<int> ports;
    const bool any_table = each_listening_socket(base, [&](int port, const std::string &inode) {
        if (port > 0 && inodes.count(inode)) ports.push_back(port);
    });
    if (!any_table) return std::nullopt;
    return ports;
}

namespace {

// Steps from `pid` up to `ancestor` (0 for itself); -1 when it is no descendant.
int depth_below(long long pid, long long ancestor) {
    // Walks at most 64 parent links and stops at PID 1 or below. If 500's parent is 400 and 400's
    // parent is 300, depth_below(500, 300) returns 2. A failed /proc read (the process ended)
    // returns -1.
    for (int step = 0; step < 64 && pid > 1; ++step) {
        if (pid == ancestor) return step;
        long long parent = 0;
        if (!read_stat(pid, nullptr, &parent)) return -1;
        pid = parent;
    }
    return pid == ancestor ? 64 : -1;
}

}  // namespace

// A process counts as its own descendant (depth 0).
bool is_descendant(long long pid, long long ancestor) { return depth_below(pid, ancestor) >= 0; }

// Arguments are NUL-separated with a trailing NUL, which adds no empty entry: "a\0b\0" gives {"a",
// "b"}. An empty file gives nullopt.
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
    // readlink does not append a NUL, so the returned length builds the string.
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    if (n <= 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
}

namespace {

// getaddrinfo expects a bare IPv6 literal: "[::1]" becomes "::1".
std::string strip_brackets(const std::string &host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        return host.substr(1, host.size() - 2);
    return host;
}

// "10.0.0.1:80" or "[::1]:80".
std::string address_text(const struct sockaddr *sa, socklen_t len) {
    // Numeric flags avoid any name lookup; "?" stands in when formatting fails.
    char host[NI_MAXHOST], serv[NI_MAXSERV];
    if (::getnameinfo(sa, len, host, sizeof host, serv, sizeof serv,
                      NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return "?";
    return sa->sa_family == AF_INET6 ? "[" + std::string(host) + "]:" + serv
                                     : std::string(host) + ":" + serv;
}

// Every address host:port resolves to for a listener, duplicates dropped.
// An empty host is every address.
struct Resolved {
    // addrs keeps copies of the sockaddr bytes so they outlive freeaddrinfo; families runs
    // parallel to it by index, and a nonzero gai holds the getaddrinfo error.
    std::vector<std::vector<unsigned char>> addrs;  // sockaddr bytes
    std::vector<int> families;
    int gai = 0;
};

Resolved resolve_passive(const std::string &host_in, int port) {
    const std::string host = strip_brackets(host_in);
    struct addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    struct addrinfo *found = nullptr;
    const std::string service = std::to_string(port);
    Resolved out;
    out.gai = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found);
    if (out.gai != 0) return out;
    for (auto *ai = found; ai; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
        auto *b = reinterpret_cast<const unsigned char *>(ai->ai_addr);
        std::vector<unsigned char> bytes(b, b + ai->ai_addrlen);
        bool seen = false;
        // Resolvers can list the same address once per protocol; exact byte comparison drops the
        // repeats.
        for (const auto &a : out.addrs) seen = seen || a == bytes;
        if (seen) continue;
        out.addrs.push_back(std::move(bytes));
        out.families.push_back(ai->ai_family);
    }
    ::freeaddrinfo(found);
    return out;
}

// Binds (and with `listen_now` listens on) every address; see open_listeners.
Listeners bind_all(const std::string &host, int port, bool listen_now) {
    Listeners out;
    if (port <= 0 || port > 65535) {
        out.err = EINVAL;
        out.address = host;
        out.reason = "port " + std::to_string(port) + " is outside 1-65535";
        return out;
    }
    Resolved r = resolve_passive(host, port);
    if (r.gai != 0 || r.addrs.empty()) {
        out.err = EADDRNOTAVAIL;
        out.address = host;
        out.reason = r.gai != 0 ? ::gai_strerror(r.gai) : "no IPv4 or IPv6 address";
        return out;
    }
    // Only the first skipped address is kept, for the error report when nothing binds at all.
    int skipped_err = 0;
    std::string skipped_address;
    for (size_t i = 0; i < r.addrs.size(); ++i) {
        const auto *sa = reinterpret_cast<const struct sockaddr *>(r.addrs[i].data());
        const auto len = static_cast<socklen_t>(r.addrs[i].size());
        int fd = ::socket(r.families[i], SOCK_STREAM | SOCK_CLOEXEC, 0);
        int err = fd < 0 ? errno : 0;
        const int one = 1;
        if (!err) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (!err && r.families[i] == AF_INET6)
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        if (!err && ::bind(fd, sa, len) != 0) err = errno;
        // The kernel caps this backlog at its own configured maximum.
        if (!err && listen_now && ::listen(fd, 2048) != 0) err = errno;
        if (!err) {
            // Far from 3 and up, the numbers a child receives them under.
            int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
            if (high < 0) err = errno;
            ::close(fd);
            // The low descriptor is closed either way; when the duplicate fails, fd becomes -1 and
            // the error path below skips closing it.
            fd = high;
        }
        if (!err) {
            out.fds.push_back(fd);
            continue;
        }
        if (fd >= 0) ::close(fd);
        // A family this machine does not have (IPv6 switched off) is skipped.
        if (err == EADDRNOTAVAIL || err == EAFNOSUPPORT) {
            if (!skipped_err) {
                skipped_err = err;
                skipped_address = address_text(sa, len);
            }
            continue;
        }
        // Any other error closes the sockets already bound, so the caller gets nothing half-open,
        // and reports the failing address.
        out.close_all();
        out.err = err;
        out.address = address_text(sa, len);
        out.reason = std::strerror(err);
        return out;
    }
    // Every address was skipped, so the first skip's errno and address become the failure.
    if (out.fds.empty()) {
        out.err = skipped_err;
        out.address = skipped_address;
        out.reason = std::strerror(skipped_err);
    }
    return out;
}

}  // namespace

// Closes its own descriptors before taking the other's and clears the source, so the source's
// destructor closes nothing. The move constructor relies on this starting from empty members.
Listeners &Listeners::operator=(Listeners &&o) noexcept {
    if (this != &o) {
        close_all();
        fds = std::move(o.fds);
        o.fds.clear();
        err = o.err;
        address = std::move(o.address);
        reason = std::move(o.reason);
    }
    return *this;
}

void Listeners::close_all() {
    for (int fd : fds)
        if (fd >= 0) ::close(fd);
    fds.clear();
}

// The probe binds without listening, and its sockets close when it goes out of scope on return.
// Only EADDRINUSE means busy; any other failure is unknown.
PortState port_state(const std::string &host, int port) {
    if (port <= 0 || port > 65535) return PortState::unknown;
    Listeners probe = bind_all(host, port, false);
    if (probe.ok()) return PortState::free;
    return probe.err == EADDRINUSE ? PortState::busy : PortState::unknown;
}

Listeners open_listeners(const std::string &host, int port, bool listen_now) {
    return bind_all(host, port, listen_now);
}

namespace {

int pidfd_getfd_(int pidfd, int fd) {
#ifdef SYS_pidfd_getfd
    return static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, fd, 0));
#else
    (void)pidfd;
    (void)fd;
    errno = ENOSYS;
    return -1;
#endif
}

// Inodes of the sockets listening on `port`, from the process's own view of
// the TCP tables.
std::set<std::string> listening_inodes(long long pid, int port) {
    std::set<std::string> out;
    each_listening_socket("/proc/" + std::to_string(pid), [&](int p, const std::string &inode) {
        if (p == port) out.insert(inode);
    });
    return out;
}

}  // namespace

// Steps run in order: the inodes listening on the port, a pidfd, then a scan of the target's
// descriptor links. Each matching descriptor is copied in by its number, moved to 10 or above and
// the copy closed. Any failure goes through fail, which closes everything taken so far.
Listeners take_listeners(long long pid, int port) {
    Listeners out;
    out.address = std::to_string(pid);
    auto fail = [&](int err) -> Listeners {
        out.close_all();
        out.err = err;
        out.reason = std::strerror(err);
        return std::move(out);
    };
    if (pid <= 1) return fail(ESRCH);
    const std::set<std::string> inodes = listening_inodes(pid, port);
    if (inodes.empty()) return fail(ENOENT);
    const int pidfd = pidfd_open_(pid);
    if (pidfd < 0) return fail(errno);
    DIR *dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!dir) {
        int err = errno;
        ::close(pidfd);
        return fail(err);
    }
    int err = 0;
    while (struct dirent *e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        auto inode = socket_inode(dir, e->d_name);
        if (!inode || !inodes.count(*inode)) continue;
        // The directory entry's name is the descriptor's number inside the target process.
        int got = pidfd_getfd_(pidfd, std::atoi(e->d_name));
        if (got < 0) {
            err = errno;
            break;
        }
        int high = ::fcntl(got, F_DUPFD_CLOEXEC, 10);
        if (high < 0) err = errno;
        ::close(got);
        if (err) break;
        out.fds.push_back(high);
    }
    ::closedir(dir);
    ::close(pidfd);
    if (err) return fail(err);
    if (out.fds.empty()) return fail(ENOENT);
    return out;
}

// 'T' is stopped by a signal and 't' is stopped under a tracer.
bool pid_stopped(long long pid) {
    char state = 0;
    return pid > 0 && read_stat(pid, &state, nullptr) && (state == 'T' || state == 't');
}

namespace {

// Compares the full link text, so "socket:[12]" cannot match "socket:[123]".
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

// fstat gives the inode that /proc descriptor links name. Only numeric /proc entries above 1 are
// tried, so "self" and init are skipped. Non-descendants get depth -1, which never beats the
// starting best_depth of -1. A holder is kept only when strictly deeper, so among equals the first
// in readdir order wins. The cheap depth test runs before scanning descriptors.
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

// Only regular files are rotated, and rename replaces an existing ".1" in one step. A limit of 0
// or below rotates even an empty file.
bool rotate_when_full(const std::string &path, long long limit) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (static_cast<long long>(st.st_size) < limit) return false;
    return ::rename(path.c_str(), (path + ".1").c_str()) == 0;
}

}  // namespace ov::daemon_proc

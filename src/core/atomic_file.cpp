#include "core/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace ov::files {
namespace {

// The process umask without changing it (umask() would race other threads).
mode_t current_umask() {
    FILE *f = std::fopen("/proc/self/status", "r");
    mode_t mask = 022;
    if (!f) return mask;
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, "Umask:", 6) == 0) {
            mask = static_cast<mode_t>(std::strtoul(line + 6, nullptr, 8));
            break;
        }
    }
    std::fclose(f);
    return mask;
}

std::string dir_of(const std::string &path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string base_of(const std::string &path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

AtomicWriter::~AtomicWriter() { abort(); }

bool AtomicWriter::fail(const std::string &what, int err) {
    error_ = what + ": " + std::strerror(err);
    errno_ = err;
    abort();
    return false;
}

bool AtomicWriter::open(const std::string &path, int mode) {
    abort();
    error_.clear();
    errno_ = 0;
    path_ = path;
    std::string dir = dir_of(path);
    std::string tmpl = (dir == "/" ? std::string() : dir) + "/." + base_of(path) + ".tmp-XXXXXX";
    if (path.find('/') == std::string::npos) tmpl = "." + path + ".tmp-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    int fd = ::mkostemp(buf.data(), O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        error_ = path + ": " + std::strerror(err);
        errno_ = err;
        return false;
    }
    fd_ = fd;
    temp_ = buf.data();
    mode_t bits = mode >= 0 ? static_cast<mode_t>(mode) : (0666 & ~current_umask());
    if (::fchmod(fd_, bits) != 0) return fail(temp_, errno);
    return true;
}

namespace {
constexpr size_t kBlock = 256 * 1024;
}

bool AtomicWriter::write(std::string_view data) {
    if (fd_ < 0) {
        if (error_.empty()) error_ = "write on a closed file";
        return false;
    }
    if (buffer_.size() + data.size() <= kBlock) {
        if (buffer_.capacity() < kBlock) buffer_.reserve(kBlock);
        buffer_.append(data);
        return buffer_.size() < kBlock || flush_buffer();
    }
    if (!flush_buffer()) return false;
    if (data.size() < kBlock) {
        buffer_.append(data);
        return true;
    }
    const char *p = data.data();
    size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd_, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(temp_, errno);
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

bool AtomicWriter::flush_buffer() {
    const char *p = buffer_.data();
    size_t left = buffer_.size();
    while (left > 0) {
        ssize_t n = ::write(fd_, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            buffer_.clear();
            return fail(temp_, errno);
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    buffer_.clear();
    return true;
}

bool AtomicWriter::commit() {
    if (fd_ < 0) {
        if (error_.empty()) error_ = "commit on a closed file";
        return false;
    }
    if (!flush_buffer()) return false;
    if (::fsync(fd_) != 0) return fail(temp_, errno);
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) {
        int err = errno;
        fd_ = -1;
        ::unlink(temp_.c_str());
        error_ = temp_ + ": " + std::strerror(err);
        errno_ = err;
        temp_.clear();
        return false;
    }
    if (::rename(temp_.c_str(), path_.c_str()) != 0) {
        int err = errno;
        ::unlink(temp_.c_str());
        error_ = path_ + ": " + std::strerror(err);
        errno_ = err;
        temp_.clear();
        return false;
    }
    temp_.clear();
    // Make the rename itself durable.
    int dfd = ::open(dir_of(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

void AtomicWriter::abort() {
    buffer_.clear();
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (!temp_.empty()) {
        ::unlink(temp_.c_str());
        temp_.clear();
    }
}

bool write_file_atomic(const std::string &path, std::string_view data, int mode,
                       std::string *error) {
    AtomicWriter w;
    if (w.open(path, mode) && w.write(data) && w.commit()) return true;
    if (error) *error = w.error();
    return false;
}

std::optional<std::string> read_file(const std::string &path, std::string *error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (error) *error = path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    std::string out;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (error) *error = path + ": " + std::strerror(errno);
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

}  // namespace ov::files

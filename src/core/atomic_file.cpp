/*
 * Writes files through a locked temporary file beside the target. AtomicWriter::open removes dead
 * writers' leftovers and creates the temporary file with mkostemp. write gathers data into 256 KiB
 * blocks, and commit flushes, fsyncs, runs the optional check and renames over the target. abort
 * or the destructor unlinks whatever is left. The flock held on each temporary file lets
 * remove_stale_temps tell a live writer from a dead one, and read_file and read_rest read whole
 * files with interrupted reads retried.
 */
#include "core/atomic_file.hpp"
#include "core/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace ov::files {
namespace {

// The process umask without changing it (umask() would race other threads).
mode_t current_umask() {
    // Falls back to 022 when /proc cannot be read or has no Umask line.
    FILE *f = std::fopen("/proc/self/status", "r");
    mode_t mask = 022;
    if (!f) return mask;
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, "Umask:", 6) == 0) {
            // Parsed as octal after the tag: "Umask:\t0027" gives 027.
            mask = static_cast<mode_t>(std::strtoul(line + 6, nullptr, 8));
            break;
        }
    }
    std::fclose(f);
    return mask;
}

constexpr std::string_view kTempTag = ".tmp-";
constexpr std::size_t kTempRandom = 6;  // the XXXXXX of mkostemp

// Removes the temporary files of `base` in `dir` that no writer holds: the
// leftovers of a process that was killed while it wrote.
void remove_stale_temps(const std::string &dir, const std::string &base) {
    // For base "x.onnx" the prefix is ".x.onnx.tmp-", and only names with exactly six characters
    // after it are considered.
    const std::string prefix = "." + base + std::string(kTempTag);
    DIR *d = ::opendir(dir.c_str());
    if (!d) return;
    while (const dirent *e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (name.size() != prefix.size() + kTempRandom || name.substr(0, prefix.size()) != prefix)
            continue;
        const std::string p = dir + "/" + std::string(name);
        // O_NOFOLLOW refuses a symbolic link under that name, and O_NONBLOCK keeps a FIFO from
        // blocking the open.
        int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) continue;
        struct stat held {}, named {};
        // Locked: a live writer. Unlocked: its writer is gone, unless the name
        // changed hands meanwhile.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 &&
            ::lstat(p.c_str(), &named) == 0 && S_ISREG(held.st_mode) &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino)
            ::unlink(p.c_str());
        ::close(fd);
    }
    ::closedir(d);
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
    // Reopening drops the temporary file of an earlier open that was not committed.
    abort();
    error_.clear();
    errno_ = 0;
    path_ = path;
    std::string dir = dir_name(path);
    remove_stale_temps(dir, base_name(path));
    // For "/data/x.onnx" this gives "/data/.x.onnx.tmp-XXXXXX"; for a parent of "/" the empty
    // prefix avoids a double slash.
    std::string tmpl = (dir == "/" ? std::string() : dir) + "/." + base_name(path) + ".tmp-XXXXXX";
    // A bare name gets a template relative to the working directory.
    if (path.find('/') == std::string::npos) tmpl = "." + path + ".tmp-XXXXXX";
    for (int attempt = 0;; ++attempt) {
        // mkostemp rewrites the X's in place, so each attempt starts from a fresh copy of the
        // template.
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
        // A blocking lock, held until the file is closed; it marks this temporary file as live to
        // remove_stale_temps in other writers.
        if (::flock(fd_, LOCK_EX) != 0) return fail(temp_, errno);
        // Another writer's clean-up may have taken the new file before the
        // lock was ours: then it has no name any more.
        struct stat st {};
        if (::fstat(fd_, &st) != 0) return fail(temp_, errno);
        if (st.st_nlink > 0) break;
        ::close(fd_);
        fd_ = -1;
        temp_.clear();
        // Eleven attempts (0 to 10) before giving up; fd_ stays -1, so later writes and commits
        // fail.
        if (attempt == 10) {
            error_ = path + ": cannot keep a temporary file";
            return false;
        }
    }
    // The final bits are set on the temporary file now, so the rename publishes them: with the
    // default mode and a umask of 022 this gives 0644.
    mode_t bits = mode >= 0 ? static_cast<mode_t>(mode) : (0666 & ~current_umask());
    if (::fchmod(fd_, bits) != 0) return fail(temp_, errno);
    return true;
}

namespace {
constexpr size_t kBlock = 256 * 1024;
}

bool AtomicWriter::write(std::string_view data) {
    if (fd_ < 0) {
        // An earlier failure's message is kept rather than overwritten.
        if (error_.empty()) error_ = "write on a closed file";
        return false;
    }
    // Data that fits joins the buffer, which is written out once it reaches exactly 256 KiB: 200
    // KiB buffered plus 56 KiB triggers a flush.
    if (buffer_.size() + data.size() <= kBlock) {
        if (buffer_.capacity() < kBlock) buffer_.reserve(kBlock);
        buffer_.append(data);
        return buffer_.size() < kBlock || flush_buffer();
    }
    // Too much for the buffer: what is buffered goes first to keep the order, then small data
    // starts a new buffer and large data is written directly.
    if (!flush_buffer()) return false;
    if (data.size() < kBlock) {
        buffer_.append(data);
        return true;
    }
    const char *p = data.data();
    size_t left = data.size();
    while (left > 0) {
        // Short writes continue from where they stopped; EINTR retries.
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

bool AtomicWriter::commit(const std::function<std::string(const std::string &)> &check) {
    if (fd_ < 0) {
        if (error_.empty()) error_ = "commit on a closed file";
        return false;
    }
    if (!flush_buffer()) return false;
    // The data reaches the disk before check sees it and before the target name can point at it.
    if (::fsync(fd_) != 0) return fail(temp_, errno);
    if (check) {
        std::string why = check(temp_);
        if (!why.empty()) {
            // The refused file is removed and the check's answer becomes the error; errno_ is left
            // unchanged.
            abort();
            error_ = std::move(why);
            return false;
        }
    }
    // Renamed while still open and locked, so no clean-up takes it first.
    if (::rename(temp_.c_str(), path_.c_str()) != 0) {
        // errno is saved before abort, whose close and unlink could change it.
        int err = errno;
        abort();
        error_ = path_ + ": " + std::strerror(err);
        errno_ = err;
        return false;
    }
    // Cleared before closing, so a later abort or the destructor does not unlink the old temporary
    // name, which another file might since have taken.
    temp_.clear();
    int fd = fd_;
    fd_ = -1;
    ::close(fd);  // the data is already on disk (fsync above)
    // Make the rename itself durable.
    int dfd = ::open(dir_name(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A failure to open or sync the folder is ignored: the file is already in place.
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

bool AtomicWriter::chown(long long uid, long long gid) {
    if (fd_ < 0) {
        errno = EBADF;
        return false;
    }
    // A value of -1 converted to uid_t or gid_t is the value fchown leaves unchanged.
    return ::fchown(fd_, static_cast<uid_t>(uid), static_cast<gid_t>(gid)) == 0;
}

bool AtomicWriter::chmod(int mode) {
    if (fd_ < 0) {
        errno = EBADF;
        return false;
    }
    return ::fchmod(fd_, static_cast<mode_t>(mode)) == 0;
}

// Once fd_ and temp_ are cleared, calling it again does nothing.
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
    // Each step runs only if the one before succeeded; on failure the writer's destructor removes
    // the temporary file.
    if (w.open(path, mode) && w.write(data) && w.commit()) return true;
    if (error) *error = w.error();
    return false;
}

// Reads 64 KiB at a time until read returns 0; the hint only reserves space, so a file that grew
// or shrank is still read whole.
std::optional<std::string> read_rest(int fd, size_t size_hint) {
    std::string out;
    if (size_hint) out.reserve(size_hint);
    char buf[65536];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) return out;
        out.append(buf, static_cast<size_t>(n));
    }
}

std::optional<std::string> read_file(const std::string &path, std::string *error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (error) *error = path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    struct stat st {};
    std::optional<std::string> out =
        read_rest(fd, ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0);
    // errno still comes from the failed read, since close runs only after the message is made.
    if (!out && error) *error = path + ": " + std::strerror(errno);
    ::close(fd);
    return out;
}

}  // namespace ov::files

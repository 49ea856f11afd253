/*
 * Reads the lines of a file through a plain descriptor in two ways: last_lines reads backwards
 * from the end in doubling blocks, prepends each block to one buffer and splits it again with
 * split_lines until it holds enough whole lines or reaches the file's start, while each_line reads
 * forward in fixed blocks and carries an unfinished line over to the next read. Both close the
 * descriptor through Fd on every return.
 */
#include "core/line_tail.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace ov::files {
namespace {

// Size of every forward read in each_line and of the first backward block in last_lines, which
// doubles it each round.
constexpr std::size_t kBlock = 64 * 1024;

// Owns a descriptor and closes it unless negative, so error returns do not leak it; copying is
// deleted so it is closed once.
struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
};

// Reads exactly [offset, offset + n) unless the file ends first; -1 on error.
ssize_t read_at(int fd, char *buf, std::size_t n, off_t offset) {
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = ::pread(fd, buf + got, n - got, offset + static_cast<off_t>(got));
        if (r < 0) {
            // An interrupted read is retried; a zero return is end of file, so the count returned
            // can be below n.
            if (errno == EINTR) continue;
            return -1;
        }
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

}  // namespace

// A "\r\n" pair is one break because its '\n' is stepped over, and text ending in a break gives no
// empty last line: "a\r\nb\n" gives {"a", "b"}. The views point into text, which must outlive
// them.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c != '\n' && c != '\r') continue;
        out.push_back(text.substr(start, i - start));
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        start = i + 1;
    }
    if (start < text.size()) out.push_back(text.substr(start));
    return out;
}

std::optional<std::vector<std::string>> last_lines(const std::string &path, std::size_t n,
                                                   int *err) {
    Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (f.fd < 0 || ::fstat(f.fd, &st) != 0) {
        *err = errno;
        return std::nullopt;
    }
    // start is where the bytes already in buf begin; a 100 KiB file reads [36 KiB, 100 KiB) first,
    // then [0, 36 KiB), since the doubled 128 KiB block reaches past the start.
    off_t start = st.st_size;
    std::size_t block = kBlock;
    std::string buf;
    while (true) {
        off_t from = start > static_cast<off_t>(block) ? start - static_cast<off_t>(block) : 0;
        std::string piece(static_cast<std::size_t>(start - from), '\0');
        ssize_t got = read_at(f.fd, piece.data(), piece.size(), from);
        if (got < 0) {
            *err = errno;
            return std::nullopt;
        }
        piece.resize(static_cast<std::size_t>(got));
        buf.insert(0, piece);
        start = from;
        block *= 2;
        // Split again every round, since the new block may complete the line that was partial
        // before.
        std::vector<std::string_view> lines = split_lines(buf);
        // Before the start of the file, the first line read may be the end of
        // a longer one: it counts only once the file's start is reached.
        std::size_t usable = lines.size() - (start > 0 && !lines.empty() ? 1 : 0);
        // n of 0 returns an empty list on the first round, as does an empty file.
        if (start == 0 || usable >= n) {
            // With usable >= n the first n-from-the-end line lies past any partial first line;
            // otherwise every line is wanted and start is 0. The views are copied into strings
            // before buf goes away.
            std::size_t first = lines.size() - std::min(n, usable);
            return std::vector<std::string>(lines.begin() + static_cast<long>(first), lines.end());
        }
    }
}

int each_line(const std::string &path, std::size_t skip,
              const std::function<bool(std::string_view line)> &fn) {
    Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (f.fd < 0) return errno;
    std::string pending;
    std::size_t seen = 0;
    char block[kBlock];
    // seen counts every line, skipped ones too; fn sees a line only once `skip` lines have gone
    // by.
    auto emit = [&](std::string_view line) { return seen++ < skip || fn(line); };
    while (true) {
        ssize_t got = ::read(f.fd, block, sizeof block);
        if (got < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        const bool eof = got == 0;
        pending.append(block, static_cast<std::size_t>(got));
        std::size_t start = 0;
        for (std::size_t i = 0; i < pending.size(); ++i) {
            char c = pending[i];
            if (c != '\n' && c != '\r') continue;
            // A "\r" at the end of what was read may be the first half of "\r\n".
            if (c == '\r' && i + 1 == pending.size() && !eof) break;
            // fn returning false ends the walk as a success, 0.
            if (!emit(std::string_view(pending).substr(start, i - start))) return 0;
            if (c == '\r' && i + 1 < pending.size() && pending[i + 1] == '\n') ++i;
            start = i + 1;
        }
        // Keeps the unfinished tail, including a held-back "\r", for the next read.
        pending.erase(0, start);
        if (eof) {
            // At end of file a last line without a break still reaches fn, or counts toward
            // `skip`.
            if (!pending.empty()) emit(pending);
            return 0;
        }
    }
}

}  // namespace ov::files

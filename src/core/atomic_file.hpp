// Files replaced in one step: data goes to a temporary file beside the target
// (".<name>.tmp-XXXXXX"),
// is flushed to disk, and is renamed over the target only when complete. A
// failure or an abandoned writer leaves the old file untouched and no
// temporary file behind. A writer holds a lock on its temporary file for its
// whole life; the temporary files of a writer that died (a killed process)
// are removed when the same target is next opened for writing.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ov::files {

// Streaming form:
//   AtomicWriter w;
//   if (!w.open("/data/x.onnx")) ... w.error() ...
//   while (...) if (!w.write(piece)) ...
//   if (!w.commit()) ...            // fsync + rename + fsync of the folder
//   if (!w.commit(check)) ...       // the same, when check(temp_path) says ""
// Destroying a writer that was not committed removes its temporary file.
class AtomicWriter {
public:
    AtomicWriter() = default;
    ~AtomicWriter();
    AtomicWriter(const AtomicWriter &) = delete;
    AtomicWriter &operator=(const AtomicWriter &) = delete;

    // mode: permission bits of the final file (e.g. 0600); -1 = 0666 minus umask.
    bool open(const std::string &path, int mode = -1);
    bool write(std::string_view data);
    // check, when given, sees the complete temporary file before the rename;
    // a non-empty answer drops it, and becomes error().
    bool commit(const std::function<std::string(const std::string &temp_path)> &check = {});
    void abort();  // drop the temporary file
    // Owner and group (-1: left as they are) and permission bits of the file
    // to be; false, with errno set, when they cannot be given.
    bool chown(long long uid, long long gid);
    bool chmod(int mode);

    bool is_open() const { return fd_ >= 0; }
    const std::string &temp_path() const { return temp_; }
    const std::string &error() const { return error_; }
    // errno of the failure behind error(), 0 when there was none.
    int error_number() const { return errno_; }

private:
    bool fail(const std::string &what, int err);
    bool flush_buffer();
    int fd_ = -1;
    int errno_ = 0;
    std::string path_, temp_, error_;
    std::string buffer_;  // small writes are gathered into 256 KiB blocks
};

// Whole-file helpers. On failure they return false / nullopt and, when given,
// set *error to a readable reason ("<path>: No such file or directory").
bool write_file_atomic(const std::string &path, std::string_view data, int mode = -1,
                       std::string *error = nullptr);
std::optional<std::string> read_file(const std::string &path, std::string *error = nullptr);
// The rest of an open file, read to its end (interrupted reads retried);
// nullopt when a read fails, with errno set by it. The caller closes fd.
std::optional<std::string> read_rest(int fd, size_t size_hint = 0);

}  // namespace ov::files

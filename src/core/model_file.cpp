/*
 * Checks a downloaded file cheaply by kind: check sends ONNX to a protobuf walk, JSON to a parse
 * test, `any` to a non-empty size test, and passes YAML, each giving "" when usable or a short
 * reason. The ONNX walk reads through Cursor, which fills an 8 KiB buffer with pread and jumps
 * over length-delimited payloads without reading them, so a model's weights are not loaded. Only
 * top-level fields are walked; the graph's own contents are not parsed.
 */
#include "core/model_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

namespace ov::model_file {
namespace {

// Reads a file front to back, with jumps over bytes nobody needs to see.
class Cursor {
public:
    // On an open or fstat failure error_ holds the path and errno text and size_ stays 0, so
    // callers test error() before reading.
    explicit Cursor(const std::string &path) {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) {
            error_ = path + ": " + std::strerror(errno);
            return;
        }
        struct stat st {};
        if (::fstat(fd_, &st) != 0) {
            error_ = path + ": " + std::strerror(errno);
            return;
        }
        size_ = static_cast<std::uint64_t>(st.st_size);
    }
    ~Cursor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Cursor(const Cursor &) = delete;
    Cursor &operator=(const Cursor &) = delete;

    const std::string &error() const { return error_; }
    bool at_end() const { return pos_ == size_; }
    std::uint64_t left() const { return size_ - pos_; }

    // Refills from pos_ only when the buffer is used up; a read error or an end of file before
    // size_ (the file shrank) returns false just like the real end.
    bool byte(unsigned char *out) {
        if (buf_pos_ == buf_len_) {
            if (pos_ >= size_) return false;
            ssize_t n;
            do {
                n = ::pread(fd_, buf_, sizeof buf_, static_cast<off_t>(pos_));
            } while (n < 0 && errno == EINTR);
            if (n <= 0) return false;
            buf_len_ = static_cast<std::size_t>(n);
            buf_pos_ = 0;
        }
        *out = static_cast<unsigned char>(buf_[buf_pos_++]);
        ++pos_;
        return true;
    }

    // Moves pos_ without reading; a jump past the buffered bytes empties the buffer so the next
    // byte() reads afresh at the new pos_. A jump past the size seen at opening is refused.
    bool skip(std::uint64_t n) {
        if (n > left()) return false;
        pos_ += n;
        const std::size_t in_buf = buf_len_ - buf_pos_;
        if (n <= in_buf) {
            buf_pos_ += static_cast<std::size_t>(n);
        } else {
            buf_pos_ = buf_len_ = 0;
        }
        return true;
    }

    // Seven bits per byte, lowest group first, high bit meaning more follow: 0x96 0x01 gives 0x16
    // | 1 << 7 = 150. At most ten bytes are read.
    bool varint(std::uint64_t *out) {
        std::uint64_t v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            unsigned char b;
            if (!byte(&b)) return false;
            v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
            if (!(b & 0x80)) {
                *out = v;
                return true;
            }
        }
        return false;  // longer than ten bytes
    }

private:
    int fd_ = -1;
    std::string error_;
    std::uint64_t size_ = 0, pos_ = 0;
    char buf_[8192];
    // While buf_pos_ < buf_len_, buf_[buf_pos_] is the byte at pos_.
    std::size_t buf_pos_ = 0, buf_len_ = 0;
};

// Only a length-delimited field with this number marks the graph as present.
constexpr std::uint64_t kGraphField = 7;  // ModelProto.graph

}  // namespace

std::string check_onnx(const std::string &path) {
    Cursor in(path);
    if (!in.error().empty()) return in.error();
    if (in.at_end()) return "not an ONNX model: the file is empty";
    bool graph = false;
    while (!in.at_end()) {
        std::uint64_t key;
        if (!in.varint(&key)) return "not an ONNX model: cut short in a field key";
        // The key holds the field number above a 3-bit wire type: key 0x3A is field 7, wire 2.
        const std::uint64_t field = key >> 3;
        const unsigned wire = static_cast<unsigned>(key & 7);
        if (field == 0) return "not an ONNX model: field number 0";
        bool ok;
        switch (wire) {
            case 0: {  // varint
                std::uint64_t v;
                ok = in.varint(&v);
                break;
            }
            // Wire types 1 and 5 are fixed 64-bit and 32-bit values.
            case 1: ok = in.skip(8); break;
            case 5: ok = in.skip(4); break;
            case 2: {  // length-delimited
                std::uint64_t len;
                ok = in.varint(&len) && in.skip(len);
                if (ok && field == kGraphField) graph = true;
                break;
            }
            // Wire types 3 and 4 (groups), 6 and 7 are refused.
            default:
                return "not an ONNX model: wire type " + std::to_string(wire) + " of field " +
                       std::to_string(field);
        }
        if (!ok) return "not an ONNX model: field " + std::to_string(field) + " runs past the end";
    }
    // A clean walk without field 7 fails; a repeated field 7 passes.
    if (!graph) return "not an ONNX model: no graph";
    return "";
}

std::string check_json_object(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return path + ": " + std::strerror(errno);
    // The first character tells an object; accept() reads the rest without
    // building anything.
    int c;
    // Skips JSON's four whitespace characters; an empty or all-blank file stops at end of file
    // (-1) and fails the '{' test.
    while ((c = in.get()) == ' ' || c == '\t' || c == '\n' || c == '\r') {
    }
    if (c != '{') return "not a JSON object";
    // Rewinds so accept() sees the whole text; it must consume all of it, so characters after the
    // object fail the check.
    in.seekg(0);
    if (!nlohmann::json::accept(in)) return "not a JSON object: the text does not parse";
    return "";
}

std::string check(const std::string &path, Kind kind) {
    switch (kind) {
        case Kind::onnx: return check_onnx(path);
        case Kind::json: return check_json_object(path);
        case Kind::any: {
            struct stat st {};
            // Only the size is looked at; the file is not opened or read.
            if (::stat(path.c_str(), &st) != 0) return path + ": " + std::strerror(errno);
            return st.st_size > 0 ? "" : "the file is empty";
        }
        case Kind::yaml: return "";
    }
    // Reached only by a value outside the enum, which passes.
    return "";
}

}  // namespace ov::model_file

// SHA-256 of bytes and files (OpenSSL's libcrypto), lower-case hexadecimal.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ov::digest {

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;
    void update(std::string_view data);
    // 64 lower-case hexadecimal characters; the object is spent afterwards.
    std::string hex();

private:
    struct Ctx;
    std::unique_ptr<Ctx> ctx_;
};

// Digest of a file read in 1 MiB blocks; nullopt and *error set when it
// cannot be read (*err_no gets the errno).
std::optional<std::string> file_sha256(const std::string &path, std::string *error = nullptr,
                                       int *err_no = nullptr);

// 64 lower-case hexadecimal characters.
bool is_sha256_hex(std::string_view text);

}  // namespace ov::digest

/*
 * Computes SHA-256 through OpenSSL's EVP interface and writes it as lower-case hexadecimal. Sha256
 * keeps its EVP context behind the private Ctx, so no OpenSSL type appears in the header. update
 * feeds bytes and hex finalises. file_sha256 streams a file through one Sha256, and is_sha256_hex
 * checks text against the shape of hex's output.
 */
#include "core/digest.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace ov::digest {

struct Sha256::Ctx {
    EVP_MD_CTX *md = nullptr;
};

// Throws when the context cannot be allocated or initialised for SHA-256.
Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {
    ctx_->md = EVP_MD_CTX_new();
    if (!ctx_->md || EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 is not available");
}

Sha256::~Sha256() {
    if (ctx_ && ctx_->md) EVP_MD_CTX_free(ctx_->md);
}

void Sha256::update(std::string_view data) {
    // Empty views are skipped, so EVP_DigestUpdate only ever sees real data.
    if (!data.empty()) EVP_DigestUpdate(ctx_->md, data.data(), data.size());
}

std::string Sha256::hex() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_->md, out, &len);
    static const char *digits = "0123456789abcdef";
    std::string text;
    text.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i) {
        // Each byte gives two digits, high nibble first: 0xa5 becomes "a5".
        text += digits[out[i] >> 4];
        text += digits[out[i] & 15];
    }
    return text;
}

std::optional<std::string> file_sha256(const std::string &path, std::string *error, int *err_no) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    auto fail = [&](int e) -> std::optional<std::string> {
        if (error) *error = path + ": " + std::strerror(e);
        if (err_no) *err_no = e;
        return std::nullopt;
    };
    if (fd < 0) return fail(errno);
    Sha256 h;
    std::vector<char> buf(1 << 20);
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        // An interrupted read is retried. Any other error closes the file before the errno is
        // reported.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int e = errno;
            ::close(fd);
            return fail(e);
        }
        if (n == 0) break;
        h.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    }
    ::close(fd);
    return h.hex();
}

bool is_sha256_hex(std::string_view text) {
    // Upper-case digits are rejected, matching what hex produces.
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace ov::digest

// ov_anpr_mmc: client of the cloud vehicle-attribute (MMC) service.
#pragma once
#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>

namespace ov::mmc {
namespace py = pybind11;

inline constexpr int kMaxSide = 640;
inline constexpr int kStartQuality = 70;
inline constexpr int kMinQuality = 35;
inline constexpr long kTargetBytes = 204800;
inline constexpr long kRawPassLimit = 5242880;
// Longest answer the client reads (1 MB); a longer one is a failure.
inline constexpr std::size_t kMaxAnswerBytes = 1048576;

// Settings, read from the environment when a client is built.
inline constexpr const char *kEndpointVar = "ORVANE_MMC_ENDPOINT";
inline constexpr const char *kSecretHeaderVar = "ORVANE_MMC_SECRET_HEADER";
inline constexpr const char *kDefaultSecretHeader = "X-MMC-Secret";

class Client {
public:
    Client(py::object user_name, py::object signature, py::object mmc_secret);

    py::object enrich(py::object self, py::object image, py::object anpr_results,
                      py::object timeout);
    py::dict status(py::object timeout);
    py::object post(py::object img_bytes, py::object anpr_results, py::object timeout);
    static py::object to_jpeg_bytes(py::object self, py::object image);
    static py::bytes jpeg_encode(py::object pil_img, py::object quality);

    py::object user() const { return user_; }
    py::object sig() const { return sig_; }
    py::object secret() const { return secret_; }
    py::object url() const { return url_; }
    py::object hdr() const { return hdr_; }

private:
    std::string scrub(std::string text) const;
    // RuntimeError(fixed + outside), the credentials redacted from the text
    // that came from outside (the service, the HTTP client, the JSON reader).
    [[noreturn]] void fail(const std::string &fixed, const std::string &outside = "") const;

    // str or None, as given
    py::object user_, sig_, secret_;
    // settings, as text
    py::object url_, hdr_;
    std::string url_utf8_, hdr_utf8_;
    // credentials kept for scrubbing messages (UTF-8, may be empty)
    std::string sig_utf8_, secret_utf8_;
    bool secret_unencodable_ = false;
};

// Whole seconds from a number (fractions truncated); TypeError for anything else.
long timeout_seconds(py::handle value);

}  // namespace ov::mmc

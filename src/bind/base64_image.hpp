// The encoded-image cap of the server's roads and the one Base64 image
// decoder of its JSON routes and tools.
#pragma once
#include <pybind11/pybind11.h>

#include <cstddef>
#include <stdexcept>
#include <string>

namespace ov::bind {
namespace py = pybind11;

// The largest encoded image the server takes on any road (upload, Base64,
// raw body, URL fetch, tool call).
inline constexpr std::size_t kMaxImageBytes = 20u * 1024 * 1024;
inline constexpr const char *kMaxImageSize = "20 MB";
// The longest Base64 text of an image within the cap.
inline constexpr std::size_t kMaxImageBase64 = (kMaxImageBytes + 2) / 3 * 4;

// "<what> larger than 20 MB (20971520 bytes) is not accepted".
std::string too_large_text(const std::string &what);

// Why a Base64 image text was refused; too_large when it decodes past the cap.
struct Base64ImageError : std::runtime_error {
    Base64ImageError(const std::string &message, bool too_large)
        : std::runtime_error(message), too_large(too_large) {}
    bool too_large;
};

// The bytes of a Base64 image text (a str): standard alphabet, characters
// outside it skipped, wrong padding refused; a data URL's
// "data:image/...;base64," prefix (what a browser's FileReader gives) is
// taken off first. Throws Base64ImageError; decodes without the GIL.
py::bytes decode_base64_image(py::handle text);

}  // namespace ov::bind

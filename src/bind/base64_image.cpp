#include "bind/pch.hpp"

#include "bind/base64_image.hpp"

#include <string_view>

#include "core/base64.hpp"

namespace ov::bind {

std::string too_large_text(const std::string &what) {
    return what + " larger than " + kMaxImageSize + " (" + std::to_string(kMaxImageBytes) +
           " bytes) is not accepted";
}

py::bytes decode_base64_image(py::handle text) {
    if (!PyUnicode_IS_ASCII(text.ptr()))
        throw Base64ImageError("string argument should contain only ASCII characters", false);
    Py_ssize_t len = 0;
    const char *data = PyUnicode_AsUTF8AndSize(text.ptr(), &len);
    if (!data) throw py::error_already_set();
    Base64Result r;
    {
        py::gil_scoped_release nogil;
        r = base64_decode_lenient(std::string_view(data, static_cast<std::size_t>(len)), kMaxImageBytes);
    }
    if (r.status == Base64Status::too_large)
        throw Base64ImageError(too_large_text("A decoded Base64 image"), true);
    if (r.status != Base64Status::ok) throw Base64ImageError(r.message, false);
    return py::bytes(r.data);
}

}  // namespace ov::bind

/*
 * Turns a Python str holding Base64 image text, optionally wrapped in a data URL, into bytes.
 * decode_base64_image checks the string is ASCII and borrows its UTF-8 buffer. It strips any data
 * URL prefix through without_data_url, then decodes without the GIL under kMaxImageBytes. A
 * too_large status and every other failure become Base64ImageError, with the too_large flag set
 * only for the size cap.
 */
#include "bind/pch.hpp"

#include "bind/base64_image.hpp"

#include <string_view>

#include "core/base64.hpp"

namespace ov::bind {
namespace {

// Only the text side is lowered, so prefix must already be lower case, as both callers pass it.
bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

// The Base64 part of a data URL "data:image/<type>[;param...];base64,<data>";
// the text itself when it is no data URL.
std::string_view without_data_url(std::string_view text) {
    // Leading whitespace is skipped only to detect the prefix; text without "data:" is returned
    // whole, whitespace included, for the lenient decoder.
    const std::size_t start = text.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos || !starts_with_nocase(text.substr(start), "data:"))
        return text;
    const std::size_t comma = text.find(',', start);
    // head runs from after "data:" up to the comma, e.g. "image/png;base64" for
    // "data:image/png;base64,AAAA".
    const std::string_view head =
        text.substr(start + 5, comma == std::string_view::npos ? std::string_view::npos : comma - start - 5);
    const bool image = starts_with_nocase(head, "image/");
    const bool base64 = head.size() >= 7 && starts_with_nocase(head.substr(head.size() - 7), ";base64");
    if (comma == std::string_view::npos || !image || !base64)
        throw Base64ImageError("a data URL must hold an image in Base64 (data:image/...;base64,...)",
                               false);
    return text.substr(comma + 1);
}

}  // namespace

std::string too_large_text(const std::string &what) {
    return what + " larger than " + kMaxImageSize + " (" + std::to_string(kMaxImageBytes) +
           " bytes) is not accepted";
}

py::bytes decode_base64_image(py::handle text) {
    if (!PyUnicode_IS_ASCII(text.ptr()))
        throw Base64ImageError("string argument should contain only ASCII characters", false);
    Py_ssize_t len = 0;
    // The str is ASCII, so its UTF-8 buffer is its characters and len is its length; the buffer
    // belongs to the str object.
    const char *data = PyUnicode_AsUTF8AndSize(text.ptr(), &len);
    if (!data) throw py::error_already_set();
    Base64Result r;
    {
        // The data URL parse also runs in this released section, so its Base64ImageError is thrown
        // without the GIL; the guard takes the GIL back as the exception unwinds.
        py::gil_scoped_release nogil;
        r = base64_decode_lenient(without_data_url(std::string_view(data, static_cast<std::size_t>(len))),
                                  kMaxImageBytes);
    }
    if (r.status == Base64Status::too_large)
        throw Base64ImageError(too_large_text("A decoded Base64 image"), true);
    if (r.status != Base64Status::ok) throw Base64ImageError(r.message, false);
    return py::bytes(r.data);
}

}  // namespace ov::bind

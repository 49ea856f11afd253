/*
 * Reads request details straight from ASGI structures: a header value from the scope's list of
 * byte pairs, and a query parameter from the raw query string. Both work on views of the bytes
 * objects, compare or decode in C++, and copy out only the value found.
 */
#include "bind/asgi/middleware.hpp"

#include <cctype>

namespace ov::bind::asgi {
namespace {

// Compares ASCII case-insensitively; the cast to unsigned char keeps tolower defined for bytes
// above 127.
bool iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string unquote_plus(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out.push_back(' ');
        } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// The view points into the bytes object's buffer and is valid only while that object lives; any
// other type gives an empty view.
std::string_view bytes_view(py::handle b) {
    char *data = nullptr;
    Py_ssize_t len = 0;
    if (PyBytes_Check(b.ptr()) && PyBytes_AsStringAndSize(b.ptr(), &data, &len) == 0)
        return {data, static_cast<std::size_t>(len)};
    return {};
}

}  // namespace

std::optional<std::string> header(py::handle headers, std::string_view name) {
    for (py::handle item : headers) {
        py::sequence pair = py::reinterpret_borrow<py::sequence>(item);
        // Items that are not two-element pairs are skipped, and the first matching name wins.
        if (pair.size() != 2) continue;
        if (iequal(bytes_view(pair[0]), name)) return std::string(bytes_view(pair[1]));
    }
    return std::nullopt;
}

std::optional<std::string> query_param(py::handle scope, std::string_view name) {
    py::dict s = py::reinterpret_borrow<py::dict>(scope);
    if (!s.contains("query_string")) return std::nullopt;
    std::string_view qs = bytes_view(s["query_string"]);
    std::optional<std::string> found;
    while (!qs.empty()) {
        auto amp = qs.find('&');
        std::string_view pair = qs.substr(0, amp);
        qs = amp == std::string_view::npos ? std::string_view() : qs.substr(amp + 1);
        // Empty pairs, as in "a=1&&b=2", are skipped.
        if (pair.empty()) continue;
        auto eq = pair.find('=');
        std::string key = unquote_plus(pair.substr(0, eq));
        if (key != name) continue;
        // A later match overwrites an earlier one, so "a=1&a=2" gives "2"; a key without = gives
        // an empty value.
        found = eq == std::string_view::npos ? std::string() : unquote_plus(pair.substr(eq + 1));
    }
    return found;
}

}  // namespace ov::bind::asgi

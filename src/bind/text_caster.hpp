// Text arguments: a str that cannot be UTF-8 (a lone surrogate, such as a
// "\ud800" escape of JSON or a surrogate escape of bytes that were not
// UTF-8) converts to std::string or std::string_view nowhere. Instead of
// pybind11's "incompatible function arguments" or "Unable to cast" with C++
// type names, every such conversion raises UnicodeError with raise_not_unicode's
// text. Included by the precompiled header, so every module converts alike.
#pragma once
#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

namespace ov::bind {

// Raises UnicodeError "Text is not valid Unicode: it holds a lone surrogate
// (\udXXX at position N)" for a str that cannot be encoded as UTF-8.
[[noreturn]] void raise_not_unicode(PyObject *text);

// Whether the pending error is the one raise_not_unicode raises.
bool is_not_unicode(const pybind11::error_already_set &e);

}  // namespace ov::bind

namespace pybind11::detail {

template <>
struct type_caster<std::string> : string_caster<std::string> {
    bool load(handle src, bool convert) {
        if (string_caster<std::string>::load(src, convert)) return true;
        if (src && PyUnicode_Check(src.ptr())) ov::bind::raise_not_unicode(src.ptr());
        return false;
    }
};

template <>
struct type_caster<std::string_view> : string_caster<std::string_view, true> {
    bool load(handle src, bool convert) {
        if (string_caster<std::string_view, true>::load(src, convert)) return true;
        if (src && PyUnicode_Check(src.ptr())) ov::bind::raise_not_unicode(src.ptr());
        return false;
    }
};

}  // namespace pybind11::detail

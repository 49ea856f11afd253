// Argument checks, text conversion and attributes shared by the modules that
// take interpreter objects as they are.
#pragma once
#include <pybind11/pybind11.h>

#include <functional>
#include <string>
#include <vector>

namespace ov::bind {
namespace py = pybind11;

// TypeError "Argument '<name>' has incorrect type (expected <expected>, got
// <type>)" unless `value` is None or of exactly `type` (no subclasses).
void check_exact_or_none(const char *name, py::handle value, PyTypeObject *type,
                         const char *expected);
inline void check_str_or_none(const char *name, py::handle value) {
    check_exact_or_none(name, value, &PyUnicode_Type, "str");
}

// The same TypeError, raised unconditionally.
[[noreturn]] void raise_incorrect_type(const char *name, py::handle value, const char *expected);

// UTF-8 of a str (a lone surrogate raises raise_not_unicode's UnicodeError).
std::string utf8(py::handle s);
// A str from UTF-8 (surrogates passed through).
py::str to_py(const std::string &s);
// str(value) as UTF-8.
std::string text_of(py::handle value);

// Whole contents of the file at `path` (a str), read without the GIL;
// failures raise the interpreter's OSError for errno, naming the path.
std::string read_path(py::handle path);

// A read/write attribute of a class whose deletion is handled too
// (pybind11's properties have no deleter): property(get, set, del).
void def_field(py::handle cls, const char *name, py::cpp_function get, py::cpp_function set,
               py::cpp_function del);

// The items of an iterable taken apart as `a, b, ... = value` does for n
// names, with the interpreter's TypeError and ValueError messages.
std::vector<py::object> unpack(py::handle value, size_t n);

// "%.2f" of a number of seconds.
std::string seconds2(double s);

// int(value) within 32 bits: TypeError "an integer is required" when the
// value has no integer conversion, OverflowError "value too large to convert
// to int" outside the range. With `index_only`, only integers (and objects
// with __index__) convert; otherwise floats are truncated toward zero too.
int int32_value(py::handle value, bool index_only);

}  // namespace ov::bind

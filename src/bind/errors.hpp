// Raising Python exceptions from C++ with the interpreter's context rules.
#pragma once
#include <pybind11/pybind11.h>
#include <functional>
#include <optional>
#include <string>

namespace ov::bind {
namespace py = pybind11;

// `raise exc_type(msg) from None`: the previous error is hidden.
[[noreturn]] void raise_from_none(py::handle exc_type, const std::string &msg);

// `raise exc_type(msg)` inside `except prev:`: prev stays as __context__.
[[noreturn]] void raise_with_context(py::handle exc_type, const std::string &msg,
                                     py::error_already_set &prev);

// `raise exc_type(msg) from prev`: prev becomes __cause__.
[[noreturn]] void raise_from(py::handle exc_type, const std::string &msg,
                             py::error_already_set &prev);

// Raise an exception of exc_type with no context.
[[noreturn]] void raise(py::handle exc_type, const std::string &msg);

// True for errors an `except Exception` clause would catch
// (KeyboardInterrupt, SystemExit and GeneratorExit are not).
bool is_ordinary(const py::error_already_set &e);

// Rethrow e unless it is an ordinary error.
void pass_through_fatal(py::error_already_set &e);

// Runs fn like `try: fn() except Exception as e: ...`: an ordinary Python
// error (pybind11's C++ exceptions included) comes back, KeyboardInterrupt,
// SystemExit and other C++ exceptions pass through.
std::optional<py::error_already_set> catch_ordinary(const std::function<void()> &fn);

// str(value) of the pending error's value, as the interpreter prints it.
std::string error_text(const py::error_already_set &e);

// Exact type test (no subclasses), e.g. exact_type(obj, &PyUnicode_Type).
inline bool exact_type(py::handle obj, PyTypeObject *type) {
    return Py_TYPE(obj.ptr()) == type;
}

// str(value) as UTF-8; characters that cannot be encoded are written as escapes.
std::string str_utf8(py::handle value);

// Name of an object's type, as used in TypeError messages.
std::string type_name(py::handle obj);

}  // namespace ov::bind

/*
 * Builds Python exception instances from a type and a message and throws them into C++ as
 * py::error_already_set, attaching the earlier error as __context__ or __cause__ the way Python's
 * raise statements do. Each raise helper makes the instance with make_exc, links the earlier
 * error, then passes it to throw_instance, which sets it as the pending error and throws. The file
 * also separates errors `except Exception` catches from those that must pass through, and raises
 * and recognises the lone-surrogate UnicodeError by its message prefix.
 */
#include "bind/errors.hpp"

#include <cstdio>

#include "bind/text_caster.hpp"

namespace ov::bind {

static py::object make_exc(py::handle exc_type, const std::string &msg) {
    return py::reinterpret_borrow<py::object>(exc_type)(py::str(msg));
}

[[noreturn]] static void throw_instance(py::object exc) {
    // The pending type is taken from the instance itself, so a subclass instance keeps its own
    // type when error_already_set fetches it.
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

void raise(py::handle exc_type, const std::string &msg) {
    throw_instance(make_exc(exc_type, msg));
}

void raise_from_none(py::handle exc_type, const std::string &msg) {
    py::object exc = make_exc(exc_type, msg);
    PyException_SetCause(exc.ptr(), nullptr);  // also sets __suppress_context__
    throw_instance(std::move(exc));
}

void raise_with_context(py::handle exc_type, const std::string &msg,
                        py::error_already_set &prev) {
    py::object exc = make_exc(exc_type, msg);
    py::object old = prev.value();
    // The context setter steals a reference, so release hands over old's reference.
    PyException_SetContext(exc.ptr(), old.release().ptr());
    throw_instance(std::move(exc));
}

void raise_from(py::handle exc_type, const std::string &msg, py::error_already_set &prev) {
    py::object exc = make_exc(exc_type, msg);
    py::object old = prev.value();
    // Both setters steal a reference: one extra is taken for the context and the last one goes to
    // the cause.
    PyException_SetContext(exc.ptr(), old.inc_ref().ptr());
    PyException_SetCause(exc.ptr(), old.release().ptr());
    throw_instance(std::move(exc));
}

bool is_ordinary(const py::error_already_set &e) {
    return PyErr_GivenExceptionMatches(e.type().ptr(), PyExc_Exception) != 0;
}

void pass_through_fatal(py::error_already_set &e) {
    // A bare throw rethrows the exception being handled, so this must be called inside a catch
    // block.
    if (!is_ordinary(e)) throw;
}

std::optional<py::error_already_set> catch_ordinary(const std::function<void()> &fn) {
    try {
        try {
            fn();
        } catch (py::builtin_exception &e) {
            e.set_error();
            // pybind11's C++ exceptions become a pending Python error here so the outer handler
            // sorts them like any other.
            throw py::error_already_set();
        }
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
        return std::move(e);
    }
    return std::nullopt;
}

std::string error_text(const py::error_already_set &e) { return str_utf8(e.value()); }

std::string str_utf8(py::handle value) {
    py::str s(value);
    py::object b = py::reinterpret_steal<py::object>(
        PyUnicode_AsEncodedString(s.ptr(), "utf-8", "backslashreplace"));
    if (!b) throw py::error_already_set();
    return std::string(PyBytes_AS_STRING(b.ptr()), PyBytes_GET_SIZE(b.ptr()));
}

std::string type_name(py::handle obj) { return Py_TYPE(obj.ptr())->tp_name; }

namespace {
constexpr const char *kNotUnicode = "Text is not valid Unicode: it holds a lone surrogate";
}

void raise_not_unicode(PyObject *text) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    std::string where;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 c = PyUnicode_READ_CHAR(text, i);
        if (c >= 0xD800 && c <= 0xDFFF) {
            char buf[64];
            std::snprintf(buf, sizeof buf, " (\\u%04x at position %zd)", static_cast<unsigned>(c), i);
            where = buf;
            break;
        }
    }
    PyErr_SetString(PyExc_UnicodeError, (kNotUnicode + where).c_str());
    throw py::error_already_set();
}

bool is_not_unicode(const py::error_already_set &e) {
    if (e.type().ptr() != PyExc_UnicodeError) return false;
    return error_text(e).rfind(kNotUnicode, 0) == 0;
}

}  // namespace ov::bind

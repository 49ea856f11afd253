/*
 * Helpers for native argument handling. They raise TypeError, ValueError, OSError and
 * OverflowError with messages built from the argument's type name and from counts. Text crosses
 * between Python str and UTF-8 std::string in both directions. read_path encodes a path with the
 * file-system encoding, then reads the whole file through POSIX calls with the GIL released.
 * unpack and int32_value convert iterables and integer-like objects with explicit length and range
 * checks.
 */
#include "bind/pch.hpp"
#include "bind/pyargs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>

#include "bind/errors.hpp"

namespace ov::bind {

void raise_incorrect_type(const char *name, py::handle value, const char *expected) {
    raise(PyExc_TypeError, std::string("Argument '") + name + "' has incorrect type (expected " + expected +
                               ", got " + type_name(value) + ")");
}

void check_exact_or_none(const char *name, py::handle value, PyTypeObject *type, const char *expected) {
    if (value.is_none() || exact_type(value, type)) return;
    raise_incorrect_type(name, value, expected);
}

std::string utf8(py::handle s) {
    Py_ssize_t n = 0;
    const char *p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (!p) {
        // Only a str that cannot be encoded to UTF-8, such as one holding lone surrogates, goes to
        // raise_not_unicode; a non-str or any other error is rethrown as it stands.
        if (!PyUnicode_Check(s.ptr()) || !PyErr_ExceptionMatches(PyExc_UnicodeEncodeError))
            throw py::error_already_set();
        PyErr_Clear();
        raise_not_unicode(s.ptr());
    }
    return std::string(p, static_cast<size_t>(n));
}

py::str to_py(const std::string &s) {
    // surrogatepass decodes UTF-8-encoded surrogate code points instead of failing on them; other
    // invalid bytes still raise.
    PyObject *o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogatepass");
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(o);
}

std::string text_of(py::handle value) { return utf8(py::str(value)); }

namespace {

bool read_fd_file(const std::string &path, std::string &out, int &err) {
    // O_CLOEXEC keeps the descriptor out of any child process started while the file is open.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        err = errno;
        return false;
    }
    out.clear();
    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // A read interrupted by a signal is retried instead of failing the whole load.
            if (errno == EINTR) continue;
            err = errno;
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}

}  // namespace

std::string read_path(py::handle path) {
    PyObject *b = PyUnicode_EncodeFSDefault(path.ptr());
    if (!b) throw py::error_already_set();
    std::string fs(PyBytes_AS_STRING(b), static_cast<size_t>(PyBytes_GET_SIZE(b)));
    Py_DECREF(b);
    // A NUL byte would end the C string early, so open() would get a shorter path than the one
    // given; such paths are refused.
    if (fs.find('\0') != std::string::npos) raise(PyExc_ValueError, "embedded null byte");
    std::string data;
    bool ok;
    int err = 0;
    {
        py::gil_scoped_release nogil;
        ok = read_fd_file(fs, data, err);
    }
    if (!ok) {
        // errno is set from the saved value because calls made after the read may have changed it.
        // The OSError then carries the read's error together with the caller's path object.
        errno = err;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
        throw py::error_already_set();
    }
    return data;
}

void def_field(py::handle cls, const char *name, py::cpp_function get, py::cpp_function set,
               py::cpp_function del) {
    // The class gets a builtins.property whose getter, setter and deleter are the three given
    // functions.
    py::object property = py::module_::import("builtins").attr("property");
    py::setattr(cls, name, property(get, set, del));
}

std::vector<py::object> unpack(py::handle value, size_t n) {
    PyObject *it = PyObject_GetIter(value.ptr());
    if (!it) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        raise(PyExc_TypeError, "cannot unpack non-iterable " + type_name(value) + " object");
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    std::vector<py::object> out;
    while (PyObject *o = PyIter_Next(iter.ptr())) {
        out.push_back(py::reinterpret_steal<py::object>(o));
        // The check runs inside the loop, so an endless iterator still stops with the error once
        // it has yielded n + 1 items.
        if (out.size() > n) raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(n) + ")");
    }
    // PyIter_Next returns null both at the end and on error; a pending exception tells the two
    // apart.
    if (PyErr_Occurred()) throw py::error_already_set();
    if (out.size() < n)
        raise(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(n) + ", got " +
                                    std::to_string(out.size()) + ")");
    return out;
}

std::string seconds2(double s) {
    char buf[64];
    // The value is rounded to two decimals; for example, 3.14159 gives "3.14".
    std::snprintf(buf, sizeof buf, "%.2f", s);
    return buf;
}

int int32_value(py::handle value, bool index_only) {
    py::object as_int;
    if (PyLong_Check(value.ptr())) {
        as_int = py::reinterpret_borrow<py::object>(value);
    } else {
        // A non-int needs __index__, or __int__ when index_only is false. float has only __int__,
        // so index_only rejects floats.
        PyNumberMethods *nb = Py_TYPE(value.ptr())->tp_as_number;
        const bool has_index = nb && nb->nb_index;
        const bool has_int = nb && nb->nb_int;
        if (!(has_index || (!index_only && has_int))) raise(PyExc_TypeError, "an integer is required");
        // __index__ is used whenever the object has it, even when __int__ also exists.
        PyObject *o = has_index ? PyNumber_Index(value.ptr()) : PyNumber_Long(value.ptr());
        if (!o) throw py::error_already_set();
        as_int = py::reinterpret_steal<py::object>(o);
    }
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(as_int.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    // Ints beyond long long set overflow, and values that fit long long but not int fail the range
    // test, so 2**31 raises OverflowError.
    if (overflow || v < INT_MIN || v > INT_MAX) raise(PyExc_OverflowError, "value too large to convert to int");
    return static_cast<int>(v);
}

}  // namespace ov::bind

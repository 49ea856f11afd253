/*
 * Runs child programs for Python callers and turns their failures and output into Python objects.
 * run_child releases the GIL around run_capture, passes it the SignalWatch hook, and rethrows any
 * signal error afterwards.
 */
#include "bind/pch.hpp"

#include "bind/child.hpp"
#include "bind/transfer.hpp"

namespace ov::bind {

ov::proc::RunResult run_child(const std::vector<std::string> &argv, double timeout_seconds) {
    SignalWatch watch;
    ov::proc::RunResult r;
    {
        py::gil_scoped_release nogil;
        r = ov::proc::run_capture(argv, timeout_seconds, watch.hook());
    }
    watch.rethrow();
    return r;
}

void raise_spawn_error(int err, const std::string &program) {
    // errno is set so that PyErr_SetFromErrnoWithFilenameObject takes err for the error number and
    // its message.
    errno = err;
    py::object name = py::reinterpret_steal<py::object>(PyUnicode_DecodeFSDefaultAndSize(
        program.data(), static_cast<Py_ssize_t>(program.size())));
    if (!name) throw py::error_already_set();
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
    throw py::error_already_set();
}

py::str output_text(const std::string &bytes) {
    PyObject *s = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()),
                                       "replace");
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

}  // namespace ov::bind

#include "bind/finite_json.hpp"

#include <cmath>

namespace ov::bind {
namespace {

// Deeper than any stored record; beyond it values pass as they are (the
// JSON writer then reports what it makes of them).
constexpr int kMaxDepth = 256;

// The replacement of v, or a null object when v stays as it is.
py::object replaced(py::handle v, int depth);

py::object replaced_items(py::handle seq, int depth) {
    // A new list (py::list of a list would be the list itself): a snapshot
    // to read and, when something changes, the copy to give back.
    py::list items = py::reinterpret_steal<py::list>(PySequence_List(seq.ptr()));
    if (!items) throw py::error_already_set();
    bool changed = false;
    for (size_t i = 0; i < items.size(); ++i) {
        py::object next = replaced(items[i], depth + 1);
        if (!next) continue;
        items[i] = next;
        changed = true;
    }
    if (!changed) return py::object();
    if (!PyTuple_Check(seq.ptr())) return std::move(items);
    PyObject *t = PyList_AsTuple(items.ptr());
    if (!t) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(t);
}

py::object replaced_dict(py::handle d, int depth) {
    py::list items = py::reinterpret_steal<py::list>(PyDict_Items(d.ptr()));
    if (!items) throw py::error_already_set();
    py::dict copy;
    bool copied = false;
    for (py::handle kv : items) {
        py::object next = replaced(PyTuple_GET_ITEM(kv.ptr(), 1), depth + 1);
        if (!next) continue;
        if (!copied) {
            copy = py::reinterpret_steal<py::dict>(PyDict_Copy(d.ptr()));
            if (!copy) throw py::error_already_set();
            copied = true;
        }
        copy[PyTuple_GET_ITEM(kv.ptr(), 0)] = next;
    }
    return copied ? py::object(std::move(copy)) : py::object();
}

py::object replaced(py::handle v, int depth) {
    PyObject *p = v.ptr();
    if (PyFloat_Check(p) && !std::isfinite(PyFloat_AS_DOUBLE(p))) return py::none();
    if (depth >= kMaxDepth) return py::object();
    if (PyDict_Check(p)) return replaced_dict(v, depth);
    if (PyList_Check(p) || PyTuple_Check(p)) return replaced_items(v, depth);
    return py::object();
}

}  // namespace

py::object finite_json(py::handle value) {
    py::object next = replaced(value, 0);
    return next ? next : py::reinterpret_borrow<py::object>(value);
}

}  // namespace ov::bind

// The C++ object behind a pybind11 instance. An instance made by __new__
// alone (cls.__new__(cls)) has none: its methods must not touch it.
#pragma once
#include <pybind11/pybind11.h>

namespace ov::bind {
namespace py = pybind11;

// The object of `self` as a T, or nullptr when `self` is no T or its
// constructor never ran.
template <class T>
T *constructed(py::handle self) {
    if (!py::isinstance<T>(self)) return nullptr;
    auto *inst = reinterpret_cast<py::detail::instance *>(self.ptr());
    // Single inheritance only: the first value is the object.
    if (!inst->get_value_and_holder().holder_constructed()) return nullptr;
    return &py::cast<T &>(self);
}

}  // namespace ov::bind

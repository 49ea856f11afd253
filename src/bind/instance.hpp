// The C++ object behind a pybind11 instance. An instance made by __new__
// alone (cls.__new__(cls)) has none: its methods must not touch it.
#pragma once
#include <pybind11/pybind11.h>

#include <new>
#include <string>
#include <utility>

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

// The object of `self` as a T; TypeError when `self` is no T. An instance
// made by __new__ alone first gets one from T's default constructor, so it
// stands in the state before any constructor ran (every field at its
// default) instead of handing its methods memory that was never initialised.
template <class T>
T &object_of(py::handle self) {
    py::detail::type_info *info = py::detail::get_type_info(typeid(T));
    if (!py::isinstance<T>(self))
        throw py::type_error(std::string("descriptor requires a '") + info->type->tp_name + "' object but received a '" +
                             Py_TYPE(self.ptr())->tp_name + "'");
    auto *inst = reinterpret_cast<py::detail::instance *>(self.ptr());
    py::detail::value_and_holder v_h = inst->get_value_and_holder(info);
    if (!v_h.holder_constructed()) {
        void *&value = v_h.value_ptr();
        // pybind11 may have set raw storage aside for it already
        value = value ? static_cast<void *>(new (value) T()) : static_cast<void *>(new T());
        v_h.type->init_instance(v_h.inst, nullptr);
    }
    return *v_h.value_ptr<T>();
}

namespace object_detail {
template <class T, class F, class R, class Self, class... A>
auto on_object(F f, R (F::*)(Self, A...) const) {
    return [f = std::move(f)](py::handle self, A... args) -> R {
        return f(object_of<T>(self), std::forward<A>(args)...);
    };
}
}  // namespace object_detail

// A method or property function of T from a callable whose first parameter
// is the object (T & or const T &): the object is reached through object_of.
template <class T, class F>
auto on_object(F f) {
    return object_detail::on_object<T>(std::move(f), &F::operator());
}

}  // namespace ov::bind

// Pure-ASGI middleware written in C++. A middleware type T has
//   T(py::object app, const py::kwargs &options)
//   py::object call(py::object scope, py::object receive, py::object send)
// where call returns an awaitable (the inner app's coroutine, or an awaitable
// of awaitables.hpp). register_middleware makes it a class that Starlette's
// add_middleware can take: app.add_middleware(cls, **options).
#pragma once
#include <pybind11/pybind11.h>
#include <optional>
#include <string>
#include <string_view>

namespace ov::bind::asgi {
namespace py = pybind11;

template <class T>
void register_middleware(py::module_ &m, const char *name, const char *doc) {
    py::class_<T>(m, name, doc)
        .def(py::init([](py::object app, py::kwargs options) { return T(std::move(app), options); }),
             py::arg("app"))
        .def("__call__", &T::call, py::arg("scope"), py::arg("receive"), py::arg("send"));
}

// Value of a header in an ASGI header list (name compared without case).
std::optional<std::string> header(py::handle headers, std::string_view name);

// Last value of a query parameter in scope["query_string"], decoded as
// Starlette decodes it ("+" is a blank, %XX escapes); nullopt when absent.
std::optional<std::string> query_param(py::handle scope, std::string_view name);

}  // namespace ov::bind::asgi

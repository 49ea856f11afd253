// Awaitables written in C++ for the places where asyncio or an ASGI server
// awaits something of ours: Ready(value) completes at once, Then(inner, fn)
// awaits an inner awaitable and hands its result (or its error) to C++.
#pragma once
#include <pybind11/pybind11.h>
#include <functional>

namespace ov::bind::asgi {
namespace py = pybind11;

using ResultFn = std::function<py::object(py::object)>;
// Called with the inner awaitable's error set as the current exception
// context; return a value to finish with it, or rethrow.
using ErrorFn = std::function<py::object(py::error_already_set &)>;

// Registers the awaitable classes in m (module-local, so every module that
// needs them can register its own copy). Call once from PYBIND11_MODULE.
void register_awaitables(py::module_ &m);

// An awaitable whose await finishes at once with value.
py::object ready(py::object value);

// An awaitable that awaits inner, then returns on_result(result). Futures the
// inner awaitable yields pass up to the event loop unchanged. When inner
// raises an ordinary error and on_error is given, its value is the result.
py::object then(py::object inner, ResultFn on_result, ErrorFn on_error = nullptr);

// An awaitable that awaits inner, then awaits next(result) and finishes with
// that one's result: two awaits in a row, e.g. two ASGI sends.
py::object then_await(py::object inner, ResultFn next);

// What one round of await_loop decides: await `next` in turn, or, when it is
// null, finish with `value`.
struct Step {
    py::object next;
    py::object value;
};
using StepFn = std::function<Step(py::object)>;

// An awaitable that awaits first, hands its result to step, and goes on
// awaiting what step names until step finishes: any number of awaits in a
// row (e.g. reading a request body message by message) in one awaitable.
py::object await_loop(py::object first, StepFn step);

}  // namespace ov::bind::asgi

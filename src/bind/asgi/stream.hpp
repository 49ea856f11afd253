// A Python iterator over frames produced in C++, for StreamingResponse:
// each __next__ calls next() with the GIL released (it may wait), an empty
// result ends the iteration. on_close runs once, when the iterator is closed,
// exhausted or destroyed.
#pragma once
#include <pybind11/pybind11.h>
#include <functional>
#include <optional>
#include <string>

namespace ov::bind::asgi {
namespace py = pybind11;

using NextFrame = std::function<std::optional<std::string>()>;

// Registers the iterator class in m (module-local). Call once from PYBIND11_MODULE.
void register_stream(py::module_ &m);

// An iterator of bytes frames.
py::object frame_stream(NextFrame next, std::function<void()> on_close = nullptr);

}  // namespace ov::bind::asgi

// A Python iterator over frames produced in C++, for StreamingResponse:
// each __next__ calls next() with the GIL released (it may wait), an empty
// result ends the iteration. on_close runs once, when the iterator is closed,
// exhausted or destroyed.
#pragma once
#include <pybind11/pybind11.h>
#include <functional>
#include <optional>
#include <memory>
#include <string>

namespace ov::bind::asgi {
namespace py = pybind11;

using NextFrame = std::function<std::optional<std::string>()>;

// Registers the iterator class in m (module-local). Call once from PYBIND11_MODULE.
void register_stream(py::module_ &m);

// An iterator of bytes frames.
py::object frame_stream(NextFrame next, std::function<void()> on_close = nullptr);

// Polls for a frame without waiting (GIL held, on the event loop); nullopt
// when none is ready now.
using PollFrame = std::function<std::optional<std::string>()>;
// Registers wake (a callable; call it with the GIL held, from any thread)
// to be called once when a frame may have become ready; None unregisters.
using ArmWake = std::function<void(py::object wake)>;

// An async iterator of bytes frames for StreamingResponse that waits on the
// event loop, holding no thread: each __anext__ gives the next frame, or an
// empty one when none came within `period` seconds (period <= 0: it waits
// for a frame however long). Wakes are gathered: the streams woken within
// `gather` seconds of the first wake resume together, once, so a burst of
// frames for many streams costs the loop one turn per stream, not one per
// frame. Never ends by itself; on_close runs once, when it is closed or
// destroyed.
py::object async_frame_stream(PollFrame poll, ArmWake arm, double period, double gather,
                              std::function<void()> on_close = nullptr);

}  // namespace ov::bind::asgi

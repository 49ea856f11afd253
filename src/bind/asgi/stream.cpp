#include "bind/asgi/stream.hpp"

namespace ov::bind::asgi {
namespace {

struct FrameStream {
    NextFrame next;
    std::function<void()> on_close;
    bool closed = false;

    FrameStream(NextFrame n, std::function<void()> c) : next(std::move(n)), on_close(std::move(c)) {}
    FrameStream(FrameStream &&o) noexcept
        : next(std::move(o.next)), on_close(std::move(o.on_close)), closed(o.closed) {
        o.closed = true;
    }
    FrameStream(const FrameStream &) = delete;
    ~FrameStream() { close(); }

    void close() {
        if (closed) return;
        closed = true;
        if (on_close) on_close();
    }

    py::bytes step() {
        std::optional<std::string> frame;
        if (!closed) {
            py::gil_scoped_release nogil;
            frame = next();
        }
        if (!frame) {
            close();
            throw py::stop_iteration();
        }
        return py::bytes(*frame);
    }
};

}  // namespace

void register_stream(py::module_ &m) {
    py::class_<FrameStream>(m, "_FrameStream", py::module_local())
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &FrameStream::step)
        .def("close", &FrameStream::close);
}

py::object frame_stream(NextFrame next, std::function<void()> on_close) {
    return py::cast(FrameStream(std::move(next), std::move(on_close)));
}

}  // namespace ov::bind::asgi

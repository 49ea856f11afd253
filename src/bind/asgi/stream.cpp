#include "bind/asgi/stream.hpp"

#include "bind/asgi/awaitables.hpp"
#include "bind/py_once.hpp"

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

struct AsyncCore {
    PollFrame poll;
    ArmWake arm;
    double period;
    std::function<void()> on_close;
    bool closed = false;

    void close() {
        if (closed) return;
        closed = true;
        arm(py::none());
        if (on_close) on_close();
    }
};

struct AsyncFrameStream {
    std::shared_ptr<AsyncCore> core;
    ~AsyncFrameStream() {
        if (core && !core->closed) core->close();
    }
    AsyncFrameStream(std::shared_ptr<AsyncCore> c) : core(std::move(c)) {}
    AsyncFrameStream(AsyncFrameStream &&o) noexcept = default;
    AsyncFrameStream(const AsyncFrameStream &) = delete;

    py::object anext() {
        auto c = core;
        if (c->closed) {
            PyErr_SetNone(PyExc_StopAsyncIteration);
            throw py::error_already_set();
        }
        if (auto f = c->poll()) return ready(py::bytes(*f));
        py::object &running_loop = ov::bind::py_once([]() -> py::object { return py::module_::import("asyncio").attr("get_running_loop"); });
        py::object loop = running_loop();
        py::object fut = loop.attr("create_future")();
        py::object resolve = py::cpp_function([fut] {
            if (!fut.attr("done")().cast<bool>()) fut.attr("set_result")(py::none());
        });
        py::object wake = py::cpp_function([loop, resolve] {
            try {
                loop.attr("call_soon_threadsafe")(resolve);
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_RuntimeError)) throw;  // the loop is closed
            }
        });
        c->arm(wake);
        if (auto f = c->poll()) {
            c->arm(py::none());
            return ready(py::bytes(*f));
        }
        py::object timer = loop.attr("call_later")(c->period, resolve);
        return then(
            fut,
            [c, timer](py::object) -> py::object {
                timer.attr("cancel")();
                if (c->closed) return py::bytes("");
                c->arm(py::none());
                auto f = c->poll();
                return py::bytes(f ? *f : std::string());
            },
            [c, timer](py::error_already_set &) -> py::object {
                timer.attr("cancel")();
                if (!c->closed) c->arm(py::none());
                throw;
            });
    }
};

}  // namespace

void register_stream(py::module_ &m) {
    py::class_<AsyncFrameStream>(m, "_AsyncFrameStream", py::module_local())
        .def("__aiter__", [](py::object self) { return self; })
        .def("__anext__", &AsyncFrameStream::anext)
        .def("close", [](AsyncFrameStream &s) { s.core->close(); })
        .def("aclose", [](AsyncFrameStream &s) {
            s.core->close();
            return ready(py::none());
        });
    py::class_<FrameStream>(m, "_FrameStream", py::module_local())
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &FrameStream::step)
        .def("close", &FrameStream::close);
}

py::object frame_stream(NextFrame next, std::function<void()> on_close) {
    return py::cast(FrameStream(std::move(next), std::move(on_close)));
}

py::object async_frame_stream(PollFrame poll, ArmWake arm, double period,
                              std::function<void()> on_close) {
    auto core = std::make_shared<AsyncCore>();
    core->poll = std::move(poll);
    core->arm = std::move(arm);
    core->period = period;
    core->on_close = std::move(on_close);
    return py::cast(AsyncFrameStream(std::move(core)));
}

}  // namespace ov::bind::asgi

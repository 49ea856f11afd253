/*
 * Turns C++ frame sources into Python iterators for streamed responses. FrameStream is a blocking
 * iterator that pulls each frame with the GIL released. AsyncFrameStream serves async iteration:
 * each __anext__ returns a future settled at once when poll has a frame, or later by the source's
 * wake callback or a period timer. Wakes on one event loop are collected in a shared WakeBatch and
 * resumed together after the gather delay, in chunks so the loop keeps serving others. Both run
 * their close callback once, when closed or destroyed; FrameStream also closes when its source
 * runs out.
 */
#include "bind/asgi/stream.hpp"

#include <algorithm>
#include <memory>
#include <vector>

#include "bind/asgi/awaitables.hpp"
#include "bind/py_once.hpp"

namespace ov::bind::asgi {
namespace {

struct FrameStream {
    NextFrame next;
    std::function<void()> on_close;
    bool closed = false;

    FrameStream(NextFrame n, std::function<void()> c) : next(std::move(n)), on_close(std::move(c)) {}
    // Moving marks the source closed, so the moved-from object's destructor does not fire
    // on_close; the callback runs once, from the Python-owned copy.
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
            // next runs without the GIL, so it must not touch Python objects; nullopt means the
            // source is exhausted.
            frame = next();
        }
        if (!frame) {
            close();
            // An exhausted or closed stream closes itself and stops iteration, and stays stopped
            // on later calls.
            throw py::stop_iteration();
        }
        return py::bytes(*frame);
    }
};

// The streams of one event loop woken since its last gathered turn. Only
// touched with the GIL held (wakes come with it, turns run on the loop).
struct WakeBatch {
    py::object loop;
    double gather = 0;
    std::vector<py::object> pending;  // the futures' resolvers
    bool scheduled = false;

    static std::shared_ptr<WakeBatch> of(const py::object &loop, double gather) {
        // One current batch is held for the whole process; the heap-held pointer is never
        // destroyed, so no Python object is released by it during process teardown.
        static std::shared_ptr<WakeBatch> *current = new std::shared_ptr<WakeBatch>();  // kept for the process
        auto &b = *current;
        // A different loop or gather value starts a new batch; the old one lives on while
        // callbacks still hold it.
        if (!b || !b->loop.is(loop) || b->gather != gather) {
            b = std::make_shared<WakeBatch>();
            b->loop = loop;
            b->gather = gather;
        }
        return b;
    }

    // Resumes the woken streams from `from` on, kChunk per callback: the
    // loop serves other connections between chunks.
    static constexpr size_t kChunk = 32;
    static void resume(py::object loop, std::shared_ptr<std::vector<py::object>> woken, size_t from) {
        // Example: 70 woken resolvers run as 0 to 31 here, then 32 to 63 and 64 to 69 in two later
        // call_soon callbacks.
        const size_t to = std::min(woken->size(), from + kChunk);
        for (size_t i = from; i < to; ++i) (*woken)[i]();
        if (to < woken->size())
            loop.attr("call_soon")(py::cpp_function([loop, woken, to] { resume(loop, woken, to); }));
    }

    // Queues resolve for the next turn; the first of a turn schedules it.
    static void add(const std::shared_ptr<WakeBatch> &b, py::object resolve) {
        b->pending.push_back(std::move(resolve));
        if (b->scheduled) return;
        b->scheduled = true;
        std::weak_ptr<WakeBatch> weak = b;
        // The turn holds only a weak reference, so it keeps no batch alive and does nothing for
        // one already released.
        py::cpp_function turn([weak] {
            auto batch = weak.lock();
            if (!batch) return;
            // scheduled is cleared and pending swapped out before resuming, so wakes arriving
            // during the resume queue into a fresh turn.
            batch->scheduled = false;
            auto woken = std::make_shared<std::vector<py::object>>();
            woken->swap(batch->pending);
            resume(batch->loop, woken, 0);
        });
        try {
            // call_soon_threadsafe lets the wake come from any thread; on the loop it then
            // schedules the turn gather seconds later, collecting the wakes of that interval.
            b->loop.attr("call_soon_threadsafe")(b->loop.attr("call_later"), b->gather, turn);
        } catch (py::error_already_set &e) {
            // A closed loop raises RuntimeError; the queued resolvers are dropped and the batch
            // can schedule again.
            if (!e.matches(PyExc_RuntimeError)) throw;  // the loop is closed
            b->scheduled = false;
            b->pending.clear();
        }
    }
};

struct AsyncCore {
    PollFrame poll;
    ArmWake arm;
    double period;
    double gather;
    std::function<void()> on_close;
    bool closed = false;

    void close() {
        if (closed) return;
        closed = true;
        // Disarming with None stops the source's wake before on_close runs.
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

    // The next frame as an asyncio future of the running loop: done at once
    // when a frame is ready, else settled on the loop by the stream's wake
    // (or the period's timer) with the frames ready then. Awaiting a future
    // runs no code of ours.
    py::object anext() {
        auto c = core;
        if (c->closed) {
            PyErr_SetNone(PyExc_StopAsyncIteration);
            throw py::error_already_set();
        }
        py::object &running_loop = ov::bind::py_once([]() -> py::object { return py::module_::import("asyncio").attr("get_running_loop"); });
        py::object loop = running_loop();
        py::object fut = loop.attr("create_future")();
        // A frame already available resolves the future at once without arming the wake.
        if (auto f = c->poll()) {
            fut.attr("set_result")(py::bytes(*f));
            return fut;
        }
        auto timer = std::make_shared<py::object>();
        // settle may run from both the timer and a wake; it cancels the period timer if still set,
        // returns when the future is already done, and otherwise resolves with the next frame, or
        // empty bytes when none is ready or the stream has closed.
        py::object settle = py::cpp_function([c, fut, timer] {
            if (*timer) {
                timer->attr("cancel")();
                *timer = py::object();
            }
            if (fut.attr("done")().cast<bool>()) return;  // cancelled: the stream is ending
            std::optional<std::string> f;
            if (!c->closed) {
                c->arm(py::none());
                f = c->poll();
            }
            fut.attr("set_result")(py::bytes(f ? *f : std::string()));
        });
        auto batch = WakeBatch::of(loop, c->gather);
        // The wake adds settle to the loop's batch instead of running it, so settling happens on
        // the loop in the batch's next turn.
        c->arm(py::cpp_function([batch, settle] { WakeBatch::add(batch, settle); }));
        // Polling again after arming catches a frame that arrived before the wake was set; the
        // wake is then disarmed.
        if (auto f = c->poll()) {
            c->arm(py::none());
            fut.attr("set_result")(py::bytes(*f));
            return fut;
        }
        // With a positive period a timer also settles the future, so a consumer with no frames
        // gets empty bytes after period seconds.
        if (c->period > 0) *timer = loop.attr("call_later")(c->period, settle);
        return fut;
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
            // aclose must return an awaitable, so it closes at once and returns one that finishes
            // with None.
            return ready(py::none());
        });
    py::class_<FrameStream>(m, "_FrameStream", py::module_local())
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &FrameStream::step)
        .def("close", &FrameStream::close);
}

py::object frame_stream(NextFrame next, std::function<void()> on_close) {
    // The FrameStream is moved into the Python object, which then owns the close callback.
    return py::cast(FrameStream(std::move(next), std::move(on_close)));
}

py::object async_frame_stream(PollFrame poll, ArmWake arm, double period, double gather,
                              std::function<void()> on_close) {
    auto core = std::make_shared<AsyncCore>();
    core->poll = std::move(poll);
    core->arm = std::move(arm);
    core->period = period;
    core->gather = gather;
    core->on_close = std::move(on_close);
    return py::cast(AsyncFrameStream(std::move(core)));
}

}  // namespace ov::bind::asgi

/*
 * Implements awaitables as pybind11 classes that serve as their own __await__ iterators, so
 * asyncio drives them through __next__, send, throw and close. Ready finishes on its first step
 * with a stored value. Then and Loop share Driven, which forwards send and throw to the derived
 * step as a callable that advances the inner iterator; the inner's __await__ is fetched on the
 * first step. A StopIteration from the inner is where each type does its work: Then maps the
 * result or starts a second await, and Loop asks step_fn what to await next. Once finished is set,
 * further steps of Then and Loop raise RuntimeError.
 */
#include "bind/asgi/awaitables.hpp"

#include "bind/errors.hpp"

namespace ov::bind::asgi {
namespace {

// Ends the current __next__/send with `return value` semantics.
[[noreturn]] void stop_with(py::object value) {
    // Building the StopIteration instance first and raising that keeps a tuple value from being
    // unpacked as constructor arguments, so the exception's value is exactly value.
    py::object exc = py::reinterpret_steal<py::object>(
        PyObject_CallOneArg(PyExc_StopIteration, value.ptr()));
    // If construction fails, its error is already pending and is raised as is.
    if (!exc) throw py::error_already_set();
    PyErr_SetObject(PyExc_StopIteration, exc.ptr());
    throw py::error_already_set();
}

struct Ready {
    py::object value;
    bool done = false;
    py::object next() {
        done = true;
        stop_with(value);
    }
};

// An awaitable that drives an inner iterator: send and throw advance it
// through Self::step, close closes it.
template <class Self>
struct Driven {
    py::object inner, it;
    bool finished = false;

    py::object send(py::object value) {
        return self().step([&] { return it.attr("send")(value); });
    }
    py::object throw_(py::args args) {
        return self().step([&] { return it.attr("throw")(*args); });
    }
    void close() {
        // The inner iterator is closed only when it was started and has not ended; an unstarted or
        // finished awaitable just becomes finished.
        if (it && !finished && py::hasattr(it, "close")) it.attr("close")();
        finished = true;
    }

private:
    Self &self() { return static_cast<Self &>(*this); }
};

struct Then : Driven<Then> {
    ResultFn on_result;
    ErrorFn on_error;
    ResultFn next;  // when set: the awaitable to await after inner

    // Advances the inner iterator: send(value) or throw(args...).
    py::object step(const std::function<py::object()> &advance) {
        if (finished) {
            PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited awaitable");
            throw py::error_already_set();
        }
        // The inner's iterator is created on the first step, so building a Then does not start
        // inner.
        if (!it) it = inner.attr("__await__")();
        py::object result;
        try {
            // Any yielded value, such as a future, passes straight up to whoever drives this
            // awaitable.
            return advance();
        } catch (py::error_already_set &e) {
            if (e.matches(PyExc_StopIteration) && next) {
                // Second stage: start awaiting next(result) right away.
                py::object v = e.value().attr("value");
                // next is moved out and cleared so the second stage runs once; finished stays set
                // if fn or the new __await__ raises, so the awaitable cannot be resumed
                // half-switched.
                ResultFn fn = std::move(next);
                next = nullptr;
                finished = true;  // stays so if fn fails
                inner = fn(v);
                it = inner.attr("__await__")();
                finished = false;
                // The new inner is started with send(None) in the same call, so the caller sees
                // its first yield or result without an extra step.
                return step([&] { return it.attr("send")(py::none()); });
            }
            if (e.matches(PyExc_StopIteration)) {
                py::object v = e.value().attr("value");
                finished = true;
                result = on_result ? on_result(v) : v;
            } else if (on_error && is_ordinary(e)) {
                finished = true;
                result = on_error(e);
            } else {
                finished = true;
                throw;
            }
        }
        // Reached only from the two handled branches, ending this step with the mapped result.
        stop_with(result);
    }
};

struct Loop : Driven<Loop> {
    StepFn step_fn;

    // advance is taken by value because the loop replaces it, after each stage, with a send(None)
    // to the new inner.
    py::object step(std::function<py::object()> advance) {
        if (finished) {
            PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited awaitable");
            throw py::error_already_set();
        }
        for (;;) {
            if (!it) it = inner.attr("__await__")();
            py::object value;
            try {
                return advance();
            } catch (py::error_already_set &e) {
                // finished is set before step_fn runs, so an error from step_fn leaves the
                // awaitable spent; it is cleared again only when a new inner is taken.
                finished = true;
                if (!e.matches(PyExc_StopIteration)) throw;
                value = e.value().attr("value");
            }
            Step s = step_fn(value);
            // A null next ends the whole await with s.value; e.g. first gives A, step_fn(A) names
            // B, B gives C, and step_fn(C) with null next finishes with its value.
            if (!s.next) stop_with(s.value);
            inner = std::move(s.next);
            // Clearing the iterator makes the next pass fetch the new inner's __await__.
            it = py::object();
            finished = false;
            advance = [this] { return it.attr("send")(py::none()); };
        }
    }
};

template <class T>
void register_driven(py::module_ &m, const char *name) {
    // __await__ and __iter__ return the object itself and __next__ is send(None), the generator
    // protocol asyncio drives.
    py::class_<T>(m, name, py::module_local())
        .def("__await__", [](py::object self) { return self; })
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", [](T &t) { return t.send(py::none()); })
        .def("send", [](T &t, py::object value) { return t.send(std::move(value)); })
        .def("throw", [](T &t, py::args args) { return t.throw_(std::move(args)); })
        .def("close", [](T &t) { t.close(); });
}

}  // namespace

void register_awaitables(py::module_ &m) {
    py::class_<Ready>(m, "_Ready", py::module_local())
        .def("__await__", [](py::object self) { return self; })
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", [](Ready &r) { return r.next(); })
        .def("send", [](Ready &r, py::object) { return r.next(); })
        .def("throw", [](Ready &, py::args args) -> py::object {
            // Raise what was thrown in, as a finished coroutine would.
            py::object exc = args[0];
            // throw(type, value) raises type(value), throw(type) raises a new instance of the
            // type, and an instance passed alone is raised as it is.
            if (args.size() > 1 && !args[1].is_none()) exc = args[0](args[1]);
            else if (PyType_Check(exc.ptr())) exc = exc();
            // The error is set with the instance's own type, so its class decides which except
            // clauses match.
            PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
            throw py::error_already_set();
        })
        .def("close", [](Ready &r) { r.done = true; });

    register_driven<Then>(m, "_Then");
    register_driven<Loop>(m, "_Loop");
}

// py::cast moves the C++ object into a new Python instance of the registered class, so
// register_awaitables must have run before these factories are used.
py::object ready(py::object value) { return py::cast(Ready{std::move(value)}); }

py::object then(py::object inner, ResultFn on_result, ErrorFn on_error) {
    Then t;
    t.inner = std::move(inner);
    t.on_result = std::move(on_result);
    t.on_error = std::move(on_error);
    return py::cast(std::move(t));
}

py::object then_await(py::object inner, ResultFn next) {
    Then t;
    t.inner = std::move(inner);
    t.next = std::move(next);
    return py::cast(std::move(t));
}

py::object await_loop(py::object first, StepFn step) {
    Loop l;
    l.inner = std::move(first);
    l.step_fn = std::move(step);
    return py::cast(std::move(l));
}

}  // namespace ov::bind::asgi

// Ctrl-C during C++ work that runs with the GIL released (HTTP transfers...).
#pragma once
#include <pybind11/pybind11.h>
#include <functional>
#include <memory>

#include "core/http.hpp"

namespace ov::bind {
namespace py = pybind11;

// SignalWatch w;
// http::Request rq; rq.should_abort = w.hook();
// { py::gil_scoped_release nogil; r = http::perform(rq); }
// w.rethrow();   // GIL held again: raises KeyboardInterrupt (or whatever the
//                // signal handler raised) if a signal stopped the work
class SignalWatch {
public:
    SignalWatch();
    // Called without the GIL: takes it briefly and runs PyErr_CheckSignals.
    // true once a handler raised; the raised error is kept for rethrow().
    std::function<bool()> hook();
    bool interrupted() const;
    // With the GIL: re-raise the kept error, if any.
    void rethrow();

private:
    struct Box;
    std::shared_ptr<Box> box_;
};

// Runs the transfer with the GIL released; Ctrl-C stops it and is raised here,
// with the GIL held again.
http::Response perform_interruptible(http::Request &rq);

}  // namespace ov::bind

/*
 * Lets a transfer running without the GIL notice Ctrl-C. The abort hook briefly takes the GIL to
 * run signal handlers and keeps any raised error, which the caller re-raises once the GIL is back.
 */
#include "bind/pch.hpp"
#include "bind/transfer.hpp"

namespace ov::bind {

struct SignalWatch::Box {
    std::unique_ptr<py::error_already_set> error;
};

SignalWatch::SignalWatch() : box_(std::make_shared<Box>()) {}

std::function<bool()> SignalWatch::hook() {
    auto box = box_;
    // The closure holds its own reference to the box, so it stays valid however long the request
    // keeps it.
    return [box]() {
        if (box->error) return true;
        py::gil_scoped_acquire gil;
        if (PyErr_CheckSignals() != 0) {
            box->error = std::make_unique<py::error_already_set>();
            return true;
        }
        return false;
    };
}

bool SignalWatch::interrupted() const { return static_cast<bool>(box_->error); }

void SignalWatch::rethrow() {
    if (box_->error) {
        py::error_already_set e = std::move(*box_->error);
        box_->error.reset();
        throw e;
    }
}

http::Response perform_interruptible(http::Request &rq) {
    SignalWatch watch;
    rq.should_abort = watch.hook();
    http::Response r;
    {
        py::gil_scoped_release nogil;
        r = http::perform(rq);
    }
    watch.rethrow();
    return r;
}

}  // namespace ov::bind

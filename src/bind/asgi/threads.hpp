// Threads that run C++ with the interpreter: real threading.Thread objects,
// so they show in threading.enumerate(), carry a name and are joined the
// interpreter's way.
#pragma once
#include <pybind11/pybind11.h>

#include <functional>
#include <string>

namespace ov::bind::asgi {
namespace py = pybind11;

// A threading.Thread (not started) whose target is `target`, called with the
// GIL held. An error it raises ends the thread and goes to threading.excepthook.
py::object make_thread(const std::string &name, bool daemon, std::function<void()> target);

// Waits for a C++ mutex without holding the GIL, then holds it until the
// guard goes out of scope. For locks whose holder may need the GIL.
template <class Mutex>
class GilFreeLock {
public:
    explicit GilFreeLock(Mutex &mu) : mu_(mu) {
        if (!mu_.try_lock()) {
            py::gil_scoped_release nogil;
            mu_.lock();
        }
    }
    ~GilFreeLock() { mu_.unlock(); }
    GilFreeLock(const GilFreeLock &) = delete;
    GilFreeLock &operator=(const GilFreeLock &) = delete;

private:
    Mutex &mu_;
};

// The shared side of a reader-writer lock, waited for like GilFreeLock.
template <class Mutex>
class GilFreeSharedLock {
public:
    explicit GilFreeSharedLock(Mutex &mu) : mu_(mu) {
        if (!mu_.try_lock_shared()) {
            py::gil_scoped_release nogil;
            mu_.lock_shared();
        }
    }
    ~GilFreeSharedLock() { mu_.unlock_shared(); }
    GilFreeSharedLock(const GilFreeSharedLock &) = delete;
    GilFreeSharedLock &operator=(const GilFreeSharedLock &) = delete;

private:
    Mutex &mu_;
};

}  // namespace ov::bind::asgi

// Python objects looked up once per process. A function-local static whose
// initialiser calls Python can deadlock two threads: the initialiser may let
// go of the GIL (an import reading its files, the interpreter's thread
// switch) and a second thread, holding the GIL, then waits on the static's
// guard. These wait for the first maker with the GIL released.
#pragma once
#include <pybind11/gil_safe_call_once.h>
#include <pybind11/pybind11.h>

namespace ov::bind {

// Each call site passes a lambda of its own, so each has its own object.
template <typename Make>
pybind11::object &py_once(Make &&make) {
    PYBIND11_CONSTINIT static pybind11::gil_safe_call_once_and_store<pybind11::object> storage;
    return storage.call_once_and_store_result([&] { return make(); }).get_stored();
}

}  // namespace ov::bind

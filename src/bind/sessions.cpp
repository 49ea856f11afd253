#include "bind/sessions.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>

namespace ov::bind {

namespace {

py::module_ holder() { return py::module_::import(kSessionThreadsModule); }

}  // namespace

py::object session_options(py::module_ &ort, py::object options) {
    py::object choice = py::getattr(holder(), kSessionThreadsAttr, py::none());
    if (choice.is_none()) return options;
    py::tuple pair = py::reinterpret_borrow<py::tuple>(choice);
    if (options.is_none()) options = ort.attr("SessionOptions")();
    options.attr("intra_op_num_threads") = pair[0];
    if (!pair[1].cast<bool>())
        options.attr("add_session_config_entry")("session.intra_op.allow_spinning", "0");
    return options;
}

int threads_per_session(long long workers) {
    long long cpus = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) cpus = CPU_COUNT(&set);
    if (cpus <= 0) cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
    if (cpus <= 0) cpus = 1;
    return static_cast<int>(std::max(1LL, cpus / std::max(1LL, workers)));
}

py::object set_session_threads(py::object choice) {
    py::module_ m = holder();
    py::object previous = py::getattr(m, kSessionThreadsAttr, py::none());
    m.attr(kSessionThreadsAttr) = choice;
    return previous;
}

}  // namespace ov::bind

#include "bind/sessions.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>

namespace ov::bind {

namespace {

// The choice lives in pybind11's data shared by every module of the
// package, which each link their own copy of this file.
constexpr const char *kChoiceKey = "orvane_anpr.session_threads";

py::object &choice_slot() {
    auto *slot = static_cast<py::object *>(py::get_shared_data(kChoiceKey));
    if (!slot) {
        // Never freed: it lives as long as the interpreter's internals.
        slot = new py::object(py::none());
        py::set_shared_data(kChoiceKey, slot);
    }
    return *slot;
}

}  // namespace

int usable_processors() {
    long long cpus = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) cpus = CPU_COUNT(&set);
    if (cpus <= 0) cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
    return static_cast<int>(std::max(1LL, cpus));
}

py::object session_options(py::handle ort, py::object options) {
    if (options.is_none()) options = ort.attr("SessionOptions")();
    py::object choice = choice_slot();
    options.attr("intra_op_num_threads") = choice.is_none() ? py::int_(usable_processors()) : choice;
    options.attr("add_session_config_entry")("session.force_spinning_stop", "1");
    return options;
}

int threads_per_session(long long workers) {
    return static_cast<int>(std::max(1LL, usable_processors() / std::max(1LL, workers)));
}

py::object set_session_threads(py::object choice) {
    py::object &slot = choice_slot();
    py::object previous = slot;
    slot = std::move(choice);
    return previous;
}

}  // namespace ov::bind

// Inference threads of the sessions a worker pool shares. By default every
// session gets the runtime's own options (one inference thread per processor,
// spinning between runs). A server whose workers run recognitions side by
// side on shared sessions sets a process-wide choice before it loads its
// models: fewer threads per session, and threads that sleep between runs, so
// the workers' sessions do not ask for more processors than there are.
#pragma once
#include <pybind11/pybind11.h>

namespace ov::bind {
namespace py = pybind11;

// Where the choice is kept: an attribute of the model store module, which
// every detector and reader module imports. None, or (threads, spinning).
inline constexpr const char *kSessionThreadsModule = "orvane_anpr.orvane_anpr_p";
inline constexpr const char *kSessionThreadsAttr = "_session_threads";

// `options` (a SessionOptions, or None for a new one when a choice is set)
// with the choice in force applied; None when there is no choice and
// `options` is None.
py::object session_options(py::module_ &ort, py::object options = py::none());

// Inference threads per session for `workers` workers on the processors
// this process may use: at least 1.
int threads_per_session(long long workers);

// Sets the choice for sessions made from now on (None clears it) and
// returns the previous one.
py::object set_session_threads(py::object choice);

}  // namespace ov::bind

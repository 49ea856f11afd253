// Inference threads of the sessions the models make. Every session gets a
// pool of one thread per processor this process may use (its affinity mask),
// spinning while a run lasts and stopping as the run returns, so that the
// detector's and the reader's pools, run one after the other, do not spin
// against each other. (A process-wide pool would do the same, but ONNX
// Runtime then refuses every later session made with default options: a
// caller's own sessions in the same process would stop working.)
//
// A server whose workers run recognitions side by side on shared sessions
// sets a process-wide choice before it loads its models: fewer threads per
// session, so the workers' sessions do not ask for more processors than
// there are.
#pragma once
#include <pybind11/pybind11.h>

namespace ov::bind {
namespace py = pybind11;

// `options` (a SessionOptions, or None for a new one) with the inference
// threads in force applied.
py::object session_options(py::handle ort, py::object options = py::none());

// The processors this process may use: at least 1.
int usable_processors();

// Inference threads per session for `workers` workers on the processors
// this process may use: at least 1.
int threads_per_session(long long workers);

// The choice for sessions made from now on: None (one thread per processor)
// or a number of threads. Sets it and returns the previous one.
py::object set_session_threads(py::object choice);

}  // namespace ov::bind

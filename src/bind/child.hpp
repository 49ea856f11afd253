// Child programs run on behalf of Python callers: output captured, standard
// input from the null device, the GIL released while they run, and Ctrl-C
// (or any signal handler that raises) stopping the child's whole group and
// re-raising in the caller.
//
//   ov::proc::RunResult r = ov::bind::run_child({"/usr/bin/python3", "-m", "pip", "list"});
//   if (!r.started) ov::bind::raise_spawn_error(r.spawn_errno, "/usr/bin/python3");
//   py::str text = ov::bind::output_text(r.out);
#pragma once
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "core/process.hpp"

namespace ov::bind {
namespace py = pybind11;

// ov::proc::run_capture with the GIL released; timeout_seconds <= 0: no limit.
// A signal whose handler raises (KeyboardInterrupt) kills the child's group
// and the error is raised here once the child is gone.
ov::proc::RunResult run_child(const std::vector<std::string> &argv, double timeout_seconds = 0);

// OSError(err, strerror(err), program): a program that could not be started.
[[noreturn]] void raise_spawn_error(int err, const std::string &program);

// Captured output as text: UTF-8, bytes that are not UTF-8 as U+FFFD.
py::str output_text(const std::string &bytes);

}  // namespace ov::bind

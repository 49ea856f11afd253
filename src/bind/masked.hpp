// Configuration trees shown to a user with their secrets hidden.
#pragma once
#include <pybind11/pybind11.h>

#include <functional>

namespace ov::bind {
namespace py = pybind11;

// A copy of the tree with the value of every key that `secret` names shown as
// "***", at any depth of dicts, lists and tuples (tuples come back as lists).
// A container that holds itself (YAML aliases can make one) is shown where it
// recurs as repr shows it: "{...}", "[...]" or "(...)".
py::object masked(py::handle value, const std::function<bool(py::handle)> &secret);

}  // namespace ov::bind

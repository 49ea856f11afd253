// Values bound for a JSON answer. JSON has no form for NaN and the
// infinities: a strict writer refuses them and Python's writes words no JSON
// reader takes. They are written as null, as JavaScript's writer does.
#pragma once
#include <pybind11/pybind11.h>

namespace ov::bind {
namespace py = pybind11;

// The value with every NaN or infinite float, at any depth of dicts, lists
// and tuples, replaced by None. Containers holding none are given back
// themselves; those holding one are copied (keys and order kept), so the
// caller's objects never change.
py::object finite_json(py::handle value);

}  // namespace ov::bind

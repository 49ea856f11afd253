// Fast reading of the JSON text the history stores, into Python objects.
#pragma once
#include <pybind11/pybind11.h>

#include <string_view>

namespace ov::history {

// Decodes text written by json.dumps into the objects json.loads gives.
// Strict: returns a null object for anything unusual (big integers, floats
// out of range, deep nesting, bad UTF-8, any syntax error), and the caller
// then asks json.loads itself, so the result never differs from it.
pybind11::object decode_json(std::string_view text);

}  // namespace ov::history

// The transformer plate reader: the engine (configuration, tokenizer,
// pre-processor, encoder and decoder sessions, greedy and beam decoding) and
// its facade built from a model name through the model store.
#pragma once
#include <pybind11/pybind11.h>

#include <string>

namespace ov::tocr {
namespace py = pybind11;

// The longest token sequence a configuration may ask for.
constexpr long kMaxSeqLength = 64;

// Objects the module binds at load and looks up at the call.
struct ModuleState {
    py::handle module;         // orvane_anpr_r itself
    py::object dot_map;        // _DotMap
    py::object bytes_io, yaml_safe_load, locale_encoding;
    py::object np_exp, ndarray;
};
ModuleState &state();

// "[OCR] " + message in bright red.
void print_ocr(const std::string &message);

// The sibling module `name` of this package (orvane_anpr.<name>).
py::module_ sibling(const char *name);

void register_dot_map(py::module_ &m);
void register_engine(py::module_ &m);
void register_facade(py::module_ &m);

}  // namespace ov::tocr

// ov_anpr_detector, the earlier detector's public class.
#pragma once
#include <pybind11/pybind11.h>

namespace ov::earlier {
namespace py = pybind11;

void register_facade(py::module_ &m);

}  // namespace ov::earlier

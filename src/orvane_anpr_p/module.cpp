/*
 * Module initialisation: records the module handle first, then registers the progress-bar class
 * and the download entry points.
 */
#include "bind/pch.hpp"

#include "orvane_anpr_p/store.hpp"

namespace py = pybind11;

PYBIND11_MODULE(orvane_anpr_p, m) {
    m.doc() = "Model store: fetches model files into the per-user data directory.";
    ov::store::set_module_handle(m);
    ov::store::register_progress_bar(m);
    ov::store::register_entry_points(m);
}

// The C allocator's arenas of the server process, capped at its start.
#include "bind/pch.hpp"

#include "core/heap.hpp"
#include "orvane_anpr_server_app/state.hpp"

namespace ov::server {

void register_arenas(py::module_ &m) {
    m.def(
        "_cap_malloc_arenas",
        []() -> py::object {
            const std::optional<int> cap = ov::heap::cap_arenas();
            return cap ? py::object(py::int_(*cap)) : py::object(py::none());
        },
        "Caps the C allocator's arenas of this process (the server's start-up, before "
        "its threads start): the cap applied, or None when MALLOC_ARENA_MAX or "
        "GLIBC_TUNABLES names one already (that holds) or the C library has no such setting.");
}

}  // namespace ov::server

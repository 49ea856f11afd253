// orvane_anpr_server_app: the HTTP server's module. Wiring only; each file
// registers its own concern.
#include "bind/pch.hpp"
#include "bind/asgi/awaitables.hpp"
#include "orvane_anpr_server_app/app.hpp"
#include "orvane_anpr_server_app/state.hpp"

// Builds the Python extension module by calling each register function in turn on the same module
// object, starting with the awaitable types and ending with the app; each call adds its own
// functions, types or attributes to m.
PYBIND11_MODULE(orvane_anpr_server_app, m) {
    m.doc() = "The HTTP server: state, models, recognition road, lifespan and routes";
    ov::bind::asgi::register_awaitables(m);
    ov::server::register_state(m);
    ov::server::register_road(m);
    ov::server::register_pictures(m);
    ov::server::register_models(m);
    ov::server::register_lifespan(m);
    ov::server::register_file_limit(m);
    ov::server::register_arenas(m);
    ov::server::register_unanswered(m);
    ov::server::register_mcp_mount(m);
    ov::server::register_app(m);
}

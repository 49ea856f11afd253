// The HTTP application of the server: create_app, its route table and
// middleware. Handlers are C++ callables (bind/asgi/endpoint.hpp) that
// FastAPI runs on its thread pool.
#pragma once
#include <pybind11/pybind11.h>

#include <memory>
#include <optional>
#include <string>

namespace ov::server {
namespace py = pybind11;

// What one application keeps besides the module globals: the worker count
// (shown by the health and worker-pool routes, replaced by a resize) and the
// health-monitor settings read once for the lifespan. Read and written with
// the GIL held.
struct AppContext {
    py::object threads;
    py::object health_enabled, health_interval, health_max_failures;
};
using AppCtx = std::shared_ptr<AppContext>;

// A request body must arrive whole within this many seconds of the
// request's start (BodyGuardMiddleware): past it, 408 and the connection closed.
inline constexpr double kBodySeconds = 30;
// The body cap of the routes that read a JSON body, unless the route says
// otherwise (the Base64 routes).
inline constexpr long long kJsonBodyCap = 1024 * 1024;

// create_app, PrettyJSONMiddleware and the handler classes.
void register_app(py::module_ &m);

// PrettyJSONMiddleware (pretty_json.cpp).
void register_pretty_json(py::module_ &m);

// RequestGuardMiddleware (request_guard.cpp).
void register_request_guard(py::module_ &m);

// BodyGuardMiddleware and its test switch _body_test_switch (body_guard.cpp).
void register_body_guard(py::module_ &m);

// The start-up warning of a server that listens beyond loopback while
// server.allowed_hosts is empty (other machines then get 421), for the
// `server` section; nullopt when there is nothing to say.
std::optional<std::string> lan_host_warning(py::handle server);

}  // namespace ov::server

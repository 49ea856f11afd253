// The recognition endpoints (upload, Base64, raw body, URL, batch; each
// without and with vehicle attributes) and their response builders.
#pragma once
#include <pybind11/pybind11.h>

#include "bind/asgi/endpoint.hpp"
#include "orvane_anpr_server_app/app.hpp"

namespace ov::server {
namespace py = pybind11;

inline constexpr int kMaxBatchImages = 64;

// The handlers; mmc selects the vehicle-attribute twin. The application's
// worker count bounds the queue of waiting recognitions.
bind::asgi::HandlerFn anpr_upload(const AppCtx &ctx, bool mmc);
bind::asgi::HandlerFn anpr_base64(const AppCtx &ctx, bool mmc);
bind::asgi::HandlerFn anpr_binary(const AppCtx &ctx, bool mmc);
bind::asgi::HandlerFn anpr_url(const AppCtx &ctx, bool mmc);
bind::asgi::HandlerFn anpr_batch(const AppCtx &ctx, bool mmc);

// _build_response and _error_response.
py::object build_response(py::handle result);
py::object error_response(py::handle error);
void register_responses(py::module_ &m);

// _tool_recognition and _tool_fetch: the tool server's recognitions and URL
// fetches, under the same bounds as the routes'.
void register_tool_roads(py::module_ &m);

}  // namespace ov::server

// The operations side of the management API: health report and check,
// regions and region switch, model switch, vehicle-attribute status and
// backend switch, worker pool, log page and event stream. The handlers run
// on FastAPI's thread pool, so a reload, a resize or a usage query never
// holds up the event loop.
#pragma once
#include <pybind11/pybind11.h>

#include "bind/asgi/endpoint.hpp"
#include "orvane_anpr_server_app/app.hpp"

namespace ov::server {
namespace py = pybind11;

namespace ops {
using bind::asgi::HandlerFn;

HandlerFn health(const AppCtx &ctx);
HandlerFn regions();
HandlerFn get_region();
HandlerFn set_region();
HandlerFn get_models();
HandlerFn change_models();
HandlerFn mmc_status();
HandlerFn set_mmc_backend();
HandlerFn logs();
HandlerFn sse_events();
HandlerFn get_threads(const AppCtx &ctx);
HandlerFn set_threads(const AppCtx &ctx);
HandlerFn health_check();

}  // namespace ops

// _query_mmc_usage and the module value _config_path.
void register_ops(py::module_ &m);

}  // namespace ov::server

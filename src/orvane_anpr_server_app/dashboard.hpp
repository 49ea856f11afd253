// GET "/": the dashboard page, a template file of the package served as is.
#pragma once
#include "bind/asgi/endpoint.hpp"

namespace ov::server {

// The handler: looks the template up and reads it at every request.
bind::asgi::HandlerFn dashboard_page();

}  // namespace ov::server

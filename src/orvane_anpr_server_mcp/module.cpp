// orvane_anpr_server_mcp: the tool server. Loads without the MCP SDK
// (MCP_AVAILABLE is then false and no server is built). Wiring only.
#include "bind/pch.hpp"
#include "bind/asgi/awaitables.hpp"
#include "bind/errors.hpp"
#include "orvane_anpr_server_mcp/tools.hpp"

PYBIND11_MODULE(orvane_anpr_server_mcp, m) {
    namespace py = pybind11;
    namespace tools = ov::server_mcp;
    m.doc() = "The tool server: five recognition tools for AI agents over the Model Context Protocol";
    m.attr("_logger") = py::module_::import("logging").attr("getLogger")(tools::kModuleName);

    bool available = false;
    py::object reason = py::none();
    auto failed = ov::bind::catch_ordinary([&] {
        py::module_::import("mcp.types");
        m.attr("MCPServer") = py::module_::import("mcp.server.lowlevel").attr("Server");
        available = true;
    });
    if (failed) reason = py::str(failed->value());
    m.attr("MCP_AVAILABLE") = available;
    // Why the SDK could not be loaded (None when it could): for the mount's log line.
    m.attr("_mcp_import_error") = reason;

    ov::bind::asgi::register_awaitables(m);
    tools::register_dispatch(m);
    tools::register_catalogue(m);
}

// The tool server: five recognition tools for AI agents on the MCP SDK's
// low-level server. The catalogue and the two handlers (catalogue.cpp) sit
// on the dispatch (dispatch.cpp), which reaches the server module by name at
// every call.
#pragma once
#include <pybind11/pybind11.h>

namespace ov::server_mcp {
namespace py = pybind11;

inline constexpr const char *kModuleName = "orvane_anpr.orvane_anpr_server_mcp";

// This module (for MCP_AVAILABLE, MCPServer and _logger, read at the call).
py::module_ self();

// _dispatch_tool(name, arguments): an awaitable of the tool's result object.
// Raises at once for an unknown name or a missing argument.
py::object dispatch_tool(py::object name, py::object arguments);

// _format_detection(result): the summary both detection tools return.
py::dict format_detection(py::handle result);

// create_mcp_server, _call_tool_handler.
void register_catalogue(py::module_ &m);
// _dispatch_tool, _format_detection.
void register_dispatch(py::module_ &m);

}  // namespace ov::server_mcp

// The tool endpoint: the tool server wrapped in the MCP SDK's streamable-HTTP
// session manager, mounted at /mcp, its run context tied to the lifespan.
#include "bind/pch.hpp"

#include "bind/asgi/awaitables.hpp"
#include "bind/base64_image.hpp"
#include "bind/errors.hpp"
#include "orvane_anpr_server_app/state.hpp"

namespace ov::server {
namespace {

namespace asgi = ov::bind::asgi;

constexpr const char *kLoopbackNames[] = {"127.0.0.1", "localhost", "[::1]"};

// The body of a tool call: the Base64 text of an image at the byte cap, and
// room for the rest of the message.
constexpr std::size_t kMaxToolBody = ov::bind::kMaxImageBase64 + 1024 * 1024;

// Host and Origin headers the endpoint answers: the loopback names and the
// configured server host, any port. A page on another site cannot drive the
// tools through a browser, not even under a rebound name.
py::object security_settings() {
    std::vector<std::string> names(std::begin(kLoopbackNames), std::end(kLoopbackNames));
    py::object server = get_or(state().config, "server", py::dict());
    py::object host = get_or(server, "host", py::none());
    if (PyUnicode_Check(host.ptr()) && truthy(host)) {
        std::string name = text(host);
        if (name.find(':') != std::string::npos && name.front() != '[') name = "[" + name + "]";
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    py::list hosts, origins;
    for (const std::string &name : names) {
        hosts.append(name);
        hosts.append(name + ":*");
        for (const char *scheme : {"http://", "https://"}) {
            origins.append(scheme + name);
            origins.append(scheme + name + ":*");
        }
    }
    py::object Settings =
        py::module_::import("mcp.server.transport_security").attr("TransportSecuritySettings");
    return Settings(py::arg("enable_dns_rebinding_protection") = true, py::arg("allowed_hosts") = hosts,
                    py::arg("allowed_origins") = origins);
}

// The SDK's transport logs "Error in standalone SSE writer" with a traceback
// whenever a session is ended while its GET event stream is open: ending it
// (a client's DELETE when it closes its session) closes that stream's queue
// under the stream's writer, which then fails with ClosedResourceError. The
// writer of POST streams takes the same close as ordinary. Only that record
// is dropped; every other one, that message with another error included, passes.
bool not_a_session_end(py::object record) {
    bool keep = true;
    ov::bind::catch_ordinary([&] {
        py::object info = record.attr("exc_info");
        if (!py::isinstance<py::tuple>(info) || py::len(info) < 2) return;
        if (!py::str(record.attr("msg")).equal(py::str("Error in standalone SSE writer"))) return;
        py::object closed = py::module_::import("anyio").attr("ClosedResourceError");
        keep = !py::isinstance(py::tuple(info)[1], closed);
    });
    return keep;
}

void quiet_session_ends() {
    static bool installed = false;
    if (installed) return;
    py::module_::import("logging")
        .attr("getLogger")("mcp.server.streamable_http")
        .attr("addFilter")(py::cpp_function(&not_a_session_end, py::arg("record")));
    installed = true;
}

void mount_mcp(py::object app) {
    auto failed = ov::bind::catch_ordinary([&] {
        py::module_ tools = py::module_::import("orvane_anpr.orvane_anpr_server_mcp");
        py::object create = tools.attr("create_mcp_server");
        if (!truthy(tools.attr("MCP_AVAILABLE"))) {
            // Not in the log ring: the tool server's own logger says why.
            tools.attr("_logger").attr("warning")(
                py::str("MCP SDK not importable ({}): the tool endpoint /mcp/ is skipped")
                    .format(py::getattr(tools, "_mcp_import_error", py::none())));
            return;
        }
        py::object Manager =
            py::module_::import("mcp.server.streamable_http_manager").attr("StreamableHTTPSessionManager");
        py::object server = create();
        if (server.is_none()) return;
        py::dict kw;
        kw["app"] = server;
        kw["security_settings"] = security_settings();
        // A tool call may carry an image up to the Base64 cap; SDKs that
        // bound request bodies (4 MB by default) are told so.
        py::object params = py::module_::import("inspect").attr("signature")(Manager).attr("parameters");
        if (params.contains("max_request_body_size")) kw["max_request_body_size"] = kMaxToolBody;
        set_global("_mcp_session_mgr", Manager(**kw));
        quiet_session_ends();
        app.attr("mount")("/mcp", global("_mcp_asgi"));
        add_log("MCP endpoint mounted at /mcp/", "info");
    });
    if (failed) add_log("MCP mount skipped: " + ov::bind::str_utf8(failed->value()), "warning");
}

// The mounted application: every HTTP request below /mcp to the session
// manager. The endpoint speaks no WebSocket: a handshake is closed (the
// server answers 403), as at any other path without a WebSocket route.
py::object mcp_asgi(py::object scope, py::object receive, py::object send) {
    if (text(scope[py::str("type")]) == "websocket")
        return asgi::then_await(receive(), [send](py::object) {
            py::dict close;
            close["type"] = "websocket.close";
            close["code"] = 1000;
            return send(close);
        });
    return global("_mcp_session_mgr").attr("handle_request")(scope, receive, send);
}

py::object nothing(py::object) { return py::none(); }

// Awaitable: enters the session manager's run context when there is one.
py::object mcp_startup() {
    py::object mgr = global("_mcp_session_mgr");
    if (mgr.is_none()) return asgi::ready(py::none());
    py::object ctx = mgr.attr("run")();
    set_global("_mcp_ctx", ctx);
    return asgi::then(ctx.attr("__aenter__")(), nothing);
}

// Awaitable: leaves the run context when it was entered.
py::object mcp_shutdown() {
    py::object ctx = global("_mcp_ctx");
    if (ctx.is_none()) return asgi::ready(py::none());
    return asgi::then(ctx.attr("__aexit__")(py::none(), py::none(), py::none()), nothing);
}

}  // namespace

void register_mcp_mount(py::module_ &m) {
    m.def("_mount_mcp", &mount_mcp, py::arg("app"),
          "Mounts the tool endpoint at /mcp when the tool server is available; never raises.");
    m.def("_mcp_asgi", &mcp_asgi, py::arg("scope"), py::arg("receive"), py::arg("send"),
          "The ASGI application of /mcp: the session manager's handle_request.");
    m.def("_mcp_startup", &mcp_startup, "Awaitable: enters the tool server's session manager, if any.");
    m.def("_mcp_shutdown", &mcp_shutdown, "Awaitable: leaves the tool server's session manager, if entered.");
}

}  // namespace ov::server

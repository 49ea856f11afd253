// The tool catalogue, the protocol server that carries it, and the two
// handlers: the list handler answers the catalogue, the call handler turns
// every outcome of a dispatch into one text item holding JSON.
#include "bind/pch.hpp"

#include "bind/asgi/awaitables.hpp"
#include "bind/errors.hpp"
#include "bind/finite_json.hpp"
#include "orvane_anpr_server_mcp/tools.hpp"
#include "bind/py_once.hpp"

namespace ov::server_mcp {
namespace {

namespace asgi = bind::asgi;

// Name passed to the SDK server constructor in create_mcp_server; it is the name the protocol
// server reports for itself.
constexpr const char *kServerName = "orvane-anpr";

// One property of a tool's input schema. A null default_value leaves out the "default" key; a set
// one is copied into the schema as it stands.
struct Arg {
    const char *name, *type, *description;
    py::object default_value = py::object();  // null: no default
};

// A JSON Schema object with one property per Arg and at most one required name. For example,
// input_schema({image_base64, region}, "image_base64") gives two properties, region with default
// "univ", and "required": ["image_base64"]. Empty args give an empty properties dict and no
// required key.
py::dict input_schema(const std::vector<Arg> &args, const char *required = nullptr) {
    py::dict properties;
    for (const Arg &a : args) {
        py::dict p;
        p["type"] = a.type;
        p["description"] = a.description;
        if (a.default_value) p["default"] = a.default_value;
        properties[a.name] = p;
    }
    py::dict schema;
    schema["type"] = "object";
    schema["properties"] = properties;
    if (required) schema["required"] = py::list(py::make_tuple(required));
    return schema;
}

// A new catalogue: the five tools, in order.
py::list make_catalogue() {
    // The defaults are Python objects, so the schema shows region's default as the string "univ"
    // and limit's as the integer 20.
    const Arg region{"region", "string", "Region hint: euplus, na, korea, china, japan, univ",
                     py::str("univ")};
    const Arg image_base64{"image_base64", "string", "Base64-encoded image data (JPEG or PNG)"};
    const Arg image_url{"image_url", "string", "URL of the image to process"};
    const Arg limit{"limit", "integer", "Maximum number of results (default 20)", py::int_(20)};

    // mcp.types is imported here, so this runs only from create_mcp_server after the MCP_AVAILABLE
    // check has passed.
    py::object Tool = py::module_::import("mcp.types").attr("Tool");
    auto tool = [&](const char *name, const char *description, py::dict schema) {
        return Tool(py::arg("name") = name, py::arg("description") = description,
                    py::arg("inputSchema") = schema);
    };
    py::list tools;
    tools.append(tool("detect_plate",
                      "Detect license plates in an image. Provide the image as a base64-encoded "
                      "string. Returns plate text, confidence, and bounding box for each detection.",
                      input_schema({image_base64, region}, "image_base64")));
    tools.append(tool("detect_plate_url",
                      "Detect license plates from an image URL. The server will download the "
                      "image and run detection.",
                      input_schema({image_url, region}, "image_url")));
    // The tools with no arguments get an empty properties dict and no "required" list.
    tools.append(tool("list_regions",
                      "List all supported regions and country aliases for ANPR recognition.",
                      input_schema({})));
    tools.append(tool("server_status",
                      "Get the current ANPR server status including model info, uptime, and health.",
                      input_schema({})));
    tools.append(tool("get_history", "Get recent ANPR detection history.", input_schema({limit})));
    return tools;
}

// Read from the module at each call, so a logger put in _logger later is the one used.
py::object logger() { return self().attr("_logger"); }

// The reply shape of every call: a one-element list holding one TextContent of type "text".
py::list text_item(py::object text) {
    py::object TextContent = py::module_::import("mcp.types").attr("TextContent");
    py::list out;
    out.append(TextContent(py::arg("type") = "text", py::arg("text") = text));
    return out;
}

// One line of JSON, keys in insertion order, non-ASCII escaped; a value
// without a JSON form is written as its text, NaN and infinities as null.
py::object to_json(py::handle value) {
    // Looked up through py_once instead of being imported on every call.
    py::object &dumps = ov::bind::py_once([]() -> py::object { return py::module_::import("json").attr("dumps"); });
    // The builtin str type is json.dumps' default hook, so an object json cannot encode is written
    // as str(obj) rather than raising.
    static py::handle str_type = reinterpret_cast<PyObject *>(&PyUnicode_Type);
    return dumps(bind::finite_json(value), py::arg("default") = str_type);
}

// A failed call: one error line with the traceback, the {"error": text} item.
py::object failure(py::error_already_set &e) {
    py::object exc = e.value();
    // The text of the exception is used both in the log line and in the reply body.
    py::str message(exc);
    // Passing the exception object as exc_info makes logging print its traceback under the error
    // line.
    logger().attr("error")(py::str("MCP tool error: ") + message, py::arg("exc_info") = exc);
    py::dict body;
    body["error"] = message;
    return text_item(to_json(body));
}

// Turning the result into JSON can itself raise, for example in a value's str(). That failure is
// answered the same way as a failed tool.
py::object succeeded(py::object result) {
    py::object out;
    auto failed = bind::catch_ordinary([&] { out = text_item(to_json(result)); });
    return failed ? failure(*failed) : out;
}

// call_tool_handler(name, arguments): an awaitable of one text item.
py::object call_tool_handler(py::object name, py::object arguments) {
    logger().attr("info")(py::str("MCP: Tool call: ") + py::str(name));
    py::object pending;
    // dispatch_tool can raise before it returns an awaitable, for an unknown name or a bad or
    // missing argument. That error is wrapped in an awaitable that is already complete, so the SDK
    // always gets something to await.
    auto failed = bind::catch_ordinary([&] { pending = dispatch_tool(name, arguments); });
    if (failed) return asgi::ready(failure(*failed));
    // Errors raised while awaiting the tool go through the same failure path as errors raised
    // before it.
    return asgi::then(pending, succeeded, [](py::error_already_set &e) { return failure(e); });
}

py::object create_mcp_server() {
    py::module_ m = self();
    // MCP_AVAILABLE is read at the call, so a module without the SDK answers None instead of
    // failing.
    if (!py::bool_(m.attr("MCP_AVAILABLE"))) return py::none();
    // The product's version in serverInfo (the SDK's own by default).
    py::object version = py::module_::import("orvane_anpr").attr("__version__");
    py::object server = m.attr("MCPServer")(kServerName, py::arg("version") = version);
    // The catalogue is built once per server. The list handler captures it, so every list request
    // returns the same Tool objects.
    py::list tools = make_catalogue();
    py::cpp_function list_tools_handler([tools]() {
        logger().attr("debug")("MCP: Tool list requested");
        return asgi::ready(tools);
    });
    // list_tools() returns the SDK's decorator; calling that decorator with the handler registers
    // it.
    server.attr("list_tools")()(list_tools_handler);
    // The bound _call_tool_handler function is registered as found on the module.
    server.attr("call_tool")()(m.attr("_call_tool_handler"));
    return server;
}

}  // namespace

// Imported by its full name at each call; after the first import this returns the loaded module.
py::module_ self() { return py::module_::import(kModuleName); }

void register_catalogue(py::module_ &m) {
    m.def("create_mcp_server", &create_mcp_server,
          "The protocol server \"orvane-anpr\" with the five tools and their handlers; None "
          "without the MCP SDK.");
    m.def("_call_tool_handler", &call_tool_handler, py::arg("name"), py::arg("arguments"),
          "Awaitable: runs one tool and answers one text item holding JSON (failures as "
          "{\"error\": text}).");
}

}  // namespace ov::server_mcp

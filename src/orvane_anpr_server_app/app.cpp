// create_app: configuration, worker pool, application, middleware, the
// tool-endpoint mount and the route table, top to bottom in that order.
#include "orvane_anpr_server_app/app.hpp"

#include <optional>
#include <string>
#include <vector>

#include "bind/asgi/endpoint.hpp"
#include "bind/asgi/stream.hpp"
#include "orvane_anpr_server_app/dashboard.hpp"
#include "orvane_anpr_server_app/fetch.hpp"
#include "orvane_anpr_server_app/routes_ops.hpp"
#include "orvane_anpr_server_app/routes_recognition.hpp"
#include "orvane_anpr_server_app/routes_records.hpp"
#include "orvane_anpr_server_app/state.hpp"
#include "bind/py_once.hpp"

namespace ov::server {
namespace {

namespace asgi = bind::asgi;
using asgi::Param;

// Used only as the FastAPI title and description in create_app; the package version comes from
// _pkg_version rather than from here.
constexpr const char *kTitle = "Orvane ANPR Server";
constexpr const char *kDescription =
    "License Plate Detection and Recognition API with REST, MCP, and Web Dashboard interfaces.";

// Origins allowed without configuration: pages served from this machine.
constexpr const char *kLoopbackOrigins = R"(http://(localhost|127\.0\.0\.1|\[::1\])(:\d+)?)";

// How add_route shapes a route's answer: anpr attaches the ANPRResponse model and leaves its None
// fields out, html switches the response class to HTMLResponse, and json keeps the framework
// defaults.
enum class Answer { json, anpr, html };

// One row of the route table, built by positional brace initialisation in route_table (method,
// path, name, tag, answer, params, doc, fn, then the optional max_body and max_files). add_route
// turns it into a registered route, and the two guard builders read its body flags and caps.
struct Route {
    const char *method;
    const char *path;
    const char *name;
    const char *tag;  // nullptr: none
    Answer answer;
    std::vector<Param> params;
    std::string doc;
    asgi::HandlerFn fn;
    // For routes that stream their body (forms), add_route passes this to the framework as
    // max_body_size. For JSON or raw routes the body guard enforces it instead, falling back to
    // kJsonBodyCap when it is unset.
    std::optional<long long> max_body = std::nullopt;
    // Passed to the framework as form_limits["max_files"]; only the batch routes set it.
    std::optional<int> max_files = std::nullopt;
    bool awaits = false;  // fn returns an awaitable: run on the event loop
    bool json_body = false;  // reads a JSON body: any other body type is refused (415)
    bool raw_body = false;   // reads its whole body as raw bytes (an image)
};

// r, marked as a route that reads a JSON body.
Route json_body(Route r) {
    // Taking the Route by value and returning it lets the helper wrap a brace-initialised row
    // inline. It can also be nested inside recognition(...).
    r.json_body = true;
    return r;
}

// r, marked as a route that reads its whole body as raw bytes.
Route raw_body(Route r) {
    r.raw_body = true;
    return r;
}

// Shorthand for the None default that several Param entries use.
py::object none() { return py::none(); }

std::string curl_upload(const char *path) {
    return std::string("curl -X POST http://localhost:8000") + path + " -F \"image=@car.jpg\"";
}

// Prefix and header fragment joined with a path and a -d payload to build the PUT routes' curl
// examples.
constexpr const char *kPut = "curl -X PUT http://localhost:8000";
constexpr const char *kJson = " -H \"Content-Type: application/json\"";

// Body allowance of the upload and Base64 routes around the image cap, and
// the whole body of the URL routes.
constexpr long long kSlack = 1024 * 1024;

// The table's order is the registration order, and the first matching route wins. So
// /api/history/search and /api/history/export/{fmt} must stay above /api/history/{detection_id},
// or "search" would be taken as a detection_id and fail integer validation.
std::vector<Route> route_table(const AppCtx &ctx) {
    py::module_ fastapi = py::module_::import("fastapi");
    // File() and Form(None) build fresh marker defaults on each call, so every Param gets its own
    // object. The file field is required, and region is an optional form field defaulting to None.
    py::object File = fastapi.attr("File"), Form = fastapi.attr("Form");
    auto file = [&] { return File(); };
    auto form = [&] { return Form(py::none()); };

    // Each Param is a name, an annotation written as text, and an optional default. The annotation
    // text is resolved against the module names that register_app exports.
    const std::vector<Param> upload = {{"image", "UploadFile", file()},
                                       {"region", "str", form()},
                                       {"request", "Request", none()}};
    const std::vector<Param> base64 = {{"data", "Base64ImageRequest"}, {"request", "Request", none()}};
    // The binary routes take region as a plain None-default parameter rather than a form field,
    // because their body is the raw image itself.
    const std::vector<Param> binary = {{"request", "Request"}, {"region", "str", none()}};
    const std::vector<Param> by_url = {{"request", "Request"}};
    const std::vector<Param> batch = {{"images", "List[UploadFile]", file()},
                                      {"region", "str", form()},
                                      {"request", "Request", none()}};
    // The binary routes get exactly this cap, because their body is the image with no envelope
    // around it.
    const long long image = static_cast<long long>(kMaxImageBytes);
    // The multipart form may be up to kSlack (1 MiB) larger than the image, to leave room for
    // boundaries and the other fields.
    const long long upload_body = image + kSlack;
    // Base64 turns every started group of 3 bytes into 4 characters. For example, a 10-byte image
    // gives (10+2)/3*4 = 16 characters, and the slack covers the JSON around the string.
    const long long base64_body = (image + 2) / 3 * 4 + kSlack;
    // Each batch image carries its own slack, so the cap grows linearly with kMaxBatchImages.
    const long long batch_body = kMaxBatchImages * upload_body;
    const std::vector<Param> request_only = {{"request", "Request"}};

    std::vector<Route> t;
    // The recognition routes await their job on the worker pool: a pending
    // recognition holds no thread, so the other routes answer meanwhile.
    auto recognition = [&t](Route r) {
        r.awaits = true;
        t.push_back(std::move(r));
    };
    // The dashboard has no tag and answers HTML, so add_route sets HTMLResponse and omits tags.
    t.push_back({"GET", "/", "dashboard", nullptr, Answer::html, {}, "", dashboard_page()});
    t.push_back({"GET", "/api/images/{filename}", "serve_image", "Images", Answer::json,
                 {{"filename", "str"}}, "", records::serve_image()});
    // The detailed flag is a query parameter that defaults to False.
    t.push_back({"GET", "/api/health", "health", "Health", Answer::json,
                 {{"detailed", "bool", py::bool_(false)}}, "", ops::health(ctx)});
    t.push_back({"GET", "/api/regions", "regions", "Info", Answer::json, {}, "", ops::regions()});
    t.push_back({"GET", "/api/region", "get_region", "Info", Answer::json, {}, "", ops::get_region()});
    // request_only means the handler gets the raw Request and reads the JSON body itself.
    // json_body makes the request guard refuse any other body type.
    t.push_back(json_body({"PUT", "/api/region", "set_region", "Info", Answer::json, request_only,
                 std::string("Change the server's default OCR region (no restart required).\n\n"
                             "Uses set_region() on the existing model — instant, no reload.\n\n") +
                     kPut + "/api/region" + kJson + " -d '{\"region\": \"korea\"}'",
                 ops::set_region()}));
    t.push_back({"GET", "/api/models", "get_models", "Info", Answer::json, {},
                 "The configured detector and OCR models and the names each generation knows.",
                 ops::get_models()});
    t.push_back(json_body({"PUT", "/api/models", "change_models", "Info", Answer::json, request_only,
                 std::string("Change detector/OCR model at runtime. Reloads models (may take a few "
                             "seconds).\n\n") +
                     kPut + "/api/models" + kJson +
                     " -d '{\"detector_model\": \"640p_fp32\", \"ocr_model\": \"fp32\"}'",
                 ops::change_models()}));

    // The bool passed to the anpr_* handler builders is false on the routes documented as "no MMC"
    // and true on the "Detection + MMC" rows below.
    recognition({"POST", "/api/anpr", "anpr_file", "Detection", Answer::anpr, upload,
                 "Detect license plates from uploaded image file (local only, no MMC).\n\n" +
                     curl_upload("/api/anpr"),
                 anpr_upload(ctx, false), upload_body});
    recognition(json_body({"POST", "/api/anpr/base64", "anpr_base64", "Detection", Answer::anpr, base64,
                 "Detect plates from base64-encoded image (local only, no MMC).", anpr_base64(ctx, false),
                 base64_body}));
    // A raw body is read whole and capped at exactly the image limit.
    recognition(raw_body({"POST", "/api/anpr/binary", "anpr_binary", "Detection", Answer::anpr, binary,
                 "Detect plates from raw binary image data (local only, no MMC).",
                 anpr_binary(ctx, false), image}));
    // The URL routes' JSON body only carries a URL, so kSlack alone bounds it.
    recognition(json_body({"POST", "/api/anpr/url", "anpr_url", "Detection", Answer::anpr, by_url,
                 "Detect plates from image URL (local only, no MMC).", anpr_url(ctx, false), kSlack}));
    // Batch answers use the plain json answer, not the ANPRResponse model. max_files caps the
    // number of uploaded parts at kMaxBatchImages.
    recognition({"POST", "/api/anpr/batch", "anpr_batch", "Detection", Answer::json, batch,
                 "Detect plates from multiple images (local only, no MMC).", anpr_batch(ctx, false),
                 batch_body, kMaxBatchImages});
    recognition({"POST", "/api/anpr/mmc", "anpr_mmc_file", "Detection + MMC", Answer::anpr, upload,
                 "Detect plates + MMC cloud enrichment (make, model, color, type, side, nation, "
                 "plate).\n\n" +
                     curl_upload("/api/anpr/mmc"),
                 anpr_upload(ctx, true), upload_body});
    recognition(json_body({"POST", "/api/anpr/mmc/base64", "anpr_mmc_base64", "Detection + MMC",
                 Answer::anpr, base64, "Detect plates + MMC from base64-encoded image.",
                 anpr_base64(ctx, true), base64_body}));
    recognition(raw_body({"POST", "/api/anpr/mmc/binary", "anpr_mmc_binary", "Detection + MMC",
                 Answer::anpr, binary, "Detect plates + MMC from raw binary image data.",
                 anpr_binary(ctx, true), image}));
    recognition(json_body({"POST", "/api/anpr/mmc/url", "anpr_mmc_url", "Detection + MMC", Answer::anpr,
                 by_url, "Detect plates + MMC from image URL.", anpr_url(ctx, true), kSlack}));
    recognition({"POST", "/api/anpr/mmc/batch", "anpr_mmc_batch", "Detection + MMC", Answer::json,
                 batch, "Detect plates + MMC from multiple images.", anpr_batch(ctx, true), batch_body,
                 kMaxBatchImages});

    t.push_back({"GET", "/api/stats", "stats", "Stats", Answer::json, {}, "", records::stats()});
    t.push_back({"GET", "/api/stats/chart", "stats_chart", "Stats", Answer::json,
                 {{"period", "int", py::int_(24)}}, "", records::stats_chart()});
    t.push_back({"GET", "/api/history", "history", "Stats", Answer::json,
                 {{"limit", "int", py::int_(100)}, {"offset", "int", py::int_(0)}}, "",
                 records::history()});
    // min_confidence is annotated float but defaults to the integer 0. The empty-string defaults
    // of q and the MMC fields below are the no-filter values.
    std::vector<Param> search = {{"q", "str", py::str("")},
                                 {"date_from", "str", none()},
                                 {"date_to", "str", none()},
                                 {"min_confidence", "float", py::int_(0)}};
    // One empty-default string filter for each MMC attribute, appended before limit and offset so
    // the parameter order stays fixed.
    for (const char *f : {"mmc_make", "mmc_model", "mmc_color", "mmc_type", "mmc_nation", "mmc_side"})
        search.push_back({f, "str", py::str("")});
    search.push_back({"limit", "int", py::int_(100)});
    search.push_back({"offset", "int", py::int_(0)});
    t.push_back({"GET", "/api/history/search", "history_search", "Stats", Answer::json, search, "",
                 records::history_search()});
    // Its doc states that limit=0 exports every record.
    t.push_back({"GET", "/api/history/export/{fmt}", "history_export", "Stats", Answer::json,
                 {{"fmt", "str"}, {"limit", "int", py::int_(0)}},
                 "Export history. limit=0 (default) exports all records.",
                 records::history_export()});
    // Registered after the literal /search and /export paths so that those paths match first.
    t.push_back({"GET", "/api/history/{detection_id}", "history_detail", "Stats", Answer::json,
                 {{"detection_id", "int"}}, "", records::history_detail()});
    t.push_back({"DELETE", "/api/history/{detection_id}", "history_delete", "Stats", Answer::json,
                 {{"detection_id", "int"}}, "", records::history_delete()});
    t.push_back(json_body({"POST", "/api/history/batch-delete", "history_batch_delete", "Stats",
                           Answer::json, request_only, "", records::history_batch_delete()}));
    t.push_back({"GET", "/api/watchlist", "watchlist_list", "Watchlist", Answer::json, {}, "",
                 records::watchlist_list()});
    t.push_back(json_body({"POST", "/api/watchlist", "watchlist_add", "Watchlist", Answer::json,
                           {{"item", "WatchlistItem"}}, "", records::watchlist_add()}));
    t.push_back({"DELETE", "/api/watchlist/{watchlist_id}", "watchlist_remove", "Watchlist",
                 Answer::json, {{"watchlist_id", "int"}}, "", records::watchlist_remove()});
    t.push_back({"GET", "/api/alerts", "alerts_list", "Watchlist", Answer::json,
                 {{"limit", "int", py::int_(50)}}, "", records::alerts_list()});
    t.push_back({"GET", "/api/alerts/count", "alerts_count", "Watchlist", Answer::json, {}, "",
                 records::alerts_count()});
    t.push_back({"POST", "/api/alerts/read", "alerts_mark_read", "Watchlist", Answer::json, {}, "",
                 records::alerts_mark_read()});
    t.push_back({"GET", "/api/mmc/status", "mmc_status", "MMC", Answer::json, {}, "",
                 ops::mmc_status()});
    t.push_back(json_body({"PUT", "/api/mmc/backend", "set_mmc_backend", "MMC", Answer::json, request_only,
                 std::string("Switch the MMC backend at runtime (cloud <-> local).\n\n"
                             "The current backend is released first, freeing the on-device "
                             "model's GPU memory, then the new one is loaded; the choice is then "
                             "saved to server_config.yaml.\n\n") +
                     kPut + "/api/mmc/backend" + kJson + " -d '{\"backend\": \"local\"}'",
                 ops::set_mmc_backend()}));
    t.push_back({"GET", "/api/logs", "logs", "System", Answer::json,
                 {{"limit", "int", py::int_(100)}}, "", ops::logs()});
    t.push_back({"GET", "/api/events", "sse_events", "System", Answer::json, request_only, "",
                 ops::sse_events()});
    t.push_back({"GET", "/api/threads", "get_threads", "System", Answer::json, {}, "",
                 ops::get_threads(ctx)});
    // count has no default, so it is a required query parameter.
    t.push_back({"PUT", "/api/threads", "set_threads", "System", Answer::json, {{"count", "int"}},
                 "", ops::set_threads(ctx)});
    t.push_back({"GET", "/api/health/check", "health_check", "Health", Answer::json, {}, "",
                 ops::health_check()});
    t.push_back({"GET", "/api/config", "get_config", "System", Answer::json, {}, "",
                 records::get_config()});
    return t;
}

// Host, Origin and body-type refusals, outside every other layer; the
// routes of the table that read a JSON body take no other body type.
void add_request_guard(py::object app, py::handle server, const std::vector<Route> &table) {
    // Collects (method, path) pairs of the JSON-body routes. The middleware uses these to refuse
    // other content types with 415.
    py::list json_routes;
    for (const Route &r : table)
        if (r.json_body) json_routes.append(py::make_tuple(r.method, r.path));
    app.attr("add_middleware")(global("RequestGuardMiddleware"), py::arg("server") = server,
                               py::arg("json_routes") = json_routes);
}

// Deadline and caps of the request bodies, inside the other guards: the JSON
// and raw bodies are read whole on the loop before their route runs, capped
// at the route's max_body (JSON: kJsonBodyCap unless it says); other bodies
// stream to their route.
void add_body_guard(py::object app, const std::vector<Route> &table) {
    // Each entry is (method, path, cap, whole). For example, set_region has json_body and no
    // max_body, so it gives (PUT, /api/region, kJsonBodyCap, true). anpr_file gives its
    // upload_body cap with whole false. Routes with neither flag nor cap, like GET /api/stats, are
    // left out.
    py::list routes;
    for (const Route &r : table) {
        const bool whole = r.json_body || r.raw_body;
        if (!whole && !r.max_body) continue;
        routes.append(py::make_tuple(r.method, r.path, r.max_body.value_or(kJsonBodyCap), whole));
    }
    app.attr("add_middleware")(global("BodyGuardMiddleware"), py::arg("routes") = routes);
}

// Turns one Route into keyword arguments for add_api_route, builds the endpoint through
// asgi::endpoint, and registers it at r.path.
void add_route(py::object app, const Route &r, py::object globals) {
    py::dict kw;
    // methods must be a list, so the single method is wrapped in one.
    kw["methods"] = py::list(py::make_tuple(r.method));
    if (r.tag) kw["tags"] = py::list(py::make_tuple(r.tag));
    if (r.answer == Answer::anpr) {
        kw["response_model"] = global("ANPRResponse");
        kw["response_model_exclude_none"] = true;
    } else if (r.answer == Answer::html) {
        kw["response_class"] = py::module_::import("fastapi.responses").attr("HTMLResponse");
    }
    // Bodies read whole are capped by the body guard, forms by the framework.
    if (r.max_body && !r.json_body && !r.raw_body) kw["max_body_size"] = *r.max_body;
    if (r.max_files) {
        py::dict limits;
        limits["max_files"] = *r.max_files;
        kw["form_limits"] = limits;
    }
    py::object handler = asgi::endpoint(r.name, r.doc, r.params, globals, r.fn, r.awaits);
    // The route's json_body flag is attached as an attribute on the generated handler object.
    handler.attr("json_body") = py::bool_(r.json_body);
    app.attr("add_api_route")(r.path, handler, **kw);
}

// The 422 answer of a request the framework's validation refused, with
// non-ASCII characters escaped and bytes read as UTF-8 with replacement:
// the input it repeats may hold a lone surrogate escape or bytes that are
// not text, which the framework's own answer fails to encode (a 500).
py::object validation_answer(py::object /*request*/, py::object exc) {
    // The three lookups go through py_once and are used through the references it returns.
    py::object &encode = ov::bind::py_once([]() -> py::object { return py::module_::import("fastapi.encoders").attr("jsonable_encoder"); });
    py::object &dumps = ov::bind::py_once([]() -> py::object { return py::module_::import("json").attr("dumps"); });
    py::object &response = ov::bind::py_once([]() -> py::object { return py::module_::import("fastapi.responses").attr("Response"); });
    py::dict custom;
    // The custom encoder is keyed by the bytes type, so any bytes in the error input are decoded
    // as UTF-8, with invalid sequences replaced, instead of reaching the default encoder.
    custom[reinterpret_cast<PyObject *>(&PyBytes_Type)] = py::cpp_function(
        [](py::bytes b) { return b.attr("decode")("utf-8", "replace"); });
    py::dict content;
    content["detail"] = encode(exc.attr("errors")(), py::arg("custom_encoder") = custom);
    return response(py::arg("content") = dumps(content, py::arg("ensure_ascii") = true),
                    py::arg("status_code") = 422, py::arg("media_type") = "application/json");
}

// CORS: loopback origins always, plus server.cors_origins (["*"]: any).
void add_cors(py::object app, py::handle server) {
    // cors_origins may be a single string, None or a sequence. A bare string is appended whole,
    // because py::list on a string would split it into characters. None leaves the list empty, so
    // only the loopback pattern applies.
    py::list origins;
    py::object configured = server.attr("get")("cors_origins");
    if (PyUnicode_Check(configured.ptr())) origins.append(configured);
    else if (!configured.is_none()) origins = py::list(configured);
    py::dict kw;
    kw["allow_origins"] = origins;
    kw["allow_origin_regex"] = kLoopbackOrigins;
    kw["allow_methods"] = py::list(py::make_tuple("GET", "POST", "PUT", "DELETE", "OPTIONS"));
    kw["allow_headers"] = py::list(py::make_tuple("*"));
    // Browsers hide response headers that are not exposed. This lets page scripts read the
    // Mcp-Session-Id header.
    kw["expose_headers"] = py::list(py::make_tuple("Mcp-Session-Id"));
    app.attr("add_middleware")(
        py::module_::import("fastapi.middleware.cors").attr("CORSMiddleware"), **kw);
}

// Setup steps must run in order: the shared config is stored before anything reads it, the
// executor exists before the routes, middleware is added before the routes, and the tool endpoint
// is mounted before the route table.
py::object create_app(py::object config) {
    // 1-2. The configuration every part of the server shares.
    if (config.is_none()) config = global("load_config")();
    server_module().attr("state").attr("config") = config;
    // The process may open as many files as its hard limit allows.
    raise_file_limit();
    // 3-4. The worker pool.
    py::object server = config[py::str("server")];
    // ctx gathers the worker count and health settings that the lifespan and the health and thread
    // routes share.
    auto ctx = std::make_shared<AppContext>();
    ctx->threads = configured_workers(server);
    py::object pool = py::module_::import("concurrent.futures").attr("ThreadPoolExecutor");
    // The worker count becomes the ThreadPoolExecutor's max_workers, and the pool is published
    // under the global name "executor".
    set_global("executor", pool(ctx->threads));
    // 5. Health settings for the lifespan.
    py::object health = config.attr("get")("health");
    // A missing health section becomes an empty dict, so the defaults apply: enabled true, a
    // 30-second interval, and 3 failures.
    if (health.is_none()) health = py::dict();
    ctx->health_enabled = health.attr("get")("enabled", true);
    ctx->health_interval = health.attr("get")("interval", 30);
    ctx->health_max_failures = health.attr("get")("max_failures", 3);
    // 6-7. The application.
    py::dict settings;
    settings["title"] = kTitle;
    settings["description"] = kDescription;
    settings["version"] = global("_pkg_version");
    settings["docs_url"] = "/docs";
    settings["redoc_url"] = "/redoc";
    settings["lifespan"] = make_lifespan(ctx->threads, ctx->health_enabled, ctx->health_interval,
                                         ctx->health_max_failures);
    py::object app = py::module_::import("fastapi").attr("FastAPI")(**settings);
    // The table is built once. Both guards and the route loop read this same vector.
    const std::vector<Route> table = route_table(ctx);
    // 8-9. Middleware: the body reader innermost, CORS, the pretty-printer
    // around it, and outermost the request guard, which sees every
    // connection first.
    add_body_guard(app, table);
    add_cors(app, server);
    app.attr("add_middleware")(global("PrettyJSONMiddleware"));
    add_request_guard(app, server, table);
    // Replaces the framework's validation-error answer with validation_answer, which stays
    // encodable on surrogate escapes and non-text bytes.
    app.attr("add_exception_handler")(
        py::module_::import("fastapi.exceptions").attr("RequestValidationError"),
        py::cpp_function(&validation_answer, py::arg("request"), py::arg("exc")));
    // 10. The tool endpoint, when the tool server is available.
    py::module_ m = server_module();
    // _mount_mcp runs before the routes are added.
    m.attr("_mount_mcp")(app);
    // 11. The routes, in order.
    py::object globals = m.attr("__dict__");
    // Routes are registered in table order, which decides which path pattern wins when several
    // could match.
    for (const Route &r : table) add_route(app, r, globals);
    return app;
}

}  // namespace

// Exposes the framework and wire-shape names as module attributes, because the handlers'
// annotations are given as text like "List[UploadFile]" or "Base64ImageRequest" and must resolve
// to real types. It then registers each submodule's bindings and create_app.
void register_app(py::module_ &m) {
    // Names the handlers' annotation texts are resolved against.
    py::module_ fastapi = py::module_::import("fastapi");
    for (const char *name : {"UploadFile", "Request", "File", "Form", "HTTPException"})
        m.attr(name) = fastapi.attr(name);
    m.attr("List") = py::module_::import("typing").attr("List");
    py::module_ wire = py::module_::import("orvane_anpr.server.wire_shapes");
    for (const char *name : {"ANPRResponse", "DetectionResult", "Base64ImageRequest",
                             "HealthResponse", "ServerStats", "RegionsResponse",
                             "BatchANPRResponse", "WatchlistItem"})
        m.attr(name) = wire.attr(name);

    asgi::register_endpoint(m);
    asgi::register_stream(m);
    register_fetch(m);
    register_responses(m);
    register_tool_roads(m);
    register_records(m);
    register_ops(m);
    register_pretty_json(m);
    register_request_guard(m);
    register_body_guard(m);
    // config defaults to None, which makes create_app call load_config().
    m.def("create_app", &create_app, py::arg("config") = py::none(),
          "The server's HTTP application for a configuration tree (None: the "
          "configuration file and environment).");
}

}  // namespace ov::server

// One tool call: the server module's state, recognition road and health
// monitor are taken by name at every call. The two detection tools run the
// recognition on the server's worker pool, admitted to the same bounded
// queue as the HTTP routes' recognitions, and await it (a URL is first
// fetched by the server's guarded fetcher on its fetchers' pool), so the
// event loop keeps serving meanwhile; the history is read on a worker
// thread; the other tools only read the state.
#include "bind/pch.hpp"

#include <chrono>
#include <climits>

#include "bind/asgi/awaitables.hpp"
#include "bind/errors.hpp"
#include "bind/base64_image.hpp"
#include "core/ocr_regions.hpp"
#include "orvane_anpr_server_mcp/tools.hpp"
#include "bind/py_once.hpp"

namespace ov::server_mcp {
namespace {

namespace asgi = bind::asgi;

constexpr const char *kClient = "mcp-agent";
constexpr long long kMinHistory = 1, kMaxHistory = 1000;
constexpr const char *kMajorRegions[] = {"euplus", "na", "korea", "china", "japan", "univ"};

py::object builtin(const char *name) { return py::module_::import("builtins").attr(name); }

// Python's round(value, digits): ties to even on the exact value, whole
// numbers stay whole.
py::object round_to(py::handle value, int digits) {
    py::object &round = ov::bind::py_once([]() -> py::object { return builtin("round"); });
    return round(value, digits);
}

// mapping[key], with the KeyError of a missing key.
py::object item(py::handle mapping, const char *key) { return mapping.attr("__getitem__")(key); }

[[noreturn]] void fail(PyObject *type, py::object message) {
    PyErr_SetObject(type, message.ptr());
    throw py::error_already_set();
}

// What a call takes from the server module, current at the call.
struct Server {
    py::module_ module;
    py::object state, process_image, health_monitor;
};

Server server_objects() {
    Server s;
    s.module = py::module_::import("orvane_anpr.orvane_anpr_server_app");
    s.state = s.module.attr("state");
    s.process_image = s.module.attr("process_image");
    s.health_monitor = s.module.attr("health_monitor");
    return s;
}

// The image of a detection call, decoded by the HTTP routes' decoder and
// refused as they refuse it.
py::bytes decode_base64(py::handle text) {
    if (!PyUnicode_Check(text.ptr()))
        fail(PyExc_TypeError, py::str("'image_base64' must be a string, not " + bind::type_name(text)));
    try {
        return bind::decode_base64_image(text);
    } catch (const bind::Base64ImageError &e) {
        fail(PyExc_ValueError, py::str(e.what()));
    }
}

// The region a detection call names, None when it names none. A region the
// loaded reader does not offer fails the call before any work, naming the
// regions it does.
py::object region_of(const Server &s, py::handle arguments) {
    py::object region = arguments.attr("get")("region");
    if (PyObject_IsTrue(region.ptr()) != 1) return py::none();
    s.module.attr("_request_region")(region);
    return region;
}

// Awaitable: process_image of the image on the server's worker pool, then
// the summary of its result. A full queue fails the call at once.
py::object recognise(const Server &s, py::object image, py::object region) {
    py::object process = s.process_image;
    py::cpp_function job([process, image, region]() {
        if (region.is_none()) return process(image, py::arg("client_ip") = kClient);
        return process(image, py::arg("client_ip") = kClient, py::arg("region") = region);
    });
    py::object done = s.module.attr("_tool_recognition")(job);
    return asgi::then(done, [](py::object result) -> py::object { return format_detection(result); });
}

py::object detect_plate(const Server &s, py::handle arguments) {
    py::bytes image = decode_base64(item(arguments, "image_base64"));
    return recognise(s, image, region_of(s, arguments));
}

// The download goes through the server's guarded fetcher (no private or
// internal address, no redirect, bounded size and time) on its fetchers'
// pool, as the URL routes' do, then the recognition on the worker pool.
py::object detect_plate_url(const Server &s, py::handle arguments) {
    py::object url = item(arguments, "image_url");
    if (!PyUnicode_Check(url.ptr()))
        fail(PyExc_TypeError, py::str("'image_url' must be a string, not " + bind::type_name(url)));
    py::object region = region_of(s, arguments);
    py::object fetched = s.module.attr("_tool_fetch")(url);
    return asgi::then_await(fetched, [s, region](py::object body) { return recognise(s, body, region); });
}

// The region table of the readers, the one GET /api/regions shows: every
// alias with the region code it reads as, and for each group the readers
// form (Europe, ex-USSR, ...) the country codes that read within it.
py::dict list_regions() {
    py::dict out;
    py::list major;
    for (const char *r : kMajorRegions) major.append(r);
    out["major_regions"] = major;
    py::object table;
    auto missing = bind::catch_ordinary([&] {
        table = py::module_::import("orvane_anpr.orvane_anpr_r_v16").attr("REGION_MAPPING");
    });
    if (missing) return out;
    py::dict codes = PyDict_Check(table.ptr()) ? py::dict(table) : py::dict();
    py::dict groups;
    for (const auto &g : ov::ocr::region_groups_v16()) {
        const std::string_view prefix(g.prefix);
        py::list members;
        for (auto [key, code] : codes) {
            if (!PyUnicode_Check(key.ptr()) || !PyUnicode_Check(code.ptr())) continue;
            if (PyUnicode_GET_LENGTH(key.ptr()) != 2) continue;  // country codes only
            const std::string c = bind::str_utf8(code);
            if (c.size() <= prefix.size() || c.compare(0, prefix.size(), prefix) != 0) continue;
            if (std::find(g.never.begin(), g.never.end(), std::string_view(c)) != g.never.end())
                continue;
            members.append(key);
        }
        if (py::len(members) == 0) continue;
        members.attr("sort")();
        groups[g.code] = members;
    }
    out["country_codes"] = codes;
    out["region_groups"] = groups;
    return out;
}

double now_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

py::dict server_status(const Server &s) {
    const py::object &state = s.state;
    const bool loaded = !state.attr("detector").is_none();
    py::object config = state.attr("config");
    py::object models = config.is_none() ? py::object(py::none()) : config.attr("get")("models");
    if (models.is_none()) models = py::dict();
    py::object version = py::str("unknown");
    (void)bind::catch_ordinary([&] {
        version = py::getattr(py::module_::import("orvane_anpr"), "__version__", py::str("unknown"));
    });

    py::dict out;
    out["status"] = loaded ? "online" : "degraded";
    out["sdk_version"] = version;
    out["models_loaded"] = loaded;
    const double start = state.attr("start_time").cast<double>();
    out["uptime_seconds"] = round_to(py::float_(now_seconds() - start), 2);
    out["requests_served"] = state.attr("request_count");
    out["errors"] = state.attr("error_count");
    for (const char *key : {"detector_version", "ocr_version", "region"})
        out[key] = models.attr("get")(key, "?");
    if (!s.health_monitor.is_none()) out["health"] = s.health_monitor.attr("check")();
    return out;
}

// The history size a call asks for, bounded to 1..1000 (default 20).
py::int_ history_limit(py::handle arguments) {
    py::object limit = arguments.attr("get")("limit", 20);
    if (PyFloat_Check(limit.ptr()) && limit.attr("is_integer")().cast<bool>())
        limit = builtin("int")(limit);
    if (PyBool_Check(limit.ptr()) || !PyLong_Check(limit.ptr()))
        fail(PyExc_TypeError, py::str("'limit' must be an integer, not " + bind::type_name(limit)));
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(limit.ptr(), &overflow);
    if (overflow) n = overflow > 0 ? LLONG_MAX : LLONG_MIN;
    return py::int_(std::clamp(n, kMinHistory, kMaxHistory));
}

// Awaitable: the history read on a worker thread, as the HTTP history
// routes read it, so the event loop serves meanwhile.
py::object get_history(const Server &s, py::handle arguments) {
    py::int_ limit = history_limit(arguments);
    py::object db = s.state.attr("db");
    if (db.is_none()) return asgi::ready(py::list());
    py::cpp_function read([db, limit]() { return db.attr("get_history")(py::arg("limit") = limit); });
    py::object &run_sync = ov::bind::py_once([]() -> py::object { return py::module_::import("anyio.to_thread").attr("run_sync"); });
    return run_sync(read);
}

}  // namespace

py::dict format_detection(py::handle result) {
    py::list plates;
    for (py::handle plate : result.attr("get")("results", py::list())) {
        py::dict p;
        p["plate_text"] = item(plate, "ocr");
        p["confidence"] = round_to(item(plate, "ocr_conf"), 2);
        p["detection_confidence"] = round_to(item(plate, "ltrb_conf"), 2);
        py::list bbox;
        for (py::handle v : item(plate, "ltrb")) bbox.append(round_to(v, 1));
        p["bbox"] = bbox;
        plates.append(p);
    }
    py::dict out;
    out["plates"] = plates;
    out["count"] = py::len(plates);
    const py::int_ per_second(1000);
    out["processing_time_ms"] = round_to(result.attr("get")("processing_sec", 0) * per_second, 1);
    out["detector_time_ms"] = round_to(result.attr("get")("detector_sec", 0) * per_second, 1);
    out["ocr_time_ms"] = round_to(result.attr("get")("ocr_sec", 0) * per_second, 1);
    // The region read, where it is not the text the call asked for.
    py::object region_used = result.attr("get")("region_used");
    if (!region_used.is_none()) out["region_used"] = region_used;
    return out;
}

py::object dispatch_tool(py::object name, py::object arguments) {
    const Server s = server_objects();
    auto is = [&](const char *tool) { return name.equal(py::str(tool)); };
    if (is("detect_plate")) return detect_plate(s, arguments);
    if (is("detect_plate_url")) return detect_plate_url(s, arguments);
    if (is("list_regions")) return asgi::ready(list_regions());
    if (is("server_status")) return asgi::ready(server_status(s));
    if (is("get_history")) return get_history(s, arguments);
    fail(PyExc_ValueError, py::str("Unknown tool: ") + py::str(name));
}

void register_dispatch(py::module_ &m) {
    m.def("_dispatch_tool", &dispatch_tool, py::arg("name"), py::arg("arguments"),
          "Awaitable: the result object of one tool call; failures are raised.");
    m.def("_format_detection", &format_detection, py::arg("result"),
          "The tool summary of a process_image result.");
}

}  // namespace ov::server_mcp

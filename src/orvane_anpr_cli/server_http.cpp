// The client of a running server: its base address, one request, and the
// answer read as JSON. Requests go through libcurl (core/http) without the
// GIL; failures are raised as the interpreter's urllib errors so that the
// actions can tell an unreachable server from an error status.
#include "bind/pch.hpp"

#include <cmath>

#include "bind/errors.hpp"
#include "bind/transfer.hpp"
#include "core/http.hpp"
#include "core/request_parts.hpp"
#include "orvane_anpr_cli/server.hpp"

namespace ov::cli::server {
namespace {

using namespace pybind11::literals;

// A JSON answer of a running server is small; anything near this is not one.
constexpr std::size_t kMaxAnswer = 64u << 20;

py::module_ urllib_error() { return py::module_::import("urllib.error"); }

// The exception is raised with its own type, so Python except clauses see the exact urllib class.
// The throw carries the pending error back through pybind11.
[[noreturn]] void raise_object(py::object exc) {
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

[[noreturn]] void raise_url_error(const std::string &reason) {
    raise_object(urllib_error().attr("URLError")(py::str(reason)));
}

// The response's headers and body are copied into the HTTPError, so callers can read() the
// server's body, as server_reason does.
[[noreturn]] void raise_http_error(const std::string &url, const http::Response &r) {
    py::module_ client = py::module_::import("http.client");
    std::string reason = r.reason;
    if (reason.empty())
        reason = py::str(client.attr("responses").attr("get")(r.status, "")).cast<std::string>();
    py::object headers = client.attr("HTTPMessage")();
    for (const auto &[name, value] : r.headers.items())
        headers.attr("add_header")(py::str(name), py::str(value));
    py::object body = py::module_::import("io").attr("BytesIO")(py::bytes(r.body));
    raise_object(urllib_error().attr("HTTPError")(py::str(url), r.status, py::str(reason), headers,
                                                  body));
}

long to_ms(double seconds) {
    // Zero, negative or NaN seconds give 0, which stands for no limit.
    if (!(seconds > 0)) return 0;
    // Rounding up keeps 0.0001 s at 1 ms instead of 0, which would mean no limit. The cap of 2e9
    // ms fits a 32-bit long.
    double ms = std::ceil(seconds * 1000.0);
    return ms > 2e9 ? 2000000000L : static_cast<long>(ms);
}

// The `timeout` argument: seconds as a number, None for no limit.
double timeout_seconds(py::handle timeout) {
    if (timeout.is_none()) return 0;
    double v = py::float_(py::reinterpret_borrow<py::object>(timeout)).cast<double>();
    // Zero, negative and NaN are refused. An infinite timeout becomes 0, the same as None: no
    // limit.
    if (std::isnan(v) || v <= 0)
        bind::raise(PyExc_ValueError, "Timeout value must be a positive number of seconds");
    return std::isinf(v) ? 0 : v;
}

std::string bytes_of(py::handle content, const std::string &field) {
    // Only bytes and bytearray are accepted, and their content is copied.
    if (PyBytes_Check(content.ptr())) return py::reinterpret_borrow<py::bytes>(content);
    if (PyByteArray_Check(content.ptr()))
        return std::string(PyByteArray_AS_STRING(content.ptr()),
                           static_cast<std::size_t>(PyByteArray_GET_SIZE(content.ptr())));
    bind::raise(PyExc_TypeError, "the content of file '" + field + "' must be bytes, not " +
                                     bind::type_name(content));
}

// Any object with items() is accepted; each item is then indexed as a (key, value) pair.
py::object items_of(py::handle mapping, const char *what) {
    if (!py::hasattr(mapping, "items"))
        bind::raise(PyExc_TypeError, std::string(what) + " must be a mapping, not " +
                                         bind::type_name(mapping));
    return mapping.attr("items")();
}

// The multipart body of `files` (field: (file name, content, content type))
// and the text fields of `data`.
void multipart(Call &call, py::handle files, py::handle data) {
    // Each entry adds exactly one string, so reserving len(entries) keeps push_back from moving
    // strings whose views the parts hold.
    std::vector<std::string> contents;  // kept alive for the parts' views
    std::vector<http::FormFile> parts;
    py::list entries(items_of(files, "files"));
    contents.reserve(py::len(entries));
    for (py::handle item : entries) {
        std::string field = text(item[py::int_(0)]);
        py::object value = item[py::int_(1)];
        // A list of three is accepted as well as a tuple.
        if (!PyTuple_Check(value.ptr()) && !PyList_Check(value.ptr()))
            bind::raise(PyExc_TypeError, "files['" + field +
                                             "'] must be a (file name, content, content type) "
                                             "triple, not " + bind::type_name(value));
        if (py::len(value) != 3)
            bind::raise(PyExc_ValueError, "files['" + field +
                                              "'] must be a (file name, content, content type) "
                                              "triple, not " + std::to_string(py::len(value)) +
                                              " items");
        contents.push_back(bytes_of(value[py::int_(1)], field));
        std::string type = text(value[py::int_(2)]);
        // A line break in the type would break the part's header lines inside the body.
        if (type.find_first_of("\r\n") != std::string::npos)
            bind::raise(PyExc_ValueError, "the content type of file '" + field +
                                              "' holds a line break");
        parts.push_back({field, text(value[py::int_(0)]), type, contents.back()});
    }
    std::vector<http::FormField> fields;
    // The data values are sent as str() of each value.
    if (truthy(data))
        for (py::handle item : items_of(data, "data"))
            fields.push_back({text(item[py::int_(0)]), text(item[py::int_(1)])});
    std::string boundary;
    call.body = http::multipart_body(parts, fields, &boundary);
    call.content_type = "multipart/form-data; boundary=" + boundary;
    // A files upload is always a POST, whatever method was passed.
    call.method = "POST";
}

// _server_api(url, method="GET", data=None, files=None, timeout=30)
py::object server_api(py::object url, py::object method, py::object data, py::object files,
                      py::object timeout) {
    Call call;
    call.url = text(url);
    call.method = text(method);
    call.timeout = timeout_seconds(timeout);
    // With files, data becomes form fields. Without files, data is sent only with POST and PUT, so
    // data given with a GET is dropped.
    if (truthy(files)) {
        multipart(call, files, data);
    } else if (truthy(data) && (call.method == "POST" || call.method == "PUT")) {
        call.body = py::module_::import("json").attr("dumps")(data).cast<std::string>();
        call.content_type = "application/json";
    }
    return exchange(call);
}

}  // namespace

std::string text(py::handle value) { return bind::str_utf8(value); }

std::string failure_text(const py::error_already_set &e) { return bind::error_text(e); }

py::object exchange(const Call &call) {
    http::Address address;
    // The URL and scheme are checked before any request is built, so these cases raise ValueError
    // and never URLError.
    if (!http::parse_address(call.url, &address))
        bind::raise(PyExc_ValueError, "Invalid URL: '" + call.url + "'");
    if (address.scheme != "http" && address.scheme != "https")
        bind::raise(PyExc_ValueError, "Unsupported URL scheme: '" + address.scheme + "'");

    http::Request rq;
    rq.method = call.method;
    rq.url = call.url;
    rq.body = call.body;
    rq.content_type = call.content_type;
    // The same limit applies to connecting and to each wait for data; 0 means none.
    rq.connect_timeout_ms = rq.idle_timeout_ms = to_ms(call.timeout);
    // Redirects are not followed, so a 3xx answer raises HTTPError below.
    rq.redirects = http::Redirects::none;
    rq.protocols = "http,https";
    rq.max_body = kMaxAnswer;
    http::Response r = bind::perform_interruptible(rq);

    // An error status is checked before anything else about the body.
    if (r.answered && (r.status < 200 || r.status > 299)) raise_http_error(call.url, r);
    // A success body that is not JSON raises json.JSONDecodeError from loads.
    if (r.ok()) return py::module_::import("json").attr("loads")(py::bytes(r.body));
    if (r.failure == http::Failure::too_large)
        bind::raise(PyExc_ValueError, "The server's answer is larger than " +
                                          std::to_string(kMaxAnswer >> 20) + " MiB");
    // Before the connection stands the server is unreachable; after it, the
    // exchange itself failed.
    if (r.failure == http::Failure::connect || !r.connected) raise_url_error(r.error);
    // A time-out after the connection stands gives TimeoutError; any other late failure gives
    // ConnectionError.
    if (r.failure == http::Failure::timeout) bind::raise(PyExc_TimeoutError, r.error);
    bind::raise(PyExc_ConnectionError, r.error);
}

std::string base_url(py::handle args) {
    std::string host = "127.0.0.1";
    py::object typed = getattr_or(args, "host", py::none());
    if (truthy(typed)) {
        std::string why;
        // address_host writes the accepted form into host, and why explains a refusal.
        if (!http::address_host(text(typed), &host, &why))
            bind::raise(PyExc_ValueError,
                        "Invalid --host value " + text(py::repr(typed)) + ": " + why);
    }
    long long port = 8000;
    py::object given = getattr_or(args, "port", py::none());
    if (truthy(given)) {
        // PyNumber_Index refuses floats and strings with TypeError, so "8000" or 80.5 never pass
        // as a port.
        py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(given.ptr()));
        if (!index) throw py::error_already_set();
        int overflow = 0;
        port = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
        // For example, 70000 or -1 raise ValueError here. A port of 0 is falsy, so it never
        // reaches this check and stays 8000.
        if (overflow || port < 1 || port > 65535)
            bind::raise(PyExc_ValueError, "Invalid --port value " + text(index) +
                                              ": a port is a number from 1 to 65535");
    }
    return "http://" + host + ":" + std::to_string(port);
}

// A JSON list or scalar answer raises TypeError rather than AttributeError.
py::object field(py::handle answer, const char *key, py::handle fallback) {
    if (!PyDict_Check(answer.ptr()))
        bind::raise(PyExc_TypeError, "the server's answer is not a JSON object");
    return answer.attr("get")(key, fallback);
}

py::object entry_field(py::handle entry, const char *what, const char *key, py::handle fallback) {
    if (!PyDict_Check(entry.ptr()))
        bind::raise(PyExc_TypeError, std::string("a ") + what +
                                         " in the server's answer is not a JSON object");
    return entry.attr("get")(key, fallback);
}

std::string uptime_text(py::handle seconds) {
    py::object u = py::reinterpret_borrow<py::object>(seconds);
    py::int_ minute(60), hour(3600);
    // The comparisons and divisions are Python operations, so a non-numeric uptime raises
    // TypeError. 59.6 prints as "60s" because the raw value is below 60.
    if (u < minute) return fmt(u, ".0f") + "s";
    // 150 s gives 2.5, and ".0f" rounds half to even, so it prints "2m". 5400 s prints as "1.5h"
    // on the next line.
    if (u < hour) return fmt(u / minute, ".0f") + "m";
    return fmt(u / hour, ".1f") + "h";
}

namespace {

void add_server_http(py::module_ &m) {
    m.def(
        "_server_base_url", [](py::object args) { return base_url(args); }, py::arg("args"),
        "The base address of the running server named by --host and --port.");
    // The defaults match the Call defaults: a GET with a 30-second limit.
    m.def("_server_api", &server_api, py::arg("url"), py::arg("method") = "GET",
          py::arg("data") = py::none(), py::arg("files") = py::none(), py::arg("timeout") = 30,
          "One request to a running server; returns the answer's JSON value.\n\n"
          "files {field: (file name, bytes, content type)} makes a multipart POST with the\n"
          "fields of data; otherwise data is sent as JSON with POST and PUT. Raises\n"
          "urllib.error.URLError when the server cannot be reached, HTTPError for a status\n"
          "outside 200-299, TimeoutError when it stops answering.");
}

}  // namespace

OV_CLI_REGISTER(add_server_http);

}  // namespace ov::cli::server

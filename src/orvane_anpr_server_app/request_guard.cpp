// RequestGuardMiddleware: refusals made before any other layer (CORS
// included) or route runs.
//  - 421 when the Host header names neither this machine's loopback names
//    and addresses, nor server.host, nor an entry of server.allowed_hosts
//    (any port): a page under a rebound DNS name cannot reach the API. HTTP
//    requests and WebSocket handshakes alike.
//  - 403 for a request that changes state (any method but GET, HEAD,
//    OPTIONS) whose Origin is present and not allowed, or that a browser
//    marks Sec-Fetch-Site: cross-site without an allowed Origin. Allowed:
//    the loopback origins and server.cors_origins (the CORS rule), and the
//    page's own origin (the Host it was sent to).
//  - 415 when a route that reads a JSON body gets a body of another type,
//    so a form post from another site cannot reach it as a "simple" request.
#include "bind/pch.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bind/asgi/awaitables.hpp"
#include "bind/asgi/middleware.hpp"
#include "orvane_anpr_server_app/app.hpp"
#include "orvane_anpr_server_app/state.hpp"
#include "bind/py_once.hpp"

namespace ov::server {
namespace {

namespace asgi = bind::asgi;

std::string lower(std::string s) {
    for (auto &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string trim(const std::string &s) {
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The host of a Host header or of a configured entry: lower case, without
// its port and a final dot, an IPv6 address in brackets. nullopt when it is
// not of that form.
std::optional<std::string> host_name(const std::string &raw) {
    std::string s = lower(trim(raw));
    if (s.empty()) return std::nullopt;
    std::string name;
    if (s.front() == '[') {
        const auto close = s.find(']');
        if (close == std::string::npos) return std::nullopt;
        name = s.substr(0, close + 1);
        const std::string rest = s.substr(close + 1);
        if (!rest.empty() && (rest.front() != ':' || !all_digits(rest.substr(1)))) return std::nullopt;
    } else if (std::count(s.begin(), s.end(), ':') > 1) {
        name = "[" + s + "]";  // a bare IPv6 address (configured entries only)
    } else {
        const auto colon = s.find(':');
        name = s.substr(0, colon);
        if (colon != std::string::npos && !all_digits(s.substr(colon + 1))) return std::nullopt;
    }
    if (name.size() > 1 && name.back() == '.') name.pop_back();
    if (name.empty()) return std::nullopt;
    for (char c : name)
        if (static_cast<unsigned char>(c) <= ' ' || c == '/' || c == '@' || c == '\\') return std::nullopt;
    return name;
}

// localhost, 127.0.0.0/8 and ::1 (also as an IPv4-mapped address).
bool is_loopback(const std::string &name) {
    if (name == "localhost") return true;
    in_addr v4{};
    if (inet_pton(AF_INET, name.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
        in6_addr v6{};
        const std::string inner = name.substr(1, name.size() - 2);
        if (inet_pton(AF_INET6, inner.c_str(), &v6) != 1) return false;
        if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
        return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
    }
    return false;
}

// The CORS rule's loopback origins: http://localhost, 127.0.0.1 or [::1],
// with or without a port.
bool is_loopback_origin(const std::string &origin) {
    constexpr std::string_view scheme = "http://";
    if (origin.compare(0, scheme.size(), scheme) != 0) return false;
    const std::string rest = origin.substr(scheme.size());
    for (const char *host : {"localhost", "127.0.0.1", "[::1]"}) {
        const std::string h = host;
        if (rest.compare(0, h.size(), h) != 0) continue;
        const std::string tail = rest.substr(h.size());
        if (tail.empty() || (tail.front() == ':' && all_digits(tail.substr(1)))) return true;
    }
    return false;
}

bool is_json_type(const std::string &content_type) {
    const std::string media = lower(trim(content_type.substr(0, content_type.find(';'))));
    return media == "application/json";
}

std::vector<std::string> texts_of(py::handle value) {
    std::vector<std::string> out;
    if (!value || value.is_none()) return out;
    if (PyUnicode_Check(value.ptr())) {
        out.push_back(text(value));
        return out;
    }
    if (PyDict_Check(value.ptr())) return out;
    py::object it = py::reinterpret_steal<py::object>(PyObject_GetIter(value.ptr()));
    if (!it) {
        PyErr_Clear();
        return out;
    }
    for (py::handle item : py::reinterpret_borrow<py::iterable>(it))
        if (PyUnicode_Check(item.ptr())) out.push_back(text(item));
    return out;
}

struct RequestGuard {
    py::object app;
    std::vector<std::string> hosts;    // besides the loopback ones
    std::vector<std::string> origins;  // server.cors_origins
    bool any_origin = false;
    std::set<std::pair<std::string, std::string>> json_routes;  // method, path

    RequestGuard(py::object inner, const py::kwargs &options) : app(std::move(inner)) {
        py::object server = options.contains("server") ? py::object(options["server"]) : py::dict();
        if (!PyDict_Check(server.ptr())) server = py::dict();
        std::vector<std::string> entries = texts_of(get_or(server, "allowed_hosts", py::none()));
        py::object host = get_or(server, "host", py::none());
        if (PyUnicode_Check(host.ptr())) entries.push_back(text(host));
        for (const std::string &e : entries)
            if (auto name = host_name(e)) hosts.push_back(*name);
        for (const std::string &o : texts_of(get_or(server, "cors_origins", py::none()))) {
            if (o == "*") any_origin = true;
            origins.push_back(o);
        }
        if (options.contains("json_routes"))
            for (py::handle route : options["json_routes"]) {
                py::tuple pair = py::reinterpret_borrow<py::tuple>(route);
                json_routes.emplace(text(pair[0]), text(pair[1]));
            }
    }

    bool host_allowed(const std::string &name) const {
        return is_loopback(name) || std::find(hosts.begin(), hosts.end(), name) != hosts.end();
    }

    bool origin_allowed(const std::string &origin, const std::optional<std::string> &host) const {
        if (any_origin || is_loopback_origin(origin)) return true;
        if (std::find(origins.begin(), origins.end(), origin) != origins.end()) return true;
        // The page's own origin: a dashboard reached under an allowed host.
        if (host) {
            const std::string h = lower(trim(*host));
            const std::string o = lower(origin);
            if (o == "http://" + h || o == "https://" + h) return true;
        }
        return false;
    }

    // Every connection (http and websocket) passes here before anything
    // else of the application sees it: the outermost layer.
    py::object call(py::object scope, py::object receive, py::object send) {
        const std::string kind = text(scope[py::str("type")]);
        if (kind != "http" && kind != "websocket") return app(scope, receive, send);
        py::object headers = scope.attr("get")("headers", py::list());
        const auto host = asgi::header(headers, "host");
        if (host) {
            auto name = host_name(*host);
            if (!name || !host_allowed(*name)) {
                const std::string why = misdirected(*host);
                if (kind == "websocket") return refuse_websocket(scope, receive, send, 421, why);
                return refuse(scope, send, 421, why);
            }
        }
        if (kind == "websocket") return app(scope, receive, send);
        const std::string method = text(scope[py::str("method")]);
        if (method == "GET" || method == "HEAD" || method == "OPTIONS") return app(scope, receive, send);

        const auto origin = asgi::header(headers, "origin");
        if (origin && !origin_allowed(*origin, host))
            return refuse(scope, send, 403,
                          "Cross-site request refused: origin '" + printable(*origin) +
                              "' is not allowed (server.cors_origins)");
        if (!origin) {
            const auto site = asgi::header(headers, "sec-fetch-site");
            if (site && lower(trim(*site)) == "cross-site")
                return refuse(scope, send, 403, "Cross-site request refused: no allowed Origin");
        }

        if (json_routes.count({method, text(scope[py::str("path")])}) && has_body(headers)) {
            const auto type = asgi::header(headers, "content-type");
            if (!type || !is_json_type(*type))
                return refuse(scope, send, 415, "Content-Type must be application/json");
        }
        return app(scope, receive, send);
    }

    static bool has_body(py::handle headers) {
        if (asgi::header(headers, "transfer-encoding")) return true;
        const auto length = asgi::header(headers, "content-length");
        return length && trim(*length) != "0";
    }

    // At most 200 characters of a header, control characters as '?'.
    static std::string printable(const std::string &s) {
        std::string out = s.substr(0, 200);
        for (auto &c : out)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
        return out;
    }

    static std::string misdirected(const std::string &host) {
        return "Misdirected request: this server does not answer for host '" + printable(host) +
               "'; it answers loopback names, server.host and the names and addresses listed "
               "in server.allowed_hosts";
    }

    // {"detail": text}, indented as every JSON answer unless ?pretty=false.
    static py::bytes detail_body(py::handle scope, const std::string &detail) {
        py::dict body;
        body["detail"] = py::reinterpret_steal<py::object>(
            PyUnicode_DecodeUTF8(detail.data(), static_cast<Py_ssize_t>(detail.size()), "replace"));
        py::object &dumps = ov::bind::py_once([]() -> py::object { return py::module_::import("json").attr("dumps"); });
        const auto pretty = asgi::query_param(scope, "pretty");
        py::object text = (pretty && *pretty == "false")
                              ? dumps(body)
                              : dumps(body, py::arg("indent") = 2, py::arg("ensure_ascii") = false);
        return text.attr("encode")("utf-8");
    }

    static py::list json_headers(const py::bytes &payload) {
        py::list headers;
        headers.append(py::make_tuple(py::bytes("content-type"), py::bytes("application/json")));
        headers.append(py::make_tuple(py::bytes("content-length"),
                                      py::bytes(std::to_string(py::len(payload)))));
        return headers;
    }

    // The refusal, answered here: {"detail": text} with the status.
    static py::object refuse(py::handle scope, py::object send, int status, const std::string &detail) {
        return answer(scope, std::move(send), "http.response", status, detail);
    }

    // {"detail": text} sent as the messages `<kind>.start` and `<kind>.body`.
    static py::object answer(py::handle scope, py::object send, const std::string &kind, int status,
                             const std::string &detail) {
        py::bytes payload = detail_body(scope, detail);
        py::dict start;
        start["type"] = kind + ".start";
        start["status"] = status;
        start["headers"] = json_headers(payload);
        py::dict tail;
        tail["type"] = kind + ".body";
        tail["body"] = payload;
        return asgi::then_await(send(start), [send, tail](py::object) { return send(tail); });
    }

    // A WebSocket handshake refused: the same answer as an HTTP request gets
    // where the server can send one (the websocket.http.response extension),
    // else the handshake is closed (the server answers 403).
    static py::object refuse_websocket(py::object scope, py::object receive, py::object send,
                                       int status, const std::string &detail) {
        py::object extensions = scope.attr("get")("extensions");
        const bool answers = !extensions.is_none() && PyDict_Check(extensions.ptr()) &&
                             extensions.contains("websocket.http.response");
        return asgi::then_await(receive(), [=](py::object) -> py::object {
            if (!answers) {
                py::dict close;
                close["type"] = "websocket.close";
                close["code"] = 1008;  // policy violation
                return send(close);
            }
            return answer(scope, send, "websocket.http.response", status, detail);
        });
    }
};

bool is_wildcard(const std::string &name) {
    return name == "0.0.0.0" || name == "[::]" || name == "[0:0:0:0:0:0:0:0]";
}

}  // namespace

std::optional<std::string> lan_host_warning(py::handle server) {
    if (!PyDict_Check(server.ptr())) return std::nullopt;
    py::object host = get_or(server, "host", py::none());
    if (!PyUnicode_Check(host.ptr())) return std::nullopt;
    const auto name = host_name(text(host));
    if (!name || is_loopback(*name)) return std::nullopt;
    for (const std::string &entry : texts_of(get_or(server, "allowed_hosts", py::none())))
        if (host_name(entry)) return std::nullopt;
    const std::string shown = text(host);
    if (is_wildcard(*name))
        return "Listening on all addresses (" + shown +
               ") with server.allowed_hosts empty: other machines get 421 until the names or "
               "addresses they use for this server are listed in server.allowed_hosts";
    return "Listening on " + shown + " with server.allowed_hosts empty: other machines must use " +
           shown + " as the host; any other name or address they use gets 421 until it is listed "
           "in server.allowed_hosts";
}

void register_request_guard(py::module_ &m) {
    asgi::register_middleware<RequestGuard>(
        m, "RequestGuardMiddleware",
        "Refuses foreign Host headers (421), state-changing requests from other origins (403) and "
        "non-JSON bodies on JSON routes (415) before any route runs.");
}

}  // namespace ov::server

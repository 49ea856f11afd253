// PrettyJSONMiddleware: JSON answers re-written with an indent of two and
// non-ASCII characters as themselves, unless the query says pretty=false.
// Pure ASGI: the response start is held, a JSON body is collected, dumped
// again and sent with the inner headers (its length recomputed); any other
// content type streams through untouched.
#include <cctype>
#include <memory>
#include <optional>
#include <string>

#include "bind/asgi/awaitables.hpp"
#include "bind/asgi/middleware.hpp"
#include "bind/errors.hpp"
#include "orvane_anpr_server_app/app.hpp"
#include "bind/py_once.hpp"

namespace ov::server {
namespace {

namespace asgi = bind::asgi;

// The json module is imported once and kept by py_once; each call returns a new reference to that
// same module.
py::object json_module() {
    py::object &json = ov::bind::py_once([]() -> py::object { return py::module_::import("json"); });
    return py::reinterpret_borrow<py::object>(json);
}

// The indented text of a JSON body, or nullopt when the body is not JSON
// (or the text cannot be encoded).
std::optional<py::bytes> reindent(const std::string &body) {
    // json.loads takes the bytes as they are and works out their UTF encoding. Parse or encode
    // errors become nullopt, so the body is sent unchanged; pass_through_fatal decides which
    // errors still propagate.
    try {
        py::object value = json_module().attr("loads")(py::bytes(body));
        py::object text = json_module().attr("dumps")(value, py::arg("indent") = 2,
                                                      py::arg("ensure_ascii") = false);
        PyObject *raw = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "strict");
        if (!raw) throw py::error_already_set();
        return py::reinterpret_steal<py::bytes>(raw);
    } catch (py::error_already_set &e) {
        bind::pass_through_fatal(e);
        return std::nullopt;
    }
}

// One response's send, wrapped.
struct Capture {
    // undecided lasts until the response start arrives; through forwards every message; collect
    // holds the start and gathers the body.
    enum class Mode { undecided, through, collect };
    py::object send;
    Mode mode = Mode::undecided;
    py::object start;
    std::string body;

    py::object operator()(py::object message) {
        if (mode == Mode::through) return send(message);
        std::string type = message[py::str("type")].cast<std::string>();
        if (mode == Mode::undecided && type == "http.response.start") {
            auto ct = asgi::header(message.attr("get")("headers", py::list()), "content-type");
            // This is a prefix test, so "application/json; charset=utf-8" is collected, while
            // "application/problem+json" or a missing header streams through.
            if (!ct || ct->rfind("application/json", 0) != 0) {
                mode = Mode::through;
                return send(message);
            }
            mode = Mode::collect;
            start = message;
            // The start is held. The app gets an already-finished awaitable, so its await resumes
            // even though nothing has been sent yet.
            return asgi::ready(py::none());
        }
        if (mode == Mode::collect && type == "http.response.body") {
            py::object chunk = message.attr("get")("body", py::bytes());
            body += chunk.cast<std::string_view>();
            // A missing more_body counts as false, which makes this chunk the last.
            if (PyObject_IsTrue(message.attr("get")("more_body", false).ptr()))
                return asgi::ready(py::none());
            // The mode is switched before finishing, so any later message is forwarded as is.
            mode = Mode::through;
            return finish();
        }
        return send(message);
    }

    // Sends the held start and the whole body, re-indented when it parses.
    py::object finish() {
        // The held start is copied, so the rewritten headers never change the app's own message.
        py::dict head = start.attr("copy")();
        py::object out;
        if (auto pretty = reindent(body)) {
            py::list headers;
            for (py::handle h : start.attr("get")("headers", py::list())) {
                py::sequence pair = py::reinterpret_borrow<py::sequence>(h);
                std::string name = py::bytes(pair[0]).cast<std::string>();
                // Header names are lowercased before comparing, so "Content-Length" is dropped
                // too.
                for (auto &c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                if (name == "content-length") continue;
                // Any parameters such as charset are replaced by the plain type.
                if (name == "content-type")
                    headers.append(py::make_tuple(py::bytes("content-type"), py::bytes("application/json")));
                else
                    headers.append(h);
            }
            // The length is counted from the new bytes: {"a":1} is 7 bytes, and its indented form
            // is 12.
            headers.append(py::make_tuple(py::bytes("content-length"),
                                          py::bytes(std::to_string(py::len(*pretty)))));
            head["headers"] = headers;
            out = *pretty;
        } else {
            // An unparsable body goes out whole, with the original headers and length.
            out = py::bytes(body);
        }
        py::dict tail;
        tail["type"] = "http.response.body";
        tail["body"] = out;
        py::object send_ = send;
        // The body is sent only after sending the start has completed. The lambda keeps its own
        // copies of send and the body message.
        return asgi::then_await(send(head), [send_, tail](py::object) { return send_(tail); });
    }
};

struct PrettyJSONMiddleware {
    py::object app;
    PrettyJSONMiddleware(py::object inner, const py::kwargs &) : app(std::move(inner)) {}

    py::object call(py::object scope, py::object receive, py::object send) {
        // Non-HTTP scopes such as websocket or lifespan skip the wrapping.
        if (scope[py::str("type")].cast<std::string>() != "http") return app(scope, receive, send);
        auto pretty = asgi::query_param(scope, "pretty");
        // Only the exact text "false" turns this off; "False" or "0" still re-indents.
        if (pretty && *pretty == "false") return app(scope, receive, send);
        // Each request gets its own Capture, shared with the wrapped send, so its state lives as
        // long as the app holds that function.
        auto capture = std::make_shared<Capture>();
        capture->send = send;
        py::cpp_function wrapped([capture](py::object message) { return (*capture)(message); },
                                 py::arg("message"));
        return app(scope, receive, wrapped);
    }
};

}  // namespace

void register_pretty_json(py::module_ &m) {
    asgi::register_middleware<PrettyJSONMiddleware>(
        m, "PrettyJSONMiddleware",
        "Re-indents JSON answers (two spaces, UTF-8 as is); ?pretty=false turns it off.");
}

}  // namespace ov::server

// BodyGuardMiddleware: request bodies are read on the event loop, within a
// deadline for the whole body and a size cap per route, so that no request
// thread ever waits on a client.
//  - Every request with a body gets kBodySeconds from its start to deliver
//    it whole; past that it is answered 408 and its connection closed.
//  - The routes that take their body whole (JSON and raw image bodies) have
//    it read here, up to the route's cap, before the route runs: a handler on
//    a thread of the framework's pool then finds it in memory. A body past
//    the cap is refused with 413 (at once when its declared length is past
//    it) and the connection closed.
//  - Other bodies (forms, the tool endpoint) stream to their route as they
//    arrive, under the same deadline.
#include "bind/pch.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "bind/asgi/awaitables.hpp"
#include "bind/asgi/middleware.hpp"
#include "bind/py_once.hpp"
#include "orvane_anpr_server_app/app.hpp"
#include "orvane_anpr_server_app/state.hpp"

namespace ov::server {
namespace {

namespace asgi = bind::asgi;

std::mutex seconds_mu;
double body_seconds = kBodySeconds;  // tests shorten it

double deadline_seconds() {
    std::lock_guard<std::mutex> lock(seconds_mu);
    return body_seconds;
}

std::string seconds_text(double s) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", s);
    return buf;
}

std::string size_text(long long bytes) {
    const long long mb = 1024 * 1024;
    if (bytes % mb == 0)
        return std::to_string(bytes / mb) + " MB (" + std::to_string(bytes) + " bytes)";
    return std::to_string(bytes) + " bytes";
}

py::object message_type(py::handle message) {
    return py::reinterpret_borrow<py::dict>(message)["type"];
}

bool is(py::handle value, const char *text) {
    return PyUnicode_Check(value.ptr()) && PyUnicode_CompareWithASCIIString(value.ptr(), text) == 0;
}

// An answer of ours, {"detail": text}. With `close` the connection closes
// after it; without, the server discards the rest of the body as it comes.
py::object answer(py::object send, int status, const std::string &detail, bool close) {
    py::dict body;
    body["detail"] = detail;
    py::object &dumps = ov::bind::py_once([]() -> py::object { return py::module_::import("json").attr("dumps"); });
    py::bytes payload = py::str(dumps(body)).attr("encode")("utf-8");
    py::list headers;
    headers.append(py::make_tuple(py::bytes("content-type"), py::bytes("application/json")));
    headers.append(py::make_tuple(py::bytes("content-length"), py::bytes(std::to_string(py::len(payload)))));
    if (close) headers.append(py::make_tuple(py::bytes("connection"), py::bytes("close")));
    py::dict start;
    start["type"] = "http.response.start";
    start["status"] = status;
    start["headers"] = headers;
    py::dict tail;
    tail["type"] = "http.response.body";
    tail["body"] = payload;
    return asgi::then_await(send(start), [send, tail](py::object) { return send(tail); });
}

// One request with a body: its deadline and what has happened so far.
struct Watch {
    py::object send;   // the outer send
    py::object timer;  // the deadline's TimerHandle while it runs
    py::object late;   // the task sending the 408
    bool body_done = false, answered = false, expired = false;

    void stop_timer() {
        if (timer) {
            timer.attr("cancel")();
            timer = py::object();
        }
    }
    // Everything the route sends, unless the 408 went out instead.
    py::object forward(py::object message) {
        if (expired) return asgi::ready(py::none());
        if (is(message_type(message), "http.response.start")) answered = true;
        return send(message);
    }
    // A body message seen: the deadline ends with the body (or the client).
    void seen(py::handle message) {
        py::object type = message_type(message);
        if (is(type, "http.disconnect")) {
            stop_timer();
        } else if (is(type, "http.request")) {
            py::object more = py::reinterpret_borrow<py::dict>(message).attr("get")("more_body", false);
            if (!PyObject_IsTrue(more.ptr())) {
                body_done = true;
                stop_timer();
            }
        }
    }
};

void arm(const std::shared_ptr<Watch> &watch, double seconds) {
    py::object &running_loop = ov::bind::py_once([]() -> py::object { return py::module_::import("asyncio").attr("get_running_loop"); });
    std::weak_ptr<Watch> weak = watch;
    py::cpp_function expire([weak, seconds]() {
        auto w = weak.lock();
        if (!w) return;
        w->timer = py::object();
        if (w->body_done || w->answered) return;
        py::object &ensure = ov::bind::py_once([]() -> py::object { return py::module_::import("asyncio").attr("ensure_future"); });
        w->answered = true;
        py::object sending = answer(
            w->send, 408,
            "Request body not received within " + seconds_text(seconds) + " s: connection closed",
            true);
        w->expired = true;  // the route's own answer, if any, goes nowhere
        w->late = ensure(sending);
    });
    watch->timer = running_loop().attr("call_later")(seconds, expire);
}

struct BodyRule {
    long long cap;
    bool whole;  // read here before the route runs
};

// The reading of a whole body before the route runs.
struct Reader {
    py::object app, scope, receive;
    std::shared_ptr<Watch> watch;
    long long cap = 0;
    std::string body;
    bool done = false;  // the route ran, or an answer went out

    asgi::Step step(py::object message) {
        if (done) return {py::object(), py::none()};
        watch->seen(message);
        py::object type = message_type(message);
        if (!is(type, "http.request")) return {py::object(), py::none()};  // gone, or timed out
        py::dict m = py::reinterpret_borrow<py::dict>(message);
        py::object chunk = m.attr("get")("body", py::bytes());
        body += chunk.cast<std::string_view>();
        if (static_cast<long long>(body.size()) > cap) {
            done = true;
            watch->stop_timer();
            watch->answered = true;
            body.clear();
            return {answer(watch->send, 413, too_large(cap), false), py::none()};
        }
        if (!watch->body_done) return {receive(), py::none()};
        done = true;
        auto replayed = std::make_shared<bool>(false);
        py::bytes whole(body);
        body.clear();
        body.shrink_to_fit();
        py::object original = receive;
        py::cpp_function replay([replayed, whole, original]() -> py::object {
            if (*replayed) return original();
            *replayed = true;
            py::dict msg;
            msg["type"] = "http.request";
            msg["body"] = whole;
            msg["more_body"] = false;
            return asgi::ready(msg);
        });
        auto w = watch;
        py::cpp_function forward([w](py::object message) { return w->forward(message); },
                                 py::arg("message"));
        return {app(scope, replay, forward), py::none()};
    }

    static std::string too_large(long long cap) {
        return "A request body larger than " + size_text(cap) + " is not accepted";
    }
};

struct BodyGuard {
    py::object app;
    std::map<std::pair<std::string, std::string>, BodyRule> rules;  // method, path

    BodyGuard(py::object inner, const py::kwargs &options) : app(std::move(inner)) {
        if (!options.contains("routes")) return;
        for (py::handle route : options["routes"]) {
            py::tuple r = py::reinterpret_borrow<py::tuple>(route);
            rules[{text(r[0]), text(r[1])}] = BodyRule{r[2].cast<long long>(), r[3].cast<bool>()};
        }
    }

    py::object call(py::object scope, py::object receive, py::object send) {
        py::dict s = py::reinterpret_borrow<py::dict>(scope);
        if (!is(s["type"], "http")) return app(scope, receive, send);
        py::object headers = s.attr("get")("headers", py::list());
        const auto length = asgi::header(headers, "content-length");
        const bool chunked = asgi::header(headers, "transfer-encoding").has_value();
        std::optional<long long> declared;
        if (length) {
            char *end = nullptr;
            errno = 0;
            const long long n = std::strtoll(length->c_str(), &end, 10);
            declared = (errno == ERANGE || *end != 0) ? LLONG_MAX : n;
        }
        if (!chunked && (!declared || *declared == 0)) return app(scope, receive, send);

        const BodyRule *rule = nullptr;
        auto found = rules.find({text(s["method"]), text(s["path"])});
        if (found != rules.end()) rule = &found->second;
        if (rule && declared && *declared > rule->cap)
            return answer(send, 413, Reader::too_large(rule->cap), false);

        auto watch = std::make_shared<Watch>();
        watch->send = send;
        arm(watch, deadline_seconds());

        if (rule && rule->whole) {
            auto reader = std::make_shared<Reader>();
            reader->app = app;
            reader->scope = scope;
            reader->receive = receive;
            reader->watch = watch;
            reader->cap = rule->cap;
            return asgi::await_loop(receive(), [reader](py::object message) { return reader->step(message); });
        }

        py::cpp_function watched([watch, receive]() {
            return asgi::then(receive(), [watch](py::object message) {
                watch->seen(message);
                return message;
            });
        });
        py::cpp_function forward([watch](py::object message) { return watch->forward(message); },
                                 py::arg("message"));
        return asgi::then(
            app(scope, watched, forward),
            [watch](py::object result) {
                watch->stop_timer();
                return result;
            },
            [watch](py::error_already_set &) -> py::object {
                watch->stop_timer();
                throw;
            });
    }
};

}  // namespace

void register_body_guard(py::module_ &m) {
    asgi::register_middleware<BodyGuard>(
        m, "BodyGuardMiddleware",
        "Reads request bodies on the event loop within a deadline for the whole body (408, "
        "connection closed) and a size cap per route (413).");
    m.def("_body_test_switch", [](py::object seconds) {
        std::lock_guard<std::mutex> lock(seconds_mu);
        body_seconds = seconds.is_none() ? kBodySeconds : seconds.cast<double>();
    }, py::arg("seconds") = py::none(),
          "Tests only: the deadline for a whole request body in seconds; without an argument "
          "the server's own again.");
}

}  // namespace ov::server

// Route handlers written in C++ for FastAPI: a callable object that carries
// __signature__ (an inspect.Signature with the handler's parameter names,
// annotation texts and defaults), __name__, __doc__ and __globals__ (where
// FastAPI resolves the annotation texts). FastAPI runs such a handler, which
// is no coroutine function, on its thread pool and calls it with keyword
// arguments only.
#pragma once
#include <pybind11/pybind11.h>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ov::bind::asgi {
namespace py = pybind11;

struct Param {
    std::string name;
    std::string annotation;  // "UploadFile", "List[UploadFile]", "str", ...
    py::object default_value = py::object();  // null handle: no default
};

using HandlerFn = std::function<py::object(const py::kwargs &)>;

// Registers the handler class in m (module-local). Call once from PYBIND11_MODULE.
void register_endpoint(py::module_ &m);

// A handler named `name` with `doc` as its description, its parameters in
// order, annotation texts resolved against `globals`. With `awaits`, fn
// returns an awaitable and the handler passes for a coroutine function:
// FastAPI then calls it on the event loop and awaits what it returns,
// instead of running it on its thread pool (RuntimeError when the framework
// would not take it for one).
py::object endpoint(const std::string &name, const std::string &doc,
                    const std::vector<Param> &params, py::object globals, HandlerFn fn,
                    bool awaits = false);

// fut (a concurrent.futures.Future) as an awaitable of the running loop.
py::object awaitable_future(py::object fut);

// The value of a keyword argument, or None when it was not passed.
py::object kwarg(const py::kwargs &kw, const char *name);

// Raises fastapi.HTTPException(status_code, detail).
[[noreturn]] void raise_http(int status, const std::string &detail);
// The same with response headers (a dict of texts), e.g. Retry-After.
[[noreturn]] void raise_http(int status, const std::string &detail, py::dict headers);

// True when the pending error is a starlette/fastapi HTTPException.
bool is_http_error(const py::error_already_set &e);

// Runs an async callable's coroutine on the event loop from a thread of
// FastAPI's pool (anyio.from_thread.run) and returns its result.
py::object run_on_loop(py::object async_fn);

// The request's body read as a JSON object (from a thread of FastAPI's
// pool); anything else is HTTP 400 "Request body must be a JSON object", and
// one whose text holds a lone surrogate (a "\ud800" escape) HTTP 400
// kLoneSurrogate, one nested deeper than kMaxJsonDepth HTTP 400 kTooDeep.
py::object json_object_body(py::handle request);

// Nesting past this depth is refused (HTTP 400 kTooDeep) before parsing:
// no body of the API nests more than a few levels.
inline constexpr int kMaxJsonDepth = 64;
inline constexpr const char *kTooDeep = "Request body nests JSON deeper than 64 levels";

// Whether the JSON text opens more than `limit` arrays and objects inside
// one another (brackets within strings do not count).
bool json_nests_deeper(std::string_view text, int limit);

inline constexpr const char *kLoneSurrogate =
    "Request body holds text that is not valid Unicode (a lone surrogate escape)";

// True when a text of a parsed JSON value (keys included) holds a lone
// surrogate, which no file, database or console can store.
bool holds_lone_surrogate(py::handle value, int depth = 0);

}  // namespace ov::bind::asgi

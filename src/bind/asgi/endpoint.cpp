/*
 * Builds FastAPI route handlers out of C++ callbacks and supplies helpers that handler bodies use.
 * endpoint wraps a HandlerFn in an _Endpoint instance and gives it the attributes FastAPI
 * inspects: a keyword-only signature built from the Param list, name, doc, globals and module,
 * and, when asked, a coroutine-function marking that is checked against the framework's own test.
 * The remaining functions raise and recognise HTTPException from C++, run a coroutine on the event
 * loop from a pool thread, and read a JSON object body with its depth and Unicode checks.
 */
#include "bind/asgi/endpoint.hpp"
#include "bind/py_once.hpp"

namespace ov::bind::asgi {
namespace {

struct Endpoint {
    // The callback that receives every keyword argument of a call.
    HandlerFn fn;
};

// Marks the handler as a coroutine function: inspect.markcoroutinefunction
// where the interpreter has it (3.12 on), else the marker asyncio's test
// looks for. FastAPI tests the object's __call__, so that is the object
// itself. Raises when the framework's own test still does not see a
// coroutine function, which it would run on a thread without awaiting.
void mark_coroutine_function(py::object self, const std::string &name) {
    py::module_ inspect = py::module_::import("inspect");
    py::module_ sys = py::module_::import("sys");
    // Setting __call__ to the instance itself makes checks that look at obj.__call__ see the same
    // marked object; dynamic_attr on the class permits this and the other attributes.
    self.attr("__call__") = self;
    if (py::hasattr(inspect, "markcoroutinefunction")) {
        // Either branch only attaches a marker; the check below decides whether it took.
        inspect.attr("markcoroutinefunction")(self);
    } else {
        py::object coroutines = py::module_::import("asyncio.coroutines");
        if (py::hasattr(coroutines, "_is_coroutine"))
            self.attr("_is_coroutine") = coroutines.attr("_is_coroutine");
    }
    // The test FastAPI and Starlette use: inspect's from 3.13, asyncio's before.
    const bool new_test = py::object(sys.attr("version_info")) >= py::make_tuple(3, 13);
    py::object test = new_test ? py::object(inspect.attr("iscoroutinefunction"))
                               : py::object(py::module_::import("asyncio").attr("iscoroutinefunction"));
    if (!py::bool_(test(self)))
        throw std::runtime_error("handler '" + name +
                                 "' cannot be marked as a coroutine function on this interpreter");
}

}  // namespace

void register_endpoint(py::module_ &m) {
    py::class_<Endpoint>(m, "_Endpoint", py::module_local(), py::dynamic_attr())
        .def("__call__", [](Endpoint &e, py::kwargs kw) { return e.fn(kw); });
}

py::object endpoint(const std::string &name, const std::string &doc,
                    const std::vector<Param> &params, py::object globals, HandlerFn fn,
                    bool awaits) {
    py::module_ inspect = py::module_::import("inspect");
    py::object Parameter = inspect.attr("Parameter");
    // Every parameter is keyword-only, since the handler is only called with keyword arguments.
    py::object kind = Parameter.attr("KEYWORD_ONLY");
    py::list items;
    for (const auto &p : params) {
        py::dict kw;
        // The annotation stays a string; FastAPI resolves it against the __globals__ set below.
        kw["annotation"] = py::str(p.annotation);
        // A null handle leaves the parameter without a default, which makes it required.
        if (p.default_value) kw["default"] = p.default_value;
        items.append(Parameter(py::str(p.name), kind, **kw));
    }
    py::object self = py::cast(Endpoint{std::move(fn)});
    self.attr("__signature__") = inspect.attr("Signature")(items);
    self.attr("__name__") = py::str(name);
    self.attr("__qualname__") = py::str(name);
    // An empty doc leaves __doc__ as None rather than an empty description.
    self.attr("__doc__") = doc.empty() ? py::object(py::none()) : py::object(py::str(doc));
    self.attr("__globals__") = globals;
    if (globals.contains("__name__")) self.attr("__module__") = globals["__name__"];
    // A failed marking throws, so no handler comes back that FastAPI would run on its thread pool
    // without awaiting.
    if (awaits) mark_coroutine_function(self, name);
    return self;
}

py::object awaitable_future(py::object fut) {
    // asyncio.wrap_future gives an asyncio future that follows fut's completion.
    py::object &wrap = ov::bind::py_once([]() -> py::object { return py::module_::import("asyncio").attr("wrap_future"); });
    return wrap(fut);
}

py::object kwarg(const py::kwargs &kw, const char *name) {
    // Borrowing adds a reference for the returned object; an absent key gives None instead of
    // raising.
    return kw.contains(name) ? py::reinterpret_borrow<py::object>(kw[name])
                             : py::object(py::none());
}

void raise_http(int status, const std::string &detail) {
    py::object exc = py::module_::import("fastapi").attr("HTTPException")(
        py::arg("status_code") = status, py::arg("detail") = detail);
    // The exception is set as pending with its own type and raised through error_already_set, so
    // callers see the HTTPException itself.
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

void raise_http(int status, const std::string &detail, py::dict headers) {
    py::object exc = py::module_::import("fastapi").attr("HTTPException")(
        py::arg("status_code") = status, py::arg("detail") = detail, py::arg("headers") = headers);
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

bool is_http_error(const py::error_already_set &e) {
    // fastapi.HTTPException subclasses Starlette's, so this one match covers both.
    py::object &cls = ov::bind::py_once([]() -> py::object { return py::module_::import("starlette.exceptions").attr("HTTPException"); });
    return e.matches(cls);
}

py::object run_on_loop(py::object async_fn) {
    // anyio.from_thread.run blocks the calling worker thread until the coroutine finishes on the
    // loop, then returns its result or raises its error.
    py::object &run = ov::bind::py_once([]() -> py::object { return py::module_::import("anyio.from_thread").attr("run"); });
    return run(async_fn);
}

bool holds_lone_surrogate(py::handle value, int depth) {
    PyObject *o = value.ptr();
    if (PyUnicode_Check(o)) {
        // An ASCII string cannot hold a surrogate, so it skips the UTF-8 encode.
        if (PyUnicode_IS_ASCII(o)) return false;
        // UTF-8 encoding of a str fails only on surrogate code points, so a failure means a lone
        // surrogate; its error is cleared and true returned.
        if (PyUnicode_AsUTF8AndSize(o, nullptr)) return false;
        PyErr_Clear();
        return true;
    }
    // Past depth 200 the walk stops and reports false.
    if (depth > 200) return false;  // json.loads stops far earlier
    if (PyDict_Check(o)) {
        PyObject *k, *v;
        Py_ssize_t pos = 0;
        // Keys are checked as well as values, since JSON object keys are texts too.
        while (PyDict_Next(o, &pos, &k, &v))
            if (holds_lone_surrogate(k, depth + 1) || holds_lone_surrogate(v, depth + 1)) return true;
        return false;
    }
    if (PyList_Check(o)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i)
            if (holds_lone_surrogate(PyList_GET_ITEM(o, i), depth + 1)) return true;
    }
    // Numbers, booleans and None hold no text and give false.
    return false;
}

bool json_nests_deeper(std::string_view text, int limit) {
    int depth = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            // Inside a string a backslash escapes the next character, so in "a\"[" the escaped
            // quote does not end the string and the bracket is not counted.
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') in_string = true;
        else if (c == '[' || c == '{') {
            // Returns as soon as one opener passes the limit; e.g. with limit 1, "[[1]]" is true
            // at the second bracket, while "[1],[2]" never exceeds depth 1.
            if (++depth > limit) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

py::object json_object_body(py::handle request) {
    py::object &loads = ov::bind::py_once([]() -> py::object { return py::module_::import("json").attr("loads"); });
    // request.body is an async method; it runs on the event loop and its bytes come back to this
    // pool thread.
    py::object raw = run_on_loop(request.attr("body"));
    // The depth scan runs on the raw bytes before json.loads, so a deeply nested body is refused
    // without recursing in the parser.
    if (PyBytes_Check(raw.ptr()) &&
        json_nests_deeper(std::string_view(PyBytes_AS_STRING(raw.ptr()),
                                           static_cast<std::size_t>(PyBytes_GET_SIZE(raw.ptr()))),
                          kMaxJsonDepth))
        raise_http(400, kTooDeep);
    py::object body;
    try {
        body = loads(raw);
    } catch (py::error_already_set &e) {
        // A RecursionError from the parser is reported as the same depth error.
        if (e.matches(PyExc_RecursionError)) raise_http(400, kTooDeep);
        // JSON syntax and UTF-8 errors leave body null, which the next line reports as not a JSON
        // object.
        if (!e.matches(PyExc_ValueError)) throw;  // JSON and UTF-8 errors are ValueErrors
    }
    if (!body || !PyDict_Check(body.ptr())) raise_http(400, "Request body must be a JSON object");
    // Runs only on a dict, after the object check.
    if (holds_lone_surrogate(body)) raise_http(400, kLoneSurrogate);
    return body;
}

}  // namespace ov::bind::asgi

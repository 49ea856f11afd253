/*
 * Talks to the MMC web service on behalf of one account. The constructor stores the user name,
 * signature and secret, and reads the endpoint and the secret-header name from environment
 * variables. post sends one multipart POST holding a JSON user part, the image bytes and a JSON
 * plate list, and turns every failure into a RuntimeError whose outside text has the credentials
 * redacted. enrich wraps post-style calls made through the Python object's own _to_jpeg_bytes and
 * _post_mmc_anpr and times them. status queries the usage address and reports failures as an
 * {"error": ...} dict instead of raising. Transfers run without the GIL through run, which lets
 * Ctrl-C interrupt them on the main thread.
 */
#include "bind/pch.hpp"
#include "orvane_anpr_mmc/client.hpp"

#include <cmath>
#include <cstdlib>
#include <functional>

#include "bind/errors.hpp"
#include "core/http.hpp"
#include "core/text.hpp"
#include "orvane_anpr_mmc/wire.hpp"

namespace ov::mmc {
namespace {

using ov::bind::is_ordinary;
using ov::bind::type_name;

// Shared by post, which raises it, and status, which returns it, for a 403 answer that carries no
// usable message.
const char *kForbidden = "Access denied - the MMC service refused this account";

// An unset variable takes the default, but a variable set to an empty string stays empty. The raw
// bytes go to *utf8 for the HTTP layer, and the str is decoded with surrogateescape so bytes that
// are not UTF-8 do not make decoding fail.
py::object env_text(const char *name, const char *dflt, std::string *utf8) {
    const char *v = std::getenv(name);
    std::string s = v ? v : dflt;
    *utf8 = s;
    return py::reinterpret_steal<py::object>(
        PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogateescape"));
}

// PyUnicode_Check also admits str subclasses; anything else is a TypeError that names the
// argument.
py::object text_or_none(py::object value, const char *what) {
    if (value.is_none() || PyUnicode_Check(value.ptr())) return value;
    throw py::type_error(std::string(what) + " must be str or None, not " + type_name(value));
}

// UTF-8 bytes of a str (empty for None).
std::string utf8_of(py::handle value) {
    // A failure to encode (for example a lone surrogate) propagates; the constructor catches it.
    if (value.is_none()) return {};
    return value.cast<std::string>();
}

using ov::bind::str_utf8;

bool truthy(py::handle v) {
    int r = PyObject_IsTrue(v.ptr());
    // A result of -1 means __bool__ or __len__ raised, and that error is rethrown as it stands.
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::object json_mod() { return py::module_::import("json"); }

// The interpreter's "except Exception" filter.
void fatal_only(py::error_already_set &e) {
    // Call this only inside a catch block: the bare throw rethrows the current error when
    // is_ordinary rejects it, and the caller handles every other error itself.
    if (!is_ordinary(e)) throw;
}

// On the main thread, lets Ctrl-C stop a transfer: the interrupt stays pending
// and is raised once the GIL is back.
std::function<bool()> interrupt_hook() {
    py::object threading = py::module_::import("threading");
    py::object main_ident = threading.attr("main_thread")().attr("ident");
    py::object ident = threading.attr("get_ident")();
    // Python runs signal handlers only on the main thread, so off it the hook stays empty and the
    // transfer cannot be interrupted.
    if (!main_ident.equal(ident))
        return {};
    return [] {
        // run releases the GIL around perform, so the hook has to take it back before it checks
        // for signals.
        py::gil_scoped_acquire gil;
        return PyErr_CheckSignals() != 0;
    };
}

http::Response run(http::Request &rq) {
    // The hook is set before the GIL is released, because interrupt_hook itself calls into Python.
    rq.should_abort = interrupt_hook();
    http::Response r;
    {
        py::gil_scoped_release nogil;
        r = http::perform(rq);
    }
    // A signal handler that raised during the transfer leaves its error set, and it surfaces here
    // even when perform returned a response.
    if (PyErr_Occurred()) throw py::error_already_set();
    return r;
}

// Time-outs and the answer cap of every request of the client.
void set_limits(http::Request &rq, long seconds) {
    // The connect and total time-outs both get the whole budget, so 30 seconds gives 30000 ms to
    // each.
    long ms = seconds * 1000;
    rq.connect_timeout_ms = ms;
    rq.total_timeout_ms = ms;
    rq.idle_timeout_ms = 0;
    // An answer above this cap ends with Failure::too_large, which the callers report with
    // kTooLarge.
    rq.max_body = kMaxAnswerBytes;
}

const char *kTooLarge = "the answer is larger than 1 MB";

// The "message" of an error body, or None when there is no usable one.
py::object error_detail(const std::string &body) {
    try {
        // The replace mode cannot fail on bytes. Empty text, JSON that is not a dict, a falsy
        // message and any ordinary parse error all give None.
        py::object text = py::bytes(body).attr("decode")("utf-8", "replace");
        if (py::len(text) == 0) return py::none();
        py::object data = json_mod().attr("loads")(text);
        if (!PyDict_Check(data.ptr())) return py::none();
        py::object msg = data.attr("get")("message", "");
        return truthy(msg) ? msg : py::none();
    } catch (py::error_already_set &e) {
        fatal_only(e);
        return py::none();
    }
}

// Strict UTF-8 and JSON; the parsed value.
py::object parse_answer(const std::string &body) {
    // Unlike error_detail, this uses strict decoding, so invalid UTF-8 raises UnicodeDecodeError
    // for the caller to catch.
    py::object text = py::bytes(body).attr("decode")("utf-8");
    return json_mod().attr("loads")(text);
}

// Any status outside 2xx, including a 3xx left over from redirect handling, counts as a failure.
bool is_success(long status) { return status >= 200 && status < 300; }

}  // namespace

long timeout_seconds(py::handle value) {
    PyObject *p = value.ptr();
    // Text and byte types are refused outright, as is any object that is not a number.
    if (PyUnicode_Check(p) || PyBytes_Check(p) || PyByteArray_Check(p) || !PyNumber_Check(p))
        throw py::type_error("timeout must be a number, not " + type_name(value));
    // int() truncates toward zero: 2.9 gives 2 and 0.5 gives 0, which the callers then reject as
    // timed out. NaN or infinity makes int() raise.
    py::object whole = py::reinterpret_steal<py::object>(PyNumber_Long(p));
    if (!whole) throw py::error_already_set();
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(whole.ptr(), &overflow);
    constexpr long long kMax = 1000000000LL;
    // Values are clamped: 5e12 gives 1000000000 and any negative value gives -1.
    if (overflow > 0 || v > kMax) return static_cast<long>(kMax);
    if (overflow < 0 || v < 0) return -1;
    return static_cast<long>(v);
}

Client::Client(py::object user_name, py::object signature, py::object mmc_secret) {
    user_ = text_or_none(std::move(user_name), "user_name");
    sig_ = text_or_none(std::move(signature), "signature");
    secret_ = text_or_none(std::move(mmc_secret), "mmc_secret");
    url_ = env_text(kEndpointVar, "", &url_utf8_);
    hdr_ = env_text(kSecretHeaderVar, kDefaultSecretHeader, &hdr_utf8_);
    // Credentials are type-checked before the endpoint, so a TypeError comes first even when the
    // endpoint is missing.
    if (url_utf8_.empty()) ov::bind::raise(PyExc_RuntimeError, "MMC endpoint unavailable");
    try {
        // A signature that cannot be encoded leaves sig_utf8_ empty, so only the secret and the
        // encodable signature can be redacted.
        sig_utf8_ = utf8_of(sig_);
    } catch (py::error_already_set &) {
    }
    try {
        secret_utf8_ = utf8_of(secret_);
    } catch (py::error_already_set &) {
        // post refuses to send anything while this is set.
        secret_unencodable_ = true;
    }
}

std::string Client::scrub(std::string text) const {
    // redact receives both the secret bytes and the signature bytes to strip from text that came
    // from outside.
    return redact(std::move(text), secret_utf8_, sig_utf8_);
}

void Client::fail(const std::string &fixed, const std::string &outside) const {
    // Only the outside part is scrubbed; the fixed prefix goes through unchanged.
    ov::bind::raise(PyExc_RuntimeError, fixed + scrub(outside));
}

py::object Client::enrich(py::object self, py::object image, py::object anpr_results,
                          py::object timeout) {
    long seconds = timeout_seconds(timeout);
    // Checks run in this order: timeout, then the list type, then emptiness. So a bad timeout wins
    // over an empty list.
    if (!anpr_results.is_none() && !PyList_Check(anpr_results.ptr()))
        throw py::type_error("anpr_results must be a list, not " + type_name(anpr_results));
    if (anpr_results.is_none() || PyList_GET_SIZE(anpr_results.ptr()) == 0)
        ov::bind::raise(PyExc_ValueError, "Empty ANPR results");
    py::object jpeg = self.attr("_to_jpeg_bytes")(image);
    if (!truthy(jpeg)) ov::bind::raise(PyExc_ValueError, "Invalid image");
    double t0 = wall_seconds();
    py::object answer = self.attr("_post_mmc_anpr")(jpeg, anpr_results, seconds);
    // Only the upload call is timed; the JPEG conversion is not.
    double spent = wall_seconds() - t0;
    // The answer returned by _post_mmc_anpr must accept item assignment. The time goes under
    // _client_sec, rounded to 3 decimals, so 0.12349 s becomes 0.123.
    answer[py::str("_client_sec")] = py::module_::import("builtins").attr("round")(spent, 3);
    return answer;
}

py::object Client::post(py::object img_bytes, py::object anpr_results, py::object timeout) {
    if (!PyBytes_Check(img_bytes.ptr()))
        throw py::type_error("img_bytes must be bytes, not " + type_name(img_bytes));
    if (!anpr_results.is_none() && !PyList_Check(anpr_results.ptr()))
        throw py::type_error("anpr_results must be a list or None, not " +
                             type_name(anpr_results));
    long seconds = timeout_seconds(timeout);

    // Body and headers. A plate list the JSON writer refuses fails here, unchanged.
    const std::string boundary = make_boundary();
    py::object dumps = json_mod().attr("dumps");
    py::dict user;
    // A None user or signature is written as JSON null.
    user["user_id"] = user_;
    user["signature"] = sig_;
    py::dict plates;
    plates["results"] = anpr_results;
    const std::string user_json = dumps(user).cast<std::string>();
    const std::string plates_json = dumps(plates).cast<std::string>();

    http::Request rq;
    rq.method = "POST";
    rq.url = url_utf8_;
    rq.headers.add("Content-Type", "multipart/form-data; boundary=" + boundary);
    // The account's signature travels in the body: never follow it to another host.
    rq.redirects = http::Redirects::same_host;
    set_limits(rq, seconds);

    std::string scheme, host;
    // The endpoint is checked before anything about the secret, so a bad address is reported
    // first.
    if (!http::split_address(url_utf8_, &scheme, &host) || (scheme != "http" && scheme != "https"))
        fail("Request failed: the MMC endpoint is not an http or https address");
    // The secret is attached only when both the secret and the header name are non-empty.
    const bool with_secret = !secret_utf8_.empty() && !hdr_utf8_.empty();
    // This check does not depend on with_secret: an unencodable secret stops the request even when
    // no header name is set.
    if (secret_unencodable_)
        fail("Request failed: the MMC secret cannot be encoded");
    if (with_secret) {
        if (!is_header_name(hdr_utf8_))
            fail("Request failed: the MMC secret header setting is not a valid header name");
        if (!is_header_value(secret_utf8_))
            fail("Request failed: the MMC secret holds characters a header cannot carry");
        // Over plain http the secret goes only to loopback hosts.
        if (scheme == "http" && !http::is_loopback_host(host))
            fail("Request failed: the MMC secret is only sent over https (or to this machine)");
        rq.headers.add(hdr_utf8_, secret_utf8_);
    }
    // Reached after all validation, so timeout 0 or -3 still reports configuration errors first.
    if (seconds <= 0) fail("Connection failed: timed out");

    char *img_data = nullptr;
    Py_ssize_t img_len = 0;
    // The buffer belongs to img_bytes, which the parameter keeps alive for the whole call, so it
    // stays valid while the GIL is released below.
    PyBytes_AsStringAndSize(img_bytes.ptr(), &img_data, &img_len);
    {
        py::gil_scoped_release nogil;
        rq.body = multipart_body(boundary, user_json,
                                 std::string_view(img_data, static_cast<std::size_t>(img_len)),
                                 plates_json);
    }
    http::Response r = run(rq);

    // This is tested before ok(), so an oversized answer gets the fixed text rather than r.error.
    if (r.failure == http::Failure::too_large) fail(std::string("Request failed: ") + kTooLarge);
    if (!r.ok()) fail(is_connect_failure(r) ? "Connection failed: " : "Request failed: ", r.error);
    if (!is_success(r.status)) {
        py::object detail = error_detail(r.body);
        // A message from the server takes precedence over the status texts, and it is scrubbed as
        // outside text.
        if (!detail.is_none()) fail("", str_utf8(detail));
        switch (r.status) {
            case 429: fail("Daily quota exceeded");
            case 403: fail(kForbidden);
            case 401: fail("Unauthorized - check MMC secret");
            default: fail("MMC server error (" + std::to_string(r.status) + ")");
        }
    }

    py::object answer;
    try {
        answer = parse_answer(r.body);
    } catch (py::error_already_set &e) {
        fatal_only(e);
        fail("Request failed: " + ov::bind::error_text(e));  // names no content
    }
    if (!PyDict_Check(answer.ptr()))
        fail("Request failed: the answer is not a JSON object but " + type_name(answer));
    py::dict data = py::reinterpret_borrow<py::dict>(answer);
    // An error with no results raises. An error that sits next to results is returned, and a
    // truthy one is also copied to mmc_error.
    if (data.contains("error") && !data.contains("results"))
        fail("MMC cloud error: ", str_utf8(data["error"]));
    if (data.contains("error") && truthy(data["error"])) data["mmc_error"] = data["error"];
    return answer;
}

// Only a bad timeout or a fatal error raises here; network, server and parse failures come back as
// {"error": text}.
py::dict Client::status(py::object timeout) {
    long seconds = timeout_seconds(timeout);
    py::dict out;
    // A text from outside has the credentials redacted; fixed texts pass as they are.
    auto failure = [&](py::object value, bool outside = true) {
        // Non-str values, such as a JSON message that is a number, pass through without scrubbing.
        if (outside && PyUnicode_Check(value.ptr())) value = py::str(scrub(str_utf8(value)));
        py::dict d;
        d["error"] = value;
        return d;
    };
    http::Request rq;
    try {
        // py::str turns a None credential into the text None, which is what gets sent.
        std::string query = "user_id=" + form_encode(py::str(user_).cast<std::string>()) +
                            "&signature=" + form_encode(py::str(sig_).cast<std::string>());
        rq.url = usage_address(url_utf8_) + "?" + query;
    } catch (py::error_already_set &e) {
        fatal_only(e);
        return failure(py::str(ov::bind::error_text(e)));
    }
    std::string scheme, host;
    if (!http::split_address(rq.url, &scheme, &host) || (scheme != "http" && scheme != "https"))
        return failure(py::str("the MMC endpoint is not an http or https address"), false);
    // The time-out is checked before set_limits, so no request is built for a zero or negative
    // value.
    if (seconds <= 0) return failure(py::str("timed out"), false);
    set_limits(rq, seconds);
    http::Response r = run(rq);
    if (r.failure == http::Failure::too_large) return failure(py::str(kTooLarge), false);
    if (!r.ok()) return failure(py::str(r.error));
    if (!is_success(r.status)) {
        py::object detail = error_detail(r.body);
        // Outside text is used by default, so the server's message is scrubbed.
        if (!detail.is_none()) return failure(detail);
        if (r.status == 403) return failure(py::str(kForbidden), false);
        return failure(py::str("Usage check failed (" + std::to_string(r.status) + ")"), false);
    }
    try {
        py::object data = parse_answer(r.body);
        if (!PyDict_Check(data.ptr()))
            return failure(py::str("the usage answer is not a JSON object but " + type_name(data)),
                           false);
        for (const char *key : {"mmc_daily_limit", "mmc_calls_today", "mmc_remaining"})
            out[key] = data.attr("get")(key, 0);
        return out;
    } catch (py::error_already_set &e) {
        fatal_only(e);
        return failure(py::str(ov::bind::error_text(e)), false);  // names no content
    }
}

}  // namespace ov::mmc

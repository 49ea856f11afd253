#include "orvane_anpr_server_app/routes_recognition.hpp"

#include <string>

#include "bind/asgi/awaitables.hpp"
#include "bind/errors.hpp"
#include "bind/finite_json.hpp"
#include "bind/base64_image.hpp"
#include "orvane_anpr_server_app/fetch.hpp"
#include "orvane_anpr_server_app/state.hpp"
#include "bind/py_once.hpp"

namespace ov::server {
namespace {

namespace asgi = bind::asgi;

const char *const kMmcKeys[] = {
    "mmc_make",  "mmc_make_conf",  "mmc_model",        "mmc_model_conf",        "mmc_color",
    "mmc_color_conf", "mmc_type",  "mmc_type_conf",    "mmc_plate",             "mmc_plate_conf",
    "mmc_plate_nation", "mmc_plate_nation_conf", "mmc_vehicle_side", "mmc_vehicle_side_conf"};
const char *const kMetaKeys[] = {"mmc_model_sec",   "mmc_request_sec", "mmc_daily_limit",
                                 "mmc_calls_today", "mmc_request_id",  "mmc_error"};

py::object wire(const char *name) {
    py::object &mod = ov::bind::py_once([]() -> py::object { return py::module_::import("orvane_anpr.server.wire_shapes"); });
    return mod.attr(name);
}

py::object now_iso() {
    py::object &now = ov::bind::py_once([]() -> py::object { return py::module_::import("datetime").attr("datetime").attr("now"); });
    return now().attr("isoformat")();
}

py::object round3(py::handle v) {
    py::object &round = ov::bind::py_once([]() -> py::object { return py::module_::import("builtins").attr("round"); });
    return round(v, 3);
}

// result[key] with the KeyError of a missing key.
py::object item(py::handle mapping, const char *key) {
    return mapping.attr("__getitem__")(key);
}
py::object get(py::handle mapping, const char *key) {
    return mapping.attr("get")(key);
}

// A failure the endpoint answers with success false.
struct ImageFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void too_large(const std::string &what) { asgi::raise_http(413, bind::too_large_text(what)); }

py::object client_ip(py::handle request) {
    if (request.is_none()) return py::str("unknown");
    py::object client = request.attr("client");
    if (client.is_none()) return py::str("unknown");
    return client.attr("host");
}

// One handled failure: counted, logged with the endpoint's prefix, answered.
py::object failed(const char *prefix, const std::string &message) {
    state().error_count++;
    global("add_log")(std::string(prefix) + message, "error");
    return global("_error_response")(message);
}

// Text of the request that no text can hold (a lone surrogate) is bad
// input, whichever conversion meets it: HTTP 400 with what is wrong.
void refuse_bad_text(const py::error_already_set &e) {
    if (bind::is_not_unicode(e)) asgi::raise_http(400, bind::error_text(e));
}

// Runs body; HTTP errors (and interruptions) pass, any other failure is
// answered with success false.
template <class F>
py::object guarded(const char *prefix, F &&body) {
    try {
        return body();
    } catch (py::error_already_set &e) {
        if (asgi::is_http_error(e) || !bind::is_ordinary(e)) throw;
        refuse_bad_text(e);
        return failed(prefix, bind::error_text(e));
    } catch (const std::runtime_error &e) {
        return failed(prefix, e.what());
    }
}

// The whole upload, refused past the size cap without reading further.
py::object read_upload(py::handle upload) {
    py::object size = upload.attr("size");
    if (!size.is_none() && size.cast<long long>() > static_cast<long long>(kMaxImageBytes))
        too_large("An image");
    py::object file = upload.attr("file");
    file.attr("seek")(0);
    py::object data = file.attr("read")(kMaxImageBytes + 1);
    if (py::len(data) > kMaxImageBytes) too_large("An image");
    return data;
}

// Base64 text to bytes, leniently; refused past the size cap.
py::object decode_base64(py::handle text) {
    if (!PyUnicode_Check(text.ptr())) throw ImageFailure("image must be a text");
    try {
        return bind::decode_base64_image(text);
    } catch (const bind::Base64ImageError &e) {
        if (e.too_large) asgi::raise_http(413, e.what());
        throw ImageFailure(e.what());
    }
}

const char *prefix_of(const char *plain, const char *mmc, bool with_mmc) {
    return with_mmc ? mmc : plain;
}

}  // namespace

py::object build_response(py::handle result) {
    py::object DetectionResult = wire("DetectionResult");
    py::list plates;
    for (py::handle plate : item(result, "results")) {
        if (!PyDict_Check(plate.ptr()))
            throw py::type_error("plate result must be a dict, not " + bind::type_name(plate));
        py::dict kw;
        kw["plate_text"] = item(plate, "ocr");
        kw["confidence"] = item(plate, "ocr_conf");
        kw["bbox"] = item(plate, "ltrb");
        kw["detection_confidence"] = item(plate, "ltrb_conf");
        for (const char *key : kMmcKeys) kw[key] = get(plate, key);
        plates.append(DetectionResult(**kw));
    }
    py::dict kw;
    kw["success"] = true;
    kw["detection_id"] = get(result, "detection_id");
    kw["timestamp"] = now_iso();
    kw["results"] = plates;
    for (const char *key : {"processing_sec", "detector_sec", "ocr_sec"})
        kw[key] = round3(item(result, key));
    for (const char *key : kMetaKeys) kw[key] = get(result, key);
    kw["image_error"] = get(result, "image_error");
    kw["region_used"] = get(result, "region_used");
    return wire("ANPRResponse")(**kw);
}

py::object error_response(py::handle error) {
    py::dict kw;
    kw["success"] = false;
    kw["timestamp"] = now_iso();
    kw["results"] = py::list();
    kw["processing_sec"] = 0;
    kw["detector_sec"] = 0;
    kw["ocr_sec"] = 0;
    kw["error"] = error;
    return wire("ANPRResponse")(**kw);
}

void register_responses(py::module_ &m) {
    m.def("_build_response", [](py::object result) { return build_response(result); },
          py::arg("result"), "The recognition response of a process_image result.");
    m.def("_error_response", [](py::object error) { return error_response(error); },
          py::arg("error"), "The recognition response of a failure.");
}

namespace {

// fn() run as a job of the worker pool, admitted to its bounded queue for
// `workers` workers (HTTP 503 when full); an awaitable of its result. The
// caller that awaits it holds no thread while the job waits or runs.
template <class F>
py::object pooled(py::handle workers, F &&fn) {
    admit_recognitions(1, workers);
    py::object job = py::cpp_function(std::forward<F>(fn));
    return asgi::awaitable_future(submit_recognition(job));
}

// pooled(fn), or an answered failure when the pool refuses the job.
template <class F>
py::object pooled_or_failed(const AppCtx &ctx, const char *prefix, F &&fn) {
    try {
        return pooled(ctx->threads, std::forward<F>(fn));
    } catch (py::error_already_set &e) {
        if (asgi::is_http_error(e) || !bind::is_ordinary(e)) throw;
        return asgi::ready(failed(prefix, bind::error_text(e)));
    }
}

// Awaits `awaitable`; an ordinary failure is answered with success false,
// HTTP errors (and interruptions) pass.
py::object guarded_await(const char *prefix, py::object awaitable) {
    return asgi::then(std::move(awaitable), nullptr, [prefix](py::error_already_set &e) -> py::object {
        if (asgi::is_http_error(e)) throw;
        refuse_bad_text(e);
        return failed(prefix, bind::error_text(e));
    });
}

// The region a request names, checked against the loaded reader before any
// work: one it does not offer (or no text) is refused with HTTP 400 naming
// the regions it does, as PUT /api/region refuses it.
void check_region(py::handle region) {
    auto refused = bind::catch_ordinary([&] { global("_request_region")(region); });
    if (refused) asgi::raise_http(400, bind::error_text(*refused));
}

// process_image, looked up at the call, in the job's thread.
py::object recognise_here(py::handle image, py::handle ip, py::handle region, bool mmc) {
    return global("process_image")(image, ip, region, mmc ? 1 : 0);
}

// The body of a raw-body request, refused past the size cap. The body guard
// has read it on the loop already (within the cap and the deadline).
py::object body_awaitable(py::handle request) {
    return asgi::then(request.attr("body")(), [](py::object body) {
        if (py::len(body) > kMaxImageBytes) too_large("A request body");
        return body;
    });
}

// Work of the tool server admitted as the routes admit theirs: a full
// queue's refusal is an ordinary error in the same words, not an HTTP 503.
template <class F>
py::object admitted_for_tools(F &&admit) {
    try {
        return admit();
    } catch (py::error_already_set &e) {
        if (!asgi::is_http_error(e)) throw;
        const std::string detail = text(e.value().attr("detail"));
        bind::raise(PyExc_RuntimeError, detail);
    }
}

// fn() as a recognition of the tool server: on the worker pool, counted
// against the routes' bound for the configured worker count.
py::object tool_recognition(py::object fn) {
    py::object config = state().config;
    py::object server = config.is_none() ? py::object(py::dict()) : get_or(config, "server", py::dict());
    return admitted_for_tools([&] { return pooled(configured_workers(server), [fn] { return fn(); }); });
}

// The image at url for the tool server, fetched on the fetchers' pool under
// its limits.
py::object tool_fetch(const std::string &url) {
    return admitted_for_tools([&] { return asgi::awaitable_future(fetch_on_pool(url)); });
}

}  // namespace

void register_tool_roads(py::module_ &m) {
    m.def("_tool_recognition", &tool_recognition, py::arg("fn"),
          "Awaitable: fn() on the worker pool, admitted to the waiting recognitions' bound "
          "(RuntimeError with the busy text when full).");
    m.def("_tool_fetch", &tool_fetch, py::arg("url"),
          "Awaitable: the image at url, fetched on the URL fetchers' pool (RuntimeError with "
          "the busy text when its queue is full; FetchRefused, FetchFailed).");
}

asgi::HandlerFn anpr_upload(const AppCtx &ctx, bool mmc) {
    const char *prefix = prefix_of("ANPR error: ", "ANPR+MMC error: ", mmc);
    return [ctx, mmc, prefix](const py::kwargs &kw) {
        py::object ip = client_ip(asgi::kwarg(kw, "request"));
        py::object upload = asgi::kwarg(kw, "image"), region = asgi::kwarg(kw, "region");
        check_region(region);
        return pooled_or_failed(ctx, prefix, [=] {
            return guarded(prefix, [&] {
                py::object image = read_upload(upload);
                return global("_build_response")(recognise_here(image, ip, region, mmc));
            });
        });
    };
}

asgi::HandlerFn anpr_base64(const AppCtx &ctx, bool mmc) {
    const char *prefix = prefix_of("ANPR base64 error: ", "ANPR+MMC base64 error: ", mmc);
    return [ctx, mmc, prefix](const py::kwargs &kw) {
        py::object ip = client_ip(asgi::kwarg(kw, "request"));
        py::object data = asgi::kwarg(kw, "data");
        check_region(data.attr("region"));
        return pooled_or_failed(ctx, prefix, [=] {
            return guarded(prefix, [&] {
                py::object image = decode_base64(data.attr("image"));
                return global("_build_response")(recognise_here(image, ip, data.attr("region"), mmc));
            });
        });
    };
}

asgi::HandlerFn anpr_binary(const AppCtx &ctx, bool mmc) {
    const char *prefix = prefix_of("ANPR binary error: ", "ANPR+MMC binary error: ", mmc);
    return [ctx, mmc, prefix](const py::kwargs &kw) {
        py::object request = asgi::kwarg(kw, "request");
        py::object ip = client_ip(request);
        py::object region = asgi::kwarg(kw, "region");
        check_region(region);
        py::object body = body_awaitable(request);
        return guarded_await(prefix, asgi::then_await(body, [=](py::object image) {
            return pooled(ctx->threads, [=] {
                return guarded(prefix, [&] {
                    return global("_build_response")(recognise_here(image, ip, region, mmc));
                });
            });
        }));
    };
}

asgi::HandlerFn anpr_url(const AppCtx &ctx, bool mmc) {
    const char *prefix = prefix_of("ANPR URL error: ", "ANPR+MMC URL error: ", mmc);
    return [ctx, mmc, prefix](const py::kwargs &kw) {
        py::object request = asgi::kwarg(kw, "request");
        py::object ip = client_ip(request);
        return guarded_await(prefix, asgi::then_await(request.attr("json")(), [=](py::object body) {
            if (!PyDict_Check(body.ptr()))
                bind::raise(PyExc_ValueError, "request body must be a JSON object, not " +
                                                  bind::type_name(body));
            py::object url = get(body, "url");
            py::object region = get(body, "region");
            if (!PyObject_IsTrue(url.ptr())) asgi::raise_http(400, "Missing 'url' field");
            if (!PyUnicode_Check(url.ptr())) bind::raise(PyExc_ValueError, "'url' must be a text");
            const std::string address = url.cast<std::string>();
            if (!mmc && refused_by_host_rules(address)) asgi::raise_http(400, kPrivateRefusal);
            check_region(region);
            // The fetch runs on the fetchers' pool, the recognition then on
            // the worker pool: a slow address holds no recognition worker.
            py::object fetched = asgi::then(
                asgi::awaitable_future(fetch_on_pool(address)), nullptr,
                [](py::error_already_set &e) -> py::object {
                    if (e.matches(global("FetchRefused"))) asgi::raise_http(400, kPrivateRefusal);
                    throw;
                });
            return asgi::then_await(fetched, [=](py::object bytes) {
                return pooled(ctx->threads, [=] {
                    return guarded(prefix, [&] {
                        return global("_build_response")(recognise_here(bytes, ip, region, mmc));
                    });
                });
            });
        }));
    };
}

asgi::HandlerFn anpr_batch(const AppCtx &ctx, bool mmc) {
    return [ctx, mmc](const py::kwargs &kw) {
        py::object ip = client_ip(asgi::kwarg(kw, "request"));
        py::object region = asgi::kwarg(kw, "region");
        check_region(region);
        py::list uploads(asgi::kwarg(kw, "images"));
        const std::size_t n = uploads.size();

        // Every image is a job of its own, read in its job; the answers are
        // collected in order once all are done. The batch is admitted whole.
        admit_recognitions(static_cast<long long>(n), ctx->threads);
        py::list names, waits;
        for (std::size_t i = 0; i < n; ++i) {
            py::object upload = uploads[i];
            py::object name = upload.attr("filename");
            names.append(PyObject_IsTrue(name.ptr()) ? name : py::str("image_" + std::to_string(i)));
            auto job = [=] {
                py::object image = read_upload(upload);
                return global("_build_response")(recognise_here(image, ip, region, mmc))
                    .attr("model_dump")();
            };
            try {
                waits.append(asgi::awaitable_future(submit_recognition(py::cpp_function(job))));
            } catch (py::error_already_set &e) {
                if (!bind::is_ordinary(e)) throw;
                waits.append(asgi::ready(e.value()));  // answered as this image's error
            }
        }
        py::object &gather = ov::bind::py_once([]() -> py::object { return py::module_::import("asyncio").attr("gather"); });
        py::object all = gather(*waits, py::arg("return_exceptions") = true);
        return asgi::then(all, [names, n](py::object outcomes) -> py::object {
            py::list items;
            long long total_plates = 0;
            for (std::size_t i = 0; i < n; ++i) {
                py::object out = outcomes[py::int_(i)];
                py::dict entry;
                entry["index"] = i;
                entry["filename"] = names[i];
                if (PyDict_Check(out.ptr())) {
                    py::dict fields = py::reinterpret_borrow<py::dict>(out);
                    entry["success"] = true;
                    for (auto kv : fields)
                        if (py::str(kv.first).cast<std::string>() != "success") entry[kv.first] = kv.second;
                    total_plates += static_cast<long long>(py::len(fields["results"]));
                } else {
                    if (!PyObject_IsInstance(out.ptr(), PyExc_Exception)) {
                        // An interruption is raised, not answered.
                        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(out.ptr())), out.ptr());
                        throw py::error_already_set();
                    }
                    state().error_count++;
                    entry["success"] = false;
                    entry["error"] = py::str(out);
                }
                items.append(entry);
            }
            py::dict summary;
            summary["total_images"] = n;
            summary["total_plates"] = total_plates;
            summary["results"] = items;
            // As the single answers: a NaN or infinity the vehicle-attribute
            // service sent is null.
            return bind::finite_json(summary);
        });
    };
}

}  // namespace ov::server

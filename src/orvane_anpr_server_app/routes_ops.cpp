// Health report and check, regions, region and model switching, vehicle-
// attribute status, usage query and backend switch, worker pool, log page
// and event stream.
#include "bind/pch.hpp"
#include "orvane_anpr_server_app/routes_ops.hpp"

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "bind/asgi/stream.hpp"
#include "bind/asgi/threads.hpp"
#include "bind/errors.hpp"
#include "core/heap.hpp"
#include "core/http.hpp"
#include "core/text.hpp"
#include "orvane_anpr_server_app/state.hpp"

namespace ov::server {
namespace {

namespace asgi = bind::asgi;
using asgi::json_object_body;
using asgi::kwarg;
using asgi::raise_http;
using bind::catch_ordinary;
using bind::error_text;
using bind::is_ordinary;

constexpr const char *kInternalGroups[] = {"univ",    "euplus", "eu", "exussr", "asia", "africa",
                                           "oceania", "na",     "korea", "china", "japan"};
constexpr const char *kMmcUsage =
    "Use /api/anpr/mmc endpoints for MMC enrichment, /api/anpr for local-only detection.";
constexpr const char *kQuotaMessage = "MMC daily quota exhausted. Quota resets daily.";
constexpr const char *kStillAttempted = " -- MMC inference will still be attempted per-request";
constexpr long kUsageTimeoutMs = 3000;
constexpr std::size_t kUsageMaxAnswer = 1 << 20;
constexpr const char *kGreeting = "event: connected\ndata: {}\n\n";
// Streams woken by events within this many seconds get them in one write
// each: a burst to many clients costs at most one send per client in this
// time, not one per event; an event still reaches a client within it (the
// old poll period).
constexpr double kEventGather = 0.5;
constexpr int kMinThreads = 1, kMaxThreads = 32;
constexpr long long kLogPageMax = 500;

// Functions of the interpreter the handlers call often, looked up once.
struct Lib {
    py::object round, json_loads, json_dumps, pool_cls, streaming_response, background_task, environ;
};

const Lib &lib() {
    static const Lib *l = [] {
        auto *x = new Lib();  // lives as long as the process
        x->round = py::module_::import("builtins").attr("round");
        py::module_ json = py::module_::import("json");
        x->json_loads = json.attr("loads");
        x->json_dumps = json.attr("dumps");
        x->pool_cls = py::module_::import("concurrent.futures").attr("ThreadPoolExecutor");
        x->streaming_response = py::module_::import("fastapi.responses").attr("StreamingResponse");
        x->background_task = py::module_::import("starlette.background").attr("BackgroundTask");
        x->environ = py::module_::import("os").attr("environ");
        return x;
    }();
    return *l;
}

double now_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

py::object uptime() { return lib().round(now_seconds() - state().start_time, 2); }

// A section of the configuration as a mapping; an empty one when it is
// missing or not a mapping.
py::object section(py::handle config, const char *name) {
    py::object v = get_or(config, name, py::none());
    return PyDict_Check(v.ptr()) ? v : py::object(py::dict());
}

// limit - calls when above 0, else 0.
py::object remaining(py::handle limit, py::handle calls) {
    py::object diff = py::reinterpret_borrow<py::object>(limit) - py::reinterpret_borrow<py::object>(calls);
    return diff > py::int_(0) ? diff : py::object(py::int_(0));
}

// ------------------------------------------------------------ health

py::object sdk_version() {
    py::object version = py::str("unknown");
    (void)catch_ordinary([&] {
        version = py::getattr(py::module_::import("orvane_anpr"), "__version__", py::str("unknown"));
    });
    return version;
}

py::dict health_report(const AppCtx &ctx, bool detailed) {
    ServerState &s = state();
    py::object sdk = sdk_version();
    py::object config = s.config;
    py::object models = config[py::str("models")];
    py::object server = section(config, "server");
    py::object config_dir = global("get_config_dir")();
    py::object storage = section(config, "storage");

    py::dict r;
    r["server_id"] = "orvane-anpr";
    r["status"] = s.detector.is_none() || !s.storage_error.is_none() ? "degraded" : "ok";
    r["version"] = global("_pkg_version");
    r["sdk_version"] = sdk;
    r["models_loaded"] = !s.detector.is_none();
    r["uptime"] = uptime();
    r["host"] = get_or(server, "host", py::str("127.0.0.1"));
    r["port"] = get_or(server, "port", py::int_(8000));
    r["config_dir"] = py::str(config_dir);
    r["db_path"] = storage.contains("database")
                       ? py::object(storage[py::str("database")])
                       : py::object(py::str(config_dir.attr("__truediv__")("server_history.db")));
    r["started_by"] = lib().environ.attr("get")("ORVANE_ANPR_STARTED_BY", "unknown");
    r["detector_version"] = models[py::str("detector_version")];
    r["ocr_version"] = models[py::str("ocr_version")];
    r["backend_requested"] = get_or(models, "backend", py::str("cpu"));
    py::object detector = s.detector;
    py::object active = detector.is_none() ? py::object() : attr_or_null(detector, "backend");
    r["backend_active"] = active ? active : py::object(py::none());
    r["region"] = s.default_region;
    r["requests_served"] = s.request_count.load();
    r["errors"] = s.error_count.load();
    r["threads"] = ctx->threads;
    r["mmc_available"] = !s.mmc.is_none();
    r["mmc_quota_exhausted"] = s.quota_exhausted();
    r["mmc_calls_today"] = s.mmc_calls_today;
    r["mmc_daily_limit"] = s.mmc_daily_limit;
    r["mmc_remaining"] = remaining(s.mmc_daily_limit, s.mmc_calls_today);
    // "ok", or why the history cannot be written (uploads then fail).
    r["storage"] = s.storage_error.is_none() ? py::object(py::str("ok")) : s.storage_error;
    if (detailed) {
        py::object monitor = global("health_monitor");
        if (!monitor.is_none()) r["health_check"] = monitor.attr("check")();
    }
    return r;
}

// ------------------------------------------------------------ models

// The detector or reader generation's own test of a model name, so an
// unknown name is refused before anything is fetched or loaded.
void check_model_name(py::handle value, const char *key, const char *module, py::handle version) {
    if (!PyUnicode_Check(value.ptr())) raise_http(400, std::string("'") + key + "' must be a text");
    py::object mod;
    auto missing = catch_ordinary(
        [&] { mod = py::module_::import((std::string("orvane_anpr.") + module).c_str()); });
    if (missing)
        raise_http(400, std::string("Model generation ") + text(version) + " is not available");
    py::object test = attr_or_null(mod, "_is_model_name");
    if (!test || truthy(test(value))) return;
    std::string known;
    py::object names = attr_or_null(mod, "_MODEL_NAMES");
    if (names)
        for (py::handle n : names) known += (known.empty() ? "" : ", ") + text(n);
    raise_http(400, std::string("Unknown ") + (std::string(key) == "ocr_model" ? "OCR" : "detector") +
                        " model '" + text(value) + "' for " + text(version) + " (known: " + known + ")");
}

// The region the reader reads with: current_region, else its `region`,
// else the text asked for.
py::object region_after_switch(py::handle ocr, py::handle asked) {
    py::object current = attr_or_null(ocr, "current_region");
    if (current && truthy(current)) return current;
    py::object plain = attr_or_null(ocr, "region");
    if (plain) return plain;
    return py::reinterpret_borrow<py::object>(asked);
}

// ------------------------------------------------------------ usage query

// The credentials out of a text from outside: the query that carried them,
// and each of them as given and form-encoded.
std::string scrub(std::string text, const std::string &query, const std::string &user,
                  const std::string &signature) {
    auto blot = [&text](const std::string &secret) {
        if (secret.empty()) return;
        for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
            text.replace(at, secret.size(), "***");
    };
    blot(query);
    for (const std::string *secret : {&user, &signature}) {
        if (secret->size() < 4) continue;  // shorter ones would blot ordinary words
        blot(*secret);
        blot(form_encode(*secret));
    }
    return text;
}

bool whole_number(py::handle v) { return PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr()); }

py::dict query_mmc_usage() {
    ServerState &s = state();
    py::object url = s.mmc_usage_url, user = s.mmc_user_id, signature = s.mmc_signature;
    if (!truthy(url) || !truthy(user) || !truthy(signature)) return py::dict();

    const std::string user_text = bind::str_utf8(user), signature_text = bind::str_utf8(signature);
    const std::string query = "user_id=" + form_encode(user_text) + "&signature=" + form_encode(signature_text);
    auto warn = [&](const std::string &why) {
        add_log("MMC usage query failed: " + scrub(why, query, user_text, signature_text) + kStillAttempted,
                "warning");
        return py::dict();
    };

    http::Request rq;
    rq.url = bind::str_utf8(url) + "?" + query;
    rq.connect_timeout_ms = kUsageTimeoutMs;
    rq.total_timeout_ms = kUsageTimeoutMs;
    rq.idle_timeout_ms = 0;
    rq.max_body = kUsageMaxAnswer;
    rq.redirects = http::Redirects::none;  // the credentials go to this address only
    rq.protocols = "http,https";
    http::Response r;
    {
        py::gil_scoped_release nogil;
        r = http::perform(rq);
    }
    if (r.failure == http::Failure::too_large) return warn("the answer is larger than 1 MB");
    if (!r.ok()) return warn(r.error);
    if (r.status == 403) {
        add_log("MMC usage query refused: the MMC service denied access to this account (HTTP 403)", "error");
        return py::dict();
    }
    if (r.status == 401) {
        add_log("MMC usage query rejected: the MMC service did not accept the account's user id and "
                "signature (HTTP 401)",
                "error");
        return py::dict();
    }
    if (r.status < 200 || r.status >= 300) return warn("HTTP " + std::to_string(r.status));

    py::object data;
    auto bad = catch_ordinary(
        [&] { data = lib().json_loads(py::bytes(r.body).attr("decode")("utf-8")); });
    if (bad) return warn(error_text(*bad));
    if (!PyDict_Check(data.ptr())) return warn("the answer is not a JSON object");
    py::object calls = get_or(data, "mmc_calls_today", py::int_(0));
    py::object limit = get_or(data, "mmc_daily_limit", py::int_(0));
    py::object left = get_or(data, "mmc_remaining", py::int_(0));
    const std::pair<const char *, py::handle> counters[] = {
        {"mmc_calls_today", calls}, {"mmc_daily_limit", limit}, {"mmc_remaining", left}};
    for (const auto &[key, v] : counters)
        if (!whole_number(v)) return warn(std::string("'") + key + "' of the answer is not a whole number");
    s.mmc_calls_today = calls;
    s.mmc_daily_limit = limit;
    py::dict out;
    out["mmc_daily_limit"] = s.mmc_daily_limit;
    out["mmc_calls_today"] = s.mmc_calls_today;
    out["mmc_remaining"] = left;
    return out;
}

}  // namespace

namespace ops {

HandlerFn health(const AppCtx &ctx) {
    return [ctx](const py::kwargs &kw) -> py::object {
        return health_report(ctx, truthy(kwarg(kw, "detailed")));
    };
}

HandlerFn health_check() {
    return [](const py::kwargs &) -> py::object {
        py::object monitor = global("health_monitor");
        if (!monitor.is_none()) return monitor.attr("check")();
        const bool loaded = !state().detector.is_none();
        py::dict r;
        r["healthy"] = loaded;
        r["model_loaded"] = loaded;
        r["uptime"] = uptime();
        return r;
    };
}

HandlerFn regions() {
    return [](const py::kwargs &) -> py::object {
        py::list groups;
        for (const char *g : kInternalGroups) groups.append(g);
        py::object model_regions = py::list();
        py::object ocr = state().ocr;
        if (!ocr.is_none()) {
            py::object listed = attr_or_null(ocr, "available_regions");
            if (listed) model_regions = listed;
        }
        py::dict codes;
        auto unavailable = catch_ordinary([&] {
            py::object table = py::module_::import("orvane_anpr.orvane_anpr_r_v16").attr("REGION_MAPPING");
            codes = py::dict(table);
        });
        if (unavailable && !unavailable->matches(PyExc_ImportError) &&
            !unavailable->matches(PyExc_AttributeError)) {
            unavailable->restore();
            throw py::error_already_set();
        }
        py::dict r;
        r["internal_groups"] = groups;
        r["model_regions"] = model_regions;
        r["country_codes"] = codes;
        return r;
    };
}

HandlerFn get_region() {
    return [](const py::kwargs &) -> py::object {
        ServerState &s = state();
        py::object fallback = s.default_region;
        py::object active = fallback;
        py::object ocr = s.ocr;
        if (!ocr.is_none()) {
            py::object current = ocr.attr("current_region");
            if (truthy(current)) active = current;
        }
        py::dict r;
        r["default_region"] = fallback;
        r["active_region"] = active;
        return r;
    };
}

HandlerFn set_region() {
    return [](const py::kwargs &kw) -> py::object {
        py::object body = json_object_body(kwarg(kw, "request"));
        py::object region = get_or(body, "region", py::none());
        if (!truthy(region)) raise_http(400, "Missing 'region' field");
        py::str asked(region);
        ServerState &s = state();
        // Not while the models are being replaced: the switch is made on the
        // reader that stays.
        ModelLoadScope loads;
        py::object ocr = s.ocr;
        if (ocr.is_none()) raise_http(503, "OCR model not loaded");
        py::object previous = s.default_region;
        // Strictly where the reader offers it: a region the model lacks is
        // refused rather than read as "univ".
        py::object strict = attr_or_null(ocr, "_set_region_strict");
        py::object switch_fn = strict ? strict : py::object(ocr.attr("set_region"));
        auto failed = catch_ordinary([&] {
            with_region_lock([&] { return switch_fn(asked); });
        });
        if (failed)
            raise_http(400, "Failed to set region '" + text(asked) + "': " + error_text(*failed));
        py::object now = region_after_switch(ocr, asked);
        s.default_region = now;
        add_log("Default region changed: " + text(previous) + " -> " + text(now), "success");
        py::dict r;
        r["success"] = true;
        r["previous_region"] = previous;
        r["current_region"] = now;
        return r;
    };
}

namespace {

// The names a generation's module accepts, [] when it offers no list.
py::list known_model_names(const char *module) {
    py::list out;
    (void)catch_ordinary([&] {
        py::object mod = py::module_::import((std::string("orvane_anpr.") + module).c_str());
        py::object names = attr_or_null(mod, "_MODEL_NAMES");
        if (names)
            for (py::handle n : names) out.append(n);
    });
    return out;
}

}  // namespace

HandlerFn get_models() {
    return [](const py::kwargs &) -> py::object {
        py::object models = state().config[py::str("models")];
        py::object det_version = get_or(models, "detector_version", py::none());
        py::object ocr_version = get_or(models, "ocr_version", py::none());
        const ModelModules chosen = model_modules(det_version, ocr_version);
        py::dict r;
        r["detector_version"] = det_version;
        r["detector_model"] = get_or(models, "detector_model", py::none());
        r["detector_models"] = known_model_names(chosen.detector_module);
        r["ocr_version"] = ocr_version;
        r["ocr_model"] = get_or(models, "ocr_model", py::none());
        r["ocr_models"] = known_model_names(chosen.reader_module);
        return r;
    };
}

HandlerFn change_models() {
    return [](const py::kwargs &kw) -> py::object {
        py::object body = json_object_body(kwarg(kw, "request"));
        py::object det = get_or(body, "detector_model", py::none());
        py::object ocr = get_or(body, "ocr_model", py::none());
        const bool det_given = truthy(det), ocr_given = truthy(ocr);
        if (!det_given && !ocr_given) raise_http(400, "Provide 'detector_model' and/or 'ocr_model'");

        ServerState &s = state();
        py::object models = s.config[py::str("models")];
        py::object det_version = get_or(models, "detector_version", py::none());
        py::object ocr_version = get_or(models, "ocr_version", py::none());
        const ModelModules chosen = model_modules(det_version, ocr_version);
        if (det_given) check_model_name(det, "detector_model", chosen.detector_module, det_version);
        if (ocr_given) check_model_name(ocr, "ocr_model", chosen.reader_module, ocr_version);

        // The switch and its undo form one load: the health monitor's reload
        // waits, and never loads the names of a switch that is being undone.
        ModelLoadScope loads;
        py::object prev_det = get_or(models, "detector_model", py::none());
        py::object prev_ocr = get_or(models, "ocr_model", py::none());
        if (det_given) models[py::str("detector_model")] = det;
        if (ocr_given) models[py::str("ocr_model")] = ocr;
        add_log("Reloading models: det=" + text(models[py::str("detector_model")]) +
                ", ocr=" + text(models[py::str("ocr_model")]) + "...");

        // init_models builds the new pair before it replaces the old one, so
        // the old models serve until then and stay when the load fails.
        py::object before = s.detector;
        auto revert = [&] {
            models[py::str("detector_model")] = prev_det;
            models[py::str("ocr_model")] = prev_ocr;
            if (!before.is_none() && s.detector.is(before)) return;
            (void)catch_ordinary([&] { global("init_models")(s.config); });
        };
        bool loaded = false;
        try {
            loaded = truthy(global("init_models")(s.config));
        } catch (py::error_already_set &e) {
            if (!is_ordinary(e)) throw;
            const std::string why = error_text(e);
            revert();
            raise_http(500, "Model reload error: " + why);
        }
        if (!loaded) {
            revert();
            raise_http(500, "Model reload failed -- reverted to previous models");
        }
        // The old pair's memory (freed unless a recognition still holds it)
        // goes back to the system instead of staying with the allocator.
        before = py::none();
        {
            py::gil_scoped_release nogil;
            ov::heap::trim();
        }
        py::dict r;
        r["success"] = true;
        r["detector_model"] = models[py::str("detector_model")];
        r["ocr_model"] = models[py::str("ocr_model")];
        return r;
    };
}

HandlerFn mmc_status() {
    return [](const py::kwargs &) -> py::object {
        ServerState &s = state();
        py::object client = s.mmc;
        const bool available = !client.is_none();
        py::object backend = s.mmc_backend;
        py::dict r;
        r["available"] = available;
        r["backend"] = backend;
        r["usage"] = kMmcUsage;
        if (equal(backend, py::str("local"))) {
            py::object url = available ? attr_or_null(client, "server_url") : py::object();
            r["local_server_url"] = url ? url : py::object(py::str(""));
            r["local_model"] = "qwen3-vl-2b";
            return r;
        }
        global("_query_mmc_usage")();
        const bool spent = s.quota_exhausted();
        py::object calls = s.mmc_calls_today, limit = s.mmc_daily_limit;
        r["quota_exhausted"] = spent;
        r["mmc_calls_today"] = calls;
        r["mmc_daily_limit"] = limit;
        r["mmc_remaining"] = remaining(limit, calls);
        if (spent) r["message"] = kQuotaMessage;
        return r;
    };
}

HandlerFn set_mmc_backend() {
    return [](const py::kwargs &kw) -> py::object {
        py::object body = json_object_body(kwarg(kw, "request"));
        py::object choice = py::str(get_or(body, "backend", py::str(""))).attr("lower")();
        if (!equal(choice, py::str("cloud")) && !equal(choice, py::str("local")))
            raise_http(400, "backend must be 'cloud' or 'local'");

        ServerState &s = state();
        // One switch at a time, and none while models load.
        ModelLoadScope loads;
        py::object config = s.config;
        py::object mmc = get_or(config, "mmc", py::none());
        if (!PyDict_Check(mmc.ptr())) {
            mmc = py::dict();
            config[py::str("mmc")] = mmc;
        }
        mmc[py::str("backend")] = choice;
        mmc[py::str("enabled")] = true;
        global("_init_mmc")(config);
        const bool available = !s.mmc.is_none();

        py::dict r;
        r["success"] = available;
        r["backend"] = truthy(s.mmc_backend) ? s.mmc_backend : choice;
        r["available"] = available;
        if (!available) {
            const std::string why = mmc_failure();
            if (!why.empty()) r["error"] = redact(why);
        }
        // Only the two keys the switch changed go to the file the server was
        // started with: the rest of the file stays as it is now, with what was
        // edited there since the server loaded it.
        auto failed = catch_ordinary([&] {
            py::module_::import("orvane_anpr.orvane_anpr_server_config")
                .attr("_set_file_values")(
                    "mmc", py::dict(py::arg("backend") = choice, py::arg("enabled") = true),
                    global("_config_path"));
        });
        r["saved"] = !failed;
        if (failed) {
            const std::string why = redact(error_text(*failed));
            r["save_error"] = why;
            add_log("MMC backend not saved to the configuration file: " + why, "warning");
        }
        return r;
    };
}

HandlerFn logs() {
    return [](const py::kwargs &kw) -> py::object {
        py::object limit = kwarg(kw, "limit");
        long long n = limit < py::int_(1)             ? 1
                      : limit > py::int_(kLogPageMax) ? kLogPageMax
                                                      : limit.cast<long long>();
        // One copy of the ring, taken with the GIL held: no entry is added meanwhile.
        py::list copy = py::reinterpret_steal<py::list>(PySequence_List(state().log_queue.ptr()));
        if (!copy) throw py::error_already_set();
        const auto size = static_cast<long long>(copy.size());
        if (n >= size) return copy;
        py::slice tail(static_cast<py::ssize_t>(size - n), static_cast<py::ssize_t>(size), 1);
        return copy[tail];
    };
}

HandlerFn sse_events() {
    return [](const py::kwargs &) -> py::object {
        std::shared_ptr<EventQueue> queue = subscribe();
        if (!queue)
            raise_http(503, "Too many event-stream clients (at most " + std::to_string(max_subscribers()) +
                                "); try again later");
        auto greeted = std::make_shared<bool>(false);
        // On the event loop: the greeting first, then the frames of every
        // event queued, in one chunk. An idle stream waits on its queue
        // alone: no timer, no thread (the response notices a client that
        // leaves by itself).
        asgi::PollFrame poll = [queue, greeted]() -> std::optional<std::string> {
            if (!*greeted) {
                *greeted = true;
                return std::string(kGreeting);
            }
            std::string frames = queue->take_frames();
            if (frames.empty()) return std::nullopt;
            return frames;
        };
        asgi::ArmWake arm = [queue](py::object wake) { queue->set_waker(std::move(wake)); };
        // Closed or collected: the client is gone, and so is its queue.
        py::object frames = asgi::async_frame_stream(std::move(poll), std::move(arm), 0, kEventGather,
                                                     [queue] { unsubscribe(queue); });
        py::dict headers;
        headers["Cache-Control"] = "no-cache";
        headers["X-Accel-Buffering"] = "no";
        // A client that goes away cancels the streaming; the task that runs
        // after it closes the stream at once (the cancelled iteration keeps
        // it referenced until the interpreter's cycle collector runs).
        return lib().streaming_response(frames, py::arg("media_type") = "text/event-stream",
                                        py::arg("headers") = headers,
                                        py::arg("background") = lib().background_task(frames.attr("close")));
    };
}

HandlerFn get_threads(const AppCtx &ctx) {
    return [ctx](const py::kwargs &) -> py::object {
        py::object pool = global("executor");
        py::dict r;
        r["threads"] = ctx->threads;
        r["active"] = pool.is_none() ? py::object(py::int_(0))
                                     : py::object(pool.attr("_work_queue").attr("qsize")());
        return r;
    };
}

HandlerFn set_threads(const AppCtx &ctx) {
    return [ctx](const py::kwargs &kw) -> py::object {
        static std::mutex resize_mu;
        py::object count = kwarg(kw, "count");
        if (count < py::int_(kMinThreads) || count > py::int_(kMaxThreads))
            raise_http(400, "Thread count must be between 1 and 32");
        asgi::GilFreeLock<std::mutex> one_at_a_time(resize_mu);
        py::object previous = ctx->threads;
        py::object server = state().config[py::str("server")];
        // The new pool takes every job from now on; the old one finishes
        // what it holds, queued or running, and its threads end.
        py::object pool = lib().pool_cls(count);
        py::object old = global("executor");
        set_global("executor", pool);
        server[py::str("threads")] = count;
        ctx->threads = count;
        if (!old.is_none()) old.attr("shutdown")(py::arg("wait") = true);
        add_log("Thread pool resized: " + text(previous) + " -> " + text(count));
        py::dict r;
        r["threads"] = count;
        r["previous"] = previous;
        return r;
    };
}

}  // namespace ops

void register_ops(py::module_ &m) {
    m.def("_query_mmc_usage", &query_mmc_usage,
          "Refreshes the cloud service's counters of today; the answer's counters, or {} when "
          "there was nothing to ask or the query failed (logged).");
    // The configuration file the server was started with (None: the default
    // one); the backend switch saves its section there.
    m.attr("_config_path") = py::none();
}

}  // namespace ov::server

// Model loading, the choice of the vehicle-attribute client and the health
// monitor that reloads the models after repeated failed checks.
#include "bind/pch.hpp"

#ifdef _WIN32
#include <process.h>
#else
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <chrono>

#include "bind/asgi/threads.hpp"
#include "bind/errors.hpp"
#include "bind/sessions.hpp"
#include "orvane_anpr_server_app/state.hpp"

namespace ov::server {
namespace {

using ov::bind::catch_ordinary;
using ov::bind::error_text;

// One load at a time: start-up, the monitor's reload, a model switch and a
// backend switch may all ask at once. Recursive: init_models calls init_mmc.
std::recursive_mutex g_load_mu;
using LoadLock = ov::bind::asgi::GilFreeLock<std::recursive_mutex>;

bool equals(py::handle v, const char *s) { return equal(v, py::str(s)); }

// Factories and the local client class are looked up as attributes of this package; after the
// first import Python returns the cached module.
py::object package_root() { return py::module_::import("orvane_anpr"); }

// An empty value (empty text, None, ...) of mmc.local becomes None.
py::object or_none(py::handle local, const char *key) {
    // Any falsy value becomes None, not only empty text: "" and None, and also 0 or an empty list.
    py::object v = get_or(local, key, py::none());
    return truthy(v) ? v : py::none();
}

// Raises when the package exposes no local class; init_mmc catches that, clears the client and
// keeps the error text as the failure.
void build_local_client(py::object section) {
    py::object cls = package_root().attr("ov_anpr_mmc_local");
    if (cls.is_none())
        ov::bind::raise(PyExc_RuntimeError, "local MMC module unavailable (run: ov-anpr mmc-setup)");
    // A missing, None or empty "local" section becomes a new empty dict, so every key below falls
    // back to its default.
    py::object local = get_or(section, "local", py::dict());
    if (!truthy(local)) local = py::dict();
    add_log("Loading local MMC model (Qwen3-VL)... this may take a moment", "info");
    py::dict kw;
    kw["model_path"] = or_none(local, "model_path");
    kw["mmproj_path"] = or_none(local, "mmproj_path");
    kw["server_url"] = or_none(local, "server_url");
    // Unlike the or_none keys, these keep a present falsy value: n_gpu_layers 0 is passed as 0,
    // and only an absent key takes 99.
    kw["n_gpu_layers"] = get_or(local, "n_gpu_layers", py::int_(99));
    kw["ctx"] = get_or(local, "ctx", py::int_(4096));
    kw["mmc_expand"] = get_or(local, "mmc_expand", py::float_(12.0));
    kw["target_long"] = get_or(local, "target_long", py::int_(1280));
    kw["hf_endpoint"] = or_none(local, "hf_endpoint");
    kw["allow_download"] = get_or(local, "allow_download", py::bool_(true));
    // state().mmc is replaced only after construction succeeds; on failure init_mmc sets it to
    // None.
    state().mmc = cls(**kw);
    add_log("MMC local (on-device VLM) enrichment enabled", "success");
}

void build_cloud_client(py::object section) {
    ServerState &s = state();
    py::object cls = py::module_::import("orvane_anpr.orvane_anpr_mmc").attr("ov_anpr_mmc");
    py::object client = cls(py::arg("user_name") = s.mmc_user_id, py::arg("signature") = s.mmc_signature,
                            py::arg("mmc_secret") = get_or(section, "api_secret", py::str("")));
    // The usage URL is the client URL up to its first "/v1/" plus "/v1/mmc/usage":
    // "host/v1/mmc/analyze" gives "host/v1/mmc/usage". A URL without "/v1/" is kept whole before
    // the suffix. With no URL, the earlier mmc_usage_url stays.
    if (py::hasattr(client, "_url")) {
        py::object url = client.attr("_url");
        if (truthy(url)) {
            py::object base = url.attr("split")("/v1/", 1)[py::int_(0)];
            s.mmc_usage_url = base + py::str("/v1/mmc/usage");
        }
    }
    s.mmc = client;
    add_log("MMC cloud enrichment enabled", "success");
}

// ------------------------------------------------------------ health monitor

struct HealthMonitor {
    // config can be replaced from Python, and a later reload uses it; interval and max_failures
    // are fixed at construction.
    py::object config, interval, max_failures;
    // Atomic because the monitor thread counts failures while Python may read or reset the value
    // through the property.
    std::atomic<long long> consecutive_failures{0};
    py::object stop_event, thread;

    HealthMonitor(py::object cfg, py::object every, py::object limit)
        : config(std::move(cfg)), interval(std::move(every)), max_failures(std::move(limit)) {
        // Never closer than a second apart: a zero or negative interval
        // would check (and log) in a busy loop.
        if (interval < py::int_(1)) interval = py::int_(1);
        // run waits on this event with interval as its timeout, so stop wakes the thread at once
        // instead of after a full interval.
        stop_event = py::module_::import("threading").attr("Event")();
        thread = py::none();
    }

    // "healthy" is true only while both detector and reader are present; the other fields only
    // report.
    py::dict check() const {
        ServerState &s = state();
        auto [detector, ocr] = s.models();
        const bool loaded = !detector.is_none() && !ocr.is_none();
        py::object round = py::module_::import("builtins").attr("round");
        using namespace std::chrono;
        // Uptime is this wall-clock time minus s.start_time, rounded to two decimals.
        const double now = duration<double>(system_clock::now().time_since_epoch()).count();
        py::dict d;
        d["model_loaded"] = loaded;
        d["consecutive_failures"] = consecutive_failures.load();
        d["uptime"] = round(now - s.start_time, 2);
        d["requests_served"] = s.request_count.load();
        d["errors"] = s.error_count.load();
#ifdef _WIN32
        d["pid"] = static_cast<long long>(_getpid());
        d["memory_mb"] = 0;  // no resource-usage query here
#else
        // If getrusage fails, the record has no pid or memory_mb. ru_maxrss is peak resident size;
        // in kilobytes, as on Linux, 524288 gives 512.0 MB.
        rusage usage{};
        if (getrusage(RUSAGE_SELF, &usage) == 0) {
            d["pid"] = static_cast<long long>(getpid());
            d["memory_mb"] = round(static_cast<double>(usage.ru_maxrss) / 1024.0, 1);
        }
#endif
        d["healthy"] = loaded;
        return d;
    }

    // init_models logs its own load failures. Its reads of config["models"] happen before its own
    // catch, so a config without those keys raises here and is logged as an exception.
    void reload() {
        auto failed = catch_ordinary([&] {
            if (init_models(config)) {
                // The counter resets only on success. After a failed reload, the next failing
                // check gives count 4 against a limit of 3, so a reload is tried again at every
                // interval.
                consecutive_failures = 0;
                add_log("Model reload successful", "success");
            } else {
                add_log("Model reload failed -- will retry next interval", "error");
            }
        });
        if (failed) add_log("Model reload exception: " + error_text(*failed), "error");
    }

    void run() {
        for (;;) {
            // wait returns true once stop has set the event, false on timeout; the first check
            // comes one interval after start.
            if (truthy(stop_event.attr("wait")(interval))) return;
            py::dict record = check();
            if (truthy(record["healthy"])) {
                if (consecutive_failures > 0) add_log("Health recovered", "success");
                consecutive_failures = 0;
                continue;
            }
            // With max_failures 3, the first two failed checks only log warnings, and the third
            // triggers a reload.
            const long long count = ++consecutive_failures;
            add_log("Health check failed (" + std::to_string(count) + "/" + text(max_failures) +
                        "): model=" + (truthy(record["model_loaded"]) ? "OK" : "MISSING"),
                    "warning");
            if (py::int_(count) >= max_failures) {
                add_log("Max failures reached -- attempting model reload...", "error");
                reload();
            }
        }
    }
};

}  // namespace

// ------------------------------------------------------------------ models

ModelLoadScope::ModelLoadScope() {
    // Uncontended, or already held by this thread (the mutex is recursive), try_lock succeeds
    // without giving up the GIL. Otherwise the GIL is released while blocking, so a holder that
    // needs the GIL can finish its load.
    if (!g_load_mu.try_lock()) {
        py::gil_scoped_release nogil;
        g_load_mu.lock();
    }
}

// Unlocks once per lock taken in the constructor.
ModelLoadScope::~ModelLoadScope() { g_load_mu.unlock(); }

// Any unrecognised or missing version falls back to v14. A detector "v15" gives the v14 detector,
// because only the reader has a v15.
ModelModules model_modules(py::handle detector_version, py::handle ocr_version) {
    ModelModules m{};
    if (equals(detector_version, "v16")) {
        m.detector_module = "orvane_anpr_d_v16";
        m.detector_factory = "ov_anpr_detector_v16";
    } else {
        m.detector_module = "orvane_anpr_d_v14";
        m.detector_factory = "ov_anpr_detector_v14";
    }
    if (equals(ocr_version, "v16")) {
        m.reader_module = "orvane_anpr_r_v16";
        m.reader_factory = "ov_anpr_ocr_v16";
    } else if (equals(ocr_version, "v15")) {
        m.reader_module = "orvane_anpr_r_v15";
        m.reader_factory = "ov_anpr_ocr_v15";
    } else {
        m.reader_module = "orvane_anpr_r_v14";
        m.reader_factory = "ov_anpr_ocr_v14";
    }
    return m;
}

namespace {

// The workers' sessions share the processors: each gets its part of them.
// A resized pool takes effect at the next load.
py::int_ pool_session_threads(py::handle config) {
    // A missing "threads" setting means 4 workers; an unreadable value or one below 1 becomes 1.
    // For example, "x" or 0 gives 1.
    long long workers = 4;
    auto failed = catch_ordinary([&] {
        py::object server = get_or(config, "server", py::dict());
        workers = py::int_(get_or(server, "threads", py::int_(4))).cast<long long>();
    });
    if (failed || workers < 1) workers = 1;
    return py::int_(ov::bind::threads_per_session(workers));
}

// The choice is in force only while this load builds its models.
struct SessionThreadsScope {
    py::object previous;
    // The previous choice is kept and put back in the destructor; an error while restoring it is
    // swallowed.
    explicit SessionThreadsScope(py::object choice) : previous(ov::bind::set_session_threads(std::move(choice))) {}
    ~SessionThreadsScope() {
        (void)catch_ordinary([&] { ov::bind::set_session_threads(previous); });
    }
};

}  // namespace

bool init_models(py::object config) {
    // Held for the whole load, including init_mmc, which locks the same recursive mutex again on
    // this thread.
    LoadLock lock(g_load_mu);
    // These lookups are outside the catch below: a missing key raises to the caller instead of
    // returning false.
    py::object models = config[py::str("models")];
    py::object det_version = models[py::str("detector_version")];
    py::object ocr_version = models[py::str("ocr_version")];
    py::object backend = get_or(models, "backend", py::str("cpu"));
    py::object det_model = models[py::str("detector_model")];
    add_log("Loading detector " + text(det_version) + " (" + text(det_model) + ", backend=" + text(backend) +
            ")...");
    py::object ocr_model = models[py::str("ocr_model")];
    py::object region = models[py::str("region")];
    add_log("Loading OCR " + text(ocr_version) + " (" + text(ocr_model) + ", region=" + text(region) +
            ", backend=" + text(backend) + ")...");

    auto failed = catch_ordinary([&] {
        py::object root = package_root();
        ServerState &s = state();
        // Both models are built before either is installed: requests keep
        // the old pair until the new one is complete.
        const ModelModules chosen = model_modules(det_version, ocr_version);
        SessionThreadsScope threads(pool_session_threads(config));
        py::object det_factory = root.attr(chosen.detector_factory);
        py::object detector =
            det_factory(det_model, py::arg("backend") = backend,
                        py::arg("conf_thres") = models[py::str("confidence")], py::arg("iou_thres") = 0.5);
        py::object ocr = root.attr(chosen.reader_factory)(ocr_model, region, py::arg("backend") = backend);
        // The new pair replaces the old one in one call. The reader is also cached under its
        // region, which becomes the default region.
        s.set_models(std::move(detector), ocr);
        s.default_region = region;
        s.ocr_cache[region] = ocr;
        add_log("Models loaded successfully!", "success");
        // Runs inside the catch after the models are installed, so an error escaping it is
        // reported as a failed model load.
        init_mmc(config);
    });
    if (failed) {
        add_log("Failed to load models: " + error_text(*failed), "error");
        return false;
    }
    return true;
}

// Close errors are swallowed, and the client is cleared whether or not close succeeded. Called by
// init_mmc and at shutdown.
void release_mmc() {
    LoadLock lock(g_load_mu);
    ServerState &s = state();
    py::object client = s.mmc;
    if (!client.is_none() && py::hasattr(client, "close"))
        (void)catch_ordinary([&] { client.attr("close")(); });
    s.mmc = py::none();
}

namespace {
// Text of the last client build failure. Cleared by each init_mmc, so it is empty after a success
// or when the client is disabled.
std::string g_mmc_failure;  // guarded by g_load_mu
}  // namespace

std::string mmc_failure() {
    LoadLock lock(g_load_mu);
    return g_mmc_failure;
}

void init_mmc(py::object config) {
    LoadLock lock(g_load_mu);
    // The old client is closed before a new one is built, so an on-device engine is not run twice
    // at once.
    release_mmc();
    g_mmc_failure.clear();
    ServerState &s = state();
    py::object section = get_or(config, "mmc", py::dict());
    // "enabled" defaults to true. When disabled, mmc stays None and mmc_backend keeps its previous
    // value.
    if (!truthy(get_or(section, "enabled", py::bool_(true)))) {
        add_log("MMC disabled by config", "info");
        return;
    }
    // An absent or empty backend means "cloud", and case is ignored: "LOCAL" selects the local
    // client. Any value other than "local" builds the cloud client.
    py::object backend = get_or(section, "backend", py::str("cloud"));
    if (!truthy(backend)) backend = py::str("cloud");
    backend = backend.attr("lower")();
    s.mmc_backend = backend;

    if (equals(backend, "local")) {
        auto failed = catch_ordinary([&] { build_local_client(section); });
        if (failed) {
            s.mmc = py::none();
            g_mmc_failure = error_text(*failed);
            add_log("Local MMC init failed: " + g_mmc_failure, "error");
        }
        return;
    }
    auto failed = catch_ordinary([&] { build_cloud_client(section); });
    if (failed) {
        s.mmc = py::none();
        g_mmc_failure = error_text(*failed);
        add_log("MMC client init failed: " + g_mmc_failure, "warning");
    }
}

void register_models(py::module_ &m) {
    m.def("init_models", &init_models, py::arg("config"), py::pos_only(),
          "Builds the detector and reader the configuration names, then the vehicle-attribute "
          "client; false when loading failed (the reason is logged).");
    m.def("_init_mmc", &init_mmc, py::arg("config"), py::pos_only());
    m.def("_release_mmc", &release_mmc);

    py::class_<HealthMonitor, std::shared_ptr<HealthMonitor>>(
        m, "HealthMonitor", "Checks the models at an interval and reloads them after repeated failures.")
        .def(py::init<py::object, py::object, py::object>(), py::arg("config"), py::arg("interval") = 30,
             py::arg("max_failures") = 3)
        .def_readwrite("config", &HealthMonitor::config)
        .def_readonly("interval", &HealthMonitor::interval)
        .def_readonly("max_failures", &HealthMonitor::max_failures)
        .def_property(
            "consecutive_failures", [](const HealthMonitor &h) { return h.consecutive_failures.load(); },
            [](HealthMonitor &h, long long v) { h.consecutive_failures = v; })
        .def_readonly("_stop_event", &HealthMonitor::stop_event)
        .def_readonly("_thread", &HealthMonitor::thread)
        .def("check", &HealthMonitor::check, "The HealthCheck record of this moment.")
        .def("start",
             [](py::object self) {
                 HealthMonitor &h = self.cast<HealthMonitor &>();
                 // The thread holds the monitor until its body returns.
                 h.thread = ov::bind::asgi::make_thread("health-monitor", true, [self]() {
                     self.cast<HealthMonitor &>().run();
                 });
                 h.thread.attr("start")();
                 add_log("Health monitor started (interval=" + text(h.interval) +
                         "s, max_failures=" + text(h.max_failures) + ")");
             })
        .def("stop",
             [](HealthMonitor &h) {
                 // join waits at most 5 seconds, so a reload still in progress can outlast stop;
                 // the thread then returns at its next wait.
                 h.stop_event.attr("set")();
                 if (!h.thread.is_none()) h.thread.attr("join")(py::arg("timeout") = 5);
             })
        .def("_run", &HealthMonitor::run)
        .def("_reload_models", &HealthMonitor::reload);
}

}  // namespace ov::server

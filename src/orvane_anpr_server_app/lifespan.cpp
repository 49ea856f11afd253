// The application's start-up and shutdown around the entry and exit of the
// tool server's session manager (mcp_mount.cpp).
#include "bind/pch.hpp"

#include <filesystem>
#include <system_error>

#include "bind/asgi/awaitables.hpp"
#include "bind/errors.hpp"
#include "orvane_anpr_server_app/app.hpp"
#include "orvane_anpr_server_app/pictures.hpp"
#include "orvane_anpr_server_app/state.hpp"

namespace ov::server {
namespace {

namespace asgi = ov::bind::asgi;
using ov::bind::catch_ordinary;

// mkdir -p; an existing directory is fine.
void make_dirs(py::handle path) {
    const std::string p = text(py::module_::import("os").attr("fspath")(path));
    std::error_code ec;
    std::filesystem::create_directories(p, ec);
    if (ec) {
        errno = ec.value();
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, p.c_str());
        throw py::error_already_set();
    }
}

// Runs every step even when an earlier one raised; keeps the first error.
class Steps {
public:
    void run(const std::function<void()> &step) {
        auto failed = catch_ordinary(step);
        if (failed && !first_) first_ = std::move(failed);
    }
    void keep(py::error_already_set &e) {
        if (!first_) first_ = e;
    }
    void raise_first() {
        if (first_) {
            first_->restore();
            throw py::error_already_set();
        }
    }

private:
    std::optional<py::error_already_set> first_;
};

// Stops what the server started after the tool server is gone: the monitor,
// the worker pool, the vehicle-attribute client (an on-device engine's
// llama-server with it). Each step runs whatever the one before did.
void stop_services(Steps &steps) {
    steps.run([] {
        py::object monitor = global("health_monitor");
        if (!monitor.is_none()) monitor.attr("stop")();
    });
    steps.run([] {
        py::object pool = global("executor");
        if (!pool.is_none()) pool.attr("shutdown")(py::arg("wait") = false);
    });
    steps.run([] { release_mmc(); });
}

struct Settings {
    py::object threads, health_enabled, health_interval, health_max_failures;
};

class LifespanContext {
public:
    explicit LifespanContext(std::shared_ptr<const Settings> settings) : settings_(std::move(settings)) {}

    py::object enter() {
        ServerState &s = state();
        handle_accept_faults();
        py::object config_dir = global("get_config_dir")();
        make_dirs(config_dir);
        py::object Path = py::module_::import("pathlib").attr("Path");
        py::object dir = Path(config_dir);
        make_dirs(dir / py::str("logs"));
        py::object storage = s.config[py::str("storage")];
        py::object db_path = storage.contains("database") ? py::object(storage[py::str("database")])
                                                         : py::object(py::str(dir / py::str("server_history.db")));
        s.db = global("ANPRDatabase")(db_path);
        // A history that opens but cannot be written fails every upload: say
        // so now, and in the health report while it lasts.
        s.storage_error = s.db.attr("_write_check")();
        if (!s.storage_error.is_none())
            add_log("History database cannot be written: " + text(s.storage_error), "error");
        py::object results = dir / py::str("results");
        s.results_dir = results;
        make_dirs(results);
        // Pictures and rows a killed server left apart agree again.
        // Rows of failed requests an earlier run could not remove go now.
        (void)ov::bind::catch_ordinary([] { remove_unanswered_at_start(); });
        auto unreconciled = ov::bind::catch_ordinary([] { reconcile_pictures(); });
        if (unreconciled)
            add_log("Could not reconcile pictures with the history: " +
                        ov::bind::error_text(*unreconciled),
                    "warning");

        // From here on the server may own an engine and a thread: a failed
        // start-up stops them again before it reports.
        try {
            (void)init_models(s.config);
            py::object models = s.config.attr("get")("models", py::dict());
            py::object backend = models.attr("get")("backend", "cpu");
            py::object server = s.config[py::str("server")];
            add_log("Server ready on " + text(server[py::str("host")]) + ":" + text(server[py::str("port")]) +
                        " (threads=" + text(settings_->threads) + ", backend=" + text(backend) + ")",
                    "success");
            if (auto lan = lan_host_warning(server)) add_log(*lan, "warning");
            if (truthy(settings_->health_enabled)) {
                py::object monitor = global("HealthMonitor")(s.config, settings_->health_interval,
                                                             settings_->health_max_failures);
                set_global("health_monitor", monitor);
                monitor.attr("start")();
            }
            return asgi::then(global("_mcp_startup")(), nullptr, [](py::error_already_set &e) -> py::object {
                Steps steps;
                steps.keep(e);
                stop_services(steps);
                steps.raise_first();
                return py::none();
            });
        } catch (py::error_already_set &e) {
            if (!ov::bind::is_ordinary(e)) throw;
            Steps steps;
            steps.keep(e);
            stop_services(steps);
            steps.raise_first();
            throw;
        }
    }

    py::object exit(py::object, py::object, py::object) {
        // Runs on a normal exit and on an error alike; every step runs even
        // when one before it raised, and the first error is reported last.
        auto steps = std::make_shared<Steps>();
        auto finish = [steps]() -> py::object {
            stop_services(*steps);
            steps->run([] { add_log("Server shutting down"); });
            steps->raise_first();
            return py::bool_(false);
        };
        py::object leaving;
        steps->run([&] { leaving = global("_mcp_shutdown")(); });
        if (!leaving) return asgi::ready(finish());
        return asgi::then(
            leaving, [finish](py::object) { return finish(); },
            [steps, finish](py::error_already_set &e) -> py::object {
                steps->keep(e);
                return finish();
            });
    }

private:
    std::shared_ptr<const Settings> settings_;
};

// The lifespan handler handed to the application: lifespan(app).
class Lifespan {
public:
    explicit Lifespan(std::shared_ptr<const Settings> settings) : settings_(std::move(settings)) {}
    LifespanContext call(py::object) const { return LifespanContext(settings_); }

private:
    std::shared_ptr<const Settings> settings_;
};

}  // namespace

py::object make_lifespan(py::object threads, py::object health_enabled, py::object health_interval,
                         py::object health_max_failures) {
    auto settings = std::make_shared<Settings>(
        Settings{std::move(threads), std::move(health_enabled), std::move(health_interval),
                 std::move(health_max_failures)});
    return py::cast(Lifespan(std::move(settings)));
}

void register_lifespan(py::module_ &m) {
    py::class_<LifespanContext>(m, "_LifespanContext")
        .def("__aenter__", &LifespanContext::enter)
        .def("__aexit__", &LifespanContext::exit, py::arg("exc_type"), py::arg("exc"), py::arg("tb"));
    py::class_<Lifespan>(m, "_Lifespan", "The application's lifespan: start-up and shutdown.")
        .def("__call__", &Lifespan::call, py::arg("app"));

    m.def("_make_lifespan", &make_lifespan, py::arg("threads"), py::arg("health_enabled") = true,
          py::arg("health_interval") = 30, py::arg("health_max_failures") = 3,
          "The lifespan handler for an application built with these settings.");
}

}  // namespace ov::server

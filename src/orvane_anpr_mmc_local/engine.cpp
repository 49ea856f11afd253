// The engine's life: settings, attaching or starting llama-server, the wait
// until it answers, and the stop of the child.
#include "bind/pch.hpp"

#include "orvane_anpr_mmc_local/engine.hpp"

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "bind/errors.hpp"
#include "core/fs.hpp"
#include "core/http.hpp"
#include "orvane_anpr_mmc_local/local.hpp"

namespace ov::mmc_local {
namespace {

using Clock = std::chrono::steady_clock;

// The only host an own server may listen on; both `construct` and `spawn` reject any other.
constexpr const char *kOwnHost = "127.0.0.1";
// With a chosen port, a taken port is retried on attempts 1 to 4; attempt 5 passes false, so a
// fifth failure raises instead.
constexpr int kPortAttempts = 5;

// The child could not bind its port because another process holds it now.
struct PortTaken {};

// ---- registry of children, stopped at interpreter exit ------------------------

std::mutex g_registry_mu;
// Weak pointers let the registry see children without keeping their slots alive; expired entries
// are pruned on each registration.
std::vector<std::weak_ptr<ChildSlot>> g_registry;

void register_slot(const std::shared_ptr<ChildSlot> &slot) {
    std::lock_guard<std::mutex> lock(g_registry_mu);
    std::erase_if(g_registry, [](const std::weak_ptr<ChildSlot> &w) { return w.expired(); });
    g_registry.push_back(slot);
}

struct Stop {
    enum { done, signal_failed, timed_out } outcome = done;
    int err = 0;
    pid_t pid = -1;
};

// SIGTERM to the group, the grace period, then SIGKILL. Slot locked, no GIL.
Stop stop_child(ChildSlot &s, double term_wait, double kill_wait) {
    Stop st;
    // With no child there is nothing to stop, and the result is `done` with pid -1.
    if (!s.child) return st;
    proc::Child &c = *s.child;
    st.pid = c.pid();
    // A child that has already exited is not signalled; only its status is recorded.
    if (!c.poll()) {
        int err = proc::signal_group(c.pid(), SIGTERM);
        // ESRCH means the group is already gone, which counts as success and leads on to the wait.
        if (err && err != ESRCH) return {Stop::signal_failed, err, st.pid};
        if (!c.wait_for(term_wait)) {
            err = proc::signal_group(c.pid(), SIGKILL);
            if (err && err != ESRCH) return {Stop::signal_failed, err, st.pid};
            // On `timed_out` the child stays in the slot, so a later stop can try again.
            if (!c.wait_for(kill_wait)) return {Stop::timed_out, 0, st.pid};
        }
    }
    // The last pid and status outlive the reset, so a ChildView taken earlier can still report how
    // the child ended.
    s.last_pid = c.pid();
    s.last_status = c.returncode();
    s.child.reset();
    s.pid = -1;
    return st;
}

struct Waits {
    double term, kill;
};

// Read from the module attributes `_TERM_WAIT` and `_KILL_WAIT`, defaulting to 15 and 5 seconds.
Waits stop_waits() {
    return {seconds_attr("_TERM_WAIT", 15.0), seconds_attr("_KILL_WAIT", 5.0)};
}

Stop stop_slot(const std::shared_ptr<ChildSlot> &slot, Waits w) {
    // The GIL is released before the slot mutex is taken: a stop can wait term + kill seconds
    // without blocking other Python threads, and the order of the two locks stays the same in
    // every caller.
    py::gil_scoped_release nogil;
    std::lock_guard<std::mutex> lock(slot->mu);
    return stop_child(*slot, w.term, w.kill);
}

// Exit status of the slot's child, nullopt while it runs or when there is none.
std::optional<int> child_status(ChildSlot &s) {
    py::gil_scoped_release nogil;
    std::lock_guard<std::mutex> lock(s.mu);
    return s.child ? s.child->poll() : std::nullopt;
}

// ---- conversions of the settings ------------------------------------------------

long long to_int(py::handle value) { return py::int_(py::reinterpret_borrow<py::object>(value)).cast<long long>(); }
double to_float(py::handle value) { return py::float_(py::reinterpret_borrow<py::object>(value)).cast<double>(); }

// The bounds are inclusive. Example: jpeg_quality 0 raises "jpeg_quality must be between 1 and
// 100, not 0".
long long at_least(py::handle value, long long low, long long high, const char *name) {
    long long v = to_int(value);
    if (v < low || v > high)
        bind::raise(PyExc_ValueError, std::string(name) + " must be between " + std::to_string(low) +
                                          " and " + std::to_string(high) + ", not " +
                                          std::to_string(v));
    return v;
}

std::string text_of_arg(py::handle value, const char *name) {
    // Only str is accepted; bytes and path objects raise TypeError.
    if (!PyUnicode_Check(value.ptr()))
        bind::raise(PyExc_TypeError, std::string(name) + " must be text, not " + bind::type_name(value));
    return bind::str_utf8(value);
}

// An address the engine may send crops to: https anywhere, http only to this machine.
void check_attach_address(const std::string &url) {
    std::string scheme, host;
    // An address that does not split into a scheme and host is rejected as well.
    if (http::split_address(url, &scheme, &host) &&
        (scheme == "https" || (scheme == "http" && http::is_loopback_host(host))))
        return;
    bind::raise(PyExc_ValueError,
                "server_url must be an https address or an http address of this machine "
                "(localhost, 127.x.x.x, ::1): '" + url + "'");
}

std::string seconds_text(double timeout) { return bind::str_utf8(py::float_(timeout)); }

// Now plus `seconds`. A span no clock can hold (infinity, 1e20 s) is no
// deadline at all; NaN and spans of 0 or less have passed already.
Clock::time_point deadline_after(double seconds) {
    const auto now = Clock::now();
    // `!(seconds > 0)` is also true for NaN, which therefore counts as already passed.
    if (!(seconds > 0)) return now;
    // Spans above 1e9 s become the largest time point, so adding them to now cannot overflow.
    if (seconds > 1e9) return Clock::time_point::max();
    return now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

void sleep_interruptibly(double seconds) {
    {
        py::gil_scoped_release nogil;
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }
    // A pending signal, such as Ctrl-C, surfaces right after each sleep as a Python exception.
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

}  // namespace

// The live slots are copied under the registry lock and stopped after it is released, so the lock
// is not held through the waits. Stop results are ignored; this is bound as `_close_all`.
void close_all_children() {
    Waits w = stop_waits();
    std::vector<std::shared_ptr<ChildSlot>> live;
    {
        std::lock_guard<std::mutex> lock(g_registry_mu);
        for (auto &weak : g_registry)
            if (auto s = weak.lock()) live.push_back(std::move(s));
    }
    for (auto &s : live) stop_slot(s, w);
}

Engine::~Engine() {
    // Only a slot with a running pid is stopped. Exceptions are swallowed because a destructor
    // must not throw.
    if (!slot || slot->pid <= 0) return;
    try {
        stop_slot(slot, stop_waits());
    } catch (...) {
    }
}

// Reports on the child this view was made for. The slot may by now hold a newer child, in which
// case the recorded last pid and status are used; otherwise the result is None.
std::optional<int> ChildView::poll() const {
    auto s = slot.lock();
    if (!s) return std::nullopt;
    py::gil_scoped_release nogil;
    std::lock_guard<std::mutex> lock(s->mu);
    if (s->child && s->child->pid() == pid) return s->child->poll();
    return s->last_pid == pid ? s->last_status : std::nullopt;
}

void Engine::close() {
    // Attached, never started, or already stopped: nothing to signal.
    if (!owns || slot->pid <= 0) return;
    Stop st = stop_slot(slot, stop_waits());
    // Raised with an empty path, because the failure concerns a signal, not a file.
    if (st.outcome == Stop::signal_failed) raise_os_error(st.err, "");
    if (st.outcome == Stop::timed_out)
        bind::raise(PyExc_TimeoutError, "llama-server (pid " + std::to_string(st.pid) +
                                            ") did not exit after SIGKILL");
}

void Engine::wait_ready(double timeout, bool retry_taken_port) {
    const auto deadline = deadline_after(timeout);
    const std::string probe = server_url + "/health";
    while (Clock::now() < deadline) {
        if (auto code = child_status(*slot)) {
            // The child has exited and someone else holds its port: PortTaken lets `construct`
            // pick another port instead of failing.
            if (retry_taken_port && child_port > 0 && proc::loopback_port_busy(child_port))
                throw PortTaken{};
            bind::raise(PyExc_RuntimeError,
                        "llama-server exited early (code " + std::to_string(*code) + ")");
        }
        http::Request rq;
        rq.url = probe;
        // Each probe is capped at 2 s so the loop keeps checking the deadline and the child's
        // exit.
        rq.connect_timeout_ms = 2000;
        rq.total_timeout_ms = 2000;
        // The health answer is capped at 64 KiB.
        rq.max_body = 1 << 16;
        http::Response r = perform(rq);
        if (r.ok() && r.status == 200) {
            const pid_t pid = slot->pid;
            if (pid <= 0) return;
            // An answer from another process that took the port does not count:
            // our child then fails to bind and is caught by the exit check. The
            // listener may be a descendant's (a launcher script that does not exec).
            if (!child_status(*slot) &&
                !(child_port > 0 && proc::tree_listens_on(pid, child_port) == false))
                return;
        }
        sleep_interruptibly(0.5);
    }
    // The own child is stopped before the time-out is raised, so no server is left running.
    close();
    bind::raise(PyExc_TimeoutError, "llama-server not ready within " + seconds_text(timeout) + "s");
}

void Engine::spawn(const std::string &server_bin, const std::string &llm,
                   const std::string &mmproj, long long ngl, long long ctx,
                   const std::string &host, long long port_, double timeout,
                   bool retry_taken_port) {
    // The check is repeated here because `_spawn` reaches this method without going through
    // `construct`.
    if (host != kOwnHost)
        bind::raise(PyExc_ValueError, "host must be 127.0.0.1: the engine's own llama-server "
                                      "listens on the loopback interface only, not on '" +
                                          host + "'");
    // `server_bin` may be an existing path or a name found by `proc::which`.
    if (!files::exists(server_bin) && !proc::which(server_bin))
        bind::raise(PyExc_FileNotFoundError, "llama-server not found: " + server_bin);
    proc::SpawnOptions o;
    o.argv = {server_bin,  "-m",     llm,  "--mmproj",          mmproj,
              "-ngl",      std::to_string(ngl),  "-c", std::to_string(ctx),
              "--host",    host,     "--port", std::to_string(port_), "--parallel", "1"};
    // A new session makes the child a group leader, so `signal_group` also reaches any processes
    // it starts.
    o.new_session = true;
    o.output = proc::Output::null;
    o.die_with_parent = true;

    // A child from an earlier start is stopped before the slot is reused.
    if (slot->pid > 0) close();  // a child of an earlier start
    int err = 0;
    // Set before the spawn so that `wait_ready` can check who holds this port.
    child_port = static_cast<int>(port_);
    {
        py::gil_scoped_release nogil;
        std::lock_guard<std::mutex> lock(slot->mu);
        try {
            slot->child = proc::spawn(o);
            slot->pid = slot->child->pid();
        } catch (const proc::SpawnError &e) {
            // The error is only recorded here; raising needs the GIL, so it happens after the
            // block.
            err = e.err;
        }
    }
    if (err) raise_os_error(err, server_bin);
    wait_ready(timeout, retry_taken_port);
}

void Engine::construct(py::object self, py::object model_path, py::object mmproj_path,
                       py::object server_url_, py::object server_bin, py::object n_gpu_layers,
                       py::object ctx_, py::object host_, py::object port_,
                       py::object startup_timeout, py::object mmc_expand, py::object target_long_,
                       py::object max_new_tokens, py::object jpeg_quality, py::object sha256_llm,
                       py::object sha256_mmproj, py::object hf_endpoint,
                       py::object allow_download) {
    (void)self;
    // The engine owns a server only when no `server_url` is given; otherwise it attaches to one.
    owns = server_url_.is_none();
    prompt = text_of_arg(attr("_build_prompt")(), "the prompt");

    const double expand = to_float(mmc_expand);
    if (!(expand >= 0) || std::isinf(expand))
        bind::raise(PyExc_ValueError, "mmc_expand must be a finite number of 0 or more, not " +
                                          bind::str_utf8(py::float_(expand)));
    // Example: 12.0 gives 120, and 1.25 gives 12.5, which rounds to 12 under the default
    // round-to-even mode.
    expand10 = static_cast<long long>(std::nearbyint(expand * 10));  // halves to even
    target_long = at_least(target_long_, 1, 1 << 16, "target_long");
    max_tok = at_least(max_new_tokens, 1, 1 << 20, "max_new_tokens");
    jpeg_q = at_least(jpeg_quality, 1, 100, "jpeg_quality");

    if (!owns) {
        std::string url = text_of_arg(server_url_, "server_url");
        while (!url.empty() && url.back() == '/') url.pop_back();
        check_attach_address(url);
        server_url = url;
        register_slot(slot);
        return;
    }

    // Own server: every setting is checked before any file is fetched.
    const std::string host = text_of_arg(host_, "host");
    if (host != kOwnHost)
        bind::raise(PyExc_ValueError, "host must be 127.0.0.1: the engine's own llama-server "
                                      "listens on the loopback interface only, not on '" +
                                          host + "'");
    const long long ngl = to_int(n_gpu_layers);
    const long long ctx = to_int(ctx_);
    const double timeout = to_float(startup_timeout);
    // None, 0 or False all mean "choose a free port"; True falls through to the TypeError below.
    const bool choose_port = port_.is_none() || (PyLong_Check(port_.ptr()) && !truthy(port_));
    if (!choose_port) {
        if (!PyLong_Check(port_.ptr()) || PyBool_Check(port_.ptr()))
            bind::raise(PyExc_TypeError, "port must be an integer, not " + bind::type_name(port_));
        at_least(port_, 1, 65535, "port");
    }

    // Normalised to a Python bool before it is handed to `_resolve_file`.
    py::object allow = py::bool_(truthy(allow_download));
    py::object resolve = attr("_resolve_file");
    // An empty or None path is resolved (and possibly downloaded) through `_resolve_file`, with
    // the file name and digest given for it.
    const std::string llm = truthy(model_path)
                                ? fs_text(model_path)
                                : fs_text(resolve(attr("_LLM_FILE"), sha256_llm, hf_endpoint, allow));
    const std::string mmproj =
        truthy(mmproj_path)
            ? fs_text(mmproj_path)
            : fs_text(resolve(attr("_MMPROJ_FILE"), sha256_mmproj, hf_endpoint, allow));

    // Picks either a fresh port from `_free_port` or the port that was given.
    auto pick = [&] { return choose_port ? to_int(attr("_free_port")()) : to_int(port_); };
    port = pick();
    server_url = "http://" + host + ":" + std::to_string(*port);
    const std::string bin = fs_text(attr("_find_server_bin")(server_bin));

    // Loops until a spawn succeeds. Any error other than PortTaken leaves the loop by propagating.
    for (int attempt = 1;; ++attempt) {
        try {
            spawn(bin, llm, mmproj, ngl, ctx, host, *port, timeout,
                  choose_port && attempt < kPortAttempts);
            break;
        } catch (PortTaken &) {
            {
                py::gil_scoped_release nogil;
                std::lock_guard<std::mutex> lock(slot->mu);
                slot->child.reset();
                slot->pid = -1;
            }
            port = pick();
            server_url = "http://" + host + ":" + std::to_string(*port);
        }
    }
    // The slot is registered only after the server has answered.
    register_slot(slot);
}

// Called through the module's `_build_prompt`, so the text the engine stores can be replaced from
// Python.
std::string build_prompt() {
    return "Look at the vehicle that carries the licence plate near the centre of this image. "
           "Answer with one JSON object and nothing else. Its keys: "
           "\"make\" (manufacturer), \"model\", \"color\" (main body colour), "
           "\"type\" (body type: sedan, hatchback, suv, pickup, van, truck, bus, motorcycle, "
           "coupe, wagon or other), \"plate\" (the plate text as written, without spaces), "
           "\"plate_nation\" (ISO 3166-1 alpha-2 code of the country that issued the plate), "
           "\"vehicle_side\" (front or rear: the side of the vehicle facing the camera), and for "
           "each of these keys the same key followed by \"_conf\" with your confidence as a number "
           "between 0 and 1. Write \"unknown\" for a value you cannot tell and \"\" for a plate "
           "you cannot read.";
}

void register_engine(py::module_ &m) {
    py::class_<Engine> cls(m, "ov_anpr_mmc_local",
                           "On-device vehicle attributes from a vision-language model served by "
                           "llama-server: attaches to a running server or starts its own.");
    // `construct` is given None as self; it does not use that argument.
    cls.def(py::init([](py::object model_path, py::object mmproj_path, py::object server_url,
                        py::object server_bin, py::object n_gpu_layers, py::object ctx,
                        py::object host, py::object port, py::object startup_timeout,
                        py::object mmc_expand, py::object target_long, py::object max_new_tokens,
                        py::object jpeg_quality, py::object sha256_llm, py::object sha256_mmproj,
                        py::object hf_endpoint, py::object allow_download) {
                auto e = std::make_unique<Engine>();
                e->construct(py::none(), model_path, mmproj_path, server_url, server_bin,
                             n_gpu_layers, ctx, host, port, startup_timeout, mmc_expand,
                             target_long, max_new_tokens, jpeg_quality, sha256_llm, sha256_mmproj,
                             hf_endpoint, allow_download);
                return e;
            }),
            py::arg("model_path") = py::none(), py::arg("mmproj_path") = py::none(),
            py::arg("server_url") = py::none(), py::arg("server_bin") = py::none(),
            py::arg("n_gpu_layers") = 99, py::arg("ctx") = 4096, py::arg("host") = kOwnHost,
            py::arg("port") = py::none(), py::arg("startup_timeout") = 180.0,
            py::arg("mmc_expand") = 12.0, py::arg("target_long") = 1280,
            py::arg("max_new_tokens") = 160, py::arg("jpeg_quality") = 90,
            py::arg("sha256_llm") = py::none(), py::arg("sha256_mmproj") = py::none(),
            py::arg("hf_endpoint") = py::none(), py::arg("allow_download") = true);

    // `_spawn` uses the host and port given to it and never retries a taken port.
    cls.def(
        "_spawn",
        [](Engine &e, py::object server_bin, py::object llm, py::object mmproj, py::object ngl,
           py::object ctx, py::object host, py::object port, py::object timeout) {
            e.spawn(fs_text(server_bin), fs_text(llm), fs_text(mmproj), to_int(ngl), to_int(ctx),
                    text_of_arg(host, "host"), to_int(port), to_float(timeout), false);
        },
        py::arg("server_bin"), py::arg("llm"), py::arg("mmproj"), py::arg("ngl"), py::arg("ctx"),
        py::arg("host"), py::arg("port"), py::arg("timeout"));
    cls.def(
        "_wait_ready", [](Engine &e, py::object timeout) { e.wait_ready(to_float(timeout), false); },
        py::arg("timeout"));
    cls.def("close", &Engine::close, "Stops the engine's own llama-server, if it runs.");
    cls.def("__enter__", [](py::object self) { return self; });
    cls.def("__exit__", [](Engine &e, py::args) { e.close(); });
    // Errors from close in `__del__` are dropped, except those that `pass_through_fatal` rethrows.
    cls.def("__del__", [](Engine &e) {
        try {
            e.close();
        } catch (py::error_already_set &err) {
            bind::pass_through_fatal(err);
        }
    });

    py::class_<ChildView>(m, "_LlamaServerProcess")
        .def_readonly("pid", &ChildView::pid)
        .def("poll", &ChildView::poll, "Exit status once the child has ended, else None.");
    // Returns None when no child runs; otherwise a view that holds the slot weakly together with
    // the current pid.
    cls.def_property_readonly("_proc", [](Engine &e) -> py::object {
        const pid_t pid = e.slot->pid;
        if (pid <= 0) return py::none();
        return py::cast(ChildView{e.slot, pid});
    });
    cls.def_readonly("_owns", &Engine::owns);
    cls.def_readwrite("_prompt", &Engine::prompt);
    cls.def_readwrite("_expand10", &Engine::expand10);
    cls.def_readwrite("_target_long", &Engine::target_long);
    cls.def_readwrite("_max_tok", &Engine::max_tok);
    cls.def_readwrite("_jpeg_q", &Engine::jpeg_q);
    cls.def_readwrite("server_url", &Engine::server_url);
    // An attached engine has no port, and reading it raises AttributeError as a missing attribute
    // would.
    cls.def_property_readonly("port", [](Engine &e) -> long long {
        if (!e.port) bind::raise(PyExc_AttributeError, "'ov_anpr_mmc_local' object has no attribute 'port'");
        return *e.port;
    });

    register_request(m, cls);

    // A system_error from choosing a port is re-raised as the matching OSError.
    m.def("_free_port", [] {
        try {
            return proc::free_loopback_port();
        } catch (const std::system_error &e) {
            raise_os_error(e.code().value(), "");
        }
    });
    m.def("_build_prompt", &build_prompt);
    m.def("_close_all", &close_all_children);
}

}  // namespace ov::mmc_local

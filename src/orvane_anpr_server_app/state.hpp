// The server's shared objects: the one ServerState, the module globals, the
// log ring with its console line and event-stream fan-out, and the road that
// turns one image into one recognition. Every file of the server module
// reaches them through this header (the saved pictures: pictures.hpp).
#pragma once
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

namespace ov::server {
namespace py = pybind11;

// ----------------------------------------------------- interpreter helpers

// bool(v), str(v) as UTF-8, mapping.get(key, dflt) and a == b.
bool truthy(py::handle v);
std::string text(py::handle v);
py::object get_or(py::handle mapping, const char *key, py::object dflt);
bool equal(py::handle a, py::handle b);
// The attribute's value, or a null object when the object has none (other
// errors of the look-up propagate).
py::object attr_or_null(py::handle obj, const char *name);

// ------------------------------------------------------------------ state

// The state of the server process. Python sees it as `ServerState`; every
// field is read and replaced with the GIL held, so a reader sees the old or
// the new object, never half of a change. The counters are atomics.
struct ServerState {
    ServerState();

    // The detector and the reader of one load, read together (see models()).
    py::object detector, ocr;
    py::dict ocr_cache;
    py::object default_region;
    py::object mmc;
    py::object mmc_backend;
    py::object mmc_calls_today, mmc_daily_limit;
    py::object mmc_usage_url, mmc_user_id, mmc_signature;
    double start_time = 0;
    std::atomic<long long> request_count{0}, error_count{0};
    py::object config;
    py::object db;
    py::object log_queue;  // collections.deque(maxlen=500) of LogEntry
    py::object results_dir;
    // Why the history cannot be written, None while it can: checked at
    // start-up, set by a recognition whose row the storage refused, cleared
    // by the next row written.
    py::object storage_error;

    // The cloud service's daily quota: spent until the local day changes.
    bool quota_exhausted();
    void set_quota_exhausted(bool spent);
    std::string quota_day() const;  // "YYYY-MM-DD" of the flag, "" when clear
    void set_quota_day(const std::string &day);

    // Both model references in one read / one store (GIL held throughout).
    std::pair<py::object, py::object> models() const { return {detector, ocr}; }
    void set_models(py::object new_detector, py::object new_ocr);

private:
    bool quota_flag_ = false;
    std::string quota_day_;
};

// The module's `state`.
ServerState &state();
// The server module itself, for the globals that are rebound while the
// server runs (`executor`, `health_monitor`, `_mcp_session_mgr`, `_mcp_ctx`):
// look them up at the moment of use.
py::module_ server_module();
py::object global(const char *name);
void set_global(const char *name, py::handle value);

// ------------------------------------------------------------------ log

inline constexpr size_t kLogRing = 500;

// One log entry: ring, console line, every event-stream subscriber.
// Secrets of the cloud account are masked first; control characters are
// escaped on the console line.
void add_log(const std::string &message, const char *level = "info");
void add_log(py::handle message, py::handle level);

// A watchlist hit to every event-stream subscriber (not printed, not kept).
void fire_watchlist_alert(py::handle hit, py::handle detection_id);

// The text with the cloud account's secret, signature and user id masked.
std::string redact(std::string text);

// "HH:MM:SS" and the ISO form of the local time of one clock reading.
std::pair<std::string, std::string> local_timestamps();

// ------------------------------------------------------------ event queues

// One event-stream client's queue: at most 100 events, the oldest dropped
// when a new one arrives while it is full. append never blocks and may be
// called from any thread holding the GIL; get waits without the GIL. Each
// event travels with its frame, encoded once for every queue.
class EventQueue {
public:
    static constexpr size_t kCapacity = 100;

    // frame: the event's frame when the caller has it; else it is made when
    // the event is taken.
    void append(py::object event, std::shared_ptr<const std::string> frame = nullptr);
    // The oldest event, or None after `timeout` seconds without one.
    py::object get(double timeout);
    // Waits up to `timeout` seconds until an event is queued; call it
    // WITHOUT the GIL (it touches no Python object). True when one is there.
    bool wait(double timeout);
    // The oldest event, or None when the queue is empty; does not wait.
    py::object pop();
    // The frames of every queued event, oldest first, in one text ("" when
    // none); empties the queue. GIL held.
    std::string take_frames();
    size_t size() const;
    size_t dropped() const { return dropped_.load(); }
    // Called once (GIL held, from the appending thread) by the next append;
    // None clears it. Lets a reader on the event loop wait without a thread.
    void set_waker(py::object wake);

private:
    struct Item {
        py::object event;
        std::shared_ptr<const std::string> frame;
    };
    mutable std::mutex mu_;
    py::object waker_;
    std::condition_variable cv_;
    std::deque<Item> items_;
    std::atomic<size_t> dropped_{0};
};

// "data: {json}\n\n": the event's frame on the event stream.
std::string event_frame(py::handle event);

// Open streams wait on the event loop and hold no thread; each holds at most
// its queue of 100 events and a connection. 512 clients stay within about
// 100 MB at full queues; a low open-file limit admits fewer (max_subscribers).
inline constexpr size_t kMaxSubscribers = 512;

// ------------------------------------------------------- unanswered rows

// The row of a request answered as failed that could not be removed: kept
// (and marked in the results folder) for removal later.
void keep_unanswered(long long id);
// Removes the kept rows with their pictures while the storage allows.
void remove_unanswered();
// Start-up: the rows marked by an earlier run, removed.
void remove_unanswered_at_start();
void register_unanswered(py::module_ &m);

// ------------------------------------------------------------- open files

// The soft limit of open files (0: none, or unknown).
long long open_file_limit();
// Raises the soft limit of open files to the hard one.
void raise_file_limit();
// Event-stream clients admitted now: kMaxSubscribers, or a quarter of the
// open-file limit when that is less, so the streams never take the files
// uploads need.
size_t max_subscribers();
// The ASGI server's limit_concurrency for the open-file limit (None: none).
py::object connection_limit();
// Installs, on the running loop, the handler that logs connections refused
// for want of files once per burst.
void handle_accept_faults();
void register_file_limit(py::module_ &m);

// The server process's allocator arenas (see core/heap.hpp).
void register_arenas(py::module_ &m);

// A new queue registered in `_sse_subscribers`, or null when
// max_subscribers() clients are connected already.
std::shared_ptr<EventQueue> subscribe();
// Removes the queue from `_sse_subscribers` (no error when it is gone).
void unsubscribe(const std::shared_ptr<EventQueue> &queue);

// ------------------------------------------------------------ worker pool

// fn(*args) submitted to the worker pool current now; its future. A pool
// that a resize shut down between the look-up and the submit is passed
// over for the one that replaced it.
py::object submit_job(py::handle fn, const py::tuple &args);

// A bounded queue of waiting jobs: a job takes its place when it is admitted
// and gives it back when it starts. Past the bound new jobs are refused with
// HTTP 503 and Retry-After, so that waiting work (each job holding its
// image) cannot grow without limit.
class JobQueue {
public:
    // Takes n places when fewer than `bound` are taken now (a batch is
    // admitted whole); false when the queue is full.
    bool admit(long long n, long long bound);
    // fn() on `pool` in a place taken by admit: given back when it starts,
    // or at once when the pool refuses it. The job's future.
    py::object submit(py::handle pool, py::handle fn);
    long long waiting() const { return waiting_.load(); }

private:
    std::atomic<long long> waiting_{0};
};

// Raises HTTP 503 with `detail` and Retry-After: kRetryAfterSeconds.
[[noreturn]] void raise_busy(const std::string &detail);

inline constexpr int kRetryAfterSeconds = 1;

// Recognitions waiting for a worker, bounded at kWaitingPerWorker per worker
// of the pool (128 with the default 4).
inline constexpr long long kWaitingPerWorker = 32;
// The worker count of a configuration's `server` section (4 when unset): the
// pool create_app makes; a resize writes its count back there.
py::object configured_workers(py::handle server);
// Admits n recognitions with `threads` workers (the application's count),
// HTTP 503 with Retry-After past the bound.
void admit_recognitions(long long n, py::handle threads);
// fn() as an admitted recognition on the worker pool current now; its future.
py::object submit_recognition(py::handle fn);

// ------------------------------------------------------------ region lock

// Runs fn holding `_ocr_cache_lock` (waiting without the GIL): the lock of
// every switch of the shared reader's region.
template <class F>
auto with_region_lock(F &&fn) {
    py::object lock = global("_ocr_cache_lock");
    lock.attr("acquire")();
    try {
        auto out = fn();
        lock.attr("release")();
        return out;
    } catch (...) {
        lock.attr("release")();
        throw;
    }
}

// ------------------------------------------------------------------ road

// The storage-error text of a failed history write (read-only, full,
// damaged or unreachable storage); nullopt for any other error.
std::optional<std::string> storage_fault(py::error_already_set &e);

// One uploaded image to one recognition (history row, saved images,
// counters, log line, watchlist alerts). Raises the framework's HTTP 503
// error while no models are loaded; catches nothing else.
py::dict process_image(py::object image_bytes, py::object client_ip = py::str("unknown"),
                       py::object region = py::none(), py::object use_mmc = py::int_(0));

// The region code the loaded reader reads a request's region as; None when
// the request names no region or no reader is loaded. A region the reader
// does not offer raises ValueError naming the ones it does (as PUT
// /api/region refuses it), a value that is no text TypeError. Changes no
// reader.
py::object request_region(py::object region);

// ------------------------------------------------------------------ models

// Builds the detector and the reader that config["models"] names and swaps
// them in together, then rebuilds the vehicle-attribute client. Loads are
// serialised; false (after a log line) when a model cannot be built.
bool init_models(py::object config);
// Closes and drops the vehicle-attribute client, then builds the one that
// config["mmc"] selects (failures are logged, not raised).
void init_mmc(py::object config);
// Why the last init_mmc left no client ("" when it built one or when the
// configuration disables it).
std::string mmc_failure();
// Closes (errors ignored) and drops the vehicle-attribute client.
void release_mmc();

// Holds the lock of model and vehicle-attribute loads (the one init_models
// and init_mmc take) for a sequence of steps, e.g. a switch and its undo;
// other loads (the health monitor's reload) wait. Waits without the GIL.
class ModelLoadScope {
public:
    ModelLoadScope();
    ~ModelLoadScope();
    ModelLoadScope(const ModelLoadScope &) = delete;
    ModelLoadScope &operator=(const ModelLoadScope &) = delete;
};

// The modules and factories of the generations config["models"] names:
// the v16 detector for "v16", else the v14 one; the v16, v15 or else the
// v14 reader.
struct ModelModules {
    const char *detector_module, *detector_factory;
    const char *reader_module, *reader_factory;
};
ModelModules model_modules(py::handle detector_version, py::handle ocr_version);

// ---------------------------------------------------------------- lifespan

// The application's lifespan: call it with the app for the async context
// manager whose entry starts the server and whose exit shuts it down.
// threads and the three health values are those create_app read.
py::object make_lifespan(py::object threads, py::object health_enabled, py::object health_interval,
                         py::object health_max_failures);

// ------------------------------------------------------------ registration

void register_state(py::module_ &m);
void register_road(py::module_ &m);
// _save_detection_images, _reconcile_pictures, _picture_write_fault
// (pictures.cpp).
void register_pictures(py::module_ &m);
void register_models(py::module_ &m);
void register_lifespan(py::module_ &m);
// _mount_mcp, _mcp_asgi, _mcp_startup, _mcp_shutdown (mcp_mount.cpp).
void register_mcp_mount(py::module_ &m);

}  // namespace ov::server

// ServerState, the module globals, the log ring and the fan-out of log
// entries and watchlist alerts to the event-stream subscribers.
#include "bind/pch.hpp"
#include "orvane_anpr_server_app/state.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <unordered_map>

#include "bind/errors.hpp"
#include "bind/finite_json.hpp"
#include "bind/asgi/endpoint.hpp"
#include "bind/py_once.hpp"

namespace ov::server {
namespace {

// Holds the module reference that register_state takes with inc_ref and never gives back.
// server_module and global borrow it on every call, so they are usable only after register_state
// has run.
py::handle g_module;          // the server module (kept for the process)
// Points into the ServerState instance that register_state creates and then releases, so the
// pointer stays valid for the process. state() dereferences it unchecked, while redact tests it
// for null.
ServerState *g_state = nullptr;  // the C++ object of the module's `state`

// The queues subscribe() made, by their Python object (held, so its address
// stays theirs), for the fan-out to reach them without a cast each. Touched
// with the GIL held only.
std::unordered_map<PyObject *, std::pair<py::object, std::shared_ptr<EventQueue>>> &registered() {
    // Created with new and never deleted, so no py::object destructor in the map runs during
    // static teardown at process exit.
    static auto *map = new std::unordered_map<PyObject *, std::pair<py::object, std::shared_ptr<EventQueue>>>();
    return *map;  // kept for the process
}

// Converts a Python str to UTF-8 bytes. With surrogatepass, lone surrogates come through as their
// three-byte forms instead of raising. A non-str argument makes the encode call fail, and that
// error is rethrown.
std::string utf8_of(py::handle text) {
    py::object b = py::reinterpret_steal<py::object>(
        PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
    if (!b) throw py::error_already_set();
    return std::string(PyBytes_AS_STRING(b.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(b.ptr())));
}

// The inverse of utf8_of. Because both use surrogatepass, text that utf8_of produced decodes back
// to the identical str.
py::str str_of(const std::string &s) {
    PyObject *o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogatepass");
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(o);
}

// Uses the reentrant localtime variants, so threads do not share one static tm buffer. If the
// conversion fails, the zero-initialised tm is returned unchanged.
std::tm local_tm(std::time_t t) {
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &t);
#else
    localtime_r(&t, &tm);
#endif
    return tm;
}

// Gives the local calendar day as year-month-day text, the key that the quota flag is compared
// against. The 16-byte buffer holds the 10 characters and the terminator.
std::string local_day() {
    const std::tm tm = local_tm(std::time(nullptr));
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

// The message as one console line: control characters (C0, DEL, C1) and the
// Unicode line separators are written as escapes, so a message cannot start
// a line of its own.
std::string console_safe(const std::string &s) {
    std::string out;
    out.reserve(s.size());
    char buf[12];
    for (size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7f) {
            switch (c) {
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default:
                    // Covers every other C0 byte and DEL, for example 0x1b, which becomes \x1b.
                    // The 12-byte buffer fits the four characters and the terminator.
                    std::snprintf(buf, sizeof buf, "\\x%02x", c);
                    out += buf;
            }
        } else if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
            // C1 controls U+0080 to U+009F are encoded as 0xC2 followed by 0x80 to 0x9F. NEL (C2
            // 85) is therefore written as \x85, and the index skips the continuation byte it
            // consumed.
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i + 1]));
            out += buf;
            ++i;
        } else if (c == 0xe2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(s[i + 2]) == 0xa8 ||
                    static_cast<unsigned char>(s[i + 2]) == 0xa9)) {
            // U+2028 and U+2029 are encoded as E2 80 A8 and E2 80 A9. The bounds test above
            // guarantees both trailing bytes exist before the index moves past them.
            out += static_cast<unsigned char>(s[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            // Every other byte, including the bytes of other multibyte UTF-8 sequences, is copied
            // unchanged.
            out += s[i];
        }
    }
    return out;
}

// Maps a level name to its console mark. Any name not listed here, such as "info" or "alert", gets
// "i".
const char *symbol_of(const std::string &level) {
    if (level == "success") return "+";
    if (level == "error") return "x";
    if (level == "warning") return "!";
    return "i";
}

// Writes one console line. What the stream cannot encode is written with
// its encoding's replacement ("?"); a console that fails never fails the
// caller (the ring and the subscribers keep the exact text).
void console_line(const std::string &stamp, const char *symbol, const std::string &message) {
    auto failed = ov::bind::catch_ordinary([&] {
        py::object out = py::module_::import("sys").attr("stdout");
        // sys.stdout can be None, for example when there is no console; then nothing is written.
        if (out.is_none()) return;
        py::object line = str_of("[" + stamp + "] [" + symbol + "] " + message + "\n");
        try {
            out.attr("write")(line);
        } catch (py::error_already_set &e) {
            // Only encode errors get the retry below. Any other error propagates out to
            // catch_ordinary, which swallows it.
            if (!e.matches(PyExc_UnicodeEncodeError)) throw;
            py::object encoding = py::getattr(out, "encoding", py::none());
            // Falls back to "ascii" when the stream has no encoding attribute, or when that
            // attribute is not a str or is empty.
            py::object name = PyUnicode_Check(encoding.ptr()) && truthy(encoding)
                                  ? encoding
                                  : py::object(py::str("ascii"));
            // Encoding and then decoding with "replace" yields a str that the stream can write,
            // with each unencodable character replaced.
            out.attr("write")(line.attr("encode")(name, "replace").attr("decode")(name, "replace"));
        }
        out.attr("flush")();
    });
    (void)failed;
}

// Appends the event to every queue of a copy of `_sse_subscribers`; a queue
// that fails is skipped.
void fan_out(const py::object &event) {
    // Iterates over a list copy of the subscribers. A queue's append, or the waker it triggers,
    // can run Python that subscribes or unsubscribes, and the copy keeps that from disturbing this
    // loop.
    py::object subscribers = global("_sse_subscribers");
    py::object copy = py::reinterpret_steal<py::object>(PySequence_List(subscribers.ptr()));
    if (!copy) throw py::error_already_set();
    // The frame is built lazily, so the JSON encoding is paid only when at least one EventQueue is
    // among the subscribers, and then only once.
    std::shared_ptr<const std::string> frame;  // encoded once, for every stream
    auto &known = registered();
    for (py::handle q : copy) {
        auto it = known.find(q.ptr());
        if (it != known.end()) {
            if (!frame) frame = std::make_shared<const std::string>(event_frame(event));
            // Copies the shared_ptr out of the map entry. If the waker that append runs
            // unsubscribes this queue, the entry is erased, but the queue stays alive until this
            // call returns.
            std::shared_ptr<EventQueue> queue = it->second.second;  // append may run Python
            queue->append(event, frame);
            continue;
        }
        // An EventQueue missing from the registered map still receives the shared frame through
        // its C++ append.
        if (py::isinstance<EventQueue>(q)) {
            if (!frame) frame = std::make_shared<const std::string>(event_frame(event));
            q.cast<EventQueue &>().append(event, frame);
            continue;
        }
        (void)ov::bind::catch_ordinary([&] { q.attr("append")(event); });
    }
}

// Text-valued secret held under `key` of a mapping, or "".
std::string secret_in(py::handle mapping, const char *key) {
    // Returns "" when the mapping is not a dict, the key is absent, or the value is not a str.
    // mask then ignores that "" because it is shorter than four bytes.
    if (!mapping || !PyDict_Check(mapping.ptr())) return {};
    PyObject *v = PyDict_GetItemString(mapping.ptr(), key);
    if (!v || !PyUnicode_Check(v)) return {};
    return utf8_of(v);
}

// Returns "" when the object is null or None, the attribute cannot be read (the error is cleared),
// or the value is not a str.
std::string text_attr(py::handle obj, const char *name) {
    if (!obj || obj.is_none()) return {};
    PyObject *v = PyObject_GetAttrString(obj.ptr(), name);
    if (!v) {
        PyErr_Clear();
        return {};
    }
    // Owns the new reference from PyObject_GetAttrString, so it is released on either return path.
    py::object held = py::reinterpret_steal<py::object>(v);
    return PyUnicode_Check(v) ? utf8_of(v) : std::string();
}

void mask(std::string &text, const std::string &secret) {
    // Very short values would mask ordinary words and figures.
    if (secret.size() < 4) return;
    // The search restarts at at + 3, just past the inserted "***", so a replacement is never
    // scanned again. For secret "abcd", the text "xabcdabcd" becomes "x***abcd", then "x******",
    // and the next search from index 7 finds nothing.
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
        text.replace(at, secret.size(), "***");
}

}  // namespace

// ----------------------------------------------------- interpreter helpers

bool truthy(py::handle v) {
    // PyObject_IsTrue returns -1 on error, and that case is raised as the pending Python
    // exception.
    int r = PyObject_IsTrue(v.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// Converts any object through Python's str() and then into a std::string.
std::string text(py::handle v) { return py::str(v).cast<std::string>(); }

// Calls the object's own get method, so this works for any object that has one. dflt is what comes
// back when the key is absent.
py::object get_or(py::handle mapping, const char *key, py::object dflt) {
    return py::reinterpret_borrow<py::object>(mapping).attr("get")(key, dflt);
}

// Performs Python == comparison. An exception raised by __eq__ is propagated rather than treated
// as false.
bool equal(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// Returns a null object, testable with !, only when the attribute is absent. Any error other than
// AttributeError propagates.
py::object attr_or_null(py::handle obj, const char *name) {
    PyObject *v = PyObject_GetAttrString(obj.ptr(), name);
    if (v) return py::reinterpret_steal<py::object>(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::object();
}

// ------------------------------------------------------------------ state

ServerState::ServerState()
    : detector(py::none()),
      ocr(py::none()),
      default_region(py::str("univ")),
      mmc(py::none()),
      mmc_backend(py::str("cloud")),
      mmc_calls_today(py::int_(0)),
      mmc_daily_limit(py::int_(0)),
      mmc_usage_url(py::str("")),
      mmc_user_id(py::str("")),
      mmc_signature(py::str("")),
      config(py::dict()),
      db(py::none()),
      results_dir(py::none()),
      storage_error(py::none()) {
    using namespace std::chrono;
    // Records the start time as seconds since the Unix epoch, as a double.
    start_time = duration<double>(system_clock::now().time_since_epoch()).count();
    // Creates the log ring as a deque bounded by kLogRing. Each append beyond that bound silently
    // drops the oldest entry.
    log_queue = py::module_::import("collections").attr("deque")(py::arg("maxlen") = kLogRing);
}

// The flag clears lazily. If it was set on one local day and is read on a later one, this read
// returns false and also forgets the stored day.
bool ServerState::quota_exhausted() {
    if (quota_flag_ && quota_day_ != local_day()) {
        quota_flag_ = false;
        quota_day_.clear();
    }
    return quota_flag_;
}

void ServerState::set_quota_exhausted(bool spent) {
    quota_flag_ = spent;
    // A day is recorded only while the flag is set, so clearing the flag also clears the day.
    quota_day_ = spent ? local_day() : std::string();
}

std::string ServerState::quota_day() const { return quota_day_; }

// Sets the day without touching the flag. quota_exhausted compares the day with today only while
// the flag is set.
void ServerState::set_quota_day(const std::string &day) { quota_day_ = day; }

void ServerState::set_models(py::object new_detector, py::object new_ocr) {
    // The old objects are released after both stores, so no code that runs
    // when they die can see the new detector beside the old reader.
    py::object old_detector = std::move(detector), old_ocr = std::move(ocr);
    detector = std::move(new_detector);
    ocr = std::move(new_ocr);
}

// Valid only after register_state has set g_state; before that, this dereferences null.
ServerState &state() { return *g_state; }

// Borrows from the held handle, so each call yields a new reference to the same module.
py::module_ server_module() { return py::reinterpret_borrow<py::module_>(g_module); }

// Looks the attribute up afresh on every call, so a global replaced later, such as executor, is
// seen at once.
py::object global(const char *name) { return server_module().attr(name); }

void set_global(const char *name, py::handle value) { server_module().attr(name) = value; }

// ------------------------------------------------------------------ log

std::pair<std::string, std::string> local_timestamps() {
    using namespace std::chrono;
    // Splits the microseconds since the epoch into whole seconds for local_tm and a remainder for
    // the fraction.
    const auto now = system_clock::now();
    const auto micros = duration_cast<microseconds>(now.time_since_epoch()).count();
    const std::tm tm = local_tm(static_cast<std::time_t>(micros / 1000000));
    const long usec = static_cast<long>(micros % 1000000);
    char clock[16], full[48];
    std::strftime(clock, sizeof clock, "%H:%M:%S", &tm);
    std::strftime(full, sizeof full, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string iso = full;
    // A remainder of 250000 is appended as ".250000". A zero remainder adds nothing, the same
    // shape Python's datetime.isoformat gives.
    if (usec != 0) {
        char frac[16];
        std::snprintf(frac, sizeof frac, ".%06ld", usec);
        iso += frac;
    }
    return {clock, iso};
}

// Before register_state runs, the text is returned unmasked. Afterwards, each candidate secret is
// masked in turn: the config's mmc api_secret, three attributes of the mmc object, and the stored
// signature and user id. Candidates that are missing, not str, or shorter than four bytes change
// nothing.
std::string redact(std::string text) {
    if (!g_state) return text;
    ServerState &s = state();
    py::object section;
    if (PyDict_Check(s.config.ptr())) {
        PyObject *v = PyDict_GetItemString(s.config.ptr(), "mmc");
        if (v) section = py::reinterpret_borrow<py::object>(v);
    }
    mask(text, secret_in(section, "api_secret"));
    mask(text, text_attr(s.mmc, "_mmc_secret"));
    mask(text, text_attr(s.mmc, "_sig"));
    mask(text, text_attr(s.mmc, "_user"));
    // These fields accept any object through their properties, so only str values are used here.
    if (PyUnicode_Check(s.mmc_signature.ptr())) mask(text, utf8_of(s.mmc_signature));
    if (PyUnicode_Check(s.mmc_user_id.ptr())) mask(text, utf8_of(s.mmc_user_id));
    return text;
}

// Converts the C++ strings to Python objects so that both overloads share a single path.
void add_log(const std::string &message, const char *level) {
    add_log(str_of(message), py::str(level));
}

void add_log(py::handle message_in, py::handle level_in) {
    // Masking happens before anything is stored, so the ring, the console and every subscriber all
    // receive the same redacted text.
    const std::string message = redact(utf8_of(py::str(message_in)));
    py::str level = py::str(level_in);
    auto [clock, iso] = local_timestamps();

    py::dict entry;
    entry["timestamp"] = py::str(clock);
    entry["full_timestamp"] = py::str(iso);
    entry["message"] = str_of(message);
    entry["level"] = level;
    state().log_queue.attr("append")(entry);

    // Only the console copy is escaped. The ring entry and the fanned-out entry keep the message
    // exactly as redacted.
    console_line(clock, symbol_of(utf8_of(level)), console_safe(message));
    fan_out(entry);
}

void fire_watchlist_alert(py::handle hit, py::handle detection_id) {
    // hit must support indexing by "plate" and "label". A missing key raises before anything is
    // sent. This event goes only to subscribers: it is not added to the ring, not printed, and not
    // redacted.
    py::object plate = hit[py::str("plate")];
    py::object label = hit[py::str("label")];
    auto [clock, iso] = local_timestamps();
    py::dict event;
    event["timestamp"] = py::str(clock);
    event["full_timestamp"] = py::str(iso);
    event["message"] = py::str("WATCHLIST ALERT: {} [{}]").format(plate, label);
    event["level"] = py::str("alert");
    // The whole hit is attached as it is, so subscribers receive all of its fields.
    event["alert"] = hit;
    event["detection_id"] = detection_id;
    fan_out(event);
}

// ------------------------------------------------------------ event queues

std::string event_frame(py::handle event) {
    // json.dumps is looked up once and cached. Its default ensure_ascii escapes control
    // characters, so the JSON holds no raw newline and each event becomes exactly one Server-Sent
    // Events data line followed by a blank line.
    py::object &dumps = ov::bind::py_once([]() -> py::object { return py::module_::import("json").attr("dumps"); });
    // NaN and the infinities come as null: the page's JSON.parse refuses Python's words for them.
    return "data: " + dumps(ov::bind::finite_json(event)).cast<std::string>() + "\n\n";
}

void EventQueue::append(py::object event, std::shared_ptr<const std::string> frame) {
    std::optional<Item> dropped;
    py::object wake;
    {
        std::lock_guard<std::mutex> lk(mu_);
        // The queue is bounded at kCapacity. When it is full, the oldest item is removed and
        // counted in dropped_ before the new item goes in.
        if (items_.size() >= kCapacity) {
            dropped = std::move(items_.front());
            items_.pop_front();
            ++dropped_;
        }
        items_.push_back(Item{std::move(event), std::move(frame)});
        // The waker fires at most once: it is taken out and cleared, so each set_waker call
        // produces at most one wake.
        wake = std::move(waker_);
        waker_ = py::object();
    }
    // Wakes one thread blocked in wait.
    cv_.notify_one();
    // The waker is called after mu_ is released. A callback that calls back into this queue
    // therefore does not deadlock on the non-recursive mutex.
    if (wake) wake();
    // `dropped` and `wake` die here, outside the lock, with the GIL held.
}

void EventQueue::set_waker(py::object wake) {
    py::object old;
    {
        std::lock_guard<std::mutex> lk(mu_);
        // The previous waker is moved out so it is released only after the lock is dropped.
        // Passing None clears the waker without setting a new one.
        old = std::move(waker_);
        if (!wake.is_none()) waker_ = std::move(wake);
    }
}

bool EventQueue::wait(double timeout) {
    std::unique_lock<std::mutex> lk(mu_);
    // A timeout of zero or less becomes zero, so the call just reports whether an item is already
    // waiting. The result is true exactly when an item is present.
    const auto span = std::chrono::duration<double>(timeout > 0 ? timeout : 0.0);
    return cv_.wait_for(lk, span, [&] { return !items_.empty(); });
}

py::object EventQueue::pop() {
    std::optional<Item> item;
    {
        std::lock_guard<std::mutex> lk(mu_);
        // Returns None when the queue is empty. Otherwise the item is moved out under the lock,
        // and its frame is released afterwards, outside it.
        if (items_.empty()) return py::none();
        item = std::move(items_.front());
        items_.pop_front();
    }
    return std::move(item->event);
}

// Drains every item with one swap, so the lock is held only briefly. Items appended without a
// frame, as through the Python append, are encoded here, which needs the GIL.
std::string EventQueue::take_frames() {
    std::deque<Item> taken;
    {
        std::lock_guard<std::mutex> lk(mu_);
        taken.swap(items_);
    }
    std::string out;
    for (const Item &item : taken) out += item.frame ? *item.frame : event_frame(item.event);
    return out;
}

py::object EventQueue::get(double timeout) {
    {
        // Releases the GIL while blocking so other Python threads can run. After a timeout, the
        // pop below returns None.
        py::gil_scoped_release nogil;
        wait(timeout);
    }
    return pop();
}

size_t EventQueue::size() const {
    std::lock_guard<std::mutex> lk(mu_);
    return items_.size();
}

// Returns nullptr once the subscriber list has reached max_subscribers. Otherwise the wrapper goes
// into both _sse_subscribers and the registered map, and the map's reference keeps the wrapper's
// address valid as its key.
std::shared_ptr<EventQueue> subscribe() {
    py::object subscribers = global("_sse_subscribers");
    if (static_cast<size_t>(py::len(subscribers)) >= max_subscribers()) return nullptr;
    auto queue = std::make_shared<EventQueue>();
    py::object wrapper = py::cast(queue);
    subscribers.attr("append")(wrapper);
    registered()[wrapper.ptr()] = {wrapper, queue};
    return queue;
}

void unsubscribe(const std::shared_ptr<EventQueue> &queue) {
    py::object subscribers = global("_sse_subscribers");
    // pybind11 returns the already existing Python object for a registered C++ instance, so this
    // is the same wrapper that subscribe stored.
    py::object wrapper = py::cast(queue);
    registered().erase(wrapper.ptr());
    const Py_ssize_t n = py::len(subscribers);
    // Removes only the first entry identical to the wrapper, compared by identity rather than
    // equality. If the queue is not in the list, nothing is removed.
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object item = subscribers[py::int_(i)];
        if (item.is(wrapper)) {
            subscribers.attr("pop")(i);
            return;
        }
    }
}

// ------------------------------------------------------------ worker pool

py::object submit_job(py::handle fn, const py::tuple &args) {
    // Tries again only when submit raised RuntimeError and the executor global now names a
    // different pool than the one just tried.
    for (;;) {
        py::object pool = global("executor");
        try {
            return pool.attr("submit")(fn, *args);
        } catch (py::error_already_set &e) {
            // A shut-down pool refuses with RuntimeError; only a pool that
            // has been replaced meanwhile is worth another try.
            if (!e.matches(PyExc_RuntimeError) || global("executor").is(pool)) throw;
        }
    }
}

// The compare-exchange loop reserves n places only if the count before adding is below the bound,
// so a batch can carry the count past it. With bound 8, waiting 7 and n = 3, the batch is admitted
// and the count becomes 10. A failed exchange reloads the count and checks again.
bool JobQueue::admit(long long n, long long bound) {
    long long now = waiting_.load();
    do {
        if (now >= bound) return false;
    } while (!waiting_.compare_exchange_weak(now, now + n));
    return true;
}

void raise_busy(const std::string &detail) {
    py::dict headers;
    // A 503 response tells the client, through Retry-After, how many seconds to wait before
    // retrying.
    headers["Retry-After"] = std::to_string(kRetryAfterSeconds);
    bind::asgi::raise_http(503, detail, headers);
}

py::object JobQueue::submit(py::handle pool, py::handle fn) {
    // The place is given back once, whichever comes first.
    auto held = std::make_shared<std::atomic<bool>>(true);
    auto give_back = [this, held] {
        if (held->exchange(false)) waiting_--;
    };
    py::object task = py::reinterpret_borrow<py::object>(fn);
    // The job gives its place back as soon as a worker starts it, so waiting_ counts jobs that are
    // still queued, not jobs that are running.
    py::cpp_function job([give_back, task]() {
        give_back();
        return task();
    });
    // If submit itself raises, the place is given back here. The shared held flag makes sure only
    // one of the two paths decrements waiting_.
    try {
        return pool.is_none() ? submit_job(job, py::tuple()) : pool.attr("submit")(job);
    } catch (...) {
        give_back();
        throw;
    }
}

namespace {
// One process-wide counter shared by every recognition request.
JobQueue recognitions;
}  // namespace

void admit_recognitions(long long n, py::handle threads) {
    long long workers = 1;
    // A threads value that is not an int counts as one worker. An overflowing int makes
    // PyLong_AsLongLong return -1 with an error set; max turns that into 1, and the line below
    // clears the error.
    if (PyLong_Check(threads.ptr())) workers = std::max(1LL, PyLong_AsLongLong(threads.ptr()));
    if (PyErr_Occurred()) PyErr_Clear();
    const long long bound = kWaitingPerWorker * workers;
    if (!recognitions.admit(n, bound))
        raise_busy("Server busy: " + std::to_string(recognitions.waiting()) +
                   " recognitions are waiting for a worker (at most " +
                   std::to_string(kWaitingPerWorker) + " per worker); retry later");
}

// When the mapping has no threads key, the worker count defaults to 4.
py::object configured_workers(py::handle server) { return get_or(server, "threads", py::int_(4)); }

// A None pool makes submit use the module's executor global through submit_job.
py::object submit_recognition(py::handle fn) { return recognitions.submit(py::none(), fn); }

// ------------------------------------------------------------ registration

void register_state(py::module_ &m) {
    // Takes a reference that is never released, so the module outlives every borrow made from
    // g_module.
    g_module = m.inc_ref();

    py::class_<ServerState> cls(m, "ServerState", "The state shared by the whole server process.");
    cls.def(py::init<>());
    // Each field becomes a property whose getter returns the stored object and whose setter stores
    // any Python object without checking it.
    auto field = [&](const char *name, py::object ServerState::*member) {
        cls.def_property(
            name, [member](const ServerState &s) { return s.*member; },
            [member](ServerState &s, py::object v) { s.*member = std::move(v); });
    };
    field("detector", &ServerState::detector);
    field("ocr", &ServerState::ocr);
    // The setter accepts only a dict; pybind11 raises TypeError for anything else.
    cls.def_property(
        "ocr_cache", [](const ServerState &s) { return s.ocr_cache; },
        [](ServerState &s, py::dict v) { s.ocr_cache = std::move(v); });
    field("default_region", &ServerState::default_region);
    field("mmc", &ServerState::mmc);
    field("mmc_backend", &ServerState::mmc_backend);
    cls.def_property(
        "mmc_quota_exhausted", [](ServerState &s) { return s.quota_exhausted(); },
        [](ServerState &s, py::object v) { s.set_quota_exhausted(v.cast<bool>()); },
        "True while the cloud service's daily quota is spent; clears on the next local day.");
    cls.def_property(
        "_mmc_quota_day", [](const ServerState &s) { return s.quota_day(); },
        [](ServerState &s, const std::string &day) { s.set_quota_day(day); });
    field("mmc_calls_today", &ServerState::mmc_calls_today);
    field("mmc_daily_limit", &ServerState::mmc_daily_limit);
    field("mmc_usage_url", &ServerState::mmc_usage_url);
    field("mmc_user_id", &ServerState::mmc_user_id);
    field("mmc_signature", &ServerState::mmc_signature);
    cls.def_property(
        "start_time", [](const ServerState &s) { return s.start_time; },
        [](ServerState &s, double v) { s.start_time = v; });
    // The counters are atomic, so their properties load and store without the GIL protecting the
    // value.
    auto counter = [&](const char *name, std::atomic<long long> ServerState::*member) {
        cls.def_property(
            name, [member](const ServerState &s) { return (s.*member).load(); },
            [member](ServerState &s, long long v) { (s.*member).store(v); });
    };
    counter("request_count", &ServerState::request_count);
    counter("error_count", &ServerState::error_count);
    field("config", &ServerState::config);
    field("db", &ServerState::db);
    // Read-only, so the deque itself can be mutated from Python but never replaced.
    cls.def_property_readonly("log_queue", [](const ServerState &s) { return s.log_queue; });
    field("results_dir", &ServerState::results_dir);
    field("storage_error", &ServerState::storage_error);

    // No constructor is bound, so Python code cannot create an _EventQueue directly; _subscribe is
    // the way one is made.
    py::class_<EventQueue, std::shared_ptr<EventQueue>>(
        m, "_EventQueue", "One event-stream client's queue: 100 events, the oldest dropped.")
        .def("append", [](EventQueue &q, py::object event) { q.append(std::move(event)); },
             py::arg("event"))
        .def("get", &EventQueue::get, py::arg("timeout") = 0.5)
        .def("__len__", &EventQueue::size)
        .def_property_readonly("maxlen", [](const EventQueue &) { return EventQueue::kCapacity; })
        .def_property_readonly("dropped", &EventQueue::dropped);

    // The globals, created once at import.
    py::object version = py::str("unknown");
    // If the version module cannot be imported or lacks __version__, the version stays "unknown".
    auto missing = ov::bind::catch_ordinary([&] {
        version = py::module_::import("orvane_anpr._version").attr("__version__");
    });
    (void)missing;
    m.attr("_pkg_version") = version;
#ifdef _WIN32
    // On Windows, switches both standard streams to UTF-8 with backslashreplace wherever
    // reconfigure is available; failures are ignored.
    for (const char *name : {"stdout", "stderr"}) {
        (void)ov::bind::catch_ordinary([&] {
            py::object stream = py::module_::import("sys").attr(name);
            if (!stream.is_none() && py::hasattr(stream, "reconfigure"))
                stream.attr("reconfigure")(py::arg("encoding") = "utf-8",
                                           py::arg("errors") = "backslashreplace");
        });
    }
#endif
    // These imports are not guarded, so a failure here fails the registration itself.
    py::module_ config = py::module_::import("orvane_anpr.orvane_anpr_server_config");
    m.attr("load_config") = config.attr("load_config");
    m.attr("get_config_dir") = config.attr("get_config_dir");
    m.attr("ANPRDatabase") = py::module_::import("orvane_anpr.orvane_anpr_server_db").attr("ANPRDatabase");

    // The instance is created through the bound class, g_state is pointed at its C++ object, and
    // its reference is then released on purpose so it is never destroyed.
    py::object instance = cls();
    g_state = &instance.cast<ServerState &>();
    m.attr("state") = instance;
    instance.release();  // the state lives as long as the process
    m.attr("executor") = py::none();
    m.attr("health_monitor") = py::none();
    m.attr("_sse_subscribers") = py::list();
    m.attr("_ocr_cache_lock") = py::module_::import("threading").attr("Lock")();
    m.attr("_mcp_session_mgr") = py::none();
    m.attr("_mcp_ctx") = py::none();
    m.attr("_MAX_SSE_SUBSCRIBERS") = kMaxSubscribers;

    // The Python-facing add_log takes any message and level objects and converts them with str().
    m.def("add_log", py::overload_cast<py::handle, py::handle>(&add_log), py::arg("message"),
          py::arg("level") = "info",
          "Logs to the ring of the last 500 entries, the console and every event-stream client.");
    m.def("_fire_watchlist_alert", &fire_watchlist_alert, py::arg("hit"), py::arg("detection_id"));
    m.def(
        "_subscribe",
        []() {
            // The null result from subscribe, returned at the subscriber limit, is turned into a
            // RuntimeError for Python callers.
            auto q = subscribe();
            if (!q) ov::bind::raise(PyExc_RuntimeError, "Too many event-stream clients");
            return q;
        },
        "A new event queue registered in _sse_subscribers.");
    m.def("_unsubscribe", &unsubscribe, py::arg("queue"));
}

}  // namespace ov::server

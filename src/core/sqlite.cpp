/*
 * Wraps the SQLite C API in owning types that throw Error, which carries the primary code, the
 * extended code and SQLite's message. A Connection owns the database handle and a Busy record
 * registered as SQLite's busy handler, so lock waits sleep in short growing steps bounded by the
 * per-wait timeout and by any deadline given through set_deadline. Statements prepare against a
 * Connection and report failures through it. query and run are built on them, and Transaction
 * pairs BEGIN with COMMIT, rolling back on destruction. writer_turn adds a process-wide timed
 * mutex per key that writers take before reaching SQLite.
 */
#include "core/sqlite.hpp"

#include <sqlite3.h>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

namespace ov::sqlite {

namespace {

[[noreturn]] void fail_db(sqlite3 *db, int rc) {
    const char *msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    int ext = db ? sqlite3_extended_errcode(db) : rc;
    // rc & 0xff reduces an extended code to its primary one: SQLITE_BUSY_SNAPSHOT (517) becomes 5,
    // SQLITE_BUSY.
    throw Error(rc & 0xff, ext, msg ? msg : "unknown error");
}

// Sleep steps of a lock wait, in milliseconds; 25 after the table ends.
int step_ms(int attempt) {
    static constexpr int steps[] = {1, 1, 2, 2, 5, 5, 10, 10, 20};
    // The table sums to 56 ms over the first nine attempts; every attempt after that sleeps 25 ms.
    return attempt < int(std::size(steps)) ? steps[attempt] : 25;
}

// Sleeps step_ms(attempt) or until `limit`; false when `limit` has passed.
bool sleep_step(int attempt, Clock::time_point limit) {
    auto now = Clock::now();
    // Returning false without sleeping lets the busy handler give up at once.
    if (now >= limit) return false;
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(limit - now);
    // The last sleep is cut to what remains: attempt 8 (20 ms) with 7 ms left sleeps 7 ms.
    std::this_thread::sleep_for(std::min<std::chrono::microseconds>(
        std::chrono::milliseconds(step_ms(attempt)), left));
    return true;
}

}  // namespace

void pause_before_retry(int attempt, Clock::time_point deadline) {
    // For retry loops outside SQLite's busy handler; whether the deadline has passed is not
    // reported to the caller.
    sleep_step(attempt, deadline);
}

// Waits for a lock with short, growing sleeps until the timeout of this wait
// or the connection's deadline, whichever comes first.
struct Connection::Busy {
    int timeout_ms;
    Clock::time_point start;
    Clock::time_point deadline = Clock::time_point::max();

    static int handler(void *self, int count) {
        auto *b = static_cast<Busy *>(self);
        // SQLite passes count 0 on the first call of each new lock wait, so timeout_ms is measured
        // from the start of each wait.
        if (count == 0) b->start = Clock::now();
        auto limit = std::min(b->start + std::chrono::milliseconds(b->timeout_ms), b->deadline);
        // Example: a 5000 ms timeout with the deadline 2 s away ends the wait after about 2 s.
        // Returning 0 makes SQLite give up with SQLITE_BUSY.
        return sleep_step(count, limit) ? 1 : 0;
    }
};

// Busy lives on the heap, so the pointer handed to sqlite3_busy_handler stays valid when the
// Connection is moved.
Connection::Connection(const std::string &path, const OpenOptions &options)
    : busy_(std::make_unique<Busy>()) {
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
    if (options.create) flags |= SQLITE_OPEN_CREATE;
#ifndef _WIN32
    // O_EXCL leaves an existing file and its mode untouched, and a failed open is ignored so that
    // sqlite3_open_v2 reports the real error.
    if (options.create && options.create_mode >= 0) {
        // Made here with its final mode: SQLite gives its -wal and -shm files the same.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                        mode_t(options.create_mode));
        if (fd >= 0) ::close(fd);
    }
#endif
    int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
    if (rc != SQLITE_OK) {
        // A handle may exist even though opening failed, so its message and code are copied out
        // before sqlite3_close_v2 releases it.
        std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        int ext = db_ ? sqlite3_extended_errcode(db_) : rc;
        sqlite3_close_v2(db_);
        db_ = nullptr;
        throw Error(rc & 0xff, ext, msg);
    }
    // With extended codes on, rc carries the detail, which is why every throw masks it for the
    // primary code.
    sqlite3_extended_result_codes(db_, 1);
    busy_->timeout_ms = options.busy_timeout_ms;
    sqlite3_busy_handler(db_, &Busy::handler, busy_.get());
}

Connection::~Connection() {
    if (db_) sqlite3_close_v2(db_);
}

Connection::Connection(Connection &&other) noexcept
    : db_(other.db_), busy_(std::move(other.busy_)) {
    other.db_ = nullptr;
}

Connection &Connection::operator=(Connection &&other) noexcept {
    if (this != &other) {
        // The old handle is closed first; the adopted Busy is the one the adopted handle is
        // already registered with.
        if (db_) sqlite3_close_v2(db_);
        db_ = other.db_;
        busy_ = std::move(other.busy_);
        other.db_ = nullptr;
    }
    return *this;
}

void Connection::fail(int rc) const { fail_db(db_, rc); }

void Connection::exec(const std::string &sql) {
    char *err = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        std::string msg = err ? err : sqlite3_errmsg(db_);
        // err is allocated by SQLite and must be released with sqlite3_free, which happens only
        // after it has been copied into msg.
        sqlite3_free(err);
        throw Error(rc & 0xff, sqlite3_extended_errcode(db_), msg);
    }
}

Rows Connection::query(std::string_view sql, const std::vector<Value> &params) {
    Statement st(*this, sql);
    st.bind_all(params);
    Rows out;
    // Column names are read once, before stepping; any failing step throws, and the Statement
    // destructor finalises.
    int n = st.column_count();
    out.columns.reserve(n);
    for (int i = 0; i < n; ++i) out.columns.push_back(st.column_name(i));
    while (st.step()) {
        std::vector<Value> row;
        row.reserve(n);
        for (int i = 0; i < n; ++i) row.push_back(st.column(i));
        out.rows.push_back(std::move(row));
    }
    return out;
}

std::int64_t Connection::run(std::string_view sql, const std::vector<Value> &params) {
    Statement st(*this, sql);
    st.bind_all(params);
    // Steps to completion and discards any rows, so a statement that returns rows still runs
    // fully.
    while (st.step()) {
    }
    return sqlite3_changes64(db_);
}

// Bounds all later lock waits until it is changed; the default of time_point::max leaves only the
// per-wait timeout.
void Connection::set_deadline(Clock::time_point deadline) { busy_->deadline = deadline; }

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

Statement::Statement(Connection &conn, std::string_view sql) : conn_(conn) {
    // The explicit length means sql need not be NUL-terminated; only the first statement in it is
    // compiled.
    int rc = sqlite3_prepare_v2(conn.handle(), sql.data(), int(sql.size()), &stmt_, nullptr);
    if (rc != SQLITE_OK) conn.fail(rc);
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

void Statement::bind(int index, const Value &value) {
    // SQLITE_TRANSIENT makes SQLite copy text and blobs, so value need not outlive the statement.
    int rc = std::visit(
        [&](const auto &v) -> int {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::nullptr_t>)
                return sqlite3_bind_null(stmt_, index);
            else if constexpr (std::is_same_v<T, std::int64_t>)
                return sqlite3_bind_int64(stmt_, index, v);
            else if constexpr (std::is_same_v<T, double>)
                return sqlite3_bind_double(stmt_, index, v);
            else if constexpr (std::is_same_v<T, std::string>)
                return sqlite3_bind_text64(stmt_, index, v.data(), v.size(), SQLITE_TRANSIENT,
                                           SQLITE_UTF8);
            else
                return sqlite3_bind_blob64(stmt_, index, v.bytes.data(), v.bytes.size(),
                                           SQLITE_TRANSIENT);
        },
        value);
    if (rc != SQLITE_OK) conn_.fail(rc);
}

void Statement::bind_all(const std::vector<Value> &values) {
    int expected = sqlite3_bind_parameter_count(stmt_);
    // Example: "SELECT ?, ?" with one value throws SQLITE_RANGE, reporting 2 used and 1 supplied;
    // parameters are 1-based, hence i + 1.
    if (int(values.size()) != expected)
        throw Error(SQLITE_RANGE, SQLITE_RANGE,
                    "Incorrect number of bindings supplied. The current statement uses " +
                        std::to_string(expected) + ", and there are " +
                        std::to_string(values.size()) + " supplied.");
    for (size_t i = 0; i < values.size(); ++i) bind(int(i) + 1, values[i]);
}

bool Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    conn_.fail(rc);
}

void Statement::reset() {
    sqlite3_reset(stmt_);
    // Cleared bindings return to NULL, so no value carries over into the next execution.
    sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::string Statement::column_name(int i) const {
    const char *name = sqlite3_column_name(stmt_, i);
    return name ? name : "";
}

Value Statement::column(int i) const {
    switch (sqlite3_column_type(stmt_, i)) {
    case SQLITE_INTEGER:
        return std::int64_t(sqlite3_column_int64(stmt_, i));
    case SQLITE_FLOAT:
        return sqlite3_column_double(stmt_, i);
    case SQLITE_TEXT: {
        auto *p = reinterpret_cast<const char *>(sqlite3_column_text(stmt_, i));
        return std::string(p, size_t(sqlite3_column_bytes(stmt_, i)));
    }
    case SQLITE_BLOB: {
        auto *p = static_cast<const char *>(sqlite3_column_blob(stmt_, i));
        int n = sqlite3_column_bytes(stmt_, i);
        // A zero-length blob comes back as a null pointer, hence the empty-string case.
        return Blob{p ? std::string(p, size_t(n)) : std::string()};
    }
    default:
        return nullptr;
    }
}

Transaction::Transaction(Connection &conn, Mode mode) : conn_(conn) {
    // A plain BEGIN is deferred; IMMEDIATE and EXCLUSIVE take their locks at once, so busy waits
    // happen here rather than later in the transaction.
    conn_.exec(mode == Mode::immediate   ? "BEGIN IMMEDIATE"
               : mode == Mode::exclusive ? "BEGIN EXCLUSIVE"
                                         : "BEGIN");
    open_ = true;
}

Transaction::~Transaction() {
    // The check skips ROLLBACK when SQLite has already ended the transaction; its result is
    // ignored because a destructor must not throw.
    if (open_ && conn_.in_transaction())
        sqlite3_exec(conn_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::commit() {
    conn_.exec("COMMIT");
    // If COMMIT throws, open_ stays true and the destructor rolls back.
    open_ = false;
}

Error busy_error() { return Error(SQLITE_BUSY, SQLITE_BUSY, sqlite3_errstr(SQLITE_BUSY)); }

std::unique_lock<std::timed_mutex> writer_turn(const std::string &key,
                                               Clock::time_point deadline) {
    static std::mutex table_mutex;
    // Entries are never removed, so the mutex pointer stays valid after table_mutex is released.
    // The wait itself happens outside table_mutex, so other keys are not held up.
    static std::map<std::string, std::unique_ptr<std::timed_mutex>> table;
    std::timed_mutex *m;
    {
        std::lock_guard<std::mutex> g(table_mutex);
        auto &slot = table[key];
        if (!slot) slot = std::make_unique<std::timed_mutex>();
        m = slot.get();
    }
    std::unique_lock<std::timed_mutex> turn(*m, std::defer_lock);
    // Throws the same SQLITE_BUSY error a lock wait in SQLite would, so callers can handle both
    // alike.
    if (!turn.try_lock_until(deadline)) throw busy_error();
    return turn;
}

bool is_duplicate_column(const Error &e) {
    return e.code() == SQLITE_ERROR &&
           std::string_view(e.what()).rfind("duplicate column name", 0) == 0;
}

}  // namespace ov::sqlite

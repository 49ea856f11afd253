// A small SQLite wrapper: connections, statements, rows, transactions.
// No Python here; callers release the GIL around everything in this file.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace ov::sqlite {

// An SQLite failure: primary and extended result code plus the library's message.
class Error : public std::runtime_error {
public:
    Error(int code, int extended_code, const std::string &message)
        : std::runtime_error(message), code_(code), extended_(extended_code) {}
    int code() const noexcept { return code_; }
    int extended_code() const noexcept { return extended_; }

private:
    int code_;
    int extended_;
};

// Bytes of a BLOB value (kept apart from TEXT, which is UTF-8 in std::string).
struct Blob {
    std::string bytes;
};

using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string, Blob>;

using Clock = std::chrono::steady_clock;

struct Rows {
    std::vector<std::string> columns;
    std::vector<std::vector<Value>> rows;
};

struct OpenOptions {
    int busy_timeout_ms = 5000;  // how long to wait for another connection's lock
    bool create = true;          // create the file when it is missing
    int create_mode = -1;        // permission bits of a file created here; -1: SQLite's own
};

class Connection {
public:
    explicit Connection(const std::string &path, const OpenOptions &options = {});
    ~Connection();
    Connection(Connection &&other) noexcept;
    Connection &operator=(Connection &&other) noexcept;
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    // Runs one or more statements that return nothing of interest.
    void exec(const std::string &sql);
    // Runs one statement and collects every row.
    Rows query(std::string_view sql, const std::vector<Value> &params = {});
    // Runs one statement for its effect; returns the number of rows it changed.
    std::int64_t run(std::string_view sql, const std::vector<Value> &params = {});

    // No lock wait of this connection lasts past `deadline`, however many
    // waits it meets (the per-wait timeout still applies as well).
    void set_deadline(Clock::time_point deadline);

    std::int64_t last_insert_rowid() const;
    bool in_transaction() const;
    sqlite3 *handle() const noexcept { return db_; }

    // Throws Error for result code rc with this connection's message.
    [[noreturn]] void fail(int rc) const;

private:
    struct Busy;
    sqlite3 *db_ = nullptr;
    std::unique_ptr<Busy> busy_;
};

class Statement {
public:
    Statement(Connection &conn, std::string_view sql);
    ~Statement();
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    void bind(int index, const Value &value);  // index counts from 1
    void bind_all(const std::vector<Value> &values);
    bool step();  // true while a row is available
    void reset();

    int column_count() const;
    std::string column_name(int i) const;
    Value column(int i) const;

private:
    Connection &conn_;
    sqlite3_stmt *stmt_ = nullptr;
};

// A transaction that rolls back on destruction unless committed.
class Transaction {
public:
    enum class Mode { deferred, immediate, exclusive };
    explicit Transaction(Connection &conn, Mode mode = Mode::immediate);
    ~Transaction();
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;
    void commit();

private:
    Connection &conn_;
    bool open_ = false;
};

// SQLite's own "database is locked" failure.
Error busy_error();

// Writers of one process take turns per database file here, so that they
// queue instead of polling SQLite's file lock against each other. `key` names
// the file (its canonical path). Waiting for the turn ends at `deadline` with
// busy_error(), so that the time in the queue counts against the same wait as
// the lock itself.
std::unique_lock<std::timed_mutex> writer_turn(const std::string &key,
                                               Clock::time_point deadline);

// Sleeps a little before retry number `attempt` (growing steps), never past `deadline`.
void pause_before_retry(int attempt, Clock::time_point deadline);

// Runs fn() again after short sleeps while it fails with SQLITE_BUSY, until
// `deadline`. For the few statements SQLite refuses at once instead of calling
// the busy handler (a journal-mode change that meets another writer).
template <class Fn>
auto retry_while_busy(Clock::time_point deadline, Fn &&fn) {
    for (int attempt = 0;; ++attempt) {
        try {
            return fn();
        } catch (const Error &e) {
            if (e.code() != 5 /* SQLITE_BUSY */ || Clock::now() >= deadline) throw;
        }
        pause_before_retry(attempt, deadline);
    }
}

// True when e is SQLite's refusal to add a column that already exists.
bool is_duplicate_column(const Error &e);

}  // namespace ov::sqlite

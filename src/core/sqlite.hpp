// A small SQLite wrapper: connections, statements, rows, transactions.
// No Python here; callers release the GIL around everything in this file.
#pragma once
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

struct Rows {
    std::vector<std::string> columns;
    std::vector<std::vector<Value>> rows;
};

struct OpenOptions {
    int busy_timeout_ms = 5000;  // how long to wait for another connection's lock
    bool create = true;          // create the file when it is missing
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

// Writers of one process take turns per database file here, so that they
// queue in order instead of polling SQLite's file lock against each other.
// `key` names the file (its canonical path).
std::unique_lock<std::mutex> writer_turn(const std::string &key);

// True when e is SQLite's refusal to add a column that already exists.
bool is_duplicate_column(const Error &e);

}  // namespace ov::sqlite

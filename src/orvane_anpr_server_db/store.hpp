// The history file without Python: schema, statements, reads and writes.
// Everything here runs with the GIL released.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/sqlite.hpp"

namespace ov::history {

using ov::sqlite::Rows;
using ov::sqlite::Value;

// One history file: the path SQLite opens and the key of its writer turn.
struct Store {
    std::string path;
    std::string key;
};

// Creates the tables and indexes and adds the columns older files lack.
void init_schema(const Store &store);

// While a file is held, one idle connection stays open on it: with write-ahead
// logging that keeps the log and its shared index alive between calls, so a
// call does not pay for rebuilding the index and checkpointing on every close.
// The held connection runs no statement of the operations. Counted per file.
void hold(const Store &store);
void release(const Store &store);

// A query on a connection of its own, outside any transaction.
Rows read(const Store &store, const std::string &sql, const std::vector<Value> &params = {});

struct WriteResult {
    std::int64_t changes = 0;
    std::int64_t last_id = 0;
};

// How long a call waits for the file's write lock, counted from its start:
// the queue of this process's writers and SQLite's lock wait together.
inline constexpr std::chrono::seconds kLockWait{5};

// A connection to the file with the history's settings. Only the schema
// set-up creates a missing file (readable by its owner only): an operation
// finding it gone fails instead of making an empty file without tables.
ov::sqlite::Connection open(const Store &store, bool create = false);

// Called in a catch block of an ov::sqlite::Error: rethrows it, with the
// file's path added when the failure is one of opening the file (it cannot be
// opened, it is not a database) or the file is damaged.
[[noreturn]] void rethrow_naming_file(const Store &store);

// When a commit reaches the disk. `full`: before it returns. `later`: with
// the next full commit (the log is written in order), so a power loss in
// between may lose it but never damages the file or an earlier commit.
enum class Sync { full, later };

// Runs body(connection) in a write transaction of its own (the writer's turn
// taken, the write lock taken at the start), committed before return. The
// turn and the lock are waited for kLockWait at most, together.
template <class Body>
auto write_with(const Store &store, Body &&body, Sync sync = Sync::full) {
    auto deadline = ov::sqlite::Clock::now() + kLockWait;
    auto turn = ov::sqlite::writer_turn(store.key, deadline);
    try {
        ov::sqlite::Connection c = open(store);
        c.set_deadline(deadline);
        if (sync == Sync::later) c.exec("PRAGMA synchronous=NORMAL");
        ov::sqlite::Transaction t(c);
        auto result = body(c);
        t.commit();
        return result;
    } catch (const ov::sqlite::Error &) {
        rethrow_naming_file(store);
    }
}

// One statement in a write transaction of its own, committed before return.
WriteResult write(const Store &store, const std::string &sql,
                  const std::vector<Value> &params = {}, Sync sync = Sync::full);

// Filters of the plate search; empty text and nullopt switch a filter off.
// Text filters are plain text, matched as substrings of the parsed values
// (ASCII letters in any case; `%` and `_` stand for themselves).
struct SearchFilters {
    std::string query;  // found in one of the row's plate texts
    std::string date_from, date_to;  // a bare date as date_to takes in its whole day
    std::optional<double> min_confidence;
    // (key of a plate's vehicle attributes, value) for each attribute set;
    // all of them must hold for one and the same plate
    std::vector<std::pair<std::string, std::string>> attributes;
    std::int64_t limit = 100, offset = 0;
};

struct Query {
    std::string sql;
    std::vector<Value> params;
};

Query build_search(const SearchFilters &f);

// `%`, `_` and the escape character itself matched literally by LIKE ... ESCAPE '\'.
std::string like_literal(const std::string &text);

// The date after a bare date "YYYY-MM-DD" in the same form; nullopt for
// anything else (a time of day, another form, a date that does not exist).
std::optional<std::string> day_after(std::string_view date);

// Largest number of a JSON array of numbers (NaN elements skipped);
// nullopt for anything else or an array without a comparable number.
std::optional<double> max_of_number_array(std::string_view text);

}  // namespace ov::history

#include "bind/pch.hpp"
#include "orvane_anpr_server_db/store.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <cmath>

namespace ov::history {

using ov::sqlite::Connection;
using ov::sqlite::Transaction;

namespace {

const char *const kCreateDetections =
    "CREATE TABLE IF NOT EXISTS detections (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    timestamp TEXT NOT NULL,\n"
    "    num_plates INTEGER DEFAULT 0,\n"
    "    plates TEXT,\n"
    "    confidences TEXT,\n"
    "    bboxes TEXT,\n"
    "    processing_time REAL,\n"
    "    detector_time REAL,\n"
    "    ocr_time REAL,\n"
    "    image_path TEXT,\n"
    "    thumbnail_path TEXT,\n"
    "    success INTEGER DEFAULT 1\n"
    ")";

const char *const kCreateWatchlist =
    "CREATE TABLE IF NOT EXISTS watchlist (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    plate TEXT NOT NULL,\n"
    "    label TEXT DEFAULT '',\n"
    "    note TEXT DEFAULT '',\n"
    "    created_at TEXT NOT NULL\n"
    ")";

const char *const kCreateAlerts =
    "CREATE TABLE IF NOT EXISTS alerts (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    timestamp TEXT NOT NULL,\n"
    "    plate TEXT NOT NULL,\n"
    "    watchlist_label TEXT DEFAULT '',\n"
    "    note TEXT DEFAULT '',\n"
    "    detection_id INTEGER,\n"
    "    confidence REAL,\n"
    "    FOREIGN KEY (detection_id) REFERENCES detections(id)\n"
    ")";

// SQL function ov_max_confidence(text): the best confidence of a stored list.
void max_confidence_fn(sqlite3_context *ctx, int, sqlite3_value **argv) {
    if (sqlite3_value_type(argv[0]) != SQLITE_TEXT) {
        sqlite3_result_null(ctx);
        return;
    }
    auto *p = reinterpret_cast<const char *>(sqlite3_value_text(argv[0]));
    auto best = max_of_number_array(std::string_view(p, size_t(sqlite3_value_bytes(argv[0]))));
    if (best)
        sqlite3_result_double(ctx, *best);
    else
        sqlite3_result_null(ctx);
}


void guarded(Connection &c, const std::string &sql) {
    try {
        c.exec(sql);
    } catch (const ov::sqlite::Error &e) {
        if (!ov::sqlite::is_duplicate_column(e)) throw;
    }
}

}  // namespace

void init_schema(const Store &store) try {
    auto deadline = ov::sqlite::Clock::now() + kLockWait;
    auto turn = ov::sqlite::writer_turn(store.key, deadline);
    Connection c = open(store, true);
    c.set_deadline(deadline);
    // Write-ahead logging: readers and the one writer do not block each other.
    // Switching a new file to it is refused at once, not waited for, while
    // another process sets the same file up: that refusal is waited out here.
    ov::sqlite::retry_while_busy(deadline, [&] { return c.query("PRAGMA journal_mode=WAL"); });
    Transaction t(c);
    c.exec(kCreateDetections);
    c.exec("CREATE INDEX IF NOT EXISTS idx_timestamp ON detections(timestamp DESC)");
    for (const char *col : {"mmc_data", "detection_confidences"})
        guarded(c, std::string("ALTER TABLE detections ADD COLUMN ") + col + " TEXT");
    c.exec(kCreateWatchlist);
    guarded(c, "ALTER TABLE watchlist ADD COLUMN note TEXT DEFAULT ''");
    c.exec(kCreateAlerts);
    guarded(c, "ALTER TABLE alerts ADD COLUMN note TEXT DEFAULT ''");
    guarded(c, "ALTER TABLE alerts ADD COLUMN is_read INTEGER DEFAULT 0");
    c.exec("CREATE INDEX IF NOT EXISTS idx_alerts_ts ON alerts(timestamp DESC)");
    t.commit();
} catch (const ov::sqlite::Error &) {
    rethrow_naming_file(store);
}

namespace {

struct Held {
    std::unique_ptr<Connection> conn;
    int users = 0;
};

std::mutex held_mutex;
std::map<std::string, Held> held;

}  // namespace

void hold(const Store &store) {
    {
        std::lock_guard<std::mutex> g(held_mutex);
        if (held[store.key].users++ > 0) return;
    }
    // Opened outside the lock: the first read may wait for another process.
    std::unique_ptr<Connection> c;
    try {
        c = std::make_unique<Connection>(
            store.path, ov::sqlite::OpenOptions{.busy_timeout_ms = 5000, .create = false});
        c->query("SELECT 1 FROM sqlite_master LIMIT 1");  // maps the shared WAL index
    } catch (const ov::sqlite::Error &) {
        return;  // only a shortcut: without it every call still works
    }
    std::lock_guard<std::mutex> g(held_mutex);
    auto it = held.find(store.key);
    // When the file was released meanwhile, c closes after the lock is gone.
    if (it != held.end() && !it->second.conn) it->second.conn = std::move(c);
}

void release(const Store &store) {
    std::unique_ptr<Connection> closing;
    {
        std::lock_guard<std::mutex> g(held_mutex);
        auto it = held.find(store.key);
        if (it == held.end()) return;
        if (--it->second.users > 0) return;
        closing = std::move(it->second.conn);
        held.erase(it);
    }
}

Connection open(const Store &store, bool create) {
    Connection c(store.path, {.busy_timeout_ms = int(std::chrono::milliseconds(kLockWait).count()),
                              .create = create,
                              .create_mode = 0600});
    int rc = sqlite3_create_function_v2(c.handle(), "ov_max_confidence", 1,
                                        SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                        nullptr, &max_confidence_fn, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) c.fail(rc);
    return c;
}

void rethrow_naming_file(const Store &store) {
    try {
        throw;
    } catch (const ov::sqlite::Error &e) {
        switch (e.code()) {
        case SQLITE_CANTOPEN:
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
        case SQLITE_PERM:
        case SQLITE_READONLY:
            throw ov::sqlite::Error(e.code(), e.extended_code(),
                                    std::string(e.what()) + ": '" + store.path + "'");
        default:
            throw;
        }
    }
}

Rows read(const Store &store, const std::string &sql, const std::vector<Value> &params) try {
    Connection c = open(store);
    return c.query(sql, params);
} catch (const ov::sqlite::Error &) {
    rethrow_naming_file(store);
}

WriteResult write(const Store &store, const std::string &sql, const std::vector<Value> &params,
                  Sync sync) {
    return write_with(
        store,
        [&](Connection &c) {
            WriteResult r;
            r.changes = c.run(sql, params);
            r.last_id = c.last_insert_rowid();
            return r;
        },
        sync);
}

std::string like_literal(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        if (ch == '\\' || ch == '%' || ch == '_') out.push_back('\\');
        out.push_back(ch);
    }
    return out;
}

std::optional<std::string> day_after(std::string_view d) {
    auto digits = [&](size_t from, size_t n, int &out) {
        out = 0;
        for (size_t i = from; i < from + n; ++i) {
            if (d[i] < '0' || d[i] > '9') return false;
            out = out * 10 + (d[i] - '0');
        }
        return true;
    };
    int y, m, day;
    if (d.size() != 10 || d[4] != '-' || d[7] != '-' || !digits(0, 4, y) || !digits(5, 2, m) ||
        !digits(8, 2, day))
        return std::nullopt;
    using namespace std::chrono;
    year_month_day ymd{year{y}, month{unsigned(m)}, std::chrono::day{unsigned(day)}};
    if (!ymd.ok()) return std::nullopt;
    year_month_day next{sys_days{ymd} + days{1}};
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", int(next.year()), unsigned(next.month()),
                  unsigned(next.day()));
    return std::string(buf);
}

namespace {

// The JSON array at `path` of a JSON column, or NULL (no elements to walk)
// when the column holds no valid JSON or no array there.
std::string array_in(const std::string &column, const std::string &path) {
    return "CASE WHEN json_valid(" + column + ") THEN CASE json_type(" + column + ", '" + path +
           "') WHEN 'array' THEN " + column + " END END";
}

// Text that JSON writes as it is must stand in the stored JSON text as well:
// for such text a plain LIKE on the column comes first, a cheap test that
// spares most rows the walk through their parsed values.
void prefilter(std::vector<std::string> &conditions, std::vector<Value> &params,
               const std::string &column, const std::string &text, const std::string &pattern) {
    bool verbatim = std::all_of(text.begin(), text.end(), [](char ch) {
        return ch >= 0x20 && ch < 0x7f && ch != '"' && ch != '\\';
    });
    if (!verbatim) return;
    conditions.push_back(column + " LIKE ? ESCAPE '\\'");
    params.push_back(pattern);
}

}  // namespace

Query build_search(const SearchFilters &f) {
    Query q;
    std::vector<std::string> conditions;
    if (!f.query.empty()) {
        std::string pattern = "%" + like_literal(f.query) + "%";
        prefilter(conditions, q.params, "plates", f.query, pattern);
        // One of the stored plate texts holds the query, not the JSON around them.
        conditions.push_back("EXISTS (SELECT 1 FROM json_each(" + array_in("plates", "$") +
                             ") AS plate WHERE plate.type = 'text' AND plate.value LIKE ? "
                             "ESCAPE '\\')");
        q.params.push_back(std::move(pattern));
    }
    if (!f.date_from.empty()) {
        conditions.push_back("timestamp >= ?");
        q.params.push_back(f.date_from);
    }
    if (!f.date_to.empty()) {
        if (auto next = day_after(f.date_to)) {
            // Every time of that day sorts above the bare date: bound by the next one.
            conditions.push_back("timestamp < ?");
            q.params.push_back(*next);
        } else {
            conditions.push_back("timestamp <= ?");
            q.params.push_back(f.date_to);
        }
    }
    if (f.min_confidence) {
        // In the statement, so that LIMIT and OFFSET count only rows that pass.
        conditions.push_back("num_plates > 0");
        conditions.push_back("ov_max_confidence(confidences) >= ?");
        q.params.push_back(*f.min_confidence);
    }
    if (!f.attributes.empty()) {
        for (const auto &[key, value] : f.attributes)
            prefilter(conditions, q.params, "mmc_data", value, "%" + like_literal(value) + "%");
        // Every attribute filter holds for one and the same plate's attributes.
        std::string c = "EXISTS (SELECT 1 FROM json_each(" +
                        array_in("mmc_data", "$.per_plate") +
                        ", '$.per_plate') AS vehicle WHERE vehicle.type = 'object'";
        for (const auto &[key, value] : f.attributes) {
            c += " AND json_extract(vehicle.value, ?) LIKE ? ESCAPE '\\'";
            q.params.push_back("$.\"" + key + "\"");
            q.params.push_back("%" + like_literal(value) + "%");
        }
        conditions.push_back(c + ")");
    }
    // SQLite's LIKE ends a pattern at a NUL character, so "%\0%" would match
    // every row; no plate or attribute holds one: such a filter matches nothing.
    bool nul = f.query.find('\0') != std::string::npos;
    for (const auto &[key, value] : f.attributes) nul = nul || value.find('\0') != std::string::npos;
    if (nul) conditions.push_back("0");
    q.sql = "SELECT * FROM detections";
    for (size_t i = 0; i < conditions.size(); ++i)
        q.sql += (i == 0 ? " WHERE " : " AND ") + conditions[i];
    q.sql += " ORDER BY timestamp DESC LIMIT ? OFFSET ?";
    q.params.push_back(f.limit);
    q.params.push_back(f.offset);
    return q;
}

std::optional<double> max_of_number_array(std::string_view s) {
    size_t i = 0;
    auto skip_ws = [&] {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
    };
    skip_ws();
    if (i >= s.size() || s[i] != '[') return std::nullopt;
    ++i;
    std::optional<double> best;
    skip_ws();
    if (i < s.size() && s[i] == ']') return std::nullopt;
    while (true) {
        skip_ws();
        size_t start = i;
        while (i < s.size() && s[i] != ',' && s[i] != ']' && s[i] != ' ' && s[i] != '\t' &&
               s[i] != '\n' && s[i] != '\r')
            ++i;
        std::string_view tok = s.substr(start, i - start);
        double v;
        if (tok == "NaN") {
            v = std::nan("");
        } else if (tok == "Infinity") {
            v = HUGE_VAL;
        } else if (tok == "-Infinity") {
            v = -HUGE_VAL;
        } else {
            if (tok.empty() || !(tok[0] == '-' || (tok[0] >= '0' && tok[0] <= '9')))
                return std::nullopt;
            auto [end, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), v);
            if (end != tok.data() + tok.size()) return std::nullopt;
            if (ec == std::errc::result_out_of_range) {
                // from_chars leaves v unset here: huge magnitudes, or tiny ones.
                size_t e = tok.find_first_of("eE");
                bool tiny = e != std::string_view::npos && e + 1 < tok.size() && tok[e + 1] == '-';
                v = tiny ? 0.0 : (tok[0] == '-' ? -HUGE_VAL : HUGE_VAL);
            } else if (ec != std::errc()) {
                return std::nullopt;
            }
        }
        if (!std::isnan(v) && (!best || v > *best)) best = v;
        skip_ws();
        if (i >= s.size()) return std::nullopt;
        if (s[i] == ']') break;
        if (s[i] != ',') return std::nullopt;
        ++i;
    }
    ++i;
    skip_ws();
    if (i != s.size()) return std::nullopt;
    return best;
}

}  // namespace ov::history

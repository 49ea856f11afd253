#include "orvane_anpr_server_app/routes_records.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <shared_mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bind/asgi/stream.hpp"
#include "bind/asgi/threads.hpp"
#include "bind/errors.hpp"
#include "bind/finite_json.hpp"
#include "bind/masked.hpp"
#include "orvane_anpr_server_app/pictures.hpp"
#include "orvane_anpr_server_app/state.hpp"
#include "bind/py_once.hpp"
#include "core/atomic_file.hpp"

namespace ov::server {
namespace {

namespace asgi = bind::asgi;
using asgi::kwarg;
using asgi::raise_http;

constexpr const char *kNoDatabase = "Database not initialized";
constexpr const char *kLinkPrefix = "/api/images/";

// --------------------------------------------------------------- helpers

struct Py {
    py::object round, json_loads, json_dumps, fsencode, json_response, response,
        streaming_response;
};

const Py &lib() {
    static const Py *p = [] {
        auto *x = new Py();  // kept for the life of the process
        py::module_ json = py::module_::import("json");
        x->round = py::module_::import("builtins").attr("round");
        x->json_loads = json.attr("loads");
        x->json_dumps = json.attr("dumps");
        x->fsencode = py::module_::import("os").attr("fsencode");
        py::module_ responses = py::module_::import("starlette.responses");
        x->json_response = responses.attr("JSONResponse");
        x->response = responses.attr("Response");
        x->streaming_response = responses.attr("StreamingResponse");
        return x;
    }();
    return *p;
}

py::object round_to(py::handle v, int digits) { return lib().round(v, digits); }

double wall_clock() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// mapping.get(key, dflt), without the method call for a dict.
py::object field(py::handle mapping, const char *key, py::object dflt) {
    if (!PyDict_Check(mapping.ptr())) return get_or(mapping, key, std::move(dflt));
    PyObject *v = PyDict_GetItemString(mapping.ptr(), key);
    return v ? py::reinterpret_borrow<py::object>(v) : dflt;
}

// The history database, or None.
py::object database() { return state().db; }

// An integer query value clamped to [lo, hi] (values beyond 64 bits too).
long long clamped(py::handle v, long long lo, long long hi) {
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow > 0) n = hi;
    if (overflow < 0) n = lo;
    return n < lo ? lo : (n > hi ? hi : n);
}

// An id that fits the history's 64-bit ids, or nullopt.
std::optional<long long> row_id(py::handle v) {
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow) return std::nullopt;
    return n;
}

// A large JSON answer rendered here, on the handler's thread, not by the
// framework on the event loop. The text is the one FastAPI would send, with
// the numbers JSON has no form for (a stored row may hold them) as null.
py::object json_answer(py::handle content) {
    return lib().json_response(bind::finite_json(content));
}

// json.loads of stored text; a null object when it does not parse.
py::object parsed(py::handle text) {
    try {
        return lib().json_loads(text);
    } catch (py::error_already_set &e) {
        bind::pass_through_fatal(e);
        return py::object();
    }
}

// A stored list column: the list itself, or the list its JSON text holds;
// anything else is an empty list.
py::list list_of(py::handle v) {
    if (PyList_Check(v.ptr())) return py::reinterpret_borrow<py::list>(v);
    if (PyUnicode_Check(v.ptr())) {
        py::object p = parsed(v);
        if (p && PyList_Check(p.ptr())) return py::reinterpret_borrow<py::list>(p);
    }
    return py::list();
}

// A stored mapping column (the vehicle data), likewise.
py::dict dict_of(py::handle v) {
    if (PyDict_Check(v.ptr())) return py::reinterpret_borrow<py::dict>(v);
    if (PyUnicode_Check(v.ptr())) {
        py::object p = parsed(v);
        if (p && PyDict_Check(p.ptr())) return py::reinterpret_borrow<py::dict>(p);
    }
    return py::dict();
}

// The per-plate vehicle entries of a record's vehicle data.
py::list vehicles_of(py::handle record) {
    py::dict mmc = dict_of(field(record, "mmc_data", py::none()));
    return list_of(field(mmc, "per_plate", py::none()));
}

py::object at_or(const py::list &items, size_t i, py::object dflt) {
    return i < items.size() ? py::reinterpret_borrow<py::object>(items[i]) : dflt;
}

// ---------------------------------------------------------- saved images

// <id>_full.jpg, <id>_thumb.jpg or <id>_crop_<n>.jpg, numbers in plain
// decimal: the names the recognition road gives the pictures it saves.
bool saved_image_name(std::string_view name) {
    auto number = [&](size_t &i) {
        size_t start = i;
        while (i < name.size() && name[i] >= '0' && name[i] <= '9') ++i;
        size_t n = i - start;
        return n > 0 && n <= 19 && !(n > 1 && name[start] == '0');
    };
    size_t i = 0;
    if (!number(i)) return false;
    std::string_view rest = name.substr(i);
    if (rest == "_full.jpg" || rest == "_thumb.jpg") return true;
    constexpr std::string_view crop = "_crop_";
    if (rest.substr(0, crop.size()) != crop) return false;
    i += crop.size();
    if (!number(i)) return false;
    return name.substr(i) == ".jpg";
}

// The images folder as a file-system path, or nullopt while the server has
// no results directory.
std::optional<std::string> images_dir() {
    py::object dir = state().results_dir;
    if (dir.is_none() || !truthy(dir)) return std::nullopt;
    return lib().fsencode(dir).cast<std::string>() + "/images";
}

// A regular file of that name directly in the folder (a link is not one).
bool saved_file_exists(const std::string &dir, const std::string &name) {
    struct stat st{};
    return ::lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The bytes of a saved picture; nullopt unless `name` is a regular file in
// the folder itself. Opened without following a link and without waiting on
// a pipe, then tested on the open file, so nothing can be swapped in between.
std::optional<std::string> read_saved_image(const std::string &dir, const std::string &name) {
    int fd = ::open((dir + "/" + name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> out;
    struct stat st{};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        out = ov::files::read_rest(fd, static_cast<size_t>(st.st_size));
    ::close(fd);
    return out;
}

// ------------------------------------------------------------ storage errors

// Runs fn; a full disk or database is HTTP 507 and any other database or
// file-system failure HTTP 503, each with the cause in the detail.
template <class F>
void storage_errors(F &&fn) {
    py::object &sqlite_error = ov::bind::py_once([]() -> py::object { return py::module_::import("sqlite3").attr("Error"); });
    try {
        fn();
    } catch (py::error_already_set &e) {
        const bool db_error = e.matches(sqlite_error);
        if (!db_error && !e.matches(PyExc_OSError)) throw;
        bool full = false;
        if (db_error) {
            py::object code = getattr(e.value(), "sqlite_errorcode", py::none());
            full = !code.is_none() && (code.cast<long long>() & 0xff) == 13;  // SQLITE_FULL
        } else {
            py::object err = e.value().attr("errno");
            full = !err.is_none() && err.cast<int>() == ENOSPC;
        }
        const std::string cause = bind::error_text(e);
        if (full) raise_http(507, "Insufficient storage: " + cause);
        raise_http(503, "Storage unavailable: " + cause);
    }
}

// True for a full disk or database: SQLITE_FULL, or ENOSPC.
bool full_storage(py::error_already_set &e) {
    py::object &sqlite_error = ov::bind::py_once([]() -> py::object { return py::module_::import("sqlite3").attr("Error"); });
    if (e.matches(sqlite_error)) {
        py::object code = getattr(e.value(), "sqlite_errorcode", py::none());
        return !code.is_none() && (code.cast<long long>() & 0xff) == 13;
    }
    if (!e.matches(PyExc_OSError)) return false;
    py::object err = e.value().attr("errno");
    return !err.is_none() && err.cast<int>() == ENOSPC;
}

// Deletes rows with del() and then, when it deleted any, their pictures,
// holding the pictures lock alone. On a full disk the delete cannot write
// its journal, though the pictures hold most of the space: they go first
// then, and the delete is tried once more (a failure then is the answer).
template <class Delete>
py::object delete_rows(const std::vector<long long> &ids, Delete del) {
    asgi::GilFreeLock<std::shared_mutex> alone(pictures_lock());
    py::object out;
    try {
        out = del();
    } catch (py::error_already_set &e) {
        if (!full_storage(e)) throw;
        remove_pictures(ids);
        return del();
    }
    if (truthy(out)) remove_pictures(ids);
    return out;
}

// ------------------------------------------------------------ enrichment

void enrich_image_urls(py::handle record) {
    if (!PyDict_Check(record.ptr()))
        throw py::type_error("a history record must be a dict, not " + bind::type_name(record));
    py::dict d = py::reinterpret_borrow<py::dict>(record);
    py::object id = field(d, "id", py::none());
    if (!truthy(id)) id = field(d, "detection_id", py::none());

    py::object thumb = field(d, "thumbnail_path", py::none());
    d["thumbnail_url"] = py::none();
    d["full_image_url"] = py::none();
    py::list crops;
    auto dir = images_dir();
    // Only pictures that are there are advertised.
    if (truthy(thumb) && dir && PyUnicode_Check(thumb.ptr())) {
        const std::string name = thumb.cast<std::string>();
        bool there = false;
        {
            py::gil_scoped_release nogil;
            there = saved_image_name(name) && saved_file_exists(*dir, name);
        }
        if (there) d["thumbnail_url"] = py::str(kLinkPrefix) + py::str(thumb);
    }
    if (truthy(id) && dir) {
        const std::string stem = text(id);
        bool full = false;
        std::vector<std::string> found;
        {
            py::gil_scoped_release nogil;
            full = saved_file_exists(*dir, stem + "_full.jpg");
            for (long long i = 0;; ++i) {
                std::string name = stem + "_crop_" + std::to_string(i) + ".jpg";
                if (!saved_file_exists(*dir, name)) break;
                found.push_back(std::move(name));
            }
        }
        if (full) d["full_image_url"] = py::str(kLinkPrefix + stem + "_full.jpg");
        for (const auto &name : found) crops.append(py::str(kLinkPrefix + name));
    }
    d["crop_urls"] = crops;

    for (auto [from, to] : {std::pair{"processing_time", "processing_sec"},
                            std::pair{"detector_time", "detector_sec"},
                            std::pair{"ocr_time", "ocr_sec"}}) {
        if (!d.contains(from)) continue;
        py::object v = d[from];
        d[to] = truthy(v) ? round_to(v, 3) : py::object(py::int_(0));
    }
}

// The plate texts of a record; a list that cannot be read is empty.
py::list plates_of(py::handle record) {
    py::list plates;
    auto failed = bind::catch_ordinary(
        [&] { plates = list_of(record.attr("get")("plates")); });
    return failed ? py::list() : plates;
}

// {plate text: [watchlist label, ...]} for every text among `plates`, with
// one watchlist match call (the entries given, or the table read once).
py::dict watchlist_labels(py::handle db, const py::list &plates,
                          py::object entries = py::none()) {
    py::dict labels;
    py::list texts;
    for (py::handle p : plates)
        if (PyUnicode_Check(p.ptr()) && !labels.contains(p)) {
            labels[p] = py::list();
            texts.append(p);
        }
    if (texts.empty()) return labels;
    py::object matches = db.attr("check_watchlist")(texts, py::arg("watchlist") = entries);
    for (py::handle m : matches) {
        py::object plate = m[py::str("detected_plate")];
        if (labels.contains(plate)) labels[plate].cast<py::list>().append(m[py::str("label")]);
    }
    return labels;
}

void enrich_watchlist_data(py::handle records) {
    py::object db = database();
    if (db.is_none() || !truthy(records)) return;
    std::vector<py::list> per_record;
    py::list all;
    for (py::handle r : records) {
        per_record.push_back(plates_of(r));
        for (py::handle p : per_record.back()) all.append(p);
    }
    py::dict labels = watchlist_labels(db, all);
    size_t i = 0;
    for (py::handle r : records) {
        py::list alerts;
        for (py::handle p : per_record[i++]) {
            if (!PyUnicode_Check(p.ptr())) continue;
            for (py::handle label : labels[p]) {
                py::dict item;
                item["plate"] = p;
                item["label"] = label;
                alerts.append(std::move(item));
            }
        }
        r[py::str("watchlist_alerts")] = alerts;
    }
}

// The listed records with their image links and watchlist matches.
py::object enriched(py::object rows) {
    py::object urls = global("_enrich_image_urls");
    for (py::handle r : rows) urls(r);
    global("_enrich_watchlist_data")(rows);
    return json_answer(rows);
}

// ---------------------------------------------------------------- export

const char *const kExportKeys[] = {
    "detection_id", "timestamp",        "plate",           "confidence",    "bbox",
    "processing_sec", "detector_sec",   "ocr_sec",         "mmc_make",      "mmc_model",
    "mmc_color",    "mmc_type",         "mmc_plate_nation", "mmc_vehicle_side", "watchlist_label"};
constexpr size_t kExportColumns = std::size(kExportKeys);
constexpr size_t kBboxColumn = 4;
constexpr const char *kEmptyCsv = "detection_id,timestamp,plate,confidence\n";
constexpr long long kExportPage = 500;

using ExportRow = std::array<py::object, kExportColumns>;

py::object timing(py::handle record, const char *key) {
    py::object v = field(record, key, py::none());
    if (!(PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr())) || !truthy(v)) return py::int_(0);
    return round_to(v, 3);
}

// One export row per plate of the record (one row when it has none). Its
// cells hold no NaN or infinity (JSON has no form for them): those are null.
void export_rows(py::handle record, const py::dict &labels, std::vector<ExportRow> &out) {
    static const py::handle empty_text = py::str("").release();
    static const py::handle no_vehicle = py::dict().release();
    const py::object empty = py::reinterpret_borrow<py::object>(empty_text);
    py::list plates = list_of(field(record, "plates", py::none()));
    py::list confidences = list_of(field(record, "confidences", py::none()));
    py::list boxes = list_of(field(record, "bboxes", py::none()));
    py::list vehicles = vehicles_of(record);
    py::object id = field(record, "id", py::none());
    py::object stamp = field(record, "timestamp", py::none());
    if (stamp.is_none()) stamp = empty;
    py::object times[] = {timing(record, "processing_time"), timing(record, "detector_time"),
                          timing(record, "ocr_time")};
    const size_t n = std::max<size_t>(plates.size(), 1);
    for (size_t i = 0; i < n; ++i) {
        ExportRow row;
        py::object vehicle = at_or(vehicles, i, py::object());
        if (!vehicle || !PyDict_Check(vehicle.ptr()))
            vehicle = py::reinterpret_borrow<py::object>(no_vehicle);
        py::object plate = at_or(plates, i, empty);
        row[0] = id;
        row[1] = stamp;
        row[2] = plate;
        row[3] = at_or(confidences, i, py::int_(0));
        row[4] = list_of(at_or(boxes, i, py::none()));
        row[5] = times[0];
        row[6] = times[1];
        row[7] = times[2];
        for (size_t k = 8; k < 14; ++k) row[k] = field(vehicle, kExportKeys[k], empty);
        row[14] = empty;
        PyObject *found = PyUnicode_Check(plate.ptr()) ? PyDict_GetItem(labels.ptr(), plate.ptr())
                                                       : nullptr;
        if (found && PyList_GET_SIZE(found) > 0)
            row[14] = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(found, 0));
        for (auto &cell : row) cell = bind::finite_json(cell);
        out.push_back(std::move(row));
    }
}

// `str`, the fallback of json.dumps for values JSON has no form for.
py::object str_type() {
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyUnicode_Type));
}

// A number as JSON writes it (float as repr, integers in decimal).
bool json_number(py::handle v, std::string &out) {
    if (PyBool_Check(v.ptr())) {
        out += v.ptr() == Py_True ? "true" : "false";
        return true;
    }
    if (PyLong_Check(v.ptr())) {
        int overflow = 0;
        const long long n = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
        if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
        out += overflow ? py::str(v).cast<std::string>() : std::to_string(n);
        return true;
    }
    if (PyFloat_Check(v.ptr())) {
        const double d = PyFloat_AS_DOUBLE(v.ptr());
        if (std::isnan(d)) out += "NaN";
        else if (std::isinf(d)) out += d > 0 ? "Infinity" : "-Infinity";
        else {
            char *s = PyOS_double_to_string(d, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
            if (!s) throw py::error_already_set();
            out += s;
            PyMem_Free(s);
        }
        return true;
    }
    return false;
}

std::string json_text(py::handle v) {
    std::string out;
    if (v.is_none()) return "null";
    if (json_number(v, out)) return out;
    return lib().json_dumps(v, py::arg("ensure_ascii") = false, py::arg("default") = str_type())
        .cast<std::string>();
}

std::string utf8(py::handle s) {
    Py_ssize_t n = 0;
    const char *p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (!p) {
        // Lone surrogates: written as the interpreter's escapes.
        PyErr_Clear();
        return py::reinterpret_borrow<py::str>(s)
            .attr("encode")("utf-8", "backslashreplace")
            .cast<std::string>();
    }
    return std::string(p, static_cast<size_t>(n));
}

// One CSV field: text that a spreadsheet would take for a formula gets a
// leading apostrophe; quoted by RFC 4180 when it holds a separator.
void csv_field(std::string &out, const std::string &cell, bool is_text) {
    std::string value;
    if (is_text && !cell.empty() && std::strchr("=+-@\t\r", cell[0])) value = "'";
    value += cell;
    if (value.find_first_of(",\"\r\n") == std::string::npos) {
        out += value;
        return;
    }
    out += '"';
    for (char c : value) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

void csv_line(std::string &out, const ExportRow &row) {
    for (size_t k = 0; k < kExportColumns; ++k) {
        if (k) out += ',';
        py::handle v = row[k];
        std::string cell;
        bool is_text = true;
        if (v.is_none()) {
            is_text = false;
        } else if (k == kBboxColumn && PyList_Check(v.ptr())) {
            bool first = true;
            for (py::handle x : v) {
                if (!first) cell += '|';
                first = false;
                cell += json_text(x);
            }
        } else if (PyUnicode_Check(v.ptr())) {
            cell = utf8(v);
        } else if (json_number(v, cell)) {
            is_text = false;
        } else {
            cell = json_text(v);
        }
        csv_field(out, cell, is_text);
    }
    out += "\r\n";
}

std::string csv_header() {
    std::string out;
    for (size_t k = 0; k < kExportColumns; ++k) {
        if (k) out += ',';
        out += kExportKeys[k];
    }
    return out + "\r\n";
}

std::string json_row(const ExportRow &row) {
    py::dict d;
    for (size_t k = 0; k < kExportColumns; ++k) d[kExportKeys[k]] = row[k];
    return lib()
        .json_dumps(d, py::arg("ensure_ascii") = false,
                    py::arg("separators") = py::make_tuple(",", ":"),
                    py::arg("default") = str_type())
        .cast<std::string>();
}

// The walk of one export through the history, page by page; every call of
// next() runs on a thread of the framework's pool.
struct Export {
    bool csv = true;
    py::object db, watchlist;
    long long left = 0;  // records still wanted
    py::object after_ts = py::none(), after_id = py::none();
    py::object page;  // the next page to write (the first one, read by the handler)
    bool rows_written = false, done = false;

    py::list read_page() {
        const long long n = std::min(left, kExportPage);
        return db.attr("get_history_page")(n, py::arg("after_timestamp") = after_ts,
                                           py::arg("after_id") = after_id);
    }

    std::optional<std::string> next() {
        if (done) return std::nullopt;
        py::gil_scoped_acquire gil;
        py::list records = page ? py::list(std::move(page)) : read_page();
        page = py::object();
        std::string out;
        const long long got = static_cast<long long>(records.size());
        if (got > 0) {
            py::list plates;
            for (py::handle r : records)
                for (py::handle p : list_of(field(r, "plates", py::none()))) plates.append(p);
            py::dict labels = watchlist_labels(db, plates, watchlist);
            std::vector<ExportRow> rows;
            for (py::handle r : records) export_rows(r, labels, rows);
            for (const auto &row : rows) {
                if (csv) {
                    if (!rows_written) out += csv_header();
                    csv_line(out, row);
                } else {
                    out += rows_written ? "," : "[";
                    out += json_row(row);
                }
                rows_written = true;
            }
            py::handle last = records[records.size() - 1];
            after_ts = last[py::str("timestamp")];
            after_id = last[py::str("id")];
            left -= got;
        }
        if (got == 0 || left <= 0 || got < std::min(left + got, kExportPage)) {
            done = true;
            if (csv && !rows_written) out += kEmptyCsv;
            if (!csv) out += rows_written ? "]" : "[]";
        }
        if (out.empty()) return std::nullopt;
        return out;
    }
};

// The watchlist in its stored order, read once for a whole export.
py::list watchlist_snapshot(py::handle db) {
    py::list entries = db.attr("get_watchlist")();
    py::object key = py::module_::import("operator").attr("itemgetter")("id");
    entries.attr("sort")(py::arg("key") = key);
    return entries;
}

// ---------------------------------------------------------------- config

bool secret_key(py::handle key) {
    if (!PyUnicode_Check(key.ptr())) return false;
    std::string k = py::reinterpret_borrow<py::str>(key).attr("lower")().cast<std::string>();
    for (const char *word : {"secret", "key", "token", "password", "signature"})
        if (k.find(word) != std::string::npos) return true;
    return false;
}

// ---------------------------------------------------------- batch delete

// One element of `ids` as a row id: integers as they are, numbers of
// integral value, text holding a signed decimal integer (blanks around it
// allowed). Truth values and numbers with a fraction name no row: 1.5 or
// true is never taken for row 1.
std::optional<long long> id_of(py::handle v) {
    if (PyBool_Check(v.ptr())) return std::nullopt;
    if (PyLong_Check(v.ptr())) return row_id(v);
    if (PyFloat_Check(v.ptr())) {
        const double d = PyFloat_AS_DOUBLE(v.ptr());
        if (!std::isfinite(d) || d != std::trunc(d) || d < -9.2e18 || d > 9.2e18) return std::nullopt;
        return static_cast<long long>(d);
    }
    if (!PyUnicode_Check(v.ptr())) return std::nullopt;
    std::string s = py::reinterpret_borrow<py::str>(v).attr("strip")().cast<std::string>();
    size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
    if (i == s.size() || s.size() - i > 19) return std::nullopt;
    for (size_t j = i; j < s.size(); ++j)
        if (s[j] < '0' || s[j] > '9') return std::nullopt;
    errno = 0;
    long long n = std::strtoll(s.c_str(), nullptr, 10);
    if (errno == ERANGE) return std::nullopt;
    return n;
}

}  // namespace

// ------------------------------------------------------------- handlers

namespace records {

HandlerFn serve_image() {
    return [](const py::kwargs &kw) -> py::object {
        auto dir = images_dir();
        if (!dir) raise_http(404, "Image storage not configured");
        std::string name = utf8(py::str(kwarg(kw, "filename")));
#ifdef _WIN32
        const auto cut = name.find_last_of("/\\");
#else
        const auto cut = name.find_last_of('/');
#endif
        if (cut != std::string::npos) name = name.substr(cut + 1);
        std::optional<std::string> data;
        if (saved_image_name(name)) {
            py::gil_scoped_release nogil;
            data = read_saved_image(*dir, name);
        }
        if (!data) raise_http(404, "Image not found");
        return lib().response(py::bytes(*data), py::arg("media_type") = "image/jpeg");
    };
}

HandlerFn stats() {
    return [](const py::kwargs &) -> py::object {
        py::object db = database();
        if (db.is_none()) {
            py::dict d;
            d["error"] = kNoDatabase;
            return d;
        }
        py::dict d = db.attr("get_statistics")();
        d["uptime"] = round_to(py::float_(wall_clock() - state().start_time), 2);
        d["requests_served"] = state().request_count.load();
        return bind::finite_json(d);
    };
}

// Hours a chart reaches back (or ahead): within them the cut-off stays a
// representable date, so any period answers.
constexpr long long kMaxChartHours = 10'000'000;

HandlerFn stats_chart() {
    return [](const py::kwargs &kw) -> py::object {
        py::dict d;
        py::object db = database();
        if (db.is_none()) {
            d["hourly"] = py::list();
            d["top_plates"] = py::list();
            d["success_rate"] = 0;
            return d;
        }
        const long long period = clamped(kwarg(kw, "period"), -kMaxChartHours, kMaxChartHours);
        d["hourly"] = db.attr("get_hourly_stats")(py::arg("hours") = period);
        // Plates found but not read count as one empty text: one more asked
        // for, and that one left out, still gives the five most frequent.
        py::list top;
        for (py::handle item : db.attr("get_top_plates")(py::arg("limit") = 6)) {
            py::object plate = item[py::str("plate")];
            if (PyUnicode_Check(plate.ptr()) && !truthy(plate.attr("strip")())) continue;
            if (py::len(top) < 5) top.append(item);
        }
        d["top_plates"] = top;
        py::dict s = db.attr("get_statistics")();
        py::object total = s["total_detections"], ok = s["successful_detections"];
        if (total.cast<long long>() > 0)
            d["success_rate"] = round_to(
                py::float_(ok.cast<double>() / total.cast<double>() * 100.0), 1);
        else
            d["success_rate"] = 0;
        return d;
    };
}

HandlerFn history() {
    return [](const py::kwargs &kw) -> py::object {
        py::object db = database();
        if (db.is_none()) return py::list();
        py::object rows = db.attr("get_history")(
            py::arg("limit") = clamped(kwarg(kw, "limit"), 1, 1000),
            py::arg("offset") = clamped(kwarg(kw, "offset"), 0, INT64_MAX));
        return enriched(rows);
    };
}

// Stored plates hold no spaces or dashes: "EY 48-SU" looks for EY48SU.
static py::object plate_query(py::object q) {
    if (!PyUnicode_Check(q.ptr())) return q;
    std::string typed = ov::bind::str_utf8(q), kept;
    for (char c : typed)
        if (c != '-' && c != ' ' && !(c >= '\t' && c <= '\r')) kept += c;
    return kept.size() == typed.size() ? q : py::object(py::str(kept));
}

// Longest text of a search filter: plates and vehicle attributes are far
// shorter, and SQLite refuses a LIKE pattern past 50,000 bytes.
constexpr Py_ssize_t kMaxSearchText = 256;

void check_search_text(const py::kwargs &kw, const char *name) {
    py::object value = kwarg(kw, name);
    if (PyUnicode_Check(value.ptr()) && PyUnicode_GET_LENGTH(value.ptr()) > kMaxSearchText)
        raise_http(400, std::string("Search text too long: '") + name + "' may hold at most " +
                            std::to_string(kMaxSearchText) + " characters");
}

HandlerFn history_search() {
    return [](const py::kwargs &kw) -> py::object {
        for (const char *k : {"q", "mmc_make", "mmc_model", "mmc_color", "mmc_type", "mmc_nation",
                              "mmc_side"})
            check_search_text(kw, k);
        py::object db = database();
        if (db.is_none()) return py::list();
        py::dict args;
        args["query"] = plate_query(kwarg(kw, "q"));
        for (const char *k : {"date_from", "date_to", "min_confidence", "mmc_make", "mmc_model",
                              "mmc_color", "mmc_type", "mmc_nation", "mmc_side"})
            args[k] = kwarg(kw, k);
        args["limit"] = clamped(kwarg(kw, "limit"), 1, 1000);
        args["offset"] = clamped(kwarg(kw, "offset"), 0, INT64_MAX);
        return enriched(db.attr("search_plates")(**args));
    };
}

HandlerFn history_export() {
    return [](const py::kwargs &kw) -> py::object {
        py::object db = database();
        if (db.is_none()) raise_http(404, kNoDatabase);
        auto ex = std::make_shared<Export>();
        ex->csv = equal(kwarg(kw, "fmt"), py::str("csv"));
        ex->db = db;
        const long long limit = clamped(kwarg(kw, "limit"), 0, INT64_MAX);
        ex->left = limit > 0 ? limit : INT64_MAX;
        // Read here, so that a failing database answers with an error status.
        ex->watchlist = watchlist_snapshot(db);
        ex->page = ex->read_page();
        py::object body = asgi::frame_stream([ex] { return ex->next(); });
        if (!ex->csv)
            return lib().streaming_response(body, py::arg("media_type") = "application/json");
        py::dict headers;
        headers["Content-Disposition"] = "attachment; filename=anpr_history.csv";
        return lib().streaming_response(body, py::arg("media_type") = "text/csv",
                                        py::arg("headers") = headers);
    };
}

HandlerFn history_detail() {
    return [](const py::kwargs &kw) -> py::object {
        py::object db = database();
        if (db.is_none()) raise_http(404, kNoDatabase);
        auto id = row_id(kwarg(kw, "detection_id"));
        py::object record = id ? db.attr("get_detection")(*id) : py::none();
        if (record.is_none()) raise_http(404, "Detection not found");
        global("_enrich_image_urls")(record);
        py::list one;
        one.append(record);
        global("_enrich_watchlist_data")(one);
        return bind::finite_json(record);
    };
}

HandlerFn history_delete() {
    return [](const py::kwargs &kw) -> py::object {
        py::object db = database();
        if (db.is_none()) raise_http(404, kNoDatabase);
        auto id = row_id(kwarg(kw, "detection_id"));
        if (!id) raise_http(404, "Detection not found");
        bool deleted = false;
        storage_errors([&] {
            // No picture of the row is being saved meanwhile. The history
            // removes the record's alerts with it.
            deleted = truthy(delete_rows({*id}, [&] { return db.attr("delete_detection")(*id); }));
        });
        if (!deleted) raise_http(404, "Detection not found");
        py::dict d;
        d["deleted"] = true;
        return d;
    };
}

HandlerFn history_batch_delete() {
    return [](const py::kwargs &kw) -> py::object {
        py::object db = database();
        if (db.is_none()) raise_http(404, kNoDatabase);
        py::object body = asgi::json_object_body(kwarg(kw, "request"));
        py::object ids = field(body, "ids", py::list());
        if (!PyList_Check(ids.ptr()) || !truthy(ids))
            raise_http(400, "ids must be a non-empty list");
        // A bounded delete: the pictures lock is held for moments only.
        if (PyList_GET_SIZE(ids.ptr()) > kMaxBatchIds)
            raise_http(400, "ids may hold at most " + std::to_string(kMaxBatchIds) +
                                " entries per request, not " + std::to_string(PyList_GET_SIZE(ids.ptr())));
        std::vector<long long> list;
        size_t i = 0;
        for (py::handle v : ids) {
            auto id = id_of(v);
            if (!id) raise_http(422, "ids[" + std::to_string(i) + "] is not an integer");
            list.push_back(*id);
            ++i;
        }
        std::sort(list.begin(), list.end());
        list.erase(std::unique(list.begin(), list.end()), list.end());
        py::object deleted;
        storage_errors([&] {
            // One statement in one transaction, whatever the number of ids.
            deleted = delete_rows(list, [&] { return db.attr("delete_detections")(py::cast(list)); });
        });
        py::dict d;
        d["deleted"] = deleted;
        return d;
    };
}

HandlerFn watchlist_list() {
    return [](const py::kwargs &) -> py::object {
        py::object db = database();
        if (db.is_none()) return py::list();
        return db.attr("get_watchlist")();
    };
}

HandlerFn watchlist_add() {
    return [](const py::kwargs &kw) -> py::object {
        py::object db = database();
        if (db.is_none()) raise_http(503, kNoDatabase);
        py::object item = kwarg(kw, "item");
        py::object plate = item.attr("plate"), label = item.attr("label");
        if (asgi::holds_lone_surrogate(plate) || asgi::holds_lone_surrogate(label))
            raise_http(400, asgi::kLoneSurrogate);
        if (!truthy(plate.attr("strip")())) raise_http(400, "Plate text is required");
        // Every recognition is matched against the list: bounded entries.
        if (py::len(plate.attr("strip")()) > kMaxWatchPlate)
            raise_http(400, "Plate text longer than " + std::to_string(kMaxWatchPlate) +
                                " characters is not accepted");
        if (PyUnicode_Check(label.ptr()) && py::len(label.attr("strip")()) > kMaxWatchLabel)
            raise_http(400, "Label longer than " + std::to_string(kMaxWatchLabel) +
                                " characters is not accepted");
        // A plate already listed keeps its entry and takes the new label.
        py::tuple put;
        storage_errors([&] { put = db.attr("put_watchlist")(plate, label); });
        const bool updated = put[1].cast<bool>();
        global("add_log")(py::str(updated ? "Watchlist: updated '{}' [{}]" : "Watchlist: added '{}' [{}]")
                              .format(plate, label),
                          "info");
        py::dict d;
        d["id"] = put[0];
        d["plate"] = plate.attr("upper")().attr("strip")();
        d["label"] = label;
        d["updated"] = py::bool_(updated);
        return d;
    };
}

HandlerFn watchlist_remove() {
    return [](const py::kwargs &kw) -> py::object {
        py::object db = database();
        if (db.is_none()) raise_http(503, kNoDatabase);
        auto id = row_id(kwarg(kw, "watchlist_id"));
        bool removed = false;
        if (id) storage_errors([&] { removed = truthy(db.attr("remove_watchlist")(*id)); });
        if (!removed) raise_http(404, "Watchlist entry not found");
        global("add_log")("Watchlist: removed entry #" + std::to_string(*id), "info");
        py::dict d;
        d["deleted"] = true;
        return d;
    };
}

HandlerFn alerts_list() {
    return [](const py::kwargs &kw) -> py::object {
        py::object db = database();
        if (db.is_none()) return py::list();
        py::list alerts = db.attr("get_alerts")(py::arg("limit") = clamped(kwarg(kw, "limit"), 1, 500));
        py::dict detections;  // id -> record (None: gone), each read once
        for (py::handle alert : alerts) {
            py::object det_id = field(alert, "detection_id", py::none());
            if (!PyLong_Check(det_id.ptr()) || !truthy(det_id)) continue;
            if (!detections.contains(det_id)) detections[det_id] = db.attr("get_detection")(det_id);
            py::object det = detections[det_id];
            if (det.is_none()) continue;
            py::list vehicles = vehicles_of(det);
            py::list plates = list_of(field(det, "plates", py::none()));
            py::object plate = field(alert, "plate", py::none());
            size_t at = 0;
            for (size_t i = 0; i < plates.size(); ++i)
                if (equal(plates[i], plate)) {
                    at = i;
                    break;
                }
            py::object vehicle = at_or(vehicles, at, py::dict());
            if (!PyDict_Check(vehicle.ptr()) || !truthy(field(vehicle, "mmc_make", py::none())))
                continue;
            for (const char *k : {"mmc_color", "mmc_make", "mmc_model"})
                alert[py::str(k)] = field(vehicle, k, py::str(""));
        }
        return json_answer(alerts);
    };
}

HandlerFn alerts_count() {
    return [](const py::kwargs &) -> py::object {
        py::object db = database();
        py::dict d;
        d["count"] = db.is_none() ? py::object(py::int_(0))
                                  : db.attr("get_alert_count")(py::arg("unread_only") = true);
        return d;
    };
}

HandlerFn alerts_mark_read() {
    return [](const py::kwargs &) -> py::object {
        py::object db = database();
        py::object marked = py::int_(0);
        if (!db.is_none()) storage_errors([&] { marked = db.attr("mark_alerts_read")(); });
        py::dict d;
        d["marked"] = marked;
        return d;
    };
}

HandlerFn get_config() {
    return [](const py::kwargs &) -> py::object { return ov::bind::masked(state().config, secret_key); };
}

}  // namespace records

void register_records(py::module_ &m) {
    m.def("_enrich_image_urls", [](py::object d) { enrich_image_urls(d); }, py::arg("d"),
          "Adds the image links and the timings in seconds to one history record, in place.");
    m.def("_enrich_watchlist_data", [](py::object records) { enrich_watchlist_data(records); },
          py::arg("records"),
          "Adds watchlist_alerts to every history record of the list, in place; the watchlist "
          "is matched once for the whole list.");
}

}  // namespace ov::server

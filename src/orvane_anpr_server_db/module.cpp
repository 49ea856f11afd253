// orvane_anpr_server_db: the detection history (detections, watchlist, alerts)
// in one SQLite file. SQLite runs with the GIL released; JSON text, times and
// rounding come from the interpreter's json, datetime and round.
#include "bind/pch.hpp"

#include <sqlite3.h>

#include <filesystem>

#include "bind/errors.hpp"
#include "orvane_anpr_server_db/json_read.hpp"
#include "orvane_anpr_server_db/store.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
using ov::history::Rows;
using ov::history::Store;
using ov::history::Value;

namespace {

// ---------------------------------------------------------------- interpreter

struct Refs {
    // Interpreter callables looked up once and reused by every call below; reading and writing
    // stored JSON through the json module's own dumps and loads keeps the text exactly as
    // json.dumps writes it.
    py::object json_dumps, json_loads, datetime_mod, pathlib_path, os_fsencode, builtin_round;
};

// Built on the first call, which must hold the GIL because it imports modules. C++ runs a
// function-local static initialiser only once. The Refs object is never deleted, so its references
// are never dropped, even during interpreter shutdown.
Refs &refs() {
    static Refs *r = [] {
        auto *x = new Refs();  // kept for the life of the process
        py::module_ json = py::module_::import("json");
        x->json_dumps = json.attr("dumps");
        x->json_loads = json.attr("loads");
        x->datetime_mod = py::module_::import("datetime");
        x->pathlib_path = py::module_::import("pathlib").attr("Path");
        x->os_fsencode = py::module_::import("os").attr("fsencode");
        x->builtin_round = py::module_::import("builtins").attr("round");
        return x;
    }();
    return *r;
}

// Local wall-clock time as datetime.isoformat() writes it.
py::object now() { return refs().datetime_mod.attr("datetime").attr("now")(); }
// Every stored timestamp is this isoformat text. The date filters in get_history, search_plates
// and get_hourly_stats compare it as plain text against values of the same form.
std::string now_text() { return now().attr("isoformat")().cast<std::string>(); }

// Uses json.dumps with its default arguments, so a value it cannot encode raises TypeError before
// anything is written.
std::string dumps(py::handle value) { return refs().json_dumps(value).cast<std::string>(); }

// ------------------------------------------------------------------- checks

[[noreturn]] void type_error(const std::string &msg) {
    // The noreturn mark lets callers such as opt_path end without a return statement after calling
    // it.
    ov::bind::raise(PyExc_TypeError, msg);
}

// Precondition: s is a str, and every caller checks this first. A str holding lone surrogates
// cannot be encoded as UTF-8; its Python error propagates as error_already_set.
std::string utf8(py::handle s) {
    Py_ssize_t n = 0;
    const char *p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (!p) throw py::error_already_set();
    return std::string(p, size_t(n));
}

// The form in which listed and read plates are compared: no spaces, no dashes
// (`upper` is already upper-cased).
py::object watch_form(py::handle upper) {
    // Only ' ' and '-' are dropped, so tabs and other separators stay. For example, 'AB-12 CD'
    // becomes 'AB12CD'.
    return upper.attr("replace")(" ", "").attr("replace")("-", "");
}

// Whether watchlist entry `a` was added after `b` (the larger id).
bool newer(py::handle a, py::handle b) {
    // Ids that are not Python ints never count as newer. check_watchlist then keeps the entry it
    // met first for that plate.
    py::object ia = a["id"], ib = b["id"];
    if (!PyLong_Check(ia.ptr()) || !PyLong_Check(ib.ptr())) return false;
    // RichCompareBool returns -1 on error, 0 for false and 1 for true; the error case becomes a
    // Python exception here.
    int gt = PyObject_RichCompareBool(ia.ptr(), ib.ptr(), Py_GT);
    if (gt < 0) throw py::error_already_set();
    return gt == 1;
}

// In Python, bool is a subclass of int, so True and False are excluded explicitly. Only int and
// float pass; other numeric types such as Decimal do not.
bool is_number(py::handle o) {
    return (PyLong_Check(o.ptr()) && !PyBool_Check(o.ptr())) || PyFloat_Check(o.ptr());
}

// Only lists and tuples count; generators and other iterables are rejected by check_numbers,
// check_texts and the bboxes check.
bool is_list(py::handle o) { return PyList_Check(o.ptr()) || PyTuple_Check(o.ptr()); }

// Accepts anything with __index__ except float, so 3.0 is rejected while True passes as 1. A value
// outside 64 bits makes PyLong_AsLongLong raise OverflowError.
std::int64_t as_int(py::handle o, const char *name) {
    if (PyFloat_Check(o.ptr()) || !PyIndex_Check(o.ptr()))
        type_error(std::string(name) + " must be an integer, not " + ov::bind::type_name(o));
    // PyNumber_Index returns a new reference, which is stolen here so it is released when i goes
    // out of scope.
    py::object i = py::reinterpret_steal<py::object>(PyNumber_Index(o.ptr()));
    if (!i) throw py::error_already_set();
    long long v = PyLong_AsLongLong(i.ptr());
    // PyLong_AsLongLong also returns -1 for a real -1, so only a pending Python error marks a
    // failure.
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

// Text or None; None and empty text both come back as "".
std::string opt_text(py::handle o, const char *name) {
    // Every caller treats "" as "no filter", so None and an empty string behave the same.
    if (o.is_none()) return {};
    if (!PyUnicode_Check(o.ptr()))
        type_error(std::string(name) + " must be text or None, not " + ov::bind::type_name(o));
    return utf8(o);
}

// Precondition: is_number has passed. A float is kept as double; an int beyond 64 bits raises
// OverflowError instead of being truncated.
Value number_value(py::handle o) {
    if (PyFloat_Check(o.ptr())) return PyFloat_AsDouble(o.ptr());
    long long v = PyLong_AsLongLong(o.ptr());
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return std::int64_t(v);
}

// nullptr is the Value alternative that binds as SQL NULL.
Value opt_number(py::handle o, const char *name) {
    if (o.is_none()) return nullptr;
    if (!is_number(o))
        type_error(std::string(name) + " must be a number or None, not " + ov::bind::type_name(o));
    return number_value(o);
}

// Text, a path object or None (stored as NULL).
Value opt_path(py::handle o, const char *name) {
    // A path-like whose __fspath__ gives bytes is not stored; it falls through to the TypeError
    // below. A pathlib.Path gives str and is stored as its text.
    if (o.is_none()) return nullptr;
    if (PyUnicode_Check(o.ptr())) return utf8(o);
    if (py::hasattr(o, "__fspath__")) {
        py::object p = py::reinterpret_steal<py::object>(PyOS_FSPath(o.ptr()));
        if (!p) throw py::error_already_set();
        if (PyUnicode_Check(p.ptr())) return utf8(p);
    }
    // Reached for bytes, for any other non-text object, and for a path-like whose __fspath__
    // returns bytes.
    type_error(std::string(name) + " must be text or None, not " + ov::bind::type_name(o));
}

// Only validates; the values themselves reach the database later through json.dumps. An empty list
// or tuple passes.
void check_numbers(py::handle seq, const char *name) {
    if (!is_list(seq))
        type_error(std::string(name) + " must be a list of numbers, not " +
                   ov::bind::type_name(seq));
    for (py::handle x : seq)
        if (!is_number(x))
            type_error(std::string(name) + " must hold numbers, not " + ov::bind::type_name(x));
}

// Only validates, as check_numbers does; an empty list or tuple passes.
void check_texts(py::handle seq, const char *name) {
    if (!is_list(seq))
        type_error(std::string(name) + " must be a list of text, not " + ov::bind::type_name(seq));
    for (py::handle x : seq)
        if (!PyUnicode_Check(x.ptr()))
            type_error(std::string(name) + " must hold text, not " + ov::bind::type_name(x));
}

// Ids of a list argument; an absent or empty list gives no ids.
std::vector<std::int64_t> id_list(py::handle o, const char *name) {
    // ids stays empty for None, an empty list or an exhausted iterator; callers then return early
    // without opening the file.
    std::vector<std::int64_t> ids;
    if (o.is_none()) return ids;
    // str and bytes are iterable, but they are rejected so that "123" is not taken one character
    // at a time. Any other iterable, including a generator, is consumed once.
    if (PyUnicode_Check(o.ptr()) || PyBytes_Check(o.ptr()) || !py::isinstance<py::iterable>(o))
        type_error(std::string(name) + " must be a list of integers, not " +
                   ov::bind::type_name(o));
    for (py::handle x : o) {
        // Checked per element, so one float such as 2.0 rejects the whole list before anything is
        // deleted or read.
        if (PyFloat_Check(x.ptr()) || !PyIndex_Check(x.ptr()))
            type_error(std::string(name) + " must hold integers, not " + ov::bind::type_name(x));
        ids.push_back(as_int(x, name));
    }
    return ids;
}

// Builds JSON text for json_each: {3, -1, 7} gives "[3,-1,7]" and an empty vector gives "[]". The
// whole list then binds as a single SQL parameter, whatever its length.
std::string json_int_array(const std::vector<std::int64_t> &ids) {
    std::string s = "[";
    for (size_t i = 0; i < ids.size(); ++i) {
        if (i) s += ',';
        s += std::to_string(ids[i]);
    }
    return s + "]";
}

// ------------------------------------------------------------------ records

py::object to_py(const Value &v) {
    return std::visit(
        [](const auto &x) -> py::object {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::nullptr_t>)
                return py::none();
            else if constexpr (std::is_same_v<T, std::int64_t>)
                return py::int_(x);
            else if constexpr (std::is_same_v<T, double>)
                return py::float_(x);
            else if constexpr (std::is_same_v<T, std::string>) {
                PyObject *s = PyUnicode_DecodeUTF8(x.data(), Py_ssize_t(x.size()), "replace");
                if (!s) throw py::error_already_set();
                return py::reinterpret_steal<py::object>(s);
            } else
                return py::bytes(x.bytes);
        },
        v);
}

// Detection columns that hold JSON text; records and parse_json_columns decode them on read.
const char *const kJsonColumns[] = {"plates", "confidences", "bboxes", "mmc_data",
                                    "detection_confidences"};

// A linear scan over the five names. records calls it once per column, not once per row.
bool is_json_column(const std::string &name) {
    for (const char *key : kJsonColumns)
        if (name == key) return true;
    return false;
}

// The parsed value of a stored JSON text; a value that does not parse, or
// is not text, stays as it was. `text` is v's UTF-8 when known.
py::object parsed_or_kept(py::object v, const std::string *text = nullptr) {
    // Only non-empty str or bytes is parsed. None, numbers and "" come back unchanged; for
    // example, a NULL mmc_data stays None.
    if (!(PyUnicode_Check(v.ptr()) || PyBytes_Check(v.ptr())) || !PyObject_IsTrue(v.ptr()))
        return v;
    // The fast decoder runs only when the UTF-8 text is at hand. When it declines by returning a
    // null object, json.loads decides, so both paths give the same result.
    if (text) {
        py::object fast = ov::history::decode_json(*text);
        if (fast) return fast;
    }
    // A value that json.loads rejects is returned exactly as stored, not dropped.
    try {
        return refs().json_loads(v);
    } catch (py::error_already_set &e) {
        ov::bind::pass_through_fatal(e);
        return v;
    }
}

// Parses the JSON columns of a detection dictionary in place.
void parse_json_columns(py::dict &d) {
    // A key missing from the dictionary is skipped; each present key is replaced by its parsed
    // value.
    for (const char *key : kJsonColumns) {
        if (!d.contains(key)) continue;
        py::object v = d[key];
        std::string text;
        bool known = false;
        // Only str values get the fast path. If UTF-8 encoding fails, for example on lone
        // surrogates, the error is cleared and json.loads alone handles the value.
        if (PyUnicode_Check(v.ptr())) {
            Py_ssize_t n = 0;
            const char *p = PyUnicode_AsUTF8AndSize(v.ptr(), &n);
            if (p) text.assign(p, size_t(n)), known = true;
            else PyErr_Clear();
        }
        d[key] = parsed_or_kept(v, known ? &text : nullptr);
    }
}

// Column names are converted to Python strings once per result and shared by every row's
// dictionary.
std::vector<py::str> keys_of(const Rows &rows) {
    std::vector<py::str> keys;
    for (const auto &c : rows.columns) keys.emplace_back(c);
    return keys;
}

// Column i of the row goes under keys[i], so row and keys must come from the same Rows.
py::dict row_dict(const std::vector<py::str> &keys, const std::vector<Value> &row) {
    py::dict d;
    for (size_t i = 0; i < row.size(); ++i) d[keys[i]] = to_py(row[i]);
    return d;
}

// detections selects JSON parsing of the columns named in kJsonColumns; watchlist and alert rows
// are returned as stored.
py::list records(const Rows &rows, bool detections) {
    auto keys = keys_of(rows);
    // Stays all false when detections is false, so no column of that result is parsed.
    std::vector<bool> json_col(keys.size(), false);
    if (detections)
        for (size_t i = 0; i < keys.size(); ++i) json_col[i] = is_json_column(rows.columns[i]);
    py::list out;
    for (const auto &row : rows.rows) {
        py::dict d;
        for (size_t i = 0; i < row.size(); ++i) {
            py::object v = to_py(row[i]);
            // get_if yields the stored UTF-8 only when the cell is text; for a blob it yields
            // null, and the value goes to json.loads as bytes.
            if (json_col[i]) v = parsed_or_kept(v, std::get_if<std::string>(&row[i]));
            d[keys[i]] = std::move(v);
        }
        out.append(std::move(d));
    }
    return out;
}

// ------------------------------------------------------------ SQLite errors

void raise_sqlite(const ov::sqlite::Error &e) {
    // Raises the sqlite3 module class that matches the primary result code, so callers catch the
    // same exception types as with the standard sqlite3 module. It sets the Python error and
    // returns; it does not throw.
    py::module_ sqlite3 = py::module_::import("sqlite3");
    const char *cls;
    switch (e.code()) {
    case 2: case 12: cls = "InternalError"; break;                   // INTERNAL, NOTFOUND
    case 11: case 26: cls = "DatabaseError"; break;                  // CORRUPT, NOTADB
    case 18: cls = "DataError"; break;                               // TOOBIG
    case 19: case 20: cls = "IntegrityError"; break;                 // CONSTRAINT, MISMATCH
    case 21: case 25: cls = "InterfaceError"; break;                 // MISUSE, RANGE
    // Out-of-memory becomes MemoryError instead of a sqlite3 class.
    case 7: PyErr_NoMemory(); return;                                // NOMEM
    // A code of 0 maps to DatabaseError; every other code not listed above maps to
    // OperationalError.
    default: cls = e.code() == 0 ? "DatabaseError" : "OperationalError";
    }
    // A path in the message may hold bytes that are not UTF-8.
    std::string_view what = e.what();
    // The decode with "backslashreplace" shows non-UTF-8 bytes as \x escapes, so building the
    // message cannot fail on them.
    py::object message = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeUTF8(what.data(), Py_ssize_t(what.size()), "backslashreplace"));
    if (!message) throw py::error_already_set();
    py::object exc = sqlite3.attr(cls)(message);
    // Mirrors the attribute that the standard sqlite3 module sets on its errors, carrying the
    // extended result code.
    exc.attr("sqlite_errorcode") = e.extended_code();
    // The error is raised with the instance's own class, so the Python error is exactly the object
    // built above.
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
}

// ---------------------------------------------------------------- the class

Store make_store(const py::object &path_obj) {
    // path holds the os.fsencode bytes of the path, so non-UTF-8 names survive. key is the weakly
    // canonical form: "data/../h.db" and "h.db" give the same key. When canonicalisation fails,
    // key falls back to the raw path.
    Store s;
    s.path = refs().os_fsencode(path_obj).cast<std::string>();
    std::error_code ec;
    auto canon = std::filesystem::weakly_canonical(std::filesystem::path(s.path), ec);
    s.key = ec ? s.path : canon.string();
    return s;
}

[[noreturn]] void raise_os_error(const std::error_code &ec, const std::string &where) {
    // Setting errno lets PyErr_SetFromErrnoWithFilenameObject pick the matching OSError subclass,
    // such as PermissionError, with the folder as its filename.
    errno = ec.value();
    py::str name(where);
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
    throw py::error_already_set();
}

// Python handle on one history file. Each method converts and checks its arguments while holding
// the GIL. It then copies store_ and releases the GIL around the SQLite work through read, write
// or write_with, and builds the Python results after the GIL is back.
class ANPRDatabase {
public:
    // db_path goes through pathlib.Path first, so text and path-like objects are both accepted.
    // ":memory:" is refused because each call opens the file anew, which would give every call an
    // empty database.
    explicit ANPRDatabase(py::object db_path) {
        path_obj_ = refs().pathlib_path(db_path);
        store_ = make_store(path_obj_);
        if (store_.path == ":memory:")
            ov::bind::raise(PyExc_ValueError,
                            "db_path must name a file on disk; every call opens it anew");
        // A bare file name has an empty parent, so no folder is made. A failure raises OSError
        // naming the folder.
        std::filesystem::path parent = std::filesystem::path(store_.path).parent_path();
        if (!parent.empty()) {
            std::error_code ec;
            std::filesystem::create_directories(parent, ec);
            if (ec) raise_os_error(ec, parent.string());
        }
        // This local copy is what the code uses while the GIL is released.
        Store s = store_;
        {
            py::gil_scoped_release nogil;
            ov::history::init_schema(s);
            ov::history::hold(s);
        }
        // Set only after hold has returned. The destructor and set_path release the store only
        // when held_ is true.
        held_ = true;
    }

    // Releases the hold taken by the constructor or set_path. During interpreter finalisation it
    // calls release without dropping the GIL; otherwise the GIL is released around release.
    ~ANPRDatabase() {
        if (!held_) return;
        // The last close of a file may checkpoint its log: no GIL needed for that.
#if PY_VERSION_HEX >= 0x030D0000
        bool finalizing = Py_IsFinalizing();
#else
        // Before Python 3.13 only the private _Py_IsFinalizing spelling of this check exists.
        bool finalizing = _Py_IsFinalizing();
#endif
        if (finalizing) {
            ov::history::release(store_);
        } else {
            py::gil_scoped_release nogil;
            ov::history::release(store_);
        }
    }

    // A copy would be a second object whose destructor releases the same store_, so copying and
    // assignment are disabled.
    ANPRDatabase(const ANPRDatabase &) = delete;
    ANPRDatabase &operator=(const ANPRDatabase &) = delete;

    // Returns the pathlib.Path built when the object was made or last assigned, not the raw
    // argument.
    py::object db_path() const { return path_obj_; }

    // The new state is installed while the GIL is still held, then the old store is released and
    // the new one held. Unlike the constructor, it creates no folders and runs no schema setup. If
    // pathlib.Path or make_store raises, nothing changes.
    void set_path(py::object value) {
        py::object path = refs().pathlib_path(value);
        Store next = make_store(path);
        Store old = store_;
        bool was_held = held_;
        path_obj_ = std::move(path);
        store_ = next;
        held_ = true;
        py::gil_scoped_release nogil;
        if (was_held) ov::history::release(old);
        ov::history::hold(next);
    }

    // Exposed to Python as _init_schema; it works on a copy of store_ with the GIL released.
    void init_schema() {
        Store s = store_;
        py::gil_scoped_release nogil;
        ov::history::init_schema(s);
    }

    // Accepts anything dict() accepts, then decodes the JSON columns the way get_history does.
    static py::dict row_to_dict(py::object row) {
        py::dict d = py::dict(row);
        parse_json_columns(d);
        return d;
    }

    // ------------------------------------------------------- recording

    std::int64_t add_detection(py::object plates, py::object confidences, py::object bboxes,
                               py::object processing_time, py::object detector_time,
                               py::object ocr_time, py::object image_path,
                               py::object thumbnail_path, py::object success,
                               py::object detection_confidences) {
        // All validation runs before anything is written, so one bad argument stores nothing.
        check_texts(plates, "plates");
        check_numbers(confidences, "confidences");
        if (!is_list(bboxes))
            type_error("bboxes must be a list of boxes, not " + ov::bind::type_name(bboxes));
        for (py::handle box : bboxes) check_numbers(box, "each box of bboxes");
        if (!detection_confidences.is_none())
            check_numbers(detection_confidences, "detection_confidences");
        // The order of p must match the twelve placeholders of the INSERT below.
        std::vector<Value> p;
        p.reserve(12);
        p.push_back(now_text());
        // num_plates is derived from plates, never passed in, so the two always agree for new
        // rows.
        p.push_back(std::int64_t(py::len(plates)));
        p.push_back(dumps(plates));
        p.push_back(dumps(confidences));
        p.push_back(dumps(bboxes));
        p.push_back(opt_number(processing_time, "processing_time"));
        p.push_back(opt_number(detector_time, "detector_time"));
        p.push_back(opt_number(ocr_time, "ocr_time"));
        p.push_back(opt_path(image_path, "image_path"));
        p.push_back(opt_path(thumbnail_path, "thumbnail_path"));
        // success is stored as 0 or 1 by Python truth; for example, success=[] stores 0.
        int truth = PyObject_IsTrue(success.ptr());
        if (truth < 0) throw py::error_already_set();
        p.push_back(std::int64_t(truth));
        // Only a truthy value is stored, so both None and [] become NULL.
        if (PyObject_IsTrue(detection_confidences.ptr()) == 1)
            p.push_back(dumps(detection_confidences));
        else
            p.push_back(nullptr);
        // Returns the id of the new row.
        return write(
                   "INSERT INTO detections (timestamp, num_plates, plates, confidences, bboxes, "
                   "processing_time, detector_time, ocr_time, image_path, thumbnail_path, "
                   "success, detection_confidences) "
                   "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                   std::move(p))
            .last_id;
    }

    void update_image_paths(py::object detection_id, py::object image_path,
                            py::object thumbnail_path) {
        // An id that matches no row updates nothing, and no error is raised.
        std::int64_t id = as_int(detection_id, "detection_id");
        // The row itself reached the disk when it was added; its picture
        // names follow with the next full commit (a server restores names
        // lost to a power cut from the pictures on start-up).
        write("UPDATE detections SET image_path = ?, thumbnail_path = ? WHERE id = ?",
              {opt_path(image_path, "image_path"), opt_path(thumbnail_path, "thumbnail_path"), id},
              ov::history::Sync::later);
    }

    void update_mmc_data(py::object detection_id, py::object mmc_data) {
        std::int64_t id = as_int(detection_id, "detection_id");
        // Any JSON-encodable value is accepted. None is stored as the text "null", which
        // parsed_or_kept turns back into None on read.
        write("UPDATE detections SET mmc_data = ? WHERE id = ?", {dumps(mmc_data), id});
    }

    // --------------------------------------------------------- reading

    py::list get_history(py::object limit, py::object offset, py::object date_from,
                         py::object date_to) {
        // Passed straight to SQLite, where a negative LIMIT means no limit.
        std::int64_t lim = as_int(limit, "limit"), off = as_int(offset, "offset");
        std::string from = opt_text(date_from, "date_from"), to = opt_text(date_to, "date_to");
        std::string sql = "SELECT * FROM detections";
        std::vector<Value> p;
        std::vector<std::string> cond;
        // An empty date adds no condition. The comparison is text against isoformat timestamps.
        if (!from.empty()) {
            cond.push_back("timestamp >= ?");
            p.push_back(from);
        }
        if (!to.empty()) {
            cond.push_back("timestamp <= ?");
            p.push_back(to);
        }
        // The first condition gets WHERE and the second gets AND. With both dates set this gives "
        // WHERE timestamp >= ? AND timestamp <= ?".
        for (size_t i = 0; i < cond.size(); ++i) sql += (i ? " AND " : " WHERE ") + cond[i];
        // Rows with equal timestamps have no tie-break here, unlike in get_history_page.
        sql += " ORDER BY timestamp DESC LIMIT ? OFFSET ?";
        p.push_back(lim);
        p.push_back(off);
        return records(read(sql, std::move(p)), true);
    }

    // One page of a walk through the whole history in get_history's order
    // (newest first; rows of one time stamp by id). A page starts after the
    // row (after_timestamp, after_id), the last one of the page before, so
    // rows written or deleted during the walk shift no page.
    py::list get_history_page(py::object limit, py::object after_timestamp, py::object after_id) {
        // The limit is bound as given; SQLite treats a negative LIMIT as no limit.
        std::int64_t lim = as_int(limit, "limit");
        std::string sql = "SELECT * FROM detections";
        std::vector<Value> p;
        // The cursor needs both parts; a page with neither starts at the newest row.
        if (!after_timestamp.is_none() || !after_id.is_none()) {
            if (after_timestamp.is_none() || after_id.is_none())
                ov::bind::raise(PyExc_ValueError,
                                "after_timestamp and after_id go together");
            // A bytes cursor binds as a BLOB; anything else goes through opt_text, so it must be a
            // str.
            Value ts = PyBytes_Check(after_timestamp.ptr())
                           ? Value(ov::sqlite::Blob{after_timestamp.cast<std::string>()})
                           : Value(opt_text(after_timestamp, "after_timestamp"));
            // Selects rows strictly older than the cursor, or at the same timestamp with a larger
            // id. For a cursor (t, 7), a row at t with id 9 is included, one with id 5 is not, and
            // every older row is included.
            sql += " WHERE timestamp <= ? AND (timestamp < ? OR id > ?)";
            p = {ts, ts, as_int(after_id, "after_id")};
        }
        // The id tie-break must match the "id > ?" test above, or rows sharing a timestamp could
        // be skipped or repeated between pages.
        sql += " ORDER BY timestamp DESC, id LIMIT ?";
        p.push_back(lim);
        return records(read(sql, std::move(p)), true);
    }

    // Reuses records so the JSON columns come back parsed; returns None when no row has the id.
    py::object get_detection(py::object detection_id) {
        std::int64_t id = as_int(detection_id, "detection_id");
        py::list found = records(read("SELECT * FROM detections WHERE id = ?", {id}), true);
        if (found.empty()) return py::none();
        return found[0];
    }

    py::list search_plates(py::object query, py::object date_from, py::object date_to,
                           py::object min_confidence, py::object mmc_make, py::object mmc_model,
                           py::object mmc_color, py::object mmc_type, py::object mmc_nation,
                           py::object mmc_side, py::object limit, py::object offset) {
        // The comparison error of a value that is not a number comes first.
        int on = PyObject_RichCompareBool(min_confidence.ptr(), py::int_(0).ptr(), Py_GT);
        // A min_confidence that cannot be compared with 0, such as text, raises here before any
        // other argument is checked.
        if (on < 0) throw py::error_already_set();
        ov::history::SearchFilters f;
        // Only a value above 0 sets the filter; 0 and negatives leave it unset. PyFloat_AsDouble
        // also converts ints, so 1 gives 1.0.
        if (on) {
            double m = PyFloat_AsDouble(min_confidence.ptr());
            if (m == -1.0 && PyErr_Occurred()) throw py::error_already_set();
            f.min_confidence = m;
        }
        // None or "" means no filter. Unlike opt_text, the error message asks for text only.
        auto text_filter = [](py::handle o, const char *name) -> std::string {
            if (o.is_none()) return {};
            if (!PyUnicode_Check(o.ptr()))
                type_error(std::string(name) + " must be text, not " + ov::bind::type_name(o));
            return utf8(o);
        };
        f.query = text_filter(query, "query");
        f.date_from = opt_text(date_from, "date_from");
        f.date_to = opt_text(date_to, "date_to");
        // The first element of each pair is the name given to SearchFilters; arg_names holds the
        // Python argument names used in error messages. The two arrays must keep the same order.
        const std::pair<const char *, py::handle> attrs[] = {
            {"mmc_make", mmc_make},         {"mmc_model", mmc_model},
            {"mmc_color", mmc_color},       {"mmc_type", mmc_type},
            {"mmc_plate_nation", mmc_nation}, {"mmc_vehicle_side", mmc_side}};
        const char *const arg_names[] = {"mmc_make", "mmc_model", "mmc_color",
                                         "mmc_type", "mmc_nation", "mmc_side"};
        for (size_t i = 0; i < std::size(attrs); ++i) {
            std::string v = text_filter(attrs[i].second, arg_names[i]);
            // Empty filters are left out, so the search adds no condition for them.
            if (!v.empty()) f.attributes.emplace_back(attrs[i].first, std::move(v));
        }
        f.limit = as_int(limit, "limit");
        f.offset = as_int(offset, "offset");
        // The SQL and its parameters come from build_search; the rows are decoded the same way as
        // in get_history.
        ov::history::Query q = ov::history::build_search(f);
        return records(read(q.sql, std::move(q.params)), true);
    }

    // -------------------------------------------------- deletion, retention

    // Removing detections also removes the alerts that name them, in the same
    // transaction, so that no alert is left pointing at a missing row.

    // None when the history can be written now, else why not (the file or
    // its folder read-only, locked, unreachable). Writes nothing.
    py::object write_check() {
        // Works on a copy of store_ and touches no rows.
        Store s = store_;
        std::string problem;
        {
            py::gil_scoped_release nogil;
            try {
                ov::sqlite::Connection c = ov::history::open(s);
                // A file opened read-only reports 1 here and gets its own message, without trying
                // a write.
                if (sqlite3_db_readonly(c.handle(), "main") == 1) {
                    problem = "attempt to write a readonly database";
                } else {
                    // BEGIN IMMEDIATE takes SQLite's write lock and ROLLBACK drops it at once. A
                    // lock held elsewhere, or a file or folder that cannot be written, surfaces as
                    // an Error that is caught below.
                    c.exec("BEGIN IMMEDIATE");
                    c.exec("ROLLBACK");
                }
            } catch (const ov::sqlite::Error &e) {
                problem = e.what();
            }
        }
        // The reason is returned with the path appended, for example "...: '/data/h.db'".
        if (problem.empty()) return py::none();
        return py::str(problem + ": '" + s.path + "'");
    }

    // Returns true when a detection row existed. Its alerts are removed only in that case, inside
    // the same write_with call.
    bool delete_detection(py::object detection_id) {
        std::int64_t id = as_int(detection_id, "detection_id");
        Store s = store_;
        py::gil_scoped_release nogil;
        return ov::history::write_with(s, [&](ov::sqlite::Connection &c) {
            std::int64_t n = c.run("DELETE FROM detections WHERE id = ?", {id});
            if (n > 0) c.run("DELETE FROM alerts WHERE detection_id = ?", {id});
            return n > 0;
        });
    }

    // Returns the number of detections removed. An id listed twice, or one with no row, adds
    // nothing to the count.
    std::int64_t delete_detections(py::object ids) {
        std::vector<std::int64_t> list = id_list(ids, "ids");
        // Returns before opening the file when no ids are given.
        if (list.empty()) return 0;
        Store s = store_;
        // One parameter for the whole list, whatever its length.
        Value json = json_int_array(list);
        py::gil_scoped_release nogil;
        return ov::history::write_with(s, [&](ov::sqlite::Connection &c) {
            // Alerts go first, because their subquery finds ids in detections, which must still
            // hold the rows being deleted.
            c.run("DELETE FROM alerts WHERE detection_id IN (SELECT id FROM detections "
                  "WHERE id IN (SELECT value FROM json_each(?)))",
                  {json});
            return c.run("DELETE FROM detections WHERE id IN (SELECT value FROM json_each(?))",
                         {json});
        });
    }

    // Keeps the newest max_entries rows by timestamp. For example, with 1200 rows and
    // max_entries=1000, the 200 oldest go, along with their alerts. 0 deletes every row; a
    // negative value keeps all rows, since LIMIT -1 means no limit.
    void cleanup_old(py::object max_entries) {
        std::int64_t n = as_int(max_entries, "max_entries");
        Store s = store_;
        py::gil_scoped_release nogil;
        ov::history::write_with(s, [&](ov::sqlite::Connection &c) {
            // Runs before the detections delete, because it finds the doomed rows through the same
            // subquery on the table.
            c.run("DELETE FROM alerts WHERE detection_id IN (SELECT id FROM detections "
                  "WHERE id NOT IN (SELECT id FROM detections ORDER BY timestamp DESC LIMIT ?))",
                  {n});
            c.run("DELETE FROM detections WHERE id NOT IN\n"
                  "                   (SELECT id FROM detections ORDER BY timestamp DESC LIMIT ?)",
                  {n});
            // The lambda returns a value, which is unused here.
            return 0;
        });
    }

    // ------------------------------------------------------- statistics

    py::dict get_statistics() {
        // An aggregate with no GROUP BY always returns exactly one row, even for an empty table.
        // There SUM and AVG give NULL, which or_zero turns into 0.
        Rows r = read(
            "SELECT\n"
            "    COUNT(*) as total,\n"
            "    SUM(CASE WHEN success = 1 AND num_plates > 0 THEN 1 ELSE 0 END) as successful,\n"
            "    SUM(CASE WHEN success = 0 OR num_plates = 0 THEN 1 ELSE 0 END) as failed,\n"
            "    SUM(num_plates) as total_plates,\n"
            "    AVG(processing_time) as avg_time\n"
            "FROM detections");
        // at(0) relies on the aggregate always giving that one row.
        const auto &row = r.rows.at(0);
        auto or_zero = [](const Value &v) -> py::object {
            py::object o = to_py(v);
            // Every falsy value (None, 0, 0.0) becomes int 0, so an average of 0.0 is reported as
            // 0.
            return PyObject_IsTrue(o.ptr()) == 1 ? o : py::int_(0);
        };
        py::dict d;
        d["total_detections"] = or_zero(row[0]);
        d["successful_detections"] = or_zero(row[1]);
        d["failed_detections"] = or_zero(row[2]);
        d["total_plates_found"] = or_zero(row[3]);
        py::object avg = or_zero(row[4]);
        // Only a float average is rounded to four places; for example, 0.123456 becomes 0.1235.
        d["avg_processing_sec"] =
            PyFloat_Check(avg.ptr()) ? refs().builtin_round(avg, 4) : avg;
        return d;
    }

    py::list get_hourly_stats(py::object hours) {
        py::object dt = refs().datetime_mod;
        // hours may be any number timedelta accepts. The cutoff is local time and is compared as
        // text against the stored timestamps.
        py::object cutoff = now() - dt.attr("timedelta")("hours"_a = hours);
        std::string text = cutoff.attr("isoformat")().cast<std::string>();
        // strftime truncates each timestamp to its hour, so all rows within one hour fall into one
        // bucket.
        Rows r = read("SELECT\n"
                      "    strftime('%Y-%m-%dT%H:00:00', timestamp) as hour,\n"
                      "    COUNT(*) as count,\n"
                      "    SUM(num_plates) as plates\n"
                      "FROM detections\n"
                      "WHERE timestamp >= ?\n"
                      "GROUP BY hour\n"
                      "ORDER BY hour",
                      {text});
        py::list out;
        for (const auto &row : r.rows) {
            py::dict d;
            d["hour"] = to_py(row[0]);
            d["count"] = to_py(row[1]);
            d["plates"] = to_py(row[2]);
            out.append(std::move(d));
        }
        return out;
    }

    py::list get_top_plates(py::object limit) {
        std::int64_t lim = as_int(limit, "limit");
        // Only the 500 newest detections that found plates are counted, not the whole history.
        Rows r = read("SELECT plates FROM detections WHERE num_plates > 0 "
                      "ORDER BY timestamp DESC LIMIT 500");
        // A Python dict keeps insertion order, so it records which plate was met first; since the
        // rows come newest first, that means most recently seen.
        py::dict counts;  // insertion-ordered: first met comes first among equals
        for (const auto &row : r.rows) {
            const auto *text = std::get_if<std::string>(&row[0]);
            if (!text) continue;
            // The fast decoder is tried first. Rows it declines go to json.loads, and a row that
            // fails there with ValueError or TypeError is skipped rather than ending the count.
            py::object parsed = ov::history::decode_json(*text);
            if (!parsed) {
                try {
                    parsed = refs().json_loads(to_py(row[0]));
                } catch (py::error_already_set &e) {
                    if (e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError)) continue;
                    throw;
                }
            }
            // Parsed values that are not lists, and list items that are not text, are ignored.
            if (!PyList_Check(parsed.ptr())) continue;
            for (py::handle plate : parsed) {
                if (!PyUnicode_Check(plate.ptr())) continue;
                // Counts exact plate text; no spacing or case normalisation happens here.
                py::object old = counts.attr("get")(plate, 0);
                counts[plate] = old.cast<std::int64_t>() + 1;
            }
        }
        std::vector<std::pair<py::object, std::int64_t>> items;
        for (auto kv : counts)
            items.emplace_back(py::reinterpret_borrow<py::object>(kv.first),
                               kv.second.cast<std::int64_t>());
        // The stable sort keeps first-met order among equal counts. For example, A:2, B:3, C:2 met
        // in that order give B, A, C.
        std::stable_sort(items.begin(), items.end(),
                         [](const auto &a, const auto &b) { return a.second > b.second; });
        // items[:limit]
        std::int64_t n = std::int64_t(items.size());
        // Mirrors Python's items[:limit]. With 5 items: limit 3 gives 3, limit -2 gives 3, and
        // limit -9 gives 0.
        std::int64_t end = lim >= 0 ? std::min(lim, n) : std::max<std::int64_t>(n + lim, 0);
        py::list out;
        for (std::int64_t i = 0; i < end; ++i) {
            py::dict d;
            d["plate"] = items[i].first;
            d["count"] = items[i].second;
            out.append(std::move(d));
        }
        return out;
    }

    // -------------------------------------------------------- watchlist

    py::list get_watchlist() {
        // Watchlist rows are returned as stored, newest created first, with no JSON decoding.
        return records(read("SELECT * FROM watchlist ORDER BY created_at DESC"), false);
    }

    // Returns only the id part of put_watchlist's result.
    std::int64_t add_watchlist(py::object plate, py::object label) {
        return put_watchlist(plate, label).first;
    }

    // A plate already listed (the same letters once spaces and dashes are
    // dropped) gets the new label on every entry of it instead of a second
    // entry. Returns the entry's id (the newest such entry) and whether it
    // was there before.
    std::pair<std::int64_t, bool> put_watchlist(py::object plate, py::object label) {
        // Both plate and label must be str; nothing is coerced.
        if (!PyUnicode_Check(plate.ptr()))
            type_error("plate must be text, not " + ov::bind::type_name(plate));
        if (!PyUnicode_Check(label.ptr()))
            type_error("label must be text, not " + ov::bind::type_name(label));
        // The stored plate is upper-cased and stripped; the key also drops spaces and dashes. For
        // example, " ab-12 cd " is stored as "AB-12 CD" with key "AB12CD".
        py::object upper = plate.attr("upper")().attr("strip")();
        std::string p = utf8(upper);
        std::string key = utf8(watch_form(upper));
        std::string l = utf8(label.attr("strip")());
        // The timestamp and the strings are made while the GIL is still held, since the work below
        // runs without it.
        std::string now = now_text();
        Store s = store_;
        py::gil_scoped_release nogil;
        return ov::history::write_with(s, [&](ov::sqlite::Connection &c) {
            // A plate that normalises to nothing matches nothing: never merged.
            if (!key.empty()) {
                // Applies the same space and dash removal to the stored plates inside SQL, so
                // entries saved in any spacing are found.
                ov::sqlite::Rows same = c.query(
                    "SELECT id FROM watchlist WHERE UPPER(REPLACE(REPLACE(plate, ' ', ''), '-', '')) = ? "
                    "ORDER BY id DESC",
                    {key});
                // Every matching entry gets the new label. The highest id, which comes first
                // because of ORDER BY id DESC, is returned with true.
                if (!same.rows.empty()) {
                    c.run("UPDATE watchlist SET label = ? WHERE id IN (SELECT id FROM watchlist "
                          "WHERE UPPER(REPLACE(REPLACE(plate, ' ', ''), '-', '')) = ?)",
                          {l, key});
                    return std::pair{std::get<std::int64_t>(same.rows[0][0]), true};
                }
            }
            // No match, or an empty key, inserts a new entry and reports false.
            c.run("INSERT INTO watchlist (plate, label, created_at) VALUES (?, ?, ?)", {p, l, now});
            return std::pair{c.last_insert_rowid(), false};
        });
    }

    bool remove_watchlist(py::object watchlist_id) {
        std::int64_t id = as_int(watchlist_id, "watchlist_id");
        // True only when a row with that id was deleted.
        return write("DELETE FROM watchlist WHERE id = ?", {id}).changes > 0;
    }

    // `watchlist`: the entries to match against (WatchlistRecord rows in
    // stored order), instead of reading them; a caller matching many lists
    // reads the watchlist once.
    py::list check_watchlist(py::object plates, py::object watchlist) {
        py::list out;
        // None gives an empty list without reading the database.
        if (plates.is_none()) return out;
        // A str is iterable but is rejected, so a single plate must still be passed inside a list.
        if (PyUnicode_Check(plates.ptr()) || !py::isinstance<py::iterable>(plates))
            type_error("plates must be a list of text, not " + ov::bind::type_name(plates));
        py::list texts;
        for (py::handle t : plates) {
            if (!PyUnicode_Check(t.ptr()))
                type_error("plates must hold text, not " + ov::bind::type_name(t));
            texts.append(t);
        }
        // An empty plate list returns before the watchlist is read.
        if (texts.empty()) return out;
        // A given watchlist may be any iterable of mappings that have plate, label and id keys; it
        // is copied into a list.
        py::list entries = watchlist.is_none()
                               ? records(read("SELECT * FROM watchlist"), false)
                               : py::list(watchlist);
        auto normal = [](py::handle s) -> py::object { return watch_form(s.attr("upper")()); };
        std::vector<py::object> forms;
        for (py::handle e : entries) {
            py::object stored = e["plate"];
            // A stored plate that is not text gets the empty form, which never matches.
            forms.push_back(PyUnicode_Check(stored.ptr()) ? normal(stored) : py::str(""));
        }
        // Entries that list the same plate (a database may hold such doubles
        // from before adding merged them) answer as one: the newest of them.
        py::dict newest;  // form -> index of its newest entry
        // The first entry met holds each form until a later entry with a larger id replaces it.
        for (size_t i = 0; i < forms.size(); ++i) {
            if (!newest.contains(forms[i])) {
                newest[forms[i]] = i;
                continue;
            }
            size_t held = newest[forms[i]].cast<size_t>();
            if (newer(entries[i], entries[held])) newest[forms[i]] = i;
        }
        // stands marks the single entry per form that may answer; all of its doubles are skipped.
        std::vector<bool> stands(forms.size(), false);
        for (auto item : newest) stands[item.second.cast<size_t>()] = true;
        for (py::handle text : texts) {
            py::object mine = normal(text);
            // An empty form would sit inside every other: it matches nothing.
            if (PyUnicode_GET_LENGTH(mine.ptr()) == 0) continue;
            for (size_t i = 0; i < forms.size(); ++i) {
                PyObject *theirs = forms[i].ptr();
                if (!stands[i] || PyUnicode_GET_LENGTH(theirs) == 0) continue;
                // A match is a substring either way round. Detected "AB123" matches listed "B12",
                // and detected "AB" matches listed "XAB12". One detected plate can match several
                // entries, each giving its own result.
                int hit = PyUnicode_Contains(mine.ptr(), theirs);
                if (hit == 0) hit = PyUnicode_Contains(theirs, mine.ptr());
                // PyUnicode_Contains returns -1 on error, which becomes a Python exception here.
                if (hit < 0) throw py::error_already_set();
                if (!hit) continue;
                py::handle e = entries[i];
                py::dict m;
                m["detected_plate"] = text;
                m["watchlist_plate"] = e["plate"];
                m["label"] = e["label"];
                m["watchlist_id"] = e["id"];
                out.append(std::move(m));
            }
        }
        return out;
    }

    // ----------------------------------------------------------- alerts

    std::int64_t add_alert(py::object plate, py::object label, py::object detection_id,
                           py::object confidence) {
        // plate and label must be str; the label is stored as given, without the stripping
        // put_watchlist applies.
        if (!PyUnicode_Check(plate.ptr()))
            type_error("plate must be text, not " + ov::bind::type_name(plate));
        if (!PyUnicode_Check(label.ptr()))
            type_error("label must be text, not " + ov::bind::type_name(label));
        // detection_id None is stored as NULL, so an alert can exist without a detection.
        Value id = nullptr;
        if (!detection_id.is_none()) id = as_int(detection_id, "detection_id");
        Value conf = opt_number(confidence, "confidence");
        // The timestamp is set here, not taken from the caller.
        return write("INSERT INTO alerts (timestamp, plate, watchlist_label, detection_id, "
                     "confidence) VALUES (?, ?, ?, ?, ?)",
                     {now_text(), utf8(plate), utf8(label), id, conf})
            .last_id;
    }

    py::list get_alerts(py::object limit) {
        std::int64_t lim = as_int(limit, "limit");
        // Newest alerts first, as stored, with no JSON decoding.
        return records(read("SELECT * FROM alerts ORDER BY timestamp DESC LIMIT ?", {lim}), false);
    }

    std::int64_t get_alert_count(py::object unread_only) {
        // Any object with a truth value works; an error from its __bool__ propagates.
        int unread = PyObject_IsTrue(unread_only.ptr());
        if (unread < 0) throw py::error_already_set();
        Rows r = read(unread ? "SELECT COUNT(*) as cnt FROM alerts WHERE is_read = 0"
                             : "SELECT COUNT(*) as cnt FROM alerts");
        // COUNT(*) always gives one integer row.
        return std::get<std::int64_t>(r.rows.at(0).at(0));
    }

    std::int64_t mark_alerts_read() {
        // Returns how many alerts changed from unread to read.
        return write("UPDATE alerts SET is_read = 1 WHERE is_read = 0").changes;
    }

    // Groups alerts by detection id; only detections that have alerts appear. Within each list,
    // alerts are in id order.
    py::dict get_alerts_for_detections(py::object detection_ids) {
        py::dict out;
        std::vector<std::int64_t> ids = id_list(detection_ids, "detection_ids");
        // No ids returns an empty dict without reading the database.
        if (ids.empty()) return out;
        Rows r = read("SELECT * FROM alerts WHERE detection_id IN "
                      "(SELECT value FROM json_each(?)) ORDER BY id",
                      {json_int_array(ids)});
        auto keys = keys_of(r);
        // Finds the detection_id column by name, so the grouping does not depend on the column
        // order of SELECT *.
        size_t det = 0;
        while (det < keys.size() && r.columns[det] != "detection_id") ++det;
        for (const auto &row : r.rows) {
            py::object key = to_py(row.at(det));
            if (!out.contains(key)) out[key] = py::list();
            // out[key] yields the list object held in the dict, so appending to it fills the dict
            // in place.
            out[key].cast<py::list>().append(row_dict(keys, row));
        }
        return out;
    }

    // (id, image_path, thumbnail_path) of every row, empty text for none:
    // what the server compares with its pictures folder.
    py::list picture_paths() {
        // COALESCE turns NULL paths into "", so every row gives three plain values in id order.
        Rows r = read("SELECT id, COALESCE(image_path, ''), COALESCE(thumbnail_path, '') "
                      "FROM detections ORDER BY id");
        py::list out;
        for (const auto &row : r.rows)
            out.append(py::make_tuple(to_py(row.at(0)), to_py(row.at(1)), to_py(row.at(2))));
        return out;
    }

    bool has_detection(py::object detection_id) {
        std::int64_t id = as_int(detection_id, "detection_id");
        // SELECT 1 only tests whether the row exists, without loading the row's columns.
        return !read("SELECT 1 FROM detections WHERE id = ?", {id}).rows.empty();
    }

private:
    // Copies store_ and releases the GIL for the SQLite work; the caller converts the rows after
    // the GIL is back.
    Rows read(const std::string &sql, std::vector<Value> params = {}) {
        Store s = store_;
        py::gil_scoped_release nogil;
        return ov::history::read(s, sql, params);
    }

    // Writes default to Sync::full; only update_image_paths asks for Sync::later.
    ov::history::WriteResult write(const std::string &sql, std::vector<Value> params = {},
                                   ov::history::Sync sync = ov::history::Sync::full) {
        Store s = store_;
        py::gil_scoped_release nogil;
        return ov::history::write(s, sql, params, sync);
    }

    // The pathlib.Path last given to the constructor or set_path; db_path returns it.
    py::object path_obj_;
    // Holds the fsencoded path and the canonical key. Every method copies it before releasing the
    // GIL.
    Store store_;
    // True once a hold has been taken on store_, which the destructor and set_path must then
    // release.
    bool held_ = false;
};

}  // namespace

PYBIND11_MODULE(orvane_anpr_server_db, m) {
    m.doc() = "Detection history: detections, watchlist and alerts in one SQLite file.";

    // Handles only ov::sqlite::Error. Any other exception is rethrown out of the lambda, so
    // pybind11 passes it to its other translators; being local, this translator covers only this
    // module's functions.
    py::register_local_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const ov::sqlite::Error &e) {
            raise_sqlite(e);
        }
    });

    using D = ANPRDatabase;
    // The defaults given here are the Python defaults, such as limit=100 for get_history and
    // success=True for add_detection. Names with a leading underscore are for the server's own
    // use.
    py::class_<D>(m, "ANPRDatabase")
        .def(py::init<py::object>(), py::arg("db_path"))
        .def_property("db_path", &D::db_path, &D::set_path)
        .def("_init_schema", &D::init_schema)
        .def("add_detection", &D::add_detection, py::arg("plates"), py::arg("confidences"),
             py::arg("bboxes"), py::arg("processing_time"), py::arg("detector_time"),
             py::arg("ocr_time"), py::arg("image_path") = py::none(),
             py::arg("thumbnail_path") = py::none(), py::arg("success") = true,
             py::arg("detection_confidences") = py::none())
        .def("get_history", &D::get_history, py::arg("limit") = 100, py::arg("offset") = 0,
             py::arg("date_from") = py::none(), py::arg("date_to") = py::none())
        .def("get_history_page", &D::get_history_page, py::arg("limit") = 100,
             py::arg("after_timestamp") = py::none(), py::arg("after_id") = py::none())
        .def("get_detection", &D::get_detection, py::arg("detection_id"))
        .def("_has_detection", &D::has_detection, py::arg("detection_id"))
        .def("_picture_paths", &D::picture_paths)
        .def("_write_check", &D::write_check,
             "None when the history can be written, else the reason it cannot.")
        .def("delete_detection", &D::delete_detection, py::arg("detection_id"))
        .def("delete_detections", &D::delete_detections, py::arg("ids"))
        .def("get_statistics", &D::get_statistics)
        .def("update_image_paths", &D::update_image_paths, py::arg("detection_id"),
             py::arg("image_path"), py::arg("thumbnail_path"))
        .def("update_mmc_data", &D::update_mmc_data, py::arg("detection_id"),
             py::arg("mmc_data"))
        .def("cleanup_old", &D::cleanup_old, py::arg("max_entries") = 1000)
        .def("search_plates", &D::search_plates, py::arg("query") = "",
             py::arg("date_from") = py::none(), py::arg("date_to") = py::none(),
             py::arg("min_confidence") = 0, py::arg("mmc_make") = "", py::arg("mmc_model") = "",
             py::arg("mmc_color") = "", py::arg("mmc_type") = "", py::arg("mmc_nation") = "",
             py::arg("mmc_side") = "", py::arg("limit") = 100, py::arg("offset") = 0)
        .def("get_hourly_stats", &D::get_hourly_stats, py::arg("hours") = 24)
        .def("get_top_plates", &D::get_top_plates, py::arg("limit") = 5)
        .def("get_watchlist", &D::get_watchlist)
        .def("add_watchlist", &D::add_watchlist, py::arg("plate"), py::arg("label") = "")
        .def("put_watchlist", &D::put_watchlist, py::arg("plate"), py::arg("label") = "",
             "Adds a plate to the watchlist, or gives the entries that already list it the new "
             "label; returns (id, already_listed).")
        .def("remove_watchlist", &D::remove_watchlist, py::arg("watchlist_id"))
        .def("check_watchlist", &D::check_watchlist, py::arg("plates"),
             py::arg("watchlist") = py::none())
        .def("add_alert", &D::add_alert, py::arg("plate"), py::arg("label"),
             py::arg("detection_id"), py::arg("confidence"))
        .def("get_alerts", &D::get_alerts, py::arg("limit") = 50)
        .def("get_alert_count", &D::get_alert_count, py::arg("unread_only") = true)
        .def("mark_alerts_read", &D::mark_alerts_read)
        .def("get_alerts_for_detections", &D::get_alerts_for_detections,
             py::arg("detection_ids"))
        .def_static("_row_to_dict", &D::row_to_dict, py::arg("row"));
}

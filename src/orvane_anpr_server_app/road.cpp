// process_image: one uploaded image to one recognition (history row, saved
// pictures, counters, log line, watchlist alerts, vehicle attributes).
#include "bind/pch.hpp"

#include <chrono>
#include <cstdlib>
#include <shared_mutex>

#include "bind/errors.hpp"
#include "bind/asgi/threads.hpp"
#include "bind/image_limit.hpp"
#include "bind/pixels.hpp"
#include "bind/py_once.hpp"
#include "orvane_anpr_server_app/pictures.hpp"
#include "orvane_anpr_server_app/state.hpp"

namespace ov::server {
namespace {

using ov::bind::catch_ordinary;

struct Libs {
    py::object image_mod, bytes_io, round, http_exception, unidentified;
};
Libs *L = nullptr;

constexpr const char *kQuotaNote =
    "MMC daily quota exhausted. Results returned without MMC. Quota resets daily.";
constexpr const char *kNoClientNote = "MMC client not initialized. Results returned without MMC.";

const char *const kMmcKeys[] = {"mmc_model_sec",   "mmc_request_sec", "mmc_daily_limit",
                                "mmc_calls_today", "mmc_request_id",  "mmc_error"};

double wall_clock() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

bool has_key(py::handle mapping, const char *key) {
    int r = PySequence_Contains(mapping.ptr(), py::str(key).ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

py::object round_to(py::handle v, int digits) { return L->round(v, digits); }

bool empty_region(py::handle region) {
    return region.is_none() || (PyUnicode_Check(region.ptr()) && PyUnicode_GET_LENGTH(region.ptr()) == 0);
}

py::object region_in_force(py::handle ocr) {
    py::object current = attr_or_null(ocr, "current_region");
    if (current && truthy(current)) return current;
    py::object plain = attr_or_null(ocr, "region");
    if (plain) return plain;
    return state().default_region;
}

bool matches_in_force(py::handle region, py::handle in_force) {
    py::object asked = py::reinterpret_borrow<py::object>(region).attr("lower")().attr("strip")();
    return equal(asked, in_force);
}

// The shared reader switched in place to `region` when it differs from the
// region in force.
py::object switch_shared(py::object ocr, py::object region) {
    if (empty_region(region)) return ocr;
    if (matches_in_force(region, region_in_force(ocr))) return ocr;
    return with_region_lock([&] {
        ocr.attr("set_region")(region);
        return ocr;
    });
}

// Switches `reader` to `region`: strictly (a region the model lacks is an
// error, not a fall-back to "univ") where the reader can.
void switch_to(py::handle reader, py::handle region, bool strict) {
    py::object exact = strict ? attr_or_null(reader, "_set_region_strict") : py::object();
    if (exact) exact(region);
    else reader.attr("set_region")(region);
}

// The reader this request reads with: a view of the shared reader pinned to
// the region the request names, or to the server's default region when it
// names none. The shared reader itself is not switched, so one request's
// region never reaches another. A reader without views is switched in place
// to that region. A region the request names must be one the model offers.
py::object reader_for_request(py::object ocr, py::object region) {
    const bool named = !empty_region(region);
    py::object wanted = named ? region : state().default_region;
    if (!attr_or_null(ocr, "_pinned")) return switch_shared(std::move(ocr), std::move(wanted));
    py::object view = ocr.attr("_pinned")();
    if (!PyUnicode_Check(wanted.ptr()) || !matches_in_force(wanted, region_in_force(view)))
        switch_to(view, wanted, named);
    return view;
}

// Pillow returns the memory of every image it frees to the system unless it
// may keep some blocks; each request would then fault in and clear the
// pages of its picture, its thumbnail copy and their halves again, about a
// third of the road's own processor time. A server keeps a few blocks
// (unless PILLOW_BLOCKS_MAX says otherwise).
constexpr int kPillowBlocks = 8;

void keep_pillow_blocks() {
    static bool done = false;
    if (done) return;
    done = true;
    if (std::getenv("PILLOW_BLOCKS_MAX")) return;
    py::object core = L->image_mod.attr("core");
    if (core.attr("get_blocks_max")().cast<int>() < kPillowBlocks)
        core.attr("set_blocks_max")(kPillowBlocks);
}

// The decoded upload in RGB. A picture whose header declares more pixels
// than the limit in force (ORVANE_MAX_IMAGE_PIXELS), or a JPEG of too many
// scans, is refused before any pixel is decoded.
py::object decode_rgb(py::object image_bytes) {
    keep_pillow_blocks();
    const long long limit = ov::bind::max_image_pixels();
    py::object pic;
    try {
        pic = ov::bind::open_picture(L->image_mod.attr("open"), L->bytes_io(image_bytes));
    } catch (py::error_already_set &e) {
        // The decoder names the stream object; say what is wrong instead.
        if (!e.matches(L->unidentified)) throw;
        ov::bind::raise_from_none(L->unidentified,
                                  "not an image file in a format the server reads, such as JPEG, PNG, "
                                  "BMP or TIFF (" + std::to_string(py::len(image_bytes)) + " bytes)");
    }
    const std::string oversize = ov::bind::picture_refusal_text(pic, limit);
    if (!oversize.empty()) {
        pic.attr("close")();
        ov::bind::raise(PyExc_ValueError, oversize);
    }
    pic.attr("load")();
    // An RGB picture is used as decoded; convert would only copy it.
    if (py::str(pic.attr("mode")).cast<std::string>() == "RGB") return pic;
    return pic.attr("convert")("RGB");
}

py::object http_503() {
    return L->http_exception(py::arg("status_code") = 503,
                             py::arg("detail") = "Models not loaded");
}

// The vehicle-attribute error speaks of a spent allowance: its lower-cased
// text holds "quota" or "limit" (a rate, usage or daily limit), and it is
// not a time-out ("time limit exceeded", "timed out"), which passes.
bool spent_quota_text(py::handle error) {
    if (!PyUnicode_Check(error.ptr()) || PyUnicode_GET_LENGTH(error.ptr()) == 0) return false;
    py::object low = py::reinterpret_borrow<py::object>(error).attr("lower")();
    if (!has_key(low, "quota") && !has_key(low, "limit")) return false;
    for (const char *timeout : {"time limit", "timelimit", "time-limit", "timeout", "time-out",
                                "time out", "timed out"})
        if (has_key(low, timeout)) return false;
    return true;
}

void quota_figures(py::dict result, std::string &usage) {
    if (!has_key(result, "mmc_calls_today") || !has_key(result, "mmc_daily_limit")) return;
    ServerState &s = state();
    py::object calls = result["mmc_calls_today"], limit = result["mmc_daily_limit"];
    s.mmc_calls_today = calls;
    s.mmc_daily_limit = limit;
    py::object remaining = limit - calls;
    if (!(remaining > py::int_(0))) remaining = py::int_(0);
    const std::string calls_t = py::str(calls), limit_t = py::str(limit);
    usage = " [MMC: " + calls_t + "/" + limit_t + "]";
    if (!(limit > py::int_(0))) return;
    py::object percent = calls / limit * py::int_(100);
    const char *kind = nullptr;
    if (percent >= py::int_(95)) kind = "critical";
    else if (percent >= py::int_(90)) kind = "warning";
    if (!kind) return;
    const std::string pct = py::str("{:.0f}").format(percent);
    add_log("MMC quota " + std::string(kind) + ": " + calls_t + "/" + limit_t + " (" + pct + "%) -- " +
                std::string(py::str(remaining)) + " remaining",
            "warning");
}

}  // namespace

// ------------------------------------------------------------------ road

std::optional<std::string> storage_fault(py::error_already_set &e) {
    py::object &sqlite_error = ov::bind::py_once([]() -> py::object { return py::module_::import("sqlite3").attr("Error"); });
    if (!e.matches(sqlite_error)) return std::nullopt;
    py::object code = getattr(e.value(), "sqlite_errorcode", py::none());
    if (code.is_none()) return std::nullopt;
    switch (code.cast<long long>() & 0xff) {
        case 3:   // SQLITE_PERM
        case 8:   // SQLITE_READONLY
        case 10:  // SQLITE_IOERR
        case 11:  // SQLITE_CORRUPT
        case 13:  // SQLITE_FULL
        case 14:  // SQLITE_CANTOPEN
        case 26:  // SQLITE_NOTADB
            return ov::bind::error_text(e);
        default:
            return std::nullopt;
    }
}

namespace {

[[noreturn]] void raise_models_not_loaded() {
    py::object exc = http_503();
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

// The vehicle-attribute client a request reads with (None: without), and the
// note its answer carries when it asked for one and gets none.
struct MmcChoice {
    py::object client = py::none();
    std::string note;
};

MmcChoice choose_mmc(bool wanted) {
    ServerState &s = state();
    MmcChoice c;
    if (!wanted) return c;
    if (s.quota_exhausted()) c.note = kQuotaNote;
    else if (s.mmc.is_none()) c.note = kNoClientNote;
    else c.client = s.mmc;
    return c;
}

// What the pipeline read, with the lists and rounded times of the row and
// the answer.
struct Reading {
    py::dict result;  // the pipeline's dict
    py::object results;
    py::list plates, confidences, boxes, det_confs;
    double elapsed = 0;
    py::object processing, detector_sec, ocr_sec;
};

Reading run_pipeline(py::object detector, py::object reader, const py::array &bgr,
                     const MmcChoice &mmc) {
    py::object pipeline = py::module_::import("orvane_anpr").attr("orvane_anpr_from_cv2");
    Reading r;
    const double t0 = wall_clock();
    py::object out = pipeline(detector, reader, bgr, mmc.client);
    r.elapsed = wall_clock() - t0;
    if (!PyDict_Check(out.ptr())) ov::bind::raise(PyExc_TypeError, "the pipeline returned no dict");
    r.result = py::reinterpret_borrow<py::dict>(out);
    if (!mmc.note.empty()) r.result["mmc_error"] = mmc.note;
    if (has_key(r.result, "mmc_error") && PyUnicode_Check(py::object(r.result["mmc_error"]).ptr()))
        r.result["mmc_error"] = py::str(redact(py::str(r.result["mmc_error"])));

    r.results = get_or(r.result, "results", py::list());
    for (py::handle plate : r.results) {
        r.plates.append(plate[py::str("ocr")]);
        r.confidences.append(plate[py::str("ocr_conf")]);
        r.boxes.append(plate[py::str("ltrb")]);
        r.det_confs.append(get_or(plate, "ltrb_conf", py::int_(0)));
    }
    r.processing = round_to(py::float_(r.elapsed), 3);
    r.detector_sec = round_to(get_or(r.result, "ltrb_proc_sec", py::int_(0)), 3);
    r.ocr_sec = round_to(get_or(r.result, "ocr_proc_sec", py::int_(0)), 3);
    return r;
}

// The history row of the reading; its id, None without a database.
// The reading's history row; a row the storage refuses is noted in the
// state for the health report, and the next row written clears that.
py::object add_row(py::object db, const Reading &r) {
    if (db.is_none()) return py::none();
    ServerState &s = state();
    py::object id;
    try {
        id = db.attr("add_detection")(
            py::arg("plates") = r.plates, py::arg("confidences") = r.confidences,
            py::arg("bboxes") = r.boxes, py::arg("processing_time") = r.processing,
            py::arg("detector_time") = r.detector_sec, py::arg("ocr_time") = r.ocr_sec,
            py::arg("success") = py::len(r.results) > 0, py::arg("detection_confidences") = r.det_confs);
    } catch (py::error_already_set &e) {
        if (auto fault = storage_fault(e)) s.storage_error = py::str(*fault);
        throw;
    }
    if (!s.storage_error.is_none()) s.storage_error = py::none();
    remove_unanswered();  // there is room again for what a failure left
    return id;
}

bool has_row(py::handle db, py::handle detection_id) {
    return !detection_id.is_none() && truthy(detection_id) && !db.is_none();
}

// The saved pictures of the reading, their names written into its row.
SavedPictures keep_pictures(py::object db, const py::array &bgr, const Reading &r,
                            py::object detection_id) {
    SavedPictures saved = save_pictures(bgr, r.boxes, detection_id);
    if (py::len(saved.paths) > 0 && has_row(db, detection_id))
        db.attr("update_image_paths")(detection_id,
                                      py::arg("image_path") = get_or(saved.paths, "full", py::str("")),
                                      py::arg("thumbnail_path") = get_or(saved.paths, "thumbnail", py::str("")));
    return saved;
}

// The quota figures of the answer kept and logged near the end of the
// allowance; a vehicle-attribute error that speaks of a spent allowance sets
// the quota flag. The usage note of the log line (" [MMC: n/m]") or "".
std::string note_quota(py::dict result) {
    std::string usage;
    quota_figures(result, usage);
    py::object error = get_or(result, "mmc_error", py::str(""));
    if (spent_quota_text(error)) {
        state().set_quota_exhausted(true);
        add_log("MMC quota exhausted: " + std::string(py::str(error)) +
                    ". /api/anpr/mmc calls will return errors until quota resets.",
                "warning");
    }
    return usage;
}

void log_outcome(py::handle client_ip, const Reading &r, const std::string &usage) {
    const std::string ip = py::str(client_ip);
    const std::string secs = py::str("{:.2f}").format(py::float_(r.elapsed));
    if (py::len(r.plates) > 0) {
        // A plate found but not read shows as "?", not as an empty item.
        py::list shown;
        for (py::handle p : r.plates) shown.append(truthy(p) ? py::reinterpret_borrow<py::object>(p) : py::str("?"));
        add_log(ip + " - Detected: " + py::str(py::str(", ").attr("join")(shown)).cast<std::string>() +
                    " (" + secs + "s)" + usage,
                "success");
    } else
        add_log(ip + " - No plates (" + secs + "s)" + usage, "warning");
}

// One alert per listed plate the reading matched, however often it was
// read: stored, logged and sent to the event stream. The hits of the answer.
py::list raise_alerts(py::object db, const Reading &r, py::object detection_id) {
    py::list hits;
    if (py::len(r.plates) == 0 || db.is_none()) return hits;
    py::object matches = db.attr("check_watchlist")(r.plates);
    py::set alerted;
    for (py::handle match : matches) {
        py::object listed = match[py::str("watchlist_id")];
        if (alerted.contains(listed)) continue;
        alerted.add(listed);
        py::object detected = match[py::str("detected_plate")];
        py::object confidence = py::none();
        for (size_t i = 0; i < py::len(r.plates); ++i)
            if (equal(r.plates[i], detected)) {
                confidence = r.confidences[i];
                break;
            }
        py::object label = match[py::str("label")];
        py::object alert_id = db.attr("add_alert")(
            py::arg("plate") = detected, py::arg("label") = label,
            py::arg("detection_id") = detection_id.is_none() ? py::object(py::int_(0)) : detection_id,
            py::arg("confidence") = confidence);
        py::dict hit;
        hit["alert_id"] = alert_id;
        hit["plate"] = detected;
        hit["watchlist_plate"] = match[py::str("watchlist_plate")];
        hit["label"] = label;
        hit["confidence"] = confidence;
        hits.append(hit);
        add_log(py::str("WATCHLIST ALERT: '{}' matches '{}' [{}]")
                    .format(detected, hit["watchlist_plate"], label)
                    .cast<std::string>(),
                "warning");
        fire_watchlist_alert(hit, detection_id);
    }
    return hits;
}

// The vehicle-attribute figures of the answer, stored in the row with each
// plate's mmc_* fields.
py::dict keep_mmc_data(py::object db, const Reading &r, py::object detection_id) {
    py::dict meta;
    for (const char *key : kMmcKeys)
        if (has_key(r.result, key)) meta[key] = r.result[key];
    if (py::len(meta) == 0 || !has_row(db, detection_id)) return meta;
    py::list per_plate;
    for (py::handle plate : r.results) {
        py::dict fields;
        for (auto item : py::reinterpret_borrow<py::dict>(plate)) {
            py::str key = py::reinterpret_borrow<py::str>(item.first);
            if (key.attr("startswith")("mmc_").cast<bool>()) fields[key] = item.second;
        }
        per_plate.append(fields);
    }
    py::dict data;
    data["meta"] = meta;
    data["per_plate"] = per_plate;
    db.attr("update_mmc_data")(detection_id, data);
    return meta;
}

// Deletes a row this request wrote, with its pictures and alerts, before
// the request's error is reported; a failure to do so is logged.
void undo_row(py::object db, py::object detection_id) {
    auto failed = catch_ordinary([&] {
        const long long id = detection_id.cast<long long>();
        ov::bind::asgi::GilFreeLock<std::shared_mutex> alone(pictures_lock());
        remove_pictures({id});
        db.attr("delete_detection")(detection_id);
    });
    if (failed) {
        add_log("Could not remove detection #" + std::string(py::str(detection_id)) +
                    " of a failed request: " + ov::bind::error_text(*failed) +
                    "; it goes when a row can be written again, or at the next start",
                "error");
        keep_unanswered(detection_id.cast<long long>());
    }
}

}  // namespace

py::object get_ocr_for_region(py::object region) {
    return switch_shared(state().ocr, std::move(region));
}

py::object request_region(py::object region) {
    if (empty_region(region)) return py::none();
    py::object ocr = state().models().second;
    if (ocr.is_none()) return py::none();
    if (!attr_or_null(ocr, "_pinned")) return py::none();  // checked when switched
    py::object view = ocr.attr("_pinned")();
    switch_to(view, region, true);
    return region_in_force(view);
}

py::dict process_image(py::object image_bytes, py::object client_ip, py::object region,
                       py::object use_mmc) {
    ServerState &s = state();
    // The detector and reader of one load, read together.
    auto [detector, shared_ocr] = s.models();
    if (detector.is_none() || shared_ocr.is_none()) raise_models_not_loaded();
    // The answer says which region was read where it is not the text asked
    // for ("kr" reads as "korea").
    py::object reader = reader_for_request(shared_ocr, region);
    py::object region_used = py::none();
    if (!empty_region(region)) {
        py::object code = region_in_force(reader);
        if (!equal(code, region)) region_used = code;
    }
    py::array bgr = ov::bind::bgr_from_rgb_picture(decode_rgb(image_bytes));
    const Reading reading = run_pipeline(detector, reader, bgr, choose_mmc(truthy(use_mmc)));

    py::object db = s.db;
    py::object detection_id = add_row(db, reading);
    // A request that fails after its row was written leaves neither the row
    // nor its pictures: a client's retry must not make a second one.
    SavedPictures saved;
    py::list hits;
    py::dict meta;
    try {
        saved = keep_pictures(db, bgr, reading, detection_id);
        s.request_count.fetch_add(1);
        log_outcome(client_ip, reading, note_quota(reading.result));
        hits = raise_alerts(db, reading, detection_id);
        meta = keep_mmc_data(db, reading, detection_id);
    } catch (...) {
        if (!detection_id.is_none() && !db.is_none()) undo_row(db, detection_id);
        throw;
    }

    py::dict answer;
    answer["detection_id"] = detection_id;
    answer["results"] = reading.results;
    answer["processing_sec"] = reading.processing;
    answer["detector_sec"] = reading.detector_sec;
    answer["ocr_sec"] = reading.ocr_sec;
    answer["watchlist_hits"] = hits;
    answer["image_paths"] = saved.paths;
    if (saved.error) answer["image_error"] = *saved.error;
    if (!region_used.is_none()) answer["region_used"] = region_used;
    for (auto item : meta) answer[item.first] = item.second;
    return answer;
}

void register_road(py::module_ &m) {
    L = new Libs();  // lives as long as the process
    L->image_mod = py::module_::import("PIL.Image");
    L->bytes_io = py::module_::import("io").attr("BytesIO");
    L->round = py::module_::import("builtins").attr("round");
    L->http_exception = py::module_::import("fastapi").attr("HTTPException");
    L->unidentified = L->image_mod.attr("UnidentifiedImageError");

    m.def("process_image", &process_image, py::arg("image_bytes"), py::arg("client_ip") = "unknown",
          py::arg("region") = py::none(), py::arg("use_mmc") = 0,
          "One encoded image to one recognition: history row, saved images, log line and "
          "watchlist alerts.");
    m.def("_get_ocr_for_region", &get_ocr_for_region, py::arg("region") = py::none(),
          "The shared reader, switched in place to `region` when another is in force.");
    m.def("_request_region", &request_region, py::arg("region"),
          "The region code a request's region reads as (None: the default region); a region "
          "the loaded reader does not offer raises ValueError naming the ones it does.");
}

}  // namespace ov::server

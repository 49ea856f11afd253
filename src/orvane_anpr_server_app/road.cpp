// process_image: one uploaded image to one recognition, and the saved
// images of a recognition.
#include "bind/pch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "bind/errors.hpp"
#include "bind/image_limit.hpp"
#include "bind/pixels.hpp"
#include "orvane_anpr_server_app/state.hpp"

namespace ov::server {
namespace {

using ov::bind::catch_ordinary;

struct Libs {
    py::object image_mod, bytes_io, lanczos, round, http_exception, unidentified;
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

// The reader this request reads with: a view of the shared reader pinned to
// the region the request names, or to the server's default region when it
// names none. The shared reader itself is not switched, so one request's
// region never reaches another. A reader without views is switched in place
// to that region.
py::object reader_for_request(py::object ocr, py::object region) {
    py::object wanted = empty_region(region) ? state().default_region : region;
    if (!attr_or_null(ocr, "_pinned")) return switch_shared(std::move(ocr), std::move(wanted));
    py::object view = ocr.attr("_pinned")();
    if (!PyUnicode_Check(wanted.ptr()) || !matches_in_force(wanted, region_in_force(view)))
        view.attr("set_region")(wanted);
    return view;
}

std::string fs_text(py::handle path) {
    py::object s = py::module_::import("os").attr("fspath")(path);
    return py::str(s).cast<std::string>();
}

// mkdir without parents; an existing directory is fine.
void make_dir(const std::string &path) {
    if (::mkdir(path.c_str(), 0777) == 0 || errno == EEXIST) return;
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
    throw py::error_already_set();
}

// Pillow's JPEG bytes of the picture, written to path without the GIL.
void save_jpeg(py::handle img, const std::string &path, int quality) {
    py::object buf = L->bytes_io();
    img.attr("save")(buf, "JPEG", py::arg("quality") = quality);
    py::bytes data = buf.attr("getvalue")();
    const char *p = PyBytes_AS_STRING(data.ptr());
    size_t left = static_cast<size_t>(PyBytes_GET_SIZE(data.ptr()));
    int err = 0;
    {
        py::gil_scoped_release nogil;
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) {
            err = errno;
        } else {
            while (left > 0) {
                ssize_t n = ::write(fd, p, left);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    err = n < 0 ? errno : EIO;
                    break;
                }
                p += n;
                left -= static_cast<size_t>(n);
            }
            if (::close(fd) != 0 && err == 0) err = errno;
        }
    }
    if (err != 0) {
        errno = err;
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
        throw py::error_already_set();
    }
}

long long int_of(py::handle v) {
    py::object i = py::reinterpret_steal<py::object>(PyNumber_Long(v.ptr()));
    if (!i) throw py::error_already_set();
    return i.cast<long long>();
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
// than the limit in force (ORVANE_MAX_IMAGE_PIXELS) is refused before any
// pixel is decoded.
py::object decode_rgb(py::object image_bytes) {
    keep_pillow_blocks();
    const long long limit = ov::bind::max_image_pixels();
    py::object pic;
    try {
        pic = L->image_mod.attr("open")(L->bytes_io(image_bytes));
    } catch (py::error_already_set &e) {
        // Pillow names the stream object; say what is wrong instead.
        if (!e.matches(L->unidentified)) throw;
        ov::bind::raise_from_none(L->unidentified, "not an image file Pillow can read (" +
                                                        std::to_string(py::len(image_bytes)) + " bytes)");
    }
    const std::string oversize = ov::bind::picture_oversize_text(pic, limit);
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
// text holds "quota" or "limit".
bool spent_quota_text(py::handle error) {
    if (!PyUnicode_Check(error.ptr()) || PyUnicode_GET_LENGTH(error.ptr()) == 0) return false;
    py::object low = py::reinterpret_borrow<py::object>(error).attr("lower")();
    return has_key(low, "quota") || has_key(low, "limit");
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

// ------------------------------------------------------------ saved images

py::dict save_detection_images(py::object img, py::object bboxes, py::object detection_id) {
    py::dict paths;
    ServerState &s = state();
    if (s.results_dir.is_none() || !truthy(s.results_dir) || detection_id.is_none() ||
        !truthy(detection_id))
        return paths;
    const std::string dir = fs_text(s.results_dir) + "/images";
    make_dir(dir);
    const std::string id = py::str(detection_id);

    auto failed = catch_ordinary([&] {
        const std::string full = id + "_full.jpg";
        save_jpeg(img, dir + "/" + full, 80);
        paths["full"] = full;

        const std::string thumb = id + "_thumb.jpg";
        py::object small = img.attr("copy")();
        small.attr("thumbnail")(py::make_tuple(480, 480), L->lanczos);
        save_jpeg(small, dir + "/" + thumb, 80);
        paths["thumbnail"] = thumb;

        py::tuple size = img.attr("size");
        const long long W = size[0].cast<long long>(), H = size[1].cast<long long>();
        py::list crops;
        long long i = 0;
        for (py::handle box : bboxes) {
            if (py::len(box) != 4)
                ov::bind::raise(PyExc_ValueError, "a box needs 4 values, got " + std::to_string(py::len(box)));
            const long long x1 = int_of(box[py::int_(0)]), y1 = int_of(box[py::int_(1)]);
            const long long x2 = int_of(box[py::int_(2)]), y2 = int_of(box[py::int_(3)]);
            const long long pad = static_cast<long long>(static_cast<double>(std::max(x2 - x1, y2 - y1)) * 0.1);
            py::tuple rect = py::make_tuple(std::max(0LL, x1 - pad), std::max(0LL, y1 - pad),
                                            std::min(W, x2 + pad), std::min(H, y2 + pad));
            const std::string name = id + "_crop_" + std::to_string(i++) + ".jpg";
            save_jpeg(img.attr("crop")(rect), dir + "/" + name, 85);
            crops.append(name);
        }
        paths["crops"] = crops;
    });
    if (failed) add_log("Image save error: " + ov::bind::error_text(*failed), "warning");
    return paths;
}

// ------------------------------------------------------------------ road

py::object get_ocr_for_region(py::object region) {
    return switch_shared(state().ocr, std::move(region));
}

py::dict process_image(py::object image_bytes, py::object client_ip, py::object region,
                       py::object use_mmc) {
    ServerState &s = state();
    // 1. gate: the detector and reader of one load, read together
    auto [detector, shared_ocr] = s.models();
    if (detector.is_none() || shared_ocr.is_none()) {
        py::object exc = http_503();
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
        throw py::error_already_set();
    }
    // 2. region
    py::object reader = reader_for_request(shared_ocr, region);
    // 3. decoding
    py::object rgb = decode_rgb(image_bytes);
    py::array bgr = ov::bind::bgr_from_rgb_picture(rgb);
    py::object pipeline = py::module_::import("orvane_anpr").attr("orvane_anpr_from_cv2");

    // 4. vehicle-attribute client
    const bool want_mmc = truthy(use_mmc);
    py::object client = py::none();
    std::string note;
    if (want_mmc && s.quota_exhausted()) note = kQuotaNote;
    else if (want_mmc && s.mmc.is_none()) note = kNoClientNote;
    else if (want_mmc) client = s.mmc;

    // 5. pipeline
    const double t0 = wall_clock();
    py::object out = pipeline(detector, reader, bgr, client);
    const double elapsed = wall_clock() - t0;
    if (!PyDict_Check(out.ptr())) ov::bind::raise(PyExc_TypeError, "the pipeline returned no dict");
    py::dict result = py::reinterpret_borrow<py::dict>(out);
    if (!note.empty()) result["mmc_error"] = note;
    if (has_key(result, "mmc_error") && PyUnicode_Check(py::object(result["mmc_error"]).ptr()))
        result["mmc_error"] = py::str(redact(py::str(result["mmc_error"])));

    // 6. lists and times
    py::object results = get_or(result, "results", py::list());
    py::list plates, confidences, boxes, det_confs;
    for (py::handle r : results) {
        plates.append(r[py::str("ocr")]);
        confidences.append(r[py::str("ocr_conf")]);
        boxes.append(r[py::str("ltrb")]);
        det_confs.append(get_or(r, "ltrb_conf", py::int_(0)));
    }
    py::object processing = round_to(py::float_(elapsed), 3);
    py::object detector_sec = round_to(get_or(result, "ltrb_proc_sec", py::int_(0)), 3);
    py::object ocr_sec = round_to(get_or(result, "ocr_proc_sec", py::int_(0)), 3);
    const bool found = py::len(results) > 0;

    // 7. history row
    py::object db = s.db;
    py::object detection_id = py::none();
    if (!db.is_none())
        detection_id = db.attr("add_detection")(
            py::arg("plates") = plates, py::arg("confidences") = confidences,
            py::arg("bboxes") = boxes, py::arg("processing_time") = processing,
            py::arg("detector_time") = detector_sec, py::arg("ocr_time") = ocr_sec,
            py::arg("success") = found, py::arg("detection_confidences") = det_confs);

    // 8-9. saved images and their names in the row
    py::dict image_paths = save_detection_images(rgb, boxes, detection_id);
    if (py::len(image_paths) > 0 && !detection_id.is_none() && truthy(detection_id) && !db.is_none())
        db.attr("update_image_paths")(detection_id,
                                      py::arg("image_path") = get_or(image_paths, "full", py::str("")),
                                      py::arg("thumbnail_path") = get_or(image_paths, "thumbnail", py::str("")));

    // 10. counter
    s.request_count.fetch_add(1);

    // 11. quota figures
    std::string usage;
    quota_figures(result, usage);

    // 12. quota spent: an error that speaks of a quota or a limit
    py::object error = get_or(result, "mmc_error", py::str(""));
    if (spent_quota_text(error)) {
        s.set_quota_exhausted(true);
        add_log("MMC quota exhausted: " + std::string(py::str(error)) +
                    ". /api/anpr/mmc calls will return errors until quota resets.",
                "warning");
    }

    // 13. outcome line
    const std::string ip = py::str(client_ip);
    const std::string secs = py::str("{:.2f}").format(py::float_(elapsed));
    if (py::len(plates) > 0)
        add_log(ip + " - Detected: " + py::str(py::str(", ").attr("join")(plates)).cast<std::string>() + " (" + secs + "s)" + usage,
                "success");
    else
        add_log(ip + " - No plates (" + secs + "s)" + usage, "warning");

    // 14. watchlist
    py::list hits;
    if (py::len(plates) > 0 && !db.is_none()) {
        py::object matches = db.attr("check_watchlist")(plates);
        py::set alerted;  // one alert per listed plate, however often it was read
        for (py::handle match : matches) {
            py::object listed = match[py::str("watchlist_id")];
            if (alerted.contains(listed)) continue;
            alerted.add(listed);
            py::object detected = match[py::str("detected_plate")];
            py::object confidence = py::none();
            for (size_t i = 0; i < py::len(plates); ++i)
                if (equal(plates[i], detected)) {
                    confidence = confidences[i];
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
    }

    // 15. vehicle attributes of the row
    py::dict meta;
    for (const char *key : kMmcKeys)
        if (has_key(result, key)) meta[key] = result[key];
    if (py::len(meta) > 0 && !detection_id.is_none() && truthy(detection_id) && !db.is_none()) {
        py::list per_plate;
        for (py::handle r : results) {
            py::dict fields;
            for (auto item : py::reinterpret_borrow<py::dict>(r)) {
                py::str key = py::reinterpret_borrow<py::str>(item.first);
                if (key.attr("startswith")("mmc_").cast<bool>()) fields[key] = item.second;
            }
            per_plate.append(fields);
        }
        py::dict data;
        data["meta"] = meta;
        data["per_plate"] = per_plate;
        db.attr("update_mmc_data")(detection_id, data);
    }

    // 16. result
    py::dict answer;
    answer["detection_id"] = detection_id;
    answer["results"] = results;
    answer["processing_sec"] = processing;
    answer["detector_sec"] = detector_sec;
    answer["ocr_sec"] = ocr_sec;
    answer["watchlist_hits"] = hits;
    answer["image_paths"] = image_paths;
    for (auto item : meta) answer[item.first] = item.second;
    return answer;
}

void register_road(py::module_ &m) {
    L = new Libs();  // lives as long as the process
    L->image_mod = py::module_::import("PIL.Image");
    L->bytes_io = py::module_::import("io").attr("BytesIO");
    L->lanczos = L->image_mod.attr("LANCZOS");
    L->round = py::module_::import("builtins").attr("round");
    L->http_exception = py::module_::import("fastapi").attr("HTTPException");
    L->unidentified = L->image_mod.attr("UnidentifiedImageError");

    m.def("process_image", &process_image, py::arg("image_bytes"), py::arg("client_ip") = "unknown",
          py::arg("region") = py::none(), py::arg("use_mmc") = 0,
          "One encoded image to one recognition: history row, saved images, log line and "
          "watchlist alerts.");
    m.def("_get_ocr_for_region", &get_ocr_for_region, py::arg("region") = py::none(),
          "The shared reader, switched in place to `region` when another is in force.");
    m.def("_save_detection_images", &save_detection_images, py::arg("img"), py::arg("bboxes"),
          py::arg("detection_id"));
}

}  // namespace ov::server

// process_image: one uploaded image to one recognition, and the saved
// images of a recognition.
#include "bind/pch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <shared_mutex>

#include "bind/errors.hpp"
#include "bind/asgi/threads.hpp"
#include "bind/image_limit.hpp"
#include "bind/pixels.hpp"
#include "core/jpeg.hpp"
#include "core/resample.hpp"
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

// Writes data to path (created or truncated) without the GIL; errno of the
// failure, 0 when all was written.
int write_file(const std::string &path, const std::string &data) {
    py::gil_scoped_release nogil;
    const char *p = data.data();
    size_t left = data.size();
    int err = 0;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return errno;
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
    return err;
}

[[noreturn]] void raise_errno(int err, const std::string &path) {
    errno = err;
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
    throw py::error_already_set();
}

// The name a picture is written under until it is complete: hidden, and
// not a name the image route serves.
std::string part_name(const std::string &name) { return "." + name + ".part"; }

// Writes one picture under its part name. A fault hook (`_picture_write_fault`,
// None unless a test sets it) is called with the final name first; what it
// raises is the write's failure. A failed write leaves no part behind.
void write_part(const std::string &dir, const std::string &name, const std::string &data) {
    py::object hook = global("_picture_write_fault");
    if (!hook.is_none()) hook(name);
    const std::string path = dir + "/" + part_name(name);
    if (int err = write_file(path, data)) {
        ::unlink(path.c_str());
        raise_errno(err, dir + "/" + name);
    }
}

std::string jpeg_of(const py::array &bgr, long long x0, long long y0, long long x1, long long y1,
                    int quality) {
    const auto stride = static_cast<std::ptrdiff_t>(bgr.strides(0));
    const uint8_t *base = static_cast<const uint8_t *>(bgr.data()) + y0 * stride + x0 * 3;
    py::gil_scoped_release nogil;
    return ov::encode_jpeg_bgr(base, static_cast<int>(x1 - x0), static_cast<int>(y1 - y0), stride,
                               quality);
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

std::shared_mutex &pictures_lock() {
    static std::shared_mutex mu;
    return mu;
}

SavedPictures save_pictures(const py::array &bgr, py::object bboxes, py::object detection_id) {
    SavedPictures out;
    ServerState &s = state();
    if (s.results_dir.is_none() || !truthy(s.results_dir) || detection_id.is_none() ||
        !truthy(detection_id))
        return out;
    const std::string dir = fs_text(s.results_dir) + "/images";
    make_dir(dir);
    const std::string id = py::str(detection_id);
    const long long W = bgr.shape(1), H = bgr.shape(0);

    // Each picture is encoded and written under its part name; the first
    // failure stops the work, and what was written before it is kept.
    std::vector<std::string> written;  // final names, in order
    bool full = false, thumb = false, crops_done = false;
    auto failed = catch_ordinary([&] {
        const std::string full_name = id + "_full.jpg";
        write_part(dir, full_name, jpeg_of(bgr, 0, 0, W, H, 80));
        written.push_back(full_name);
        full = true;

        const std::string thumb_name = id + "_thumb.jpg";
        auto [tw, th] = ov::thumbnail_size(static_cast<int>(W), static_cast<int>(H), 480, 480);
        std::string thumb_jpeg;
        {
            const auto stride = static_cast<std::ptrdiff_t>(bgr.strides(0));
            ov::ImageView view{static_cast<const uint8_t *>(bgr.data()), static_cast<int>(H),
                               static_cast<int>(W), 3, stride, 3, 1};
            py::gil_scoped_release nogil;
            std::vector<uint8_t> small = ov::thumbnail_lanczos(view, tw, th);
            thumb_jpeg = ov::encode_jpeg_bgr(small.data(), tw, th, static_cast<std::ptrdiff_t>(tw) * 3, 80);
        }
        write_part(dir, thumb_name, thumb_jpeg);
        written.push_back(thumb_name);
        thumb = true;

        long long i = 0;
        for (py::handle box : bboxes) {
            if (py::len(box) != 4)
                ov::bind::raise(PyExc_ValueError, "a box needs 4 values, got " + std::to_string(py::len(box)));
            const long long x1 = int_of(box[py::int_(0)]), y1 = int_of(box[py::int_(1)]);
            const long long x2 = int_of(box[py::int_(2)]), y2 = int_of(box[py::int_(3)]);
            const long long pad = static_cast<long long>(static_cast<double>(std::max(x2 - x1, y2 - y1)) * 0.1);
            const long long left = std::max(0LL, x1 - pad), top = std::max(0LL, y1 - pad);
            const long long right = std::min(W, x2 + pad), bottom = std::min(H, y2 + pad);
            if (right <= left || bottom <= top || left >= W || top >= H)
                ov::bind::raise(PyExc_ValueError, "crop " + std::to_string(i) + " has no pixels inside the image");
            const std::string name = id + "_crop_" + std::to_string(i++) + ".jpg";
            write_part(dir, name, jpeg_of(bgr, left, top, right, bottom, 85));
            written.push_back(name);
        }
        crops_done = true;
    });
    if (failed) out.error = "Image save error: " + ov::bind::error_text(*failed);

    // Complete pictures take their names only while their row exists, and
    // no deletion runs meanwhile: a row deleted before this point gets none.
    py::object db = s.db;
    bool kept = true;
    {
        ov::bind::asgi::GilFreeSharedLock<std::shared_mutex> hold(pictures_lock());
        if (!db.is_none() && !written.empty()) {
            auto gone = catch_ordinary([&] { kept = truthy(db.attr("_has_detection")(detection_id)); });
            if (gone) kept = false;
        }
        size_t renamed = 0;
        int err = 0;
        std::string err_path;
        if (kept) {
            py::gil_scoped_release nogil;
            for (; renamed < written.size(); ++renamed) {
                const std::string from = dir + "/" + part_name(written[renamed]);
                const std::string to = dir + "/" + written[renamed];
                if (::rename(from.c_str(), to.c_str()) != 0) {
                    err = errno;
                    err_path = to;
                    break;
                }
            }
        }
        for (size_t j = renamed; j < written.size(); ++j)
            ::unlink((dir + "/" + part_name(written[j])).c_str());
        if (err != 0 && !out.error) {
            out.error = "Image save error: [Errno " + std::to_string(err) + "] " + std::strerror(err) +
                        ": '" + err_path + "'";
        }
        if (kept) {
            if (full && renamed >= 1) out.paths["full"] = written[0];
            if (thumb && renamed >= 2) out.paths["thumbnail"] = written[1];
            if (crops_done && renamed == written.size()) {
                py::list crops;
                for (size_t j = 2; j < written.size(); ++j) crops.append(written[j]);
                out.paths["crops"] = crops;
            }
        }
    }
    if (out.error) add_log(*out.error, "warning");
    return out;
}

py::dict save_detection_images(py::object img, py::object bboxes, py::object detection_id) {
    ServerState &s = state();
    if (s.results_dir.is_none() || !truthy(s.results_dir) || detection_id.is_none() ||
        !truthy(detection_id))
        return py::dict();
    return save_pictures(ov::bind::bgr_from_rgb_picture(img), bboxes, detection_id).paths;
}

void remove_pictures(const std::vector<long long> &ids) {
    py::object dir_obj = state().results_dir;
    if (dir_obj.is_none() || !truthy(dir_obj)) return;
    const std::string dir = fs_text(dir_obj) + "/images";
    std::vector<std::string> failed;
    {
        py::gil_scoped_release nogil;
        for (long long id : ids) {
            const std::string stem = std::to_string(id);
            auto remove = [&](const std::string &name) {
                const std::string path = dir + "/" + name;
                struct stat st{};
                if (::lstat(path.c_str(), &st) != 0) return false;
                if (::unlink(path.c_str()) != 0 && errno != ENOENT)
                    failed.push_back(path + ": " + std::strerror(errno));
                return true;
            };
            remove(stem + "_full.jpg");
            remove(stem + "_thumb.jpg");
            for (long long i = 0; remove(stem + "_crop_" + std::to_string(i) + ".jpg"); ++i) {
            }
        }
    }
    for (const auto &f : failed) add_log("Could not remove saved image " + f, "warning");
}

namespace {

// The id of a picture name <id>_full.jpg, <id>_thumb.jpg or
// <id>_crop_<n>.jpg; nullopt for any other name.
std::optional<long long> picture_id(const std::string &name) {
    size_t i = 0;
    while (i < name.size() && name[i] >= '0' && name[i] <= '9') ++i;
    if (i == 0 || i > 18 || (i > 1 && name[0] == '0')) return std::nullopt;
    const std::string rest = name.substr(i);
    bool ok = rest == "_full.jpg" || rest == "_thumb.jpg";
    if (!ok && rest.rfind("_crop_", 0) == 0 && rest.size() > 10 &&
        rest.compare(rest.size() - 4, 4, ".jpg") == 0) {
        const std::string n = rest.substr(6, rest.size() - 10);
        ok = !n.empty() && n.find_first_not_of("0123456789") == std::string::npos;
    }
    if (!ok) return std::nullopt;
    return std::stoll(name.substr(0, i));
}

bool is_file(const std::string &path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

void reconcile_pictures() {
    ServerState &s = state();
    py::object db = s.db;
    if (db.is_none() || s.results_dir.is_none() || !truthy(s.results_dir)) return;
    const std::string dir = fs_text(s.results_dir) + "/images";
    ov::bind::asgi::GilFreeLock<std::shared_mutex> alone(pictures_lock());
    py::list rows = db.attr("_picture_paths")();
    std::map<long long, std::pair<std::string, std::string>> paths;
    for (py::handle row : rows)
        paths[row[py::int_(0)].cast<long long>()] = {row[py::int_(1)].cast<std::string>(),
                                                     row[py::int_(2)].cast<std::string>()};
    long long removed = 0, cleared = 0, restored = 0;
    std::vector<std::tuple<long long, std::string, std::string>> updates;
    {
        py::gil_scoped_release nogil;
        if (DIR *d = ::opendir(dir.c_str())) {
            std::vector<std::string> doomed;
            while (dirent *e = ::readdir(d)) {
                const std::string name = e->d_name;
                if (name.size() > 6 && name[0] == '.' && name.compare(name.size() - 5, 5, ".part") == 0) {
                    doomed.push_back(name);  // a picture a killed server had not finished
                    continue;
                }
                auto id = picture_id(name);
                if (id && !paths.count(*id)) doomed.push_back(name);
            }
            ::closedir(d);
            for (const auto &name : doomed)
                if (::unlink((dir + "/" + name).c_str()) == 0) ++removed;
        }
        for (const auto &[id, p] : paths) {
            const std::string stem = std::to_string(id);
            std::string full = p.first, thumb = p.second;
            auto fix = [&](std::string &path, const std::string &own) {
                if (!path.empty() && !is_file(dir + "/" + path)) {
                    path.clear();
                    ++cleared;
                } else if (path.empty() && is_file(dir + "/" + own)) {
                    path = own;  // complete: pictures take their name only when whole
                    ++restored;
                }
            };
            fix(full, stem + "_full.jpg");
            fix(thumb, stem + "_thumb.jpg");
            if (full != p.first || thumb != p.second) updates.emplace_back(id, full, thumb);
        }
    }
    for (const auto &[id, full, thumb] : updates)
        db.attr("update_image_paths")(id, py::arg("image_path") = full, py::arg("thumbnail_path") = thumb);
    if (removed || cleared || restored)
        add_log("Pictures reconciled with the history: " + std::to_string(removed) +
                    " without a row removed, " + std::to_string(cleared) + " missing paths cleared, " +
                    std::to_string(restored) + " paths restored",
                "warning");
}

// ------------------------------------------------------------------ road

namespace {

// Deletes a row this request wrote, with its pictures and alerts, before
// the request's error is reported; a failure to do so is logged.
void undo_row(py::object db, py::object detection_id) {
    auto failed = catch_ordinary([&] {
        const long long id = int_of(detection_id);
        ov::bind::asgi::GilFreeLock<std::shared_mutex> alone(pictures_lock());
        remove_pictures({id});
        db.attr("delete_detection")(detection_id);
    });
    if (failed)
        add_log("Could not remove detection #" + std::string(py::str(detection_id)) +
                    " of a failed request: " + ov::bind::error_text(*failed),
                "error");
}

}  // namespace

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

    // A request that fails after its row was written leaves neither the row
    // nor its pictures: a client's retry must not make a second one.
    py::dict image_paths;
    std::optional<std::string> image_error;
    py::list hits;
    py::dict meta;
    try {
        // 8-9. saved images and their names in the row
        SavedPictures saved = save_pictures(bgr, boxes, detection_id);
        image_paths = saved.paths;
        image_error = saved.error;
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
    } catch (...) {
        if (!detection_id.is_none() && !db.is_none()) undo_row(db, detection_id);
        throw;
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
    if (image_error) answer["image_error"] = *image_error;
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
    m.def("_reconcile_pictures", &reconcile_pictures,
          "Makes the pictures folder agree with the history (run at start-up).");
    // Called with each picture's name before it is written; what it raises
    // is that write's failure (tests simulate a full disk with it).
    m.attr("_picture_write_fault") = py::none();
}

}  // namespace ov::server

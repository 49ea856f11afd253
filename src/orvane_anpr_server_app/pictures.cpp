// The saved pictures of the recognitions: writing them under part names and
// renaming them while their row exists, removing them with their rows, and
// making the folder agree with the history at start-up.
#include "bind/pch.hpp"

#include "orvane_anpr_server_app/pictures.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <csignal>
#include <cstdlib>
#include <cerrno>
#include <ctime>
#include <cstring>
#include <map>
#include <new>
#include <stdexcept>
#include <tuple>

#include "bind/asgi/threads.hpp"
#include "bind/errors.hpp"
#include "bind/pixels.hpp"
#include "core/atomic_file.hpp"
#include "core/jpeg.hpp"
#include "core/resample.hpp"
#include "orvane_anpr_server_app/state.hpp"

namespace ov::server {
namespace {

using ov::bind::catch_ordinary;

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

// Writes data to path (created or truncated); errno of the failure, 0 when
// all was written. Called without the GIL.
int write_all(const std::string &path, const std::string &data) {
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

// write_all, letting go of the GIL meanwhile.
int write_file(const std::string &path, const std::string &data) {
    py::gil_scoped_release nogil;
    return write_all(path, data);
}

[[noreturn]] void raise_errno(int err, const std::string &path) {
    errno = err;
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
    throw py::error_already_set();
}

// The name a picture is written under until it is complete: hidden, not a
// name the image route serves, and holding the writer's process id, so that
// another server starting on the same folder leaves it alone while the
// writer lives.
std::string part_name(const std::string &name) {
    static const std::string pid = std::to_string(::getpid());
    return "." + name + "." + pid + ".part";
}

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

// Runs the C++ half of a picture (resampling, encoding): its failure, such
// as a side longer than JPEG's 65500 pixels, becomes a RuntimeError that the
// save's guard takes like any other instead of failing the recognition.
template <class Work>
auto picture_work(Work &&work) -> decltype(work()) {
    try {
        return work();
    } catch (const py::error_already_set &) {
        throw;
    } catch (const py::builtin_exception &) {
        throw;
    } catch (const std::bad_alloc &) {
        throw;
    } catch (const std::exception &e) {
        ov::bind::raise(PyExc_RuntimeError, e.what());
    }
}

std::string jpeg_of(const py::array &bgr, long long x0, long long y0, long long x1, long long y1,
                    int quality) {
    const auto stride = static_cast<std::ptrdiff_t>(bgr.strides(0));
    const uint8_t *base = static_cast<const uint8_t *>(bgr.data()) + y0 * stride + x0 * 3;
    return picture_work([&] {
        py::gil_scoped_release nogil;
        return ov::encode_jpeg_bgr(base, static_cast<int>(x1 - x0), static_cast<int>(y1 - y0), stride,
                                   quality);
    });
}

long long int_of(py::handle v) {
    py::object i = py::reinterpret_steal<py::object>(PyNumber_Long(v.ptr()));
    if (!i) throw py::error_already_set();
    return i.cast<long long>();
}

}  // namespace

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
        std::string thumb_jpeg = picture_work([&] {
            const auto stride = static_cast<std::ptrdiff_t>(bgr.strides(0));
            ov::ImageView view{static_cast<const uint8_t *>(bgr.data()), static_cast<int>(H),
                               static_cast<int>(W), 3, stride, 3, 1};
            py::gil_scoped_release nogil;
            std::vector<uint8_t> small = ov::thumbnail_lanczos(view, tw, th);
            return ov::encode_jpeg_bgr(small.data(), tw, th, static_cast<std::ptrdiff_t>(tw) * 3, 80);
        });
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

// A whole JPEG file: it begins with the start-of-image marker and ends with
// the end-of-image one. A picture renamed into place just before a power
// loss may be empty or cut short.
bool is_whole_jpeg(const std::string &path) {
    if (!is_file(path)) return false;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st{};
    unsigned char head[2] = {0, 0}, tail[2] = {0, 0};
    const bool ok = ::fstat(fd, &st) == 0 && st.st_size >= 4 && ::pread(fd, head, 2, 0) == 2 &&
                    ::pread(fd, tail, 2, st.st_size - 2) == 2;
    ::close(fd);
    return ok && head[0] == 0xFF && head[1] == 0xD8 && tail[0] == 0xFF && tail[1] == 0xD9;
}

// Part files older than this without a writer's id come from servers that
// named no writer; one that old is no write in progress.
constexpr double kStaleUnnamedPartSeconds = 3600;

// Whether a part file (".<picture>.<pid>.part") may be removed: its writer
// is gone. This process writes none before its start-up is done, so a part
// of its own id is a former process's (a container's server restarts under
// the same id).
bool abandoned_part(const std::string &dir, const std::string &name) {
    const std::string inner = name.substr(1, name.size() - 6);  // without "." and ".part"
    const size_t dot = inner.rfind('.');
    const std::string last = dot == std::string::npos ? "" : inner.substr(dot + 1);
    if (!last.empty() && last.size() <= 9 && last.find_first_not_of("0123456789") == std::string::npos) {
        const pid_t pid = static_cast<pid_t>(std::stol(last));
        if (pid <= 0 || pid == ::getpid()) return true;
        return ::kill(pid, 0) != 0 && errno == ESRCH;
    }
    struct stat st{};
    if (::lstat((dir + "/" + name).c_str(), &st) != 0) return false;
    return static_cast<double>(::time(nullptr) - st.st_mtime) > kStaleUnnamedPartSeconds;
}

// Which history databases the pictures folder holds pictures of. Every
// database's rows count from 1, so a picture's name says nothing of its
// database, and two configurations naming different databases share the
// folder. The file below names, a line each, the databases (resolved
// absolute paths) whose servers started on the folder; "unknown" stands for
// pictures of before the file. Whole pictures are removed or given to rows
// only when the file names this database alone. A folder that agrees with
// the history already (nothing to remove or give) is taken by it; any other
// start-up adds its database to the file, and a folder named for more than
// one stays so: a server of either may be saving into it.
constexpr const char *kHistoriesFile = ".history-databases";
constexpr const char *kUnknownHistory = "unknown";

// The database's file as a resolved absolute path; nullopt when it cannot
// be told (a line break in it would make a second line).
std::optional<std::string> database_identity(py::object db) {
    std::optional<std::string> out;
    (void)catch_ordinary([&] {
        py::object path = py::module_::import("os").attr("fsencode")(db.attr("db_path"));
        const std::string given = path.cast<std::string>();
        if (char *real = ::realpath(given.c_str(), nullptr)) {
            out = real;
            ::free(real);
        }
    });
    if (out && out->find_first_of("\r\n") != std::string::npos) out.reset();
    return out;
}

// The histories file's text: nullopt when there is none; `failed` when it
// exists but could not be read.
std::optional<std::string> read_histories(const std::string &dir, bool &failed) {
    failed = false;
    int fd = ::open((dir + "/" + kHistoriesFile).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        failed = errno != ENOENT;
        return std::nullopt;
    }
    std::optional<std::string> text = ov::files::read_rest(fd);
    failed = !text;
    ::close(fd);
    return text;
}

bool names_line(const std::string &text, const std::string &line) {
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        if (text.compare(at, end - at, line) == 0) return true;
        at = end + 1;
    }
    return false;
}

// Puts the histories file in place whole: written under its part name, then
// linked (`fresh`: only where there is none yet, EEXIST otherwise) or
// renamed over the old one. 0 or the errno of the failure.
int put_histories(const std::string &dir, const std::string &text, bool fresh) {
    const std::string part = dir + "/" + part_name(kHistoriesFile + 1);  // without its dot
    const std::string path = dir + "/" + kHistoriesFile;
    int err = write_all(part, text);
    if (err == 0 && (fresh ? ::link(part.c_str(), path.c_str()) : ::rename(part.c_str(), path.c_str())) != 0)
        err = errno;
    ::unlink(part.c_str());
    return err;
}

}  // namespace

void reconcile_pictures() {
    ServerState &s = state();
    py::object db = s.db;
    if (db.is_none() || s.results_dir.is_none() || !truthy(s.results_dir)) return;
    const std::string dir = fs_text(s.results_dir) + "/images";
    // made now, so that a new folder is the history's from its first start-up
    ::mkdir(dir.c_str(), 0777);
    ov::bind::asgi::GilFreeLock<std::shared_mutex> alone(pictures_lock());
    // The folder is listed before the rows are read: a picture another live
    // server renamed into place before the listing has its row written
    // before that, so it is found among the rows. The histories file is read
    // after the listing: a server of another database adds its line before
    // it saves any picture.
    std::vector<std::string> names;
    bool listed = false;
    {
        py::gil_scoped_release nogil;
        if (DIR *d = ::opendir(dir.c_str())) {
            while (dirent *e = ::readdir(d)) names.emplace_back(e->d_name);
            ::closedir(d);
            listed = true;
        }
    }
    if (!listed) return;  // nothing is known of the pictures
    py::list rows = db.attr("_picture_paths")();
    std::map<long long, std::pair<std::string, std::string>> paths;
    for (py::handle row : rows)
        paths[row[py::int_(0)].cast<long long>()] = {row[py::int_(1)].cast<std::string>(),
                                                     row[py::int_(2)].cast<std::string>()};
    const std::optional<std::string> me = database_identity(db);
    long long removed = 0, cleared = 0, restored = 0, unowned = 0, unrecorded = 0;
    std::vector<std::tuple<long long, std::string, std::string>> updates;
    {
        py::gil_scoped_release nogil;
        std::vector<std::string> parts, orphans;
        for (const std::string &name : names) {
            if (name.size() > 6 && name[0] == '.' && name.compare(name.size() - 5, 5, ".part") == 0) {
                // a picture a killed server had not finished; a live one's is kept
                if (abandoned_part(dir, name)) parts.push_back(name);
                continue;
            }
            auto id = picture_id(name);
            if (id && !paths.count(*id)) orphans.push_back(name);
        }
        // Whole pictures of rows whose paths are empty.
        std::map<long long, std::pair<bool, bool>> whole;
        for (const auto &[id, p] : paths) {
            const std::string stem = std::to_string(id);
            const bool full = p.first.empty() && is_whole_jpeg(dir + "/" + stem + "_full.jpg");
            const bool thumb = p.second.empty() && is_whole_jpeg(dir + "/" + stem + "_thumb.jpg");
            if (full || thumb) whole[id] = {full, thumb};
        }

        bool owned = false;
        if (me) {
            bool failed = false;
            std::optional<std::string> names_file = read_histories(dir, failed);
            if (!names_file && !failed) {
                const bool agrees = orphans.empty() && whole.empty();
                const std::string text = agrees ? *me + "\n" : std::string(kUnknownHistory) + "\n" + *me + "\n";
                const int err = put_histories(dir, text, true);
                if (err == 0) names_file = text;
                else if (err == EEXIST) names_file = read_histories(dir, failed);  // another server's, just put
            }
            if (names_file && !failed) {
                owned = *names_file == *me + "\n";
                if (!names_line(*names_file, *me)) {
                    std::string text = *names_file;
                    if (!text.empty() && text.back() != '\n') text += '\n';
                    (void)put_histories(dir, text + *me + "\n", false);
                }
            }
        }
        if (!owned) {
            unowned = static_cast<long long>(orphans.size());
            for (const auto &[id, w] : whole) unrecorded += (w.first ? 1 : 0) + (w.second ? 1 : 0);
            orphans.clear();
            whole.clear();
        }

        for (const auto &name : parts)
            if (::unlink((dir + "/" + name).c_str()) == 0) ++removed;
        for (const auto &name : orphans)
            if (::unlink((dir + "/" + name).c_str()) == 0) ++removed;
        for (const auto &[id, p] : paths) {
            const std::string stem = std::to_string(id);
            std::string full = p.first, thumb = p.second;
            const auto found = whole.find(id);
            const bool whole_full = found != whole.end() && found->second.first;
            const bool whole_thumb = found != whole.end() && found->second.second;
            // A path naming a missing file is cleared whoever owns the folder:
            // only this history's row changes, and no file.
            auto fix = [&](std::string &path, const std::string &own, bool restore) {
                if (!path.empty() && !is_file(dir + "/" + path)) {
                    path.clear();
                    ++cleared;
                } else if (path.empty() && restore) {
                    path = own;
                    ++restored;
                }
            };
            fix(full, stem + "_full.jpg", whole_full);
            fix(thumb, stem + "_thumb.jpg", whole_thumb);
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
    if (unowned || unrecorded)
        add_log("Pictures left as they are: the folder may hold pictures of another history database (" +
                    std::to_string(unowned) + " without a row here, " + std::to_string(unrecorded) +
                    " not recorded by the row of their id)",
                "warning");
}

std::optional<bool> pictures_folder_is_own() {
    ServerState &s = state();
    py::object db = s.db;
    if (db.is_none() || s.results_dir.is_none() || !truthy(s.results_dir)) return false;
    const std::string dir = fs_text(s.results_dir) + "/images";
    const std::optional<std::string> me = database_identity(db);
    bool failed = false;
    std::optional<std::string> names_file;
    {
        py::gil_scoped_release nogil;
        names_file = read_histories(dir, failed);
    }
    if (failed || !me) return false;
    if (!names_file) return std::nullopt;
    return *names_file == *me + "\n";
}

void register_pictures(py::module_ &m) {
    m.def("_save_detection_images", &save_detection_images, py::arg("img"), py::arg("bboxes"),
          py::arg("detection_id"));
    m.def("_reconcile_pictures", &reconcile_pictures,
          "Makes the pictures folder agree with the history (run at start-up).");
    // Called with each picture's name before it is written; what it raises
    // is that write's failure (tests simulate a full disk with it).
    m.attr("_picture_write_fault") = py::none();
}

}  // namespace ov::server

// Rows of requests answered as failed that could not be removed then (a
// full disk or database): kept in a list and, as far as the disk allows, as
// empty marker files ".unanswered-<id>" in the results folder; removed with
// their pictures once a row can be written again, or at the next start.
#include "bind/pch.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <set>
#include <shared_mutex>
#include <string>

#include "bind/asgi/threads.hpp"
#include "bind/errors.hpp"
#include "orvane_anpr_server_app/pictures.hpp"
#include "orvane_anpr_server_app/state.hpp"

namespace ov::server {
namespace {

constexpr const char *kMarker = ".unanswered-";

// The ids waiting for removal; touched with the GIL held only.
std::set<long long> &waiting() {
    static auto *ids = new std::set<long long>();  // kept for the process
    return *ids;
}

// The results folder, "" when there is none.
std::string results_folder() {
    py::object dir = state().results_dir;
    if (dir.is_none() || !truthy(dir)) return {};
    return text(py::module_::import("os").attr("fspath")(dir));
}

std::string marker_path(const std::string &folder, long long id) {
    return folder + "/" + kMarker + std::to_string(id);
}

}  // namespace

void keep_unanswered(long long id) {
    waiting().insert(id);
    const std::string folder = results_folder();
    if (folder.empty()) return;
    // An empty file needs no data block, so it is made on a full disk too.
    const std::string path = marker_path(folder, id);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
}

void remove_unanswered() {
    py::object db = state().db;
    if (waiting().empty() || db.is_none()) return;
    const std::string folder = results_folder();
    const std::vector<long long> ids(waiting().begin(), waiting().end());
    for (long long id : ids) {
        auto failed = ov::bind::catch_ordinary([&] {
            ov::bind::asgi::GilFreeLock<std::shared_mutex> alone(pictures_lock());
            remove_pictures({id});
            db.attr("delete_detection")(id);
        });
        if (failed) return;  // no room yet: the next written row tries again
        waiting().erase(id);
        if (!folder.empty()) ::unlink(marker_path(folder, id).c_str());
        add_log("Removed detection #" + std::to_string(id) + " of a failed request", "info");
    }
}

void remove_unanswered_at_start() {
    const std::string folder = results_folder();
    if (folder.empty()) return;
    // Another history database's server may have left these (its rows have
    // the same ids): they are left unless the folder is this history's alone.
    const std::optional<bool> own = pictures_folder_is_own();
    if (own.has_value() && !*own) return;
    if (DIR *d = ::opendir(folder.c_str())) {
        const std::string prefix = kMarker;
        while (dirent *e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name.rfind(prefix, 0) != 0) continue;
            const std::string digits = name.substr(prefix.size());
            if (digits.empty() || digits.size() > 18 ||
                digits.find_first_not_of("0123456789") != std::string::npos)
                continue;
            waiting().insert(std::stoll(digits));
        }
        ::closedir(d);
    }
    remove_unanswered();
}

void register_unanswered(py::module_ &m) {
    m.def("_remove_unanswered_rows", &remove_unanswered_at_start,
          "Removes the rows of failed requests that could not be removed when they failed "
          "(run at start-up).");
}

}  // namespace ov::server

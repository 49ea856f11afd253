/*
 * Path helpers and file-tree operations built on POSIX calls. dir_name, base_name and join work on
 * the last slash only and do no normalisation. The recursive walks (size_below, search) classify
 * entries with stat but descend only where lstat also sees a directory, so links to folders are
 * not entered. Removal works through directory descriptors opened with O_NOFOLLOW and unlinkat, so
 * a symbolic link is removed as an entry rather than followed.
 */
#include "core/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace ov::files {
namespace {

// Entries of a folder in listing order, without "." and "..".
bool list_dir(const std::string &path, std::vector<std::string> *names) {
    DIR *d = ::opendir(path.c_str());
    if (!d) return false;
    while (struct dirent *e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names->push_back(std::move(n));
    }
    ::closedir(d);
    return true;
}

// false for a symbolic link, even one that points at a folder.
bool lstat_dir(const std::string &path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Removes the contents of the directory open as fd, then closes fd.
void clear_dir_fd(int fd) {
    // On success fdopendir owns fd and closedir closes it; on failure fd is closed here.
    DIR *d = ::fdopendir(fd);
    if (!d) {
        ::close(fd);
        return;
    }
    // Names are collected before anything is unlinked, so removals cannot disturb the open
    // directory stream.
    std::vector<std::string> names;
    while (struct dirent *e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(std::move(n));
    }
    for (const auto &n : names) {
        struct stat st {};
        if (::fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            int sub = ::openat(fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            // Failures are ignored; rmdir then fails quietly when something could not be emptied.
            if (sub >= 0) clear_dir_fd(sub);
            ::unlinkat(fd, n.c_str(), AT_REMOVEDIR);
        } else {
            ::unlinkat(fd, n.c_str(), 0);
        }
    }
    ::closedir(d);
}

// In each folder an exact name wins over name + ".exe", and both win over anything in subfolders.
// Subfolders are searched depth-first in listing order, so a folder holding "tool.exe" returns it
// before "sub/tool".
std::optional<std::string> search(const std::string &dir, const std::string &name) {
    std::vector<std::string> names;
    if (!list_dir(dir, &names)) return std::nullopt;
    std::vector<std::string> subdirs;
    bool plain = false, exe = false;
    for (const auto &n : names) {
        const std::string p = join(dir, n);
        if (is_dir(p)) {
            subdirs.push_back(n);
            continue;
        }
        if (n == name) plain = true;
        if (n == name + ".exe") exe = true;
    }
    if (plain) return join(dir, name);
    if (exe) return join(dir, name + ".exe");
    for (const auto &s : subdirs) {
        const std::string p = join(dir, s);
        if (!lstat_dir(p)) continue;  // a link to a folder
        if (auto found = search(p, name)) return found;
    }
    return std::nullopt;
}

// Adds st_size of each non-folder entry through stat, so a link to a file counts its target's
// size; links to folders add nothing.
long long size_below(const std::string &dir) {
    std::vector<std::string> names;
    if (!list_dir(dir, &names)) return 0;
    long long total = 0;
    for (const auto &n : names) {
        const std::string p = join(dir, n);
        if (is_dir(p)) {
            if (lstat_dir(p)) total += size_below(p);
            continue;
        }
        if (auto s = file_size(p)) total += *s;
    }
    return total;
}

}  // namespace

// "a/b" gives "a", "/a" gives "/", "a" gives ".", and "a/b/" gives "a/b".
std::string dir_name(const std::string &path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string base_name(const std::string &path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "a/" and "b" give "a/b"; an empty first part returns the second unchanged.
std::string join(const std::string &a, const std::string &b) {
    if (a.empty()) return b;
    if (a.back() == '/') return a + b;
    return a + "/" + b;
}

// Returns 0 or an errno value, creating parents first. A non-folder in the way gives EEXIST.
// mkdir's EEXIST is tolerated when another process creates the folder at the same moment, and the
// final stat confirms a folder. Mode 0777 is reduced by the umask.
int make_dirs(const std::string &path) {
    if (path.empty()) return 0;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : EEXIST;
    std::string parent = dir_name(path);
    if (parent != path && parent != "." && parent != "/") {
        if (int err = make_dirs(parent)) return err;
    }
    if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) return errno;
    if (::stat(path.c_str(), &st) != 0) return errno;
    return S_ISDIR(st.st_mode) ? 0 : EEXIST;
}

bool lexists(const std::string &path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool exists(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool is_dir(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<long long> file_size(const std::string &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<long long>(st.st_size);
}

long long tree_size(const std::string &path) {
    if (!is_dir(path)) return 0;
    return size_below(path);
}

// Links and regular files are unlinked and report entry. Other non-folder types report none. A
// folder is emptied and removed and reports tree even when rmdir fails, and *err is set only on
// the unlink path.
Removed remove_path(const std::string &path, int *err) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return Removed::none;
    if (S_ISLNK(st.st_mode) || S_ISREG(st.st_mode)) {
        if (::unlink(path.c_str()) == 0) return Removed::entry;
        if (err) *err = errno;
        return Removed::none;
    }
    if (!S_ISDIR(st.st_mode)) return Removed::none;
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) clear_dir_fd(fd);
    ::rmdir(path.c_str());
    return Removed::tree;
}

std::optional<std::string> find_in_tree(const std::string &root, const std::string &name) {
    if (!is_dir(root)) return std::nullopt;
    return search(root, name);
}

}  // namespace ov::files

/*
 * Expands a glob pattern by splitting off its last component. A wildcard folder part is expanded
 * recursively as folders only; each resulting folder is then listed with readdir, and its names
 * are matched with fnmatch. Parts without wildcards are only checked for existence.
 */
#include "core/path_glob.hpp"

#include <dirent.h>
#include <fnmatch.h>

#include "core/fs.hpp"

namespace ov::files {
namespace {

// os.path.split: the folder keeps no trailing slashes unless it is all slashes.
std::pair<std::string, std::string> split(const std::string &path) {
    // os.path.split rule: "a//b" gives ("a", "b"), while "//x" keeps "//" as its head.
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return {"", path};
    std::string head = path.substr(0, slash + 1), tail = path.substr(slash + 1);
    if (head.find_first_not_of('/') != std::string::npos)
        while (!head.empty() && head.back() == '/') head.pop_back();
    return {head, tail};
}

std::string join(const std::string &dir, const std::string &name) {
    // An empty folder yields the bare name, so matches in the current folder carry no "./" prefix.
    if (dir.empty() || dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

// Names in `dir` matching `pattern`, in listing order.
std::vector<std::string> match_in(const std::string &dir, const std::string &pattern,
                                  bool dirs_only) {
    std::vector<std::string> out;
    // An empty folder lists "."; the returned names stay bare, and the caller joins them with the
    // folder as written.
    const std::string where = dir.empty() ? "." : dir;
    DIR *d = ::opendir(where.c_str());
    if (!d) return out;
    const bool hidden = !pattern.empty() && pattern[0] == '.';
    while (dirent *e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        // A hidden name is matched only when the pattern starts with '.'. FNM_NOESCAPE keeps a
        // backslash literal.
        if (name[0] == '.' && !hidden) continue;
        if (::fnmatch(pattern.c_str(), name.c_str(), FNM_NOESCAPE) != 0) continue;
        if (dirs_only && !is_dir(join(where, name))) continue;
        out.push_back(name);
    }
    ::closedir(d);
    return out;
}

void expand(const std::string &pattern, bool dirs_only, std::vector<std::string> &out) {
    auto [dir, base] = split(pattern);
    if (!has_wildcards(pattern)) {
        if (dirs_only ? is_dir(pattern) : lexists(pattern)) out.push_back(pattern);
        return;
    }
    // The dir != pattern test keeps a pattern from recursing on itself.
    std::vector<std::string> dirs;
    if (dir.empty()) dirs.push_back("");
    else if (dir != pattern && has_wildcards(dir)) expand(dir, true, dirs);
    else dirs.push_back(dir);
    for (const auto &d : dirs) {
        if (has_wildcards(base)) {
            for (const auto &name : match_in(d, base, dirs_only)) out.push_back(join(d, name));
        } else if (base.empty()) {
            // "folder/": the folder itself, when it is one.
            if (is_dir(d)) out.push_back(join(d, base));
        } else if (dirs_only ? is_dir(join(d, base)) : lexists(join(d, base))) {
            out.push_back(join(d, base));
        }
    }
}

}  // namespace

bool has_wildcards(std::string_view pattern) {
    // A lone '[' also counts as a wildcard.
    return pattern.find_first_of("*?[") != std::string_view::npos;
}

std::vector<std::string> glob(const std::string &pattern) {
    std::vector<std::string> out;
    expand(pattern, false, out);
    return out;
}

}  // namespace ov::files

/*
 * Mirrors posixpath and pathlib rules for resolving, splitting and creating paths. resolve walks
 * the text one component at a time with join_real, following symbolic links and recording them in
 * seen. It then anchors a relative result at the working directory and normalises it. parent and
 * name work on the component list from parts, and make_folders creates missing parents
 * recursively.
 */
#include "core/paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <optional>
#include <vector>

namespace ov::paths {
namespace {

// Components of a path as pathlib keeps them: no empty ones, no ".".
std::vector<std::string> parts(const std::string &text) {
    std::vector<std::string> out;
    size_t i = 0;
    // Using <= lets the text after the last slash, or the whole text, be taken as a component;
    // "/a//./b/" gives [a, b].
    while (i <= text.size()) {
        size_t j = text.find('/', i);
        if (j == std::string::npos) j = text.size();
        std::string p = text.substr(i, j - i);
        if (!p.empty() && p != ".") out.push_back(p);
        i = j + 1;
    }
    return out;
}

std::string joined(bool absolute, const std::vector<std::string> &ps, size_t n) {
    std::string s = absolute ? "/" : "";
    for (size_t i = 0; i < n; ++i) {
        if (i) s += "/";
        s += ps[i];
    }
    // No components give "/" for an absolute path and "." otherwise.
    if (s.empty()) s = ".";
    return s;
}

std::string join(const std::string &a, const std::string &b) {
    if (a.empty()) return b;
    if (a.back() == '/') return a + b;
    return a + "/" + b;
}

// posixpath.split
void split(const std::string &p, std::string &head, std::string &tail) {
    const size_t i = p.rfind('/') == std::string::npos ? 0 : p.rfind('/') + 1;
    head = p.substr(0, i);
    tail = p.substr(i);
    if (!head.empty() && head.find_first_not_of('/') != std::string::npos)
        while (!head.empty() && head.back() == '/') head.pop_back();
}

// posixpath._joinrealpath (not strict): false when a link loop stopped it.
bool join_real(std::string &path, std::string rest, std::map<std::string, std::optional<std::string>> &seen,
               int depth) {
    if (depth > 64) return false;
    // An absolute link target restarts from the root; a relative one resolves from path, which
    // still names the link's folder.
    if (!rest.empty() && rest[0] == '/') {
        rest.erase(0, 1);
        path = "/";
    }
    while (!rest.empty()) {
        const size_t cut = rest.find('/');
        std::string name = rest.substr(0, cut);
        rest = cut == std::string::npos ? std::string() : rest.substr(cut + 1);
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            if (!path.empty()) {
                std::string head, tail;
                split(path, head, tail);
                path = head;
                // path is already resolved, so ".." drops its last component lexically. When that
                // component is itself "..", as with path "..", the result climbs further to
                // "../..".
                if (tail == "..") path = join(join(path, ".."), "..");
            } else {
                path = "..";
            }
            continue;
        }
        std::string next = join(path, name);
        struct stat st {};
        // A failing lstat is treated like a plain component, so missing paths still resolve.
        const bool link = ::lstat(next.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
        if (!link) {
            path = next;
            continue;
        }
        auto found = seen.find(next);
        if (found != seen.end()) {
            // A resolved entry is reused. An unresolved entry means the link is still being
            // resolved further up the recursion, which is a loop, so the rest is appended
            // unresolved.
            if (found->second) {
                path = *found->second;
                continue;
            }
            path = join(next, rest);
            return false;
        }
        // The link is marked as in progress before recursing, so a loop back to it can be
        // detected.
        seen[next] = std::nullopt;
        std::vector<char> buf(4096);
        ssize_t n = ::readlink(next.c_str(), buf.data(), buf.size());
        if (n < 0) {
            path = next;
            continue;
        }
        if (!join_real(path, std::string(buf.data(), static_cast<size_t>(n)), seen, depth + 1)) {
            path = join(path, rest);
            return false;
        }
        seen[next] = path;
    }
    return true;
}

// posixpath.normpath of an absolute path.
std::string normalised(const std::string &abs) {
    std::vector<std::string> out;
    for (const auto &p : parts(abs)) {
        if (p == "..") {
            // ".." at the root is dropped, so "/../a" becomes "/a".
            if (!out.empty()) out.pop_back();
        } else {
            out.push_back(p);
        }
    }
    return joined(true, out, out.size());
}

bool cwd(std::string &out, OsError *err) {
    std::vector<char> buf(4096);
    // Doubles the buffer on ERANGE until the path fits; any other error is reported against ".".
    while (!::getcwd(buf.data(), buf.size())) {
        if (errno != ERANGE) {
            if (err) *err = {errno, "."};
            return false;
        }
        buf.resize(buf.size() * 2);
    }
    out = buf.data();
    return true;
}

}  // namespace

bool resolve(const std::string &text, std::string &out, OsError *err) {
    std::map<std::string, std::optional<std::string>> seen;
    std::string path;
    const bool complete = join_real(path, text, seen, 0);
    // An empty or relative result is anchored at the working directory.
    if (path.empty() || path[0] != '/') {
        std::string here;
        if (!cwd(here, err)) return false;
        path = path.empty() ? here : join(here, path);
    }
    out = normalised(path);
    // A loop still leaves a normalised path in out, alongside ELOOP.
    if (!complete) {
        if (err) *err = {ELOOP, out};
        return false;
    }
    struct stat st {};
    // A missing target is accepted; only a loop reported by the kernel fails here.
    if (::stat(out.c_str(), &st) != 0 && errno == ELOOP) {
        if (err) *err = {ELOOP, out};
        return false;
    }
    return true;
}

std::string parent(const std::string &text) {
    const bool absolute = !text.empty() && text[0] == '/';
    const auto ps = parts(text);
    // "/" gives "/", "a" gives ".", and "/a/b" gives "/a".
    if (ps.empty()) return absolute ? "/" : ".";
    return joined(absolute, ps, ps.size() - 1);
}

std::string name(const std::string &text) {
    const auto ps = parts(text);
    return ps.empty() ? std::string() : ps.back();
}

bool make_folders(const std::string &text, OsError *err) {
    // self is the normalised form, so "" becomes "." and a trailing slash is dropped.
    const std::string self = joined(!text.empty() && text[0] == '/', parts(text), parts(text).size());
    auto is_dir = [](const std::string &p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    };
    if (::mkdir(self.c_str(), 0777) == 0) return true;
    const int e = errno;
    // Only a missing parent triggers recursion; the up == self test stops it at "/" or ".".
    if (e == ENOENT) {
        const std::string up = parent(self);
        if (up == self) {
            if (err) *err = {e, self};
            return false;
        }
        if (!make_folders(up, err)) return false;
        // Once the parent exists, a mkdir failure is still accepted if the folder now exists, for
        // example because another process created it meanwhile.
        if (::mkdir(self.c_str(), 0777) == 0) return true;
        const int e2 = errno;
        if (is_dir(self)) return true;
        if (err) *err = {e2, self};
        return false;
    }
    // Other errors, such as EEXIST, succeed only when the path is a folder; stat follows links
    // when checking this.
    if (is_dir(self)) return true;
    if (err) *err = {e, self};
    return false;
}

}  // namespace ov::paths

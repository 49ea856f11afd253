// File-tree helpers without Python: creation, measurement, removal, search.
#pragma once
#include <optional>
#include <string>

namespace ov::files {

// mkdir -p (mode 0777 less umask); 0 or the errno of the failure (EEXIST when
// a non-directory is in the way).
int make_dirs(const std::string &path);

// Whether anything (of any kind, a broken link included) lies at path.
bool lexists(const std::string &path);
// Whether path leads to something (links followed).
bool exists(const std::string &path);
bool is_dir(const std::string &path);  // links followed
// Size of what path leads to, nullopt when it cannot be read.
std::optional<long long> file_size(const std::string &path);

// Total bytes of the files below path (top-down walk; links to directories
// are listed but not entered; a link to a file counts its target; entries that
// cannot be measured and directories that cannot be listed are skipped). A
// missing path or a plain file gives 0.
long long tree_size(const std::string &path);

enum class Removed { none, entry, tree };
// A file or a link (broken or not) is unlinked; a directory is removed with its
// whole tree, links deleted as links, every error ignored. Returns what was
// there; *err gets the errno when a file or link could not be unlinked (the
// result is then `none`).
Removed remove_path(const std::string &path, int *err = nullptr);

// Pre-order search below root for a non-directory entry named `name` (or
// `name` + ".exe" when `name` is absent from that folder); folders in listing
// order, links to folders not entered, unreadable folders skipped.
std::optional<std::string> find_in_tree(const std::string &root, const std::string &name);

// The folder part of a path ("." for a bare name, "/" for the root).
std::string dir_name(const std::string &path);
// The last component.
std::string base_name(const std::string &path);
// a + "/" + b, with no doubled slash.
std::string join(const std::string &a, const std::string &b);

}  // namespace ov::files

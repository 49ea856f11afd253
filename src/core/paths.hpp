// Path steps as Python's pathlib takes them on POSIX systems: the resolved
// absolute form of a path and the creation of a folder with its ancestors.
#pragma once
#include <string>

namespace ov::paths {

// A failure of the operating system: errno and the path it concerns.
struct OsError {
    int error = 0;
    std::string path;
};

// Path(text).resolve() (not strict): absolute against the working folder,
// symbolic links followed as far as the path exists, "." and ".." removed;
// components that do not exist are kept as written. false with *err set on
// a failure (a link loop gives ELOOP).
bool resolve(const std::string &text, std::string &out, OsError *err);

// Path(text).parent as text ("." for a bare name, "/" for the root).
std::string parent(const std::string &text);
// Path(text).name: the last component ("" for the root or ".").
std::string name(const std::string &text);

// Path(text).mkdir(parents=True, exist_ok=True).
bool make_folders(const std::string &text, OsError *err);

}  // namespace ov::paths

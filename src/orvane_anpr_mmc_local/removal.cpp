// Removal of the provisioned model files and program releases.
#include "bind/pch.hpp"

#include "core/fs.hpp"
#include "orvane_anpr_mmc_local/local.hpp"

namespace ov::mmc_local {
namespace {

// Releases the GIL while deleting so other Python threads keep running; true when
// files::remove_path reports anything other than Removed::none.
bool rm_path(const std::string &path) {
    py::gil_scoped_release nogil;
    return files::remove_path(path) != files::Removed::none;
}

// Also runs without the GIL, because walking a large folder tree to total its bytes may take a
// while.
long long dir_size(const std::string &path) {
    py::gil_scoped_release nogil;
    return files::tree_size(path);
}

// The folder is read from the module attribute named by constant. Its size is taken before the
// removal, so freed_bytes holds that size even when rm_path reports nothing removed and the list
// stays empty.
py::dict remove_target(const char *constant) {
    py::object dir = attr(constant);
    const std::string path = fs_text(dir);
    py::list removed;
    const long long size = dir_size(path);
    if (rm_path(path)) removed.append(dir);
    py::dict report;
    report["removed"] = removed;
    report["freed_bytes"] = size;
    report["dir"] = dir;
    return report;
}

}  // namespace

void register_removal(py::module_ &m) {
    m.def(
        "remove_models", [] { return remove_target("_MODEL_DIR"); },
        "Deletes the model folder; reports what went and how many bytes that freed.");
    m.def(
        "remove_server_bin", [] { return remove_target("_BIN_DIR"); },
        "Deletes the program folder with its releases and marker; reports what went and the "
        "bytes freed.");
    // Both helpers take the path positionally only and reuse the same GIL-free routines.
    m.def(
        "_dir_size", [](py::object path) { return dir_size(fs_text(path)); },
        py::arg("path"), py::pos_only());
    m.def(
        "_rm_path", [](py::object path) { return rm_path(fs_text(path)); }, py::arg("path"),
        py::pos_only());
}

}  // namespace ov::mmc_local

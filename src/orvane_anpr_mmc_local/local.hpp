// orvane_anpr_mmc_local: the on-device vehicle-attribute engine, its model
// files and its llama-server program. Shared by the files of this module.
#pragma once
#include <pybind11/pybind11.h>

#include <optional>
#include <string>

#include "core/http.hpp"

namespace ov::mmc_local {
namespace py = pybind11;

// ---- module ------------------------------------------------------------------

// This module, kept for reading its constants at the time of each call (tests
// point them at temporary folders and loopback addresses).
py::handle module();
void set_module(py::handle m);

// A module attribute, looked up now.
py::object attr(const char *name);
// A module attribute that must be text (a path or an address), as UTF-8.
std::string text_attr(const char *name);
// A number attribute (seconds), or `dflt` when it is missing or unusable.
double seconds_attr(const char *name, double dflt);

// ---- small shared helpers ----------------------------------------------------

// os.fspath(value) as UTF-8 (surrogate escapes kept as bytes).
std::string fs_text(py::handle value);
// Text back to str, undoing the escapes of fs_text.
py::str fs_str(const std::string &text);
bool truthy(py::handle value);

// raise OSError(err, strerror(err), path): the interpreter picks the subclass
// (FileNotFoundError, PermissionError, ...).
[[noreturn]] void raise_os_error(int err, const std::string &path);

// The transfer with the GIL released; Ctrl-C stops it and is raised.
http::Response perform(http::Request &rq);

// GET url into path through a temporary file that is renamed over path only
// when the whole announced body arrived, is not empty and matches `want`
// (when given). Anything else leaves path as it was; `why` tells what failed.
struct Transfer {
    bool ok = false;
    std::string why;
};
Transfer download_checked(const std::string &url, const std::string &path,
                          const std::optional<std::string> &want, long timeout_ms,
                          const char *user_agent = nullptr);

// "HTTP Error 404: Not Found".
std::string status_text(const http::Response &r);
bool is_success(long status);

// Release tags and variants become folder names and addresses: one leading
// letter or digit, then letters, digits, ".", "_" and "-".
bool is_safe_token(const std::string &text);

// The digest a download of `name` must have: `given` when non-empty, else the
// setting ORVANE_MMC_SHA256 ("name=digest" entries separated by commas,
// semicolons or blanks), else the module's table _SHA256. nullopt when none is
// known. A malformed setting raises ValueError.
std::optional<std::string> download_digest(const std::string &name,
                                           const std::optional<std::string> &given);

// ---- parts -----------------------------------------------------------------

void register_engine(py::module_ &m);
void register_models(py::module_ &m);
void register_program(py::module_ &m);
void register_removal(py::module_ &m);

}  // namespace ov::mmc_local

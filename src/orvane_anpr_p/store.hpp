// Model store internals: data directory, download protocol, progress line,
// model families. Shared by the files of this module only.
#pragma once
#include <pybind11/pybind11.h>
#include <string>

#include "core/model_file.hpp"

namespace ov::store {
namespace py = pybind11;

// This module (set at import).
py::handle module_handle();
void set_module_handle(py::handle m);

// ~/.orvane/orvane_anpr_data, created with its parents on every call
// (OSError when that fails).
std::string get_data_dir();

// Base address of the model server: ORVANE_ANPR_MODEL_URL when set, else
// file:// of the models/ folder shipped beside the package (or of the source
// checkout's models/ folder).
std::string base_address();

// The installed model set holds each file once; its other published names are
// lines "name<TAB>file" of this table beside them.
inline constexpr const char *kAliasTable = "ALIASES.tsv";

// Name of the file that serves `file_name` at the base address: the file the
// alias table names when the address is the shipped model set and no file of
// that name lies there, else `file_name` itself.
std::string served_name(const std::string &file_name);

// One remote name -> path of a usable local copy, or "" when none can be had.
// A download replaces the local copy only when it is whole (the announced
// length) and parses as `kind`. Called with the GIL held; releases it around
// network work.
std::string internal_download_file(const std::string &file_name,
                                   model_file::Kind kind = model_file::Kind::any);

// Least average rate of a transfer, in bytes a second, and the window it is
// measured over, in seconds: ORVANE_ANPR_DOWNLOAD_MIN_RATE (default 1024) and
// ORVANE_ANPR_DOWNLOAD_RATE_WINDOW (default 30). A rate of 0 turns the rule off.
inline constexpr long long kDefaultMinRate = 1024;
inline constexpr long kDefaultRateWindowSeconds = 30;

// The console progress line of one transfer.
class ProgressBar {
public:
    ProgressBar(long long total, py::object desc);
    void update(long long n);
    void close();

    long long total = 0;
    long long current = 0;
    py::object desc() const { return desc_; }
    void set_desc(py::object d);

private:
    bool on_terminal();
    void announce();
    std::string size_text(long long bytes) const;

    py::object desc_;
    std::string desc_text_;
    int terminal_ = -1;  // unknown until the first line is written
    bool announced_ = false;
};

void register_progress_bar(py::module_ &m);
void register_entry_points(py::module_ &m);

}  // namespace ov::store

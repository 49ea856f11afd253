// The saved pictures of the recognitions under <results>/images: the full
// image, thumbnail and plate crops of each history row.
#pragma once
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace ov::server {
namespace py = pybind11;

// Saving a row's pictures and deleting rows with their pictures never
// interleave: savers take it shared, deleters alone (waiting without the GIL).
std::shared_mutex &pictures_lock();

struct SavedPictures {
    py::dict paths;                    // full, thumbnail, crops: what was saved
    std::optional<std::string> error;  // "Image save error: ..." when not all was
};

// The full image, thumbnail and plate crops of a recognition's BGR pixels
// (H x W x 3, rows contiguous) under the row's id. Each file is written
// under a part name and renamed when complete, and only while its row
// exists; a failure removes what it half wrote, is logged and stops there.
SavedPictures save_pictures(const py::array &bgr, py::object bboxes, py::object detection_id);

// Removes the saved pictures of the ids (failures logged). Callers hold
// pictures_lock() alone while they delete the rows.
void remove_pictures(const std::vector<long long> &ids);

// Makes the pictures folder agree with the history: pictures without a row
// and part files whose writer is gone removed (another server may be
// serving from the same folder), paths of missing files cleared, paths of
// whole JPEG pictures a killed server had not recorded filled in; one log
// line when anything changed. Whole pictures are removed or filled in only
// while the folder holds this history's pictures alone (another history
// database may share it: a line in the log says so).
void reconcile_pictures();

// Whether the pictures folder holds this history database's pictures alone,
// as the folder's list of the databases started on it says: nullopt while
// it has no list (a folder of before the list, or none yet), false when the
// list names another database or cannot be read.
std::optional<bool> pictures_folder_is_own();

}  // namespace ov::server

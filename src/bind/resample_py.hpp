// NumPy arrays as image views for the resize kernels.
#pragma once
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "core/resample.hpp"

namespace ov::bind {
namespace py = pybind11;

// A view of an 8-bit array of shape (H, W) or (H, W, C), any strides; the
// array must outlive the view. Raises TypeError for another element type and
// ValueError for another shape or an empty image.
ov::ImageView image_view(const py::array &image);

// Sets the kernel's order of the two passes to the one the installed Pillow
// uses, found by resizing a small pattern with both. Runs once per process.
void match_installed_pillow();

}  // namespace ov::bind

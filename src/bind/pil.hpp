// Pillow through the interpreter: image module, resampling filter, picture
// from a BGR array, resizing and JPEG bytes. Used where the output must be
// Pillow's own (pixels of a resize, bytes of a JPEG).
#pragma once
#include <pybind11/pybind11.h>

#include <utility>

namespace ov::bind::pil {
namespace py = pybind11;

py::object image_module();  // PIL.Image
py::object lanczos();       // Image.Resampling.LANCZOS (Image.LANCZOS on old Pillow)

// A PIL image of an array: three-channel arrays are read as BGR and turned to
// RGB (a contiguous copy); other arrays go to Image.fromarray unchanged.
py::object from_array(py::handle arr);

// (width, height) of a PIL image.
std::pair<long long, long long> size_of(py::handle img);

// img.resize((w, h), filter); LANCZOS when filter is None.
py::object resized(py::handle img, long long w, long long h, py::handle filter = py::none());

// The image saved as JPEG at `quality`, as bytes.
py::bytes jpeg(py::handle img, py::handle quality);

}  // namespace ov::bind::pil

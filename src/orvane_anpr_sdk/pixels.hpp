// Pixel copies out of Pillow's image memory.
#pragma once
#include <pybind11/pybind11.h>
#include <pybind11/numpy.h>

namespace ov::sdk {
namespace py = pybind11;

// A contiguous height x width x 3 uint8 array in BGR order holding the pixels
// of an RGB-mode PIL image. Reads Pillow's memory directly through its Arrow
// export when it offers one, else goes through tobytes("raw", "BGR").
py::array bgr_from_rgb_picture(py::handle picture);

// dst[i] = (b, g, r) of the i-th RGBX pixel of src.
void rgbx_to_bgr(const uint8_t *src, uint8_t *dst, size_t pixels);

}  // namespace ov::sdk

// Channel-order copies of 8-bit pictures: NumPy arrays and Pillow images.
#pragma once
#include <pybind11/pybind11.h>
#include <pybind11/numpy.h>

namespace ov::bind {
namespace py = pybind11;

// A new contiguous H x W x 3 uint8 array with the channel order of `a`
// (H x W x 3 uint8, any strides) reversed: BGR <-> RGB. The GIL is released
// while copying.
py::array reverse_channels_u8(const py::array &a);

// A contiguous height x width x 3 uint8 array in BGR order holding the pixels
// of an RGB-mode PIL image. Reads Pillow's memory directly through its Arrow
// export when it offers one, else goes through tobytes("raw", "BGR").
py::array bgr_from_rgb_picture(py::handle picture);

// dst[i] = (b, g, r) of the i-th RGBX pixel of src.
void rgbx_to_bgr(const uint8_t *src, uint8_t *dst, size_t pixels);

}  // namespace ov::bind

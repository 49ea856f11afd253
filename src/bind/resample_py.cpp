#include "bind/resample_py.hpp"

#include <stdexcept>
#include <string>
#include <vector>

namespace ov::bind {

ov::ImageView image_view(const py::array &image) {
    if (image.dtype().kind() != 'u' || image.dtype().itemsize() != 1)
        throw py::type_error("image must hold 8-bit unsigned samples, got " +
                             py::str(image.dtype()).cast<std::string>());
    const auto nd = image.ndim();
    if (nd != 2 && nd != 3)
        throw py::value_error("image must have two or three dimensions, got " +
                              std::to_string(nd));
    ov::ImageView v;
    v.height = static_cast<int>(image.shape(0));
    v.width = static_cast<int>(image.shape(1));
    v.channels = nd == 3 ? static_cast<int>(image.shape(2)) : 1;
    if (image.shape(0) <= 0 || image.shape(1) <= 0 || (nd == 3 && image.shape(2) <= 0))
        throw py::value_error("image is empty");
    if (image.shape(0) > INT32_MAX || image.shape(1) > INT32_MAX)
        throw py::value_error("image is too large");
    v.data = static_cast<const uint8_t *>(image.data());
    v.row_stride = image.strides(0);
    v.col_stride = image.strides(1);
    v.ch_stride = nd == 3 ? image.strides(2) : 1;
    return v;
}

}  // namespace ov::bind

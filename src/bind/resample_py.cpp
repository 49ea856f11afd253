/*
 * Bridges NumPy images to the resize kernels and aligns the kernel with the installed Pillow.
 * match_installed_pillow resizes one fixed pattern with Pillow's bilinear filter and with the
 * kernel in each pass order, and keeps the first order that reproduces Pillow byte for byte.
 * image_view turns an 8-bit array into a strided view for the kernels without copying its pixels.
 */
#include "bind/resample_py.hpp"

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace ov::bind {

namespace {

// Pillow's result for a pattern whose shrink makes the pass order matter.
bool kernel_matches_pillow(const py::module_ &pil_image) {
    // Height shrinks from 40 rows to 5 while width grows from 9 columns to 13, with 3 channels.
    const int ih = 40, iw = 9, oh = 5, ow = 13, c = 3;
    py::array_t<uint8_t> img({ih, iw, c});
    uint8_t *p = img.mutable_data();
    // A deterministic pattern, so every call compares the same pixels.
    for (int i = 0; i < ih * iw * c; ++i) p[i] = static_cast<uint8_t>((i * 37 + (i / 7) * 101) % 256);
    py::array_t<uint8_t> ref = py::module_::import("numpy").attr("ascontiguousarray")(
        pil_image.attr("fromarray")(img).attr("resize")(py::make_tuple(ow, oh),
                                                        pil_image.attr("BILINEAR")));
    // A result of any other shape counts as a mismatch rather than an error.
    if (ref.ndim() != 3 || ref.shape(0) != oh || ref.shape(1) != ow || ref.shape(2) != c) return false;
    std::vector<uint8_t> out(static_cast<size_t>(oh) * ow * c);
    ov::resize_bilinear(ov::hwc_view(img.data(), ih, iw, c), ow, oh, out.data());
    return std::memcmp(out.data(), ref.data(), out.size()) == 0;
}

}  // namespace

void match_installed_pillow() {
    static bool done = false;
    if (done) return;
    py::module_ pil_image = py::module_::import("PIL.Image");
    ov::set_resample_vertical_first(true);
    if (!kernel_matches_pillow(pil_image)) {
        ov::set_resample_vertical_first(false);
        // When neither order matches, vertical-first is kept as the fallback.
        if (!kernel_matches_pillow(pil_image)) ov::set_resample_vertical_first(true);
    }
    // Set only after the checks finish: if importing Pillow or resizing raises, the next call
    // tries again.
    done = true;
}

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
    // A two-dimensional array is read as one channel.
    v.channels = nd == 3 ? static_cast<int>(image.shape(2)) : 1;
    if (image.shape(0) <= 0 || image.shape(1) <= 0 || (nd == 3 && image.shape(2) <= 0))
        throw py::value_error("image is empty");
    if (image.shape(0) > INT32_MAX || image.shape(1) > INT32_MAX)
        throw py::value_error("image is too large");
    v.data = static_cast<const uint8_t *>(image.data());
    // Strides are in bytes as NumPy gives them, so sliced or transposed arrays are viewed in
    // place.
    v.row_stride = image.strides(0);
    v.col_stride = image.strides(1);
    v.ch_stride = nd == 3 ? image.strides(2) : 1;
    return v;
}

}  // namespace ov::bind

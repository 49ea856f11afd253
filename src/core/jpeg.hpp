// JPEG encoding with libjpeg-turbo: baseline, 4:2:0, the library's
// standard tables scaled to `quality`, accurate integer DCT (the settings
// Pillow's JPEG writer uses by default).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace ov {

// The JPEG file of a width x height image of 3-channel BGR pixels, rows
// `row_stride` bytes apart. Throws std::runtime_error with libjpeg's message.
std::string encode_jpeg_bgr(const uint8_t *data, int width, int height, std::ptrdiff_t row_stride,
                            int quality);

}  // namespace ov

// The pixel limit of every road that decodes an image: an image whose header
// declares more pixels than the limit is refused before its pixels are read.
// And the formats those roads open: only ones whose header gives the size
// without decoding, so the limit is checked before any pixel is decoded.
#pragma once
#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>

namespace ov::bind {
namespace py = pybind11;

// The setting that holds the limit, and the limit when it is unset.
inline constexpr const char *kMaxPixelsSetting = "ORVANE_MAX_IMAGE_PIXELS";
inline constexpr long long kDefaultMaxPixels = 50'000'000;

// The limit in force: ORVANE_MAX_IMAGE_PIXELS when set (and not empty), else
// the default. A value that is not a whole number above 0 raises ValueError
// naming the setting.
long long max_image_pixels();

// Empty when an image of width x height is within `limit`, else the refusal
// text: the size, the limit and the setting that raises it.
std::string oversize_text(long long width, long long height, long long limit);

// The refusal text for a Pillow image by its declared size (Image.open reads
// only the header, so nothing has been decoded yet); empty when within limit.
std::string picture_oversize_text(py::handle picture, long long limit);

// Scans a JPEG may have before it is refused undecoded: each scan is one
// more pass over the whole image (a progressive JPEG has about ten).
inline constexpr std::size_t kMaxJpegScans = 500;

// The refusal text for a Pillow JPEG image not yet decoded whose file holds
// more than kMaxJpegScans scans; empty otherwise (other formats, decoded
// images). Reads the image's file and puts it back where it was.
std::string picture_scans_text(py::handle picture);

// The refusal text of a Pillow image not yet decoded: above the pixel limit,
// or a JPEG of too many scans; empty when it may be decoded.
std::string picture_refusal_text(py::handle picture, long long limit);

// Raises ValueError with the refusal text when the Pillow image is above the
// limit in force or a JPEG of too many scans.
void check_picture_pixels(py::handle picture);

// The Pillow format names every road opens images of (JPEG takes in the
// multi-picture JPEGs cameras write). Others are refused by Pillow as
// unidentified: an ICO decodes its largest picture while being opened, EPS
// runs Ghostscript.
inline constexpr const char *kImageFormats[] = {"JPEG", "PNG", "WEBP", "BMP", "TIFF", "GIF", "PPM"};

// image_open(source, formats=[kImageFormats]): PIL.Image.open, or a
// function taking its arguments, restricted to the formats above.
py::object open_picture(py::handle image_open, py::handle source);

}  // namespace ov::bind

/*
 * Decides whether an opened picture is refused before its pixels are decoded, first by pixel count
 * against a limit from an environment setting, then, for JPEG and MPO pictures, by counting the
 * scans in the file. picture_refusal_text runs the scan count only when the size passes, and
 * check_picture_pixels turns a non-empty refusal into ValueError. open_picture calls the given
 * opener with its formats limited to kImageFormats.
 */
#include "bind/pch.hpp"

#include "bind/image_limit.hpp"

#include <cstdio>
#include <cstdlib>

#include "bind/errors.hpp"
#include "core/jpeg.hpp"
#include "core/text.hpp"

namespace ov::bind {

long long max_image_pixels() {
    const char *raw = std::getenv(kMaxPixelsSetting);
    // An unset or empty setting gives the default; any other value must parse as a decimal above 0
    // without overflow, or ValueError is raised.
    if (!raw || !*raw) return kDefaultMaxPixels;
    bool overflow = false;
    auto v = ov::parse_decimal(raw, &overflow);
    if (!v || overflow || *v <= 0)
        raise(PyExc_ValueError, std::string(kMaxPixelsSetting) +
                                    " must be a whole number of pixels above 0, not '" + raw +
                                    "'");
    return *v;
}

std::string oversize_text(long long width, long long height, long long limit) {
    // Non-positive sizes are never refused here.
    if (width <= 0 || height <= 0) return {};
    // width * height without overflow: compare by division first.
    if (width <= limit / height) return {};
    const double pixels = static_cast<double>(width) * static_cast<double>(height);
    char count[64];
    std::snprintf(count, sizeof count, "%.0f", pixels);
    return "image of " + std::to_string(width) + "x" + std::to_string(height) + " pixels (" +
           count + ") is above the limit of " + std::to_string(limit) + " pixels (" +
           kMaxPixelsSetting + ")";
}

std::string picture_oversize_text(py::handle picture, long long limit) {
    py::object size = py::reinterpret_borrow<py::object>(picture).attr("size");
    return oversize_text(py::object(size[py::int_(0)]).cast<long long>(),
                         py::object(size[py::int_(1)]).cast<long long>(), limit);
}

std::string picture_scans_text(py::handle picture) {
    py::object pic = py::reinterpret_borrow<py::object>(picture);
    py::object format = py::getattr(pic, "format", py::none());
    if (!format.equal(py::str("JPEG")) && !format.equal(py::str("MPO"))) return {};
    // Decoded (or closed) images have no tiles left or no file.
    py::object fp = py::getattr(pic, "fp", py::none());
    py::object tile = py::getattr(pic, "tile", py::none());
    if (fp.is_none() || tile.is_none() || !py::bool_(tile)) return {};

    // The picture's own JPEG starts where its tile reads from (a later frame
    // of a multi-picture file starts past the first).
    py::object start = tile[py::int_(0)][py::int_(2)];
    ov::JpegScanCounter counter(kMaxJpegScans);
    // The file position is saved and put back on every path, exceptions included, so later reads
    // of the picture start where they were.
    py::object at = fp.attr("tell")();
    fp.attr("seek")(start);
    try {
        for (;;) {
            py::object chunk = fp.attr("read")(1 << 20);
            char *data = nullptr;
            Py_ssize_t len = 0;
            if (PyBytes_AsStringAndSize(chunk.ptr(), &data, &len) < 0) throw py::error_already_set();
            // Reading stops at end of file or as soon as feed returns false.
            if (len == 0 || !counter.feed(reinterpret_cast<const uint8_t *>(data), static_cast<std::size_t>(len)))
                break;
        }
    } catch (...) {
        fp.attr("seek")(at);
        throw;
    }
    fp.attr("seek")(at);
    if (!counter.above_limit()) return {};
    return "JPEG image of more than " + std::to_string(kMaxJpegScans) +
           " scans is not decoded (each scan is one more pass over the whole image)";
}

std::string picture_refusal_text(py::handle picture, long long limit) {
    std::string refusal = picture_oversize_text(picture, limit);
    if (refusal.empty()) refusal = picture_scans_text(picture);
    return refusal;
}

void check_picture_pixels(py::handle picture) {
    std::string refusal = picture_refusal_text(picture, max_image_pixels());
    if (!refusal.empty()) raise(PyExc_ValueError, refusal);
}

py::object open_picture(py::handle image_open, py::handle source) {
    py::list formats;
    for (const char *f : kImageFormats) formats.append(f);
    return py::reinterpret_borrow<py::object>(image_open)(source, py::arg("formats") = formats);
}

}  // namespace ov::bind

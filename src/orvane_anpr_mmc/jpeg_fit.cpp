// Fitting an image into one JPEG under the size budget, with Pillow.
#include "bind/pch.hpp"

#include <cmath>

#include "bind/errors.hpp"
#include "bind/image_limit.hpp"
#include "bind/pil.hpp"
#include "orvane_anpr_mmc/client.hpp"

namespace ov::mmc {
using ov::bind::pil::image_module;
using ov::bind::pil::resized;
using ov::bind::pil::size_of;

// Thin wrapper over the shared Pillow JPEG encoder; it is bound as the `_jpeg_encode` method,
// which `to_jpeg_bytes` calls for every encode.
py::bytes Client::jpeg_encode(py::object pil_img, py::object quality) {
    return ov::bind::pil::jpeg(pil_img, quality);
}

// Turns bytes, a Pillow-style image (has `save`) or an array (has `shape`) into JPEG bytes of at
// most kTargetBytes where it can, in three stages: shrink the long side, search the quality, then
// one final shrink. Any other kind of input, and any Python error that `is_ordinary` accepts,
// gives empty bytes.
py::object Client::to_jpeg_bytes(py::object self, py::object image) {
    try {
        py::object img;
        if (PyBytes_Check(image.ptr())) {
            // Encoded bytes up to 5242880 are returned as they are, without decoding or
            // re-encoding; only larger ones are opened and fitted.
            if (PyBytes_GET_SIZE(image.ptr()) <= kRawPassLimit) return image;
            py::object stream = py::module_::import("io").attr("BytesIO")(image);
            img = ov::bind::open_picture(image_module().attr("open"), stream);
        } else if (py::hasattr(image, "save")) {
            img = image;
        } else if (py::hasattr(image, "shape")) {
            img = ov::bind::pil::from_array(image);
        } else {
            return py::bytes();
        }
        py::object mode = img.attr("mode");
        if (!mode.equal(py::str("RGB"))) img = img.attr("convert")("RGB");

        // First fit: long side down to 640, never enlarged.
        auto [w, h] = size_of(img);
        // Example: 1920x1080 gives s = 640/1920 = 0.333 and a 640x360 image; an image whose long
        // side is already 640 or less is left alone.
        if (std::max(w, h) > kMaxSide) {
            double s = static_cast<double>(kMaxSide) / static_cast<double>(std::max(w, h));
            img = resized(img, static_cast<long long>(static_cast<double>(w) * s),
                          static_cast<long long>(static_cast<double>(h) * s));
        }

        // Encoding goes through the object's Python attribute, so an override of `_jpeg_encode` on
        // the instance or a subclass is used here.
        py::object encode = self.attr("_jpeg_encode");
        auto fits = [](const py::object &b) { return static_cast<long>(py::len(b)) <= kTargetBytes; };
        py::object first = encode(img, kStartQuality);
        if (fits(first)) return first;

        // Highest quality from 35 to 70 that fits.
        py::object best = encode(img, kMinQuality);
        int lo = kMinQuality, hi = kStartQuality;
        while (lo <= hi) {
            // Binary search over 35..70 for the highest fitting quality: the first mid is 52, then
            // 61 if 52 fits or 43 if it does not.
            int mid = (lo + hi) / 2;
            py::object b = encode(img, mid);
            if (fits(b)) {
                best = b;
                lo = mid + 1;
            } else {
                hi = mid - 1;
            }
        }
        if (fits(best)) return best;

        // Last shrink, once; whatever comes out is sent.
        double len = static_cast<double>(std::max<std::size_t>(py::len(best), 1));
        // The byte count falls roughly with the pixel count, hence the square root, with a 10%
        // margin. Example: best = 409600 bytes gives sqrt(0.5) * 0.9 = 0.636, so 640x360 becomes
        // 407x229.
        double factor = std::sqrt(static_cast<double>(kTargetBytes) / len) * 0.9;
        auto [cw, ch] = size_of(img);
        img = resized(img, std::max(1LL, static_cast<long long>(static_cast<double>(cw) * factor)),
                      std::max(1LL, static_cast<long long>(static_cast<double>(ch) * factor)));
        py::object out = encode(img, kStartQuality);
        if (!fits(out)) out = encode(img, kMinQuality);
        return out;
    } catch (py::error_already_set &e) {
        // Python errors that `is_ordinary` rejects propagate; the rest become an empty result.
        if (!ov::bind::is_ordinary(e)) throw;
        return py::bytes();
    }
}

}  // namespace ov::mmc

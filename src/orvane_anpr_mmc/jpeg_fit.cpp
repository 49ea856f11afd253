// Fitting an image into one JPEG under the size budget, with Pillow.
#include "bind/pch.hpp"

#include <cmath>

#include "bind/errors.hpp"
#include "bind/pixels.hpp"
#include "orvane_anpr_mmc/client.hpp"

namespace ov::mmc {
namespace {

py::object pil_image() { return py::module_::import("PIL.Image"); }

py::object lanczos(py::handle image_mod) {
    if (py::hasattr(image_mod, "Resampling"))
        return image_mod.attr("Resampling").attr("LANCZOS");
    return image_mod.attr("LANCZOS");
}

// The array as an image; three-channel arrays are read as BGR.
py::object image_from_array(py::handle arr) {
    py::object image_mod = pil_image();
    py::object shape = arr.attr("shape");
    py::ssize_t ndim = py::hasattr(arr, "ndim") ? arr.attr("ndim").cast<py::ssize_t>()
                                                : static_cast<py::ssize_t>(py::len(shape));
    py::object rgb = py::reinterpret_borrow<py::object>(arr);
    py::object last = shape[py::int_(-1)];
    if (ndim == 3 && last.equal(py::int_(3))) {
        bool fast = false;
        if (py::isinstance<py::array>(arr)) {
            auto a = py::reinterpret_borrow<py::array>(arr);
            py::dtype dt = a.dtype();
            fast = dt.kind() == 'u' && dt.itemsize() == 1 && a.ndim() == 3;
            if (fast) rgb = ov::bind::reverse_channels_u8(a);
        }
        if (!fast)
            rgb = arr[py::make_tuple(py::ellipsis(), py::slice(py::none(), py::none(), py::int_(-1)))];
    }
    return image_mod.attr("fromarray")(rgb);
}

std::pair<long long, long long> size_of(py::handle img) {
    py::tuple size = img.attr("size");
    return {size[0].cast<long long>(), size[1].cast<long long>()};
}

py::object resized(py::handle img, long long w, long long h) {
    return img.attr("resize")(py::make_tuple(w, h), lanczos(pil_image()));
}

}  // namespace

py::bytes Client::jpeg_encode(py::object pil_img, py::object quality) {
    py::object buf = py::module_::import("io").attr("BytesIO")();
    pil_img.attr("save")(buf, "JPEG", py::arg("quality") = quality);
    return buf.attr("getvalue")();
}

py::object Client::to_jpeg_bytes(py::object self, py::object image) {
    try {
        py::object img;
        if (PyBytes_Check(image.ptr())) {
            if (PyBytes_GET_SIZE(image.ptr()) <= kRawPassLimit) return image;
            py::object stream = py::module_::import("io").attr("BytesIO")(image);
            img = pil_image().attr("open")(stream);
        } else if (py::hasattr(image, "save")) {
            img = image;
        } else if (py::hasattr(image, "shape")) {
            img = image_from_array(image);
        } else {
            return py::bytes();
        }
        py::object mode = img.attr("mode");
        if (!mode.equal(py::str("RGB"))) img = img.attr("convert")("RGB");

        // First fit: long side down to 640, never enlarged.
        auto [w, h] = size_of(img);
        if (std::max(w, h) > kMaxSide) {
            double s = static_cast<double>(kMaxSide) / static_cast<double>(std::max(w, h));
            img = resized(img, static_cast<long long>(static_cast<double>(w) * s),
                          static_cast<long long>(static_cast<double>(h) * s));
        }

        py::object encode = self.attr("_jpeg_encode");
        auto fits = [](const py::object &b) { return static_cast<long>(py::len(b)) <= kTargetBytes; };
        py::object first = encode(img, kStartQuality);
        if (fits(first)) return first;

        // Highest quality from 35 to 70 that fits.
        py::object best = encode(img, kMinQuality);
        int lo = kMinQuality, hi = kStartQuality;
        while (lo <= hi) {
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
        double factor = std::sqrt(static_cast<double>(kTargetBytes) / len) * 0.9;
        auto [cw, ch] = size_of(img);
        img = resized(img, std::max(1LL, static_cast<long long>(static_cast<double>(cw) * factor)),
                      std::max(1LL, static_cast<long long>(static_cast<double>(ch) * factor)));
        py::object out = encode(img, kStartQuality);
        if (!fits(out)) out = encode(img, kMinQuality);
        return out;
    } catch (py::error_already_set &e) {
        if (!ov::bind::is_ordinary(e)) throw;
        return py::bytes();
    }
}

}  // namespace ov::mmc

/*
 * Reaches Pillow through the Python interpreter: each function imports PIL.Image or io at call
 * time and calls attributes on the result, so every call needs the GIL. from_array reverses the
 * channel axis of three-channel arrays before Image.fromarray. It uses the native uint8 copy where
 * it can, and otherwise a NumPy reversed slice made contiguous. resized and jpeg wrap Image.resize
 * and Image.save.
 */
#include "bind/pch.hpp"

#include "bind/pil.hpp"
#include "bind/pixels.hpp"

namespace ov::bind::pil {

py::object image_module() { return py::module_::import("PIL.Image"); }

py::object lanczos() {
    py::object mod = image_module();
    // Pillow that has an Image.Resampling attribute is asked there first; the module-level LANCZOS
    // is used only when that attribute is absent.
    if (py::hasattr(mod, "Resampling")) return mod.attr("Resampling").attr("LANCZOS");
    return mod.attr("LANCZOS");
}

py::object from_array(py::handle arr) {
    py::object mod = image_module();
    py::object shape = arr.attr("shape");
    py::ssize_t ndim = py::hasattr(arr, "ndim") ? arr.attr("ndim").cast<py::ssize_t>()
                                                : static_cast<py::ssize_t>(py::len(shape));
    py::object rgb = py::reinterpret_borrow<py::object>(arr);
    py::object last = shape[py::int_(-1)];
    // Only a three-dimensional input whose last axis is exactly 3 is reordered; a four-channel or
    // two-dimensional array reaches fromarray as given.
    if (ndim == 3 && last.equal(py::int_(3))) {
        bool fast = false;
        if (py::isinstance<py::array>(arr)) {
            auto a = py::reinterpret_borrow<py::array>(arr);
            py::dtype dt = a.dtype();
            // The native copy needs a real ndarray of one-byte unsigned values; any other dtype,
            // or an array-like object, takes the slice route below.
            fast = dt.kind() == 'u' && dt.itemsize() == 1 && a.ndim() == 3;
            if (fast) rgb = reverse_channels_u8(a);
        }
        if (!fast) {
            rgb = arr[py::make_tuple(py::ellipsis(), py::slice(py::none(), py::none(), py::int_(-1)))];
            rgb = py::module_::import("numpy").attr("ascontiguousarray")(rgb);
        }
    }
    return mod.attr("fromarray")(rgb);
}

std::pair<long long, long long> size_of(py::handle img) {
    py::tuple size = img.attr("size");
    return {size[0].cast<long long>(), size[1].cast<long long>()};
}

py::object resized(py::handle img, long long w, long long h, py::handle filter) {
    py::object f = filter.is_none() ? lanczos() : py::reinterpret_borrow<py::object>(filter);
    return img.attr("resize")(py::make_tuple(w, h), f);
}

py::bytes jpeg(py::handle img, py::handle quality) {
    py::object buf = py::module_::import("io").attr("BytesIO")();
    img.attr("save")(buf, "JPEG", py::arg("quality") = quality);
    return buf.attr("getvalue")();
}

}  // namespace ov::bind::pil

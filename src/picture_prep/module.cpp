// Picture pre-processor of the transformer reader: a validated configuration
// and the chain crop -> resize -> array -> normalise -> rescale -> channels
// first -> float32. Pillow does the pixel work it owns (crop, resize); the
// array arithmetic is C++.
#include "bind/pch.hpp"

#include <array>
#include <cmath>

#include "bind/errors.hpp"
#include "bind/instance.hpp"
#include "bind/pyargs.hpp"
#include "core/pixel_prep.hpp"

namespace {

namespace py = pybind11;
using namespace ov::bind;

// The ten keys that construct copies into expected_keys; validate_cfg fails on the first one cfg
// lacks.
constexpr std::array<const char *, 10> kExpectedKeys = {
    "crop_size", "do_center_crop", "do_normalize", "do_rescale", "do_resize",
    "image_mean", "image_std", "resample", "rescale_factor", "size"};

// Upper bound for the configured target and crop sides; kMaxImageSide bounds the sides of the
// input image.
constexpr long kMaxSide = 8192;
constexpr long kMaxImageSide = 16384;

// Library objects taken once at module load.
struct Libs {
    // Pillow and NumPy objects looked up once by the module initialiser, so the hot path does no
    // attribute lookups on modules.
    py::object image_class, image_file_class, image_open, lanczos, bytes_io;
    py::object np, np_array, np_float64, np_float32, np_uint8, np_isfinite, ndarray;
};
// Set only after every import in the initialiser has succeeded; libs() dereferences it without a
// check.
Libs *g_libs = nullptr;
Libs &libs() { return *g_libs; }

// cfg is the configuration dict, or None once deleted. expected_keys is the list validate_cfg
// checks. Either can be replaced through its property, so the transforms read cfg again at each
// call.
struct PicturePrep {
    py::object cfg = py::none();
    py::object expected_keys = py::none();
};

// ------------------------------------------------------------ small helpers

bool truth(py::handle o) {
    // PyObject_IsTrue returns -1 when __bool__ raises; that becomes the pending Python error.
    const int t = PyObject_IsTrue(o.ptr());
    if (t < 0) throw py::error_already_set();
    return t == 1;
}

// Compares through Python's rich comparison rather than converting to a C type. A huge int such as
// 10**30 or a float then compares exactly: compare(10**30, 8192, Py_GT) is true and nothing
// overflows.
bool compare(py::handle a, long b, int op) {
    py::int_ rhs(b);
    const int r = PyObject_RichCompareBool(a.ptr(), rhs.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// PyLong_Check also accepts bool, so True passes as the integer 1; is_number accepts ints and
// floats and no other numeric types.
bool is_int(py::handle o) { return PyLong_Check(o.ptr()); }
bool is_number(py::handle o) { return PyLong_Check(o.ptr()) || PyFloat_Check(o.ptr()); }

// cfg[key] as the interpreter reads it (TypeError for None, KeyError when absent).
py::object item(py::handle mapping, const char *key) {
    // PyObject_GetItem hands back a new reference, which the result takes over.
    PyObject *o = PyObject_GetItem(mapping.ptr(), py::str(key).ptr());
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

// cfg.get(key, dflt) for the dictionary the object holds.
py::object get_or(py::handle cfg, const char *key, py::handle dflt) {
    // A dict is read directly. Any other mapping uses its own get method, and a lookup error is
    // told apart from a missing key. The default comes back as a new reference to the same object.
    if (cfg.is_none()) raise(PyExc_AttributeError, "'NoneType' object has no attribute 'get'");
    if (!PyDict_Check(cfg.ptr())) return cfg.attr("get")(key, dflt);
    PyObject *o = PyDict_GetItemWithError(cfg.ptr(), py::str(key).ptr());
    if (!o) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::reinterpret_borrow<py::object>(dflt);
    }
    return py::reinterpret_borrow<py::object>(o);
}

// The in operator, so for a dict it tests keys.
bool contains(py::handle mapping, py::handle key) {
    const int r = PySequence_Contains(mapping.ptr(), key.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Runs body; an ordinary error (or a C++ one) becomes ValueError(prefix + its
// text), the caught error kept as the context.
template <class F>
auto guarded(const std::string &prefix, F &&body) -> decltype(body()) {
    try {
        return body();
    } catch (py::error_already_set &e) {
        pass_through_fatal(e);
        raise_with_context(PyExc_ValueError, prefix + error_text(e), e);
    } catch (py::builtin_exception &e) {
        e.set_error();
        py::error_already_set err;
        raise_with_context(PyExc_ValueError, prefix + error_text(err), err);
    } catch (const std::exception &e) {
        raise(PyExc_ValueError, prefix + e.what());
    }
}

// Only numpy.ndarray and its subclasses pass; anything else gets the library's incorrect-type
// error naming the image argument.
void check_array_argument(py::handle a) {
    if (!py::isinstance(a, libs().ndarray)) raise_incorrect_type("image", a, "numpy.ndarray");
}

// forcecast lets ensure() convert any dtype, and c_style makes the data C-contiguous, so the
// kernels can walk data() linearly. ensure() returns null when conversion fails.
template <class T>
using carray = py::array_t<T, py::array::c_style | py::array::forcecast>;

std::vector<py::ssize_t> shape_of(const py::array &a) {
    return std::vector<py::ssize_t>(a.shape(), a.shape() + a.ndim());
}

// Matches the NumPy kind letter and the byte size: ('u',1) is uint8, ('f',8) float64, ('f',4)
// float32.
bool dtype_is(const py::array &a, char kind, int size) {
    return a.dtype().kind() == kind && a.dtype().itemsize() == size;
}

// ------------------------------------------------------------ validation

void validate_cfg(const PicturePrep &self) {
    // Checks run in a fixed order: keys, size, mean/std, rescale factor, crop. The first failure
    // is the error raised.
    py::handle cfg = self.cfg;
    if (self.expected_keys.is_none()) raise(PyExc_TypeError, "'NoneType' object is not iterable");
    for (py::handle key : self.expected_keys) {
        // The None check sits inside the loop, so with an empty expected_keys a None cfg is caught
        // instead by item() on "size", with a TypeError.
        if (cfg.is_none()) raise(PyExc_TypeError, "'NoneType' object is not iterable");
        if (!contains(cfg, key))
            raise(PyExc_ValueError, "Missing required key '" + text_of(key) + "' in configuration");
    }
    py::object size = item(cfg, "size");
    if (!PyDict_Check(size.ptr())) raise(PyExc_ValueError, "Configuration 'size' must be a dictionary");
    if (!contains(size, py::str("height")) || !contains(size, py::str("width")))
        raise(PyExc_ValueError, "Configuration 'size' must contain 'height' and 'width' keys");
    py::object h = item(size, "height"), w = item(size, "width");
    if (!is_int(h) || !is_int(w)) raise(PyExc_ValueError, "Image height and width must be integers");
    // Both bounds hold inclusive of the maximum: 8192 passes and 8193 fails.
    if (compare(h, 0, Py_LE) || compare(w, 0, Py_LE))
        raise(PyExc_ValueError, "Image height and width must be positive");
    if (compare(h, kMaxSide, Py_GT) || compare(w, kMaxSide, Py_GT))
        raise(PyExc_ValueError, "Image dimensions too large (max: 8192x8192)");

    py::object mean = item(cfg, "image_mean"), std = item(cfg, "image_std");
    // Only a list or tuple of exactly three items; a NumPy array or four values is refused.
    auto three = [](py::handle v) {
        return (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr())) && PySequence_Size(v.ptr()) == 3;
    };
    if (!three(mean)) raise(PyExc_ValueError, "Configuration 'image_mean' must be a list/tuple with 3 values");
    if (!three(std)) raise(PyExc_ValueError, "Configuration 'image_std' must be a list/tuple with 3 values");
    for (int c = 0; c < 3; ++c) {
        // PySequence_GetItem returns new references, taken over here; a null from either is the
        // pending error.
        py::object m = py::reinterpret_steal<py::object>(PySequence_GetItem(mean.ptr(), c));
        py::object s = py::reinterpret_steal<py::object>(PySequence_GetItem(std.ptr(), c));
        if (!m || !s) throw py::error_already_set();
        const std::string ch = " (channel " + std::to_string(c) + ")";
        if (!is_number(m) || !is_number(s))
            raise(PyExc_ValueError, "Mean and std values must be numbers" + ch);
        py::object am = py::reinterpret_steal<py::object>(PyNumber_Absolute(m.ptr()));
        if (!am) throw py::error_already_set();
        // The absolute mean must be at most 10, and std must lie in (0, 10]. For example, mean 0.5
        // with std 0.25 passes, while std 0 fails before normalise could divide by it.
        if (compare(am, 10, Py_GT)) raise(PyExc_ValueError, "Suspicious mean value: " + text_of(m) + ch);
        if (compare(s, 0, Py_LE) || compare(s, 10, Py_GT))
            raise(PyExc_ValueError, "Invalid std value: " + text_of(s) + ch);
    }

    py::object factor = item(cfg, "rescale_factor");
    if (!is_number(factor)) raise(PyExc_ValueError, "Rescale factor must be a number");
    // Same range as std: a factor of 0.5 passes, while 0 or 11 fails.
    if (compare(factor, 0, Py_LE) || compare(factor, 10, Py_GT))
        raise(PyExc_ValueError, "Invalid rescale factor: " + text_of(factor));

    // crop_size is either a dict with height and width or a single int used for both sides, each
    // side bounded like size.
    py::object crop = item(cfg, "crop_size");
    if (PyDict_Check(crop.ptr())) {
        if (!contains(crop, py::str("height")) || !contains(crop, py::str("width")))
            raise(PyExc_ValueError, "Crop size dict must contain 'height' and 'width' keys");
        py::object ch = item(crop, "height"), cw = item(crop, "width");
        if (!is_int(ch) || !is_int(cw)) raise(PyExc_ValueError, "Crop dimensions must be integers");
        if (compare(ch, 0, Py_LE) || compare(cw, 0, Py_LE))
            raise(PyExc_ValueError, "Crop dimensions must be positive");
        if (compare(ch, kMaxSide, Py_GT) || compare(cw, kMaxSide, Py_GT))
            raise(PyExc_ValueError, "Crop dimensions too large");
    } else if (is_int(crop)) {
        if (compare(crop, 0, Py_LE) || compare(crop, kMaxSide, Py_GT)) raise(PyExc_ValueError, "Invalid crop size");
    } else {
        raise(PyExc_ValueError, "Crop size must be int or dict with height/width");
    }
}

// An image opened from a file still holds that file: Pillow's verify() reads
// it to the end and leaves the image unusable, so a second image opened on
// the same bytes is verified instead. Images in memory are verified as they are.
void verify_image(py::handle image) {
    py::object fp = py::getattr(image, "fp", py::none());
    if (fp.is_none()) {
        // a file image whose pixels are loaded has been decoded already
        const int file_image = PyObject_IsInstance(image.ptr(), libs().image_file_class.ptr());
        if (file_image < 0) throw py::error_already_set();
        if (!file_image) image.attr("verify")();
        return;
    }
    // The file is read whole from its start for the copy, and the position is put back on success
    // and on failure, so the original image can still load from where it was.
    py::object pos = fp.attr("tell")();
    fp.attr("seek")(0);
    py::object data;
    try {
        data = fp.attr("read")();
    } catch (py::error_already_set &) {
        fp.attr("seek")(pos);
        throw;
    }
    fp.attr("seek")(pos);
    // The second image reads from an in-memory copy of the bytes and is closed on both paths.
    py::object copy = libs().image_open(libs().bytes_io(data));
    try {
        copy.attr("verify")();
    } catch (py::error_already_set &) {
        copy.attr("close")();
        throw;
    }
    copy.attr("close")();
}

// Refuses, in order: a non-image, a mode other than RGB, RGBA or L, a side outside 1..16384, and
// bytes that fail verify. Then it decodes the pixels.
void validate_image(py::handle image) {
    Libs &L = libs();
    const int is_image = PyObject_IsInstance(image.ptr(), L.image_class.ptr());
    if (is_image < 0) throw py::error_already_set();
    if (!is_image)
        raise(PyExc_ValueError, "Expected PIL.Image.Image, got " +
                                    text_of(py::reinterpret_borrow<py::object>((PyObject *)Py_TYPE(image.ptr()))));
    py::object mode = image.attr("mode");
    // The mode text is taken before the type test, so the message shows it even when mode is not a
    // string.
    const std::string m = text_of(mode);
    if (!PyUnicode_Check(mode.ptr()) || (m != "RGB" && m != "RGBA" && m != "L"))
        raise(PyExc_ValueError, "Unsupported image mode: " + m);
    py::object size = image.attr("size");
    py::object w = size[py::int_(0)], h = size[py::int_(1)];
    if (compare(w, 0, Py_LE) || compare(h, 0, Py_LE)) raise(PyExc_ValueError, "Image dimensions must be positive");
    if (compare(w, kMaxImageSide, Py_GT) || compare(h, kMaxImageSide, Py_GT))
        raise(PyExc_ValueError, "Image too large (max: 16384x16384)");
    try {
        verify_image(image);
    } catch (py::error_already_set &e) {
        pass_through_fatal(e);
        raise_with_context(PyExc_ValueError, "Image appears to be corrupted", e);
    }
    // Pixels are decoded here, so a decoding error surfaces during validation; it is not rewrapped
    // as corruption.
    image.attr("load")();
}

// ------------------------------------------------------------ transforms

py::object center_crop(const PicturePrep &self, py::handle image) {
    py::object size = image.attr("size");
    py::object width = size[py::int_(0)], height = size[py::int_(1)];
    if (compare(width, 0, Py_LE) || compare(height, 0, Py_LE))
        raise(PyExc_ValueError, "Invalid image dimensions for cropping");
    // crop_size is read again from cfg, which may have changed since construction.
    py::object crop = item(self.cfg, "crop_size");
    py::object cw, ch;
    if (PyDict_Check(crop.ptr())) {
        ch = item(crop, "height");
        cw = item(crop, "width");
    } else if (is_int(crop)) {
        cw = ch = crop;
    } else {
        raise(PyExc_ValueError, "Invalid crop_size configuration");
    }
    auto greater = [](py::handle a, py::handle b) {
        const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_GT);
        if (r < 0) throw py::error_already_set();
        return r == 1;
    };
    // A crop larger than the image on either side is refused: crop 224 on a 200x300 image fails.
    if (greater(cw, width) || greater(ch, height))
        raise(PyExc_ValueError, "Crop size (" + text_of(cw) + "x" + text_of(ch) + ") larger than image (" +
                                    text_of(width) + "x" + text_of(height) + ")");
    // Takes over the new reference a number operation returns, or raises its pending error.
    auto op = [](PyObject *r) {
        if (!r) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(r);
    };
    py::object left, top, right, bottom;
    try {
        py::int_ two(2);
        // Python floor division centres the box. For a 300x250 image and crop 224, left = 38 and
        // top = 13, so the box is (38, 13, 262, 237). An odd difference leaves the extra pixel on
        // the right or bottom.
        left = op(PyNumber_FloorDivide(op(PyNumber_Subtract(width.ptr(), cw.ptr())).ptr(), two.ptr()));
        top = op(PyNumber_FloorDivide(op(PyNumber_Subtract(height.ptr(), ch.ptr())).ptr(), two.ptr()));
        right = op(PyNumber_Add(left.ptr(), cw.ptr()));
        bottom = op(PyNumber_Add(top.ptr(), ch.ptr()));
    } catch (py::error_already_set &e) {
        // Only overflow and value errors are rewrapped; any other arithmetic error propagates as
        // it is.
        if (!e.matches(PyExc_OverflowError) && !e.matches(PyExc_ValueError)) throw;
        raise_with_context(PyExc_ValueError, "Error calculating crop coordinates: " + error_text(e), e);
    }
    // Checks the computed box again before handing it to Pillow's crop.
    if (compare(left, 0, Py_LT) || compare(top, 0, Py_LT) || greater(right, width) || greater(bottom, height))
        raise(PyExc_ValueError, "Invalid crop coordinates calculated");
    return image.attr("crop")(py::make_tuple(left, top, right, bottom));
}

// Sides go through int(), so a float 224.9 becomes 224 and a digit string "224" becomes 224.
// resample falls back to LANCZOS when the key is absent. Key, value and type errors become
// "Invalid resize configuration".
py::object resize(const PicturePrep &self, py::handle image) {
    py::object height, width, filter;
    try {
        auto as_int = [](py::handle v) {
            PyObject *o = PyNumber_Long(v.ptr());
            if (!o) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(o);
        };
        py::object size = item(self.cfg, "size");
        height = as_int(item(size, "height"));
        width = as_int(item(size, "width"));
        filter = get_or(self.cfg, "resample", libs().lanczos);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_KeyError) && !e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        raise_with_context(PyExc_ValueError, "Invalid resize configuration: " + error_text(e), e);
    }
    if (compare(height, 0, Py_LE) || compare(width, 0, Py_LE))
        raise(PyExc_ValueError, "Target dimensions must be positive");
    if (compare(height, kMaxSide, Py_GT) || compare(width, kMaxSide, Py_GT))
        raise(PyExc_ValueError, "Target dimensions too large");
    // Pillow takes (width, height), the reverse of the configuration's order.
    return guarded("Image resize failed: ", [&] {
        return image.attr("resize")(py::make_tuple(width, height), py::arg("resample") = filter);
    });
}

// mean/std of the configuration as float64 arrays, as NumPy reads them.
py::array config_values(const PicturePrep &self, const char *key) {
    // np.array with dtype float64, so any array-like of numbers is read, not only the list or
    // tuple validation accepts.
    return py::reinterpret_borrow<py::array>(
        libs().np_array(item(self.cfg, key), py::arg("dtype") = libs().np_float64));
}

py::object numpy_op(PyObject *r) {
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// False as soon as any element is NaN or infinite.
bool all_finite(py::handle a) { return truth(libs().np_isfinite(a).attr("all")()); }

// Channel count after broadcasting a last axis of n against k values, or 0
// when NumPy would stretch the image (n == 1 < k) or refuse.
size_t channels_after(size_t n, size_t k) {
    if (k == n || k == 1) return n;
    return 0;
}

py::object normalize(const PicturePrep &self, py::handle image) {
    check_array_argument(image);
    py::array input = py::reinterpret_borrow<py::array>(image);
    if (input.size() == 0) raise(PyExc_ValueError, "Cannot normalize empty image array");
    const auto nd = input.ndim();
    if (nd != 2 && nd != 3) raise(PyExc_ValueError, "Invalid image dimensions: " + std::to_string(nd));
    return guarded("Image normalization failed: ", [&]() -> py::object {
        py::array mean = config_values(self, "image_mean");
        py::array std = config_values(self, "image_std");
        // Integer and float32 images are converted to contiguous float64 here; a float64
        // C-contiguous input is used as it is.
        auto x = carray<double>::ensure(input);
        if (!x) throw py::error_already_set();
        // A 2-D image counts as one channel.
        const size_t xc = nd == 3 ? static_cast<size_t>(x.shape(2)) : 1;
        const size_t nm = static_cast<size_t>(mean.size()), ns = static_cast<size_t>(std.size());
        size_t oc = 0;
        // The C++ path needs 1-D, non-empty mean and std. A 2-D image always qualifies and uses
        // only the first value of each, as the NumPy path's mean[0] does.
        bool fast = mean.ndim() == 1 && std.ndim() == 1 && nm > 0 && ns > 0;
        if (fast && nd == 3) {
            const size_t c1 = channels_after(xc, nm);
            oc = c1 ? channels_after(c1, ns) : 0;
            fast = oc > 0;
        }
        if (!fast) {  // shapes NumPy broadcasts otherwise (or refuses): its own arithmetic
            py::object m, s;
            if (nd == 3) {
                // Shape (1, 1, k) broadcasts the values along the last axis, so a (H, W, 1) image
                // with three means becomes (H, W, 3).
                m = mean.attr("reshape")(1, 1, -1);
                s = std.attr("reshape")(1, 1, -1);
            } else {
                // A 2-D image takes the first value of each; an empty array raises IndexError
                // here, which guarded rewrites.
                m = mean[py::int_(0)];
                s = std[py::int_(0)];
            }
            py::object r = numpy_op(PyNumber_TrueDivide(numpy_op(PyNumber_Subtract(x.ptr(), m.ptr())).ptr(), s.ptr()));
            if (!all_finite(r)) raise(PyExc_ValueError, "Normalization produced invalid values");
            return r;
        }
        carray<double> m = carray<double>::ensure(mean), s = carray<double>::ensure(std);
        std::vector<py::ssize_t> shape = shape_of(x);
        if (nd == 3) shape[2] = static_cast<py::ssize_t>(oc);
        py::array_t<double> out(shape);
        // The kernel walks rows times columns pixels; for a 2-D image every channel count passed
        // is 1.
        const size_t pixels = static_cast<size_t>(x.shape(0)) * static_cast<size_t>(x.shape(1));
        bool finite;
        {
            const double *xp = x.data(), *mp = m.data(), *sp = s.data();
            double *op = out.mutable_data();
            const size_t xcc = xc, occ = nd == 3 ? oc : 1, nmm = nd == 3 ? nm : 1, nss = nd == 3 ? ns : 1;
            // The GIL is released only around the kernel. The arrays behind the raw pointers stay
            // referenced in the enclosing scope until it returns.
            py::gil_scoped_release nogil;
            finite = ov::prep::normalize(xp, pixels, xcc, mp, nmm, sp, nss, occ, op);
        }
        if (!finite) raise(PyExc_ValueError, "Normalization produced invalid values");
        return std::move(out);
    });
}

// The factor goes through float() at each call, so a cfg replaced with a non-numeric value fails
// here, wrapped by guarded.
py::object rescale(const PicturePrep &self, py::handle image) {
    check_array_argument(image);
    py::array input = py::reinterpret_borrow<py::array>(image);
    if (input.size() == 0) raise(PyExc_ValueError, "Cannot rescale empty image array");
    return guarded("Image rescaling failed: ", [&]() -> py::object {
        py::object value = item(self.cfg, "rescale_factor");
        PyObject *f = PyNumber_Float(value.ptr());
        if (!f) throw py::error_already_set();
        py::float_ factor = py::reinterpret_steal<py::float_>(f);
        const char kind = input.dtype().kind();
        // Integers, bools and float64 take the C++ path and give float64. Other dtypes use NumPy's
        // promotion: a float32 array times a Python float stays float32.
        const bool ours = kind == 'u' || kind == 'i' || kind == 'b' || dtype_is(input, 'f', 8);
        if (!ours) {  // float16/32, complex...: NumPy's own type promotion
            py::object r = numpy_op(PyNumber_Multiply(input.ptr(), factor.ptr()));
            if (!all_finite(r)) raise(PyExc_ValueError, "Rescaling produced invalid values");
            return r;
        }
        const double fv = factor.cast<double>();
        py::array_t<double> out(shape_of(input));
        bool finite;
        // uint8 is read directly; other integer widths and bools are first converted to float64 by
        // ensure().
        if (dtype_is(input, 'u', 1)) {
            auto x = carray<uint8_t>::ensure(input);
            if (!x) throw py::error_already_set();
            const uint8_t *xp = x.data();
            double *op = out.mutable_data();
            const size_t n = static_cast<size_t>(x.size());
            py::gil_scoped_release nogil;
            finite = ov::prep::rescale(xp, n, fv, op);
        } else {
            auto x = carray<double>::ensure(input);
            if (!x) throw py::error_already_set();
            const double *xp = x.data();
            double *op = out.mutable_data();
            const size_t n = static_cast<size_t>(x.size());
            py::gil_scoped_release nogil;
            finite = ov::prep::rescale(xp, n, fv, op);
        }
        if (!finite) raise(PyExc_ValueError, "Rescaling produced invalid values");
        return std::move(out);
    });
}

// Steps 10 to 12 of the chain for what normalise/rescale handed back.
py::object to_float_planes(py::handle value) {
    py::array a;
    const bool array = py::isinstance<py::array>(value);
    if (array) a = py::reinterpret_borrow<py::array>(value);
    const bool known = array && (a.ndim() == 2 || a.ndim() == 3) &&
                       (dtype_is(a, 'u', 1) || dtype_is(a, 'f', 8) || dtype_is(a, 'f', 4));
    if (!known) {  // anything else a subclass returns: NumPy step by step
        py::object x = py::reinterpret_borrow<py::object>(value);
        if (compare(x.attr("ndim"), 3, Py_EQ)) {
            x = guarded("Failed to transpose image: ", [&] { return x.attr("transpose")(2, 0, 1); });
        }
        x = guarded("Failed to convert to float32: ", [&] { return x.attr("astype")(libs().np_float32); });
        if (!all_finite(x)) raise(PyExc_ValueError, "Processed image contains invalid values");
        return x;
    }
    const size_t rows = static_cast<size_t>(a.shape(0)), cols = static_cast<size_t>(a.shape(1));
    // A channel count of 0 tells the kernel the array is 2-D.
    const size_t ch = a.ndim() == 3 ? static_cast<size_t>(a.shape(2)) : 0;
    std::vector<py::ssize_t> shape;
    if (ch) shape = {static_cast<py::ssize_t>(ch), a.shape(0), a.shape(1)};
    else shape = {a.shape(0), a.shape(1)};
    py::array_t<float> out(shape);
    bool finite;
    // One body for the three element types; the tag only carries the type.
    auto run = [&](auto tag) {
        using T = decltype(tag);
        auto x = carray<T>::ensure(a);
        if (!x) throw py::error_already_set();
        const T *xp = x.data();
        float *op = out.mutable_data();
        py::gil_scoped_release nogil;
        finite = ov::prep::to_planes(xp, rows, cols, ch, op);
    };
    if (dtype_is(a, 'u', 1)) run(uint8_t{});
    else if (dtype_is(a, 'f', 8)) run(double{});
    else run(float{});
    if (!finite) raise(PyExc_ValueError, "Processed image contains invalid values");
    return std::move(out);
}

// The chain is validate, copy, optional crop, optional resize, uint8 array, optional normalise,
// optional rescale, planes. Each step is reached through the object's own attributes, so a Python
// subclass's override is the one called. Absent flags count as False.
py::dict call(py::object self_obj, py::object image) {
    PicturePrep &self = object_of<PicturePrep>(self_obj);
    validate_image(image);
    py::object array = guarded("Image processing failed: ", [&]() -> py::object {
        // The crop and resize work on a copy, leaving the caller's image as it was.
        py::object img = image.attr("copy")();
        py::object no = py::bool_(false);
        if (truth(get_or(self.cfg, "do_center_crop", no))) img = self_obj.attr("center_crop")(img);
        if (truth(get_or(self.cfg, "do_resize", no))) img = self_obj.attr("resize")(img);
        py::object arr = guarded("Failed to convert image to array: ", [&] {
            return libs().np_array(img, py::arg("dtype") = libs().np_uint8);
        });
        const int nd = py::reinterpret_borrow<py::array>(arr).ndim();
        // A 2-D array (mode L) or a 3-D array (RGB or RGBA) is all the later steps accept.
        if (nd != 2 && nd != 3) raise(PyExc_ValueError, "Invalid array dimensions: " + std::to_string(nd));
        // Normalise runs before rescale: with both on, the result is (x - mean) / std times the
        // factor.
        if (truth(get_or(self.cfg, "do_normalize", no))) arr = self_obj.attr("normalize")(arr);
        if (truth(get_or(self.cfg, "do_rescale", no))) arr = self_obj.attr("rescale")(arr);
        return to_float_planes(arr);
    });
    py::dict out;
    py::list values;
    values.append(array);
    // The array is wrapped in a one-element list under pixel_values.
    out["pixel_values"] = values;
    return out;
}

// ------------------------------------------------------------ construction

void construct(PicturePrep &self, py::handle arg) {
    // expected_keys is reset to the ten keys each time an object is constructed.
    py::list keys;
    for (const char *k : kExpectedKeys) keys.append(k);
    self.expected_keys = keys;
    py::object cfg;
    PyObject *to_dict = PyObject_GetAttrString(arg.ptr(), "toDict");
    // An argument with toDict is converted through it; a dict is copied shallowly, so later
    // changes to the caller's dict do not reach cfg.
    if (to_dict) {
        cfg = py::reinterpret_steal<py::object>(to_dict)();
    } else {
        // An error other than a missing attribute, raised while looking up toDict, propagates.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        if (!PyDict_Check(arg.ptr()))
            raise(PyExc_TypeError, "Expected dict or DotMap, got " + std::string(Py_TYPE(arg.ptr())->tp_name));
        cfg = arg.attr("copy")();
    }
    // Only an exact dict is accepted. None passes this test, but validate_cfg then refuses it.
    if (!cfg.is_none() && !exact_type(cfg, &PyDict_Type)) raise(PyExc_TypeError, "Expected dict, got " + type_name(cfg));
    self.cfg = cfg;
    validate_cfg(self);
}

// Exact type only, so subclasses are refused. None is allowed, and the methods later report it
// when they use the field. Setting cfg checks only its type and does not run validate_cfg.
template <PyTypeObject *Type>
void set_exact(py::object &field, py::handle value, const char *expected) {
    if (!value.is_none() && !exact_type(value, Type))
        raise(PyExc_TypeError, std::string("Expected ") + expected + ", got " + type_name(value));
    field = py::reinterpret_borrow<py::object>(value);
}

}  // namespace

PYBIND11_MODULE(picture_prep, m) {
    m.doc() = "Picture pre-processor of the transformer plate reader.";
    auto *L = new Libs();  // lives as long as the process
    py::module_ pil = py::module_::import("PIL.Image");
    L->image_class = pil.attr("Image");
    L->image_open = pil.attr("open");
    L->image_file_class = py::module_::import("PIL.ImageFile").attr("ImageFile");
    L->lanczos = pil.attr("LANCZOS");
    L->bytes_io = py::module_::import("io").attr("BytesIO");
    L->np = py::module_::import("numpy");
    L->np_array = L->np.attr("array");
    L->np_float64 = L->np.attr("float64");
    L->np_float32 = L->np.attr("float32");
    L->np_uint8 = L->np.attr("uint8");
    L->np_isfinite = L->np.attr("isfinite");
    L->ndarray = L->np.attr("ndarray");
    // Assigned only after every import has succeeded; if one fails, the module import itself
    // fails.
    g_libs = L;
    // PIL.Image and numpy are exposed as the module attributes Image and np.
    m.attr("Image") = pil;
    m.attr("np") = L->np;

    py::class_<PicturePrep> cls(m, "CustomPicturePrep");
    // Construction validates the configuration, so a bad cfg fails before any object exists.
    cls.def(py::init([](py::object cfg) {
                auto p = std::make_unique<PicturePrep>();
                construct(*p, cfg);
                return p;
            }),
            py::arg("cfg"));
    // Getter, setter and deleter; deleting sets the field to None instead of removing it.
    def_field(
        cls, "cfg", py::cpp_function(on_object<PicturePrep>([](const PicturePrep &p) { return p.cfg; })),
        py::cpp_function(on_object<PicturePrep>(
            [](PicturePrep &p, py::object v) { set_exact<&PyDict_Type>(p.cfg, v, "dict"); })),
        py::cpp_function(on_object<PicturePrep>([](PicturePrep &p) { p.cfg = py::none(); })));
    def_field(
        cls, "expected_keys",
        py::cpp_function(on_object<PicturePrep>([](const PicturePrep &p) { return p.expected_keys; })),
        py::cpp_function(on_object<PicturePrep>(
            [](PicturePrep &p, py::object v) { set_exact<&PyList_Type>(p.expected_keys, v, "list"); })),
        py::cpp_function(on_object<PicturePrep>([](PicturePrep &p) { p.expected_keys = py::none(); })));
    cls.def("__call__", &call, py::arg("image"));
    // The image argument is positional-only on each transform.
    cls.def("center_crop",
            on_object<PicturePrep>([](const PicturePrep &p, py::object image) { return center_crop(p, image); }),
            py::arg("image"), py::pos_only());
    cls.def("resize", on_object<PicturePrep>([](const PicturePrep &p, py::object image) { return resize(p, image); }),
            py::arg("image"), py::pos_only());
    cls.def("normalize",
            on_object<PicturePrep>([](const PicturePrep &p, py::object image) { return normalize(p, image); }),
            py::arg("image"), py::pos_only());
    cls.def("rescale", on_object<PicturePrep>([](const PicturePrep &p, py::object image) { return rescale(p, image); }),
            py::arg("image"), py::pos_only());

    // CustomPicturePrep is the only name exported.
    py::list all;
    all.append("CustomPicturePrep");
    m.attr("__all__") = all;
}

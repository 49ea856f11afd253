/*
 * Copies 8-bit pixels into a new buffer with their channel order reversed, without a Python call
 * per pixel. reverse_channels_u8 walks any strided H x W x 3 uint8 array into a fresh contiguous
 * one. bgr_from_rgb_picture reads a Pillow image in one of two ways. When rgbx_memory accepts its
 * Arrow export, it converts that memory directly with rgbx_to_bgr; otherwise it copies a BGR
 * tobytes buffer. Each copy runs with the GIL released, after every Python object it needs has
 * been read.
 */
#include "bind/pch.hpp"

#include "bind/pixels.hpp"

namespace ov::bind {

namespace {

// The Arrow C data interface (a stable, published ABI).
struct ArrowSchema {
    const char *format;
    const char *name;
    const char *metadata;
    int64_t flags;
    int64_t n_children;
    ArrowSchema **children;
    ArrowSchema *dictionary;
    void (*release)(ArrowSchema *);
    void *private_data;
};

struct ArrowArray {
    int64_t length;
    int64_t null_count;
    int64_t offset;
    int64_t n_buffers;
    int64_t n_children;
    const void **buffers;
    ArrowArray **children;
    ArrowArray *dictionary;
    void (*release)(ArrowArray *);
    void *private_data;
};

// Start of the RGBX pixel memory behind an Arrow export of an RGB picture,
// or nullptr when the export does not have that layout.
const uint8_t *rgbx_memory(const ArrowSchema *schema, const ArrowArray *array, size_t pixels) {
    // The schema must be a fixed-size list of 4 whose one child has format C, which is uint8 in
    // Arrow format strings, so each element is four bytes of one pixel.
    if (!schema || !array || !schema->format || std::strcmp(schema->format, "+w:4") != 0)
        return nullptr;
    if (schema->n_children != 1 || !schema->children || !schema->children[0] ||
        !schema->children[0]->format || std::strcmp(schema->children[0]->format, "C") != 0)
        return nullptr;
    // The export needs one list element per pixel and no nulls at either level; otherwise nullptr
    // sends the caller to the tobytes path.
    if (array->length != static_cast<int64_t>(pixels) || array->n_children != 1 ||
        !array->children || !array->children[0] || array->null_count > 0)
        return nullptr;
    const ArrowArray *values = array->children[0];
    if (values->n_buffers != 2 || !values->buffers || !values->buffers[1] ||
        values->null_count > 0)
        return nullptr;
    // The parent offset counts whole pixels of 4 bytes and the child offset counts bytes. For
    // example, array offset 2 and values offset 1 start at byte 9.
    const int64_t first = array->offset * 4 + values->offset;
    // The child must still hold 4 bytes for each pixel past that start; a shorter buffer is
    // refused rather than read.
    if (values->length - first < static_cast<int64_t>(pixels) * 4) return nullptr;
    return static_cast<const uint8_t *>(values->buffers[1]) + first;
}

template <class T>
T *capsule_pointer(py::handle capsule, const char *name) {
    // A wrong capsule name or a non-capsule sets a Python error. The error is cleared so that a
    // failed lookup just yields nullptr and rgbx_memory rejects it.
    void *p = PyCapsule_GetPointer(capsule.ptr(), name);
    if (!p) {
        PyErr_Clear();
        return nullptr;
    }
    return static_cast<T *>(p);
}

}  // namespace

py::array reverse_channels_u8(const py::array &a) {
    const py::ssize_t h = a.shape(0), w = a.shape(1);
    const py::ssize_t s0 = a.strides(0), s1 = a.strides(1), s2 = a.strides(2);
    const auto *src = static_cast<const uint8_t *>(a.data());
    py::array_t<uint8_t> out({h, w, py::ssize_t(3)});
    uint8_t *dst = out.mutable_data();
    {
        py::gil_scoped_release nogil;
        for (py::ssize_t y = 0; y < h; ++y) {
            const uint8_t *row = src + y * s0;
            // Output rows are always packed at w * 3 bytes, whatever the source row stride is.
            uint8_t *o = dst + y * w * 3;
            // Packed pixels (3-byte pixel step, 1-byte channel step) take the plain loop. Any
            // other strides, for example a view of every second column, index each byte through s1
            // and s2.
            if (s1 == 3 && s2 == 1) {
                for (py::ssize_t x = 0; x < w; ++x, row += 3, o += 3) {
                    o[0] = row[2];
                    o[1] = row[1];
                    o[2] = row[0];
                }
            } else {
                for (py::ssize_t x = 0; x < w; ++x, o += 3) {
                    const uint8_t *px = row + x * s1;
                    o[0] = px[2 * s2];
                    o[1] = px[s2];
                    o[2] = px[0];
                }
            }
        }
    }
    return std::move(out);
}

void rgbx_to_bgr(const uint8_t *src, uint8_t *dst, size_t pixels) {
    for (size_t i = 0; i < pixels; ++i, src += 4, dst += 3) {
        dst[0] = src[2];
        dst[1] = src[1];
        dst[2] = src[0];
    }
}

py::array bgr_from_rgb_picture(py::handle picture) {
    py::object pic = py::reinterpret_borrow<py::object>(picture);
    py::tuple size = py::tuple(pic.attr("size"));
    if (size.size() != 2) throw py::value_error("unexpected picture size");
    const py::ssize_t w = size[0].cast<py::ssize_t>(), h = size[1].cast<py::ssize_t>();
    const size_t pixels = static_cast<size_t>(w) * static_cast<size_t>(h);
    py::array_t<uint8_t> out({h, w, static_cast<py::ssize_t>(3)});
    uint8_t *dst = out.mutable_data();
    // An empty picture returns its zero-sized array before load() or any export is tried.
    if (pixels == 0) return out;

    // load() makes Pillow decode the image so that its pixel memory exists before the export or
    // tobytes reads it.
    pic.attr("load")();
    if (py::hasattr(pic, "__arrow_c_array__")) {
        py::object exported;
        try {
            exported = pic.attr("__arrow_c_array__")();
        } catch (py::error_already_set &e) {
            // Any Exception subclass raised by the export just skips the Arrow path and falls
            // through to tobytes; other errors such as KeyboardInterrupt propagate.
            if (!e.matches(PyExc_Exception)) throw;  // e.g. memory in several blocks
        }
        if (exported && py::isinstance<py::tuple>(exported) && py::len(exported) == 2) {
            py::tuple caps = exported;
            auto *schema = capsule_pointer<ArrowSchema>(caps[0], "arrow_schema");
            auto *array = capsule_pointer<ArrowArray>(caps[1], "arrow_array");
            if (const uint8_t *src = rgbx_memory(schema, array, pixels)) {
                py::gil_scoped_release nogil;
                rgbx_to_bgr(src, dst, pixels);
                return out;
            }
        }
    }

    py::object raw = pic.attr("tobytes")("raw", "BGR");
    char *src = nullptr;
    Py_ssize_t len = 0;
    if (PyBytes_AsStringAndSize(raw.ptr(), &src, &len) < 0) throw py::error_already_set();
    // The buffer must hold exactly 3 bytes per pixel before memcpy fills the output. For example,
    // 640 x 480 needs 921600 bytes.
    if (static_cast<size_t>(len) != pixels * 3) throw py::value_error("unexpected pixel data size");
    {
        py::gil_scoped_release nogil;
        std::memcpy(dst, src, pixels * 3);
    }
    return out;
}

}  // namespace ov::bind

// Private kernels behind the package's plain modules (orvane_anpr.utils).
#include "bind/pch.hpp"
#include "core/nms.hpp"
#include "bind/asgi/awaitables.hpp"
#include "bind/asgi/stream.hpp"

namespace py = pybind11;

using farray = py::array_t<float, py::array::forcecast>;

// Returns the indices that ov::nms keeps, as an int64 array; inputs of any numeric dtype are first
// converted to float32 views or copies.
static py::array_t<int64_t> nms_py(py::object boxes_obj, py::object scores_obj, double thr) {
    // ensure returns a null array when the object cannot be converted, which the next check turns
    // into TypeError.
    farray boxes = farray::ensure(boxes_obj);
    farray scores = farray::ensure(scores_obj);
    if (!boxes || !scores) throw py::type_error("boxes and scores must be numeric arrays");
    // An empty box set passes whatever its second dimension, so a (0, 0) array is accepted.
    if (boxes.ndim() != 2 || (boxes.shape(0) > 0 && boxes.shape(1) != 4))
        throw py::value_error("boxes must have shape (N, 4)");
    if (scores.ndim() != 1 || scores.shape(0) != boxes.shape(0))
        throw py::value_error("scores must have shape (N,) matching the boxes");
    const int64_t n = boxes.shape(0);
    std::vector<int64_t> keep;
    {
        auto b = boxes.unchecked<2>();
        auto s = scores.unchecked<1>();
        // Raw pointers and strides are taken while the GIL is held; boxes and scores stay alive in
        // this scope, so the pointers remain valid after the release.
        const float *bp = n ? b.data(0, 0) : nullptr;
        const float *sp = n ? s.data(0) : nullptr;
        // Byte strides divided by sizeof(float) give element strides, which lets sliced or
        // transposed views through without a copy; e.g. a C-contiguous (N, 4) array gives bs = 4,
        // bc = 1.
        int64_t bs = boxes.strides(0) / sizeof(float), bc = boxes.strides(1) / sizeof(float);
        int64_t ss = scores.strides(0) / sizeof(float);
        // Only the nms call runs without the GIL; the scope restores it before the result array is
        // built.
        py::gil_scoped_release nogil;
        // With no boxes nms is not called and the result stays empty.
        if (n) keep = ov::nms(bp, sp, n, thr, bs, bc, ss);
    }
    py::array_t<int64_t> out(static_cast<py::ssize_t>(keep.size()));
    if (!keep.empty()) std::memcpy(out.mutable_data(), keep.data(), keep.size() * sizeof(int64_t));
    return out;
}

// Computes, with the GIL held, the IoU of one box against each row of boxes; an empty boxes array
// yields an empty float32 array.
static py::array_t<float> iou_py(py::object box_obj, py::object boxes_obj) {
    farray box = farray::ensure(box_obj);
    farray boxes = farray::ensure(boxes_obj);
    if (!box || !boxes) throw py::type_error("box and boxes must be numeric arrays");
    if (box.ndim() != 1 || box.shape(0) != 4) throw py::value_error("box must have shape (4,)");
    if (boxes.ndim() != 2 || (boxes.shape(0) > 0 && boxes.shape(1) != 4))
        throw py::value_error("boxes must have shape (N, 4)");
    const py::ssize_t n = boxes.shape(0);
    py::array_t<float> out(n);
    auto b = boxes.unchecked<2>();
    auto a = box.unchecked<1>();
    // The single box is copied once, so each box_iou call gets plain four-float arrays.
    float av[4] = {a(0), a(1), a(2), a(3)};
    float *o = out.mutable_data();
    for (py::ssize_t i = 0; i < n; ++i) {
        float bv[4] = {b(i, 0), b(i, 1), b(i, 2), b(i, 3)};
        o[i] = ov::box_iou(av, bv);
    }
    return out;
}

PYBIND11_MODULE(_kernels, m) {
    m.doc() = "Native kernels of orvane_anpr's plain modules";
    m.def("nms", &nms_py, py::arg("boxes"), py::arg("scores"), py::arg("iou_threshold"));
    m.def("compute_iou", &iou_py, py::arg("box"), py::arg("boxes"));

    // The C++ awaitables, reachable here so their protocol can be tested
    // without a server.
    namespace asgi = ov::bind::asgi;
    asgi::register_awaitables(m);
    m.def("_ready", &asgi::ready, py::arg("value"));
    // on_error, when given, receives the exception's value object, and what it returns becomes the
    // awaitable's result.
    m.def("_then", [](py::object inner, py::object fn, py::object on_error) {
        asgi::ErrorFn err;
        if (!on_error.is_none())
            err = [on_error](py::error_already_set &e) { return on_error(e.value()); };
        return asgi::then(inner, [fn](py::object v) { return fn(v); }, err);
    }, py::arg("inner"), py::arg("fn"), py::arg("on_error") = py::none());
    m.def("_then_await", [](py::object inner, py::object next) {
        return asgi::then_await(inner, [next](py::object v) { return next(v); });
    }, py::arg("inner"), py::arg("next"));

    // The frame stream, over a list of frames, reporting when it is closed.
    asgi::register_stream(m);
    m.def("_frame_stream", [](std::vector<std::string> frames, py::object on_close) {
        // The position lives in a shared counter, so every copy of the lambda advances the same
        // cursor.
        auto pos = std::make_shared<std::size_t>(0);
        return asgi::frame_stream(
            [frames, pos]() -> std::optional<std::string> {
                if (*pos >= frames.size()) return std::nullopt;
                return frames[(*pos)++];
            },
            [on_close] {
                // The close callback calls into Python, so it takes the GIL first; acquiring it
                // while it is already held is allowed.
                py::gil_scoped_acquire gil;
                on_close();
            });
    }, py::arg("frames"), py::arg("on_close"));
}

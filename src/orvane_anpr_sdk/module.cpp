// Recognition pipeline: detector -> crops -> reader -> optional vehicle attributes.
#include "bind/pch.hpp"

#include <chrono>
#include <climits>
#include <cmath>

#include "bind/errors.hpp"
#include "bind/image_limit.hpp"
#include "bind/pixels.hpp"

namespace py = pybind11;
using ov::bind::is_ordinary;

namespace {

// Objects looked up once when the module loads; never released (they live as
// long as the interpreter).
struct Refs {
    // Every helper below dereferences R, so none of them may run before the module initialiser has
    // filled it.
    py::object image_mod;  // PIL.Image
    py::object image_cls;  // PIL.Image.Image
    py::object round;      // builtins.round
    py::object hundred;    // 100
    py::object empty_str;  // ""
    py::str k_ocr, k_ocr_conf, k_ltrb, k_ltrb_conf, k_results, k_ltrb_sec, k_ocr_sec, k_bbox,
        k_box, k_score, k_rgb, k_mmc_error, k_mmc_plate, k_mmc_plate_conf;
    // Usage fields that are copied from the client's answer into the output dict when the answer
    // contains them.
    std::vector<py::str> usage_keys;
};
Refs *R = nullptr;

// Wall clock in seconds since the epoch.
double wall_clock() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Callers must already have set a Python error, because error_already_set captures the pending
// one.
[[noreturn]] void throw_current() { throw py::error_already_set(); }

// A null result from a C API call means an error is pending, so it is raised; otherwise the new
// reference is adopted.
py::object steal(PyObject *p) {
    if (!p) throw_current();
    return py::reinterpret_steal<py::object>(p);
}

// Uses builtins.round, so the result follows Python's rules: round(0.12345, 2) gives 0.12 as a
// float.
py::object round_to(py::handle value, int digits) { return R->round(value, digits); }

bool truthy(py::handle v) {
    int r = PyObject_IsTrue(v.ptr());
    if (r < 0) throw_current();
    return r != 0;
}

bool contains(py::handle container, py::handle key) {
    int r = PySequence_Contains(container.ptr(), key.ptr());
    if (r < 0) throw_current();
    return r != 0;
}

py::object get_item(py::handle obj, py::handle key) {
    return steal(PyObject_GetItem(obj.ptr(), key.ptr()));
}

void set_item(py::handle obj, py::handle key, py::handle value) {
    if (PyObject_SetItem(obj.ptr(), key.ptr(), value.ptr()) < 0) throw_current();
}

// obj.get(key, dflt), with the dict fast path.
py::object get_or(py::handle obj, py::handle key, py::handle dflt) {
    // For an exact dict, a null from PyDict_GetItemWithError with no error set means the key is
    // missing. Dict subclasses and other mappings go through their own get method.
    if (PyDict_CheckExact(obj.ptr())) {
        PyObject *v = PyDict_GetItemWithError(obj.ptr(), key.ptr());
        if (v) return py::reinterpret_borrow<py::object>(v);
        if (PyErr_Occurred()) throw_current();
        return py::reinterpret_borrow<py::object>(dflt);
    }
    return py::reinterpret_borrow<py::object>(obj).attr("get")(key, dflt);
}

// `a, b, ... = seq` with the interpreter's messages.
std::vector<py::object> unpack(py::handle seq, size_t n) {
    std::vector<py::object> out;
    out.reserve(n);
    // Exact lists and tuples are checked by size. For example, three items with n = 4 give "not
    // enough values to unpack (expected 4, got 3)".
    if (PyList_CheckExact(seq.ptr()) || PyTuple_CheckExact(seq.ptr())) {
        Py_ssize_t size = PySequence_Fast_GET_SIZE(seq.ptr());
        if (static_cast<size_t>(size) < n) {
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zd)",
                         n, size);
            throw_current();
        }
        if (static_cast<size_t>(size) > n) {
            PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zu)", n);
            throw_current();
        }
        PyObject **items = PySequence_Fast_ITEMS(seq.ptr());
        for (size_t i = 0; i < n; ++i) out.push_back(py::reinterpret_borrow<py::object>(items[i]));
        return out;
    }
    PyObject *it = PyObject_GetIter(seq.ptr());
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                         Py_TYPE(seq.ptr())->tp_name);
        }
        throw_current();
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    // Other iterables are read item by item, and then one more item is fetched to detect extras.
    // An iterator of five items with n = 4 is therefore consumed to its fifth item before raising.
    for (size_t i = 0; i < n; ++i) {
        PyObject *item = PyIter_Next(it);
        if (!item) {
            if (PyErr_Occurred()) throw_current();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zu)",
                         n, i);
            throw_current();
        }
        out.push_back(py::reinterpret_steal<py::object>(item));
    }
    PyObject *extra = PyIter_Next(it);
    if (extra) {
        Py_DECREF(extra);
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zu)", n);
        throw_current();
    }
    if (PyErr_Occurred()) throw_current();
    return out;
}

// int(v) as a C integer (saturated; the caller clamps to the image anyway).
long long trunc_int(py::handle v) {
    // Finite floats below 9e18 in magnitude truncate toward zero like int(): 3.9 gives 3 and -0.5
    // gives 0. Larger or non-finite floats fall through to PyNumber_Long, which raises for inf and
    // nan.
    if (PyFloat_CheckExact(v.ptr())) {
        double d = PyFloat_AS_DOUBLE(v.ptr());
        if (std::isfinite(d) && std::fabs(d) < 9.0e18) return static_cast<long long>(d);
    } else if (PyLong_CheckExact(v.ptr())) {
        int overflow = 0;
        long long r = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
        if (!overflow) return r;
        // Exact ints beyond the long long range saturate instead of raising.
        return overflow > 0 ? LLONG_MAX : LLONG_MIN;
    }
    py::object i = steal(PyNumber_Long(v.ptr()));
    int overflow = 0;
    long long r = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
    if (overflow) return overflow > 0 ? LLONG_MAX : LLONG_MIN;
    // -1 is a valid value, so only a pending error marks a failure.
    if (r == -1 && PyErr_Occurred()) throw_current();
    return r;
}

// int(score * 100)
py::object percent(py::handle score) {
    // A float score of 0.876 gives 87.6 and then 87. Ints, numpy scalars and the rest go through
    // Python's multiply and int().
    if (PyFloat_CheckExact(score.ptr())) {
        double d = PyFloat_AS_DOUBLE(score.ptr()) * 100.0;
        if (std::isfinite(d) && std::fabs(d) < 9.0e18)
            return steal(PyLong_FromLongLong(static_cast<long long>(d)));
    }
    py::object product = steal(PyNumber_Multiply(score.ptr(), R->hundred.ptr()));
    return steal(PyNumber_Long(product.ptr()));
}

// True when looking up `name` on m succeeds; only an AttributeError counts as missing.
bool has_operation(py::handle m, const char *name) {
    // None never counts as a model. Any error other than AttributeError raised by the attribute
    // lookup propagates.
    if (m.is_none()) return false;
    PyObject *r = PyObject_GetAttrString(m.ptr(), name);
    if (r) {
        Py_DECREF(r);
        return true;
    }
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        return false;
    }
    throw_current();
}

bool is_det_model(py::handle m) { return has_operation(m, "detector"); }
bool is_ocr_model(py::handle m) { return has_operation(m, "predict"); }

// Checks the lowercased type name, not any attribute. A type named ov_anpr_ocr_v14, for instance,
// selects the batched path.
bool is_v14_ocr(py::handle m) {
    py::object name = py::reinterpret_borrow<py::object>((PyObject *)Py_TYPE(m.ptr()))
                          .attr("__name__")
                          .attr("lower")();
    return contains(name, py::str("v14"));
}

// Prefers "bbox" and falls back to "box". The detection must support both `in` and indexing by
// key.
py::object get_box(py::handle det) {
    return get_item(det, contains(det, R->k_bbox) ? R->k_bbox : R->k_box);
}

// PyList_SET_ITEM steals the reference that release() hands over, filling the fresh four-slot list
// without extra reference counts.
py::list ltrb_list(long long x1, long long y1, long long x2, long long y2) {
    py::list l(4);
    PyList_SET_ITEM(l.ptr(), 0, steal(PyLong_FromLongLong(x1)).release().ptr());
    PyList_SET_ITEM(l.ptr(), 1, steal(PyLong_FromLongLong(y1)).release().ptr());
    PyList_SET_ITEM(l.ptr(), 2, steal(PyLong_FromLongLong(x2)).release().ptr());
    PyList_SET_ITEM(l.ptr(), 3, steal(PyLong_FromLongLong(y2)).release().ptr());
    return l;
}

py::dict plate_result(py::handle ocr, py::handle ocr_conf, py::handle ltrb, py::handle ltrb_conf) {
    py::dict d;
    d[R->k_ocr] = ocr;
    d[R->k_ocr_conf] = ocr_conf;
    d[R->k_ltrb] = ltrb;
    d[R->k_ltrb_conf] = ltrb_conf;
    return d;
}

// A reading is indexed, not unpacked: [0] is the text and [1] the confidence, and any further
// items are ignored.
void add_reading(py::list &results, py::handle reading, py::handle ltrb, py::handle ltrb_conf) {
    py::object text = get_item(reading, py::int_(0));
    py::object conf = get_item(reading, py::int_(1));
    results.append(plate_result(text, conf, ltrb, ltrb_conf));
}

// The RGB-mode PIL image that a single-image reader takes.
py::object as_rgb_picture(py::handle array) {
    // Converts only when the mode is not already "RGB", so an RGB image is used as it is.
    py::object pic = R->image_mod.attr("fromarray")(array);
    int differs = PyObject_RichCompareBool(pic.attr("mode").ptr(), R->k_rgb.ptr(), Py_NE);
    if (differs < 0) throw_current();
    if (differs) pic = pic.attr("convert")(R->k_rgb);
    return pic;
}

// Height and width of an image as `img.shape[:2]` gives them.
std::pair<py::object, py::object> image_hw(py::handle img) {
    // h and w stay Python objects as the shape reports them, so they are not coerced into C
    // integers.
    py::object shape = py::reinterpret_borrow<py::object>(img).attr("shape");
    py::object first2 = get_item(shape, py::slice(py::none(), py::int_(2), py::none()));
    auto hw = unpack(first2, 2);
    return {hw[0], hw[1]};
}

// Image bounds for clamping boxes; absent when the image reports no 2-D shape.
struct Bounds {
    bool known = false;
    long long h = 0, w = 0;
};

// Numpy arrays are read directly. Any other object needs a shape of length two or more; a missing
// shape, or a shape without a length, leaves the bounds unknown instead of failing.
Bounds image_bounds(py::handle img) {
    Bounds b;
    if (py::isinstance<py::array>(img)) {
        auto arr = py::reinterpret_borrow<py::array>(img);
        if (arr.ndim() >= 2) {
            b.known = true;
            b.h = arr.shape(0);
            b.w = arr.shape(1);
        }
        return b;
    }
    PyObject *shape = PyObject_GetAttrString(img.ptr(), "shape");
    if (!shape) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_current();
        PyErr_Clear();
        return b;
    }
    py::object s = py::reinterpret_steal<py::object>(shape);
    Py_ssize_t n = PyObject_Length(s.ptr());
    if (n < 0) {
        PyErr_Clear();
        return b;
    }
    if (n >= 2) {
        b.known = true;
        b.h = trunc_int(get_item(s, py::int_(0)));
        b.w = trunc_int(get_item(s, py::int_(1)));
    }
    return b;
}

bool crop_is_empty(py::handle crop) {
    // For other objects, an equal-to-zero test on .size decides. A crop whose clamped y1 equals y2
    // has size 0 and is skipped.
    if (py::isinstance<py::array>(crop)) return py::reinterpret_borrow<py::array>(crop).size() == 0;
    py::object size = py::reinterpret_borrow<py::object>(crop).attr("size");
    int eq = PyObject_RichCompareBool(size.ptr(), py::int_(0).ptr(), Py_EQ);
    if (eq < 0) throw_current();
    return eq != 0;
}

py::object slice_of(long long start, long long stop) {
    return steal(PySlice_New(py::int_(start).ptr(), py::int_(stop).ptr(), nullptr));
}

void enrich_mmc(py::object client, py::object img, py::object results, py::object output);

// Runs one of three paths: a detector with an optional reader, a reader alone on the whole image,
// or neither.
py::dict run_pipeline(py::object anpr_d, py::object anpr_r, py::object img, py::object mmc) {
    py::list results;
    double det_sec = 0.0, ocr_sec = 0.0;

    if (!anpr_d.is_none()) {
        double t0 = wall_clock();
        py::object dets = anpr_d.attr("detector")(img);
        det_sec = wall_clock() - t0;

        const Py_ssize_t found = PyObject_Length(dets.ptr());
        if (found < 0) throw_current();
        // With no detections, the result comes back at once: the detector time is rounded,
        // ocr_proc_sec is 0.0 and the client is never called.
        if (found == 0) {
            py::dict out;
            out[R->k_results] = py::list();
            out[R->k_ltrb_sec] = round_to(py::float_(det_sec), 2);
            out[R->k_ocr_sec] = py::float_(0.0);
            return out;
        }

        const Bounds bounds = image_bounds(img);
        // kind is 0 without a reader, 1 for a v14 reader that takes one batch, and 2 for a reader
        // called once per crop.
        const int kind = anpr_r.is_none() ? 0 : (is_v14_ocr(anpr_r) ? 1 : 2);
        py::list crops;              // batch kind
        std::vector<py::object> pending_ltrb, pending_conf;

        for (py::handle det : dets) {
            auto box = unpack(get_box(det), 4);
            long long x1 = trunc_int(box[0]), y1 = trunc_int(box[1]);
            long long x2 = trunc_int(box[2]), y2 = trunc_int(box[3]);
            // Clamp to the image: a negative bound must not count from the far edge.
            x1 = std::max(x1, 0LL), y1 = std::max(y1, 0LL);
            x2 = std::max(x2, 0LL), y2 = std::max(y2, 0LL);
            // Upper ends are clamped only when the bounds are known. For example, [-5, 10, 700,
            // 50] on a 640-wide image becomes [0, 10, 640, 50]. A box with x1 > x2 survives
            // clamping but gives an empty crop.
            if (bounds.known) {
                x1 = std::min(x1, bounds.w), x2 = std::min(x2, bounds.w);
                y1 = std::min(y1, bounds.h), y2 = std::min(y2, bounds.h);
            }
            // Indexes as img[y1:y2, x1:x2]: rows first, then columns.
            py::object crop = get_item(img, py::make_tuple(slice_of(y1, y2), slice_of(x1, x2)));
            // An empty crop adds no result at all, even without a reader.
            if (crop_is_empty(crop)) continue;
            py::list ltrb = ltrb_list(x1, y1, x2, y2);

            // Detection-only plates get empty text and an ocr_conf of 0.0.
            if (kind == 0) {
                py::object conf = percent(get_item(det, R->k_score));
                results.append(plate_result(R->empty_str, py::float_(0.0), ltrb, conf));
            } else if (kind == 1) {
                py::object conf = percent(get_item(det, R->k_score));
                crops.append(crop);
                pending_ltrb.push_back(std::move(ltrb));
                pending_conf.push_back(std::move(conf));
            } else {
                py::object pic = as_rgb_picture(crop);
                // Only the predict call is timed; converting the crop to RGB is not included.
                double t1 = wall_clock();
                py::object reading = anpr_r.attr("predict")(pic);
                ocr_sec += wall_clock() - t1;
                py::object conf = percent(get_item(det, R->k_score));
                add_reading(results, reading, ltrb, conf);
            }
        }

        if (kind == 1 && !pending_ltrb.empty()) {
            double t1 = wall_clock();
            py::object readings = anpr_r.attr("predict")(crops);
            // Here ocr_sec is set once for the whole batch rather than summed. More readings than
            // crops raise IndexError, fewer raise ValueError, and equal counts append the results
            // in crop order.
            ocr_sec = wall_clock() - t1;
            std::vector<py::object> got;
            for (py::handle r : readings) got.push_back(py::reinterpret_borrow<py::object>(r));
            if (got.size() > pending_ltrb.size()) {
                PyErr_SetString(PyExc_IndexError, "list index out of range");
                throw_current();
            }
            if (got.size() < pending_ltrb.size()) {
                PyErr_Format(PyExc_ValueError, "OCR returned %zu readings for %zu plates",
                             got.size(), pending_ltrb.size());
                throw_current();
            }
            for (size_t i = 0; i < got.size(); ++i)
                add_reading(results, got[i], pending_ltrb[i], pending_conf[i]);
        }
    } else if (!anpr_r.is_none()) {
        // With a reader alone, every plate gets the whole image [0, 0, w, h] as its box and a box
        // confidence of 100.
        auto [h, w] = image_hw(img);
        // every plate gets its own list
        auto whole = [&h = h, &w = w]() {
            py::list l;
            l.append(py::int_(0));
            l.append(py::int_(0));
            l.append(w);
            l.append(h);
            return l;
        };
        py::int_ full(100);
        double t0 = wall_clock();
        // A v14 reader receives a one-image list and may return any number of readings. Every
        // other reader gets a single RGB picture and yields exactly one reading.
        if (is_v14_ocr(anpr_r)) {
            py::list batch;
            batch.append(img);
            py::object readings = anpr_r.attr("predict")(batch);
            ocr_sec = wall_clock() - t0;
            for (py::handle r : readings) add_reading(results, r, whole(), full);
        } else {
            py::object pic = as_rgb_picture(img);
            py::object reading = anpr_r.attr("predict")(pic);
            ocr_sec = wall_clock() - t0;
            add_reading(results, reading, whole(), full);
        }
    } else {
        py::dict out;
        out[R->k_results] = py::list();
        out[R->k_ltrb_sec] = py::float_(0.0);
        out[R->k_ocr_sec] = py::float_(0.0);
        return out;
    }

    py::dict out;
    out[R->k_results] = results;
    out[R->k_ltrb_sec] = round_to(py::float_(det_sec), 2);
    out[R->k_ocr_sec] = round_to(py::float_(ocr_sec), 2);
    // The client is called only when there is at least one plate. results is an exact list, so
    // GET_SIZE is valid.
    if (!mmc.is_none() && PyList_GET_SIZE(results.ptr()) > 0) enrich_mmc(mmc, img, results, out);
    return out;
}

// Turns a pybind11 C++ exception into the pending Python error.
py::error_already_set as_python_error(const py::builtin_exception &e) {
    // set_error makes the C++ exception the pending Python error, and error_already_set then
    // captures it.
    e.set_error();
    return py::error_already_set();
}

// Writes the error text under mmc_error. A RuntimeError gives its message alone; another type is
// prefixed, so KeyError('x') becomes "KeyError: 'x'".
void record_mmc_error(py::handle output, py::error_already_set &e) {
    py::object value = e.value();
    py::object name = py::reinterpret_borrow<py::object>((PyObject *)Py_TYPE(value.ptr()))
                          .attr("__name__");
    py::str message(value);
    py::object text;
    int plain = PyObject_RichCompareBool(name.ptr(), py::str("RuntimeError").ptr(), Py_EQ);
    if (plain < 0) throw_current();
    if (plain)
        text = message;
    else
        text = steal(PyUnicode_FromFormat("%S: %S", name.ptr(), message.ptr()));
    set_item(output, R->k_mmc_error, text);
}

void merge_answer(py::object client, py::object img, py::object results, py::object output) {
    // Each plate is sent with its text and its box as fractions of the width and height, rounded
    // to 4 places. For example, [64, 48, 320, 96] on a 640x480 image becomes [0.1, 0.1, 0.5, 0.2].
    auto [h, w] = image_hw(img);

    py::list plates;
    for (py::handle r : results) {
        py::object ltrb = get_item(r, R->k_ltrb);
        py::object ocr = get_or(r, R->k_ocr, R->empty_str);
        auto v = unpack(ltrb, 4);
        py::list frac(4);
        const py::object *dims[4] = {&w, &h, &w, &h};
        for (int i = 0; i < 4; ++i) {
            py::object q = steal(PyNumber_TrueDivide(v[i].ptr(), dims[i]->ptr()));
            PyList_SET_ITEM(frac.ptr(), i, round_to(q, 4).release().ptr());
        }
        py::dict plate;
        plate[R->k_ocr] = ocr;
        plate[R->k_ltrb] = frac;
        plates.append(plate);
    }

    py::object answer = client.attr("enrich")(img, plates);
    py::object rows = get_or(answer, R->k_results, py::list());
    const Py_ssize_t nrows = py::len(rows);

    // Rows are matched to plates by position. Extra rows are ignored, and plates beyond the last
    // row stay unchanged.
    Py_ssize_t i = 0;
    for (py::handle r : results) {
        if (i >= nrows) break;
        py::object row = get_item(rows, py::int_(i));
        if (PyDict_CheckExact(row.ptr())) {
            PyObject *key, *value;
            Py_ssize_t pos = 0;
            while (PyDict_Next(row.ptr(), &pos, &key, &value)) set_item(r, key, value);
        } else {
            for (py::handle kv : row.attr("items")()) {
                auto pair = unpack(kv, 2);
                set_item(r, pair[0], pair[1]);
            }
        }
        // The client's plate replaces the text only when the text is still falsy after the copy.
        // An mmc_plate_conf of 0.923 then becomes an ocr_conf of 92.3.
        if (!truthy(get_or(r, R->k_ocr, py::none()))) {
            py::object plate = get_or(row, R->k_mmc_plate, py::none());
            if (truthy(plate)) {
                set_item(r, R->k_ocr, plate);
                py::object conf = get_or(row, R->k_mmc_plate_conf, py::int_(0));
                py::object scaled = steal(PyNumber_Multiply(conf.ptr(), R->hundred.ptr()));
                set_item(r, R->k_ocr_conf, round_to(scaled, 1));
            }
        }
        ++i;
    }

    // Usage fields go onto the top-level output, not onto any plate.
    for (const py::str &key : R->usage_keys)
        if (contains(answer, key)) set_item(output, key, get_item(answer, key));
}

// Merges the client's answer into the plates and the result; a failure of the
// client or of the merge becomes `mmc_error` instead of an exception.
void enrich_mmc(py::object client, py::object img, py::object results, py::object output) {
    // pybind11's C++ exceptions are converted to Python errors so that one handler records them
    // all. Errors for which is_ordinary is false propagate instead of being recorded.
    try {
        try {
            merge_answer(client, img, results, output);
        } catch (const py::builtin_exception &e) {
            auto err = as_python_error(e);
            throw err;
        }
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
        record_mmc_error(output, e);
    }
}

// ---- entry points ----------------------------------------------------------

enum class ImageKind { array, picture, path };

bool is_image(py::handle b, ImageKind kind) {
    switch (kind) {
    case ImageKind::array:
        return py::isinstance<py::array>(b);
    case ImageKind::picture: {
        int r = PyObject_IsInstance(b.ptr(), R->image_cls.ptr());
        if (r < 0) throw_current();
        return r != 0;
    }
    case ImageKind::path:
        return PyUnicode_Check(b.ptr());
    }
    return false;
}

// The tuple is (detector, reader, image, client). A detector followed by an image of the expected
// kind gives (a, None, b, c); a detector otherwise gives (a, b, c, d); a reader gives (None, a, b,
// c). The detector test comes first, so an object with both detector and predict counts as a
// detector.
py::tuple resolve(py::object a, py::object b, py::object c, py::object d, ImageKind kind) {
    if (is_det_model(a)) {
        if (is_image(b, kind)) return py::make_tuple(a, py::none(), b, c);
        return py::make_tuple(a, b, c, d);
    }
    if (is_ocr_model(a)) return py::make_tuple(py::none(), a, b, c);
    PyErr_SetString(PyExc_TypeError, "First arg must be a detector or OCR model");
    throw_current();
}

py::dict run_resolved(const py::tuple &t, py::object img) {
    // The image is passed separately because from_pil and from_image_file replace t[2] with a
    // converted array.
    return run_pipeline(t[0], t[1], std::move(img), t[3]);
}

py::object as_rgb(py::object pic) {
    int differs = PyObject_RichCompareBool(pic.attr("mode").ptr(), R->k_rgb.ptr(), Py_NE);
    if (differs < 0) throw_current();
    return differs ? pic.attr("convert")(R->k_rgb) : pic;
}

py::dict from_cv2(py::object a, py::object b, py::object c, py::object d) {
    py::tuple t = resolve(a, b, c, d, ImageKind::array);
    // The BGR array is used exactly as given.
    return run_resolved(t, t[2]);
}

py::dict from_pil(py::object a, py::object b, py::object c, py::object d) {
    py::tuple t = resolve(a, b, c, d, ImageKind::picture);
    ov::bind::check_picture_pixels(t[2]);  // before a lazily opened picture is decoded
    // The picture is brought to RGB and then converted to a BGR array, matching what from_cv2
    // receives.
    py::array img = ov::bind::bgr_from_rgb_picture(as_rgb(t[2]));
    return run_resolved(t, img);
}

// Closes a picture now rather than when it is collected.
void close_picture(py::object &pic) {
    // A picture that was never opened is skipped. An ordinary error from close is swallowed, so
    // the error being reported is not replaced.
    if (!pic) return;
    try {
        pic.attr("close")();
    } catch (py::error_already_set &closing) {
        if (!is_ordinary(closing)) throw;
    }
}

// There are three outcomes. On success, the picture is closed and the array returned. When the
// refusal text is non-empty, the picture is closed and ValueError carries that text. When an open
// or decode fails, the picture is closed and ValueError keeps the original error as context.
py::array load_image_file(py::object path) {
    const long long limit = ov::bind::max_image_pixels();
    py::object pic;
    std::string oversize;
    try {
        try {
            pic = ov::bind::open_picture(R->image_mod.attr("open"), path);
            // The header gives the size (and a JPEG's scans are counted): an
            // image above the limit, or of too many scans, is never decoded.
            oversize = ov::bind::picture_refusal_text(pic, limit);
            if (oversize.empty()) {
                py::array img = ov::bind::bgr_from_rgb_picture(as_rgb(pic));
                // A failure in close itself also lands in the handler below and is reported as a
                // load failure.
                pic.attr("close")();
                return img;
            }
        } catch (const py::builtin_exception &e) {
            auto err = as_python_error(e);
            throw err;
        }
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
        close_picture(pic);
        ov::bind::raise_with_context(PyExc_ValueError, "Failed to load image", e);
    }
    close_picture(pic);
    ov::bind::raise(PyExc_ValueError, "Failed to load image: " + oversize);
}

py::dict from_image_file(py::object a, py::object b, py::object c, py::object d) {
    py::tuple t = resolve(a, b, c, d, ImageKind::path);
    py::array img = load_image_file(t[2]);
    return run_resolved(t, img);
}

}  // namespace

PYBIND11_MODULE(orvane_anpr_sdk, m) {
    m.doc() = "Recognition pipeline: plates of an image file, a BGR array or a PIL image";

    // R is filled before any function is registered, and the helpers rely on it from their first
    // call.
    R = new Refs();
    R->image_mod = py::module_::import("PIL.Image");
    R->image_cls = R->image_mod.attr("Image");
    // Imported only so that a missing numpy fails at load rather than at the first array check.
    py::module_::import("numpy");
    R->round = py::module_::import("builtins").attr("round");
    R->hundred = py::int_(100);
    R->empty_str = py::str("");
    R->k_ocr = py::str("ocr");
    R->k_ocr_conf = py::str("ocr_conf");
    R->k_ltrb = py::str("ltrb");
    R->k_ltrb_conf = py::str("ltrb_conf");
    R->k_results = py::str("results");
    R->k_ltrb_sec = py::str("ltrb_proc_sec");
    R->k_ocr_sec = py::str("ocr_proc_sec");
    R->k_bbox = py::str("bbox");
    R->k_box = py::str("box");
    R->k_score = py::str("score");
    R->k_rgb = py::str("RGB");
    R->k_mmc_error = py::str("mmc_error");
    R->k_mmc_plate = py::str("mmc_plate");
    R->k_mmc_plate_conf = py::str("mmc_plate_conf");
    for (const char *k : {"mmc_model_sec", "mmc_request_sec", "mmc_daily_limit", "mmc_calls_today",
                          "mmc_request_id"})
        R->usage_keys.emplace_back(k);

    // None defaults allow the two- and three-argument call forms that resolve tells apart.
    auto none = py::none();
    m.def("orvane_anpr_from_pil", &from_pil, py::arg("anpr_d_or_ocr"),
          py::arg("anpr_r_or_img") = none, py::arg("img_or_mmc") = none, py::arg("mmc") = none,
          "Plates of a PIL image: (detector, OCR, image[, client]), (detector, image[, client]) "
          "or (OCR, image[, client]).");
    m.def("orvane_anpr_from_image_file", &from_image_file, py::arg("anpr_d_or_ocr"),
          py::arg("anpr_r_or_path") = none, py::arg("path_or_mmc") = none,
          py::arg("mmc") = none,
          "Plates of an image file: (detector, OCR, path[, client]), (detector, path[, client]) "
          "or (OCR, path[, client]).");
    m.def("orvane_anpr_from_cv2", &from_cv2, py::arg("anpr_d_or_ocr"),
          py::arg("anpr_r_or_img") = none, py::arg("img_or_mmc") = none, py::arg("mmc") = none,
          "Plates of a BGR array: (detector, OCR, array[, client]), (detector, array[, client]) "
          "or (OCR, array[, client]).");
    // The underscore functions expose the internal steps one by one, with the same behaviour as
    // inside the pipeline.
    m.def("_is_ocr_model", [](py::object m) { return is_ocr_model(m); }, py::arg("m"));
    m.def("_is_det_model", [](py::object m) { return is_det_model(m); }, py::arg("m"));
    m.def("_resolve_args_cv2",
          [](py::object a, py::object b, py::object c, py::object d) {
              return resolve(a, b, c, d, ImageKind::array);
          },
          py::arg("a"), py::arg("b"), py::arg("c"), py::arg("d"));
    m.def("_resolve_args_pil",
          [](py::object a, py::object b, py::object c, py::object d) {
              return resolve(a, b, c, d, ImageKind::picture);
          },
          py::arg("a"), py::arg("b"), py::arg("c"), py::arg("d"));
    m.def("_resolve_args_file",
          [](py::object a, py::object b, py::object c, py::object d) {
              return resolve(a, b, c, d, ImageKind::path);
          },
          py::arg("a"), py::arg("b"), py::arg("c"), py::arg("d"));
    m.def("_run_pipeline", &run_pipeline, py::arg("anpr_d"), py::arg("anpr_r"), py::arg("img"),
          py::arg("mmc"));
    m.def("_get_box", [](py::object det) { return get_box(det); }, py::arg("det"));
    m.def("_is_v14_ocr", [](py::object m) { return is_v14_ocr(m); }, py::arg("m"));
    m.def("_enrich_mmc", &enrich_mmc, py::arg("mmc_client"), py::arg("img"), py::arg("results"),
          py::arg("output"));
}

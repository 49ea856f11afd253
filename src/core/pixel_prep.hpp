// Array steps of the transformer reader's picture pre-processing, element by
// element as NumPy computes them: normalisation and rescaling in double
// precision, then channels-first single precision.
#pragma once
#include <cstddef>
#include <cstdint>

namespace ov::prep {

// out[p * oc + c] = (x[p * xc + cx] - mean[cm]) / std[cs] for `pixels` pixels,
// where each of cx, cm, cs is c, or 0 when its count (xc, nm, ns) is 1 (the
// broadcast of a length-1 axis). oc is the broadcast channel count. Returns
// true when every result is finite.
template <class T>
bool normalize(const T *x, size_t pixels, size_t xc, const double *mean, size_t nm, const double *std,
               size_t ns, size_t oc, double *out);

// out[i] = double(x[i]) * factor; true when every result is finite.
template <class T>
bool rescale(const T *x, size_t n, double factor, double *out);

// rows x cols x channels (channels 0: a two-dimensional picture) to
// float32 in channels x rows x cols order (rows x cols without channels),
// each value rounded to the nearest float. True when every result is finite.
template <class T>
bool to_planes(const T *x, size_t rows, size_t cols, size_t channels, float *out);

}  // namespace ov::prep

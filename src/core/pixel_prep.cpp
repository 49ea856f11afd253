/*
 * Element-wise picture pre-processing kernels over flat arrays. Each returns whether every written
 * value is finite, so a caller can reject a picture after one pass. normalize and rescale widen to
 * double before the arithmetic. to_planes narrows to float while moving channel-interleaved pixels
 * into one plane per channel. Only the element types instantiated at the end of the file can be
 * linked.
 */
#include "core/pixel_prep.hpp"

#include <cmath>

namespace ov::prep {

template <class T>
bool normalize(const T *x, size_t pixels, size_t xc, const double *mean, size_t nm, const double *std,
               size_t ns, size_t oc, double *out) {
    bool finite = true;
    for (size_t p = 0; p < pixels; ++p) {
        const T *px = x + p * xc;
        double *po = out + p * oc;
        for (size_t c = 0; c < oc; ++c) {
            // Length-1 axes broadcast by indexing 0. With xc 1, nm 3, ns 1 and oc 3, a grey pixel
            // of 120 with mean {100, 110, 120} and std {10} gives 2, 1 and 0.
            const double v = (static_cast<double>(px[xc == 1 ? 0 : c]) - mean[nm == 1 ? 0 : c]) /
                             std[ns == 1 ? 0 : c];
            // Once the flag is false it stays false, but the loop still writes every value.
            finite = finite && std::isfinite(v);
            po[c] = v;
        }
    }
    return finite;
}

template <class T>
bool rescale(const T *x, size_t n, double factor, double *out) {
    bool finite = true;
    for (size_t i = 0; i < n; ++i) {
        const double v = static_cast<double>(x[i]) * factor;
        finite = finite && std::isfinite(v);
        out[i] = v;
    }
    return finite;
}

template <class T>
bool to_planes(const T *x, size_t rows, size_t cols, size_t channels, float *out) {
    bool finite = true;
    if (channels == 0) {
        for (size_t i = 0; i < rows * cols; ++i) {
            const float v = static_cast<float>(x[i]);
            finite = finite && std::isfinite(v);
            out[i] = v;
        }
        return finite;
    }
    const size_t plane = rows * cols;
    for (size_t i = 0; i < plane; ++i)
        for (size_t c = 0; c < channels; ++c) {
            const float v = static_cast<float>(x[i * channels + c]);
            finite = finite && std::isfinite(v);
            // This moves interleaved values into planes. With 2 x 2 pixels and 3 channels, input
            // index i * 3 + c lands at c * 4 + i, so channel 1 of pixel 1 moves from 4 to 5.
            out[c * plane + i] = v;
        }
    return finite;
}

template bool normalize<uint8_t>(const uint8_t *, size_t, size_t, const double *, size_t, const double *,
                                 size_t, size_t, double *);
template bool normalize<double>(const double *, size_t, size_t, const double *, size_t, const double *,
                                size_t, size_t, double *);
template bool rescale<uint8_t>(const uint8_t *, size_t, double, double *);
template bool rescale<double>(const double *, size_t, double, double *);
template bool to_planes<uint8_t>(const uint8_t *, size_t, size_t, size_t, float *);
template bool to_planes<double>(const double *, size_t, size_t, size_t, float *);
template bool to_planes<float>(const float *, size_t, size_t, size_t, float *);

}  // namespace ov::prep

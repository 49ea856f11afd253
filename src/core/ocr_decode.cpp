/*
 * Reproduces NumPy's float32 greedy decoding step by step. shift_rows produces the x - max rows
 * whose exponentials decode_greedy expects. decode_greedy normalises each step with pairwise_sum,
 * masks it to the allowed ids, renormalises, picks with first_argmax and multiplies the
 * confidences. confidence_percent turns the final product into a whole percentage.
 */
#include "core/ocr_decode.hpp"

#include <cmath>
#include <limits>

namespace ov::ocr {

float pairwise_sum(const float *a, size_t n) {
    if (n < 8) {
        // Starting from -0.0 keeps a sum of negative zeros at -0.0, because 0.0 + -0.0 would give
        // +0.0.
        float res = -0.0f;
        for (size_t i = 0; i < n; ++i) res += a[i];
        return res;
    }
    if (n <= 128) {
        float r[8];
        for (int j = 0; j < 8; ++j) r[j] = a[j];
        size_t i = 8;
        for (; i < n - (n % 8); i += 8)
            for (int j = 0; j < 8; ++j) r[j] += a[i + j];
        float res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += a[i];
        return res;
    }
    // Splits at half of n, rounded down to a multiple of 8; for example, n=300 splits into 144 and
    // 156.
    size_t n2 = n / 2;
    n2 -= n2 % 8;
    return pairwise_sum(a, n2) + pairwise_sum(a + n2, n - n2);
}

void shift_rows(const float *x, size_t rows, size_t cols, float *out) {
    for (size_t r = 0; r < rows; ++r) {
        const float *row = x + r * cols;
        float *o = out + r * cols;
        float m = row[0];
        for (size_t j = 0; j < cols; ++j) {
            const float v = row[j];
            if (std::isnan(v)) {
                m = v;
                break;
            }
            if (v > m) m = v;
        }
        for (size_t j = 0; j < cols; ++j) o[j] = row[j] - m;
    }
}

size_t first_argmax(const float *a, size_t n) {
    size_t best = 0;
    for (size_t j = 0; j < n; ++j) {
        if (std::isnan(a[j])) return j;
        if (a[j] > a[best]) best = j;
    }
    return best;
}

Decoded decode_greedy(const float *exp_rows, size_t steps, size_t classes, const int64_t *allowed,
                      size_t n_allowed, const DecodeIds &ids, float *work) {
    Decoded d;
    // work holds p, mask and q side by side, each classes floats long.
    float *p = work;
    float *mask = work + classes;
    float *q = work + 2 * classes;
    const int64_t c = static_cast<int64_t>(classes);
    for (size_t t = 0; t < steps; ++t) {
        const float *e = exp_rows + t * classes;
        const float total = pairwise_sum(e, classes);
        for (size_t j = 0; j < classes; ++j) p[j] = e[j] / total;
        for (size_t j = 0; j < classes; ++j) mask[j] = 0.0f;
        for (size_t a = 0; a < n_allowed; ++a) {
            int64_t id = allowed[a];
            if (id >= c) continue;
            // Negative ids wrap around; with 40 classes, -1 selects 39.
            if (id < 0) id += c;
            mask[id] = p[id];
        }
        const float s = pairwise_sum(mask, classes);
        const float *chosen = p;
        // When there is no allowed mass, or the sum is NaN, the unmasked p is used. For example,
        // p=[.25,.5,.25,0] with allowed {0,2} gives q=[.5,0,.5,0], and the tie resolves to 0.
        if (s > 0.0f) {
            for (size_t j = 0; j < classes; ++j) q[j] = mask[j] / s;
            chosen = q;
        }
        const size_t k = first_argmax(chosen, classes);
        // The probability of the stop step is multiplied in before the loop ends.
        d.confidence = d.confidence * chosen[k];
        const int64_t kid = static_cast<int64_t>(k);
        if (kid == ids.stop) break;
        if (kid != ids.skip[0] && kid != ids.skip[1] && kid != ids.skip[2]) d.kept.push_back(kid);
    }
    return d;
}

int confidence_percent(float c) {
    const double v = static_cast<double>(c) * 100.0;
    if (std::isnan(v)) return 0;
    const double t = std::trunc(v);
    // Clamping avoids an out-of-range double-to-int conversion, including infinities; 0.999f gives
    // about 99.9 and then 99.
    if (t >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
    if (t <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
    return static_cast<int>(t);
}

}  // namespace ov::ocr

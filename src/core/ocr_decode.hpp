// Greedy decoding of plate-reader scores, step for step as NumPy computes it
// in float32: softmax (exp(x - max) / sum), a mask over the allowed class
// ids, renormalisation, first-maximum choice and the product of the chosen
// probabilities.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ov::ocr {

// np.sum of a contiguous float32 vector: NumPy's pairwise summation
// (8 accumulators, blocks of 128), bit for bit.
float pairwise_sum(const float *a, size_t n);

// out[r, :] = x[r, :] - max(x[r, :]) for `rows` rows of `cols` values; a row
// holding NaN gets NaN everywhere (as np.max propagates it). cols > 0.
void shift_rows(const float *x, size_t rows, size_t cols, float *out);

// Index of the first maximum; the first NaN wins (np.argmax).
size_t first_argmax(const float *a, size_t n);

struct DecodeIds {
    int stop = 3;
    int skip[3] = {0, 1, 2};
};

struct Decoded {
    std::vector<int64_t> kept;  // class ids that produce text, in step order
    float confidence = 1.0f;    // product of the chosen probabilities
};

// Decodes one score matrix of `steps` x `classes` whose rows already hold
// exp(x - max(x)). `allowed` lists the class ids the region admits; ids of
// `classes` or more are ignored, ids in [-classes, -1] count from the end
// (callers reject smaller ones). `work` is scratch space of 3 * classes.
Decoded decode_greedy(const float *exp_rows, size_t steps, size_t classes, const int64_t *allowed,
                      size_t n_allowed, const DecodeIds &ids, float *work);

// Whole percent of a confidence: (double)c * 100.0 truncated toward zero
// (0 for NaN).
int confidence_percent(float c);

}  // namespace ov::ocr

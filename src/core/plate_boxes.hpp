// Decoding of plate detector rows [cx, cy, w, h, score] into pixel boxes.
#pragma once
#include <cstdint>
#include <vector>

namespace ov {

struct PlateCandidates {
    std::vector<float> boxes;   // n rows of x1, y1, x2, y2 in image pixels
    std::vector<float> scores;  // n scores
    int64_t size() const { return static_cast<int64_t>(scores.size()); }
};

// Rows of `cols` values (row stride `stride` values), the first five read as
// cx, cy, w, h, score (fractions of the model input) and taken to single
// precision; rows with fewer than five values give nothing. A score that is
// not finite drops the row. With lift_score the score becomes
// min(score + 0.1, 1.0). Rows scoring below conf_thres are dropped; the rest
// are scaled to width x height, clipped to the image, and kept when they
// still have area. Kept rows stay in model order.
PlateCandidates decode_plate_rows(const double *rows, int64_t n, int64_t cols, int64_t stride,
                                  int32_t height, int32_t width, float conf_thres,
                                  bool lift_score);

}  // namespace ov

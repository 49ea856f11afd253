// Decoding of plate detector rows into pixel boxes: the current generations'
// [cx, cy, w, h, score] fractions and the earlier generations' pixel rows.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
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

namespace ov {

// A two-dimensional float32 view: value (r, c) at data + r * row_stride +
// c * col_stride (strides in bytes, any sign).
struct FloatRows {
    const char *data = nullptr;
    int64_t rows = 0, cols = 0;
    ptrdiff_t row_stride = 0, col_stride = 0;
    float at(int64_t r, int64_t c) const {
        float v;
        std::memcpy(&v, data + r * row_stride + c * col_stride, sizeof v);
        return v;
    }
    FloatRows transposed() const { return {data, cols, rows, col_stride, row_stride}; }
};

// Candidates of the earlier detector generations, before suppression.
struct EarlierCandidates {
    int64_t columns = 0;          // values kept per row: 6 (corners) or 5 (centres)
    std::vector<float> kept;      // the kept model rows, `columns` values each, model order
    std::vector<float> boxes;     // x1, y1, x2, y2 per kept row, in image pixels, not clipped
    std::vector<int64_t> classes; // class column truncated toward zero (corners), else 0
    int64_t size() const { return static_cast<int64_t>(classes.size()); }
};

// Model input and image sizes for rescaling boxes from one to the other.
struct ScaleSizes {
    int32_t input_width = 0, input_height = 0, image_width = 0, image_height = 0;
};

// Rows [x1, y1, x2, y2, score, class] in model input pixels ("v10"/"v11").
// Rows whose score is strictly above conf_thres are kept in order. A view of
// fewer than 6 columns gives no candidates.
EarlierCandidates decode_corner_rows(const FloatRows &rows, float conf_thres, const ScaleSizes &s);

// Rows [cx, cy, w, h, score] in model input pixels ("v13"); an output laid
// out as 5 attribute rows by N candidate columns (N other than 5) is read
// column by column. Throws std::invalid_argument when the rows have fewer
// than 5 values.
EarlierCandidates decode_centre_rows(const FloatRows &rows, float conf_thres, const ScaleSizes &s);

// Boxes (n rows of 4) from model input pixels to image pixels, in single
// precision: value / input size, then * image size (x columns by width, y
// columns by height).
void rescale_boxes(float *boxes, int64_t n, const ScaleSizes &s);

}  // namespace ov

/*
 * Turns raw detector output rows into image-pixel boxes. decode_plate_rows reads centre-size
 * fractions from a double buffer, then thresholds and clips them. The earlier-generation decoders
 * read a strided float32 view through keep_rows, which copies the passing rows. rescale_boxes then
 * maps model input pixels to image pixels, and for centre rows the corners are built after that.
 * Results depend in the last bits on the exact order of float and double conversions.
 */
#include "core/plate_boxes.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace ov {

namespace {
// min(v, hi) as the interpreter's min() does it (NaN stays NaN), then 0
// unless the result is positive.
inline float clip(float v, float hi) {
    float m = hi < v ? hi : v;
    // A NaN v survives the min and then fails m > 0, so it is clipped to 0. A v of 700 with hi 640
    // gives 640.
    return m > 0.0f ? m : 0.0f;
}
}  // namespace

PlateCandidates decode_plate_rows(const double *rows, int64_t n, int64_t cols, int64_t stride,
                                  int32_t height, int32_t width, float conf_thres,
                                  bool lift_score) {
    PlateCandidates out;
    if (cols < 5) return out;
    const double W = static_cast<double>(width), H = static_cast<double>(height);
    const float Wf = static_cast<float>(width), Hf = static_cast<float>(height);
    for (int64_t i = 0; i < n; ++i) {
        const double *r = rows + i * stride;
        const float cx = static_cast<float>(r[0]), cy = static_cast<float>(r[1]);
        const float w = static_cast<float>(r[2]), h = static_cast<float>(r[3]);
        float score = static_cast<float>(r[4]);
        if (!std::isfinite(score)) continue;
        // A score of 0.95 becomes min(1.05, 1.0) = 1.0; the sum is formed in double from the float
        // score.
        if (lift_score) score = static_cast<float>(std::min(static_cast<double>(score) + 0.1, 1.0));
        // A score equal to the threshold keeps the row here, whereas keep_rows needs the score
        // strictly above it.
        if (conf_thres > score) continue;
        const double dcx = cx, dcy = cy, dw = w, dh = h;
        // Corners come from the float-rounded inputs widened back to double. cx 0.5, w 0.2 and
        // width 640 give x1 256 and x2 384 before the result is rounded to float.
        float x1 = static_cast<float>((dcx - dw * 0.5) * W);
        float y1 = static_cast<float>((dcy - dh * 0.5) * H);
        float x2 = static_cast<float>((dcx + dw * 0.5) * W);
        float y2 = static_cast<float>((dcy + dh * 0.5) * H);
        x1 = clip(x1, Wf);
        y1 = clip(y1, Hf);
        x2 = clip(x2, Wf);
        y2 = clip(y2, Hf);
        // Boxes that clipping collapsed to a line are dropped, such as one lying wholly right of
        // the image with both x values at 640.
        if (!(x2 > x1) || !(y2 > y1)) continue;
        out.boxes.insert(out.boxes.end(), {x1, y1, x2, y2});
        out.scores.push_back(score);
    }
    return out;
}

}  // namespace ov

namespace ov {

namespace {

// float -> int64 as NumPy's astype does on this platform: truncation toward
// zero; NaN and values out of range give the smallest int64.
int64_t truncate_class(float v) {
    // 2.9 gives 2 and -0.5 gives 0. NaN fails both comparisons and gives INT64_MIN.
    if (!(v > -9.2233720368547758e18f && v < 9.2233720368547758e18f)) return INT64_MIN;
    return static_cast<int64_t>(v);
}

EarlierCandidates keep_rows(const FloatRows &rows, int64_t columns, float conf_thres) {
    EarlierCandidates out;
    out.columns = columns;
    for (int64_t r = 0; r < rows.rows; ++r) {
        if (!(rows.at(r, 4) > conf_thres)) continue;
        for (int64_t c = 0; c < columns; ++c) out.kept.push_back(rows.at(r, c));
    }
    const int64_t n = static_cast<int64_t>(out.kept.size()) / columns;
    out.boxes.reserve(static_cast<size_t>(n) * 4);
    for (int64_t i = 0; i < n; ++i)
        out.boxes.insert(out.boxes.end(), &out.kept[i * columns], &out.kept[i * columns] + 4);
    // size() is taken from classes, so it must hold one entry per kept row even when the caller
    // overwrites the values.
    out.classes.assign(static_cast<size_t>(n), 0);
    return out;
}

}  // namespace

void rescale_boxes(float *boxes, int64_t n, const ScaleSizes &s) {
    const float in[4] = {static_cast<float>(s.input_width), static_cast<float>(s.input_height),
                         static_cast<float>(s.input_width), static_cast<float>(s.input_height)};
    const float img[4] = {static_cast<float>(s.image_width), static_cast<float>(s.image_height),
                          static_cast<float>(s.image_width), static_cast<float>(s.image_height)};
    for (int64_t i = 0; i < n; ++i)
        for (int c = 0; c < 4; ++c) {
            float &v = boxes[i * 4 + c];
            // Division comes before multiplication, each rounded to float. With input 640 and
            // image 1280, 100 becomes 0.15625 and then 200.
            v = v / in[c];
            v = v * img[c];
        }
}

EarlierCandidates decode_corner_rows(const FloatRows &rows, float conf_thres, const ScaleSizes &s) {
    if (rows.cols < 6) {
        EarlierCandidates none;
        none.columns = 6;
        return none;
    }
    EarlierCandidates out = keep_rows(rows, 6, conf_thres);
    for (int64_t i = 0; i < out.size(); ++i) out.classes[i] = truncate_class(out.kept[i * 6 + 5]);
    rescale_boxes(out.boxes.data(), out.size(), s);
    return out;
}

EarlierCandidates decode_centre_rows(const FloatRows &rows_in, float conf_thres, const ScaleSizes &s) {
    // Five rows of any other width than five can only be attribute rows.
    const FloatRows rows = rows_in.rows == 5 && rows_in.cols != 5 ? rows_in.transposed() : rows_in;
    if (rows.cols < 5) throw std::invalid_argument("centre rows need 5 values, got " +
                                                   std::to_string(rows.cols));
    EarlierCandidates out = keep_rows(rows, 5, conf_thres);
    const int64_t n = out.size();
    // Rescaling happens before the centre-to-corner step, so w and h are already in image pixels.
    // cx 320 and w 100 give x1 270 and x2 370.
    rescale_boxes(out.boxes.data(), n, s);
    for (int64_t i = 0; i < n; ++i) {
        float *b = &out.boxes[i * 4];
        const float cx = b[0], cy = b[1], w = b[2], h = b[3];
        b[0] = cx - w / 2.0f;
        b[1] = cy - h / 2.0f;
        b[2] = cx + w / 2.0f;
        b[3] = cy + h / 2.0f;
    }
    return out;
}

}  // namespace ov

#include "core/plate_boxes.hpp"

#include <algorithm>
#include <cmath>

namespace ov {

namespace {
// min(v, hi) as the interpreter's min() does it (NaN stays NaN), then 0
// unless the result is positive.
inline float clip(float v, float hi) {
    float m = hi < v ? hi : v;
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
        if (lift_score) score = static_cast<float>(std::min(static_cast<double>(score) + 0.1, 1.0));
        if (conf_thres > score) continue;
        const double dcx = cx, dcy = cy, dw = w, dh = h;
        float x1 = static_cast<float>((dcx - dw * 0.5) * W);
        float y1 = static_cast<float>((dcy - dh * 0.5) * H);
        float x2 = static_cast<float>((dcx + dw * 0.5) * W);
        float y2 = static_cast<float>((dcy + dh * 0.5) * H);
        x1 = clip(x1, Wf);
        y1 = clip(y1, Hf);
        x2 = clip(x2, Wf);
        y2 = clip(y2, Hf);
        if (!(x2 > x1) || !(y2 > y1)) continue;
        out.boxes.insert(out.boxes.end(), {x1, y1, x2, y2});
        out.scores.push_back(score);
    }
    return out;
}

}  // namespace ov

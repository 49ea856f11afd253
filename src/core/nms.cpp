/*
 * Computes box overlap and greedy suppression. nms orders indices by score and copies the boxes
 * into a packed buffer in that order. It then walks the buffer once, keeping each box not yet
 * removed and removing every later box whose box_iou with it passes the threshold.
 */
#include "core/nms.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace ov {

float box_iou(const float *a, const float *b) {
    float iw = std::min(a[2], b[2]) - std::max(a[0], b[0]);
    float ih = std::min(a[3], b[3]) - std::max(a[1], b[1]);
    // The negated tests also reject NaN widths and heights; for a=[0,0,2,2] and b=[1,1,3,3] the
    // result is 1/(4+4-1), about 0.143.
    if (!(iw > 0.0f) || !(ih > 0.0f)) return 0.0f;
    float inter = iw * ih;
    float area_a = (a[2] - a[0]) * (a[3] - a[1]);
    float area_b = (b[2] - b[0]) * (b[3] - b[1]);
    float uni = area_a + area_b - inter;
    if (!(uni > 0.0f)) return 0.0f;
    return inter / uni;
}

std::vector<int64_t> nms(const float *boxes, const float *scores, int64_t n,
                         double iou_threshold, int64_t box_stride, int64_t box_col,
                         int64_t score_stride) {
    std::vector<int64_t> order(static_cast<size_t>(n));
    std::iota(order.begin(), order.end(), 0);
    auto score = [&](int64_t i) { return scores[i * score_stride]; };
    // Two NaN scores compare equal, so stable_sort keeps them in index order.
    std::stable_sort(order.begin(), order.end(), [&](int64_t i, int64_t j) {
        float si = score(i), sj = score(j);
        bool ni = std::isnan(si), nj = std::isnan(sj);
        if (ni || nj) return !ni && nj;
        return si > sj;
    });
    // Contiguous copy of the boxes in score order keeps the inner loop tight.
    std::vector<float> sorted(static_cast<size_t>(n) * 4);
    // The two strides let one call also read a 4 x n column-major layout (box_stride 1, box_col
    // n).
    for (int64_t k = 0; k < n; ++k)
        for (int c = 0; c < 4; ++c)
            sorted[k * 4 + c] = boxes[order[k] * box_stride + c * box_col];
    std::vector<char> removed(static_cast<size_t>(n), 0);
    std::vector<int64_t> keep;
    for (int64_t k = 0; k < n; ++k) {
        if (removed[k]) continue;
        keep.push_back(order[k]);
        const float *a = &sorted[k * 4];
        for (int64_t m = k + 1; m < n; ++m) {
            if (removed[m]) continue;
            if (static_cast<double>(box_iou(a, &sorted[m * 4])) > iou_threshold) removed[m] = 1;
        }
    }
    return keep;
}

}  // namespace ov

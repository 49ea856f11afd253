// Greedy non-maximum suppression over [x1, y1, x2, y2] boxes.
#pragma once
#include <cstdint>
#include <vector>

namespace ov {

// Overlap of two boxes (intersection over union); 0 when the union is empty.
float box_iou(const float *a, const float *b);

// Indices of the kept boxes, highest score first (ties: lower index first,
// NaN scores last). A box is suppressed when its IoU with an already kept box
// is greater than iou_threshold; an IoU equal to the threshold is kept.
// boxes: n rows of 4 floats, row stride `stride` floats.
std::vector<int64_t> nms(const float *boxes, const float *scores, int64_t n,
                         double iou_threshold, int64_t box_stride = 4, int64_t box_col = 1,
                         int64_t score_stride = 1);

}  // namespace ov

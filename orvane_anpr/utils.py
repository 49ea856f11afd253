"""Box utilities shared by the detectors: non-maximum suppression and IoU."""
from ._kernels import compute_iou as _compute_iou, nms as _nms

__all__ = ["nms", "compute_iou"]


def nms(boxes, scores, iou_threshold):
    """Greedy non-maximum suppression.

    boxes: float32 array (N, 4) of [x1, y1, x2, y2]; scores: float32 array (N,).
    Returns a one-dimensional int64 array of the kept indices, highest score
    first. A box whose IoU with a kept box is above the threshold is dropped.
    """
    return _nms(boxes, scores, float(iou_threshold))


def compute_iou(box, boxes):
    """IoU of one [x1, y1, x2, y2] box with each row of boxes (N, 4), as float32."""
    return _compute_iou(box, boxes)

import numpy as np
import pytest

from orvane_anpr.utils import compute_iou, nms


def _run(boxes, scores, thr):
    return nms(np.asarray(boxes, np.float32).reshape(-1, 4), np.asarray(scores, np.float32), thr)


@pytest.mark.parametrize(
    "boxes, scores, thr, expected",
    [
        # empty input
        ([], [], 0.5, []),
        # single box
        ([[0, 0, 10, 10]], [0.3], 0.5, [0]),
        # highest score first, overlapping lower one suppressed
        ([[0, 0, 10, 10], [1, 0, 11, 10], [50, 50, 60, 60]], [0.5, 0.9, 0.7], 0.5, [1, 2]),
        # ties keep the lower index first
        ([[0, 0, 10, 10], [20, 20, 30, 30]], [0.8, 0.8], 0.5, [0, 1]),
        ([[0, 0, 10, 10], [0, 0, 10, 10]], [0.8, 0.8], 0.5, [0]),
        # IoU exactly at the threshold is kept (IoU 1/3: halves overlapping)
        ([[0, 0, 10, 10], [5, 0, 15, 10]], [0.9, 0.8], float(np.float32(1 / 3)), [0, 1]),
        # just above the threshold: suppressed
        ([[0, 0, 10, 10], [5, 0, 15, 10]], [0.9, 0.8], 0.33, [0]),
        # touching boxes do not overlap
        ([[0, 0, 10, 10], [10, 0, 20, 10]], [0.9, 0.8], 0.0, [0, 1]),
        # NaN scores go last
        ([[0, 0, 1, 1], [5, 5, 6, 6]], [np.nan, 0.1], 0.5, [1, 0]),
        # suppression is transitive only through kept boxes
        ([[0, 0, 10, 10], [6, 0, 16, 10], [12, 0, 22, 10]], [0.9, 0.8, 0.7], 0.2, [0, 2]),
    ],
)
def test_nms_table(boxes, scores, thr, expected):
    keep = _run(boxes, scores, thr)
    assert isinstance(keep, np.ndarray)
    assert keep.ndim == 1 and keep.dtype == np.int64
    assert keep.tolist() == expected


def test_nms_accepts_strided_views():
    base = np.array([[0, 0, 10, 10, 9], [1, 0, 11, 10, 9], [50, 50, 60, 60, 9]], np.float32)
    boxes = base[:, :4]
    scores = np.array([0.1, 0.5, 0.9, 0.7, 0.3, 0.5], np.float32)[::2]
    assert not boxes.flags.c_contiguous and not scores.flags.c_contiguous
    assert nms(boxes, scores, 0.5).tolist() == [1, 2]


@pytest.mark.parametrize(
    "boxes, scores",
    [(np.zeros((2, 3), np.float32), np.zeros(2, np.float32)),
     (np.zeros((2, 4), np.float32), np.zeros(3, np.float32))],
)
def test_nms_rejects_bad_shapes(boxes, scores):
    with pytest.raises(ValueError):
        nms(boxes, scores, 0.5)


def test_compute_iou():
    ious = compute_iou(np.array([0, 0, 10, 10], np.float32),
                       np.array([[0, 0, 10, 10], [5, 0, 15, 10], [20, 20, 30, 30], [0, 0, 0, 0]], np.float32))
    assert ious.dtype == np.float32
    np.testing.assert_allclose(ious, [1.0, 1 / 3, 0.0, 0.0], rtol=1e-6)


def test_package_root_imports_without_modules():
    import orvane_anpr
    assert isinstance(orvane_anpr.__version__, str)
    with pytest.raises(AttributeError):
        orvane_anpr.no_such_name

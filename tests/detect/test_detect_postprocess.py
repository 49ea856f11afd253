"""Model rows -> DetectorBox records: thresholds, score lift, scaling,
clipping, degenerate rows, output shapes and the nms contract."""
import math

import numpy as np
import pytest

from .conftest import rows_model

F32 = np.float32


def detect(gen, store, output, size=(480, 640), conf=0.25, iou=0.5):
    store.model = rows_model(output)
    det = gen.cls("cpu")(*gen.ctor_args, "cpu", "fp32", conf, iou)
    return det.detector(np.zeros(size + (3,), np.uint8))


def f32(x):
    return float(F32(x))


def test_worked_example(gen, store):
    out = detect(gen, store, [[[0.5, 0.5, 0.2, 0.1, 0.5]]], size=(480, 640))
    assert out == [{"bbox": [256.0, 216.0, 384.0, 264.0],
                    "score": f32(0.6) if gen.lift else f32(0.5), "class": "license_plate"}]
    out = detect(gen, store, [[[0.95, 0.5, 0.2, 0.1, 0.5]]], size=(50, 100))
    assert out[0]["bbox"][0] == 85.0 and out[0]["bbox"][2] == 100.0


def test_records_are_plain_python(gen, store):
    (rec,) = detect(gen, store, [[[0.3, 0.4, 0.1, 0.1, 0.7]]])
    assert list(rec) == ["bbox", "score", "class"]
    assert type(rec["bbox"]) is list and len(rec["bbox"]) == 4
    assert all(type(v) is float for v in rec["bbox"]) and type(rec["score"]) is float
    assert all(v == f32(v) for v in rec["bbox"] + [rec["score"]])


@pytest.mark.parametrize(
    "output",
    [
        np.zeros((0, 5)),
        np.zeros((1, 0, 5)),
        [[0.5, 0.5, 0.2, 0.1, 0.01], [0.2, 0.2, 0.1, 0.1, 0.0]],  # below threshold
        [[0.5, 0.5, 0.0, 0.1, 0.9], [0.5, 0.5, 0.2, 0.0, 0.9]],  # zero width / height
        [[1.2, 0.5, 0.2, 0.1, 0.9], [0.5, -0.3, 0.2, 0.1, 0.9]],  # wholly outside
        np.zeros((3, 4)),  # rows of four values
        np.zeros(0),
    ],
    ids=["no-rows", "no-rows-batched", "low-scores", "degenerate", "outside", "short-rows",
         "empty-1d"],
)
def test_nothing_left_gives_empty_list_without_nms(gen, store, nms, output):
    assert detect(gen, store, output) == []
    assert nms.calls == []


def test_batched_and_flat_outputs_agree(gen, store):
    rows = [[0.5, 0.5, 0.2, 0.1, 0.8], [0.2, 0.3, 0.1, 0.1, 0.6]]
    flat = detect(gen, store, rows)
    assert flat and detect(gen, store, [rows]) == flat
    other = [[0.7, 0.7, 0.1, 0.1, 0.9]] * 2
    assert detect(gen, store, [rows, other]) == flat  # only the first item of a batch


def test_values_after_the_fifth_are_ignored(gen, store):
    rows = [[0.5, 0.5, 0.2, 0.1, 0.8]]
    assert detect(gen, store, [[r + [7.0, -3.0] for r in rows]]) == detect(gen, store, [rows])


@pytest.mark.parametrize(
    "gen_name, raw, kept, reported",
    [
        ("v16", 0.25, True, f32(0.25)),
        ("v16", 0.2499, False, None),
        ("v16", 0.95, True, f32(0.95)),
        ("v16", 1.5, True, 1.5),  # not capped
        ("v14", 0.15, True, 0.25),
        ("v14", 0.14, False, None),
        ("v14", 0.5, True, 0.6000000238418579),
        ("v14", 0.9, True, 1.0),
        ("v14", 0.95, True, 1.0),
        ("v14", 1.0, True, 1.0),
    ],
)
def test_threshold_and_score(request, store, gen_name, raw, kept, reported):
    g = request.getfixturevalue(gen_name)
    out = detect(g, store, [[0.5, 0.5, 0.2, 0.1, raw]], conf=0.25)
    assert (len(out) == 1) is kept
    if kept:
        assert out[0]["score"] == reported


def test_zero_row_is_dropped_even_when_its_score_passes(v14, store):
    assert detect(v14, store, [[0, 0, 0, 0, 0]], conf=0.1) == []


@pytest.mark.parametrize("score", [math.nan, math.inf, -math.inf])
def test_non_finite_scores_are_dropped(gen, store, score):
    out = detect(gen, store, [[0.5, 0.5, 0.2, 0.1, score], [0.3, 0.3, 0.1, 0.1, 0.9]])
    assert len(out) == 1 and out[0]["score"] == pytest.approx(0.9 + (0.1 if gen.lift else 0), abs=1e-6)


@pytest.mark.parametrize(
    "row, bbox",
    [
        ([0.95, 0.5, 0.2, 0.2, 0.9], [f32(0.85 * 640), 192.0, 640.0, 288.0]),  # right edge
        ([0.5, 0.98, 0.2, 0.2, 0.9], [256.0, f32(0.88 * 480), 384.0, 480.0]),  # bottom edge
        ([0.02, 0.5, 0.2, 0.2, 0.9], [0.0, 192.0, f32(0.12 * 640), 288.0]),  # left edge
        ([0.5, 0.01, 0.2, 0.2, 0.9], [256.0, 0.0, 384.0, f32(0.11 * 480)]),  # top edge
    ],
)
def test_boxes_are_clipped_to_the_image(gen, store, row, bbox):
    (rec,) = detect(gen, store, [row], size=(480, 640))
    assert rec["bbox"] == pytest.approx(bbox, abs=1e-4)
    assert rec["bbox"][0] >= 0.0 and rec["bbox"][2] <= 640.0 and rec["bbox"][3] <= 480.0


def test_scaling_is_single_precision_from_double_arithmetic(gen, store):
    cx, cy, w, h = (F32(v) for v in (0.3337, 0.6211, 0.1234, 0.0517))
    (rec,) = detect(gen, store, [[cx, cy, w, h, 0.9]], size=(1079, 1917))
    W, H = 1917.0, 1079.0
    want = [float(F32((float(cx) - float(w) * 0.5) * W)), float(F32((float(cy) - float(h) * 0.5) * H)),
            float(F32((float(cx) + float(w) * 0.5) * W)), float(F32((float(cy) + float(h) * 0.5) * H))]
    assert rec["bbox"] == want


def test_nms_receives_kept_rows_in_model_order(gen, store, nms):
    rows = [[0.5, 0.5, 0.2, 0.1, 0.6], [0.1, 0.1, 0.0, 0.1, 0.9], [0.3, 0.3, 0.1, 0.1, 0.8]]
    detect(gen, store, rows, iou=0.45)
    ((boxes, scores, iou),) = nms.calls
    assert boxes.dtype == np.float32 and boxes.shape == (2, 4)
    assert scores.dtype == np.float32 and scores.shape == (2,)
    lift = 0.1 if gen.lift else 0.0
    want = [F32(min(float(F32(s)) + lift, 1.0)) for s in (0.6, 0.8)]
    np.testing.assert_array_equal(scores, np.array(want, np.float32))
    assert boxes[0].tolist() == [256.0, 216.0, 384.0, 264.0]
    assert type(iou) is float and iou == 0.44999998807907104


def test_records_follow_the_index_order_of_nms(gen, store, nms):
    nms.answer = np.array([2, 0], np.int64)
    rows = [[0.2, 0.2, 0.1, 0.1, 0.5], [0.5, 0.5, 0.1, 0.1, 0.6], [0.8, 0.8, 0.1, 0.1, 0.7]]
    out = detect(gen, store, rows, size=(100, 100))
    assert [r["bbox"][0] for r in out] == [f32(0.75 * 100), f32(0.15 * 100)]


def test_strided_index_array_is_accepted(gen, store, nms):
    nms.answer = np.array([1, 99, 0, 99], np.int64)[::2]
    out = detect(gen, store, [[0.2, 0.2, 0.1, 0.1, 0.5], [0.5, 0.5, 0.1, 0.1, 0.6]], size=(100, 100))
    assert [r["bbox"][0] for r in out] == [45.0, 15.0]


def test_nms_is_looked_up_at_each_call(gen, store, monkeypatch):
    store.model = rows_model([[0.5, 0.5, 0.2, 0.1, 0.8]])
    det = gen.cls("cpu")(*gen.ctor_args, "cpu", "fp32")
    image = np.zeros((10, 10, 3), np.uint8)
    assert len(det.detector(image)) == 1
    monkeypatch.setattr(gen.module, "nms", lambda b, s, t: np.zeros(0, np.int64))
    assert det.detector(image) == []


@pytest.mark.parametrize(
    "answer, error",
    [
        ([0], TypeError),
        (np.array([[0]], np.int64), ValueError),
        (np.array(0, np.int64), ValueError),
        (np.array([0], np.int32), ValueError),
        (np.array([0], np.uint64), ValueError),
        (np.array([0.0]), ValueError),
        (np.array([2], np.int64), IndexError),
        (np.array([0, -1], np.int64), IndexError),
    ],
    ids=["list", "2d", "0d", "int32", "uint64", "float", "past-end", "negative"],
)
def test_bad_nms_results_raise(gen, store, nms, answer, error):
    nms.answer = answer
    with pytest.raises(error):
        detect(gen, store, [[0.2, 0.2, 0.1, 0.1, 0.5], [0.5, 0.5, 0.1, 0.1, 0.6]])


def test_nms_errors_pass_through(gen, store, nms):
    nms.error = ZeroDivisionError("boom")
    with pytest.raises(ZeroDivisionError, match="boom"):
        detect(gen, store, [[0.5, 0.5, 0.1, 0.1, 0.6]])


@pytest.mark.parametrize(
    "output, error",
    [(np.zeros((0, 3, 5)), IndexError), (np.array([0.5, 0.5, 0.2, 0.1, 0.9]), TypeError)],
    ids=["empty-batch", "one-dimensional"],
)
def test_malformed_outputs(gen, store, output, error):
    with pytest.raises(error):
        detect(gen, store, output)

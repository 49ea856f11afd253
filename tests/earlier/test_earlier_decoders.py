"""The earlier detector's output decoders: layouts, the score threshold,
class ids, rescaling to the image and the contract with nms."""
import numpy as np
import pytest

from tests.earlier.conftest import centre_columns, corner_rows, engine, image

ABOVE_07 = float(np.nextafter(np.float32(0.7), np.float32(1)))
AT_07 = float(np.float32(0.7))


def boxes(found):
    return [d["box"] for d in found]


def test_corner_row_in_input_pixels_becomes_image_pixels():
    found = engine(corner_rows([100, 100, 200, 200, 0.9, 1.7]), "v10_large").detect_objects(image())
    assert found == [{"box": [200.0, 112.5, 400.0, 225.0], "score": float(np.float32(0.9)), "class_id": 1}]
    assert list(found[0]) == ["box", "score", "class_id"]
    assert all(type(v) is float for v in found[0]["box"]) and type(found[0]["class_id"]) is int


def test_centre_row_becomes_corners_in_image_pixels():
    found = engine(centre_columns([320, 320, 64, 32, 0.9]), "v13_small").detect_objects(image())
    assert found == [{"box": [576.0, 342.0, 704.0, 378.0], "score": float(np.float32(0.9)), "class_id": 0}]


@pytest.mark.parametrize("version, output", [
    ("v10_small", corner_rows([10, 20, 30, 40, AT_07, 0], [10, 20, 30, 40, ABOVE_07, 0])),
    ("v13_small", centre_columns([10, 20, 30, 40, AT_07], [10, 20, 30, 40, ABOVE_07])),
])
def test_a_score_equal_to_the_threshold_is_dropped(version, output):
    found = engine(output, version).detect_objects(image(640, 640))
    assert [d["score"] for d in found] == [ABOVE_07]


@pytest.mark.parametrize("version, output", [
    ("v10_small", corner_rows([10, 20, 30, 40, 0.5, 0])),
    ("v13_small", centre_columns([10, 20, 30, 40, 0.5])),
    ("v13_small", centre_columns()),
])
def test_nothing_above_the_threshold_is_an_empty_list(nms, version, output):
    assert engine(output, version).detect_objects(image()) == []
    assert nms.calls == []


def test_threshold_changes_apply_from_the_next_image():
    e = engine(corner_rows([10, 20, 30, 40, 0.5, 0]), "v10_small")
    assert e.detect_objects(image()) == []
    e.conf_threshold = 0.4
    assert len(e.detect_objects(image())) == 1


@pytest.mark.parametrize("value, class_id", [(1.7, 1), (0.9, 0), (-1.7, -1), (3.0, 3)])
def test_class_column_is_truncated_toward_zero(value, class_id):
    found = engine(corner_rows([10, 20, 30, 40, 0.9, value]), "v11_small").detect_objects(image())
    assert found[0]["class_id"] == class_id


ROW = [64, 64, 128, 96, 0.9]


@pytest.mark.parametrize("version, output, expected", [
    ("v10_small", corner_rows(ROW + [0], [0, 0, 64, 64, 0.8, 0], [1, 1, 2, 2, 0.95, 0]), 3),
    ("v10_small", np.array([ROW + [0, 77.0]], np.float32)[None], 1),  # a seventh column is ignored
    ("v10_small", np.array([ROW + [0]], np.float32)[None], 1),  # a single candidate (1 x 1 x 6)
    ("v13_small", np.array([[r] for r in ROW], np.float32)[None], 1),  # 1 x 5 x 1: one candidate
    ("v13_small", centre_columns(ROW, [300, 300, 20, 20, 0.8], n=3), 2),  # 1 x 5 x 3 attribute rows
    ("v13_small", centre_columns(ROW, [300, 300, 20, 20, 0.8], n=8400), 2),
    ("v13_small", np.array([ROW, [300, 300, 20, 20, 0.8]] + [[0] * 5] * 8398, np.float32)[None], 2),
    ("v13_small", np.array([ROW, [300, 300, 20, 20, 0.8], [0] * 5, [0] * 5, [0] * 5], np.float32)[None], 2),
])
def test_layouts(version, output, expected):
    found = engine(output, version).detect_objects(image(640, 640))
    assert len(found) == expected


def test_five_by_five_is_read_as_five_candidate_rows():
    out = np.zeros((1, 5, 5), np.float32)
    out[0, 0] = [100, 100, 20, 10, 0.9]  # a candidate row, not the first attribute row
    found = engine(out, "v13_small").detect_objects(image(640, 640))
    assert boxes(found) == [[90.0, 95.0, 110.0, 105.0]]


@pytest.mark.parametrize("version", ["v10", "v10x", "v11_extra", "v13", "v13_large_custom"])
def test_the_first_three_characters_choose_the_decoder(version):
    out = corner_rows([100, 100, 200, 200, 0.9, 0]) if version < "v13" else centre_columns([150, 150, 100, 100, 0.9])
    assert boxes(engine(out, version).detect_objects(image(640, 640))) == [[100.0, 100.0, 200.0, 200.0]]


def test_boxes_past_the_border_are_not_clipped():
    found = engine(corner_rows([-10, -5, 650, 700, 0.9, 0]), "v10_small").detect_objects(image(640, 640))
    assert boxes(found) == [[-10.0, -5.0, 650.0, 700.0]]


def test_corner_candidates_reach_nms_as_the_contract_says(nms):
    e = engine(corner_rows([0, 0, 64, 64, 0.8, 0], [0, 0, 1, 1, 0.1, 0], [64, 64, 128, 128, 0.9, 2]),
               "v10_small", iou_thres=0.45)
    nms.answer = lambda b, s, t: np.array([1, 0], np.int64)
    found = e.detect_objects(image(1280, 1280))
    (b, s, t), = nms.calls
    assert b.dtype == np.float32 and b.shape == (2, 4) and b.flags.c_contiguous
    assert b.tolist() == [[0, 0, 128, 128], [128, 128, 256, 256]]
    assert s.dtype == np.float32 and s.shape == (2,) and s.strides == (24,)  # a column of the kept rows
    assert s.tolist() == [np.float32(0.8), np.float32(0.9)]
    assert type(t) is float and t == float(np.float32(0.45))
    assert [d["class_id"] for d in found] == [2, 0]  # in the order nms gave


def test_centre_candidates_reach_nms_with_their_score_column(nms):
    e = engine(centre_columns([100, 100, 20, 20, 0.8], [300, 300, 20, 20, 0.9]), "v13_small")
    nms.answer = lambda b, s, t: [1, 0]  # a list serves the v13 decoder
    found = e.detect_objects(image(640, 640))
    (b, s, t), = nms.calls
    assert b.shape == (2, 4) and s.strides == (20,)
    assert boxes(found) == [[290.0, 290.0, 310.0, 310.0], [90.0, 90.0, 110.0, 110.0]]


def test_real_suppression_keeps_the_best_of_overlapping_boxes():
    out = corner_rows([100, 100, 200, 200, 0.8, 0], [102, 100, 202, 200, 0.95, 0], [400, 400, 500, 450, 0.9, 0])
    found = engine(out, "v10_small").detect_objects(image(640, 640))
    assert boxes(found) == [[102.0, 100.0, 202.0, 200.0], [400.0, 400.0, 500.0, 450.0]]


def test_single_candidate_v13_skips_nms_and_v10_does_not(nms):
    engine(centre_columns([100, 100, 20, 20, 0.9]), "v13_small").detect_objects(image())
    assert nms.calls == []
    engine(corner_rows([100, 100, 120, 120, 0.9, 0]), "v10_small").detect_objects(image())
    assert len(nms.calls) == 1


TWO_CORNERS = corner_rows([0, 0, 10, 10, 0.9, 0], [20, 20, 30, 30, 0.8, 1])
TWO_CENTRES = centre_columns([5, 5, 10, 10, 0.9], [25, 25, 10, 10, 0.8])


@pytest.mark.parametrize("version, output, answer, kept", [
    ("v10_small", TWO_CORNERS, np.array([1, 0, 1, 0], np.int64)[::2], [1, 1]),  # strided indices
    ("v10_small", TWO_CORNERS, np.array([], np.int64), []),
    ("v10_small", TWO_CORNERS, [1, 0], None),  # v10/v11 need an int64 array
    ("v10_small", TWO_CORNERS, np.array([1, 0], np.int32), None),
    ("v10_small", TWO_CORNERS, np.array([[1, 0]], np.int64), None),
    ("v10_small", TWO_CORNERS, np.array([2], np.int64), None),  # out of range
    ("v10_small", TWO_CORNERS, np.array([-1], np.int64), None),  # no wrapping round
    ("v13_small", TWO_CENTRES, np.array([1, 0], np.int32), [1, 0]),
    ("v13_small", TWO_CENTRES, np.array([0, 1], np.uint8), [0, 1]),
    ("v13_small", TWO_CENTRES, [np.int64(1)], [1]),
    ("v13_small", TWO_CENTRES, [True, False], None),  # a mask is not a list of indices
    ("v13_small", TWO_CENTRES, [0, 2], None),
    ("v13_small", TWO_CENTRES, [-2], None),
    ("v13_small", TWO_CENTRES, "01", None),
])
def test_what_nms_returns(nms, version, output, answer, kept):
    nms.answer = lambda b, s, t: answer
    found = engine(output, version).detect_objects(image(640, 640))
    if kept is None:  # a result the decoder cannot use: no detections
        assert found == []
    else:
        assert [int(d["box"][0] > 15) for d in found] == kept


def test_a_failing_nms_gives_no_detections_and_the_next_image_is_decoded(nms):
    e = engine(TWO_CORNERS, "v10_small")

    def broken(*args):
        raise ValueError("suppression broke")

    nms.answer = broken
    assert e.detect_objects(image(640, 640)) == []
    nms.answer = None
    assert len(e.detect_objects(image(640, 640))) == 2

"""Pipeline core: detection, crops, reading, timings."""
import time

import numpy as np
import pytest
from PIL import Image

from orvane_anpr import orvane_anpr_sdk as sdk

from .fakes import FakeClient, FakeDetector, FakeOcrV14, FakeOcrV16, det, gradient_image

run = sdk._run_pipeline


@pytest.fixture
def img():
    return gradient_image(40, 60)


def test_detector_finding_nothing_skips_reader_and_client(img):
    ocr, client = FakeOcrV14(), FakeClient()
    out = run(FakeDetector([]), ocr, img, client)
    assert out["results"] == [] and out["ocr_proc_sec"] == 0.0
    assert 0.0 <= out["ltrb_proc_sec"] < 1.0  # the detector's time: 0.01 on a loaded machine
    assert list(out) == ["results", "ltrb_proc_sec", "ocr_proc_sec"]
    assert ocr.calls == [] and client.calls == []


def test_neither_model(img):
    client = FakeClient()
    assert run(None, None, img, client) == {"results": [], "ltrb_proc_sec": 0.0, "ocr_proc_sec": 0.0}
    assert client.calls == []


def test_detector_only(img):
    dets = [det([10.9, 5.2, 30.7, 20.0], 0.29), det([0, 0, 60, 40], 1.0)]
    out = run(FakeDetector(dets), None, img, None)
    assert out["results"] == [
        {"ocr": "", "ocr_conf": 0.0, "ltrb": [10, 5, 30, 20], "ltrb_conf": 28},
        {"ocr": "", "ocr_conf": 0.0, "ltrb": [0, 0, 60, 40], "ltrb_conf": 100},
    ]
    first = out["results"][0]
    assert list(first) == ["ocr", "ocr_conf", "ltrb", "ltrb_conf"]
    assert isinstance(first["ocr_conf"], float) and all(type(v) is int for v in first["ltrb"])
    assert out["ocr_proc_sec"] == 0.0


@pytest.mark.parametrize("score, conf", [(0.29, 28), (0.999, 99), (1.0, 100), (0.0, 0),
                                         (np.float64(0.57), 56), (1, 100)])
def test_score_to_percent_truncates(img, score, conf):
    out = run(FakeDetector([det([0, 0, 10, 10], score)]), None, img, None)
    assert out["results"][0]["ltrb_conf"] == conf


@pytest.mark.parametrize("ocr", [None, FakeOcrV14(), FakeOcrV16()])
def test_empty_crop_yields_no_plate(img, ocr):
    # [10.2, 5.0, 10.8, 40.0] truncates to a zero-width box; no score is needed to skip it
    records = [{"bbox": [10.2, 5.0, 10.8, 40.0]}, det([1, 1, 5, 5], 0.5)]
    out = run(FakeDetector(records), ocr, img, None)
    assert [r["ltrb"] for r in out["results"]] == [[1, 1, 5, 5]]


def test_batch_reader_gets_views_of_the_image_in_one_call(img):
    ocr = FakeOcrV14()
    dets = [det([5, 2, 25, 12], 0.8), det([30, 10, 55, 35], 0.6)]
    out = run(FakeDetector(dets), ocr, img, None)
    assert len(ocr.calls) == 1
    crops = ocr.calls[0]
    assert type(crops) is list and len(crops) == 2
    for crop, (x1, y1, x2, y2) in zip(crops, [(5, 2, 25, 12), (30, 10, 55, 35)]):
        assert isinstance(crop, np.ndarray) and np.shares_memory(crop, img)
        np.testing.assert_array_equal(crop, img[y1:y2, x1:x2])
    assert out["results"] == [
        {"ocr": "W20H10", "ocr_conf": 91, "ltrb": [5, 2, 25, 12], "ltrb_conf": 80},
        {"ocr": "W25H25", "ocr_conf": 91, "ltrb": [30, 10, 55, 35], "ltrb_conf": 60},
    ]


def test_batch_reader_with_every_crop_empty_is_not_called(img):
    ocr, client = FakeOcrV14(), FakeClient()
    out = run(FakeDetector([det([3, 3, 3, 9]), det([70, 0, 90, 10])]), ocr, img, client)
    assert out == {"results": [], "ltrb_proc_sec": out["ltrb_proc_sec"], "ocr_proc_sec": 0.0}
    assert ocr.calls == [] and client.calls == []


@pytest.mark.parametrize("extra, missing, error", [(1, 0, IndexError), (0, 1, ValueError)])
def test_batch_reader_must_answer_every_crop(img, extra, missing, error):
    ocr = FakeOcrV14(extra=extra, missing=missing)
    with pytest.raises(error):
        run(FakeDetector([det([0, 0, 10, 10]), det([10, 10, 20, 20])]), ocr, img, None)


def test_single_reader_gets_rgb_pictures_with_the_crop_bytes(img):
    ocr = FakeOcrV16()
    dets = [det([5, 2, 25, 12], 0.8), det([30, 10, 55, 35], 0.6)]
    out = run(FakeDetector(dets), ocr, img, None)
    assert len(ocr.calls) == 2
    for pic, (x1, y1, x2, y2) in zip(ocr.calls, [(5, 2, 25, 12), (30, 10, 55, 35)]):
        assert isinstance(pic, Image.Image) and pic.mode == "RGB"
        # no channel reordering: the picture holds the array's bytes as they are
        np.testing.assert_array_equal(np.asarray(pic), img[y1:y2, x1:x2])
    assert [r["ocr"] for r in out["results"]] == ["W20H10", "W25H25"]
    assert [r["ocr_conf"] for r in out["results"]] == [88, 88]


@pytest.mark.parametrize("channels", [4, None])
def test_single_reader_gets_three_channels(channels):
    if channels is None:
        image = gradient_image(20, 20, 1)[..., 0]
    else:
        image = gradient_image(20, 20, channels)
    ocr14, ocr16 = FakeOcrV14(), FakeOcrV16()
    run(FakeDetector([det([2, 2, 12, 12])]), ocr16, image, None)
    run(FakeDetector([det([2, 2, 12, 12])]), ocr14, image, None)
    got = np.asarray(ocr16.calls[0])
    assert got.shape == (10, 10, 3)
    if channels is None:
        for c in range(3):
            np.testing.assert_array_equal(got[..., c], image[2:12, 2:12])
    else:
        np.testing.assert_array_equal(got, image[2:12, 2:12, :3])
    # the batch kind takes the crop as it is
    np.testing.assert_array_equal(ocr14.calls[0][0], image[2:12, 2:12])


@pytest.mark.parametrize(
    "box, ltrb",
    [
        ([-5.5, -3.0, 20.0, 10.0], [0, 0, 20, 10]),     # left/top outside: cut at 0
        ([50.0, 30.0, 100.0, 90.0], [50, 30, 60, 40]),  # right/bottom outside: cut at the edge
        ([-0.7, 2.0, 8.0, 9.9], [0, 2, 8, 9]),
    ],
)
def test_boxes_are_clamped_to_the_image(img, box, ltrb):
    ocr = FakeOcrV14()
    out = run(FakeDetector([det(box, key="box")]), ocr, img, None)
    x1, y1, x2, y2 = ltrb
    assert out["results"][0]["ltrb"] == ltrb
    np.testing.assert_array_equal(ocr.calls[0][0], img[y1:y2, x1:x2])


@pytest.mark.parametrize("box", [[-30, 0, -5, 10], [0, -20, 10, -1], [61, 0, 90, 10], [0, 41, 10, 50],
                                 [30, 10, 20, 30]])
def test_boxes_wholly_outside_or_inverted_are_dropped(img, box):
    out = run(FakeDetector([det(box)]), FakeOcrV14(), img, None)
    assert out["results"] == []


def test_bbox_wins_over_box_and_box_is_the_fallback(img):
    assert sdk._get_box({"bbox": [1, 2, 3, 4], "box": [5, 6, 7, 8]}) == [1, 2, 3, 4]
    assert sdk._get_box({"box": [5, 6, 7, 8], "score": 1}) == [5, 6, 7, 8]
    out = run(FakeDetector([{"bbox": [1, 1, 9, 9], "box": [0, 0, 2, 2], "score": 1.0}]), None, img, None)
    assert out["results"][0]["ltrb"] == [1, 1, 9, 9]


@pytest.mark.parametrize(
    "record, error, text",
    [
        ({"score": 0.5}, KeyError, "box"),
        ({"bbox": [0, 0, 5, 5]}, KeyError, "score"),
        ({"bbox": [0, 0, 5], "score": 0.5}, ValueError, "not enough values"),
        ({"bbox": [0, 0, 5, 5, 6], "score": 0.5}, ValueError, "too many values"),
        ({"bbox": [0, float("nan"), 5, 5], "score": 0.5}, ValueError, "NaN"),
        ({"bbox": [0, None, 5, 5], "score": 0.5}, TypeError, "NoneType"),
        ({"bbox": [0, 0, 5, 5], "score": None}, TypeError, "unsupported operand"),
    ],
)
def test_bad_records_fail(img, record, error, text):
    with pytest.raises(error, match=text):
        run(FakeDetector([record]), None, img, None)


def test_model_errors_propagate_unchanged(img):
    boom = OSError("session failed")
    with pytest.raises(OSError) as caught:
        run(FakeDetector(error=boom), FakeOcrV14(), img, None)
    assert caught.value is boom
    boom2 = RuntimeError("Not initialized")
    with pytest.raises(RuntimeError) as caught:
        run(FakeDetector([det([0, 0, 5, 5])]), FakeOcrV16(error=boom2), img, None)
    assert caught.value is boom2


def test_ocr_only_single_reader():
    image = gradient_image(480, 640)
    ocr = FakeOcrV16()
    out = run(None, ocr, image, None)
    assert out["results"] == [{"ocr": "W640H480", "ocr_conf": 88, "ltrb": [0, 0, 640, 480], "ltrb_conf": 100}]
    assert out["ltrb_proc_sec"] == 0.0
    np.testing.assert_array_equal(np.asarray(ocr.calls[0]), image)


def test_ocr_only_batch_reader_gives_one_plate_per_reading():
    image = gradient_image(480, 640)
    ocr = FakeOcrV14(extra=1)
    out = run(None, ocr, image, None)
    assert len(ocr.calls) == 1 and len(ocr.calls[0]) == 1 and ocr.calls[0][0] is image
    assert [r["ocr"] for r in out["results"]] == ["W640H480", "EXTRA"]
    assert all(r["ltrb"] == [0, 0, 640, 480] and r["ltrb_conf"] == 100 for r in out["results"])
    assert out["results"][0]["ltrb"] is not out["results"][1]["ltrb"]


def test_ocr_only_needs_two_dimensions():
    with pytest.raises(ValueError, match="not enough values"):
        run(None, FakeOcrV16(), np.zeros(5, np.uint8), None)


def test_reader_output_is_unchanged(img):
    ocr = FakeOcrV16(read=lambda pic: ("AB 123", 57.25))
    out = run(FakeDetector([det([0, 0, 10, 10])]), ocr, img, None)
    assert out["results"][0]["ocr"] == "AB 123" and out["results"][0]["ocr_conf"] == 57.25


class SlowDetector(FakeDetector):
    def detector(self, image):
        time.sleep(0.05)
        return super().detector(image)


class SlowOcr(FakeOcrV16):
    def predict(self, picture):
        time.sleep(0.03)
        return super().predict(picture)


def test_stage_times_cover_the_model_calls(img):
    dets = [det([0, 0, 10, 10]), det([10, 10, 20, 20])]
    out = run(SlowDetector(dets), SlowOcr(), img, None)
    assert 0.05 <= out["ltrb_proc_sec"] < 1.0
    assert 0.06 <= out["ocr_proc_sec"] < 1.0  # both predict calls are counted
    for key in ("ltrb_proc_sec", "ocr_proc_sec"):
        assert isinstance(out[key], float) and round(out[key], 2) == out[key]


def test_client_gets_the_same_image_and_the_result_list(img):
    answer = {"results": [{"mmc_make": "Skoda"}]}
    client = FakeClient(answer)
    out = run(FakeDetector([det([0, 0, 10, 10])]), FakeOcrV14(), img, client)
    assert len(client.calls) == 1 and client.calls[0][0] is img
    assert out["results"][0]["mmc_make"] == "Skoda"

"""End to end on the sample images with the project's own models."""
import numpy as np
import pytest
from PIL import Image

import orvane_anpr
from tests.support.samples import EXPECTED, ROOT, SAMPLES, default_models, iou
from tests.support.samples import expected as _expected

pytestmark = pytest.mark.skipif(
    not EXPECTED.is_file() or not (ROOT / "models").is_dir(),
    reason="the project's models and samples are not built",
)


@pytest.fixture(scope="module")
def default_pair(tmp_path_factory):
    """The default detector and reader, loaded once into a private data directory."""
    return default_models(tmp_path_factory.mktemp("home"))


def _check(out, plates):
    results = out["results"]
    assert len(results) == len(plates), results
    for plate in plates:
        hits = [r for r in results if iou(r["ltrb"], plate["box"]) >= 0.5]
        assert len(hits) == 1, (plate, results)
        assert hits[0]["ocr"] == plate["text"]
        assert 0 < hits[0]["ltrb_conf"] <= 100 and 0 < hits[0]["ocr_conf"] <= 100


@pytest.mark.parametrize("name", sorted(_expected()))
def test_sample_plates(default_pair, name):
    detector, reader = default_pair
    out = orvane_anpr.orvane_anpr_from_image_file(detector, reader, str(SAMPLES / name))
    _check(out, _expected()[name])
    assert list(out) == ["results", "ltrb_proc_sec", "ocr_proc_sec"]
    assert out["ltrb_proc_sec"] >= 0.0 and out["ocr_proc_sec"] >= 0.0


def test_entry_points_agree(default_pair):
    detector, reader = default_pair
    name = sorted(_expected())[0]
    path = SAMPLES / name
    by_file = orvane_anpr.orvane_anpr_from_image_file(detector, reader, str(path))
    with Image.open(path) as pic:
        by_picture = orvane_anpr.orvane_anpr_from_pil(detector, reader, pic)
        bgr = np.asarray(pic.convert("RGB"))[..., ::-1].copy()
    by_array = orvane_anpr.orvane_anpr_from_cv2(detector, reader, bgr)
    assert by_file["results"] == by_picture["results"] == by_array["results"]


def test_detection_only_finds_the_same_boxes(default_pair):
    detector, reader = default_pair
    name = sorted(_expected())[0]
    full = orvane_anpr.orvane_anpr_from_image_file(detector, reader, str(SAMPLES / name))
    boxes = orvane_anpr.orvane_anpr_from_image_file(detector, str(SAMPLES / name))
    assert [r["ltrb"] for r in boxes["results"]] == [r["ltrb"] for r in full["results"]]
    assert all(r["ocr"] == "" and r["ocr_conf"] == 0.0 for r in boxes["results"])

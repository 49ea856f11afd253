"""End to end on the sample images with the project's own models."""
import json
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

import orvane_anpr

ROOT = Path(__file__).resolve().parents[2]
SAMPLES = ROOT / "samples"
EXPECTED = SAMPLES / "expected.json"

pytestmark = pytest.mark.skipif(
    not EXPECTED.is_file() or not (ROOT / "models").is_dir(),
    reason="the project's models and samples are not built",
)


def _expected():
    if not EXPECTED.is_file():
        return {}
    return json.loads(EXPECTED.read_text(encoding="utf-8"))


def _iou(a, b):
    ix = max(0.0, min(a[2], b[2]) - max(a[0], b[0]))
    iy = max(0.0, min(a[3], b[3]) - max(a[1], b[1]))
    inter = ix * iy
    union = (a[2] - a[0]) * (a[3] - a[1]) + (b[2] - b[0]) * (b[3] - b[1]) - inter
    return inter / union if union > 0 else 0.0


@pytest.fixture(scope="module")
def default_pair(tmp_path_factory):
    """The default detector and reader, loaded once into a private data directory."""
    home = tmp_path_factory.mktemp("home")
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("HOME", str(home))
        mp.delenv("ORVANE_ANPR_MODEL_URL", raising=False)
        mp.setenv("ORVANE_ANPR_SKIP_UPDATE", "1")
        detector = orvane_anpr.ov_anpr_detector_v16("640p_fp32", "cpu")
        reader = orvane_anpr.ov_anpr_ocr_v16("fp32", "univ", "cpu")
    return detector, reader


def _check(out, plates):
    results = out["results"]
    assert len(results) == len(plates), results
    for plate in plates:
        hits = [r for r in results if _iou(r["ltrb"], plate["box"]) >= 0.5]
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

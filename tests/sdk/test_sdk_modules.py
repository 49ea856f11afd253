"""The pipeline with the package's own detector and reader classes on tiny models.

The models are stand-ins with fixed outputs, served from a local folder, so the
boxes and texts are known exactly.
"""
import json

import numpy as np
import pytest
from PIL import Image

import orvane_anpr
from tests.support.onnx_models import per_image_constant, reading_scores

VOCAB = ["<pad>", "<s>", "<unk>", "</s>", "A", "B", "7"]
# detector rows [cx, cy, w, h, score] as fractions of the image
ROWS = [[0.25, 0.5, 0.1, 0.05, 0.9], [0.75, 0.25, 0.2, 0.1, 0.8], [0.5, 0.5, 0.1, 0.1, 0.1]]
WIDTH, HEIGHT = 200, 100
BOXES = [[40, 47, 60, 52], [130, 20, 170, 30]]


@pytest.fixture
def models(tmp_path, monkeypatch):
    root = tmp_path / "models"
    (root / "v16").mkdir(parents=True)
    (root / "v16" / "orvane_anpr_d_v16_640p_fp32.dat").write_bytes(per_image_constant(ROWS))
    config = {"vocab": VOCAB, "national_mappings": {}, "mean": [0.5, 0.5, 0.5],
              "std": [0.5, 0.5, 0.5], "input_size": [16, 48], "max_seq_length": 5}
    ocr = per_image_constant(reading_scores("AB7", VOCAB))
    for prefix in ("v16/orvane_anpr_r_v16_fp32", "orvane_anpr_r_v14_pico_fp32"):
        (root / f"{prefix}.dat").write_bytes(ocr)
        (root / f"{prefix}_config.dat").write_text(json.dumps(config))
    monkeypatch.setenv("ORVANE_ANPR_MODEL_URL", root.as_uri() + "/")
    monkeypatch.setenv("ORVANE_ANPR_SKIP_UPDATE", "1")
    return root


def _scene():
    rng = np.random.default_rng(7)
    return rng.integers(0, 256, (HEIGHT, WIDTH, 3), dtype=np.uint8)


def _score(s):
    return int(float(np.float32(s)) * 100)


@pytest.mark.parametrize("reader", [("v16", "fp32"), ("v14", "pico_fp32")])
def test_detector_and_reader_classes(models, reader):
    version, name = reader
    detector = orvane_anpr.ov_anpr_detector_v16("640p_fp32", "cpu")
    ocr = getattr(orvane_anpr, f"ov_anpr_ocr_{version}")(name, "univ", "cpu")
    out = orvane_anpr.orvane_anpr_from_cv2(detector, ocr, _scene())
    assert [r["ltrb"] for r in out["results"]] == BOXES
    assert [r["ltrb_conf"] for r in out["results"]] == [_score(0.9), _score(0.8)]
    assert [r["ocr"] for r in out["results"]] == ["AB7", "AB7"]
    assert all(r["ocr_conf"] == 100 for r in out["results"])


def test_image_file_and_picture_entries(models, tmp_path):
    detector = orvane_anpr.ov_anpr_detector_v16("640p_fp32", "cpu")
    ocr = orvane_anpr.ov_anpr_ocr_v16("fp32", "univ", "cpu")
    path = tmp_path / "scene.png"
    Image.fromarray(_scene()).save(path)
    by_file = orvane_anpr.orvane_anpr_from_image_file(detector, ocr, str(path))
    by_picture = orvane_anpr.orvane_anpr_from_pil(detector, ocr, Image.open(path))
    assert by_file["results"] == by_picture["results"]
    assert [r["ltrb"] for r in by_file["results"]] == BOXES


def test_reader_alone_reads_the_whole_image(models):
    ocr = orvane_anpr.ov_anpr_ocr_v14("pico_fp32", "univ", "cpu")
    out = orvane_anpr.orvane_anpr_from_cv2(ocr, _scene())
    assert out["results"] == [{"ocr": "AB7", "ocr_conf": 100, "ltrb": [0, 0, WIDTH, HEIGHT], "ltrb_conf": 100}]
    assert out["ltrb_proc_sec"] == 0.0

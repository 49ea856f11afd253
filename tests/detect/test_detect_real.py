"""Real plate detection: the project's own models, fetched through the model
store, on the sample images (skipped until the model set and samples exist)."""
from pathlib import Path

import numpy as np
import pytest
from PIL import Image
from tests.support.samples import expected, iou

ROOT = Path(__file__).resolve().parents[2]
SAMPLES = ROOT / "samples"
MODELS = ROOT / "models"


def samples():
    return sorted(expected().items())


CASES = [
    ("v16", "640p_fp32", "v16/orvane_anpr_d_v16_640p_fp32.dat", 0.6, True),
    ("v16", "320p_fp32", "v16/orvane_anpr_d_v16_320p_fp32.dat", 0.5, False),
    ("v14", "small_640p_fp32", "orvane_anpr_d_v14_small_640p_fp32.dat", 0.5, False),
    ("v14", "pico_320p_fp16", "orvane_anpr_d_v14_pico_320p_fp16.dat", 0.5, False),
]


@pytest.mark.parametrize("gen_name, model, remote, min_iou, exact", CASES,
                         ids=[c[1] for c in CASES])
@pytest.mark.parametrize("sample", samples() or [("none", [])], ids=lambda s: s[0])
def test_samples_are_detected(request, gen_name, model, remote, min_iou, exact, sample):
    name, plates = sample
    if not plates or not (MODELS / remote).exists():
        pytest.skip("model set or samples not built")
    g = request.getfixturevalue(gen_name)
    det = g.factory(model, backend="cpu")
    bgr = np.asarray(Image.open(SAMPLES / name).convert("RGB"))[:, :, ::-1]
    found = det.detector(bgr)
    h, w = bgr.shape[:2]
    for rec in found:
        x1, y1, x2, y2 = rec["bbox"]
        assert 0 <= x1 < x2 <= w and 0 <= y1 < y2 <= h
        assert 0 < rec["score"] <= 1.0 and rec["class"] == "license_plate"
    for plate in plates:
        best = max((iou(r["bbox"], plate["box"]) for r in found), default=0.0)
        assert best >= min_iou, (name, plate, found)
    if exact:
        assert len(found) == len(plates)

"""End to end: the project's earlier detector models, fetched by name through
the model store, on the sample images and in the recognition pipeline."""
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

import orvane_anpr
import orvane_anpr.orvane_anpr_d as earlier
from orvane_anpr.orvane_anpr_p import download_anpr_detector_model
from tests.support.samples import expected, iou

ROOT = Path(__file__).resolve().parents[2]
SAMPLES = ROOT / "samples"
MODELS = ROOT / "models"
NAMES = (["v10_" + s for s in ("nano", "small", "middle", "large", "xlarge")]
         + ["v11_" + s for s in ("nano", "small", "middle", "large")]
         + ["v13_" + s for s in ("nano", "small", "middle", "large")])

needs_models = pytest.mark.skipif(not (MODELS / "orvane_anpr_d_v13_small.dat").exists(),
                                  reason="model set not built")


def samples():
    return sorted(expected().items())


def bgr(name):
    return np.ascontiguousarray(np.asarray(Image.open(SAMPLES / name).convert("RGB"))[:, :, ::-1])


@needs_models
@pytest.mark.parametrize("name", NAMES)
def test_the_store_serves_every_name(name):
    path = Path(download_anpr_detector_model(name))
    assert path.name == f"orvane_anpr_d_{name}.dat"
    assert path.read_bytes() == (MODELS / path.name).read_bytes()


@pytest.mark.parametrize("name", ["V13_small", "v13_small.dat", "v12_small", "middle", "v14", "v13_xlarge"])
def test_names_outside_the_set_are_access_denied(name):
    with pytest.raises(ValueError, match="^Model access denied$") as exc:
        earlier.ov_anpr_detector(name)
    assert str(exc.value.__context__) == "Operation failed (dadm)"


@needs_models
@pytest.mark.parametrize("name", ["v10_small", "v11_large", "v13_small", "v13_nano"])
@pytest.mark.parametrize("sample", samples() or [("none", [])], ids=lambda s: s[0])
def test_samples_are_detected(name, sample):
    image_name, plates = sample
    if not plates:
        pytest.skip("samples not built")
    det = orvane_anpr.ov_anpr_detector(name)
    found = det.detector(bgr(image_name))
    assert len(found) == len(plates), found
    for rec in found:
        assert rec["score"] > 0.7 and rec["class_id"] == 0
    for plate in plates:
        assert max(iou(r["box"], plate["box"]) for r in found) >= 0.6, (image_name, plate, found)


@needs_models
def test_the_pipeline_reads_the_plates_an_earlier_detector_finds():
    path = SAMPLES / "street_720p.jpg"
    if not path.exists():
        pytest.skip("samples not built")
    det = orvane_anpr.ov_anpr_detector("v13_small")
    ocr = orvane_anpr.ov_anpr_ocr_v16("fp32", "univ", backend="cpu")
    result = orvane_anpr.orvane_anpr_from_cv2(det, ocr, bgr(path.name))
    expected = dict(samples())[path.name]
    assert len(result["results"]) == len(expected)
    for plate in expected:
        best = max(result["results"], key=lambda r: iou(r["ltrb"], plate["box"]))
        assert iou(best["ltrb"], plate["box"]) >= 0.6 and best["ltrb_conf"] > 70

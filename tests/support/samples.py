"""The sample images with their expected plates, and the project's default
detector and reader loaded into a private data directory."""
import json
from pathlib import Path

import pytest

import orvane_anpr

ROOT = Path(__file__).resolve().parents[2]
SAMPLES = ROOT / "samples"
EXPECTED = SAMPLES / "expected.json"


def expected():
    """{sample name: [{"text", "region", "box"}, ...]}, empty when not built."""
    if not EXPECTED.is_file():
        return {}
    return json.loads(EXPECTED.read_text(encoding="utf-8"))


def default_models(home):
    """The v16 detector 640p_fp32 and the v16 reader fp32 (region univ) on the
    CPU, fetched into `home` from the package's own model set."""
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("HOME", str(home))
        mp.delenv("ORVANE_ANPR_MODEL_URL", raising=False)
        mp.setenv("ORVANE_ANPR_SKIP_UPDATE", "1")
        detector = orvane_anpr.ov_anpr_detector_v16("640p_fp32", "cpu")
        reader = orvane_anpr.ov_anpr_ocr_v16("fp32", "univ", "cpu")
    return detector, reader


def iou(a, b):
    """Overlap of two [x1, y1, x2, y2] boxes: intersection over union."""
    ix = max(0.0, min(a[2], b[2]) - max(a[0], b[0]))
    iy = max(0.0, min(a[3], b[3]) - max(a[1], b[1]))
    inter = ix * iy
    union = (a[2] - a[0]) * (a[3] - a[1]) + (b[2] - b[0]) * (b[3] - b[1]) - inter
    return inter / union if union > 0 else 0.0

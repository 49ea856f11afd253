"""The sample images: listed in expected.json and read by the default models."""

import json
import os
import sys

import numpy as np
import pytest
from PIL import Image

KIT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, KIT)
import evaluate  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(KIT))
SAMPLES = os.path.join(ROOT, "samples")
MODELS = os.path.join(ROOT, "models")

with open(os.path.join(SAMPLES, "expected.json"), encoding="utf-8") as f:
    EXPECTED = json.load(f)


def test_there_are_two_or_three_small_jpegs_one_of_them_full_hd():
    assert 2 <= len(EXPECTED) <= 3
    sizes = []
    for name in EXPECTED:
        path = os.path.join(SAMPLES, name)
        assert os.path.getsize(path) <= 300_000
        with Image.open(path) as im:
            assert im.format == "JPEG"
            sizes.append(im.size)
    assert (1920, 1080) in sizes


@pytest.fixture(scope="module")
def default_pair():
    det = evaluate.Detector(os.path.join(MODELS, "v16/orvane_anpr_d_v16_640p_fp32.dat"), 640, "v16")
    rd = evaluate.Reader(os.path.join(MODELS, "v16/orvane_anpr_r_v16_fp32.dat"),
                         os.path.join(MODELS, "v16/orvane_anpr_r_v16_fp32_config.dat"), "v16")
    return det, rd


@pytest.mark.parametrize("name", sorted(EXPECTED))
def test_default_models_read_every_plate_of_the_sample(name, default_pair):
    det, rd = default_pair
    with Image.open(os.path.join(SAMPLES, name)) as im:
        bgr = np.asarray(im.convert("RGB"))[:, :, ::-1].copy()
    found = det(bgr)
    assert len(found) == len(EXPECTED[name])
    for plate in EXPECTED[name]:
        hits = [d for d in found if evaluate.iou(d["bbox"], plate["box"]) >= 0.5]
        assert len(hits) == 1, plate
        x1, y1, x2, y2 = (int(v) for v in hits[0]["bbox"])
        text, conf = rd([bgr[y1:y2, x1:x2]], "univ")[0]
        assert text == plate["text"] and conf >= 50


@pytest.mark.parametrize("size", ["medium", "large"])
@pytest.mark.parametrize("precision", ["fp32", "int8"])
def test_larger_readers_read_every_plate_of_the_samples(size, precision, default_pair):
    # where the pair's two readings differ (one of the full-HD sample's plates), these files vote
    det, _ = default_pair
    rd = evaluate.Reader(os.path.join(MODELS, "v15/orvane_anpr_r_v15_%s_%s.dat" % (size, precision)),
                         os.path.join(MODELS, "v15/orvane_anpr_r_v15_%s_%s_config.dat" % (size, precision)), "v15")
    for name in sorted(EXPECTED):
        with Image.open(os.path.join(SAMPLES, name)) as im:
            bgr = np.asarray(im.convert("RGB"))[:, :, ::-1].copy()
        crops = []
        for d in det(bgr):
            x1, y1, x2, y2 = (int(v) for v in d["bbox"])
            crops.append((d["bbox"], bgr[y1:y2, x1:x2]))
        got = rd([c for _, c in crops], "univ")
        for plate in EXPECTED[name]:
            read = [t for (box, _), (t, _) in zip(crops, got) if evaluate.iou(box, plate["box"]) >= 0.5]
            assert read == [plate["text"]], (name, plate["text"], read)

"""Writes the sample images and samples/expected.json.

Each sample is a synthetic scene (held-out fonts) that the default pair (v16 640p_fp32
detector, v16 fp32 reader, region univ) reads completely and exactly from the saved JPEG, and in
which the other detectors the tests use find every plate; seeds are tried in order from a fixed
base until one qualifies, so the result is reproducible.
"""

from __future__ import annotations

import argparse
import io
import json
import os

import numpy as np
from PIL import Image

import evaluate
import synth

SAMPLES = [
    # file, size, plates, scripts, first seed, regions it must hold (the tests read the street's
    # North American plate with its region)
    ("car_1080p.jpg", (1920, 1080), 3, ["japanese"], 700_000_000, set()),
    ("street_720p.jpg", (1280, 720), 2, ["latin"], 710_000_000, {"na"}),
    ("korea_768p.jpg", (1024, 768), 1, ["korean"], 720_000_000, set()),
]
MAX_BYTES = 300_000
# the other detectors the tests read the samples with: every plate found at IoU >= 0.5
OTHER_DETECTORS = [("v16/orvane_anpr_d_v16_320p_fp32.dat", 320, "v16"),
                   ("orvane_anpr_d_v14_small_640p_fp32.dat", 640, "v14"),
                   ("orvane_anpr_d_v14_pico_320p_fp16.dat", 320, "v14")]


def _jpeg(img):
    for q in (90, 85, 80, 75, 70, 65, 60):
        buf = io.BytesIO()
        img.save(buf, "JPEG", quality=q)
        if buf.tell() <= MAX_BYTES:
            return buf.getvalue()
    raise RuntimeError("sample too large")


def qualifies(jpeg, plates, det, rd, others=()):
    bgr = np.asarray(Image.open(io.BytesIO(jpeg)).convert("RGB"))[:, :, ::-1].copy()
    for other in others:
        found = other(bgr)
        if not all(any(evaluate.iou(d["bbox"], p["box"]) >= 0.5 for d in found) for p in plates):
            return False
    found = det(bgr)
    if len(found) != len(plates):
        return False
    for p in plates:
        hit = [d for d in found if evaluate.iou(d["bbox"], p["box"]) >= 0.6]
        if len(hit) != 1:
            return False
        x1, y1, x2, y2 = (int(v) for v in hit[0]["bbox"])
        for region in ("univ", p["region"]):
            text, conf = rd([bgr[y1:y2, x1:x2]], region)[0]
            if text != p["text"] or conf < 70:
                return False
        # and cut at the plate's own box
        x1, y1, x2, y2 = (int(v) for v in p["box"])
        if any(rd([bgr[y1:y2, x1:x2]], region)[0][0] != p["text"] for region in ("univ", p["region"])):
            return False
    return True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--models", default="../../models")
    ap.add_argument("--out", default="../../samples")
    args = ap.parse_args()
    M = args.models
    det = evaluate.Detector(os.path.join(M, "v16/orvane_anpr_d_v16_640p_fp32.dat"), 640, "v16")
    rd = evaluate.Reader(os.path.join(M, "v16/orvane_anpr_r_v16_fp32.dat"),
                         os.path.join(M, "v16/orvane_anpr_r_v16_fp32_config.dat"), "v16")
    others = [evaluate.Detector(os.path.join(M, name), size, ver) for name, size, ver in OTHER_DETECTORS]
    os.makedirs(args.out, exist_ok=True)
    expected = {}
    for name, size, n, scripts, base, regions in SAMPLES:
        for seed in range(base, base + 200):
            sc = synth.make_scene(seed, "heldout", size=size, n_plates=n, scripts=scripts)
            if len(sc.plates) != n or not regions <= {p["region"] for p in sc.plates}:
                continue
            jpeg = _jpeg(sc.image)
            if qualifies(jpeg, sc.plates, det, rd, others):
                break
        else:
            raise RuntimeError("no qualifying seed for " + name)
        with open(os.path.join(args.out, name), "wb") as f:
            f.write(jpeg)
        expected[name] = [{"text": p["text"], "region": p["region"], "box": p["box"]} for p in sc.plates]
        print(name, seed, len(jpeg), expected[name])
    with open(os.path.join(args.out, "expected.json"), "w", encoding="utf-8") as f:
        json.dump(expected, f, ensure_ascii=False, indent=2)
        f.write("\n")


if __name__ == "__main__":
    main()

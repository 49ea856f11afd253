"""The real photographs in the shared data folder (see its README).

scenes: 1280 x 720 dashcam frames with plate boxes, four videos, MIT licence (Copyright (c) 2020
  Robert Lucian Chiriac, RobertLucian/license-plate-dataset). The detector may train on the
  frames of TRAIN videos; the HELD_VIDEOS are never trained on and measure it. Anything derived
  from the frames keeps that notice (MIT_NOTICE).
crops: Brazilian one-line and European two-line plate crops with their text: for measuring the
  readers only, never for training or shipping.
"""

from __future__ import annotations

import csv
import os

import numpy as np
from PIL import Image

REAL_DIR = os.environ.get("REAL_PLATES", "/work/shared/data/real-plates")
HELD_VIDEOS = ("ro-dayride_type1_002", "ro-dayride_type1_003")
MIT_NOTICE = ("Dashcam frames: RobertLucian/license-plate-dataset, MIT licence, "
              "Copyright (c) 2020 Robert Lucian Chiriac.")


def _rows(real_dir, name):
    with open(os.path.join(real_dir, name), encoding="utf-8", newline="") as f:
        return list(csv.DictReader(f, delimiter="\t"))


def scenes(real_dir=REAL_DIR, held=True):
    """[(path, video, boxes [[x1, y1, x2, y2], ...])] of the held-out videos (held) or the others,
    in file order."""
    frames = {}
    for r in _rows(real_dir, "scenes.tsv"):
        if (r["group"] in HELD_VIDEOS) != held:
            continue
        x, y, w, h = (float(r[k]) for k in ("x", "y", "w", "h"))
        f = frames.setdefault(r["file"], (os.path.join(real_dir, r["file"]), r["group"], []))
        f[2].append([x, y, x + w, y + h])
    return [frames[k] for k in sorted(frames)]


def load_rgb(path):
    with Image.open(path) as im:
        return im.convert("RGB")


def crops(real_dir=REAL_DIR, country=None):
    """[(path, text, country, region)] of the validation crops, optionally of one country."""
    return [(os.path.join(real_dir, r["file"]), r["text"], r["country"], r["region"])
            for r in _rows(real_dir, "crops.tsv") if country in (None, r["country"])]


def bgr(img):
    return np.ascontiguousarray(np.asarray(img.convert("RGB"))[:, :, ::-1])

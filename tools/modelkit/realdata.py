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
MIT_LICENCE = """MIT License

Copyright (c) 2020 Robert Lucian Chiriac

Permission is hereby granted, free of charge, to any person obtaining a copy
of this software and associated documentation files (the "Software"), to deal
in the Software without restriction, including without limitation the rights
to use, copy, modify, merge, publish, distribute, sublicense, and/or sell
copies of the Software, and to permit persons to whom the Software is
furnished to do so, subject to the following conditions:

The above copyright notice and this permission notice shall be included in all
copies or substantial portions of the Software.

THE SOFTWARE IS PROVIDED "AS IS", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR
IMPLIED, INCLUDING BUT NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY,
FITNESS FOR A PARTICULAR PURPOSE AND NONINFRINGEMENT. IN NO EVENT SHALL THE
AUTHORS OR COPYRIGHT HOLDERS BE LIABLE FOR ANY CLAIM, DAMAGES OR OTHER
LIABILITY, WHETHER IN AN ACTION OF CONTRACT, TORT OR OTHERWISE, ARISING FROM,
OUT OF OR IN CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER DEALINGS IN THE
SOFTWARE.
"""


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


# Open Images photos with plate boxes (trainable; their attribution goes with the models)
OPEN_IMAGES_DIR = os.environ.get("OPEN_IMAGES_PLATES", "/work/shared/data/open-images-plates")
OPEN_IMAGES_NOTICE = ("Trained in part on images from the Open Images Dataset (CC BY 2.0, by their "
                      "authors) with Google's plate annotations (CC BY 4.0)")
OPEN_IMAGES_VAL = 15  # per cent of the photos held out for validation, chosen by image id
# per cent of the rest kept out of training to choose the detector's operating point on
OPEN_IMAGES_CALIB = 12


def open_images_held(image_id):
    """True for the photos of the validation split: a fixed hash of the image id, so the split
    does not depend on the file's order or on which photos are present."""
    import hashlib
    return int(hashlib.sha1(image_id.encode()).hexdigest()[:8], 16) % 100 < OPEN_IMAGES_VAL


def open_images_split(image_id):
    """"val" (measures only), "calib" (chooses the operating point, never trained on) or "train"."""
    import hashlib
    if open_images_held(image_id):
        return "val"
    h = int(hashlib.sha1(("calibration/" + image_id).encode()).hexdigest()[:8], 16)
    return "calib" if h % 100 < OPEN_IMAGES_CALIB else "train"


def open_images(oi_dir=OPEN_IMAGES_DIR, held=False, split=None):
    """[(path, image id, boxes [[x1, y1, x2, y2], ...])] of the validation split (held) or the
    training photos (calibration split included), or of one split by name, in file order."""
    photos = {}
    for r in _rows(oi_dir, "boxes.tsv"):
        iid = r["open_images_id"]
        if split is not None:
            if open_images_split(iid) != split:
                continue
        elif open_images_held(iid) != held:
            continue
        f = photos.setdefault(r["file"], (os.path.join(oi_dir, "images", r["file"]), iid, []))
        f[2].append([float(r[k]) for k in ("x1", "y1", "x2", "y2")])
    return [photos[k] for k in sorted(photos)]


# Texts of the Open Images plates, read from the enlarged photos for this kit by labelling sessions
# of a general-purpose vision-language model (none of the kit's readers; the calibration and
# validation photos' plates by two sessions working apart, kept where both agreed; only the kept
# text was recorded, not each reading): one row per boxed plate looked at (at least 14 px high and
# 24 px wide in the stored photo), "-" where not every character could be read surely (too small,
# blurred, cut off, another script). The plates written "-" were read again by two more sessions
# apart (open_images_readings.tsv keeps both readings); the texts both wrote are added here
OPEN_IMAGES_TEXTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "open_images_texts.tsv")


def open_images_texts(split, oi_dir=OPEN_IMAGES_DIR, texts=OPEN_IMAGES_TEXTS):
    """[(path, box, text)] of one split's plates that were looked at, in the texts file's order;
    text is "" where the plate could not be read. Rows whose box is not in boxes.tsv are skipped."""
    known = {}
    for r in _rows(oi_dir, "boxes.tsv"):
        box = tuple(round(float(r[k]), 1) for k in ("x1", "y1", "x2", "y2"))
        known[(r["open_images_id"], box)] = os.path.join(oi_dir, "images", r["file"])
    out = []
    for r in _rows(os.path.dirname(texts), os.path.basename(texts)):
        iid = r["open_images_id"]
        box = tuple(round(float(r[k]), 1) for k in ("x1", "y1", "x2", "y2"))
        if open_images_split(iid) != split or (iid, box) not in known:
            continue
        out.append((known[(iid, box)], list(box), "" if r["text"] == "-" else r["text"]))
    return out

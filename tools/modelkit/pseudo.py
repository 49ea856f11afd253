"""Real plate crops for the readers, read by the published readers: the boxed plates of the Open
Images training photos and of the training videos' frames carry no text, so the larger v15 reader
(both networks, four looks) reads each; a crop is kept when that reading is sure and the medium
reader reads the same text. The readers then train on real pixels (real faces, emblems, blur and
light) besides the drawn plates. The calibration and validation photos and the held-out videos
are never read here."""
from __future__ import annotations

import json
import os

import numpy as np
from PIL import Image

import kitdata as data
import realdata as real
import synth

MIN_H, MIN_W = 14, 28  # smaller boxes are not read (pixels of the photo)
MIN_CONF = 80  # the large reader's confidence (0-100) a kept reading needs
LENGTHS = (4, 9)  # kept texts have 4 to 9 characters
JITTERS = 3  # crops of each kept plate: the box itself and (JITTERS - 1) boxes moved by up to 6%
TEACHER = ("v15/orvane_anpr_r_v15_large_fp32.dat", "v15/orvane_anpr_r_v15_large_fp32_config.dat")
SECOND = ("v15/orvane_anpr_r_v15_medium_fp32.dat", "v15/orvane_anpr_r_v15_medium_fp32_config.dat")


def boxed_plates(oi_dir=real.OPEN_IMAGES_DIR, real_dir=real.REAL_DIR):
    """[(path, box, source)] of the trainable boxed plates large enough to read."""
    out = [(p, b, "open-images") for p, _, boxes in real.open_images(oi_dir, split="train") for b in boxes]
    out += [(p, b, "dashcam") for p, _, boxes in real.scenes(real_dir, held=False) for b in boxes]
    return [(p, b, s) for p, b, s in out if b[3] - b[1] >= MIN_H and b[2] - b[0] >= MIN_W]


def _moved(box, rng, W, H):
    x1, y1, x2, y2 = box
    w, h = x2 - x1, y2 - y1
    j = lambda s: float(rng.uniform(-0.06, 0.06)) * s
    b = [x1 + j(w), y1 + j(h), x2 + j(w), y2 + j(h)]
    return [min(max(b[0], 0), W - 1), min(max(b[1], 0), H - 1), min(max(b[2], 1), W), min(max(b[3], 1), H)]


def _crop(img, box):
    x1, y1, x2, y2 = (int(v) for v in box)  # as the recognition pipeline cuts
    return img.crop((x1, y1, max(x2, x1 + 1), max(y2, y1 + 1)))


def _teacher_reads(plates, models, imgs):
    """[(path, box, text, source)] of the plates the large reader reads surely and the medium
    reader reads alike."""
    import evaluate as ev

    teacher = ev.Reader(os.path.join(models, TEACHER[0]), os.path.join(models, TEACHER[1]), "v15")
    second = ev.Reader(os.path.join(models, SECOND[0]), os.path.join(models, SECOND[1]), "v15")
    kept = []
    for i in range(0, len(plates), 64):
        chunk = plates[i:i + 64]
        for p, _, _ in chunk:
            if p not in imgs:
                imgs[p] = real.load_rgb(p)
        crops = [real.bgr(_crop(imgs[p], b)) for p, b, _ in chunk]
        got, again = teacher(crops), second(crops)
        for (p, b, s), (t, conf), (t2, _) in zip(chunk, got, again):
            if conf >= MIN_CONF and t == t2 and LENGTHS[0] <= len(t) <= LENGTHS[1]:
                kept.append((p, b, t, s))
    return kept


def _save_set(path, kept, imgs, seed, summary):
    """Writes JITTERS crops of each kept plate (the box, then moved boxes) as a reader set, and
    the summary of what was kept beside them."""
    rng = np.random.default_rng(seed)
    rows = []
    for p, b, t, src in kept:
        if p not in imgs:
            imgs[p] = real.load_rgb(p)
        img = imgs[p]
        for v in range(JITTERS):
            box = b if v == 0 else _moved(b, rng, *img.size)
            arr = np.asarray(_crop(img, box).resize((data.READER_HW[1], data.READER_HW[0]), Image.BILINEAR))
            rows.append((arr, data.encode_text(t), len(t)))
        summary["kept"][src] = summary["kept"].get(src, 0) + 1
        summary["texts"].append([os.path.basename(p), t, src])
    os.makedirs(path, exist_ok=True)
    np.save(os.path.join(path, "x.npy"), np.stack([r[0] for r in rows]).astype(np.uint8))
    np.save(os.path.join(path, "y.npy"), np.array([r[1] for r in rows], np.int64))
    np.save(os.path.join(path, "l.npy"), np.array([r[2] for r in rows], np.int64))
    with open(os.path.join(path, "summary.json"), "w", encoding="utf-8") as f:
        json.dump(summary, f, indent=1, ensure_ascii=False)
    print("real plates kept: %d (%s)" % (len(kept), summary["kept"]), flush=True)


# the texts file of rounds five to eight (its SHA-256, first ten digits)
FIRST_TEXTS = "411192c669"


def _load_set(path):
    return (np.load(os.path.join(path, "x.npy"), mmap_mode="r"),
            np.load(os.path.join(path, "y.npy")), np.load(os.path.join(path, "l.npy")))


def pseudo_set(models="../../models", work="work", seed=data.SEED_PSEUDO, oi_dir=None, real_dir=None):
    """Crops, texts and lengths (as kitdata.reader_set) of the plates the published readers read
    surely, cached in work/."""
    path = os.path.join(work, "ocr_pseudo_v1")
    if not os.path.exists(os.path.join(path, "l.npy")):
        plates = boxed_plates(oi_dir or real.OPEN_IMAGES_DIR, real_dir or real.REAL_DIR)
        imgs = {}
        kept = _teacher_reads(plates, models, imgs)
        _save_set(path, kept, imgs, seed, {"boxes": len(plates), "kept": {}, "texts": []})
    return _load_set(path)


def read_set_name(texts=real.OPEN_IMAGES_TEXTS):
    """The read set's folder in work/: named after the texts it was made from, so texts read later
    make a set of their own (the first texts file's set keeps its earlier name)."""
    import hashlib
    with open(texts, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()[:10]
    return "ocr_read_v1" if digest == FIRST_TEXTS else "ocr_read_" + digest


def read_set(models="../../models", work="work", seed=data.SEED_READ, oi_dir=None, real_dir=None,
             texts=real.OPEN_IMAGES_TEXTS):
    """As pseudo_set, but the Open Images training plates read by eye (realdata.open_images_texts)
    carry that reading: those that could not be read surely are left out, and only the plates nobody
    looked at (the training videos' and the photos' smallest) are read by the published readers."""
    path = os.path.join(work, read_set_name(texts))
    if not os.path.exists(os.path.join(path, "l.npy")):
        oi_dir = oi_dir or real.OPEN_IMAGES_DIR
        looked = real.open_images_texts("train", oi_dir, texts)
        seen = {(p, tuple(b)) for p, b, _ in looked}
        kept = [(p, b, t, "by eye") for p, b, t in looked
                if t and len(t) < data.MAX_LEN and all(c in synth.CHAR_ID for c in t)]
        plates = [(p, b, s) for p, b, s in boxed_plates(oi_dir, real_dir or real.REAL_DIR)
                  if (p, tuple(round(v, 1) for v in b)) not in seen]
        imgs = {}
        kept += _teacher_reads(plates, models, imgs)
        _save_set(path, kept, imgs, seed, {"looked_at": len(looked), "boxes_read_by_readers": len(plates),
                                           "kept": {}, "texts": []})
    return _load_set(path)

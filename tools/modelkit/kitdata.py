"""Training and held-out data sets, made in parallel from synth.py and cached under work/.

Detector patches are cut from scenes after the exact pre-processing of the detectors
(whole image stretched to S x S with Pillow's bilinear filter): the whole 320 x 320
input, and a 320 x 320 window of the 640 x 640 input. Reader crops are stretched to
the reader's input size the same way.
"""

from __future__ import annotations

import os
from functools import partial
from multiprocessing import Pool

import numpy as np
from PIL import Image

import synth

PATCH = 320
MAX_BOXES = 8
READER_HW = (64, 160)
MAX_LEN = 12

# seed bases: training and held-out sets never share a seed
SEED_SCENES = 0
SEED_CROPS = 10_000_000
SEED_CROPS2 = 20_000_000  # further reader crops
SEED_VAL_SCENES = 800_000_000  # calibration, training fonts
SEED_VAL_CROPS = 850_000_000  # training fonts, cut like the held-out crops
SEED_HELD_SCENES = 900_000_000
SEED_HELD_CROPS = 950_000_000


def stretch(img, size):
    """Whole image to size x size, as the detectors' pre-processing does."""
    return img.resize((size, size), Image.BILINEAR)


def _scene_patches(seed):
    s = synth.make_scene(seed, "train")
    W, H = s.image.size
    rng = np.random.default_rng(seed + 77)
    out = []
    for S in (320, 640):
        arr = np.asarray(stretch(s.image, S))
        boxes = np.array([[p["box"][0] * S / W, p["box"][1] * S / H,
                           p["box"][2] * S / W, p["box"][3] * S / H] for p in s.plates],
                         np.float32).reshape(-1, 4)
        if S == PATCH:
            ox = oy = 0
        else:
            if len(boxes) and rng.random() < 0.85:
                b = boxes[int(rng.integers(len(boxes)))]
                lo_x, hi_x = max(0, int(b[2]) - PATCH + 4), min(S - PATCH, int(b[0]) - 4)
                lo_y, hi_y = max(0, int(b[3]) - PATCH + 4), min(S - PATCH, int(b[1]) - 4)
                ox = int(rng.integers(lo_x, hi_x + 1)) if hi_x >= lo_x else int(rng.integers(0, S - PATCH + 1))
                oy = int(rng.integers(lo_y, hi_y + 1)) if hi_y >= lo_y else int(rng.integers(0, S - PATCH + 1))
            else:
                ox, oy = int(rng.integers(0, S - PATCH + 1)), int(rng.integers(0, S - PATCH + 1))
        patch = arr[oy:oy + PATCH, ox:ox + PATCH]
        bx = boxes - np.array([ox, oy, ox, oy], np.float32)
        cx, cy = (bx[:, 0] + bx[:, 2]) / 2, (bx[:, 1] + bx[:, 3]) / 2
        keep = (cx >= 0) & (cx < PATCH) & (cy >= 0) & (cy < PATCH)
        bx = bx[keep][:MAX_BOXES]
        pad = np.zeros((MAX_BOXES, 4), np.float32)
        pad[:len(bx)] = bx
        out.append((np.ascontiguousarray(patch), pad, len(bx)))
    return out


def _encode(text):
    ids = [synth.CHAR_ID[c] for c in text][:MAX_LEN - 1] + [3]
    return ids + [0] * (MAX_LEN - len(ids))


def _crop(seed, split="train2", jitter=0.08):
    img, text, region, style = synth.make_crop(seed, split=split, jitter=jitter)
    arr = np.asarray(img.resize((READER_HW[1], READER_HW[0]), Image.BILINEAR))
    return arr, _encode(text), len(text)


def _crop_measured(split, seed):
    """A crop as the held-out and validation sets cut it (tighter than the training crops)."""
    return synth.make_crop(seed, split=split, jitter=0.04)


def _pool_map(fn, items, procs, chunksize=16):
    with Pool(procs) as p:
        return p.map(fn, items, chunksize=chunksize)


def detector_set(n_scenes, procs=4, work="work"):
    path = os.path.join(work, "det_v2_%d.npz" % n_scenes)
    if os.path.exists(path):
        d = np.load(path)
        return d["x"], d["b"], d["n"]
    res = _pool_map(_scene_patches, range(SEED_SCENES, SEED_SCENES + n_scenes), procs, 8)
    flat = [p for r in res for p in r]
    x = np.stack([p[0] for p in flat])
    b = np.stack([p[1] for p in flat])
    n = np.array([p[2] for p in flat], np.int64)
    os.makedirs(work, exist_ok=True)
    np.savez(path, x=x, b=b, n=n)
    return x, b, n


def reader_set(n_crops, procs=4, work="work", base=SEED_CROPS):
    """Crops, texts and lengths; the crops are memory-mapped, so runs side by side share them."""
    name = "ocr_v2_%d" if base == SEED_CROPS else "ocr2_v2_%d"
    path = os.path.join(work, name % n_crops)
    if not os.path.exists(os.path.join(path, "l.npy")):
        res = _pool_map(_crop, range(base, base + n_crops), procs, 64)
        os.makedirs(path, exist_ok=True)
        x = np.lib.format.open_memmap(os.path.join(path, "x.npy"), "w+", np.uint8,
                                      (n_crops, READER_HW[0], READER_HW[1], 3))
        for i, r in enumerate(res):
            x[i] = r[0]
        x.flush()
        del x
        np.save(os.path.join(path, "y.npy"), np.array([r[1] for r in res], np.int64))
        np.save(os.path.join(path, "l.npy"), np.array([r[2] for r in res], np.int64))
    return (np.load(os.path.join(path, "x.npy"), mmap_mode="r"),
            np.load(os.path.join(path, "y.npy")), np.load(os.path.join(path, "l.npy")))


def held_scene(i):
    return synth.make_scene(SEED_HELD_SCENES + i, "heldout")


def val_scene(i):
    return synth.make_scene(SEED_VAL_SCENES + i, "train")


def val_scenes(n, procs=4):
    return _pool_map(val_scene, range(n), procs, 4)


def held_scenes(n, procs=4):
    return _pool_map(held_scene, range(n), procs, 4)


def held_crops(n, procs=4):
    return _pool_map(partial(_crop_measured, "heldout"), range(SEED_HELD_CROPS, SEED_HELD_CROPS + n), procs, 32)


def val_crops(n, procs=4):
    """Crops drawn like the held-out ones but with the reader's training fonts."""
    return _pool_map(partial(_crop_measured, "train2"), range(SEED_VAL_CROPS, SEED_VAL_CROPS + n), procs, 32)

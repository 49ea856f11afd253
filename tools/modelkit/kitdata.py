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

import realdata as real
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
SEED_REAL_SCENES = 30_000_000  # variants of the training dashcam frames
SEED_REAL_LOOK = 40_000_000  # reader crops drawn after real plates
SEED_HARD = 50_000_000  # variants of the training dashcam frames searched for hard examples
SEED_REAL_LOOK_BR = 60_000_000  # Brazilian crops at the plates' fixed pitch
SEED_REAL_LOOK_US = 65_000_000  # United States plates drawn after real ones
SEED_REAL_LOOK_EU1 = 67_000_000  # one-line European plates drawn after real ones
SEED_WORLD_SCENES = 70_000_000  # scenes of the real photos' plate designs
SEED_OPEN_IMAGES = 80_000_000  # variants of the Open Images training photos
SEED_REAL_LOOK_CF = 68_000_000  # real-look plates rich in the confusable pairs
SEED_PSEUDO = 85_000_000  # moved boxes of the real plates read by the published readers
SEED_READ = 86_000_000  # moved boxes of the real plates read by eye or by the published readers
SEED_PATTERN = 87_000_000  # plates of national patterns whose faces draw the shared pairs alike
SEED_PATTERN_MILD = 88_000_000  # the same, fewer pairs drawn alike (synth.SHARED_PAIRS_MILD)
SEED_US_REAR = 88_000_000  # rear views of United States cars, SUVs and pickups (a generator of its own)


def stretch(img, size):
    """Whole image to size x size, as the detectors' pre-processing does."""
    return img.resize((size, size), Image.BILINEAR)


def _scene_patches(seed):
    s = synth.make_scene(seed, "train")
    return _window_patches(s.image, [p["box"] for p in s.plates], np.random.default_rng(seed + 77))


def _window_patches(img, boxes_px, rng):
    """The whole image at the 320 x 320 input, and a 320 x 320 window of the 640 x 640 input
    (around one of the plates most of the time): [(patch, padded boxes, count)]."""
    W, H = img.size
    out = []
    for S in (320, 640):
        arr = np.asarray(stretch(img, S))
        boxes = input_boxes(boxes_px, W, H, S)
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
        out.append(cut_patch(arr, boxes, ox, oy))
    return out


def input_boxes(boxes_px, W, H, S):
    """Boxes in the pixels of a W x H image, in those of its S x S stretched input: [N, 4] float32."""
    return np.array([[b[0] * S / W, b[1] * S / H, b[2] * S / W, b[3] * S / H] for b in boxes_px],
                    np.float32).reshape(-1, 4)


def cut_patch(arr, boxes, ox, oy):
    """The PATCH x PATCH window at (ox, oy) of an input-sized image with the boxes whose centres
    lie inside it: (patch, padded boxes, count)."""
    patch = arr[oy:oy + PATCH, ox:ox + PATCH]
    bx = boxes - np.array([ox, oy, ox, oy], np.float32)
    cx, cy = (bx[:, 0] + bx[:, 2]) / 2, (bx[:, 1] + bx[:, 3]) / 2
    keep = (cx >= 0) & (cx < PATCH) & (cy >= 0) & (cy < PATCH)
    bx = bx[keep][:MAX_BOXES]
    pad = np.zeros((MAX_BOXES, 4), np.float32)
    pad[:len(bx)] = bx
    return np.ascontiguousarray(patch), pad, len(bx)


def _free_spot(rng, W, H, w, h, boxes, tries=20):
    """Top-left corner of a w x h box in the lower part of the frame that overlaps no box."""
    for _ in range(tries):
        x = float(rng.uniform(0, W - w))
        y = float(rng.uniform(H * 0.3, H - h))
        if not synth._overlaps([x, y, x + w, y + h], boxes, 8):
            return x, y
    return None


def real_frame(item):
    """A training dashcam frame changed at random: a window of it (zoomed in) some of the time,
    real plates of other frames pasted at other sizes and places, a synthetic plate at a
    dashcam's size, lighting, blur, noise and JPEG. Returns (image, boxes)."""
    path, boxes, seed, donors = item
    rng = np.random.default_rng(seed)
    img = real.load_rgb(path)
    W, H = img.size
    boxes = [list(b) for b in boxes]
    for _ in range(int(rng.integers(0, 3))):  # copy-paste of real plates
        dpath, db = donors[int(rng.integers(len(donors)))]
        m = 2
        cut = real.load_rgb(dpath).crop((int(db[0]) - m, int(db[1]) - m, int(db[2]) + m, int(db[3]) + m))
        k = float(np.exp(rng.uniform(np.log(0.45), np.log(1.4))))
        w, h = max(8, int(cut.width * k)), max(4, int(cut.height * k))
        spot = _free_spot(rng, W, H, w, h, boxes)
        if spot is None:
            continue
        img.paste(cut.resize((w, h), Image.BILINEAR), (int(spot[0]), int(spot[1])))
        boxes.append([int(spot[0]) + m * k, int(spot[1]) + m * k, int(spot[0]) + w - m * k, int(spot[1]) + h - m * k])
    if rng.random() < 0.4:  # a synthetic plate on the real road
        style = synth._pick(rng, ["eu", "eu", "uk", "na", "kr", "cn"])
        p = synth.render_plate(style, rng, "train")
        pw = float(np.exp(rng.uniform(np.log(36), np.log(200))))
        ph = pw * p.image.height / p.image.width
        spot = _free_spot(rng, W, H, pw * 1.3, ph * 1.6, boxes)
        if spot is not None:
            quad = synth.plate_quad(rng, spot[0] + pw * 0.65, spot[1] + ph * 0.8, pw, ph)
            boxes.append(synth.paste_quad(img, p.image, quad))
    if rng.random() < 0.5:  # zoom in: a window of the frame with the frame's shape
        k = float(rng.uniform(0.55, 0.95))
        cw, ch = W * k, H * k
        x0, y0 = float(rng.uniform(0, W - cw)), float(rng.uniform(0, H - ch))
        img = img.crop((int(x0), int(y0), int(x0 + cw), int(y0 + ch)))
        kept = []
        for b in boxes:
            c = [b[0] - int(x0), b[1] - int(y0), b[2] - int(x0), b[3] - int(y0)]
            cl = [max(0, c[0]), max(0, c[1]), min(img.width, c[2]), min(img.height, c[3])]
            if cl[2] > cl[0] and cl[3] > cl[1] and (cl[2] - cl[0]) * (cl[3] - cl[1]) >= 0.7 * (c[2] - c[0]) * (c[3] - c[1]):
                kept.append(cl)
            elif cl[2] > cl[0] and cl[3] > cl[1]:  # mostly cut away: hide it rather than teach it as background
                img.paste((0, 0, 0), [int(v) for v in cl])
        boxes = kept
    img = synth.degrade(img, rng, 0.5)
    boxes = [[max(0.0, b[0]), max(0.0, b[1]), min(float(img.width), b[2]), min(float(img.height), b[3])]
             for b in boxes]
    return img, [b for b in boxes if b[2] > b[0] and b[3] > b[1]]


def _real_patches(item):
    img, boxes = real_frame(item)
    return _window_patches(img, boxes, np.random.default_rng(item[2] + 77))


def _world_patches(seed):
    s = synth.make_world_scene(seed, "train")
    return _window_patches(s.image, [p["box"] for p in s.plates], np.random.default_rng(seed + 77))


def _us_rear_patches(seed):
    s = synth.make_us_rear_scene(seed, "train")
    return _window_patches(s.image, [p["box"] for p in s.plates], np.random.default_rng(seed + 77))


def _clip_boxes(boxes, W, H):
    boxes = [[max(0.0, b[0]), max(0.0, b[1]), min(float(W), b[2]), min(float(H), b[3])] for b in boxes]
    return [b for b in boxes if b[2] > b[0] and b[3] > b[1]]


def photo_frame(item):
    """An Open Images training photo changed at random: shrunk into a larger frame of synthetic
    street (small plates, down to a few pixels at the input) or a window of it (plates that fill
    much of the input), a plate of the real photos' designs pasted in, painted lettering or a
    grille where no plate is, lighting, blur, noise and JPEG. Returns (image, boxes)."""
    path, boxes, seed = item
    rng = np.random.default_rng(seed)
    img = real.load_rgb(path)
    W, H = img.size
    boxes = [list(b) for b in boxes]
    r = rng.random()
    if r < 0.3:  # zoom out: the photo smaller, in a frame of street
        k = float(rng.uniform(0.35, 0.8))
        FW, FH = (1280, 720) if rng.random() < 0.5 else (int(W / k), int(H / k))
        f = k * min(FW / W, FH / H)
        w, h = max(8, int(W * f)), max(8, int(H * f))
        frame = synth.background(rng, FW, FH)
        ox, oy = int(rng.integers(0, FW - w + 1)), int(rng.integers(0, FH - h + 1))
        frame.paste(img.resize((w, h), Image.BILINEAR), (ox, oy))
        sx, sy = w / W, h / H
        boxes = [[ox + b[0] * sx, oy + b[1] * sy, ox + b[2] * sx, oy + b[3] * sy] for b in boxes]
        img = frame
    elif r < 0.55 and boxes:  # zoom in around a plate
        b = boxes[int(rng.integers(len(boxes)))]
        k = float(rng.uniform(0.35, 0.9))
        cw, ch = W * k, H * k
        lo_x, hi_x = max(0.0, b[2] - cw), min(W - cw, b[0])
        lo_y, hi_y = max(0.0, b[3] - ch), min(H - ch, b[1])
        if hi_x >= lo_x and hi_y >= lo_y:
            x0, y0 = float(rng.uniform(lo_x, hi_x)), float(rng.uniform(lo_y, hi_y))
            img = img.crop((int(x0), int(y0), int(x0 + cw), int(y0 + ch)))
            kept = []
            for c in boxes:
                c = [c[0] - int(x0), c[1] - int(y0), c[2] - int(x0), c[3] - int(y0)]
                cl = [max(0, c[0]), max(0, c[1]), min(img.width, c[2]), min(img.height, c[3])]
                if cl[2] > cl[0] and cl[3] > cl[1]:
                    if (cl[2] - cl[0]) * (cl[3] - cl[1]) >= 0.7 * (c[2] - c[0]) * (c[3] - c[1]):
                        kept.append(cl)
                    else:  # mostly cut away: hidden rather than taught as background
                        img.paste((0, 0, 0), [int(v) for v in cl])
            boxes = kept
    W, H = img.size
    if rng.random() < 0.35:  # a plate of the real photos' designs
        p = synth.render_plate(synth._pick(rng, synth.WORLD_STYLES), rng, "train")
        pw = min(W, H) * float(np.exp(rng.uniform(np.log(0.05), np.log(0.35))))
        ph = pw * p.image.height / p.image.width
        spot = _free_spot(rng, W, H, pw * 1.3, ph * 1.6, boxes)
        if spot is not None:
            quad = synth.plate_quad(rng, spot[0] + pw * 0.65, spot[1] + ph * 0.8, pw, ph)
            boxes.append(synth.paste_quad(img, p.image, quad))
    if rng.random() < 0.3:  # painted lettering or a grille
        synth.hard_negatives(img, rng, "train", int(rng.integers(1, 3)), boxes)
    img = synth.degrade(img, rng, 0.4)
    return img, _clip_boxes(boxes, img.width, img.height)


def _photo_patches(item):
    img, boxes = photo_frame(item)
    return _window_patches(img, boxes, np.random.default_rng(item[2] + 77))


def world_set(n_scenes, procs=4, work="work"):
    """Patches of scenes of the real photos' plate designs, small and close, with hard negatives."""
    path = os.path.join(work, "det_world_v1_%d.npz" % n_scenes)
    return _patch_set(path, _world_patches, range(SEED_WORLD_SCENES, SEED_WORLD_SCENES + n_scenes), procs, 8)


def us_rear_set(n_scenes, procs=4, work="work"):
    """Patches of daylight rear views of United States cars (synth.make_us_rear_scene)."""
    path = os.path.join(work, "det_us_rear_v2_%d.npz" % n_scenes)
    return _patch_set(path, _us_rear_patches, range(SEED_US_REAR, SEED_US_REAR + n_scenes), procs, 8)


def open_images_set(variants, procs=4, work="work", oi_dir=real.OPEN_IMAGES_DIR):
    """Patches of the Open Images training split, `variants` changed copies of each photo (the
    validation and calibration splits never)."""
    path = os.path.join(work, "det_oi_v2_%d.npz" % variants)
    if os.path.exists(path):
        return _patch_set(path, _photo_patches, [], procs, 4)
    photos = real.open_images(oi_dir, split="train")
    items = [(p, boxes, SEED_OPEN_IMAGES + i * variants + v)
             for i, (p, _, boxes) in enumerate(photos) for v in range(variants)]
    return _patch_set(path, _photo_patches, items, procs, 4)


def encode_text(text):
    ids = [synth.CHAR_ID[c] for c in text][:MAX_LEN - 1] + [3]
    return ids + [0] * (MAX_LEN - len(ids))


def _crop(seed, split="train2", jitter=0.08):
    img, text, region, style = synth.make_crop(seed, split=split, jitter=jitter)
    arr = np.asarray(img.resize((READER_HW[1], READER_HW[0]), Image.BILINEAR))
    return arr, encode_text(text), len(text)


def _real_look_crop(seed, style=None, confusable=False):
    img, text, region, style = synth.make_real_look_crop(seed, style=style, confusable=confusable)
    arr = np.asarray(img.resize((READER_HW[1], READER_HW[0]), Image.BILINEAR))
    return arr, encode_text(text), len(text)


def _pattern_crop(seed, split="train", mild=False):
    c, text, _, _ = synth.make_pattern_crop(seed, split, mild=mild)
    return np.asarray(c.convert("RGB").resize((READER_HW[1], READER_HW[0]), Image.BILINEAR)), encode_text(text), len(text)


def _crop_measured(split, seed):
    """A crop as the held-out and validation sets cut it (tighter than the training crops)."""
    return synth.make_crop(seed, split=split, jitter=0.04)


def _pool_map(fn, items, procs, chunksize=16):
    with Pool(procs) as p:
        return p.map(fn, items, chunksize=chunksize)


def detector_set(n_scenes, procs=4, work="work"):
    path = os.path.join(work, "det_v2_%d.npz" % n_scenes)
    return _patch_set(path, _scene_patches, range(SEED_SCENES, SEED_SCENES + n_scenes), procs, 8)


def load_patches(path):
    """Cached detector patches (x, boxes, counts), or None."""
    if not os.path.exists(path):
        return None
    d = np.load(path)
    return d["x"], d["b"], d["n"]


def save_patches(path, flat):
    """[(patch, padded boxes, count)] stacked, cached in path and returned as (x, boxes, counts)."""
    x = np.stack([p[0] for p in flat])
    b = np.stack([p[1] for p in flat])
    n = np.array([p[2] for p in flat], np.int64)
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    np.savez(path, x=x, b=b, n=n)
    return x, b, n


def _patch_set(path, fn, items, procs, chunk):
    """Detector patches (x, boxes, counts) of fn over items, cached in path."""
    cached = load_patches(path)
    if cached is not None:
        return cached
    res = _pool_map(fn, items, procs, chunk)
    return save_patches(path, [p for r in res for p in r])


def real_detector_set(variants, procs=4, work="work", real_dir=real.REAL_DIR):
    """Patches of the training videos' frames, `variants` changed copies of each frame."""
    path = os.path.join(work, "det_real_v1_%d.npz" % variants)
    if os.path.exists(path):
        return _patch_set(path, _real_patches, [], procs, 4)
    frames = real.scenes(real_dir, held=False)
    donors = [(p, b) for p, _, boxes in frames for b in boxes]
    items = [(p, boxes, SEED_REAL_SCENES + i * variants + v, donors)
             for i, (p, _, boxes) in enumerate(frames) for v in range(variants)]
    return _patch_set(path, _real_patches, items, procs, 4)


def reader_set(n_crops, procs=4, work="work", base=SEED_CROPS):
    """Crops, texts and lengths; the crops are memory-mapped, so runs side by side share them."""
    name, make = {SEED_CROPS: ("ocr_v2_%d", _crop), SEED_CROPS2: ("ocr2_v2_%d", _crop),
                  SEED_REAL_LOOK: ("ocr_real_v6_%d", _real_look_crop),
                  SEED_REAL_LOOK_BR: ("ocr_real_brp_v6_%d", partial(_real_look_crop, style="brp")),
                  SEED_REAL_LOOK_US: ("ocr_real_us_v3_%d", partial(_real_look_crop, style="us")),
                  SEED_REAL_LOOK_EU1: ("ocr_real_eu1_v3_%d", partial(_real_look_crop, style="eu1")),
                  SEED_REAL_LOOK_CF: ("ocr_real_cf_v5_%d", partial(_real_look_crop, confusable=True)),
                  SEED_PATTERN: ("ocr_pattern_v1_%d", _pattern_crop),
                  SEED_PATTERN_MILD: ("ocr_pattern_mild_v1_%d", partial(_pattern_crop, mild=True))}[base]
    path = os.path.join(work, name % n_crops)
    if not os.path.exists(os.path.join(path, "l.npy")):
        res = _pool_map(make, range(base, base + n_crops), procs, 64)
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


SEED_HELD_US_REAR = 990_000_000  # held-out rear views of United States cars


def held_us_rear_scene(i):
    return synth.make_us_rear_scene(SEED_HELD_US_REAR + i, "heldout")


def held_us_rear_scenes(n, procs=4):
    """Rear views of United States cars in the held-out fonts, seeds of their own."""
    return _pool_map(held_us_rear_scene, range(n), procs, 4)


def val_scene(i):
    return synth.make_scene(SEED_VAL_SCENES + i, "train")


def val_scenes(n, procs=4):
    return _pool_map(val_scene, range(n), procs, 4)


def held_scenes(n, procs=4):
    return _pool_map(held_scene, range(n), procs, 4)


def held_crops(n, procs=4):
    return _pool_map(partial(_crop_measured, "heldout"), range(SEED_HELD_CROPS, SEED_HELD_CROPS + n), procs, 32)


SEED_HELD_US = 960_000_000  # held-out United States real-look crops
SEED_HELD_EU1 = 965_000_000  # held-out one-line European real-look crops


def _real_look_measured(style, seed):
    return synth.make_real_look_crop(seed, split="heldout", style=style)


def held_us_crops(n, procs=4, style="us"):
    """United States (or, with style, other) real-look crops with held-out seeds, drawn with the
    held-out faces (or, half of the time, the plates' DIN-like faces, which the training crops use
    too)."""
    base = {"us": SEED_HELD_US, "eu1": SEED_HELD_EU1}[style]
    return _pool_map(partial(_real_look_measured, style), range(base, base + n), procs, 32)


SEED_HELD_PATTERN = 970_000_000  # held-out plates of national patterns with shared glyphs
SEED_UNSEEN_PATTERN = 975_000_000  # the same, of patterns training never draws


def _pattern_measured(split, seed):
    return synth.make_pattern_crop(seed, split)


def held_pattern_crops(n, procs=4, split="heldout"):
    """Plates of national patterns whose faces draw the shared pairs alike, in the held-out faces:
    registrations of the training patterns that training never draws ("heldout"), or patterns it
    never draws ("unseen")."""
    base = {"heldout": SEED_HELD_PATTERN, "unseen": SEED_UNSEEN_PATTERN}[split]
    return _pool_map(partial(_pattern_measured, split), range(base, base + n), procs, 32)


def val_crops(n, procs=4):
    """Crops drawn like the held-out ones but with the reader's training fonts."""
    return _pool_map(partial(_crop_measured, "train2"), range(SEED_VAL_CROPS, SEED_VAL_CROPS + n), procs, 32)

"""Measures the published set on held-out synthetic data (unseen seeds and fonts), writes REPORT.md.

The detectors and readers are run through the same pre- and post-processing steps that the
system applies to them (whole image stretched to the input with Pillow's bilinear filter,
BGR to RGB, threshold, box scaling and clipping, suppression, masked greedy decoding).
"""

from __future__ import annotations

import argparse
import json
import os
import time

import numpy as np
import onnxruntime as ort
from PIL import Image

import kitdata as data
import realdata as real
import synth

MEAN14 = np.array([0.485, 0.456, 0.406], np.float32)
STD14 = np.array([0.229, 0.224, 0.225], np.float32)
SCRIPT_OF_REGION = {"euplus": "latin", "na": "latin", "korea": "korean", "china": "chinese",
                    "japan": "japanese"}
V15_REGION = {"korea": "kor"}


# ---------------------------------------------------------------- detector

def det_preprocess(bgr, size, version):
    img = Image.fromarray(bgr).resize((size, size), Image.BILINEAR)
    a = np.array(img, dtype=np.uint8)[:, :, ::-1].copy()
    a = a.astype(np.float32) / np.float32(255.0)
    if version == "v14":
        a = (a - MEAN14) / STD14
    return np.expand_dims(a.transpose(2, 0, 1), 0).astype(np.float32)


def nms(boxes, scores, thr):
    order = np.argsort(-scores, kind="stable")
    keep = []
    while len(order):
        i = order[0]
        keep.append(i)
        rest = order[1:]
        xx1 = np.maximum(boxes[i, 0], boxes[rest, 0])
        yy1 = np.maximum(boxes[i, 1], boxes[rest, 1])
        xx2 = np.minimum(boxes[i, 2], boxes[rest, 2])
        yy2 = np.minimum(boxes[i, 3], boxes[rest, 3])
        inter = np.maximum(0, xx2 - xx1) * np.maximum(0, yy2 - yy1)
        a = (boxes[i, 2] - boxes[i, 0]) * (boxes[i, 3] - boxes[i, 1])
        b = (boxes[rest, 2] - boxes[rest, 0]) * (boxes[rest, 3] - boxes[rest, 1])
        order = rest[inter / np.maximum(a + b - inter, 1e-9) <= thr]
    return np.array(keep, np.int64)


def det_postprocess(out, H, W, version, conf=0.25, iou=0.5):
    if out.ndim == 3:
        out = out[0]
    boxes, scores = [], []
    for row in out:
        if len(row) < 5:
            continue
        cx, cy, w, h, s = (np.float32(v) for v in row[:5])
        if version == "v14":
            s = np.float32(min(float(s) + 0.1, 1.0))
        if np.float32(conf) > s:
            continue
        x1 = np.float32((float(cx) - float(w) * 0.5) * W)
        y1 = np.float32((float(cy) - float(h) * 0.5) * H)
        x2 = np.float32((float(cx) + float(w) * 0.5) * W)
        y2 = np.float32((float(cy) + float(h) * 0.5) * H)
        x1, x2 = [v if v > 0 else np.float32(0) for v in (min(x1, np.float32(W)), min(x2, np.float32(W)))]
        y1, y2 = [v if v > 0 else np.float32(0) for v in (min(y1, np.float32(H)), min(y2, np.float32(H)))]
        if not (x2 > x1 and y2 > y1):
            continue
        boxes.append([float(x1), float(y1), float(x2), float(y2)])
        scores.append(float(s))
    if not boxes:
        return []
    b = np.array(boxes, np.float32)
    s = np.array(scores, np.float32)
    return [{"bbox": boxes[i], "score": scores[i]} for i in nms(b, s, iou)]


def iou(a, b):
    ix = max(0.0, min(a[2], b[2]) - max(a[0], b[0]))
    iy = max(0.0, min(a[3], b[3]) - max(a[1], b[1]))
    inter = ix * iy
    u = (a[2] - a[0]) * (a[3] - a[1]) + (b[2] - b[0]) * (b[3] - b[1]) - inter
    return inter / u if u > 0 else 0.0


class Detector:
    def __init__(self, path, size, version):
        self.sess = ort.InferenceSession(path, providers=["CPUExecutionProvider"])
        self.size, self.version = size, version

    def __call__(self, bgr):
        x = det_preprocess(bgr, self.size, self.version)
        s = self.sess
        out = s.run([s.get_outputs()[0].name], {s.get_inputs()[0].name: x})[0]
        return det_postprocess(out, bgr.shape[0], bgr.shape[1], self.version)


# the earlier detector's files (every other name of a layout links to one of them)
EARLIER_FILES = [("orvane_anpr_d_v10_nano.dat", "v10"), ("orvane_anpr_d_v13_nano.dat", "v13")]
EARLIER_CONF, EARLIER_IOU = 0.7, 0.5
EARLIER_REFERENCE = "v16/orvane_anpr_d_v16_640p_fp32.dat"


def earlier_postprocess(out, H, W, size, version, conf=EARLIER_CONF, iou_thr=EARLIER_IOU):
    """The earlier detector's decoding: v10/v11 corner rows or v13 centre rows in input pixels,
    scores strictly above the threshold, boxes to image pixels (not clipped), suppression."""
    p = np.squeeze(out)
    if version == "v13" and p.shape[0] == 5 and p.shape[1] != 5:
        p = p.T
    p = p[p[:, 4] > np.float32(conf)]
    if not len(p):
        return []
    scale = np.array([W, H, W, H], np.float32) / np.float32(size)
    if version == "v13":
        c = p[:, :4] * scale
        boxes = np.stack([c[:, 0] - c[:, 2] / 2, c[:, 1] - c[:, 3] / 2,
                          c[:, 0] + c[:, 2] / 2, c[:, 1] + c[:, 3] / 2], 1).astype(np.float32)
    else:
        boxes = (p[:, :4] * scale).astype(np.float32)
    scores = p[:, 4].astype(np.float32)
    return [{"bbox": [float(v) for v in boxes[i]], "score": float(scores[i])}
            for i in nms(boxes, scores, iou_thr)]


class EarlierDetector(Detector):
    def __call__(self, bgr):
        x = det_preprocess(bgr, self.size, "v16")  # the same input: RGB / 255
        s = self.sess
        out = s.run([s.get_outputs()[0].name], {s.get_inputs()[0].name: x})[0]
        return earlier_postprocess(out, bgr.shape[0], bgr.shape[1], self.size, self.version)


def eval_earlier(models, scenes):
    res = {}
    for name, ver in EARLIER_FILES:
        det = EarlierDetector(os.path.join(models, name), 0, ver)
        det.size = det.sess.get_inputs()[0].shape[2]
        res[name] = eval_detector(det, scenes)
        res[name]["output"] = " x ".join(str(d) for d in det.sess.get_outputs()[0].shape)
        print(name, res[name], flush=True)
    # the v16 detector timed in the same run: a shared machine's load varies between runs
    ref = eval_detector(Detector(os.path.join(models, EARLIER_REFERENCE), 640, "v16"), scenes)
    return res, ref["ms_per_image"]


def earlier_section(models, measured, n_scenes):
    """Report lines of the earlier detector's files; measured = (results by file, v16 ms/image)."""
    res, ref_ms = measured
    shared = {}
    for root, _, names in os.walk(models):
        for n in sorted(names):
            p = os.path.join(root, n)
            if os.path.islink(p) and n.startswith("orvane_anpr_d_v1") and not n.startswith("orvane_anpr_d_v14"):
                shared.setdefault(os.path.basename(os.path.realpath(p)), []).append(n[len("orvane_anpr_d_"):-4])
    L = ["## Earlier detectors", "",
         "The same trained network and calibration as the v16 640p detector, exported with the earlier "
         "detector's output layouts (v10/v11: corner rows x1, y1, x2, y2, score, class in input pixels; "
         "v13: 5 attribute rows cx, cy, w, h, score by one column per cell of the stride-8 grid), scores "
         "mapped so that the calibrated heat reads as that detector's default threshold %.1f. Measured "
         "through its decoding (score strictly above %.1f, boxes scaled to the image and not clipped, "
         "suppression at IoU %.1f) on the %d held-out scenes (%d plates), match at IoU >= 0.5."
         % (EARLIER_CONF, EARLIER_CONF, EARLIER_IOU, n_scenes, next(iter(res.values()))["plates"]), "",
         "| file | output | names sharing it | recall | precision | ms/image |", "|---|---|---|---|---|---|"]
    for name, v in res.items():
        sizes = ["nano", "small", "middle", "large", "xlarge"]
        names = sorted([name[len("orvane_anpr_d_"):-4]] + shared.get(name, []),
                       key=lambda n: (n[:3], sizes.index(n[4:])))
        L.append("| %s | %s | %s | %s | %s | %.1f |" % (name, v["output"], ", ".join(names), _pct(v["recall"]),
                                                       _pct(v["precision"]), v["ms_per_image"]))
    L += ["", "Every size name of a layout shares its file, so a larger size is never worse than a smaller one. "
          "The v16 640p file took %.1f ms/image in the same run (the same network with its own decoding)." % ref_ms]
    return L


def replace_section(text, heading, lines, before=None):
    """text with the section `heading` replaced by lines; a missing section goes before the
    heading `before`, or at the end."""
    body = "\n".join(lines) + "\n"
    if heading in text:
        start = text.index(heading)
        nxt = text.find("\n## ", start + len(heading))
        return text[:start] + body + (text[nxt:] if nxt >= 0 else "")
    if before is None:
        return text.rstrip("\n") + "\n\n" + body
    at = text.index(before)
    return text[:at] + body + "\n" + text[at:]


def match(dets, gts, thr=0.5):
    used = set()
    tp = 0
    for d in sorted(dets, key=lambda d: -d["score"]):
        best, bi = 0.0, -1
        for j, g in enumerate(gts):
            if j in used:
                continue
            v = iou(d["bbox"], g["box"])
            if v > best:
                best, bi = v, j
        if best >= thr:
            used.add(bi)
            tp += 1
    return tp


def eval_detector(det, scenes):
    tp = npred = ngt = 0
    t = 0.0
    for sc in scenes:
        bgr = synth.to_bgr_array(sc.image)
        t0 = time.perf_counter()
        d = det(bgr)
        t += time.perf_counter() - t0
        tp += match(d, sc.plates)
        npred += len(d)
        ngt += len(sc.plates)
    return {"recall": tp / max(1, ngt), "precision": tp / max(1, npred), "plates": ngt,
            "ms_per_image": 1000 * t / max(1, len(scenes))}


# ---------------------------------------------------------------- reader

class Reader:
    def __init__(self, path, config_path, generation):
        self.sess = ort.InferenceSession(path, providers=["CPUExecutionProvider"])
        cfg = json.load(open(config_path, encoding="utf-8"))
        self.cfg = cfg
        self.vocab = cfg["vocab"]
        self.mean = np.array(cfg["mean"], np.float32)
        self.std = np.array(cfg["std"], np.float32)
        self.hw = tuple(cfg["input_size"])
        self.gen = generation
        self.maps = cfg["national_mappings"]

    def allowed(self, region):
        if region == "univ":
            return list(range(len(self.vocab)))
        if self.gen != "v16":
            region = V15_REGION.get(region, region)
        return self.maps[region]

    def preprocess(self, crops_bgr):
        H, W = self.hw
        batch = np.zeros((len(crops_bgr), 3, H, W), np.float32)
        for i, c in enumerate(crops_bgr):
            a = np.array(Image.fromarray(c).resize((W, H), Image.BILINEAR), dtype=np.uint8)
            a = a[:, :, ::-1].copy().astype(np.float32) / 255.0
            if self.gen != "v16":
                a = (a - self.mean) / self.std
            batch[i] = a.transpose(2, 0, 1)
        return batch

    def decode(self, scores, allowed):
        kept = []
        conf = np.float32(1.0)
        for row in scores:
            e = np.exp(row - row.max())
            p = e / e.sum()
            mask = np.zeros(len(row), np.float32)
            for i in allowed:
                if i < len(row):
                    mask[i] = p[i]
            s = np.float32(mask.sum())
            q = mask / s if s > 0 else p
            k = int(np.argmax(q))
            conf = np.float32(conf * np.float32(q[k]))
            if k == 3:
                break
            if k not in (0, 1, 2):
                kept.append(k)
        text = "".join(self.vocab[i] for i in kept if 0 <= i < len(self.vocab))
        return text, int(float(conf) * 100.0)

    def __call__(self, crops_bgr, region="univ"):
        s = self.sess
        out = s.run([s.get_outputs()[0].name], {s.get_inputs()[0].name: self.preprocess(crops_bgr)})[0]
        al = self.allowed(region)
        return [self.decode(out[i], al) for i in range(len(crops_bgr))]


def eval_reader(reader, items, batch=64):
    """items: (bgr crop, text, region). Exact-text rates per script, univ and region."""
    res = {}
    for mode in ("univ", "region"):
        hits, counts, confs = {}, {}, []
        for i in range(0, len(items), batch):
            chunk = items[i:i + batch]
            for reg in set(r for _, _, r in chunk):
                sub = [(c, t) for c, t, r in chunk if r == reg]
                out = reader([c for c, _ in sub], "univ" if mode == "univ" else reg)
                for (c, t), (pt, cf) in zip(sub, out):
                    sc = SCRIPT_OF_REGION[reg]
                    counts[sc] = counts.get(sc, 0) + 1
                    hits[sc] = hits.get(sc, 0) + int(pt == t)
                    confs.append(cf)
        res[mode] = {s: hits[s] / counts[s] for s in counts}
        res[mode]["_n"] = counts
        res[mode]["_median_conf"] = float(np.median(confs))
    return res


# ---------------------------------------------------------------- real photos

REAL_DETECTORS = [("v16/orvane_anpr_d_v16_640p_fp32.dat", 640, "v16"),
                  ("v16/orvane_anpr_d_v16_320p_fp32.dat", 320, "v16")]
# the larger v14 sizes, measured when they hold a network of their own
LARGE_DETECTORS = [("orvane_anpr_d_v14_large_640p_fp32.dat", 640, "v14"),
                   ("orvane_anpr_d_v14_large_320p_fp32.dat", 320, "v14")]


# the small network, measured on the real photos when the v16 files hold another one
SMALL_DETECTOR = ("orvane_anpr_d_v14_pico_640p_fp32.dat", 640, "v14")


def _same_file(models, a, b):
    return os.path.realpath(os.path.join(models, a)) == os.path.realpath(os.path.join(models, b))


def large_detectors(models):
    """LARGE_DETECTORS whose file is not the pico file of its resolution."""
    return [d for d in LARGE_DETECTORS if not _same_file(models, d[0], d[0].replace("_large_", "_pico_"))]


def real_detectors(models):
    """The detectors measured on the real photos: the v16 files, the larger v14 sizes when they
    hold a network of their own, and then the small network too."""
    large = large_detectors(models)
    return REAL_DETECTORS + large + ([SMALL_DETECTOR] if large else [])
REAL_READERS = [("v16/orvane_anpr_r_v16_fp32.dat", "v16/orvane_anpr_r_v16_fp32_config.dat", "v16"),
                ("v16/orvane_anpr_r_v16_int8.dat", "v16/orvane_anpr_r_v16_int8_config.dat", "v16")]
# the v15 reader sizes: pico, micro and small share a file; medium has one, and large its own
# or medium's
V15_READERS = {size: [("v15/orvane_anpr_r_v15_%s_%s.dat" % (size, p),
                       "v15/orvane_anpr_r_v15_%s_%s_config.dat" % (size, p), "v15") for p in ("fp32", "int8")]
               for size in ("pico", "medium", "large")}


def large_readers(models):
    """The larger v15 reader sizes whose file is not the next smaller size's of its precision."""
    return [r for smaller, size in (("pico", "medium"), ("medium", "large"))
            for r, other in zip(V15_READERS[size], V15_READERS[smaller]) if not _same_file(models, r[0], other[0])]


def real_readers(models):
    """The readers measured on the real photos: the v16 files and, when the larger v15 sizes hold
    a network of their own, both v15 networks."""
    large = large_readers(models)
    return REAL_READERS + large + (V15_READERS["pico"] if large else [])
# the crops' sets, with the region the command line reads them with by default (univ) and the
# Latin region they would be given
REAL_CROP_SETS = [("br", "Brazilian one-line"), ("eu", "European two-line"),
                  ("oi", "plates of the Open Images validation photos read by eye (`open_images_texts.tsv`: "
                         "plates of many countries, cut at their boxes)")]
SMALL_PLATE = 80  # px wide in the 1280 x 720 frames


def eval_real_detector(det, frames):
    """frames: [(bgr, boxes)]. Recall at IoU >= 0.5, boxes matching no plate per frame, and the
    recall of plates narrower than SMALL_PLATE px."""
    tp = npred = ngt = small_tp = small_n = 0
    t = 0.0
    for bgr, boxes in frames:
        t0 = time.perf_counter()
        d = det(bgr)
        t += time.perf_counter() - t0
        gts = [{"box": b} for b in boxes]
        tp += match(d, gts)
        npred += len(d)
        ngt += len(gts)
        small = [g for g in gts if g["box"][2] - g["box"][0] < SMALL_PLATE]
        small_n += len(small)
        # a small plate counts as found when some box meets it at IoU >= 0.5
        small_tp += sum(1 for g in small if any(iou(x["bbox"], g["box"]) >= 0.5 for x in d))
    return {"recall": tp / max(1, ngt), "unmatched_per_frame": (npred - tp) / max(1, len(frames)),
            "precision": tp / max(1, npred), "plates": ngt, "frames": len(frames),
            "small_recall": small_tp / max(1, small_n), "small_plates": small_n,
            "ms_per_image": 1000 * t / max(1, len(frames))}


OI_MIN_HEIGHT = 10  # px high at the 640-px input: the Open Images validation plates counted
OI_BANDS = [(10, 24), (24, 60), (60, 10_000)]  # plate heights at the 640-px input, reported apart


def matched(dets, gts, thr=0.5):
    """Indices of the gts that match's greedy pairing (best score first) gives a box."""
    used = set()
    for d in sorted(dets, key=lambda d: -d["score"]):
        best, bi = 0.0, -1
        for j, g in enumerate(gts):
            if j not in used:
                v = iou(d["bbox"], g)
                if v > best:
                    best, bi = v, j
        if best >= thr:
            used.add(bi)
    return used


def eval_open_images(det, photos):
    """photos: [(bgr, boxes)] of the Open Images validation split. Recall at IoU >= 0.5 of the
    plates at least OI_MIN_HEIGHT px high at the 640-px input (every boxed plate can take a box),
    recall by height band, and boxes meeting no boxed plate per photo (a few plates are not boxed)."""
    hit = {b: 0 for b in OI_BANDS}
    n = {b: 0 for b in OI_BANDS}
    unmatched = 0
    t = 0.0
    for bgr, boxes in photos:
        t0 = time.perf_counter()
        d = det(bgr)
        t += time.perf_counter() - t0
        used = matched(d, boxes)
        unmatched += len(d) - len(used)
        for j, g in enumerate(boxes):
            h = (g[3] - g[1]) * 640 / bgr.shape[0]
            for lo, hi in OI_BANDS:
                if lo <= h < hi:
                    n[(lo, hi)] += 1
                    hit[(lo, hi)] += int(j in used)
    total = sum(n.values())
    return {"recall": sum(hit.values()) / max(1, total), "plates": total, "photos": len(photos),
            "unmatched_per_photo": unmatched / max(1, len(photos)),
            "bands": {"%d-%d" % b: [hit[b] / max(1, n[b]), n[b]] for b in OI_BANDS},
            "ms_per_image": 1000 * t / max(1, len(photos))}


def open_images_photos(oi_dir=real.OPEN_IMAGES_DIR):
    return [(real.bgr(real.load_rgb(p)), boxes) for p, _, boxes in real.open_images(oi_dir, held=True)]


def eval_real_reader(reader, items, region, batch=64):
    """items: [(bgr crop, text)]. Exact text, right length and median confidence."""
    ok = right_len = 0
    confs = []
    for i in range(0, len(items), batch):
        chunk = items[i:i + batch]
        for (_, t), (pt, cf) in zip(chunk, reader([c for c, _ in chunk], region)):
            ok += int(pt == t)
            right_len += int(len(pt) == len(t))
            confs.append(cf)
    n = max(1, len(items))
    return {"exact": ok / n, "length": right_len / n, "median_conf": float(np.median(confs)) if confs else 0.0,
            "n": len(items)}


def real_crop_items(real_dir, country):
    if country == "oi":  # cut at the box as the recognition pipeline cuts
        items = []
        for p, b, t in real.open_images_texts("val"):
            if t:
                x1, y1, x2, y2 = (int(v) for v in b)
                items.append((real.bgr(real.load_rgb(p).crop((x1, y1, max(x2, x1 + 1), max(y2, y1 + 1)))), t))
        return items
    return [(real.bgr(real.load_rgb(p)), t) for p, t, _, _ in real.crops(real_dir, country)]


def eval_real(models, real_dir):
    """Every real-photo figure of the report: detectors on the held-out videos, readers on the
    validation crops, and the default pair end to end on the held-out videos."""
    frames = [(real.bgr(real.load_rgb(p)), boxes) for p, _, boxes in real.scenes(real_dir, held=True)]
    res = {"videos": list(real.HELD_VIDEOS), "detectors": {}, "readers": {}}
    for name, size, ver in real_detectors(models):
        res["detectors"][name] = eval_real_detector(Detector(os.path.join(models, name), size, ver), frames)
        print("real", name, res["detectors"][name], flush=True)
    photos = open_images_photos()
    res["open_images"] = {}
    for name, size, ver in real_detectors(models):
        res["open_images"][name] = eval_open_images(Detector(os.path.join(models, name), size, ver), photos)
        print("open images", name, res["open_images"][name], flush=True)
    sets = {c: real_crop_items(real_dir, c) for c, _ in REAL_CROP_SETS}
    for name, cfg, gen in real_readers(models):
        r = Reader(os.path.join(models, name), os.path.join(models, cfg), gen)
        res["readers"][name] = {c: {m: eval_real_reader(r, sets[c], m) for m in ("univ", "euplus")}
                                for c in sets}
        print("real", name, json.dumps(res["readers"][name]), flush=True)
    # end to end: the default pair on the held-out frames
    det = Detector(os.path.join(models, REAL_DETECTORS[0][0]), 640, "v16")
    rd = Reader(os.path.join(models, REAL_READERS[0][0]), os.path.join(models, REAL_READERS[0][1]), "v16")
    conf_hit, conf_miss, found, n = [], [], 0, 0
    for bgr, boxes in frames:
        d = det(bgr)
        bx = [[int(v) for v in x["bbox"]] for x in d]
        bx = [b for b in bx if b[2] > b[0] and b[3] > b[1]]
        reads = rd([bgr[b[1]:b[3], b[0]:b[2]] for b in bx]) if bx else []
        hit = [any(iou(b, g) >= 0.5 for g in boxes) for b in bx]
        for h, (_, cf) in zip(hit, reads):
            (conf_hit if h else conf_miss).append(cf)
        n += len(boxes)
        found += sum(1 for g in boxes if any(iou(b, g) >= 0.5 for b in bx))
    q = lambda v: [float(np.percentile(v, p)) for p in (25, 50, 75)] if v else []
    res["e2e_oi"] = end_to_end_read(det, rd, real.open_images_texts("val"))
    print("real e2e, Open Images read plates", res["e2e_oi"], flush=True)
    res["e2e"] = {"found": found / max(1, n), "plates": n, "conf_plates": q(conf_hit), "n_plates_read": len(conf_hit),
                  "conf_other": q(conf_miss), "n_other": len(conf_miss)}
    print("real e2e", res["e2e"], flush=True)
    return res


CLI_CONFIDENCE = 50  # `ov-anpr read` keeps the plates read at half confidence or more


def end_to_end_read(det, rd, plates):
    """The pair on whole photos, scored on the plates read by eye ([(path, box, text)]): a plate
    counts when a box meeting it at IoU >= 0.5 reads its text exactly; also how many were found,
    and how many `ov-anpr read` shows read exactly with its default threshold (read_cli)."""
    by_photo = {}
    for p, b, t in plates:
        if t:
            by_photo.setdefault(p, []).append((b, t))
    found = read = read_cli = n = 0
    for p, plist in by_photo.items():
        bgr = real.bgr(real.load_rgb(p))
        bx = [[int(v) for v in x["bbox"]] for x in det(bgr)]
        bx = [b for b in bx if b[2] > b[0] and b[3] > b[1]]
        reads = rd([bgr[b[1]:b[3], b[0]:b[2]] for b in bx]) if bx else []
        for g, t in plist:
            n += 1
            hits = [k for k, b in enumerate(bx) if iou(b, g) >= 0.5]
            found += bool(hits)
            read += any(reads[k][0] == t for k in hits)
            read_cli += any(reads[k][0] == t and reads[k][1] >= CLI_CONFIDENCE for k in hits)
    return {"plates": n, "photos": len(by_photo), "found": found / max(1, n), "read": read / max(1, n),
            "read_cli": read_cli / max(1, n)}


def real_section(res):
    dets, rds, e2e = res["detectors"], res["readers"], res["e2e"]
    first = next(iter(dets.values()))
    L = ["## Real photos", "",
         "Real camera images (the shared `real-plates` set), measured through the same pre- and post-processing. "
         "%s" % real.MIT_NOTICE, "",
         "Detectors on the held-out dashcam videos (%s: %d frames of 1280 x 720, %d boxed plates, %d of them "
         "narrower than %d px), default thresholds, match at IoU >= 0.5. *Unmatched*: boxes that meet no boxed "
         "plate, per frame (the set does not box every small or partial plate, so some of them are plates)."
         % (", ".join(res["videos"]), first["frames"], first["plates"], first["small_plates"], SMALL_PLATE), "",
         "| file | recall | unmatched boxes per frame | recall, plates < %d px | ms/frame |" % SMALL_PLATE,
         "|---|---|---|---|---|"]
    for k, v in dets.items():
        L.append("| %s | %s | %.2f | %s | %.1f |" % (k, _pct(v["recall"]), v["unmatched_per_frame"],
                                                    _pct(v["small_recall"]), v["ms_per_image"]))
    oi = res.get("open_images")
    if oi:
        f = next(iter(oi.values()))
        L += ["", "Detectors on the validation split of the Open Images photos (%d photos held out by image id, "
              "never trained on, not used for choosing; %d boxed plates at least %d px high at the 640-px input). "
              "Photos from the Open Images Dataset (CC BY 2.0, by their authors) with Google's plate annotations "
              "(CC BY 4.0). Recall at IoU >= 0.5, also by the plate's height at the 640-px input; *unmatched*: "
              "boxes that meet no boxed plate, per photo (a few plates are not boxed)."
              % (f["photos"], f["plates"], OI_MIN_HEIGHT), "",
              "| file | recall | " + " | ".join("%s px" % k for k in f["bands"]) + " | unmatched per photo |",
              "|---|---|" + "---|" * len(f["bands"]) + "---|"]
        for k, v in oi.items():
            L.append("| %s | %s | %s | %.2f |" % (k, _pct(v["recall"]), " | ".join(
                "%s (%d)" % (_pct(r), n) for r, n in v["bands"].values()), v["unmatched_per_photo"]))
    some = next(iter(rds.values()))
    L += ["", "Readers on real plate crops, never trained on. The real-plates set's validation crops (br, eu): "
          "several of the readers' settings were chosen by measuring on them, so those are not unbiased figures "
          "(see the kit README, *Which set decided what*). The Open Images validation photos' plates (oi) "
          "chose no recipe (the readers' recipes were chosen on the calibration photos' plates), but round "
          "six's drawn texts were made after looking at their misses and round seven's large reader keeps five "
          "looks partly on them, so they are not unbiased either. "
          "%s. *univ* is the command line's default "
          "region; *euplus* restricts to digits and Latin letters. Exact text; in brackets the share read "
          "with the right length." % "; ".join("%s, %d crops" % (label, some[c]["univ"]["n"])
                                               for c, label in REAL_CROP_SETS), "",
          "| file | " + " | ".join("%s %s" % (c, m) for c, _ in REAL_CROP_SETS for m in ("univ", "euplus"))
          + " | median confidence (br, eu; univ) |",
          "|---|" + "---|" * (2 * len(REAL_CROP_SETS) + 1)]
    for k, v in rds.items():
        cells = ["%s (%s)" % (_pct(v[c][m]["exact"]), _pct(v[c][m]["length"]))
                 for c, _ in REAL_CROP_SETS for m in ("univ", "euplus")]
        L.append("| %s | %s | %d, %d |" % (k, " | ".join(cells), v["br"]["univ"]["median_conf"],
                                          v["eu"]["univ"]["median_conf"]))
    fmt = lambda v: "/".join("%d" % x for x in v) if v else "-"
    L += ["", "End to end, default pair (v16 640p_fp32 detector, v16 fp32 reader, region univ) on the held-out "
          "frames: %s of %d boxed plates found. The frames carry no text, so the readings are described by "
          "their confidence (quartiles 25/50/75): %s for the %d boxes on boxed plates, %s for the %d other boxes."
          % (_pct(e2e["found"]), e2e["plates"], fmt(e2e["conf_plates"]), e2e["n_plates_read"],
             fmt(e2e["conf_other"]), e2e["n_other"])]
    oi_e2e = res.get("e2e_oi")
    if oi_e2e:
        L += ["", "End to end, the same pair on the Open Images validation photos, scored on the %d plates read "
              "by eye there (%d photos): %s found (a box at IoU >= 0.5) and %s found and read exactly"
              % (oi_e2e["plates"], oi_e2e["photos"], _pct(oi_e2e["found"]), _pct(oi_e2e["read"]))
              + ("; %s read exactly at a confidence of %d or more, as `ov-anpr read` shows them with its default "
                 "threshold." % (_pct(oi_e2e["read_cli"]), CLI_CONFIDENCE) if "read_cli" in oi_e2e else ".")]
    return L


def _save_real(work, res):
    with open(os.path.join(work, "real_eval.json"), "w") as f:
        json.dump(res, f, indent=1)


def update_real(args):
    """Measures on the real photos only and rewrites that section of the report."""
    res = eval_real(args.models, args.real)
    _save_real(args.work, res)
    with open(args.report, encoding="utf-8") as f:
        text = f.read()
    text = replace_section(text, "## Real photos", real_section(res), "## Training")
    with open(args.report, "w", encoding="utf-8") as f:
        f.write(text)


# ---------------------------------------------------------------- main

def du(models):
    distinct, total_links = 0, 0
    files = []
    for root, _, names in os.walk(models):
        for n in sorted(names):
            p = os.path.join(root, n)
            rel = os.path.relpath(p, models)
            if os.path.islink(p):
                total_links += 1
                files.append((rel, "-> " + os.readlink(p)))
            else:
                distinct += os.path.getsize(p)
                files.append((rel, os.path.getsize(p)))
    return distinct, total_links, sorted(files)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--models", default="../../models")
    ap.add_argument("--work", default="work")
    ap.add_argument("--scenes", type=int, default=300)
    ap.add_argument("--crops", type=int, default=1200)
    ap.add_argument("--report", default="REPORT.md")
    ap.add_argument("--procs", type=int, default=4)
    ap.add_argument("--font-crops", type=int, default=200)
    ap.add_argument("--val-crops", type=int, default=2000)
    ap.add_argument("--us-crops", type=int, default=500)
    ap.add_argument("--earlier-only", action="store_true",
                    help="measure the earlier detector's files only; rewrite their section of the report")
    ap.add_argument("--real", default=real.REAL_DIR, help="the real-plates folder")
    ap.add_argument("--detectors-only", action="store_true",
                    help="measure the detectors (and the default pair end to end) on the held-out scenes only; "
                         "rewrite their sections of the report")
    ap.add_argument("--real-only", action="store_true",
                    help="measure on the real photos only; rewrite their section of the report")
    args = ap.parse_args()
    if args.earlier_only:
        update_earlier(args)
        return
    if args.real_only:
        update_real(args)
        return
    if args.detectors_only:
        update_detectors(args)
        return
    M = args.models
    scenes = data.held_scenes(args.scenes, args.procs)
    dets = eval_detectors(M, scenes)
    earlier = eval_earlier(M, scenes)

    crops = data.held_crops(args.crops, args.procs)
    items = [(synth.to_bgr_array(c), t, r) for c, t, r, _ in crops]
    scene_items = []
    for sc in scenes:
        bgr = synth.to_bgr_array(sc.image)
        for p in sc.plates:
            x1, y1, x2, y2 = (int(v) for v in p["box"])
            if x2 > x1 and y2 > y1:
                scene_items.append((bgr[y1:y2, x1:x2], p["text"], p["region"]))
    readers = {}
    for name, cfg, gen in REAL_READERS + V15_READERS["pico"] + large_readers(M):
        r = Reader(os.path.join(M, name), os.path.join(M, cfg), gen)
        readers[name] = {"crops": eval_reader(r, items), "scene_crops": eval_reader(r, scene_items)}
        print(name, json.dumps(readers[name]), flush=True)
    with open(os.path.join(args.work, "reader_eval.json"), "w") as f:
        json.dump(readers, f, indent=1)

    # per held-out font, default reader
    rd16 = Reader(os.path.join(M, "v16/orvane_anpr_r_v16_fp32.dat"),
                  os.path.join(M, "v16/orvane_anpr_r_v16_fp32_config.dat"), "v16")
    per_font = []
    for script in synth.SCRIPTS:
        for font in synth.available_fonts(script, "heldout"):
            its = [synth.make_crop(data.SEED_HELD_CROPS + i, script=script, split="heldout",
                                   jitter=0.04, font=font) for i in range(args.font_crops)]
            got = rd16([synth.to_bgr_array(c) for c, _, _, _ in its])
            ok = sum(int(g[0] == t) for g, (_, t, _, _) in zip(got, its)) / len(its)
            per_font.append((script, os.path.basename(font[0]), ok))
            print(per_font[-1], flush=True)

    # the same reader on crops with its training fonts: what the fonts alone cost
    val = [(synth.to_bgr_array(c), t, r) for c, t, r, _ in data.val_crops(args.val_crops, args.procs)]
    val_res = eval_reader(rd16, val)["univ"]
    print("validation crops", val_res, flush=True)
    val_res["_us"] = eval_us(rd16, args.us_crops, args.procs)
    val_res["_eu1"] = eval_us(rd16, args.us_crops, args.procs, "eu1")

    e2e, e2e_n = end_to_end(M, scenes)
    real_res = eval_real(M, args.real) if os.path.isdir(args.real) else None
    if real_res:
        _save_real(args.work, real_res)
    write_report(args, dets, readers, e2e, e2e_n, len(scenes), len(items), len(scene_items), per_font,
                 val_res, earlier, real_res)


def eval_us(rd, n, procs, style="us"):
    """Exact text of the United States (or one-line European, style "eu1") real-look crops with
    held-out seeds (univ): [share, n]."""
    us = [(synth.to_bgr_array(c), t) for c, t, _, _ in data.held_us_crops(n, procs, style)]
    got = rd([c for c, _ in us])
    ok = sum(int(g[0] == t) for g, (_, t) in zip(got, us)) / max(1, len(us))
    print({"us": "United States", "eu1": "one-line European"}[style], "crops", ok, flush=True)
    return [ok, len(us)]


def eval_detectors(M, scenes):
    dets = {}
    for name, size, ver in [("v16/orvane_anpr_d_v16_640p_fp32.dat", 640, "v16"),
                            ("v16/orvane_anpr_d_v16_320p_fp32.dat", 320, "v16"),
                            ("orvane_anpr_d_v14_pico_640p_fp32.dat", 640, "v14"),
                            ("orvane_anpr_d_v14_pico_640p_fp16.dat", 640, "v14"),
                            ("orvane_anpr_d_v14_pico_320p_fp32.dat", 320, "v14"),
                            ("orvane_anpr_d_v14_pico_320p_fp16.dat", 320, "v14")] + large_detectors(M):
        dets[name] = eval_detector(Detector(os.path.join(M, name), size, ver), scenes)
        print(name, dets[name], flush=True)
    return dets


def end_to_end(M, scenes):
    """The default pair on the held-out scenes: share of plates found (IoU >= 0.5) and read exactly."""
    det = Detector(os.path.join(M, "v16/orvane_anpr_d_v16_640p_fp32.dat"), 640, "v16")
    rd = Reader(os.path.join(M, "v16/orvane_anpr_r_v16_fp32.dat"),
                os.path.join(M, "v16/orvane_anpr_r_v16_fp32_config.dat"), "v16")
    e2e_ok = e2e_n = 0
    for sc in scenes:
        bgr = synth.to_bgr_array(sc.image)
        found = det(bgr)
        boxes = [[int(v) for v in d["bbox"]] for d in found]
        crops_ = [bgr[b[1]:b[3], b[0]:b[2]] for b in boxes if b[2] > b[0] and b[3] > b[1]]
        texts = rd(crops_) if crops_ else []
        for p in sc.plates:
            e2e_n += 1
            for b, (t, _) in zip(boxes, texts):
                if iou(b, p["box"]) >= 0.5 and t == p["text"]:
                    e2e_ok += 1
                    break
    e2e = e2e_ok / max(1, e2e_n)
    print("end to end", e2e, flush=True)
    return e2e, e2e_n


def detector_section(args, dets, n_scenes):
    L = ["## Detectors", "",
         "%d scenes with 0-4 plates (%d plates), default thresholds (score 0.25, IoU 0.5), "
         "match at IoU >= 0.5." % (n_scenes, next(iter(dets.values()))["plates"]), "",
         "| file | recall | precision | ms/image (ONNX Runtime defaults, this machine) |", "|---|---|---|---|"]
    for k, v in dets.items():
        L.append("| %s | %s | %s | %.1f |" % (k, _pct(v["recall"]), _pct(v["precision"]), v["ms_per_image"]))
    if large_detectors(args.models):
        L += ["", "The v14 sizes pico, micro and small share the file of their resolution and precision; "
              "medium and large share the larger network's (its files `orvane_anpr_d_v14_medium_*`).", ""]
    else:
        L += ["", "Every v14 size name (pico ... large) shares the file of its resolution and precision.", ""]
    return L


def end_to_end_section(e2e, e2e_n):
    return ["## End to end", "",
            "Default pair (v16 640p_fp32 detector, v16 fp32 reader, region univ) on the held-out scenes: "
            "%s of %d plates found (IoU >= 0.5) and read exactly." % (_pct(e2e), e2e_n), ""]


def update_detectors(args):
    """Measures the detectors on the held-out scenes (and the default pair end to end) only and
    rewrites their sections of the report, the earlier layouts' and the file list too."""
    scenes = data.held_scenes(args.scenes, args.procs)
    dets = eval_detectors(args.models, scenes)
    e2e, e2e_n = end_to_end(args.models, scenes)
    res = eval_earlier(args.models, scenes)
    with open(args.report, encoding="utf-8") as f:
        text = f.read()
    text = replace_section(text, "## Detectors", detector_section(args, dets, len(scenes))[:-1], "## Earlier detectors")
    text = replace_section(text, "## Earlier detectors", earlier_section(args.models, res, len(scenes)),
                           "## Readers")
    text = replace_section(text, "## End to end", end_to_end_section(e2e, e2e_n)[:-1], "## Real photos")
    text = replace_section(text, "## Published files", published_section(args.models))
    with open(args.report, "w", encoding="utf-8") as f:
        f.write(text)


def _pct(v):
    return "%.1f%%" % (100 * v)


def write_report(args, dets, readers, e2e, e2e_n, n_scenes, n_crops, n_scene_crops, per_font, val_res,
                 earlier=None, real_res=None):
    L = ["# Model set report", "",
         "Written by `tools/modelkit/evaluate.py`. Held-out synthetic data: seeds never used in training, "
         "fonts never used in training (%s)." % ", ".join(
             sorted({os.path.basename(p) for s in synth.SCRIPTS for p, _ in synth.available_fonts(s, "heldout")})),
         ""] + detector_section(args, dets, n_scenes)
    if earlier:
        L += earlier_section(args.models, earlier, n_scenes) + [""]
    L += ["## Readers", "",
          ("The v15 and v14 reader sizes pico, micro and small share one network's files; medium and large "
           "read with the larger reader (`orvane_anpr_r_v15_medium_*`%s; see the README)."
           % (", large with files of its own, `orvane_anpr_r_v15_large_*`"
              if V15_READERS["large"][0] in large_readers(args.models) else "")
           if large_readers(args.models) else
           "Every v15 and v14 reader size shares one network's files."), "",
          "Exact plate text. *crops*: %d held-out plate crops (box jitter 4%%); *scene crops*: %d crops "
          "cut at the ground-truth boxes of the held-out scenes. *univ* decodes over every class; "
          "*region* restricts to the plate's region (euplus, na, korea/kor, china, japan)." % (n_crops, n_scene_crops),
          "", "| file | set | mode | latin | korean | chinese | japanese | median confidence |",
          "|---|---|---|---|---|---|---|---|"]
    for k, v in readers.items():
        for setname in ("crops", "scene_crops"):
            for mode in ("univ", "region"):
                r = v[setname][mode]
                L.append("| %s | %s | %s | %s | %s | %s | %s | %d |" % (
                    k, setname, mode, *[_pct(r.get(s, 0)) for s in ("latin", "korean", "chinese", "japanese")],
                    r["_median_conf"]))
    L += ["", "Default reader (v16 fp32, univ) by held-out font, %d crops each:" % args.font_crops, "",
          "| script | font | exact text |", "|---|---|---|"]
    L += ["| %s | %s | %s |" % (sc, f, _pct(v)) for sc, f, v in per_font]
    scores = ", ".join("%s %s" % (s, _pct(val_res[s])) for s in ("latin", "korean", "chinese", "japanese"))
    L += ["", "The same reader on %d crops drawn like the held-out crops but with its training fonts "
          "and seeds of their own: %s." % (sum(val_res["_n"].values()), scores)]
    if "_us" in val_res:
        L += ["", "The same reader on %d United States plates drawn like the real-look ones (state name, "
              "slogan, pictures, stickers, small stacked characters and emblems beside or between the groups, "
              "vanity texts; held-out seeds, half of them in the held-out faces, the others in the plates' "
              "DIN-like faces): %s exact." % (val_res["_us"][1], _pct(val_res["_us"][0]))]
    if "_eu1" in val_res:
        L += ["", "The same reader on %d one-line European plates drawn like the real-look ones (country "
              "band, seals and stickers between the groups, a right band, dashes; held-out seeds as above): "
              "%s exact." % (val_res["_eu1"][1], _pct(val_res["_eu1"][0]))]
    L += [""] + end_to_end_section(e2e, e2e_n)
    if real_res:
        L += real_section(real_res) + [""]
    L += ["## Training", ""] + training_lines(args.work)
    for step in ("base", "round3", "round4", "round5", "round6", "round7", "round8", "final"):
        path = os.path.join(args.work, "times_step_%s.json" % step)
        if os.path.exists(path):  # build.sh's steps, one after another
            bt = json.load(open(path))
            L.append("- build step %s (build.sh, THREADS=%s): %.1f min wall" % (step, bt["threads"],
                                                                               bt["seconds"] / 60))
    L += [""] + published_section(args.models)
    with open(args.report, "w", encoding="utf-8") as f:
        f.write("\n".join(L) + "\n")


# build.sh's training runs, network by network: train.py writes times_<what><tag>.json
TRAINING_PHASES = [
    ("detector, small network", "detector", ("", "2", "3", "4")),
    ("detector, wide network", "detector", ("wide", "hard")),
    ("reader, small network", "reader", ("", "real1", "br", "br2")),
    ("reader, wide network", "reader", ("wide", "widebr", "widebr2", "widebr3", "widebr3b")),
    ("round three: detector, wide network", "detector", ("world", "worldhard")),
    ("round three: reader, wide network", "reader", ("wideworld",)),
    ("round three: reader, small network", "reader", ("world",)),
    ("round four: detector, wide network", "detector", ("r4", "r4hard")),
    ("round four: reader, wide network", "reader", ("wider4",)),
    ("round four: reader, small network", "reader", ("r4",)),
]


def training_lines(work):
    def load(name):
        path = os.path.join(work, "times_%s.json" % name)
        return json.load(open(path)) if os.path.exists(path) else None
    L = []
    data = [r for r in (load("data"), load("datareal")) if r]
    if data:
        L.append("- data (%s generator processes): %.1f min wall" % (data[0]["procs"], sum(r["seconds"] for r in data) / 60))
    for label, what, tags in TRAINING_PHASES:
        runs = [load(what + t) for t in tags]
        done = [r for r in runs if r]
        if not done:
            continue
        missing = [what + t for t, r in zip(tags, runs) if not r]
        L.append("- %s (%s torch threads): %.1f min wall, %s steps%s" % (
            label, "/".join(sorted({str(r["threads"]) for r in done})), sum(r["seconds"] for r in done) / 60,
            " + ".join(str(r["steps"]) for r in done), " (not timed: %s)" % ", ".join(missing) if missing else ""))
    return L


def published_section(models):
    distinct, links, files = du(models)
    L = ["## Published files", "",
         "%d distinct bytes (%.2f MB) in %d files, %d symlinks." % (
             distinct, distinct / 1e6, sum(1 for f in files if not str(f[1]).startswith("->")), links), "",
         "| remote name | size or link |", "|---|---|"]
    for n, s in files:
        L.append("| %s | %s |" % (n, s))
    return L


def update_earlier(args):
    """Measures the earlier detector's files only and rewrites their section and the file list."""
    scenes = data.held_scenes(args.scenes, args.procs)
    res = eval_earlier(args.models, scenes)
    with open(args.report, encoding="utf-8") as f:
        text = f.read()
    text = replace_section(text, "## Earlier detectors", earlier_section(args.models, res, len(scenes)),
                           "## Readers")
    text = replace_section(text, "## Published files", published_section(args.models))
    with open(args.report, "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main()

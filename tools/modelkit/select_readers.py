"""Measures candidate default (v16) reader pairs beside the published one: the figures a round's
recipe is chosen on and checked against. Each candidate is exported as the v16 fp32 file would be
(the wide network and the small one, the surer reading kept) into work/select/<name>/ and read
through evaluate.Reader (the system's pre-processing, ONNX Runtime).

  python select_readers.py --name published
  python select_readers.py --name r8 --wide reader_wide_r8.pt --small reader_r8.pt

Figures (each written to work/select/<name>.json and printed):
- synthetic held-out crops (evaluate's 1200, Latin / Korean / Chinese / Japanese, univ);
- drawn United States and one-line European plates with held-out seeds (500 each);
- plates of national patterns whose faces draw the shared pairs alike (synth.make_pattern_crop):
  held-out registrations of the training patterns in the held-out faces, and unseen patterns;
- the real crops (Brazilian one-line, European two-line; validation only, never trained on);
- the Open Images calibration and validation photos' plates read by eye, cut at their boxes and
  at moved boxes; and end to end with the published v16 640p detector on the whole photos.

Which of these chose a published file is said in the kit README (*Which set decided what*)."""
from __future__ import annotations

import argparse
import json
import os

import numpy as np
import torch

import evaluate as ev
import export
import kitdata as data
import nets
import realdata as real
import synth

MOVED = 3  # moved boxes per plate read by eye
MOVED_SEED = 12345


def moved_boxes(box, rng, W, H):
    """A box moved by up to 5% across and 8% up or down and scaled by 0.85-1.2 in width and
    0.8-1.25 in height, as a detector's boxes differ from the annotators'."""
    x1, y1, x2, y2 = box
    w, h = x2 - x1, y2 - y1
    cx = (x1 + x2) / 2 + float(rng.uniform(-0.05, 0.05)) * w
    cy = (y1 + y2) / 2 + float(rng.uniform(-0.08, 0.08)) * h
    w *= float(rng.uniform(0.85, 1.2))
    h *= float(rng.uniform(0.8, 1.25))
    return [max(0, int(cx - w / 2)), max(0, int(cy - h / 2)), min(W, int(cx + w / 2)), min(H, int(cy + h / 2))]


def read_plate_items(split, texts=real.OPEN_IMAGES_TEXTS):
    """([(bgr crop at the box, text)], [(bgr crop at a moved box, text)]) of a split's plates
    read by eye."""
    rng = np.random.default_rng(MOVED_SEED)
    at_box, moved, imgs = [], [], {}
    for p, b, t in real.open_images_texts(split, texts=texts):
        if not t:
            continue
        img = imgs.setdefault(p, real.load_rgb(p))
        x1, y1, x2, y2 = (int(v) for v in b)
        at_box.append((real.bgr(img.crop((x1, y1, max(x2, x1 + 1), max(y2, y1 + 1)))), t))
        for _ in range(MOVED):
            m = moved_boxes(b, rng, *img.size)
            moved.append((real.bgr(img.crop((m[0], m[1], max(m[2], m[0] + 1), max(m[3], m[1] + 1)))), t))
    return at_box, moved


def exact(rd, items, region="univ", batch=64):
    ok = 0
    for i in range(0, len(items), batch):
        chunk = items[i:i + batch]
        ok += sum(int(g[0] == t) for g, (_, t) in zip(rd([c for c, _ in chunk], region), chunk))
    return ok / max(1, len(items))


def export_pair(wide_pt, small_pt, work, out_dir):
    """The v16 fp32 file of the pair (wide_pt and small_pt in work/) and its configuration."""
    os.makedirs(os.path.join(out_dir, "v16"), exist_ok=True)
    wide = export._load_reader(work, wide_pt)
    small = export._load_reader(work, small_pt)
    path = os.path.join(out_dir, "v16", "orvane_anpr_r_v16_fp32.dat")
    export._export(nets.ReaderExport(wide, partner=small, ending=export.text_ending()), torch.zeros(2, 3, *data.READER_HW), path,
                   {"input": {0: "batch"}, "output": {0: "batch"}})
    with open(os.path.join(out_dir, "v16", "orvane_anpr_r_v16_fp32_config.dat"), "w", encoding="utf-8") as f:
        json.dump(export.reader_config("v16"), f, ensure_ascii=False, separators=(",", ":"))
    return out_dir


def limit_threads(n):
    """ONNX Runtime sessions of evaluate.py on n threads (the machine is shared)."""
    make = ev.ort.InferenceSession

    def session(path, sess_options=None, **kw):
        opts = sess_options or ev.ort.SessionOptions()
        opts.intra_op_num_threads = n
        opts.inter_op_num_threads = 1
        return make(path, sess_options=opts, **kw)
    ev.ort.InferenceSession = session


def measure(models, name, procs, parts, det_models="../../models", texts=real.OPEN_IMAGES_TEXTS):
    rd = ev.Reader(os.path.join(models, "v16/orvane_anpr_r_v16_fp32.dat"),
                   os.path.join(models, "v16/orvane_anpr_r_v16_fp32_config.dat"), "v16")
    res = {"name": name}
    if "synthetic" in parts:
        items = [(synth.to_bgr_array(c), t, r) for c, t, r, _ in data.held_crops(1200, procs)]
        res["synthetic"] = ev.eval_reader(rd, items)["univ"]
        print(name, "synthetic", res["synthetic"], flush=True)
    if "drawn" in parts:
        res["us"] = ev.eval_us(rd, 500, procs, "us")
        res["eu1"] = ev.eval_us(rd, 500, procs, "eu1")
    if "pattern" in parts:
        for split, n in (("heldout", 1000), ("unseen", 500)):
            items = [(synth.to_bgr_array(c), t) for c, t, _, _ in data.held_pattern_crops(n, procs, split)]
            res["pattern_" + split] = exact(rd, items)
            print(name, "pattern", split, res["pattern_" + split], flush=True)
    if "real" in parts:
        for c in ("br", "eu"):
            res["real_" + c] = exact(rd, ev.real_crop_items(real.REAL_DIR, c))
            print(name, "real", c, res["real_" + c], flush=True)
    if "read" in parts:
        for split in ("calib", "val"):
            at_box, moved = read_plate_items(split, texts)
            res["read_" + split] = [exact(rd, at_box), len(at_box)]
            res["moved_" + split] = exact(rd, moved)
            print(name, "read plates", split, res["read_" + split], "moved", res["moved_" + split], flush=True)
    if "e2e" in parts:
        det = ev.Detector(os.path.join(det_models, ev.REAL_DETECTORS[0][0]), 640, "v16")
        for split in ("calib", "val"):
            res["e2e_" + split] = ev.end_to_end_read(det, rd, real.open_images_texts(split, texts=texts))
            print(name, "end to end", split, res["e2e_" + split], flush=True)
    return res


PARTS = ("synthetic", "drawn", "pattern", "real", "read", "e2e")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--name", required=True, help="the candidate's name (published: the files in --models)")
    ap.add_argument("--wide", default="", help="the wide network's checkpoint in --work")
    ap.add_argument("--small", default="", help="the small network's checkpoint in --work")
    ap.add_argument("--models", default="../../models")
    ap.add_argument("--work", default="work")
    ap.add_argument("--procs", type=int, default=3)
    ap.add_argument("--threads", type=int, default=3)
    ap.add_argument("--parts", nargs="+", default=list(PARTS), choices=PARTS)
    ap.add_argument("--texts", default=real.OPEN_IMAGES_TEXTS,
                    help="the Open Images plates' texts (an earlier file measures on the plates read then)")
    ap.add_argument("--det-models", default="", help="the detector's models folder (default --models)")
    args = ap.parse_args()
    torch.set_num_threads(args.threads)
    limit_threads(args.threads)
    models = args.models
    if args.wide:
        models = export_pair(args.wide, args.small, args.work, os.path.join(args.work, "select", args.name))
    os.makedirs(os.path.join(args.work, "select"), exist_ok=True)
    path = os.path.join(args.work, "select", args.name + ".json")
    for part in args.parts:  # each part's figures saved as soon as they are measured
        res = measure(models, args.name, args.procs, [part], args.det_models or args.models, args.texts)
        old = json.load(open(path)) if os.path.exists(path) else {}
        old.update(res)
        with open(path, "w") as f:
            json.dump(old, f, indent=1)


if __name__ == "__main__":
    main()

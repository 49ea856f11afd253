"""Measures candidate wide detectors beside the published one: the figures a detector pass is chosen
on and checked against. A candidate checkpoint gets its operating point by the kit's rule
(export.calibrate_photos on the Open Images calibration photos, with the halved read), is exported
as the v16 640p fp32 file would be into work/select_det/<name>/ and read through evaluate.Detector
(the system's pre- and post-processing, ONNX Runtime).

  python select_detectors.py --name published
  python select_detectors.py --name usrear --detector detector_wide_usrear_hard.pt

Figures (written to work/select_det/<name>.json and printed):
- the synthetic held-out scenes (evaluate.py's 300): recall and precision;
- 120 drawn rear views of United States cars (synth.make_us_rear_scene), held-out fonts and seeds;
- the held-out dashcam videos: recall at IoU >= 0.5, boxes on no boxed plate a frame;
- the Open Images calibration and validation photos: recall of the plates at least 10 px high at
  the 640-px input (by height band), boxes on no boxed plate a photo;
- their plates read by eye: found (a box at IoU >= 0.5) and read exactly end to end by the
  candidate with the published default reader (v16).

Which of these chose a published file is said in the kit README (*Which set decided what*)."""
from __future__ import annotations

import argparse
import json
import os

import torch

import evaluate as ev
import export
import kitdata as data
import nets
import realdata as real
from select_readers import limit_threads

PUBLISHED_DET = "v16/orvane_anpr_d_v16_640p_fp32.dat"
PARTS = ("synthetic", "rear", "videos", "photos", "e2e")


def export_candidate(ckpt, work, out_dir, n_scenes, procs):
    """The v16 640p fp32 file of the checkpoint (in work) at its calibrated heat; returns (path, heat)."""
    det = export.load_detector(work, ckpt)
    os.makedirs(os.path.join(out_dir, "v16"), exist_ok=True)
    heat = export.calibrate_photos(det, out_dir, n_scenes, procs, flip=False, coarse=export.COARSE_MIN_HEIGHT)
    path = os.path.join(out_dir, PUBLISHED_DET)
    export._export(nets.DetExport(det, 640, "v16", heat, flip=False, coarse=export.COARSE_MIN_HEIGHT),
                   torch.zeros(1, 3, 640, 640), path, in_name="images")
    return path, heat


def measure(det_path, name, parts, models, n_scenes=300, procs=3):
    det = ev.Detector(det_path, 640, "v16")
    res = {"name": name}
    if "synthetic" in parts:  # the held-out scenes of evaluate.py (held-out fonts and seeds)
        res["synthetic"] = ev.eval_detector(det, data.held_scenes(n_scenes, procs))
        print(name, "synthetic held-out", res["synthetic"], flush=True)
    if "rear" in parts:  # drawn rear views of United States cars, held-out fonts and seeds
        res["rear"] = ev.eval_detector(det, data.held_us_rear_scenes(120, procs))
        print(name, "United States rear views", res["rear"], flush=True)
    if "videos" in parts:
        frames = [(real.bgr(real.load_rgb(p)), boxes) for p, _, boxes in real.scenes(real.REAL_DIR, held=True)]
        res["videos"] = ev.eval_real_detector(det, frames)
        print(name, "held-out videos", res["videos"], flush=True)
    if "photos" in parts:
        for split in ("calib", "val"):
            photos = [(real.bgr(real.load_rgb(p)), boxes) for p, _, boxes in real.open_images(split=split)]
            res["oi_" + split] = ev.eval_open_images(det, photos)
            print(name, "Open Images", split, res["oi_" + split], flush=True)
    if "e2e" in parts:
        rd = ev.Reader(os.path.join(models, "v16/orvane_anpr_r_v16_fp32.dat"),
                       os.path.join(models, "v16/orvane_anpr_r_v16_fp32_config.dat"), "v16")
        for split in ("calib", "val"):
            res["e2e_" + split] = ev.end_to_end_read(det, rd, real.open_images_texts(split))
            print(name, "end to end", split, res["e2e_" + split], flush=True)
    return res


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--name", required=True, help="the candidate's name (published: the file in --models)")
    ap.add_argument("--detector", default="", help="the wide detector's checkpoint in --work")
    ap.add_argument("--models", default="../../models")
    ap.add_argument("--work", default="work")
    ap.add_argument("--calib-scenes", type=int, default=200)
    ap.add_argument("--procs", type=int, default=3)
    ap.add_argument("--threads", type=int, default=3)
    ap.add_argument("--parts", nargs="+", default=list(PARTS), choices=PARTS)
    args = ap.parse_args()
    torch.set_num_threads(args.threads)
    limit_threads(args.threads)
    out = os.path.join(args.work, "select_det")
    os.makedirs(out, exist_ok=True)
    path = os.path.join(out, args.name + ".json")
    old = json.load(open(path)) if os.path.exists(path) else {}
    det_path = os.path.join(args.models, PUBLISHED_DET)
    if args.detector:
        det_path, heat = export_candidate(args.detector, args.work, os.path.join(out, args.name), args.calib_scenes,
                                          args.procs)
        old.update({"detector": args.detector, "heat": heat})
    for part in args.parts:  # each part's figures saved as soon as they are measured
        old.update(measure(det_path, args.name, [part], args.models, procs=args.procs))
        with open(path, "w") as f:
            json.dump(old, f, indent=1)


if __name__ == "__main__":
    main()

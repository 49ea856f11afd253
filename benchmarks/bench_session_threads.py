"""The recognition road's inference threads: the package's sessions beside the
runtime's default sessions, and beside the lean road.

Every recognition runs the detector and then the reader. With the runtime's
default options each session has its own pool of one thread per processor,
spinning for a while after each run, so the two pools compete: the detector
run right after the reader waits for the reader's spinning threads. The
package's sessions spin only while a run lasts and use the processors this
process may use.

Sides, all on the default models (v16 detector 640p_fp32, v16 reader fp32,
region univ, CPU), `orvane_anpr_from_image_file` on files:
  - package:  the package as built;
  - defaults: the package with its sessions made with the runtime's default
              options (as they were made before), everything else the same;
  - lean:     Pillow + NumPy + onnxruntime sessions with default options on the
              same model files (benchkit.Reference).
The answers of package and defaults must be identical, bit for bit; the run
stops otherwise.

Prints images/s at 1 and 4 calling threads for samples/car_1080p.jpg and for
100 Open Images photos (taken in name order, cycled), the sides taking turns,
and the ratios.

Usage: .venv/bin/python benchmarks/bench_session_threads.py [--seconds S] [--photos DIR]
"""
import argparse
import itertools
import json
import os
import sys
import threading
from pathlib import Path

import onnxruntime as ort

ROOT = Path(__file__).resolve().parent.parent
if str(ROOT) not in sys.path:
    sys.path.insert(0, str(ROOT))

import orvane_anpr  # noqa: E402
from orvane_anpr import orvane_anpr_p  # noqa: E402
from benchkit import Reference, pooled  # noqa: E402

PHOTOS = Path(os.environ.get("OPEN_IMAGES_PLATES", "/work/shared/data/open-images-plates")) / "images"


class DefaultSession(ort.InferenceSession):
    """A session with the runtime's default options: only the graph
    optimisation level the package asks for is kept."""

    def __init__(self, model, sess_options=None, providers=None, **kwargs):
        options = None
        level = ort.GraphOptimizationLevel.ORT_ENABLE_ALL
        if sess_options is not None and sess_options.graph_optimization_level != level:
            options = ort.SessionOptions()
            options.graph_optimization_level = sess_options.graph_optimization_level
        super().__init__(model, options, providers=providers, **kwargs)


def models():
    return (orvane_anpr.ov_anpr_detector_v16("640p_fp32", "cpu"),
            orvane_anpr.ov_anpr_ocr_v16("fp32", "univ", "cpu"))


def default_models():
    real = ort.InferenceSession
    ort.InferenceSession = DefaultSession
    try:
        return models()
    finally:
        ort.InferenceSession = real


def lean_road():
    det_path = orvane_anpr_p.download_anpr_detector_v16_model("640p_fp32")
    ocr_path, config_path = orvane_anpr_p.download_anpr_ocr_v16_model("fp32")
    with open(config_path, encoding="utf-8") as f:
        config = json.load(f)
    providers = ["CPUExecutionProvider"]
    return Reference(ort.InferenceSession(det_path, providers=providers),
                     ort.InferenceSession(ocr_path, providers=providers), config)


def cycling(paths, fn):
    """fn(path) over `paths` in turn, shared by the calling threads."""
    it = itertools.cycle(paths)
    lock = threading.Lock()

    def call():
        with lock:
            path = next(it)
        return fn(path)
    return call


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seconds", type=float, default=8.0, help="duration of each side's run")
    ap.add_argument("--photos", default=str(PHOTOS))
    ap.add_argument("--count", type=int, default=100)
    ap.add_argument("--threads", default="1,4")
    args = ap.parse_args()
    os.environ.setdefault("ORVANE_ANPR_SKIP_UPDATE", "1")

    package, defaults, lean = models(), default_models(), lean_road()
    sets = {"car_1080p.jpg": [str(ROOT / "samples" / "car_1080p.jpg")]}
    photos = sorted(Path(args.photos).glob("*.jpg"))[:args.count]
    if photos:
        sets[f"{len(photos)} Open Images photos"] = [str(p) for p in photos]
    else:
        print(f"no photos in {args.photos}: the sample only")

    for name, paths in sets.items():
        for path in paths:
            a = orvane_anpr.orvane_anpr_from_image_file(*package, path)["results"]
            b = orvane_anpr.orvane_anpr_from_image_file(*defaults, path)["results"]
            if a != b:
                sys.exit(f"{path}: the sessions disagree\n  package  {a}\n  defaults {b}")
        print(f"{name}: package and default sessions give the same answers")

    print(f"\nimages/s, {args.seconds:.0f} s per side in 4 turns, the sides taking turns")
    print(f"{'set':<26}{'threads':>8}{'package':>10}{'defaults':>10}{'lean':>8}"
          f"{'pkg/defaults':>14}{'pkg/lean':>10}{'failed':>8}")
    for name, paths in sets.items():
        sides = {
            "package": cycling(paths, lambda p: orvane_anpr.orvane_anpr_from_image_file(*package, p)),
            "defaults": cycling(paths, lambda p: orvane_anpr.orvane_anpr_from_image_file(*defaults, p)),
            "lean": cycling(paths, lean.from_file),
        }
        for n in (int(t) for t in args.threads.split(",")):
            got = pooled(sides, n, args.seconds)
            p, d, l = (got[k].per_second for k in ("package", "defaults", "lean"))
            failed = sum(r.failures for r in got.values())
            print(f"{name:<26}{n:>8}{p:>10.1f}{d:>10.1f}{l:>8.1f}{p / d:>13.2f}x{p / l:>9.2f}x{failed:>8}")
            for r in got.values():
                if r.first_error:
                    print(f"  first failure: {r.first_error}")


if __name__ == "__main__":
    main()

"""Two model sets side by side: the default pair's whole road (file to plates) with each.

Builds the default detector (v16 640p_fp32) and reader (v16 fp32, region univ) once from each
models folder (each with a model cache of its own), then reads the image with the two pairs
in turn, so that both see the same machine load, and prints the median time per image of
each and their ratio.

Usage: .venv/bin/python benchmarks/bench_model_sets.py BEFORE_DIR AFTER_DIR [--image PATH] [--repeat N]
"""
import argparse
import contextlib
import io
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
if str(ROOT) not in sys.path:
    sys.path.insert(0, str(ROOT))

import orvane_anpr as oa  # noqa: E402


def pair(models, home):
    """The default pair read from the models folder, cached under home."""
    os.environ["ORVANE_ANPR_MODEL_URL"] = Path(models).resolve().as_uri() + "/"
    os.environ["HOME"] = home
    return oa.ov_anpr_detector_v16("640p_fp32", backend="cpu"), oa.ov_anpr_ocr_v16("fp32", "univ", backend="cpu")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("before")
    ap.add_argument("after")
    ap.add_argument("--image", default=str(ROOT / "samples" / "car_1080p.jpg"))
    ap.add_argument("--repeat", type=int, default=15)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        sides = {}
        for name in ("before", "after"):
            home = os.path.join(tmp, name)
            os.makedirs(home)
            with contextlib.redirect_stdout(io.StringIO()):  # the store's download progress
                sides[name] = pair(getattr(args, name), home)
        times = {name: [] for name in sides}
        plates = {}
        for _ in range(args.repeat):
            for name, (det, ocr) in sides.items():
                t0 = time.perf_counter()
                res = oa.orvane_anpr_from_image_file(det, ocr, args.image)
                times[name].append(time.perf_counter() - t0)
                plates[name] = [(r["ocr"], r["ocr_conf"]) for r in res["results"]]
    med = {name: statistics.median(v) * 1000 for name, v in times.items()}
    for name in sides:
        print("%-6s %8.1f ms/image (median of %d)  plates %s" % (name, med[name], args.repeat, plates[name]))
    print("after / before: %.2f" % (med["after"] / med["before"]))


if __name__ == "__main__":
    main()

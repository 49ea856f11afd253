"""Two model sets side by side: the default pair's whole road (file to plates) with each.

Builds the default detector (v16 640p_fp32) and reader (v16 fp32, region univ) from each
models folder (each with a model cache of its own) in a process of its own, as a user has one
pair in a process: two pairs in one process share the processors' caches and the inference
threads of both, which slows the larger pair more than its own work does. The two sides take
turns (--rounds), so that both see the same machine load; each round reads the image a few
times to warm up and then --repeat times. Prints the median time per image of each side and
their ratio.

Usage: .venv/bin/python benchmarks/bench_model_sets.py BEFORE_DIR AFTER_DIR [--image PATH]
       [--repeat N] [--rounds N]
"""
import argparse
import contextlib
import io
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
if str(ROOT) not in sys.path:
    sys.path.insert(0, str(ROOT))

import orvane_anpr as oa  # noqa: E402

WARM_UP = 5


def pair(models, home):
    """The default pair read from the models folder, cached under home."""
    os.environ["ORVANE_ANPR_MODEL_URL"] = Path(models).resolve().as_uri() + "/"
    os.environ["HOME"] = home
    return oa.ov_anpr_detector_v16("640p_fp32", backend="cpu"), oa.ov_anpr_ocr_v16("fp32", "univ", backend="cpu")


def side(models, image, repeat):
    """One side's round, in this process: the times in seconds and the plates read."""
    with tempfile.TemporaryDirectory() as home:
        with contextlib.redirect_stdout(io.StringIO()):  # the store's download progress
            det, ocr = pair(models, home)
        for _ in range(WARM_UP):
            oa.orvane_anpr_from_image_file(det, ocr, image)
        times = []
        for _ in range(repeat):
            t0 = time.perf_counter()
            res = oa.orvane_anpr_from_image_file(det, ocr, image)
            times.append(time.perf_counter() - t0)
    return {"times": times, "plates": [(r["ocr"], r["ocr_conf"]) for r in res["results"]]}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("before", nargs="?")
    ap.add_argument("after", nargs="?")
    ap.add_argument("--image", default=str(ROOT / "samples" / "car_1080p.jpg"))
    ap.add_argument("--repeat", type=int, default=15)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--side", help=argparse.SUPPRESS)  # a child's one side
    args = ap.parse_args()
    if args.side:
        print(json.dumps(side(args.side, args.image, args.repeat)))
        return
    if not (args.before and args.after):
        print("bench_model_sets: give two models folders (before, after) to compare")
        return
    times = {"before": [], "after": []}
    plates = {}
    for _ in range(args.rounds):
        for name in times:
            run = subprocess.run([sys.executable, __file__, "--side", getattr(args, name), "--image", args.image,
                                  "--repeat", str(args.repeat)], capture_output=True, text=True)
            if run.returncode:
                sys.exit("bench_model_sets: the %s side failed:\n%s" % (name, run.stderr.strip()))
            got = json.loads(run.stdout.strip().splitlines()[-1])
            times[name] += got["times"]
            plates[name] = got["plates"]
    med = {name: statistics.median(v) * 1000 for name, v in times.items()}
    for name in times:
        print("%-6s %8.1f ms/image (median of %d)  plates %s" % (name, med[name], len(times[name]), plates[name]))
    print("after / before: %.2f" % (med["after"] / med["before"]))


if __name__ == "__main__":
    main()

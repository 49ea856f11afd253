"""Recognition pipeline speed: the package's road beside a Pillow/NumPy road.

Both roads run the same ONNX Runtime sessions (the ones the package's detector and
reader opened), so the difference is everything around `session.run`: decoding the
file, channel order, the detector's resize and tensor, its post-processing and
suppression, the crops, the reader's resize and tensor, and the decoding.

The reference is the lean road: the picture stays RGB throughout (Pillow's
resize for the detector, PIL's crop for the plates), tensors made with NumPy,
the reading decoded with NumPy indexing over all steps at once. The run stops
unless both roads find the same plates.

Prints, for a 1920x1080 image with the default models (v16 detector 640p_fp32,
v16 reader fp32, region univ, CPU), the roads taking turns:
  - per image (medians): total, session.run and the rest, for each road and
    entry (file, array), with failed calls;
  - the ratios;
  - images per second on 1, 2 and 4 threads sharing one detector and one reader,
    the 1-thread ratio beside the pooled ones, and failed calls.

Usage: .venv/bin/python benchmarks/bench_pipeline.py [--image PATH] [--repeat N]
"""
import argparse
import json
import os
import statistics
import sys
import threading
import time
from pathlib import Path

import numpy as np
import onnxruntime as ort
from PIL import Image

ROOT = Path(__file__).resolve().parent.parent
if str(ROOT) not in sys.path:
    sys.path.insert(0, str(ROOT))


# ---- session.run accounting ---------------------------------------------------
# Every session the package opens is one of these; time spent in run() is counted
# per thread. Installed before the package's modules load.

class _RunClock(threading.local):
    seconds = 0.0
    cpu = 0.0  # this thread's processor time inside run()


RUN_CLOCK = _RunClock()
SESSIONS = []


class TimedSession(ort.InferenceSession):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        SESSIONS.append(self)

    def run(self, *args, **kwargs):
        t0, c0 = time.perf_counter(), time.thread_time()
        try:
            return super().run(*args, **kwargs)
        finally:
            RUN_CLOCK.seconds += time.perf_counter() - t0
            RUN_CLOCK.cpu += time.thread_time() - c0


ort.InferenceSession = TimedSession

import orvane_anpr  # noqa: E402  (after the session class is in place)
from orvane_anpr import orvane_anpr_p  # noqa: E402
from benchkit import Reference, pooled  # noqa: E402


def plates(result):
    return [(r["ocr"], r["ocr_conf"], r["ltrb"], r["ltrb_conf"]) for r in result["results"]]


# ---- measuring ----------------------------------------------------------------

def measure(sides, repeat):
    """{name: (total, other, cpu, failures)}: medians over `repeat` turns of the
    sides ({name: fn}, taking turns) of the total seconds, the seconds outside
    session.run, and the calling thread's processor seconds outside
    session.run (what the road itself computes there, without the time it
    waits for a processor)."""
    names = list(sides)
    got = {name: ([], [], [], [0]) for name in names}
    for name in names:
        sides[name]()
    for r in range(repeat):
        for name in (names if r % 2 == 0 else names[::-1]):
            totals, others, cpus, failed = got[name]
            RUN_CLOCK.seconds = RUN_CLOCK.cpu = 0.0
            t0, c0 = time.perf_counter(), time.thread_time()
            try:
                sides[name]()
            except Exception:  # noqa: BLE001 - counted
                failed[0] += 1
                continue
            total = time.perf_counter() - t0
            totals.append(total)
            others.append(total - RUN_CLOCK.seconds)
            cpus.append(time.thread_time() - c0 - RUN_CLOCK.cpu)
    return {name: (statistics.median(t), statistics.median(o), statistics.median(c), f[0])
            for name, (t, o, c, f) in got.items()}


def pick_image(arg):
    if arg:
        return Path(arg)
    samples = ROOT / "samples"
    for p in sorted(samples.glob("*")):
        if p.suffix.lower() in {".jpg", ".jpeg", ".png"}:
            with Image.open(p) as im:
                if im.size == (1920, 1080):
                    return p
    raise SystemExit("no 1920x1080 image in samples/; pass --image")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--image")
    ap.add_argument("--repeat", type=int, default=15)
    ap.add_argument("--seconds", type=float, default=4.0, help="duration of each thread run")
    ap.add_argument("--threads", default="1,2,4")
    args = ap.parse_args()

    path = pick_image(args.image)
    os.environ.setdefault("ORVANE_ANPR_SKIP_UPDATE", "1")
    detector = orvane_anpr.ov_anpr_detector_v16("640p_fp32", "cpu")
    det_session = SESSIONS[-1] if SESSIONS else None
    reader = orvane_anpr.ov_anpr_ocr_v16("fp32", "univ", "cpu")
    ocr_session = SESSIONS[-1] if len(SESSIONS) >= 2 else None
    if det_session is None or ocr_session is None or det_session is ocr_session:
        raise SystemExit("the package's sessions were not seen; cannot split session time")
    _, config_path = orvane_anpr_p.download_anpr_ocr_v16_model("fp32")
    with open(config_path, encoding="utf-8") as f:
        config = json.load(f)
    ref = Reference(det_session, ocr_session, config)

    with Image.open(path) as opened:
        img = np.ascontiguousarray(np.asarray(opened.convert("RGB"))[..., ::-1])
    ours_file = lambda: orvane_anpr.orvane_anpr_from_image_file(detector, reader, str(path))
    ours_array = lambda: orvane_anpr.orvane_anpr_from_cv2(detector, reader, img)
    ref_file = lambda: ref.from_file(str(path))
    ref_array = lambda: ref.from_bgr(img)

    a = plates(ours_file())
    for other in (ours_array(), ref_file(), ref_array()):
        if plates(other) != a:
            sys.exit(f"the roads disagree:\n  package   {a}\n  reference {plates(other)}")
    print(f"image {path.name} {img.shape[1]}x{img.shape[0]}, {len(a)} plates "
          f"{[p[0] for p in a]}; both roads, both entries: the same plates")

    rows = {}
    for road, ours, theirs in (("file", ours_file, ref_file), ("array", ours_array, ref_array)):
        got = measure({"package": ours, "reference": theirs}, args.repeat)
        rows[f"{road}/package"], rows[f"{road}/reference"] = got["package"], got["reference"]

    print(f"\nmedians of {args.repeat} turns each, the roads taking turns")
    print(f"{'road':<18}{'total ms':>10}{'run ms':>10}{'other ms':>10}{'other/total':>13}"
          f"{'other cpu ms':>14}{'failed':>8}")
    for name, (total, other, cpu, failed) in rows.items():
        print(f"{name:<18}{total * 1e3:>10.2f}{(total - other) * 1e3:>10.2f}{other * 1e3:>10.2f}"
              f"{other / total:>12.1%}{cpu * 1e3:>14.2f}{failed:>8}")
    print("(other cpu: the calling thread's processor time outside session.run)")
    print()
    for road in ("file", "array"):
        (pt, po, _, _), (rt, ro, _, _) = rows[f"{road}/package"], rows[f"{road}/reference"]
        print(f"{road:<6} reference/package: other {ro / po:5.2f}x, total {rt / pt:5.2f}x")

    print(f"\nimages/s, threads sharing one detector and one reader (array entry), "
          f"{args.seconds:.0f} s per side in 4 turns:")
    print(f"  {'threads':>7} {'package':>9} {'reference':>10} {'ratio':>7} {'failed':>7}")
    single = None
    for n in (int(t) for t in args.threads.split(",")):
        got = pooled({"package": ours_array, "reference": ref_array}, n, args.seconds)
        ours, theirs = got["package"], got["reference"]
        ratio = ours.per_second / theirs.per_second
        single = ratio if n == 1 else single
        note = "" if n == 1 or single is None else f"   (1 thread: {single:.2f}x)"
        print(f"  {n:>7} {ours.per_second:>9.1f} {theirs.per_second:>10.1f} {ratio:>6.2f}x "
              f"{ours.failures + theirs.failures:>7}{note}")
        if ours.failures or theirs.failures:
            print(f"          first failure: {ours.first_error or theirs.first_error}")


if __name__ == "__main__":
    main()

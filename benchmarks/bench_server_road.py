"""The server's per-image road beside the bare pipeline call, in one run.

process_image does, around the pipeline call: decoding of the uploaded bytes,
the history row, the saved images (full, thumbnail, crops), the image names in
the row, the watchlist query and the log line. This prints, for the 1920x1080
sample with the default models (v16 detector 640p_fp32, v16 reader fp32, CPU):
  - per image: the bare pipeline on a decoded array, process_image on the file's
    bytes, the extra cost and its share of the pipeline's time;
  - where the extra cost goes, step by step;
  - images per second on 1, 2 and 4 threads for both, and for process_image with
    requests that alternate between two regions (each reads through its own
    view of the shared reader) beside the same requests through the shared
    reader alone.

With --no-spin, ONNX Runtime's inference threads sleep between runs instead of
spinning (session.intra_op.allow_spinning=0 on every session the package
opens): spinning threads compete with the road's own steps for processors,
which on a busy machine shows as a much larger extra cost.

Usage: .venv/bin/python benchmarks/bench_server_road.py [--repeat N] [--seconds S] [--no-spin]
"""
import argparse
import contextlib
import io
import os
import statistics
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np
from PIL import Image

ROOT = Path(__file__).resolve().parent.parent
if str(ROOT) not in sys.path:
    sys.path.insert(0, str(ROOT))


IMAGE = ROOT / "samples" / "car_1080p.jpg"


class SharedOnly:
    """The reader without views: requests read through the one shared object,
    as they did before views existed."""

    def __init__(self, reader):
        self._reader = reader

    def predict(self, crop):
        return self._reader.predict(crop)

    def set_region(self, region):
        self._reader.set_region(region)

    @property
    def current_region(self):
        return self._reader.current_region


def sessions_without_spinning():
    """Every ONNX Runtime session opened from now on lets its threads sleep."""
    import onnxruntime as ort

    class Quiet(ort.InferenceSession):
        def __init__(self, model, sess_options=None, **kwargs):
            options = sess_options or ort.SessionOptions()
            options.add_session_config_entry("session.intra_op.allow_spinning", "0")
            super().__init__(model, sess_options=options, **kwargs)

    ort.InferenceSession = Quiet


def measure(fns, repeat):
    """{name: (best, median, cpu)} of each fn() over repeat rounds (after one
    unmeasured round): best and median wall seconds, and the median processor
    seconds of the calling thread. The functions take turns, so a machine
    whose load drifts disturbs them alike. On a shared, busy machine the best
    wall time and the thread's processor time are the closer figures for what
    the work itself costs; the thread's processor time leaves out the pipeline's
    inference threads, so it is given for the steps that run on the caller."""
    walls = {name: [] for name in fns}
    cpus = {name: [] for name in fns}
    for round_ in range(repeat + 1):
        for name, fn in fns.items():
            t0, c0 = time.perf_counter(), time.thread_time()
            fn()
            if round_:
                walls[name].append(time.perf_counter() - t0)
                cpus[name].append(time.thread_time() - c0)
    return {name: (min(w), statistics.median(w), statistics.median(cpus[name]))
            for name, w in walls.items()}


def throughput(fn, threads, seconds):
    """Images per second with `threads` threads calling fn(i) for about `seconds`."""
    stop = time.perf_counter() + seconds
    counts = [0] * threads

    def worker(t):
        while time.perf_counter() < stop:
            fn(counts[t] + t)
            counts[t] += 1

    t0 = time.perf_counter()
    with ThreadPoolExecutor(threads) as pool:
        list(pool.map(worker, range(threads)))
    return sum(counts) / (time.perf_counter() - t0)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--repeat", type=int, default=15)
    ap.add_argument("--seconds", type=float, default=4.0, help="duration of each thread run")
    ap.add_argument("--threads", default="1,2,4")
    ap.add_argument("--no-spin", action="store_true",
                    help="inference threads sleep between runs instead of spinning")
    args = ap.parse_args()
    if args.no_spin:
        sessions_without_spinning()

    with tempfile.TemporaryDirectory(prefix="bench-road-") as home:
        os.environ["HOME"] = home
        os.environ.setdefault("ORVANE_ANPR_SKIP_UPDATE", "1")
        import orvane_anpr
        from orvane_anpr import orvane_anpr_server_app as srv
        from orvane_anpr.orvane_anpr_server_db import ANPRDatabase

        with contextlib.redirect_stdout(io.StringIO()):
            detector = orvane_anpr.ov_anpr_detector_v16("640p_fp32", "cpu")
            reader = orvane_anpr.ov_anpr_ocr_v16("fp32", "univ", "cpu")
        s = srv.state
        s.detector, s.ocr = detector, reader
        s.db = ANPRDatabase(os.path.join(home, "history.db"))
        s.results_dir = Path(home) / "results"
        s.results_dir.mkdir()
        s.db.add_watchlist("NOT-SEEN-1", "bench")

        data = IMAGE.read_bytes()
        rgb = Image.open(io.BytesIO(data)).convert("RGB")
        bgr = np.ascontiguousarray(np.asarray(rgb)[:, :, ::-1])
        pipeline = orvane_anpr.orvane_anpr_from_cv2
        quiet = contextlib.redirect_stdout(io.StringIO())

        def bare(_=0):
            return pipeline(detector, reader, bgr, None)

        def road(_=0):
            return srv.process_image(data, "bench")

        probe = bare()
        plates = [r["ocr"] for r in probe["results"]]
        boxes = [r["ltrb"] for r in probe["results"]]
        print(f"image {IMAGE.name} {rgb.size[0]}x{rgb.size[1]}, {len(plates)} plates {plates}; "
              f"inference threads {'sleep' if args.no_spin else 'spin'} between runs")

        with quiet:
            def rest():
                # the same road with the pipeline answered at once by its own result
                orvane_anpr.orvane_anpr_from_cv2 = lambda *a: {
                    **probe, "results": [dict(r) for r in probe["results"]]}
                try:
                    road()
                finally:
                    orvane_anpr.orvane_anpr_from_cv2 = pipeline

            def road_without_history():
                # the road with the pipeline stubbed and no history: decoding,
                # the BGR copy and the log line
                db, s.db = s.db, None
                try:
                    rest()
                finally:
                    s.db = db

            main_times = measure({"bare": bare, "road": road, "rest": rest}, args.repeat)
            bare_t, road_t, rest_t = main_times["bare"], main_times["road"], main_times["rest"]
            # the extra steps one by one, as the road runs them
            steps = {
                "decode + BGR copy (no history)": road_without_history,
                "  JPEG decode alone": lambda: Image.open(io.BytesIO(data)).load(),
                "history row": lambda: s.db.add_detection(
                    plates=plates, confidences=[90] * len(plates), bboxes=boxes, processing_time=0.1,
                    detector_time=0.05, ocr_time=0.05, success=True,
                    detection_confidences=[80] * len(plates)),
                "saved images (all)": lambda: srv._save_detection_images(rgb, boxes, 999999),
                "  full image, Pillow for comparison": lambda: rgb.save(io.BytesIO(), "JPEG", quality=80),
                "  thumbnail, Pillow for comparison": lambda: rgb.copy().thumbnail((480, 480), Image.LANCZOS),
                "image names in the row": lambda: s.db.update_image_paths(1, image_path="a",
                                                                          thumbnail_path="b"),
                "watchlist query": lambda: s.db.check_watchlist(plates),
                "log line": lambda: srv.add_log("bench - Detected: X (0.10s)", "success"),
            }
            step_times = measure(steps, args.repeat)

        print(f"\n{'per image':<34}{'best ms':>9}{'median ms':>11}{'cpu ms':>9}")
        rows = [("bare pipeline (array)", bare_t), ("process_image (bytes)", road_t),
                ("process_image, pipeline stubbed", rest_t)]
        for name, (best, med, cpu) in rows:
            print(f"{name:<34}{best * 1e3:>9.2f}{med * 1e3:>11.2f}{cpu * 1e3:>9.2f}")
        extra = road_t[0] - bare_t[0]
        print(f"\nextra cost, best road - best bare:    {extra * 1e3:7.2f} ms = {extra / bare_t[0]:6.1%} "
              "of the pipeline")
        print(f"extra cost, stubbed road (best):      {rest_t[0] * 1e3:7.2f} ms = "
              f"{rest_t[0] / bare_t[0]:6.1%} of the pipeline")
        print(f"extra cost, stubbed road (thread cpu): {rest_t[2] * 1e3:6.2f} ms = "
              f"{rest_t[2] / bare_t[0]:6.1%} of the pipeline   (target below 25%)")
        print("\nwhere the extra cost goes (each step alone; cpu share of the best pipeline time):")
        for name, (best, med, cpu) in step_times.items():
            print(f"  {name:<32}{best * 1e3:>9.2f}{med * 1e3:>11.2f}{cpu * 1e3:>9.2f}   {cpu / bare_t[0]:6.1%}")

        regions = ["japan", "korea"]

        def alternating(i):
            return srv.process_image(data, "bench", regions[i % 2])

        print("\nimages/s (threads sharing one detector and one reader):")
        print(f"  {'threads':<8}{'bare':>9}{'road':>9}{'road/bare':>11}"
              f"{'2 regions, views':>19}{'2 regions, shared':>19}")
        with quiet:
            for n in (int(t) for t in args.threads.split(",")):
                a = throughput(bare, n, args.seconds)
                b = throughput(road, n, args.seconds)
                s.ocr = reader
                c = throughput(alternating, n, args.seconds)
                s.ocr = SharedOnly(reader)
                d = throughput(alternating, n, args.seconds)
                s.ocr = reader
                print(f"  {n:<8}{a:>9.1f}{b:>9.1f}{b / a:>10.1%}{c:>19.1f}{d:>19.1f}",
                      file=sys.__stdout__, flush=True)
        print("(2 regions, shared: plates may be read in the other request's region)")


if __name__ == "__main__":
    main()

"""Recognition pipeline speed: the package's road beside a Pillow/NumPy road.

Both roads run the same ONNX Runtime sessions (the ones the package's detector and
reader opened), so the difference is everything around `session.run`: decoding the
file, channel order, the detector's resize and tensor, its post-processing and
suppression, the crops, the reader's resize and tensor, and the decoding.

Prints, for a 1920x1080 image with the default models (v16 detector 640p_fp32,
v16 reader fp32, region univ, CPU):
  - per image: total, session.run and the rest, for each road and entry (file, array);
  - the ratios;
  - images per second on 1, 2 and 4 threads sharing one detector and one reader.

Usage: .venv/bin/python benchmarks/bench_pipeline.py [--image PATH] [--repeat N]
"""
import argparse
import json
import os
import statistics
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor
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


# ---- the reference road: Pillow and NumPy calls only --------------------------

class Reference:
    """The pipeline's steps written with Pillow and NumPy around given sessions."""

    def __init__(self, det_session, ocr_session, ocr_config, conf_thres=0.25, iou_thres=0.5):
        self.det = det_session
        self.ocr = ocr_session
        shape = det_session.get_inputs()[0].shape
        self.det_size = int(shape[2]) if isinstance(shape[2], int) else 640
        self.conf_thres = np.float32(conf_thres)
        self.iou_thres = float(np.float32(iou_thres))
        self.vocab = list(ocr_config["vocab"])
        self.ocr_h, self.ocr_w = (int(v) for v in ocr_config["input_size"])
        self.allowed = np.arange(len(self.vocab))

    # image file -> BGR array
    @staticmethod
    def load(path):
        rgb = np.array(Image.open(path).convert("RGB"))
        return rgb[..., ::-1].copy()

    def detect(self, img):
        s = self.det_size
        small = np.array(Image.fromarray(img).resize((s, s), Image.BILINEAR), dtype=np.uint8)
        x = small[..., ::-1].copy().astype(np.float32) / np.float32(255.0)
        x = np.expand_dims(x.transpose(2, 0, 1), 0).astype(np.float32)
        name = self.det.get_inputs()[0].name
        out = self.det.run(None, {name: x})[0]
        return self.postprocess(out, img.shape[0], img.shape[1])

    def postprocess(self, out, h, w):
        rows = out[0] if out.ndim == 3 else out
        rows = rows[:, :5].astype(np.float32)
        rows = rows[rows[:, 4] >= self.conf_thres]
        cx, cy, bw, bh = (rows[:, i].astype(np.float64) for i in range(4))
        x1 = ((cx - bw * 0.5) * w).astype(np.float32)
        y1 = ((cy - bh * 0.5) * h).astype(np.float32)
        x2 = ((cx + bw * 0.5) * w).astype(np.float32)
        y2 = ((cy + bh * 0.5) * h).astype(np.float32)
        fw, fh = np.float32(w), np.float32(h)
        x1, x2 = (np.where(v > 0, np.minimum(v, fw), 0).astype(np.float32) for v in (x1, x2))
        y1, y2 = (np.where(v > 0, np.minimum(v, fh), 0).astype(np.float32) for v in (y1, y2))
        ok = (x2 > x1) & (y2 > y1)
        boxes = np.stack([x1, y1, x2, y2], axis=1)[ok]
        scores = rows[ok, 4]
        if len(boxes) == 0:
            return []
        keep = self.nms(boxes, scores, self.iou_thres)
        return [{"bbox": [float(v) for v in boxes[i]], "score": float(scores[i]),
                 "class": "license_plate"} for i in keep]

    @staticmethod
    def nms(boxes, scores, thr):
        order = np.argsort(-scores, kind="stable")
        areas = (boxes[:, 2] - boxes[:, 0]) * (boxes[:, 3] - boxes[:, 1])
        keep = []
        while order.size:
            i = order[0]
            keep.append(int(i))
            rest = order[1:]
            xx1 = np.maximum(boxes[i, 0], boxes[rest, 0])
            yy1 = np.maximum(boxes[i, 1], boxes[rest, 1])
            xx2 = np.minimum(boxes[i, 2], boxes[rest, 2])
            yy2 = np.minimum(boxes[i, 3], boxes[rest, 3])
            inter = np.clip(xx2 - xx1, 0, None) * np.clip(yy2 - yy1, 0, None)
            union = areas[i] + areas[rest] - inter
            iou = np.where(union > 0, inter / np.where(union > 0, union, 1), 0)
            order = rest[iou <= thr]
        return keep

    def read(self, picture):
        crop = np.array(picture)
        small = np.array(Image.fromarray(crop).resize((self.ocr_w, self.ocr_h), Image.BILINEAR),
                         dtype=np.uint8)
        x = small[..., ::-1].copy().astype(np.float32) / np.float32(255.0)
        batch = np.expand_dims(x.transpose(2, 0, 1), 0)
        name = self.ocr.get_inputs()[0].name
        scores = self.ocr.run([self.ocr.get_outputs()[0].name], {name: batch})[0][0]
        return self.decode(scores)

    def decode(self, scores):
        kept, conf = [], np.float32(1.0)
        c = scores.shape[1]
        ids = self.allowed[self.allowed < c]
        for row in scores:
            e = np.exp(row - row.max())
            p = e / e.sum()
            mask = np.zeros(c, np.float32)
            mask[ids] = p[ids]
            s = np.float32(mask.sum())
            q = mask / s if s > 0 else p
            k = int(np.argmax(q))
            conf = np.float32(conf * q[k])
            if k == 3:
                break
            if k not in (0, 1, 2):
                kept.append(k)
        text = "".join(self.vocab[i] for i in kept if 0 <= i < len(self.vocab))
        return text, int(float(conf) * 100.0)

    def recognise(self, img):
        results = []
        t0 = time.time()
        dets = self.detect(img)
        det_sec = time.time() - t0
        ocr_sec = 0.0
        for d in dets:
            x1, y1, x2, y2 = (max(int(v), 0) for v in d["bbox"])
            crop = img[y1:y2, x1:x2]
            if crop.size == 0:
                continue
            picture = Image.fromarray(crop)
            if picture.mode != "RGB":
                picture = picture.convert("RGB")
            t1 = time.time()
            text, conf = self.read(picture)
            ocr_sec += time.time() - t1
            results.append({"ocr": text, "ocr_conf": conf, "ltrb": [x1, y1, x2, y2],
                            "ltrb_conf": int(d["score"] * 100)})
        return {"results": results, "ltrb_proc_sec": round(det_sec, 2),
                "ocr_proc_sec": round(ocr_sec, 2)}

    def from_file(self, path):
        return self.recognise(self.load(path))


# ---- measuring ----------------------------------------------------------------

def measure(fn, repeat):
    """Medians over repeat calls of fn(): total seconds, seconds outside session.run,
    and the calling thread's processor seconds outside session.run (what the road
    itself computes there, without the time it waits for a processor)."""
    fn()
    totals, others, cpus = [], [], []
    for _ in range(repeat):
        RUN_CLOCK.seconds = RUN_CLOCK.cpu = 0.0
        t0, c0 = time.perf_counter(), time.thread_time()
        fn()
        total = time.perf_counter() - t0
        totals.append(total)
        others.append(total - RUN_CLOCK.seconds)
        cpus.append(time.thread_time() - c0 - RUN_CLOCK.cpu)
    return statistics.median(totals), statistics.median(others), statistics.median(cpus)


def throughput(fn, threads, seconds=4.0):
    """Images per second with `threads` threads calling fn() for about `seconds`."""
    stop = time.perf_counter() + seconds
    counts = [0] * threads

    def worker(i):
        while time.perf_counter() < stop:
            fn()
            counts[i] += 1

    t0 = time.perf_counter()
    with ThreadPoolExecutor(threads) as pool:
        list(pool.map(worker, range(threads)))
    return sum(counts) / (time.perf_counter() - t0)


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

    img = Reference.load(path)
    ours_file = lambda: orvane_anpr.orvane_anpr_from_image_file(detector, reader, str(path))
    ours_array = lambda: orvane_anpr.orvane_anpr_from_cv2(detector, reader, img)
    ref_file = lambda: ref.from_file(str(path))
    ref_array = lambda: ref.recognise(img)

    a, b = ours_array(), ref_array()
    same = [(r["ocr"], r["ltrb"], r["ltrb_conf"]) for r in a["results"]] == \
           [(r["ocr"], r["ltrb"], r["ltrb_conf"]) for r in b["results"]]
    print(f"image {path.name} {img.shape[1]}x{img.shape[0]}, {len(a['results'])} plates "
          f"{[r['ocr'] for r in a['results']]}; reference agrees: {'yes' if same else 'NO'}")
    if not same:
        print("  package:  ", [(r["ocr"], r["ltrb"]) for r in a["results"]])
        print("  reference:", [(r["ocr"], r["ltrb"]) for r in b["results"]])

    rows = {}
    for name, fn in [("file/package", ours_file), ("file/reference", ref_file),
                     ("array/package", ours_array), ("array/reference", ref_array)]:
        rows[name] = measure(fn, args.repeat)

    print(f"\n{'road':<18}{'total ms':>10}{'run ms':>10}{'other ms':>10}{'other/total':>13}"
          f"{'other cpu ms':>14}")
    for name, (total, other, cpu) in rows.items():
        print(f"{name:<18}{total * 1e3:>10.2f}{(total - other) * 1e3:>10.2f}{other * 1e3:>10.2f}"
              f"{other / total:>12.1%}{cpu * 1e3:>14.2f}")
    print("(other cpu: the calling thread's processor time outside session.run)")
    print()
    for road in ("file", "array"):
        (pt, po, _), (rt, ro, _) = rows[f"{road}/package"], rows[f"{road}/reference"]
        print(f"{road:<6} reference/package: other {ro / po:5.2f}x, total {rt / pt:5.2f}x")

    print("\nimages/s, threads sharing one detector and one reader (array entry):")
    for n in (int(t) for t in args.threads.split(",")):
        ours = throughput(ours_array, n, args.seconds)
        theirs = throughput(ref_array, n, args.seconds)
        print(f"  {n} thread{'s' if n > 1 else ' '}: package {ours:7.1f}   reference {theirs:7.1f}")


if __name__ == "__main__":
    main()

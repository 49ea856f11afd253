"""Timing, memory and the lean reference pieces shared by the benchmarks.

Every benchmark times the package beside the road a competent user would
write with the same libraries. The two sides take turns (their order swapped
every round, so drift of a shared machine falls on both), failures are
counted rather than hidden, and figures are medians.
"""
import statistics
import threading
import time
import tracemalloc
from dataclasses import dataclass, field

import numpy as np
from PIL import Image


# ---- timing -------------------------------------------------------------------

@dataclass
class Timing:
    """Seconds of every successful call of one side, and its failures."""
    seconds: list = field(default_factory=list)
    failures: int = 0
    first_error: str = ""

    @property
    def median(self):
        return statistics.median(self.seconds) if self.seconds else float("nan")

    def note(self, exc):
        self.failures += 1
        if not self.first_error:
            self.first_error = f"{type(exc).__name__}: {exc}"


def interleaved(sides, rounds, warm_up=True):
    """{name: Timing} for the callables of `sides` ({name: fn}), called in turn
    `rounds` times each, the order reversed every other round."""
    names = list(sides)
    out = {name: Timing() for name in names}
    if warm_up:
        for name in names:
            try:
                sides[name]()
            except Exception as exc:  # noqa: BLE001 - counted, not hidden
                out[name].note(exc)
    for r in range(rounds):
        for name in (names if r % 2 == 0 else names[::-1]):
            t0 = time.perf_counter()
            try:
                sides[name]()
            except Exception as exc:  # noqa: BLE001
                out[name].note(exc)
                continue
            out[name].seconds.append(time.perf_counter() - t0)
    return out


@dataclass
class Rate:
    calls: int = 0
    seconds: float = 0.0
    failures: int = 0
    first_error: str = ""

    @property
    def per_second(self):
        return self.calls / self.seconds if self.seconds else float("nan")


def pooled(sides, threads, seconds, turns=4):
    """{name: Rate}: each side run by `threads` threads calling it for
    seconds / turns at a time, the sides taking `turns` turns each."""
    names = list(sides)
    out = {name: Rate() for name in names}
    lock = threading.Lock()
    for turn in range(turns):
        for name in (names if turn % 2 == 0 else names[::-1]):
            fn, rate = sides[name], out[name]
            stop = time.perf_counter() + seconds / turns

            def work():
                calls = 0
                while time.perf_counter() < stop:
                    try:
                        fn()
                        calls += 1
                    except Exception as exc:  # noqa: BLE001 - counted
                        with lock:
                            rate.failures += 1
                            rate.first_error = rate.first_error or f"{type(exc).__name__}: {exc}"
                with lock:
                    rate.calls += calls

            workers = [threading.Thread(target=work) for _ in range(threads)]
            t0 = time.perf_counter()
            for w in workers:
                w.start()
            for w in workers:
                w.join()
            rate.seconds += time.perf_counter() - t0
    return out


def heap_peak_bytes(fn):
    """Peak of the Python heap (tracemalloc) during fn()."""
    tracemalloc.start()
    try:
        fn()
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


# Failed calls of every timed_pair in this process.
FAILED = [0]


def timed_pair(a, b, rounds):
    """Median milliseconds of a and b, called in turns (a shared machine drifts;
    alternating keeps the ratio fair). Failed calls are counted in FAILED."""
    t = interleaved({"a": a, "b": b}, rounds)
    FAILED[0] += t["a"].failures + t["b"].failures
    return t["a"].median * 1000, t["b"].median * 1000


# ---- lean reference pieces ----------------------------------------------------

def reader_batch(crops, height, width, mean=None, std=None, reverse=True):
    """Plate crops (H x W x 3 uint8 arrays or RGB pictures) as the readers'
    input tensor: Pillow's bilinear resize per crop, then one NumPy pass over
    the whole batch (channel order reversed when `reverse`, /255, optional
    mean/std, NCHW)."""
    pictures = (Image.fromarray(c) if isinstance(c, np.ndarray) else c for c in crops)
    small = np.stack([np.asarray(p.resize((width, height), Image.BILINEAR)) for p in pictures])
    if reverse:
        small = small[..., ::-1]
    x = small.astype(np.float32) / 255.0
    if mean is not None:
        x = (x - np.asarray(mean, np.float32)) / np.asarray(std, np.float32)
    return np.ascontiguousarray(x.transpose(0, 3, 1, 2))


def greedy_reading(scores, allowed, vocab):
    """One crop's [T, C] scores read greedily with only the `allowed` class ids
    (an integer array), every step at once: softmax, mask, renormalise,
    argmax, stop at the end id 3; ids 0-2 give nothing. Returns (text,
    whole-percent confidence), the confidence the float32 product of the
    chosen probabilities up to the end."""
    scores = np.asarray(scores, np.float32)
    e = np.exp(scores - scores.max(axis=1, keepdims=True))
    p = e / e.sum(axis=1, keepdims=True)
    ids = allowed[allowed < scores.shape[1]]
    mask = np.zeros_like(p)
    mask[:, ids] = p[:, ids]
    s = mask.sum(axis=1, keepdims=True)
    q = np.where(s > 0, mask / np.where(s > 0, s, 1), p)
    k = q.argmax(axis=1)
    ends = np.flatnonzero(k == 3)
    n = int(ends[0]) + 1 if ends.size else len(k)
    conf = np.cumprod(q[np.arange(n), k[:n]], dtype=np.float32)[-1] if n else 1.0
    kept = k[:n][k[:n] > 3]
    text = "".join(vocab[i] for i in kept if i < len(vocab))
    return text, int(float(conf) * 100.0)


# ---- the reference road: Pillow and NumPy calls only --------------------------

class Reference:
    """The pipeline's steps as a user would write them with Pillow and NumPy
    around the given sessions: the picture stays RGB throughout (both models
    take RGB), plates are cut with PIL's crop, and the reading is decoded with
    NumPy indexing over all steps at once."""

    def __init__(self, det_session, ocr_session, ocr_config, conf_thres=0.25, iou_thres=0.5):
        self.det = det_session
        self.ocr = ocr_session
        shape = det_session.get_inputs()[0].shape
        self.det_size = int(shape[2]) if isinstance(shape[2], int) else 640
        self.det_input = det_session.get_inputs()[0].name
        self.ocr_input = ocr_session.get_inputs()[0].name
        self.ocr_output = ocr_session.get_outputs()[0].name
        self.conf_thres = np.float32(conf_thres)
        self.iou_thres = float(np.float32(iou_thres))
        self.vocab = list(ocr_config["vocab"])
        self.ocr_h, self.ocr_w = (int(v) for v in ocr_config["input_size"])
        self.allowed = np.arange(len(self.vocab))

    def detect(self, picture):
        s = self.det_size
        x = np.asarray(picture.resize((s, s), Image.BILINEAR), np.float32) / 255.0
        x = np.ascontiguousarray(x.transpose(2, 0, 1))[None]
        out = self.det.run(None, {self.det_input: x})[0]
        return self.postprocess(out, picture.height, picture.width)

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
        return [(boxes[i], float(scores[i])) for i in keep]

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

    def read(self, crop):
        batch = reader_batch([crop], self.ocr_h, self.ocr_w, reverse=False)
        scores = self.ocr.run([self.ocr_output], {self.ocr_input: batch})[0][0]
        return greedy_reading(scores, self.allowed, self.vocab)

    def recognise(self, picture):
        results = []
        t0 = time.time()
        dets = self.detect(picture)
        det_sec = time.time() - t0
        ocr_sec = 0.0
        for box, score in dets:
            x1, y1, x2, y2 = (max(int(v), 0) for v in box)
            if x2 <= x1 or y2 <= y1:
                continue
            t1 = time.time()
            text, conf = self.read(picture.crop((x1, y1, x2, y2)))
            ocr_sec += time.time() - t1
            results.append({"ocr": text, "ocr_conf": conf, "ltrb": [x1, y1, x2, y2],
                            "ltrb_conf": int(score * 100)})
        return {"results": results, "ltrb_proc_sec": round(det_sec, 2),
                "ocr_proc_sec": round(ocr_sec, 2)}

    def from_file(self, path):
        with Image.open(path) as opened:
            return self.recognise(opened.convert("RGB"))

    def from_bgr(self, img):
        return self.recognise(Image.fromarray(img[..., ::-1]))

"""Plate reader pre-processing and decoding: the native reader against the
plain Pillow/NumPy path of the same steps, side by side.

    .venv/bin/python benchmarks/bench_ocr_batch.py [--rounds N]

The native side is the reader's whole `predict` with a stand-in inference
session that hands back fixed scores at once, so what is timed is the input
handling, the fused resize/tensor kernel, the softmax and the masked greedy
decoding. The plain side is the lean NumPy road: per crop Image.fromarray ->
resize(BILINEAR), then one pass over the stacked batch (channel reversal,
float32 / 255, mean/std, NCHW), and per crop the softmax, mask,
renormalisation and argmax of all steps at once (NumPy indexing, no loop over
classes or steps). The two sides take turns; prints medians of N rounds, the
ratio plain / native and the failures, and stops unless both read the same.
"""
import argparse
import importlib
import json
import sys
import tempfile
from pathlib import Path

import numpy as np
import onnxruntime

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))

from tests.read.support import constant_scores  # noqa: E402
from benchkit import greedy_reading, interleaved, reader_batch  # noqa: E402

HW = (64, 160)
STEPS, CLASSES = 80, 240  # the project's readers: 80 frames
VOCAB = ["<pad>", "<s>", "<u>", "</s>"] + [chr(0x41 + i) if i < 26 else chr(0x3131 + i) for i in range(CLASSES - 4)]
MEAN, STD = [0.485, 0.456, 0.406], [0.229, 0.224, 0.225]


def scores_for(n, rng):
    """Plausible scores: one strong class per step, the end id after 20-59 steps."""
    s = rng.standard_normal((n, STEPS, CLASSES)).astype(np.float32)
    for i in range(n):
        end = int(rng.integers(20, 60))
        for t in range(STEPS):
            k = 3 if t == end else int(rng.integers(4, CLASSES))
            s[i, t, k] += 9.0
    return s


class StubSession:
    scores = None

    def __init__(self, *args, **kwargs):
        pass

    def get_inputs(self):
        return [type("Arg", (), {"name": "images"})]

    def get_outputs(self):
        return [type("Arg", (), {"name": "logits"})]

    def get_providers(self):
        return ["CPUExecutionProvider"]

    def run(self, names, feed):
        return [StubSession.scores[: len(feed["images"])]]


def plain(crops, scores, allowed, mean, std):
    batch = reader_batch(crops, HW[0], HW[1], mean, std)
    assert batch.shape[0] == len(crops)
    return [greedy_reading(scores[i], allowed, VOCAB) for i in range(len(crops))]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=30)
    args = ap.parse_args()

    rng = np.random.default_rng(5)
    crop_sizes = [(44, 150), (38, 128), (60, 210), (120, 400), (31, 101), (52, 180), (70, 240), (90, 300)]
    crops = [rng.integers(0, 256, (h, w, 3), dtype=np.uint8) for h, w in crop_sizes]
    StubSession.scores = scores_for(len(crops), rng)
    korea = list(range(4, 40))
    failures = 0

    with tempfile.TemporaryDirectory() as tmp:
        model = Path(tmp) / "m.dat"
        model.write_bytes(constant_scores(np.zeros((STEPS, CLASSES), np.float32)))
        real_session = onnxruntime.InferenceSession
        onnxruntime.InferenceSession = StubSession
        store = importlib.import_module("orvane_anpr.orvane_anpr_p")
        saved = {name: getattr(store, name) for name in
                 ("download_anpr_ocr_v16_model", "download_anpr_ocr_v15_model")}
        try:
            rows = []
            for gen, mean, std in (("v16", None, None), ("v15", MEAN, STD)):
                cfg = Path(tmp) / f"{gen}.json"
                cfg.write_text(json.dumps({
                    "vocab": VOCAB, "national_mappings": {"korea" if gen == "v16" else "kor": korea},
                    "mean": MEAN, "std": STD, "input_size": list(HW), "max_seq_length": STEPS}))
                setattr(store, f"download_anpr_ocr_{gen}_model", lambda name, c=cfg: [str(model), str(c)])
                mod = importlib.import_module(f"orvane_anpr.orvane_anpr_r_{gen}")
                for region, allowed in (("univ", np.arange(CLASSES)), ("kr", np.array(korea))):
                    reader = getattr(mod, f"ov_anpr_ocr_{gen}")("small_fp32" if gen != "v16" else "fp32", region)
                    for label, batch in (("batch of 8", crops), ("one crop", crops[:1])):
                        got = reader.predict(list(batch))
                        want = plain(batch, StubSession.scores, allowed, mean, std)
                        if got != want:
                            sys.exit(f"readings differ: {gen} {region} {label}: {got} / {want}")
                        t = interleaved({
                            "native": lambda: reader.predict(list(batch)),
                            "plain": lambda: plain(batch, StubSession.scores, allowed, mean, std),
                        }, args.rounds)
                        failures += t["native"].failures + t["plain"].failures
                        rows.append((gen, region, label, t["native"].median * 1000,
                                     t["plain"].median * 1000))
        finally:
            onnxruntime.InferenceSession = real_session
            for name, fn in saved.items():
                setattr(store, name, fn)

    print(f"plate reader pre-processing + decoding, input {HW[0]}x{HW[1]}, {STEPS} steps x {CLASSES} classes, "
          f"median of {args.rounds}")
    print(f"{'reader':6} {'region':6} {'input':11} {'native ms':>10} {'Pillow/NumPy ms':>16} {'ratio':>7}")
    for gen, region, label, native, ref in rows:
        print(f"{gen:6} {region:6} {label:11} {native:10.3f} {ref:16.3f} {ref / native:6.1f}x")
    print(f"readings equal: yes; failed calls: {failures}")


if __name__ == "__main__":
    main()

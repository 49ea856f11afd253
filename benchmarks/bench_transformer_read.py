"""Transformer reader: one plate read greedily and with 3 beams, the native engine against
the same loops written with NumPy around the same sessions, side by side.

    .venv/bin/python benchmarks/bench_transformer_read.py [--rounds N] [--name v13_univ]

Both sides run the published model (through the model store) on a sample plate crop, with
the same single-threaded sessions.
The sessions are wrapped so that the time spent inside session.run is summed; what is
reported is the time outside session.run per read (pre-processing, softmax, choice of
tokens, beam bookkeeping, decoding of the text): median of N rounds, in milliseconds,
with the ratio plain / native. Both sides must read the same.
"""
import argparse
import json
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))

from benchkit import interleaved  # noqa: E402
from tests.ocr_earlier.support import beam_plain, greedy_plain  # noqa: E402


class Timed:
    """A session whose run() adds its wall time to a shared counter."""

    def __init__(self, session, clock):
        self.session, self.clock = session, clock

    def run(self, names, feed):
        t0 = time.perf_counter()
        try:
            return self.session.run(names, feed)
        finally:
            self.clock[0] += time.perf_counter() - t0


def outside(read, clock, rounds):
    """Median seconds per read spent outside session.run."""
    samples = []
    for _ in range(rounds):
        clock[0] = 0.0
        t0 = time.perf_counter()
        read()
        samples.append(time.perf_counter() - t0 - clock[0])
    samples.sort()
    return samples[len(samples) // 2]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=30)
    ap.add_argument("--name", default="v13_univ")
    args = ap.parse_args()

    import onnxruntime
    from PIL import Image

    from orvane_anpr.orvane_anpr_p import download_anpr_ocr_model
    from orvane_anpr.orvane_anpr_r import ov_anpr_ocr
    expected = json.loads((ROOT / "samples" / "expected.json").read_text(encoding="utf-8"))
    sample, plates = next(iter(expected.items()))
    plate = plates[0]
    crop = Image.open(ROOT / "samples" / sample).convert("RGB").crop(tuple(int(v) for v in plate["box"]))

    ocr = ov_anpr_ocr(args.name)
    eng = ocr.inference
    # Both sides share these sessions: one thread each, so that idle ONNX Runtime workers
    # spinning after a run do not take the processor from the code being measured.
    _, decoder, encoder, _ = download_anpr_ocr_model(args.name)
    options = onnxruntime.SessionOptions()
    options.intra_op_num_threads = options.inter_op_num_threads = 1
    clock = [0.0]
    for field, path in (("encoder_session", encoder), ("decoder_session", decoder)):
        session = onnxruntime.InferenceSession(path, options, providers=["CPUExecutionProvider"])
        setattr(eng, field, Timed(session, clock))

    cases = [
        ("greedy", lambda: ocr.predict(crop), lambda: greedy_plain(eng, crop)),
        ("3 beams", lambda: eng.predict_beam(crop), lambda: beam_plain(eng, crop)),
    ]
    eng.cfg["num_beams"] = 3
    print(f"plate {plate['text']!r} ({crop.size[0]}x{crop.size[1]}), model {args.name}, {args.rounds} rounds")
    print(f"{'decoding':10} {'reading':>16} {'native ms':>10} {'plain ms':>10} {'plain/native':>13} "
          f"{'whole read ms':>14}")
    for label, native, plain in cases:
        a, b = native(), plain()
        assert a == b, (label, a, b)
        for fn in (native, plain):  # warm up both
            fn()
        n = outside(native, clock, args.rounds)
        p = outside(plain, clock, args.rounds)
        whole = interleaved({"native": native}, max(3, args.rounds // 3), warm_up=False)["native"].median
        print(f"{label:10} {str(a):>16} {n * 1e3:10.3f} {p * 1e3:10.3f} {p / n:12.1f}x {whole * 1e3:14.2f}")


if __name__ == "__main__":
    main()

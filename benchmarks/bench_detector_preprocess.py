"""Plate detector pre-processing: the fused C++ kernel against Pillow's
bilinear resize followed by the NumPy steps, side by side.

    .venv/bin/python benchmarks/bench_detector_preprocess.py [--rounds N]

The native side is the detector's whole detect road with a stand-in
inference session that returns no rows at once, so what is timed is the
input check, the fused resize/tensor kernel and the (empty) post-processing.
The plain side is the lean NumPy road: Image.fromarray -> resize(BILINEAR) ->
one float32 copy of the channel-reversed NCHW view -> in-place / 255 and
(v14) standardisation. The sides take turns.
Prints milliseconds per image (median), Python-heap peaks (tracemalloc), the
ratio plain / native, and checks that both give the same tensor.
"""
import argparse
import os

# One thread for NumPy's BLAS: its idle workers would only add noise here.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import sys
import tempfile
from pathlib import Path

import numpy as np
import onnxruntime
from PIL import Image

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))

from tests.support import onnx_models  # noqa: E402
from benchkit import FAILED, heap_peak_bytes, timed_pair  # noqa: E402

MEAN = np.array([0.485, 0.456, 0.406], np.float32)
STD = np.array([0.229, 0.224, 0.225], np.float32)


def plain(image, size, standardise):
    resized = Image.fromarray(image).resize((size, size), Image.BILINEAR)
    # one float32 copy, already in NCHW order; the rest in place
    x = np.asarray(resized)[:, :, ::-1].transpose(2, 0, 1).astype(np.float32, order="C")
    x /= 255.0
    if standardise:
        x -= MEAN[:, None, None]
        x /= STD[:, None, None]
    return x[None]


class StubSession:
    """Takes the tensor and answers with no rows."""

    last = None

    def __init__(self, *args, **kwargs):
        pass

    def get_inputs(self):
        return [type("Arg", (), {"name": "images"})]

    def get_outputs(self):
        return [type("Arg", (), {"name": "output"})]

    def run(self, names, feed):
        StubSession.last = feed["images"]
        return [np.zeros((1, 0, 5), np.float32)]


def detectors(folder):
    import orvane_anpr.orvane_anpr_d_v14 as d14
    import orvane_anpr.orvane_anpr_d_v16 as d16

    model = folder / "model.onnx"
    model.write_bytes(onnx_models.constant_output([1, 3, "h", "w"], np.zeros((0, 5), np.float32)))
    d14.download_anpr_detector_v14_model = lambda name: str(model)
    d16.download_anpr_detector_v16_model = lambda name: str(model)
    onnxruntime.InferenceSession = StubSession
    return {
        "v14": (d14.ov_anpr_detector_v14("small_640p_fp32", backend="cpu"), True),
        "v16": (d16.ov_anpr_detector_v16("640p_fp32", backend="cpu"), False),
    }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=30)
    args = parser.parse_args()
    rng = np.random.default_rng(0)
    images = {
        "1920x1080": rng.integers(0, 256, (1080, 1920, 3), dtype=np.uint8),
        "1080x1920 portrait": rng.integers(0, 256, (1920, 1080, 3), dtype=np.uint8),
    }
    with tempfile.TemporaryDirectory() as tmp:
        dets = detectors(Path(tmp))
        print(f"{'case':34s} {'plain ms':>9s} {'native ms':>10s} {'ratio':>7s}"
              f" {'plain MiB':>10s} {'native MiB':>11s}")
        for image_name, image in images.items():
            for gen, (det, standardise) in dets.items():
                for simd in ("1", "0"):
                    os.environ["OV_RESAMPLE_SIMD"] = simd
                    det.detector(image)
                    if not np.array_equal(StubSession.last, plain(image, 640, standardise)):
                        sys.exit(f"tensor differs: {gen} {image_name}")
                    t_plain, t_native = timed_pair(lambda: plain(image, 640, standardise),
                                                   lambda: det.detector(image), args.rounds)
                    m_plain = heap_peak_bytes(lambda: plain(image, 640, standardise)) / 2**20
                    m_native = heap_peak_bytes(lambda: det.detector(image)) / 2**20
                    path = "avx2" if simd == "1" else "plain C++"
                    case = f"{gen} {image_name} -> 640 ({path})"
                    print(f"{case:34s} {t_plain:9.2f} {t_native:10.2f} {t_plain / t_native:6.1f}x"
                          f" {m_plain:10.1f} {m_native:11.1f}")
        os.environ.pop("OV_RESAMPLE_SIMD", None)
    print(f"tensors equal on every case; failed calls: {FAILED[0]}; native heap figure is the"
          " returned tensor only (the kernel's C++ buffers are not on the Python heap)")


if __name__ == "__main__":
    main()

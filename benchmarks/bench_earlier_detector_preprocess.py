"""Earlier plate detector pre-processing: the C++ road against the Pillow/NumPy
steps it reproduces, side by side in one run.

    .venv/bin/python benchmarks/bench_earlier_detector_preprocess.py [--rounds N]

The native side is the engine's whole detect_objects call with a stand-in
inference session that keeps the tensor and answers with no rows, so what is
timed is the argument check, the Pillow-exact stretch to the model input
fused with channel reversal, scaling and layout, and the (empty) decoding.
The plain side is Image.fromarray -> resize((w, h), BILINEAR) -> np.array ->
[:, :, ::-1] -> float32 / 255 -> transpose(2, 0, 1) -> expand_dims.
Prints milliseconds per image (median), the ratio plain / native, and checks
that both give the same tensor bit for bit. Target: at least 4x on 1920x1080.
"""
import argparse
import os

# One thread for NumPy's BLAS: its idle workers would only add noise here.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import sys
from pathlib import Path

import numpy as np
import onnxruntime
from PIL import Image

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))

from tests.support import onnx_models  # noqa: E402
from benchkit import timed_pair  # noqa: E402

TARGET = 4.0


def plain(image, height, width):
    resized = Image.fromarray(image).resize((width, height), Image.BILINEAR)
    x = np.array(resized, dtype=np.uint8)[:, :, ::-1]
    x = x.astype(np.float32) / 255.0
    return np.expand_dims(x.transpose(2, 0, 1), 0)


class Arg:
    def __init__(self, name, shape):
        self.name, self.shape, self.type = name, shape, "tensor(float)"


class StubSession:
    """Keeps the tensor and answers with no rows."""

    last = None

    def __init__(self, model, sess_options=None, providers=None):
        self.shape = StubSession.input_shape

    def get_inputs(self):
        return [Arg("images", self.shape)]

    def get_outputs(self):
        return [Arg("output", [1, 300, 6])]

    def run(self, names, feed):
        StubSession.last = feed["images"]
        return [np.zeros((1, 300, 6), np.float32)]


def engine(height, width):
    import orvane_anpr.orvane_anpr_d as earlier

    StubSession.input_shape = [1, 3, height, width]
    model = onnx_models.constant_output([1, 3, height, width], np.zeros((1, 300, 6)))
    real = onnxruntime.InferenceSession
    onnxruntime.InferenceSession = StubSession
    try:
        return earlier.ov_anpr_d(model, version="v13_small")
    finally:
        onnxruntime.InferenceSession = real


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=30)
    args = parser.parse_args()
    rng = np.random.default_rng(0)
    images = {
        "1920x1080": rng.integers(0, 256, (1080, 1920, 3), dtype=np.uint8),
        "1280x720": rng.integers(0, 256, (720, 1280, 3), dtype=np.uint8),
    }
    inputs = [(640, 640), (480, 800)]
    print(f"{'case':42s} {'plain ms':>9s} {'native ms':>10s} {'ratio':>7s}")
    worst = None
    for image_name, image in images.items():
        for h, w in inputs:
            det = engine(h, w)
            for simd in ("1", "0"):
                os.environ["OV_RESAMPLE_SIMD"] = simd
                det.detect_objects(image)
                if not np.array_equal(StubSession.last, plain(image, h, w)):
                    sys.exit(f"tensor differs: {image_name} -> {w}x{h}")
                t_plain, t_native = timed_pair(lambda: plain(image, h, w),
                                               lambda: det.detect_objects(image), args.rounds)
                ratio = t_plain / t_native
                path = "avx2" if simd == "1" else "plain C++"
                case = f"{image_name} -> {w}x{h} ({path})"
                print(f"{case:42s} {t_plain:9.2f} {t_native:10.2f} {ratio:6.1f}x")
                if image_name == "1920x1080" and simd == "1":
                    worst = ratio if worst is None else min(worst, ratio)
    os.environ.pop("OV_RESAMPLE_SIMD", None)
    print("tensors bit-identical on every case")
    print(f"1920x1080, vector path: at least {worst:.1f}x (target {TARGET:.0f}x):",
          "met" if worst >= TARGET else "MISSED")


if __name__ == "__main__":
    main()

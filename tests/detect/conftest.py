"""Fixtures of the plate detector tests: a model store stand-in, recorded
ONNX Runtime sessions, provider lists and the fake TensorRT/PyCUDA packages."""
import importlib
import sys
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np
import pytest

from tests.support import onnx_models
from tests.support.ort_sessions import providers, sessions  # noqa: F401 (fixtures)

FAKES = Path(__file__).resolve().parent / "fakes"
FAKE_MODULES = ("tensorrt", "pycuda", "pycuda.driver", "pycuda.autoinit")


@dataclass
class Gen:
    name: str  # "v14" / "v16"
    module: object
    factory: object
    prefix: str  # class name prefix
    tag: str
    load_failed: str
    download: str  # store entry point name
    model: str  # a valid model name
    ctor_args: tuple  # positional constructor arguments before `backend`
    standardise: bool
    lift: bool

    def cls(self, suffix):
        return getattr(self.module, f"{self.prefix}_{suffix}")


def _gen(name):
    module = importlib.import_module(f"orvane_anpr.orvane_anpr_d_{name}")
    if name == "v14":
        return Gen("v14", module, module.ov_anpr_detector_v14, "ov_anpr_detector_v14",
                   "[DETECTOR] ", "Model load failed (dv14)", "download_anpr_detector_v14_model",
                   "small_640p_fp32", ("small", "640p"), True, True)
    return Gen("v16", module, module.ov_anpr_detector_v16, "ov_anpr_detector_v16",
               "[DETECTOR-V16] ", "Model load failed (dv16)", "download_anpr_detector_v16_model",
               "640p_fp32", ("640p",), False, False)


@pytest.fixture(params=["v14", "v16"])
def gen(request):
    return _gen(request.param)


@pytest.fixture
def v14():
    return _gen("v14")


@pytest.fixture
def v16():
    return _gen("v16")


def rows_model(rows):
    """ONNX bytes of a detector whose output is `rows` whatever the input."""
    return onnx_models.constant_output([1, 3, "h", "w"], np.asarray(rows, np.float32))


class NmsRecorder:
    """Stands in for a detector module's nms: records its arguments and keeps
    every box unless told otherwise."""

    def __init__(self, answer=None, error=None):
        self.calls = []
        self.answer, self.error = answer, error

    def __call__(self, boxes, scores, iou):
        self.calls.append((boxes.copy(), scores.copy(), iou))
        if self.error:
            raise self.error
        if self.answer is not None:
            return self.answer
        return np.arange(len(scores), dtype=np.int64)


@pytest.fixture
def nms(gen, monkeypatch):
    rec = NmsRecorder()
    monkeypatch.setattr(gen.module, "nms", rec)
    return rec


def threshold_rows(gen, conf):
    """Two rows of a detector model: one scoring just above `conf` (after the
    v14 lift), one just below it."""
    t = float(np.float32(conf)) - (0.1 if gen.lift else 0.0)
    return [[0.5, 0.5, 0.2, 0.1, t + 0.01], [0.3, 0.3, 0.1, 0.1, t - 0.01]]


@dataclass
class Store:
    """Stands in for the model store's detector entry points of both modules."""
    folder: Path
    model: bytes
    requests: list = field(default_factory=list)
    refuse: bool = False
    answer: object = None  # returned instead of a path when set

    def fetch(self, message):
        def download(model_name):
            self.requests.append(model_name)
            if self.refuse:
                raise ValueError(message)
            if self.answer is not None:
                return self.answer
            path = self.folder / f"{model_name}.dat"
            path.write_bytes(self.model)
            return str(path)

        return download


@pytest.fixture
def store(monkeypatch, tmp_path):
    folder = tmp_path / "models"
    folder.mkdir()
    s = Store(folder, rows_model(np.zeros((0, 5))))
    for name, msg in (("v14", "Download failed (dadmv14)"), ("v16", "Download failed (dadmv16)")):
        g = _gen(name)
        monkeypatch.setattr(g.module, g.download, s.fetch(msg))
    return s


@dataclass
class FakeTrt:
    trt: object
    driver: object

    def engine(self, size=640, rows=(), outputs=None, **spec):
        inputs = spec.pop("inputs", [{"name": "images", "shape": [1, 3, size, size]}])
        if outputs is None:
            outputs = [{"name": "output", "shape": [1, 50, 5]}]
        padded = np.zeros(250, np.float32)
        flat = np.asarray(rows, np.float32).reshape(-1)
        padded[: flat.size] = flat
        return self.trt.engine_bytes(inputs=inputs, outputs=outputs, rows=padded.tolist(), **spec)


@pytest.fixture
def fake_trt(monkeypatch):
    """The fake TensorRT and PyCUDA packages, installed in both detector
    modules as a successful probe would leave them."""
    saved = {name: sys.modules.pop(name) for name in FAKE_MODULES if name in sys.modules}
    sys.path.insert(0, str(FAKES))
    importlib.invalidate_caches()
    try:
        trt = importlib.import_module("tensorrt")
        driver = importlib.import_module("pycuda.driver")
        importlib.import_module("pycuda.autoinit")
    finally:
        sys.path.remove(str(FAKES))
    for name in ("v14", "v16"):
        module = _gen(name).module
        monkeypatch.setattr(module, "trt", trt, raising=False)
        monkeypatch.setattr(module, "cuda", driver, raising=False)
        monkeypatch.setattr(module, "HAS_TENSORRT", True)
    yield FakeTrt(trt, driver)
    for name in FAKE_MODULES:
        sys.modules.pop(name, None)
    sys.modules.update(saved)

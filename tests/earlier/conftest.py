"""Fixtures of the earlier detector tests: tiny ONNX detectors of the v10/v11
and v13 layouts, a probe in place of the module's nms and a model store
stand-in."""
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np
import pytest

import orvane_anpr.orvane_anpr_d as earlier
from tests.support import onnx_models
from tests.support.ort_sessions import providers, sessions  # noqa: F401 (fixtures)

INPUT_640 = (1, 3, 640, 640)


def model(output, input_shape=INPUT_640, dtype=np.float32):
    """ONNX bytes of a detector whose first output is `output` whatever the image."""
    return onnx_models.constant_output(list(input_shape), output, dtype=dtype)


def corner_rows(*rows, n=300):
    """A v10/v11 output 1 x n x 6 whose first rows are `rows`, the rest zero."""
    out = np.zeros((1, n, 6), np.float32)
    if rows:
        out[0, : len(rows)] = rows
    return out


def centre_columns(*rows, n=8400):
    """A v13 output 1 x 5 x n whose first columns are `rows` (cx, cy, w, h, score)."""
    out = np.zeros((1, 5, n), np.float32)
    if rows:
        out[0, :, : len(rows)] = np.asarray(rows, np.float32).T
    return out


def engine(output, version, input_shape=INPUT_640, **kwargs):
    return earlier.ov_anpr_d(model(output, input_shape), version=version, **kwargs)


def image(height=720, width=1280):
    return np.zeros((height, width, 3), np.uint8)


@dataclass
class NmsProbe:
    """Stands in for the module's nms: records each call and answers with the
    real suppression, or with `answer(boxes, scores, iou)` when set."""
    real: object
    calls: list = field(default_factory=list)
    answer: object = None

    def __call__(self, boxes, scores, iou_threshold):
        self.calls.append((boxes, scores, iou_threshold))
        if self.answer is not None:
            return self.answer(boxes, scores, iou_threshold)
        return self.real(boxes, scores, iou_threshold)


@pytest.fixture
def nms(monkeypatch):
    probe = NmsProbe(earlier.nms)
    monkeypatch.setattr(earlier, "nms", probe)
    return probe


@dataclass
class Store:
    """Stands in for the model store's download_anpr_detector_model."""
    folder: Path
    model: bytes
    requests: list = field(default_factory=list)
    error: BaseException = None
    path: object = None  # returned instead of a written file when set

    def __call__(self, name):
        self.requests.append(name)
        if self.error is not None:
            raise self.error
        if self.path is not None:
            return self.path
        path = self.folder / f"orvane_anpr_d_{name}.dat"
        path.write_bytes(self.model)
        return str(path)


@pytest.fixture
def store(monkeypatch, tmp_path):
    folder = tmp_path / "models"
    folder.mkdir()
    s = Store(folder, model(corner_rows([100, 100, 200, 200, 0.9, 0])))
    monkeypatch.setattr(earlier, "download_anpr_detector_model", s)
    return s

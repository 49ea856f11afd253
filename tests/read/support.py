"""Fixtures and reference paths for the plate-reader tests.

The references are the plain Pillow/NumPy form of the reader's steps; the
native readers must match them bit for bit.
"""
import importlib
import json
from types import SimpleNamespace

import numpy as np
import pytest
from onnx import TensorProto, helper, numpy_helper
from PIL import Image

from tests.support import onnx_models

GENERATIONS = {
    "v16": dict(module="orvane_anpr_r_v16", factory="ov_anpr_ocr_v16", store="download_anpr_ocr_v16_model",
                model="fp32", failed="Load failed (rv16)", tag="[OCR-V16] ", colour="\x1b[96m"),
    "v15": dict(module="orvane_anpr_r_v15", factory="ov_anpr_ocr_v15", store="download_anpr_ocr_v15_model",
                model="small_fp32", failed="Load failed (rv15)", tag="[OCR-V15] ", colour="\x1b[96m"),
    "v14": dict(module="orvane_anpr_r_v14", factory="ov_anpr_ocr_v14", store="download_anpr_ocr_v14_model",
                model="small_fp32", failed="Load failed (rv14)", tag="[OCR-V14] ", colour="\x1b[91m"),
}

# Ids 0-2 produce nothing, 3 ends the text; characters from 4 on.
VOCAB = ["<pad>", "<s>", "<u>", "</s>"] + list("ABCDEFGHJKLMNPRSTUVWXYZ0123456789")
MEAN = [0.485, 0.456, 0.406]
STD = [0.229, 0.224, 0.225]


def module(gen):
    return importlib.import_module("orvane_anpr." + GENERATIONS[gen]["module"])


def factory(gen):
    return getattr(module(gen), GENERATIONS[gen]["factory"])


# ----------------------------------------------------------------- models

def constant_scores(scores, input_name="images", output_name="logits"):
    """[N, 3, H, W] -> [N, T, C]: the same score matrix for every crop."""
    return onnx_models.per_image_constant(scores, input_name, output_name)


def channel_scores(weights, bias, input_name="images", output_name="logits"):
    """Scores from each crop's mean of the three input planes:
    out[n] = (mean over H, W of input[n]) @ weights + bias, shaped [T, C].
    weights: [3, T, C]; bias: [T, C]."""
    weights = np.asarray(weights, np.float32)
    bias = np.asarray(bias, np.float32)
    _, t, c = weights.shape
    nodes = [
        helper.make_node("ReduceMean", [input_name], ["m"], axes=[2, 3], keepdims=0),
        helper.make_node("MatMul", ["m", "w"], ["y"]),
        helper.make_node("Add", ["y", "b"], ["yb"]),
        helper.make_node("Reshape", ["yb", "shape"], [output_name]),
    ]
    graph = helper.make_graph(
        nodes, "channel_scores",
        [helper.make_tensor_value_info(input_name, TensorProto.FLOAT, ["N", 3, "H", "W"])],
        [helper.make_tensor_value_info(output_name, TensorProto.FLOAT, ["N", t, c])],
        initializer=[numpy_helper.from_array(weights.reshape(3, t * c), "w"),
                     numpy_helper.from_array(bias.reshape(t * c), "b"),
                     numpy_helper.from_array(np.array([-1, t, c], np.int64), "shape")],
    )
    return onnx_models.model_bytes(graph)


def fingerprint_scores(n_classes):
    """Step j favours class 4 + j; the other classes rise slightly with their
    id, so a step whose class is not allowed picks the highest allowed id.
    Reading position j tells whether class 4 + j is allowed."""
    steps = n_classes - 4
    s = np.tile(np.arange(n_classes, dtype=np.float32) * 0.01, (steps, 1))
    for j in range(steps):
        s[j, 4 + j] = 20.0
    return s


def allowed_from_reading(text, vocab=VOCAB):
    """Ids >= 4 that a reading of fingerprint_scores shows as allowed."""
    return [4 + j for j, ch in enumerate(text) if ch == vocab[4 + j]]


def config(**over):
    cfg = {"vocab": VOCAB, "national_mappings": {"kr": [4, 5, 6], "eude": [7, 8]},
           "mean": MEAN, "std": STD, "input_size": [16, 48], "max_seq_length": 12}
    cfg.update(over)
    return cfg


# ----------------------------------------------------------------- fixtures

class Store:
    """Stands in for the model store's reader entry points."""

    def __init__(self, monkeypatch, tmp_path):
        self._mp = monkeypatch
        self._dir = tmp_path
        self.calls = []
        self.result = None
        self.error = None
        self._store = importlib.import_module("orvane_anpr.orvane_anpr_p")
        for gen in GENERATIONS.values():
            monkeypatch.setattr(self._store, gen["store"], self._make(gen["store"]), raising=False)

    def _make(self, entry):
        def download(model_name):
            self.calls.append((entry, model_name))
            if self.error is not None:
                raise self.error
            return self.result
        return download

    def files(self, model=None, cfg=None, *, raw_config=None, scores=None):
        """Writes a model and its configuration; the store returns them."""
        if model is None:
            if scores is None:  # reads ("", 100): the end id at once
                scores = np.zeros((4, len(VOCAB)), np.float32)
                scores[0, 3] = 30.0
            model = constant_scores(scores)
        mp = self._dir / f"model{len(self.calls)}_{id(model)}.dat"
        cp = self._dir / f"model{len(self.calls)}_{id(model)}_config.dat"
        mp.write_bytes(model)
        if raw_config is not None:
            cp.write_bytes(raw_config)
        else:
            cp.write_text(json.dumps(cfg if cfg is not None else config()), encoding="utf-8")
        self.result = [str(mp), str(cp)]
        return self.result


@pytest.fixture
def store(monkeypatch, tmp_path):
    return Store(monkeypatch, tmp_path)


class FakeSession:
    """An InferenceSession stand-in that records what it is fed."""

    made = []

    def __init__(self, model, providers=None, **kw):
        self.model = model
        self.providers = providers
        self.fed = []
        self.output = None  # callable batch -> scores
        self.input_name = "images"
        self.output_name = "logits"
        FakeSession.made.append(self)

    def get_inputs(self):
        return [SimpleNamespace(name=self.input_name)]

    def get_outputs(self):
        return [SimpleNamespace(name=self.output_name)]

    def get_providers(self):
        return list(self.providers)

    def run(self, names, feed):
        batch = feed[self.input_name]
        self.fed.append(np.array(batch, copy=True))
        return [self.output(batch)]


@pytest.fixture
def fake_ort(monkeypatch):
    import onnxruntime

    FakeSession.made = []
    monkeypatch.setattr(onnxruntime, "InferenceSession", FakeSession)
    return FakeSession


# ----------------------------------------------------------------- references

def ref_preprocess(crops, height, width, mean=None, std=None):
    batch = np.zeros((len(crops), 3, height, width), dtype=np.float32)
    for i, crop in enumerate(crops):
        img = Image.fromarray(crop).resize((width, height), Image.BILINEAR)
        arr = np.array(img, dtype=np.uint8)
        arr = arr[:, :, ::-1].copy()
        x = arr.astype(np.float32) / 255.0
        if mean is not None:
            x = (x - np.array(mean, dtype=np.float32)) / np.array(std, dtype=np.float32)
        batch[i] = x.transpose(2, 0, 1)
    return batch


def ref_softmax(x):
    e = np.exp(x - np.max(x))
    return e / np.sum(e)


def ref_decode(scores, allowed, vocab=VOCAB):
    kept = []
    conf = np.float32(1.0)
    for t in range(scores.shape[0]):
        p = ref_softmax(scores[t])
        mask = np.zeros(scores.shape[1], dtype=np.float32)
        for i in allowed:
            if i < scores.shape[1]:
                mask[i] = p[i]
        s = np.float32(np.sum(mask))
        q = mask / s if s > 0 else p
        k = int(np.argmax(q))
        conf = np.float32(conf * q[k])
        if k == 3:
            break
        if k not in (0, 1, 2):
            kept.append(k)
    text = "".join(vocab[i] for i in kept if 0 <= i < len(vocab))
    return text, int(float(conf) * 100.0)

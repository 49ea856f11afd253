"""The pipeline with the package's own detector and reader classes on tiny models.

The models are stand-ins with fixed outputs, served from a local folder, so the
boxes and texts are known exactly.
"""
import json

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper
from PIL import Image

import orvane_anpr

VOCAB = ["<pad>", "<s>", "<unk>", "</s>", "A", "B", "7"]
# detector rows [cx, cy, w, h, score] as fractions of the image
ROWS = [[0.25, 0.5, 0.1, 0.05, 0.9], [0.75, 0.25, 0.2, 0.1, 0.8], [0.5, 0.5, 0.1, 0.1, 0.1]]
WIDTH, HEIGHT = 200, 100
BOXES = [[40, 47, 60, 52], [130, 20, 170, 30]]


def _model(nodes, inputs, outputs, initializers):
    graph = helper.make_graph(nodes, "g", inputs, outputs, initializer=initializers)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model.SerializeToString()


def per_image_constant(constant, name_in="images", name_out="output"):
    """[N, 3, H, W] -> [N, *constant.shape]: the same constant for every image."""
    const = np.asarray(constant, np.float32)
    ones = [1] * const.ndim
    nodes = [
        helper.make_node("ReduceMean", [name_in], ["m"], axes=[1, 2, 3], keepdims=1),  # [N,1,1,1]
        helper.make_node("Reshape", ["m", "shape"], ["r"]),             # [N,1,...]
        helper.make_node("Mul", ["r", "zero"], ["z"]),
        helper.make_node("Add", ["z", "const"], [name_out]),
    ]
    return _model(
        nodes,
        [helper.make_tensor_value_info(name_in, TensorProto.FLOAT, ["N", 3, "H", "W"])],
        [helper.make_tensor_value_info(name_out, TensorProto.FLOAT, ["N"] + list(const.shape))],
        [numpy_helper.from_array(const, "const"),
         numpy_helper.from_array(np.array([-1] + ones, np.int64), "shape"),
         numpy_helper.from_array(np.array(0.0, np.float32), "zero")],
    )


def reading_scores(text):
    """Score steps that decode to `text`, then the end id."""
    ids = [VOCAB.index(ch) for ch in text] + [3]
    scores = np.zeros((len(ids) + 2, len(VOCAB)), np.float32)
    for t, k in enumerate(ids):
        scores[t, k] = 20.0
    return scores


@pytest.fixture
def models(tmp_path, monkeypatch):
    root = tmp_path / "models"
    (root / "v16").mkdir(parents=True)
    (root / "v16" / "orvane_anpr_d_v16_640p_fp32.dat").write_bytes(per_image_constant(ROWS))
    config = {"vocab": VOCAB, "national_mappings": {}, "mean": [0.5, 0.5, 0.5],
              "std": [0.5, 0.5, 0.5], "input_size": [16, 48], "max_seq_length": 5}
    ocr = per_image_constant(reading_scores("AB7"))
    for prefix in ("v16/orvane_anpr_r_v16_fp32", "orvane_anpr_r_v14_pico_fp32"):
        (root / f"{prefix}.dat").write_bytes(ocr)
        (root / f"{prefix}_config.dat").write_text(json.dumps(config))
    monkeypatch.setenv("ORVANE_ANPR_MODEL_URL", root.as_uri() + "/")
    monkeypatch.setenv("ORVANE_ANPR_SKIP_UPDATE", "1")
    return root


def _scene():
    rng = np.random.default_rng(7)
    return rng.integers(0, 256, (HEIGHT, WIDTH, 3), dtype=np.uint8)


def _score(s):
    return int(float(np.float32(s)) * 100)


@pytest.mark.parametrize("reader", [("v16", "fp32"), ("v14", "pico_fp32")])
def test_detector_and_reader_classes(models, reader):
    version, name = reader
    detector = orvane_anpr.ov_anpr_detector_v16("640p_fp32", "cpu")
    ocr = getattr(orvane_anpr, f"ov_anpr_ocr_{version}")(name, "univ", "cpu")
    out = orvane_anpr.orvane_anpr_from_cv2(detector, ocr, _scene())
    assert [r["ltrb"] for r in out["results"]] == BOXES
    assert [r["ltrb_conf"] for r in out["results"]] == [_score(0.9), _score(0.8)]
    assert [r["ocr"] for r in out["results"]] == ["AB7", "AB7"]
    assert all(r["ocr_conf"] == 100 for r in out["results"])


def test_image_file_and_picture_entries(models, tmp_path):
    detector = orvane_anpr.ov_anpr_detector_v16("640p_fp32", "cpu")
    ocr = orvane_anpr.ov_anpr_ocr_v16("fp32", "univ", "cpu")
    path = tmp_path / "scene.png"
    Image.fromarray(_scene()).save(path)
    by_file = orvane_anpr.orvane_anpr_from_image_file(detector, ocr, str(path))
    by_picture = orvane_anpr.orvane_anpr_from_pil(detector, ocr, Image.open(path))
    assert by_file["results"] == by_picture["results"]
    assert [r["ltrb"] for r in by_file["results"]] == BOXES


def test_reader_alone_reads_the_whole_image(models):
    ocr = orvane_anpr.ov_anpr_ocr_v14("pico_fp32", "univ", "cpu")
    out = orvane_anpr.orvane_anpr_from_cv2(ocr, _scene())
    assert out["results"] == [{"ocr": "AB7", "ocr_conf": 100, "ltrb": [0, 0, WIDTH, HEIGHT], "ltrb_conf": 100}]
    assert out["ltrb_proc_sec"] == 0.0

"""The models' inference threads: a caller's own ONNX Runtime sessions keep
working beside them, and the answers are those of default sessions."""
import subprocess
import sys
import textwrap

import onnxruntime
import pytest

import orvane_anpr
from tests.support.samples import ROOT, SAMPLES

pytestmark = pytest.mark.skipif(not (ROOT / "models").is_dir(), reason="the project's models are not built")


def test_own_sessions_before_and_after_the_models(tmp_path):
    """In a fresh process: a plain InferenceSession made before the models and
    one made after them both run and give their answers."""
    script = textwrap.dedent(f"""
        import numpy as np
        import onnxruntime
        from onnx import TensorProto, helper

        import orvane_anpr

        x = helper.make_tensor_value_info("x", TensorProto.FLOAT, [2, 2])
        y = helper.make_tensor_value_info("y", TensorProto.FLOAT, [2, 2])
        graph = helper.make_graph([helper.make_node("Relu", ["x"], ["y"])], "relu", [x], [y])
        model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
        model.ir_version = 8
        data = model.SerializeToString()
        feed = {{"x": np.array([[-1, 2], [3, -4]], np.float32)}}
        want = [[0, 2], [3, 0]]

        before = onnxruntime.InferenceSession(data, providers=["CPUExecutionProvider"])
        assert before.run(None, feed)[0].tolist() == want
        det = orvane_anpr.ov_anpr_detector_v16("640p_fp32", "cpu")
        ocr = orvane_anpr.ov_anpr_ocr_v16("fp32", "univ", "cpu")
        out = orvane_anpr.orvane_anpr_from_image_file(det, ocr, {str(SAMPLES / "street_720p.jpg")!r})
        assert out["results"], out
        after = onnxruntime.InferenceSession(data, providers=["CPUExecutionProvider"])
        assert after.run(None, feed)[0].tolist() == want
        assert before.run(None, feed)[0].tolist() == want
        print("ok")
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300,
                          env={"HOME": str(tmp_path), "PATH": "/usr/bin:/bin", "ORVANE_ANPR_SKIP_UPDATE": "1"},
                          cwd=ROOT)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[-1] == "ok"


class _DefaultSession(onnxruntime.InferenceSession):
    """A session with the runtime's default options."""

    def __init__(self, model, sess_options=None, providers=None, **kwargs):
        super().__init__(model, providers=providers, **kwargs)


def test_answers_equal_those_of_default_sessions(monkeypatch):
    names = ("car_1080p.jpg", "street_720p.jpg")
    ours = (orvane_anpr.ov_anpr_detector_v16("640p_fp32", "cpu"), orvane_anpr.ov_anpr_ocr_v16("fp32", "univ", "cpu"))
    monkeypatch.setattr(onnxruntime, "InferenceSession", _DefaultSession)
    plain = (orvane_anpr.ov_anpr_detector_v16("640p_fp32", "cpu"), orvane_anpr.ov_anpr_ocr_v16("fp32", "univ", "cpu"))
    for name in names:
        a = orvane_anpr.orvane_anpr_from_image_file(*ours, str(SAMPLES / name))["results"]
        b = orvane_anpr.orvane_anpr_from_image_file(*plain, str(SAMPLES / name))["results"]
        assert a and a == b

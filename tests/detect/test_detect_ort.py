"""ONNX Runtime backends: sessions from the model bytes, provider lists,
session options, first input and output only."""
import numpy as np
import onnxruntime
import pytest
from onnx import TensorProto, helper, numpy_helper

from tests.support.ort_sessions import assert_default_threads

from .conftest import rows_model

CPU, CUDA, DML = "CPUExecutionProvider", "CUDAExecutionProvider", "DmlExecutionProvider"
PROVIDERS = {"cpu": [CPU], "cuda": [CUDA, CPU], "dml": [DML, CPU]}


def build(gen, suffix, precision, backend=None):
    args = ("pico", "640p") if gen.name == "v14" else ("640p",)
    return gen.cls(suffix)(*args, backend or suffix, precision)


@pytest.mark.parametrize("suffix", ["cpu", "cuda", "dml"])
@pytest.mark.parametrize("precision", ["fp32", "fp16"])
def test_providers_and_options(gen, store, sessions, providers, suffix, precision):
    providers([CPU, CUDA, DML])
    build(gen, suffix, precision)
    (made,) = sessions
    assert made["kwargs"] == {"providers": PROVIDERS[suffix]}
    assert type(made["model"]) is bytes and made["model"] == store.model
    assert made["args"] == ()
    assert_default_threads(made["options"])
    if gen.name == "v14" and precision == "fp16":
        assert made["optimisation"] == onnxruntime.GraphOptimizationLevel.ORT_DISABLE_ALL
    else:
        assert made["optimisation"] == onnxruntime.GraphOptimizationLevel.ORT_ENABLE_ALL


def test_provider_list_does_not_follow_the_resolved_backend(gen, store, sessions, providers):
    providers([CPU])  # no CUDA here: the instance's backend resolves to "cpu"
    build(gen, "cuda", "fp32", backend="cuda")
    assert sessions[0]["kwargs"]["providers"] == [CUDA, CPU]
    assert store.requests[0].endswith("fp32")


def test_only_the_first_output_is_asked_for(gen, store, sessions):
    rows = np.array([[0.5, 0.5, 0.2, 0.1, 0.9]], np.float32)
    other = np.array([[0.1, 0.1, 0.1, 0.1, 0.9]], np.float32)
    graph = helper.make_graph(
        [helper.make_node("ReduceMean", ["images"], ["m"], keepdims=0),
         helper.make_node("Mul", ["m", "zero"], ["z"]),
         helper.make_node("Add", ["rows", "z"], ["first"]),
         helper.make_node("Add", ["other", "z"], ["second"])],
        "two_outputs",
        [helper.make_tensor_value_info("images", TensorProto.FLOAT, [1, 3, "h", "w"])],
        [helper.make_tensor_value_info("first", TensorProto.FLOAT, [1, 5]),
         helper.make_tensor_value_info("second", TensorProto.FLOAT, [1, 5])],
        initializer=[numpy_helper.from_array(rows, "rows"), numpy_helper.from_array(other, "other"),
                     numpy_helper.from_array(np.array(0.0, np.float32), "zero")],
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    store.model = model.SerializeToString()
    out = build(gen, "cpu", "fp32").detector(np.zeros((100, 100, 3), np.uint8))
    assert sessions[0]["output_names"] == ["first"]
    assert [r["bbox"] for r in out] == [[40.0, 45.0, 60.0, 55.0]]


def test_input_is_fed_under_the_model_input_name(gen, store, sessions):
    from tests.support import onnx_models

    store.model = onnx_models.constant_output([1, 3, "h", "w"], np.zeros((0, 5), np.float32),
                                              input_name="pixels", output_name="boxes")
    build(gen, "cpu", "fp32").detector(np.zeros((8, 8, 3), np.uint8))
    assert list(sessions[0]["feeds"][0]) == ["pixels"]
    assert sessions[0]["output_names"] == ["boxes"]


class OddSession:
    """A session whose run answers with something other than a list of arrays."""

    answer = None

    def __init__(self, *args, **kwargs):
        pass

    def get_inputs(self):
        return [type("I", (), {"name": "images"})]

    def get_outputs(self):
        return [type("O", (), {"name": "output"})]

    def run(self, names, feed):
        return OddSession.answer


@pytest.mark.parametrize("answer", [(np.zeros((0, 5), np.float32),), [None], ["rows"]],
                         ids=["tuple", "none", "text"])
def test_run_results_of_the_wrong_kind(gen, store, monkeypatch, answer):
    monkeypatch.setattr(onnxruntime, "InferenceSession", OddSession)
    OddSession.answer = answer
    det = build(gen, "cpu", "fp32")
    with pytest.raises(TypeError):
        det.detector(np.zeros((8, 8, 3), np.uint8))


def test_runtime_errors_reach_the_caller(gen, store, monkeypatch):
    class Failing(OddSession):
        def run(self, names, feed):
            raise RuntimeError("[ONNXRuntimeError] : 6 : RUNTIME_EXCEPTION")

    monkeypatch.setattr(onnxruntime, "InferenceSession", Failing)
    det = build(gen, "cpu", "fp32")
    with pytest.raises(RuntimeError, match="RUNTIME_EXCEPTION"):
        det.detector(np.zeros((8, 8, 3), np.uint8))
    assert det.detector(None) == []  # still ready


def test_session_errors_become_the_load_message(gen, store, monkeypatch):
    def refuse(*args, **kwargs):
        raise ValueError("provider cannot be loaded")

    monkeypatch.setattr(onnxruntime, "InferenceSession", refuse)
    with pytest.raises(RuntimeError, match="Model load failed") as info:
        build(gen, "cuda", "fp32")
    assert str(info.value.__context__) == "provider cannot be loaded"


def test_concurrent_detections_on_one_detector(gen, store):
    from concurrent.futures import ThreadPoolExecutor

    store.model = rows_model([[0.5, 0.5, 0.2, 0.1, 0.9]])
    det = build(gen, "cpu", "fp32")
    images = [np.full((50 + i, 80, 3), i, np.uint8) for i in range(16)]
    with ThreadPoolExecutor(4) as pool:
        results = list(pool.map(det.detector, images))
    assert [len(r) for r in results] == [1] * 16
    assert results[3][0]["bbox"][3] == pytest.approx(0.55 * 53)

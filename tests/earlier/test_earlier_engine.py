"""The earlier detector engine: construction, session set-up, the checks of
the model at load, threshold properties and the detection call's refusals."""
import numpy as np
import onnxruntime
import pytest
from PIL import Image

import orvane_anpr.orvane_anpr_d as earlier
from tests.earlier.conftest import centre_columns, corner_rows, engine, image, model
from tests.support import onnx_models

V10 = corner_rows([100, 100, 200, 200, 0.9, 0])


def raised_code(excinfo):
    assert type(excinfo.value) is Exception
    return str(excinfo.value)


def test_module_surface():
    assert earlier.__all__ == ["ov_anpr_detector"]
    assert earlier.ov_anpr_d.__name__ == "ov_anpr_d"
    assert callable(earlier.nms) and callable(earlier.download_anpr_detector_model)
    assert earlier.onnxruntime is onnxruntime


def test_thresholds_are_held_as_float32_and_read_back_widened():
    e = engine(V10, "v10_small")
    assert e.conf_threshold == 0.699999988079071 and e.iou_threshold == 0.5
    e = engine(V10, "v10_small", conf_thres=0.3, iou_thres=1)
    assert e.conf_threshold == float(np.float32(0.3)) and e.iou_threshold == 1.0


class Half:
    def __float__(self):
        return 0.5


@pytest.mark.parametrize("value, expected", [(1, 1.0), (0.25, 0.25), (Half(), 0.5),
                                             (np.float64(0.1), float(np.float32(0.1)))])
def test_threshold_properties_store_float32(value, expected):
    e = engine(V10, "v10_small")
    e.conf_threshold = value
    e.iou_threshold = value
    assert e.conf_threshold == expected and e.iou_threshold == expected


@pytest.mark.parametrize("prop", ["conf_threshold", "iou_threshold"])
def test_threshold_properties_refuse_text_and_deletion(prop):
    e = engine(V10, "v10_small")
    before = getattr(e, prop)
    with pytest.raises(TypeError):
        setattr(e, prop, "0.5")
    assert getattr(e, prop) == before
    with pytest.raises(NotImplementedError):
        delattr(e, prop)


@pytest.mark.parametrize("kwargs", [{"conf_thres": "x"}, {"iou_thres": None}, {"version": 13}])
def test_constructor_argument_types(kwargs):
    with pytest.raises(TypeError):
        earlier.ov_anpr_d(model(V10), **{"version": "v10_small", **kwargs})


@pytest.mark.parametrize("data", [None, b"", "", 0, []])
def test_missing_model_data_is_invalid_data(data):
    with pytest.raises(Exception) as exc:
        earlier.ov_anpr_d(data, version="v10_small")
    assert raised_code(exc) == "INVALID_DATA"


@pytest.mark.parametrize("data, code", [
    (b"not a model", "MODEL_LOAD_FAILED"),
    (bytearray(b"not a model"), "MODEL_LOAD_FAILED"),
    ("/nonexistent/model.onnx", "MODEL_LOAD_FAILED"),
    (12, "MODEL_DETAILS_FAILED"),  # neither a path nor bytes: no session is opened
])
def test_unusable_model_data_codes(data, code):
    with pytest.raises(Exception) as exc:
        earlier.ov_anpr_d(data, version="v10_small")
    assert raised_code(exc) == code


def test_model_from_a_path(tmp_path):
    path = tmp_path / "m.onnx"
    path.write_bytes(model(V10))
    found = earlier.ov_anpr_d(str(path), version="v10").detect_objects(image())
    assert [d["box"] for d in found] == [[200.0, 112.5, 400.0, 225.0]]


@pytest.mark.parametrize("version", [None, "", "vxx", "V13_small", "v12_small", "13_small", "v1"])
def test_a_version_without_a_decoder_fails_at_load(version):
    # the model would otherwise load and silently find nothing in every image
    with pytest.raises(ValueError, match="v10, v11 or v13"):
        earlier.ov_anpr_d(model(V10), version=version)


@pytest.mark.parametrize("output, dtype, version, fragment", [
    (V10, np.float16, "v10_small", "tensor(float16)"),
    (V10, np.float64, "v11_small", "tensor(double)"),
    (centre_columns(n=50), np.int64, "v13_small", "tensor(int64)"),
    (np.zeros((1, 300, 5)), np.float32, "v10_small", "[1, 300, 5]"),
    (np.zeros((2, 300, 6)), np.float32, "v10_small", "[2, 300, 6]"),
    (np.zeros((1, 300, 6, 2)), np.float32, "v11_small", "[1, 300, 6, 2]"),
    (np.zeros((1, 4, 3)), np.float32, "v13_small", "[1, 4, 3]"),
    (np.zeros((1, 8400, 4)), np.float32, "v13_small", "[1, 8400, 4]"),
    (np.zeros(()), np.float32, "v13_small", "[]"),
])
def test_an_output_the_decoder_cannot_read_fails_at_load(output, dtype, version, fragment):
    with pytest.raises(ValueError) as exc:
        earlier.ov_anpr_d(model(output, dtype=dtype), version=version)
    assert fragment in str(exc.value) and "'output'" in str(exc.value)


@pytest.mark.parametrize("shape, version", [
    ((1, 300, 6), "v10_small"), ((300, 7), "v11_large"), ((1, 1, 6), "v10_nano"),
    ((1, 5, 8400), "v13_small"), ((1, 8400, 5), "v13_small"), ((1, 5, 5), "v13_large"),
    ((1, 5, 1), "v13_nano"), ((1, 5, 3), "v13_nano"), ((1, 0, 6), "v10_small"),
])
def test_readable_output_layouts_load(shape, version):
    e = earlier.ov_anpr_d(model(np.zeros(shape)), version=version)
    assert e.detect_objects(image()) == []


def test_only_the_first_output_is_checked_and_every_output_is_requested(sessions):
    data = onnx_models.constant_outputs(
        [1, 3, 640, 640], [V10, np.zeros((2, 2), np.int64)], output_names=["rows", "extra"])
    e = earlier.ov_anpr_d(data, version="v10_small")
    assert len(e.detect_objects(image())) == 1
    assert sessions[-1]["output_names"] == ["rows", "extra"]


@pytest.mark.parametrize("available, expected", [
    (["CPUExecutionProvider"], ["CPUExecutionProvider"]),
    (["CUDAExecutionProvider", "CPUExecutionProvider"], ["CUDAExecutionProvider", "CPUExecutionProvider"]),
    (["CPUExecutionProvider", "DmlExecutionProvider"], ["DmlExecutionProvider", "CPUExecutionProvider"]),
    (["CPUExecutionProvider", "DmlExecutionProvider", "TensorrtExecutionProvider", "CUDAExecutionProvider"],
     ["CUDAExecutionProvider", "DmlExecutionProvider", "CPUExecutionProvider"]),
    ([], []),
])
def test_session_providers_in_their_order(providers, sessions, available, expected):
    providers(available)
    earlier.ov_anpr_d(model(V10), version="v10_small")
    assert sessions[-1]["kwargs"] == {"providers": expected}
    assert sessions[-1]["args"] == ()


def test_provider_probing_failures_reach_the_caller(providers):
    providers(RuntimeError("probe broke"))
    with pytest.raises(RuntimeError, match="probe broke"):
        earlier.ov_anpr_d(model(V10), version="v10_small")
    providers(("CPUExecutionProvider",))
    with pytest.raises(TypeError):
        earlier.ov_anpr_d(model(V10), version="v10_small")


@pytest.mark.parametrize("input_shape, tensor_hw", [
    ([1, 3, 640, 640], (640, 640)),
    ([1, 3, 480, 800], (480, 800)),
    (["N", 3, 320, 320], (320, 320)),
    ([1, 3, "h", "w"], (640, 640)),
    ([1, 3, None, None], (640, 640)),
])
def test_input_size_from_the_model(sessions, input_shape, tensor_hw):
    e = earlier.ov_anpr_d(model(V10, input_shape), version="v10_small")
    e.detect_objects(image(100, 200))
    assert sessions[-1]["feeds"][0]["images"].shape == (1, 3, *tensor_hw)


def test_input_of_other_rank_uses_the_default_size(sessions):
    # the model takes (3, h, w): the default-size tensor cannot run, which the call reports
    e = earlier.ov_anpr_d(model(V10, [3, "h", "w"]), version="v10_small")
    with pytest.raises(Exception) as exc:
        e.detect_objects(image())
    assert raised_code(exc) == "PROCESSING_FAILED"
    assert sessions[-1]["feeds"][0]["images"].shape == (1, 3, 640, 640)


@pytest.mark.parametrize("input_shape", [[1, 3, 0, 640], [1, 3, 640, 0], [1, 3, 0, 0]])
def test_a_model_input_of_no_pixels_is_processing_failed_with_its_reason(input_shape):
    e = earlier.ov_anpr_d(model(V10, input_shape), version="v10_small")
    with pytest.raises(Exception) as exc:
        e.detect_objects(image())
    assert raised_code(exc) == "PROCESSING_FAILED"
    assert str(exc.value.__context__) == "height and width must be > 0"


class Frame(np.ndarray):
    pass


@pytest.mark.parametrize("arg, error", [
    ([[[0, 0, 0]]], TypeError),
    (Image.new("RGB", (8, 8)), TypeError),
    (np.zeros((8, 8, 3), np.float32), ValueError),
    (np.zeros((8, 8), np.uint8), ValueError),
    (np.zeros((1, 8, 8, 3), np.uint8), ValueError),
])
def test_detect_objects_refuses_other_arguments(arg, error):
    with pytest.raises(error):
        engine(V10, "v10_small").detect_objects(arg)


def test_detect_objects_takes_one_positional_array():
    e = engine(V10, "v10_small")
    with pytest.raises(TypeError):
        e.detect_objects(image=image())
    with pytest.raises(Exception) as exc:
        e.detect_objects(None)
    assert raised_code(exc) == "INVALID_INPUT_IMAGE"
    assert len(e.detect_objects(image().view(Frame))) == 1


@pytest.mark.parametrize("bad", [np.zeros((8, 8, 4), np.uint8), np.zeros((0, 8, 3), np.uint8),
                                 np.zeros((8, 8, 1), np.uint8)])
def test_failures_while_preparing_are_processing_failed_and_the_engine_goes_on(bad):
    e = engine(V10, "v10_small")
    with pytest.raises(Exception) as exc:
        e.detect_objects(bad)
    assert raised_code(exc) == "PROCESSING_FAILED"
    assert exc.value.__cause__ is None
    assert len(e.detect_objects(image())) == 1


def test_a_failing_run_is_processing_failed(sessions, monkeypatch):
    e = engine(V10, "v10_small")

    def broken(*args):
        raise RuntimeError("device lost")

    monkeypatch.setattr(onnxruntime.InferenceSession, "run", broken)
    with pytest.raises(Exception) as exc:
        e.detect_objects(image())
    assert raised_code(exc) == "PROCESSING_FAILED"
    assert isinstance(exc.value.__context__, RuntimeError)


def test_an_interrupt_passes_through(nms):
    def interrupt(*args):
        raise KeyboardInterrupt

    nms.answer = interrupt
    with pytest.raises(KeyboardInterrupt):
        engine(V10, "v10_small").detect_objects(image())


def test_objects_made_without_their_constructor_stand_in_the_allocated_state():
    from tests.support.bare_objects import probe_lines

    lines = probe_lines("""
import numpy as np
from orvane_anpr.orvane_anpr_d import ov_anpr_d, ov_anpr_detector
img = np.zeros((20, 30, 3), np.uint8)
e = ov_anpr_d.__new__(ov_anpr_d)
probe("engine none", lambda: e.detect_objects(None))
probe("engine image", lambda: e.detect_objects(img))
probe("engine float image", lambda: type(e.detect_objects(img.astype(np.float32))))
e.conf_threshold = 0.25
probe("engine threshold", lambda: e.conf_threshold)
d = ov_anpr_detector.__new__(ov_anpr_detector)
probe("facade none", lambda: d.detector(None))
probe("facade image", lambda: d.detector(img))
probe("unbound", lambda: ov_anpr_d.detect_objects(d, img))
""")
    assert lines[:2] == ["engine none Exception INVALID_INPUT_IMAGE", "engine image Exception PROCESSING_FAILED"]
    assert lines[2].startswith("engine float image ValueError ")
    assert lines[3:6] == ["engine threshold 0.25", "facade none ValueError Invalid input",
                          "facade image ValueError Processing error"]
    assert lines[6].startswith("unbound TypeError ")

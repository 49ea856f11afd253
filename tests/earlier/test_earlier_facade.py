"""ov_anpr_detector: construction through the model store, its fixed
messages and how each keeps or hides the error behind it."""
import numpy as np
import pytest
from PIL import Image

import orvane_anpr
import orvane_anpr.orvane_anpr_d as earlier
from tests.earlier.conftest import centre_columns, image, model


def hidden(exc):
    """The error is neither the cause nor the shown context of another."""
    return exc.__cause__ is None and exc.__suppress_context__


def test_builds_an_engine_of_the_named_version(store):
    det = earlier.ov_anpr_detector("v10_large")
    assert store.requests == ["v10_large"]
    assert det.detector(image()) == [{"box": [200.0, 112.5, 400.0, 225.0],
                                      "score": float(np.float32(0.9)), "class_id": 0}]
    assert orvane_anpr.ov_anpr_detector is earlier.ov_anpr_detector


def test_the_version_chooses_the_decoder_and_thresholds_reach_the_engine(store):
    store.model = model(centre_columns([320, 320, 64, 32, 0.6]))
    assert earlier.ov_anpr_detector("v13_small").detector(image()) == []
    det = earlier.ov_anpr_detector("v13_small", 0.5, iou_thres=0.3)
    assert [d["box"] for d in det.detector(image())] == [[576.0, 342.0, 704.0, 378.0]]
    det = earlier.ov_anpr_detector(detector_model_version="v13_small", conf_thres=0.5)
    assert len(det.detector(image())) == 1


@pytest.mark.parametrize("name", ["v14_small_640p_fp32", "v14_"])
def test_v14_names_are_refused_before_the_store(store, name):
    with pytest.raises(ValueError, match="^V14 models require ov_anpr_detector_v14 class$"):
        earlier.ov_anpr_detector(name)
    assert store.requests == []


@pytest.mark.parametrize("name", [None, ""])
def test_an_empty_name_is_refused_before_the_store(store, name):
    with pytest.raises(ValueError, match="empty"):
        earlier.ov_anpr_detector(name)
    assert store.requests == []


@pytest.mark.parametrize("args", [(13,), (b"v10_small",), ("v10_small", "0.7"), ("v10_small", 0.7, None)])
def test_argument_types(store, args):
    with pytest.raises(TypeError):
        earlier.ov_anpr_detector(*args)
    assert store.requests == []


def test_a_store_refusal_is_access_denied_with_the_store_error_as_context(store):
    store.error = ValueError("Operation failed (dadm)")
    with pytest.raises(ValueError, match="^Model access denied$") as exc:
        earlier.ov_anpr_detector("v14")
    assert exc.value.__context__ is store.error and exc.value.__cause__ is None
    assert not exc.value.__suppress_context__
    assert store.requests == ["v14"]


def test_other_store_errors_pass_through(store):
    store.error = RuntimeError("disk on fire")
    with pytest.raises(RuntimeError, match="disk on fire"):
        earlier.ov_anpr_detector("v10_small")


@pytest.mark.parametrize("path", ["missing.dat", "."])
def test_an_unreadable_model_file_is_a_value_error(store, tmp_path, path):
    store.path = str(tmp_path / path)
    with pytest.raises(ValueError) as exc:
        earlier.ov_anpr_detector("v10_small")
    assert isinstance(exc.value.__context__, OSError)


@pytest.mark.parametrize("data", [b"", b"not a model", model(np.zeros((1, 300, 5))),
                                  model(np.zeros((1, 300, 6)), dtype=np.float16)])
def test_an_engine_that_cannot_build_is_initialization_failed(store, data):
    store.model = data
    with pytest.raises(ValueError, match="^Model initialization failed$") as exc:
        earlier.ov_anpr_detector("v11_nano")
    assert hidden(exc.value)


def test_the_engine_class_is_looked_up_at_the_call(store, monkeypatch):
    made = []

    class Engine:
        def __init__(self, *args):
            made.append(args)

        def detect_objects(self, img):
            return ["found"]

    monkeypatch.setattr(earlier, "ov_anpr_d", Engine)
    det = earlier.ov_anpr_detector("v13_large", 0.3)
    (data, conf, iou, version), = made
    assert data == store.model and version == "v13_large"
    assert conf == float(np.float32(0.3)) and iou == 0.5
    assert det.detector(image()) == ["found"]


@pytest.mark.parametrize("arg, error", [
    ([[[0, 0, 0]]], TypeError),
    (Image.new("RGB", (8, 8)), TypeError),
    (np.zeros((8, 8, 3), np.float32), ValueError),
    (np.zeros((8, 8), np.uint8), ValueError),
])
def test_detector_argument_checks_come_before_the_messages(store, arg, error):
    det = earlier.ov_anpr_detector("v10_small")
    with pytest.raises(error) as exc:
        det.detector(arg)
    assert str(exc.value) not in ("Invalid input", "Processing error")


def test_detector_messages(store):
    det = earlier.ov_anpr_detector("v10_small")
    with pytest.raises(ValueError, match="^Invalid input$"):
        det.detector(None)
    with pytest.raises(TypeError):
        det.detector(img=image())
    with pytest.raises(ValueError, match="^Processing error$") as exc:
        det.detector(np.zeros((8, 8, 4), np.uint8))
    assert hidden(exc.value)
    assert len(det.detector(image())) == 1  # usable after a failed call


def test_an_image_without_plates_is_an_empty_list(store):
    store.model = model(np.zeros((1, 300, 6)))
    assert earlier.ov_anpr_detector("v10_xlarge").detector(image()) == []


def test_an_interrupt_during_detection_passes_through(store, nms):
    def interrupt(*args):
        raise KeyboardInterrupt

    nms.answer = interrupt
    with pytest.raises(KeyboardInterrupt):
        earlier.ov_anpr_detector("v10_small").detector(image())

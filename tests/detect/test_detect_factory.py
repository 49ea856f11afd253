"""Factories: accepted names, the backend decision table, the verbose report."""
import re

import numpy as np
import pytest

from .conftest import rows_model, threshold_rows

GREEN, RESET = "\x1b[92m", "\x1b[0m"

V14_NAMES = [f"{s}_{r}_{p}" for s in ("pico", "micro", "small", "medium", "large")
             for r in ("320p", "640p") for p in ("fp32", "fp16")]
V16_NAMES = ["320p_fp32", "640p_fp32"]


@pytest.mark.parametrize("name", V14_NAMES + [f"v14_{n}" for n in V14_NAMES[::7]])
def test_v14_accepts(v14, store, name):
    det = v14.factory(name, backend="cpu")
    assert type(det).__name__ == "ov_anpr_detector_v14_cpu"
    assert store.requests == [name.removeprefix("v14_")]


@pytest.mark.parametrize("name", V16_NAMES + ["v16_640p_fp32"])
def test_v16_accepts(v16, store, name):
    det = v16.factory(name, backend="cpu")
    assert type(det).__name__ == "ov_anpr_detector_v16_cpu"
    assert store.requests == [name.removeprefix("v16_")]


@pytest.mark.parametrize(
    "gen_name, name",
    [("v14", n) for n in ["V14_small_640p_fp16", "v14_v14_small_640p_fp16", "small_640p_fp16.dat",
                          "small_480p_fp32", "small_640p_fp8", "v14_", "", "small_640p_fp32 "]]
    + [("v16", n) for n in ["640p_fp16", "v16_", "small_640p_fp32", "v16_v16_640p_fp32",
                            "V16_640p_fp32", "480p_fp32"]],
)
def test_refused_names(request, store, monkeypatch, capsys, gen_name, name):
    g = request.getfixturevalue(gen_name)
    monkeypatch.setenv("ORVANE_VERBOSE", "1")
    with pytest.raises(ValueError) as info:
        g.factory(name)
    assert str(info.value) == "Invalid model: " + name
    assert store.requests == [] and capsys.readouterr().out == ""


@pytest.mark.parametrize("name, error", [(None, AttributeError), (5, TypeError),
                                         (b"640p_fp32", TypeError)])
def test_model_name_types(gen, store, name, error):
    with pytest.raises(error):
        gen.factory(name)


def test_binding_errors(gen, store):
    with pytest.raises(TypeError):
        gen.factory()
    with pytest.raises(TypeError):
        gen.factory(gen.model, "cpu", 0.25, 0.5, "extra")


def test_backend_type_is_checked_after_the_name(gen, store):
    with pytest.raises(ValueError):
        gen.factory("nonsense", backend=5)
    with pytest.raises(TypeError):
        gen.factory(gen.model, backend=5)
    assert store.requests == []


CPU, DML, CUDA, TRT = ("CPUExecutionProvider", "DmlExecutionProvider", "CUDAExecutionProvider",
                       "TensorrtExecutionProvider")


@pytest.mark.parametrize(
    "listed, has_trt, requested, resolved, cls",
    [
        ([CPU], False, "auto", "CPU", "cpu"),
        ([CPU], False, "trt", "CPU", "cpu"),
        ([CPU], False, "cuda", "CPU", "cpu"),
        ([CPU], False, "CUDA", "CPU", "cpu"),
        ([CPU], False, "directml", "CPU", "cpu"),
        ([CPU], False, "gpu", "CPU", "cpu"),
        ([CPU], False, "", "CPU", "cpu"),
        ([CPU], False, " cpu", "CPU", "cpu"),
        ([CPU], False, None, "CPU", "cpu"),
        ([CPU, DML, CUDA], False, "auto", "CUDA", "cuda"),
        ([CPU, CUDA, DML], False, "dml", "DML", "dml"),
        ([CPU, DML], False, "auto", "DML", "dml"),
        ([CPU, DML], False, "cuda", "CPU", "cpu"),
        ([CPU, TRT], False, "trt", "TRT_ONNX", "cpu"),
        ([CPU, TRT], False, "trt_onnx", "TRT_ONNX", "cpu"),
        ([CPU, TRT], False, "auto", "CPU", "cpu"),
        ([CPU, TRT, CUDA], True, "trt", "TRT", "trt"),
        ([CPU, TRT, CUDA], True, "trt_onnx", "CPU", "cpu"),
        ([CPU, TRT, CUDA], True, "auto", "CUDA", "cuda"),
        ([CPU], True, "trt", "TRT", "trt"),
        (RuntimeError("no runtime"), True, "trt", "CPU", "cpu"),
        (RuntimeError("no runtime"), True, "auto", "CPU", "cpu"),
        ((CPU, CUDA), True, "auto", "CPU", "cpu"),  # not a list
    ],
)
def test_backend_choice(request, gen, store, providers, sessions, monkeypatch, capsys, listed,
                        has_trt, requested, resolved, cls):
    providers(listed)
    if has_trt:
        fake = request.getfixturevalue("fake_trt")
        if cls == "trt":
            store.model = fake.engine(size=640)
    monkeypatch.setenv("ORVANE_VERBOSE", "1")
    det = gen.factory(gen.model, backend=requested)
    assert type(det).__name__ == f"{gen.prefix}_{cls}"
    out = capsys.readouterr().out.splitlines()
    assert out[2] == f"{GREEN}{gen.tag}Backend: {resolved}{RESET}"
    assert out[8] == f"{GREEN}{gen.tag}Initializing {resolved} backend...{RESET}"


def test_clearing_the_flag_stops_offering_trt(gen, store, providers, fake_trt, monkeypatch):
    providers([CPU, TRT])
    monkeypatch.setattr(gen.module, "HAS_TENSORRT", False)
    assert type(gen.factory(gen.model, backend="trt")).__name__ == f"{gen.prefix}_cpu"


@pytest.mark.parametrize("setting", [None, "0", "abc", "1.5"])
def test_quiet_factory(gen, store, monkeypatch, capsys, setting):
    if setting is not None:
        monkeypatch.setenv("ORVANE_VERBOSE", setting)
    gen.factory(gen.model)
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("setting", ["1", " 2 ", "+3"])
def test_report(gen, store, monkeypatch, capsys, setting):
    monkeypatch.setenv("ORVANE_VERBOSE", setting)
    name = f"{gen.name}_{gen.model}"
    gen.factory(name, conf_thres=0.3, iou_thres=0.45)
    out = capsys.readouterr().out.splitlines()
    want = [f"Initializing Orvane ANPR Detector {gen.name}", f"Model: {name}", "Backend: CPU",
            "Precision: fp32", "Confidence threshold: 0.3", "IoU threshold: 0.45"]
    assert out[:6] == [f"{GREEN}{gen.tag}{w}{RESET}" for w in want]
    assert re.search("Downloading model: ", out[6]) and len(out) == 11


def test_thresholds_reach_the_detector_untouched(gen, store, nms, monkeypatch):
    """The factory hands the caller's own objects to the class, which uses them."""
    real = gen.cls("cpu")
    given = []

    def recording(*args):
        given.append(args)
        return real(*args)

    monkeypatch.setattr(gen.module, f"{gen.prefix}_cpu", recording)
    conf, iou = np.float32(0.6), 0.45
    store.model = rows_model(threshold_rows(gen, conf))
    det = gen.factory(gen.model, backend="cpu", conf_thres=conf, iou_thres=iou)
    (args,) = given
    assert args[-2] is conf and args[-1] is iou
    assert len(det.detector(np.zeros((48, 64, 3), np.uint8))) == 1
    ((_, scores, passed),) = nms.calls
    assert len(scores) == 1 and passed == float(np.float32(iou))
    with pytest.raises(TypeError, match="conf_thres"):
        gen.factory(gen.model, conf_thres="high")


def test_verbose_overflow_comes_first(gen, store, monkeypatch):
    monkeypatch.setenv("ORVANE_VERBOSE", "-2147483649")
    with pytest.raises(OverflowError):
        gen.factory("not a model")


def test_every_call_builds_and_loads_anew(gen, store):
    a, b = gen.factory(gen.model), gen.factory(gen.model)
    assert a is not b and len(store.requests) == 2


def test_construction_failure_passes_unchanged(gen, store):
    store.refuse = True
    with pytest.raises(RuntimeError, match=re.escape(gen.load_failed)):
        gen.factory(gen.model)


def test_positional_and_keyword_arguments(gen, store):
    det = gen.factory(model_name=gen.model, backend="cpu", conf_thres=0.5, iou_thres=0.4)
    assert det.detector(None) == []
    det = gen.factory(gen.model, "cpu", 0.5, 0.4)
    assert det.detector(None) == []

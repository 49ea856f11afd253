"""Detector construction, model name composition, model loading, the detect
road's entry checks, module set-up and the visible surface."""
import numpy as np
import pytest

import orvane_anpr

from .conftest import rows_model, threshold_rows

GREEN, RESET = "\x1b[92m", "\x1b[0m"


def lines(capsys):
    return capsys.readouterr().out.splitlines()


def tagged(gen, text):
    return f"{GREEN}{gen.tag}{text}{RESET}"


def construct(gen, *rest, **kw):
    return gen.cls("cpu")(*gen.ctor_args, *rest, **kw)


# ------------------------------------------------------------ model names

@pytest.mark.parametrize(
    "gen_name, args, listed, trt, expected",
    [
        ("v14", ("small", "640p", "cpu", "fp32"), [], False, "small_640p_fp32"),
        ("v14", ("small", "640p", "cpu", "auto"), [], False, "small_640p_fp32"),
        ("v14", ("small", "640p", "cuda", "auto"), ["CUDAExecutionProvider"], False, "small_640p_fp16"),
        ("v14", ("small", "640p", "trt", "fp32"), [], True, "small_640p_trt_fp16"),
        ("v14", ("small", "640p", "trt", "auto"), [], True, "small_640p_trt_fp16"),
        ("v14", ("small", "640p", "trt", "fp8"), [], True, "small_640p_trt_fp8"),
        ("v14", ("small", "480p", "cpu", "fp32"), [], False, "small_480p_fp32"),
        ("v14", (None, "640p", "cpu", "fp32"), [], False, "None_640p_fp32"),
        ("v14", ("pico", None, "cpu", None), [], False, "pico_None_None"),
        ("v14", ("small", "640p", "trt", "fp32"), [], False, "small_640p_fp32"),  # no TensorRT
        ("v16", ("640p", "cuda", "auto"), ["CUDAExecutionProvider"], False, "640p_fp32"),
        ("v16", ("320p", "trt", "fp16"), [], True, "320p_trt_fp16"),
        ("v16", ("320p", "trt", "fp32"), [], True, "320p_trt_fp16"),
        ("v16", ("640p", "dml", "auto"), ["DmlExecutionProvider"], False, "640p_fp32"),
    ],
)
def test_model_file_name(request, store, providers, gen_name, args, listed, trt, expected):
    g = request.getfixturevalue(gen_name)
    providers(["CPUExecutionProvider"] + listed)
    if trt:
        request.getfixturevalue("fake_trt")
    # The base class fetches and reads the model, then fails in its abstract
    # backend initialisation: enough to see the name it asks for.
    with pytest.raises(RuntimeError, match=g.load_failed.replace("(", r"\(").replace(")", r"\)")):
        g.cls("base")(*args)
    assert store.requests == [expected]


@pytest.mark.parametrize(
    "gen_name, resolution, size",
    [("v14", "320p", 320), ("v14", "480p", 480), ("v14", "640p", 640), ("v14", "720p", 640),
     ("v14", None, 640), ("v16", "320p", 320), ("v16", "480p", 640), ("v16", "640p", 640)],
)
def test_input_size_follows_the_resolution_label(request, store, sessions, gen_name, resolution,
                                                 size):
    g = request.getfixturevalue(gen_name)
    args = ("small", resolution) if g.name == "v14" else (resolution,)
    det = g.cls("cpu")(*args, "cpu", "fp32")
    det.detector(np.zeros((10, 10, 3), np.uint8))
    assert sessions[-1]["feeds"][0]["images"].shape == (1, 3, size, size)


# ---------------------------------------------------------- arguments

@pytest.mark.parametrize(
    "kwargs, name",
    [({"backend": 1}, "backend"), ({"precision": 1.0}, "precision"),
     ({"conf_thres": "0.25"}, "conf_thres"), ({"iou_thres": None}, "iou_thres"),
     ({"resolution": b"640p"}, "resolution")],
)
def test_argument_types_are_checked_before_anything_happens(gen, store, kwargs, name):
    args = dict(zip(("size", "resolution") if gen.name == "v14" else ("resolution",),
                    gen.ctor_args))
    args.update(kwargs)
    with pytest.raises(TypeError, match=name):
        gen.cls("cpu")(**args)
    assert store.requests == []


def test_size_type_is_checked(v14, store):
    with pytest.raises(TypeError, match="size"):
        v14.cls("cpu")(5, "640p")
    assert store.requests == []


@pytest.mark.parametrize("call", [
    lambda c: c(),
    lambda c: c("a", "b", "c", "d", "e", "f", "g"),
    lambda c: c("small", "640p", colour="red"),
])
def test_argument_binding_errors(v14, store, call):
    with pytest.raises(TypeError):
        call(v14.cls("cpu"))
    assert store.requests == []


@pytest.mark.parametrize("value", [1, np.float32(0.3), True, 0.75])
def test_thresholds_take_any_number(gen, store, nms, value):
    """Any number is taken as a 32-bit float and used: the score threshold keeps
    the row above it and drops the one below, nms gets the overlap threshold."""
    store.model = rows_model(threshold_rows(gen, value))
    det = construct(gen, "cpu", "fp32", value, value)
    assert len(det.detector(np.zeros((48, 64, 3), np.uint8))) == 1
    ((_, scores, iou),) = nms.calls
    assert len(scores) == 1 and iou == float(np.float32(value))


# ------------------------------------------------------------ verbose lines

@pytest.mark.parametrize("setting", [None, "0", "-1", "abc"])
def test_quiet_load(gen, store, monkeypatch, capsys, setting):
    if setting is not None:
        monkeypatch.setenv("ORVANE_VERBOSE", setting)
    construct(gen, "cpu", "fp32")
    assert lines(capsys) == []


def test_verbose_load_writes_five_lines(gen, store, monkeypatch, capsys):
    monkeypatch.setenv("ORVANE_VERBOSE", "1")
    construct(gen, "cpu", "fp32")
    out = lines(capsys)
    assert len(out) == 5
    name = "small_640p_fp32" if gen.name == "v14" else "640p_fp32"
    assert out[0] == tagged(gen, f"Downloading model: {name}")
    assert out[1].startswith(tagged(gen, "Model downloaded in ")[:-len(RESET)])
    assert out[1].endswith(f" seconds{RESET}")
    assert out[2] == tagged(gen, "Initializing CPU backend...")
    assert out[3].startswith(f"{GREEN}{gen.tag}Backend initialized in ")
    assert out[4] == tagged(gen, "Model ready for inference")
    seconds = out[1].split("in ")[1].split(" ")[0]
    assert len(seconds.split(".")[1]) == 2


def test_verbose_lines_show_how_far_a_failed_load_got(gen, store, monkeypatch, capsys):
    monkeypatch.setenv("ORVANE_VERBOSE", "1")
    store.refuse = True
    with pytest.raises(RuntimeError):
        construct(gen, "cpu", "fp32")
    assert [line.split(" ")[1] for line in lines(capsys)] == ["Downloading"]


def test_verbose_out_of_range_fails_before_fetching(gen, store, monkeypatch):
    monkeypatch.setenv("ORVANE_VERBOSE", "4294967296")
    with pytest.raises(OverflowError):
        construct(gen, "cpu", "fp32")
    assert store.requests == []


# ------------------------------------------------------------- model load

def _write(store, data):
    path = store.folder / "given.dat"
    path.write_bytes(data)
    return str(path)


@pytest.mark.parametrize(
    "setup, context",
    [
        (lambda s: setattr(s, "refuse", True), ValueError),
        (lambda s: setattr(s, "answer", 123), TypeError),
        (lambda s: setattr(s, "answer", str(s.folder / "missing.dat")), FileNotFoundError),
        (lambda s: setattr(s, "answer", str(s.folder)), IsADirectoryError),
        (lambda s: setattr(s, "answer", _write(s, b"")), ValueError),
        (lambda s: setattr(s, "answer", _write(s, b"not an onnx model")), Exception),
    ],
    ids=["refused", "not-text", "missing", "directory", "empty", "not-onnx"],
)
def test_every_load_failure_has_one_message(gen, store, sessions, setup, context):
    setup(store)
    with pytest.raises(RuntimeError) as info:
        construct(gen, "cpu", "fp32")
    err = info.value
    assert str(err) == gen.load_failed
    assert err.__cause__ is None and not err.__suppress_context__
    assert isinstance(err.__context__, context)


def test_empty_model_never_reaches_the_backend(gen, store, sessions):
    store.answer = _write(store, b"")
    with pytest.raises(RuntimeError):
        construct(gen, "cpu", "fp32")
    assert sessions == []


def test_base_class_is_abstract(gen, store):
    with pytest.raises(RuntimeError, match="Model load failed") as info:
        gen.cls("base")(*gen.ctor_args)
    assert isinstance(info.value.__context__, NotImplementedError)
    assert str(info.value.__context__) == "Subclass must implement _initialize_backend"
    assert store.requests  # it fetched before failing


def test_interrupt_passes_through_the_load(gen, store, monkeypatch):
    def interrupted(name):
        raise KeyboardInterrupt

    monkeypatch.setattr(gen.module, gen.download, interrupted)
    with pytest.raises(KeyboardInterrupt):
        construct(gen, "cpu", "fp32")


def test_model_bytes_are_read_for_every_detector(gen, store, sessions):
    a = construct(gen, "cpu", "fp32")
    b = construct(gen, "cpu", "fp32")
    assert a is not b and len(store.requests) == 2
    assert all(type(s["model"]) is bytes and s["model"] == store.model for s in sessions)


# ------------------------------------------------------------- detect road

def test_none_gives_empty_list(gen, store):
    assert construct(gen, "cpu", "fp32").detector(None) == []


def test_uninitialised_detector_refuses(gen):
    cls = gen.cls("cpu")
    det = cls.__new__(cls)
    with pytest.raises(RuntimeError, match="^Detector not initialized$"):
        det.detector(None)


def test_detector_takes_one_positional_argument(gen, store):
    det = construct(gen, "cpu", "fp32")
    with pytest.raises(TypeError):
        det.detector()
    with pytest.raises(TypeError):
        det.detector(None, None)


# ------------------------------------------------------- surface and set-up

HIDDEN = ["session", "backend", "precision", "resolution", "input_height", "input_width",
          "conf_thres", "iou_thres", "model_data", "is_initialized", "verbose",
          "_download_and_load_model", "_initialize_backend", "_preprocess", "_run_inference",
          "_postprocess", "engine", "context", "d_input", "d_output", "stream"]


def test_instances_offer_only_detector(gen, store):
    det = construct(gen, "cpu", "fp32")
    assert callable(det.detector)
    for name in HIDDEN:
        assert not hasattr(det, name), name
    with pytest.raises(AttributeError):
        det.backend = "cuda"


def test_module_surface(gen):
    m = gen.module
    assert m.__all__ == [gen.prefix]
    for suffix in ("base", "cpu", "cuda", "dml", "trt"):
        cls = gen.cls(suffix)
        assert cls.__name__ == f"{gen.prefix}_{suffix}"
        if suffix != "base":
            assert issubclass(cls, gen.cls("base"))
    assert m.HAS_TENSORRT is False  # no TensorRT on this machine
    for internal in ("print_detector", "detect_available_backends", "get_best_backend",
                     "parse_v14_model_string", "parse_v16_model_string"):
        assert not hasattr(m, internal)
    assert getattr(orvane_anpr, gen.prefix) is gen.factory


def test_wildcard_import_brings_the_factory_only(gen):
    names = {}
    exec(f"from {gen.module.__name__} import *", names)
    assert sorted(k for k in names if not k.startswith("__")) == [gen.prefix]


def test_detector_needs_a_detector_instance(gen):
    with pytest.raises(TypeError):
        gen.cls("base").detector(object(), None)

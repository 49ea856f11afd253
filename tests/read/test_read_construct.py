"""Construction and loading of the v14, v15 and v16 plate readers."""
import json
import subprocess
import sys
import textwrap

import numpy as np
import onnxruntime
import pytest

from tests.read.support import GENERATIONS, config, factory, module, store, fake_ort  # noqa: F401
from tests.support.ort_sessions import session_options  # noqa: F401 (fixture)


def _cls(gen):
    return getattr(module(gen), f"ov_anpr_ocr_{gen}_base")


# ------------------------------------------------------------ model names

@pytest.mark.parametrize("gen, name, fetched", [
    ("v16", "fp32", "fp32"),
    ("v16", "v16_fp32", "fp32"),
    ("v16", "v16_int8", "int8"),
    ("v15", "v15_small_int8", "small_int8"),
    ("v15", "small_int8", "small_int8"),
    ("v15", "pico_fp32", "pico_fp32"),
    ("v14", "v14_small_fp32", "small_fp32"),
    ("v14", "large_fp32", "large_fp32"),
])
def test_accepted_names_fetch_without_prefix(store, gen, name, fetched):
    store.files()
    reader = factory(gen)(name, "univ")
    assert store.calls == [(GENERATIONS[gen]["store"], fetched)]
    assert reader.current_region == "univ"


@pytest.mark.parametrize("gen, name", [
    ("v16", "v16_v16_fp32"), ("v16", "FP32"), ("v16", " fp32"), ("v16", "fp32.dat"),
    ("v16", "v16_fp16"), ("v16", ""), ("v15", "v15_v15_pico_fp32"), ("v15", "tiny_fp32"),
    ("v14", "small_int8"), ("v14", "v14_pico_int8"),
])
def test_refused_names_fetch_nothing(store, capsys, monkeypatch, gen, name):
    monkeypatch.setenv("ORVANE_VERBOSE", "1")
    store.files()
    with pytest.raises(ValueError) as err:
        factory(gen)(name, "univ")
    assert str(err.value) == "Invalid model: " + name
    assert store.calls == []
    # only the factory's two lines
    assert len(capsys.readouterr().out.splitlines()) == 2


@pytest.mark.parametrize("kwargs, text", [
    (dict(model_name=5, region="univ"), "Argument 'model_name' has incorrect type (expected str, got int)"),
    (dict(model_name="fp32", region=b"kr"), "Argument 'region' has incorrect type (expected str, got bytes)"),
    (dict(model_name="fp32", region="kr", backend=1.5),
     "Argument 'backend' has incorrect type (expected str, got float)"),
])
def test_argument_types(store, kwargs, text):
    with pytest.raises(TypeError) as err:
        _cls("v16")(**kwargs)
    assert str(err.value) == text
    assert store.calls == []


def test_argument_errors_and_keywords(store):
    store.files()
    with pytest.raises(TypeError):
        factory("v16")("fp32")
    with pytest.raises(TypeError):
        factory("v16")("fp32", "univ", "cpu", "extra")
    with pytest.raises(AttributeError):
        _cls("v16")(None, "univ")
    r = factory("v16")(model="fp32", region="kr", backend="cpu")
    assert r.current_region == "korea"
    r = _cls("v15")(model_name="small_fp32", region="kr")
    assert r.current_region == "kor"


# ------------------------------------------------------------ load failures

def _load_failure(gen, store_setup, store):
    store_setup(store)
    with pytest.raises(RuntimeError) as err:
        factory(gen)(GENERATIONS[gen]["model"], "univ")
    assert str(err.value) == GENERATIONS[gen]["failed"]
    return err.value.__context__


@pytest.mark.parametrize("gen", ["v16", "v15", "v14"])
def test_store_failure_is_kept_as_context(store, gen):
    def setup(s):
        s.error = ValueError(f"Download failed (daom{gen})")
    ctx = _load_failure(gen, setup, store)
    assert type(ctx) is ValueError and str(ctx) == f"Download failed (daom{gen})"


@pytest.mark.parametrize("result, ctx_type, ctx_text", [
    (None, RuntimeError, "Download failed"),
    ([], RuntimeError, "Download failed"),
    (["a"], RuntimeError, "Download failed"),
    (["a", "b", "c"], RuntimeError, "Download failed"),
    (("a", "b"), TypeError, "Expected list, got tuple"),
    ([b"a", "b"], TypeError, "Expected str, got bytes"),
    (["/nonexistent/model.dat", "/nonexistent/config.dat"], FileNotFoundError, None),
])
def test_bad_store_results(store, result, ctx_type, ctx_text):
    def setup(s):
        s.result = result
    ctx = _load_failure("v16", setup, store)
    assert type(ctx) is ctx_type
    if ctx_text:
        assert str(ctx) == ctx_text


def _without(key):
    cfg = config()
    del cfg[key]
    return json.dumps(cfg).encode()


@pytest.mark.parametrize("raw, ctx_type", [
    (_without("vocab"), KeyError),
    (_without("national_mappings"), KeyError),
    (_without("mean"), KeyError),  # v16 never uses it, yet it is required
    (_without("std"), KeyError),
    (_without("input_size"), KeyError),
    (_without("max_seq_length"), KeyError),
    (b"[1, 2]", TypeError),
    (b"\xef\xbb\xbf" + json.dumps(config()).encode(), ValueError),
    (json.dumps(config(vocab="abc")).encode(), TypeError),
    (json.dumps(config(national_mappings=[1])).encode(), TypeError),
    (json.dumps(config(max_seq_length="25")).encode(), TypeError),
    (json.dumps(config(max_seq_length=2 ** 31)).encode(), OverflowError),
    (json.dumps(config(national_mappings={"kr": None})).encode(), TypeError),
    (json.dumps(config(national_mappings={"kr": [4, "x"]})).encode(), TypeError),
    (b'{"vocab": ["a"], ', ValueError),
    (b'{"vocab": ["\xff"]}', UnicodeDecodeError),
    (b"", ValueError),
])
def test_bad_configurations(store, raw, ctx_type):
    def setup(s):
        s.files(raw_config=raw)
    ctx = _load_failure("v16", setup, store)
    assert isinstance(ctx, ctx_type)


def test_first_missing_key_in_reading_order(store):
    cfg = config()
    del cfg["input_size"], cfg["vocab"]
    store.files(cfg=cfg)
    with pytest.raises(RuntimeError) as err:
        factory("v16")("fp32", "univ")
    assert str(err.value.__context__) == "'vocab'"


def test_unreadable_model_fails_in_runtime(store):
    store.files(model=b"not an onnx model")
    with pytest.raises(RuntimeError, match=r"^Load failed \(rv16\)$") as err:
        factory("v16")("fp32", "univ")
    assert err.value.__context__ is not None


@pytest.mark.parametrize("over", [
    dict(max_seq_length=25.9), dict(extra={"a": 1}, notes="x"), dict(mean=0.5, std=0.25),
])
def test_tolerated_configurations(store, over):
    store.files(cfg=config(**over))
    r = factory("v15")("small_fp32", "univ")
    assert r.predict(np.zeros((4, 4, 3), np.uint8)) == ("", 100)


def test_interrupt_passes_through(store):
    store.error = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        factory("v16")("fp32", "univ")


def test_region_missing_at_load(store):
    store.files()
    with pytest.warns(UserWarning):
        r = factory("v16")("fp32", "japan")
    assert r.current_region == "univ"
    for gen in ("v15", "v14"):
        store.calls.clear()
        with pytest.raises(RuntimeError) as err:
            factory(gen)("small_fp32", "japan")
        assert str(err.value) == GENERATIONS[gen]["failed"]
        assert str(err.value.__context__) == "Invalid region: japan. Valid: ['eude', 'kor', 'univ']"
        assert len(store.calls) == 1  # both files were fetched first


# ------------------------------------------------------------ providers

@pytest.mark.parametrize("backend, available, expected", [
    ("cpu", ["CUDAExecutionProvider", "CPUExecutionProvider"], ["CPUExecutionProvider"]),
    ("CPU", ["CUDAExecutionProvider", "CPUExecutionProvider"], ["CUDAExecutionProvider", "CPUExecutionProvider"]),
    ("dml", ["CPUExecutionProvider"], ["CPUExecutionProvider"]),
    ("dml", ["CUDAExecutionProvider", "DmlExecutionProvider", "CPUExecutionProvider"],
     ["DmlExecutionProvider", "CPUExecutionProvider"]),
    ("cuda", ["DmlExecutionProvider", "CPUExecutionProvider"], ["DmlExecutionProvider", "CPUExecutionProvider"]),
    ("directml", ["DmlExecutionProvider", "CPUExecutionProvider"],
     ["DmlExecutionProvider", "CPUExecutionProvider"]),
    ("auto", ["DmlExecutionProvider", "CUDAExecutionProvider", "CPUExecutionProvider"],
     ["CUDAExecutionProvider", "DmlExecutionProvider", "CPUExecutionProvider"]),
    (None, ["CPUExecutionProvider"], ["CPUExecutionProvider"]),
    ("trt", [], ["CPUExecutionProvider"]),
])
def test_provider_choice(store, fake_ort, monkeypatch, backend, available, expected):
    monkeypatch.setattr(onnxruntime, "get_available_providers", lambda: list(available))
    store.files()
    factory("v16")("fp32", "univ", backend)
    assert fake_ort.made[-1].providers == expected
    assert isinstance(fake_ort.made[-1].model, bytes)


@pytest.mark.parametrize("gen", sorted(GENERATIONS))
def test_sessions_run_on_the_usable_processors(store, session_options, gen):
    """The session gets one inference thread per processor this process may
    use, spinning only while a run lasts."""
    from tests.support.ort_sessions import assert_default_threads

    store.files()
    factory(gen)(GENERATIONS[gen]["model"], "univ", "cpu")
    (options,) = session_options
    assert_default_threads(options)


def test_providers_must_be_a_list(store, monkeypatch):
    monkeypatch.setattr(onnxruntime, "get_available_providers", lambda: ("CPUExecutionProvider",))
    store.files()
    with pytest.raises(RuntimeError) as err:
        factory("v16")("fp32", "univ")
    assert str(err.value.__context__) == "Expected list, got tuple"


# ------------------------------------------------------------ log lines

def test_verbose_lines_in_order(store, capsys, monkeypatch):
    monkeypatch.setenv("ORVANE_VERBOSE", " 3 ")
    store.files()
    factory("v16")("v16_fp32", "KR", None)
    lines = capsys.readouterr().out.splitlines()
    c, e = "\x1b[96m[OCR-V16] ", "\x1b[0m"
    assert all(line.startswith(c) and line.endswith(e) for line in lines)
    body = [line[len(c):-len(e)] for line in lines]
    assert body[:4] == [
        "Initializing Orvane ANPR OCR V16 (2026)",
        "Model: v16_fp32, Region: KR, Backend: None",
        "Initializing V16: v16_fp32, region: KR",
        "Downloading: fp32",
    ]
    assert body[4].startswith("Downloaded in ") and body[4].endswith("s")
    assert body[5:8] == ["Region set to: korea (3 chars)", "Initializing runtime...",
                         "Backend: None, Provider: CPUExecutionProvider"]
    assert body[8].startswith("Ready in ") and len(body) == 9


@pytest.mark.parametrize("gen, banner", [
    ("v15", "Initializing Orvane ANPR OCR V15 (2026)"), ("v14", "Initializing Orvane ANPR OCR V14"),
])
def test_older_banners_and_colours(store, capsys, monkeypatch, gen, banner):
    monkeypatch.setenv("ORVANE_VERBOSE", "1")
    store.files()
    factory(gen)("small_fp32", "KR")
    lines = capsys.readouterr().out.splitlines()
    head = GENERATIONS[gen]["colour"] + GENERATIONS[gen]["tag"]
    assert lines[0] == head + banner + "\x1b[0m"
    # v15 and v14 name the region as requested
    assert head + "Region set to: kor (3 chars)\x1b[0m" in lines
    assert head + f"Initializing V{gen[1:]}: small_fp32, region: KR\x1b[0m" in lines


@pytest.mark.parametrize("value", ["0", "-1", "abc", "1.5", ""])
def test_quiet_values(store, capsys, monkeypatch, value):
    monkeypatch.setenv("ORVANE_VERBOSE", value)
    store.files()
    factory("v16")("fp32", "kr")
    assert capsys.readouterr().out == ""


def test_verbose_overflow(store, monkeypatch):
    monkeypatch.setenv("ORVANE_VERBOSE", "99999999999")
    store.files()
    with pytest.raises(OverflowError, match="value too large to convert to int"):
        factory("v16")("fp32", "kr")
    with pytest.raises(OverflowError):
        _cls("v16")("fp32", "kr")


# ------------------------------------------------------------ module surface

@pytest.mark.parametrize("gen", ["v16", "v15", "v14"])
def test_module_surface(store, gen):
    m = module(gen)
    assert m.__all__ == [GENERATIONS[gen]["factory"]]
    store.files()
    r = factory(gen)(GENERATIONS[gen]["model"], "univ")
    assert type(r).__name__ == f"ov_anpr_ocr_{gen}_base"
    for hidden in ("national_mappings", "vocab", "session", "allowed_ids", "region", "initialized"):
        assert not hasattr(r, hidden)
    public = {n for n in dir(r) if not n.startswith("_")}
    assert public == {"predict", "set_region", "current_region", "available_regions"}


_LOAD_SCRIPT = """
import sys, types, onnxruntime
calls = []
mode = sys.argv[1]
if mode == "no-severity":
    del onnxruntime.set_default_logger_severity
else:
    onnxruntime.set_default_logger_severity = calls.append
store = types.ModuleType("orvane_anpr.orvane_anpr_p")
if mode != "no-store-entry":
    store.download_anpr_ocr_v15_model = lambda name: None
sys.modules["orvane_anpr.orvane_anpr_p"] = store
try:
    import orvane_anpr.orvane_anpr_r_v15
except ImportError as exc:
    print("ImportError", type(exc.__cause__ or exc.__context__).__name__)
else:
    print("loaded", calls)
"""


@pytest.mark.parametrize("mode, out", [
    ("plain", "loaded [3]"),
    ("no-severity", "loaded []"),
    ("no-store-entry", "ImportError AttributeError"),
])
def test_module_load(project_root, mode, out):
    res = subprocess.run([sys.executable, "-c", textwrap.dedent(_LOAD_SCRIPT), mode], cwd=project_root,
                         capture_output=True, text=True, timeout=120)
    assert res.stdout.strip() == out, res.stderr


_NESTED_SCRIPT = """
import json, sys
import numpy as np
import orvane_anpr.orvane_anpr_p as store
from tests.read.support import GENERATIONS, config, constant_scores, factory

gen, key, depth, folder = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
model, conf = folder + "/model.dat", folder + "/config.dat"
with open(model, "wb") as f:
    f.write(constant_scores(np.zeros((2, 8), np.float32)))
text = json.dumps(config())
nested = "[" * depth + "]" * depth if key == "list" else '{"a": ' * depth + "1" + "}" * depth
with open(conf, "w") as f:
    f.write(text.replace('"vocab": [', '"vocab": [' + nested + ", ", 1))
setattr(store, GENERATIONS[gen]["store"], lambda name: [model, conf])
try:
    factory(gen)(GENERATIONS[gen]["model"], "univ")
except RuntimeError as exc:
    print(exc, type(exc.__context__).__name__)
else:
    print("loaded")
"""


@pytest.mark.parametrize("gen", ["v16", "v15", "v14"])
@pytest.mark.parametrize("key, depth, out", [
    ("list", 100_000, "Load failed ({}) RecursionError"),
    ("dict", 100_000, "Load failed ({}) RecursionError"),
    ("list", 100, "loaded"),
    ("dict", 100, "loaded"),
])
def test_deeply_nested_vocabulary(project_root, tmp_path, gen, key, depth, out):
    # In a child: a nesting beyond the stack would take the whole process down.
    res = subprocess.run([sys.executable, "-c", _NESTED_SCRIPT, gen, key, str(depth), str(tmp_path)],
                         cwd=project_root, capture_output=True, text=True, timeout=120)
    assert res.returncode == 0, res.stderr[-2000:]
    assert res.stdout.strip() == out.format("r" + gen), res.stderr[-2000:]

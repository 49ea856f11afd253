"""TensorRT backend against the fake tensorrt / pycuda packages, and the
import-time probe (in a subprocess: it runs when the module loads)."""
import gc
import json
import os
import subprocess
import sys
import threading

import numpy as np
import pytest

from .conftest import FAKES
from .test_detect_preprocess import reference

ROWS = [[0.5, 0.5, 0.2, 0.1, 0.9], [0.25, 0.25, 0.1, 0.1, 0.8]]


def build(gen, size=640):
    res = f"{size}p"
    args = ("small", res) if gen.name == "v14" else (res,)
    return gen.cls("trt")(*args, "trt", "fp16")


def events(fake, kind=None):
    return [e for e in fake.driver.LOG if kind is None or e[0] == kind]


def test_detection_on_the_fake_engine(gen, store, fake_trt):
    store.model = fake_trt.engine(size=640, rows=ROWS)
    det = build(gen)
    image = np.random.default_rng(0).integers(0, 256, (480, 640, 3), dtype=np.uint8)
    out = det.detector(image)
    assert [r["bbox"] for r in out] == [[256.0, 216.0, 384.0, 264.0], [128.0, 96.0, 192.0, 144.0]]
    # The device got the tensor in channel-plane order.
    np.testing.assert_array_equal(fake_trt.trt.EngineV3.last_input, reference(image, 640, gen.standardise))
    assert store.requests == ["small_640p_trt_fp16" if gen.name == "v14" else "640p_trt_fp16"]


@pytest.mark.parametrize("size", [320, 640])
def test_buffers_and_call_sequence(gen, store, fake_trt, size):
    store.model = fake_trt.engine(size=size, rows=ROWS)
    det = build(gen, size)
    assert events(fake_trt, "mem_alloc") == [("mem_alloc", size * size * 12), ("mem_alloc", 1000)]
    fake_trt.driver.LOG.clear()
    det.detector(np.zeros((10, 10, 3), np.uint8))
    assert fake_trt.driver.LOG == [("htod", size * size * 12), ("execute", "v3"), ("dtoh", 1000),
                                   ("synchronize",)]
    # Logger at WARNING and a runtime built on it.
    logger, runtime = fake_trt.trt.CREATED[-2:]
    assert logger.min_severity == "WARNING" and runtime.logger is logger


@pytest.mark.parametrize("api, form", [("v2", "v2"), ("v1", "v1")])
def test_older_runtimes_use_binding_lists(gen, store, fake_trt, api, form):
    store.model = fake_trt.engine(size=640, rows=ROWS, api=api)
    det = build(gen)
    assert len(det.detector(np.zeros((64, 64, 3), np.uint8))) == 2
    assert events(fake_trt, "execute") == [("execute", form)]


def test_every_output_gets_the_output_buffer(gen, store, fake_trt, monkeypatch):
    outputs = [{"name": "boxes", "shape": [1, 50, 5]}, {"name": "extra", "shape": [10]}]
    store.model = fake_trt.engine(size=640, rows=ROWS, outputs=outputs)
    contexts = []
    original = fake_trt.trt.EngineV3.create_execution_context

    def spy(self):
        ctx = original(self)
        contexts.append(ctx)
        return ctx

    monkeypatch.setattr(fake_trt.trt.EngineV3, "create_execution_context", spy)
    build(gen)
    (ctx,) = contexts
    assert ctx.addresses["boxes"] == ctx.addresses["extra"] != ctx.addresses["images"]


@pytest.mark.parametrize("outputs, api, found", [
    ([{"name": "output", "shape": [1, 50, 5]}], "v3", 2),
    ([{"name": "output", "shape": [1, 10, 5]}], "v3", 2),
    ([{"name": "output", "shape": [1, 2, 5]}], "v3", 2),
    ([{"name": "output", "shape": [1, 1, 5]}], "v3", 1),
    ([{"name": "output", "shape": [1, 10, 5]}], "v2", 2),
    ([{"name": "few", "shape": [1, 1, 5]}, {"name": "more", "shape": [1, 2, 5]}], "v3", 2),
    ([], "v3", 0),
], ids=["full", "ten-rows", "two-rows", "one-row", "ten-rows-bindings", "two-outputs", "no-output"])
def test_an_output_smaller_than_the_buffer_leaves_no_stale_rows(gen, store, fake_trt, outputs, api, found):
    # Device memory is not cleared: left over floats of 0.5 would read as a plate.
    fake_trt.driver.STALE = np.float32(0.5).tobytes()
    store.model = fake_trt.engine(size=320, rows=ROWS, outputs=outputs, api=api)
    det = build(gen, 320)
    out = det.detector(np.zeros((480, 640, 3), np.uint8))
    assert [r["bbox"] for r in out] == [[256.0, 216.0, 384.0, 264.0], [128.0, 96.0, 192.0, 144.0]][:found]


def load_error(gen, store):
    with pytest.raises(RuntimeError, match="Model load failed") as info:
        build(gen)
    return info.value.__context__


def test_without_tensorrt(gen, store, fake_trt, monkeypatch):
    store.model = fake_trt.engine()
    monkeypatch.setattr(gen.module, "HAS_TENSORRT", False)
    err = load_error(gen, store)
    assert type(err) is RuntimeError and str(err) == "TensorRT not available"
    assert fake_trt.driver.LOG == []


def test_bytes_that_hold_no_engine(gen, store, fake_trt):
    store.model = b"not an engine"
    assert str(load_error(gen, store)) == "Failed to deserialize TensorRT engine"
    assert fake_trt.driver.LOG == []


@pytest.mark.parametrize(
    "spec",
    [
        {"inputs": [{"name": "images", "shape": [1, 3, 320, 320]}]},
        {"inputs": [{"name": "images", "shape": [1, 3, -1, -1]}]},
        {"inputs": [{"name": "images", "shape": [1, 3, 640, 640], "dtype": "float16"}]},
        {"outputs": [{"name": "output", "shape": [1, 100, 5]}]},
        {"outputs": [{"name": "output", "shape": [1, 50, 5], "dtype": "float16"}]},
        {"outputs": [{"name": "output", "shape": [1, 100, 5]}], "api": "v2"},
    ],
    ids=["small-input", "dynamic-input", "half-input", "big-output", "half-output", "bindings"],
)
def test_engines_that_do_not_fit_the_buffers_are_refused(gen, store, fake_trt, spec):
    store.model = fake_trt.engine(size=640, **spec)
    err = load_error(gen, store)
    assert "does not fit its buffer" in str(err)
    assert events(fake_trt, "mem_alloc") == []


def test_engine_without_context(gen, store, fake_trt):
    store.model = fake_trt.engine(no_context=True)
    det = build(gen)  # initialisation succeeds
    with pytest.raises(RuntimeError,
                       match="^Failed to execute TensorRT inference - no compatible API found$"):
        det.detector(np.zeros((8, 8, 3), np.uint8))
    assert events(fake_trt, "dtoh") == []


def test_runtime_without_any_execute_form(gen, store, fake_trt):
    store.model = fake_trt.engine(api="none")
    det = build(gen)
    with pytest.raises(RuntimeError, match="no compatible API found"):
        det.detector(np.zeros((8, 8, 3), np.uint8))


def test_other_errors_do_not_try_the_next_form(gen, store, fake_trt):
    store.model = fake_trt.engine(execute_error="ValueError")
    det = build(gen)
    with pytest.raises(ValueError, match="engine failure"):
        det.detector(np.zeros((8, 8, 3), np.uint8))
    assert events(fake_trt, "dtoh") == []


def test_reported_failure_raises(gen, store, fake_trt):
    store.model = fake_trt.engine(rows=ROWS, status=False)
    det = build(gen)
    with pytest.raises(RuntimeError, match="TensorRT inference failed"):
        det.detector(np.zeros((8, 8, 3), np.uint8))
    assert events(fake_trt, "dtoh") == []


def test_release_of_a_ready_detector(gen, store, fake_trt):
    store.model = fake_trt.engine()
    det = build(gen)
    fake_trt.driver.LOG.clear()
    del det
    gc.collect()
    assert fake_trt.driver.LOG == [("synchronize",), ("free", 640 * 640 * 12), ("free", 1000)]


def test_release_after_a_failed_initialisation(gen, store, fake_trt):
    store.model = fake_trt.engine()
    fake_trt.driver.FAIL_ALLOC_SIZES.add(1000)
    err = load_error(gen, store)
    assert isinstance(err, MemoryError)
    gc.collect()
    assert events(fake_trt, "free") == [("free", 640 * 640 * 12)]
    assert events(fake_trt, "synchronize") == []


def test_calls_on_one_detector_are_serialised(gen, store, fake_trt):
    store.model = fake_trt.engine(rows=ROWS, delay=0.002)
    det = build(gen)
    errors, results = [], []

    def work():
        try:
            for _ in range(5):
                results.append(len(det.detector(np.zeros((20, 20, 3), np.uint8))))
        except Exception as exc:  # noqa: BLE001 - reported below
            errors.append(exc)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == [] and results == [2] * 20


# ------------------------------------------------------------------ the probe

def probe(code, extra_env=None, fakes=True):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("ORVANE_", "FAKE_"))}
    root = str(FAKES.parent.parent.parent)
    env["PYTHONPATH"] = os.pathsep.join(([str(FAKES)] if fakes else []) + [root])
    env.update(extra_env or {})
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                          timeout=120)


REPORT = """
import json, sys
{before}
import orvane_anpr.orvane_anpr_d_v14 as a, orvane_anpr.orvane_anpr_d_v16 as b
out = {{}}
for m in (a, b):
    out[m.__name__] = [m.HAS_TENSORRT, getattr(getattr(m, "trt", None), "__name__", None),
                       getattr(getattr(m, "cuda", None), "__name__", None)]
out["init"] = getattr(sys.modules.get("pycuda.driver"), "INITIALISED", None)
print(json.dumps(out))
"""


@pytest.mark.parametrize(
    "before, fakes, has, trt, cuda",
    [
        ("", True, True, "tensorrt", "pycuda.driver"),
        ("", False, False, None, None),
        ("sys.modules['pycuda'] = None", True, False, "tensorrt", None),
        ("sys.modules['tensorrt'] = None", True, False, None, None),
    ],
    ids=["all-present", "absent", "no-pycuda", "no-tensorrt"],
)
def test_probe(before, fakes, has, trt, cuda):
    done = probe(REPORT.format(before=before), fakes=fakes)
    assert done.returncode == 0, done.stderr
    *noise, last = done.stdout.splitlines()
    assert noise == []  # the probe prints nothing
    out = json.loads(last)
    for name in ("orvane_anpr.orvane_anpr_d_v14", "orvane_anpr.orvane_anpr_d_v16"):
        assert out[name] == [has, trt, cuda]
    if has:
        assert out["init"] is True


def test_cuda_start_up_errors_fail_the_import():
    done = probe("import orvane_anpr.orvane_anpr_d_v14", {"FAKE_CUDA_INIT_ERROR": "1"})
    assert done.returncode != 0
    assert "RuntimeError: cuInit failed" in done.stderr


LOGGER = """
import onnxruntime
seen = []
{patch}
import orvane_anpr.orvane_anpr_d_v16
print(seen)
"""


@pytest.mark.parametrize(
    "patch, printed",
    [("onnxruntime.set_default_logger_severity = seen.append", "[3]"),
     ("del onnxruntime.set_default_logger_severity", "[]")],
    ids=["set", "missing"],
)
def test_runtime_logging_is_set_at_import(patch, printed):
    done = probe(LOGGER.format(patch=patch), fakes=False)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == printed

"""Stand-in for the TensorRT runtime.

A serialized "engine" is b"FAKEENGINE" followed by JSON:
  inputs / outputs: [{"name", "shape", "dtype"}] (dtype "float32" or "float16")
  rows: float values the inference writes to the start of each output
  api: "v3" (named tensors, execute_async_v3), "v2" (bindings,
       execute_async_v2), "v1" (execute_async only), "none" (no execute)
  no_context: create_execution_context returns None
  status: what the execute call returns (default true)
  delay: seconds each execution takes
  execute_error: raise this built-in error from the first execute form
Each execution records the input tensor in Engine.last_input.
"""
import json
import threading
import time

import numpy as np

MAGIC = b"FAKEENGINE"
CREATED = []  # Logger and Runtime objects, in creation order


def engine_bytes(**spec):
    return MAGIC + json.dumps(spec).encode()


class Logger:
    VERBOSE, INFO, WARNING, ERROR = "VERBOSE", "INFO", "WARNING", "ERROR"

    def __init__(self, min_severity=None):
        self.min_severity = min_severity
        CREATED.append(self)


class DataType:
    FLOAT = "DataType.FLOAT"
    HALF = "DataType.HALF"


_DTYPES = {"float32": DataType.FLOAT, "float16": DataType.HALF}


class TensorIOMode:
    INPUT = "TensorIOMode.INPUT"
    OUTPUT = "TensorIOMode.OUTPUT"


def _driver():
    import pycuda.driver

    return pycuda.driver


class Runtime:
    def __init__(self, logger):
        if not isinstance(logger, Logger):
            raise TypeError("Runtime needs a Logger")
        self.logger = logger
        CREATED.append(self)

    def deserialize_cuda_engine(self, data):
        data = bytes(data)
        if not data.startswith(MAGIC):
            return None
        spec = json.loads(data[len(MAGIC) :])
        api = spec.get("api", "v3")
        cls = {"v3": EngineV3, "v2": EngineV2, "v1": EngineV1, "none": EngineV1}[api]
        return cls(spec)


class _Engine:
    last_input = None

    def __init__(self, spec):
        self.spec = spec
        self.tensors = [(t, True) for t in spec.get("inputs", [])] + [
            (t, False) for t in spec.get("outputs", [])
        ]

    def create_execution_context(self):
        if self.spec.get("no_context"):
            return None
        return self.context_class(self)


class _Context:
    def __init__(self, engine):
        self.busy = threading.Lock()  # overlapping executions on one context are a fault
        self.engine = engine
        self.addresses = {}
        self.calls = []

    def _run(self, form, inputs, outputs):
        if not self.busy.acquire(blocking=False):
            raise RuntimeError("overlapping executions on one context")
        try:
            time.sleep(self.engine.spec.get("delay", 0))
            return self._execute(form, inputs, outputs)
        finally:
            self.busy.release()

    def _execute(self, form, inputs, outputs):
        spec = self.engine.spec
        self.calls.append(form)
        if form == self.first_form and spec.get("execute_error"):
            raise getattr(__import__("builtins"), spec["execute_error"])("engine failure")
        drv = _driver()
        for (t, _), address in zip(self.engine.tensors[: len(inputs)], inputs):
            n = int(np.prod(t["shape"])) * 4
            alloc, offset = drv.device_bytes(address, n)
            type(self.engine).last_input = np.frombuffer(
                bytes(alloc.data[offset : offset + n]), np.float32
            ).reshape(t["shape"])
        rows = np.asarray(spec.get("rows", []), np.float32)
        out_tensors = [t for t, is_in in self.engine.tensors if not is_in]
        for t, address in zip(out_tensors, outputs):
            # an engine writes its own output tensor, no more
            data = rows[: int(np.prod(t["shape"]))].tobytes()
            alloc, offset = drv.device_bytes(address, len(data))
            alloc.data[offset : offset + len(data)] = data
        drv.LOG.append(("execute", form))
        return spec.get("status", True)


class ContextV3(_Context):
    first_form = "v3"

    def set_tensor_address(self, name, address):
        if type(address) is not int:
            raise TypeError("address must be an int")
        self.addresses[name] = address
        return True

    def execute_async_v3(self, stream_handle):
        names = [t["name"] for t, _ in self.engine.tensors]
        missing = [n for n in names if n not in self.addresses]
        if missing:
            raise RuntimeError(f"no address for {missing}")
        ins = [self.addresses[t["name"]] for t, is_in in self.engine.tensors if is_in]
        outs = [self.addresses[t["name"]] for t, is_in in self.engine.tensors if not is_in]
        return self._run("v3", ins, outs)


class ContextV2(_Context):
    first_form = "v2"

    def execute_async_v2(self, bindings, stream_handle):
        n_in = len(self.engine.spec.get("inputs", []))
        return self._run("v2", bindings[:n_in], bindings[n_in:])


class ContextV1(_Context):
    first_form = "v1"

    def execute_async(self, batch_size, bindings, stream_handle):
        if self.engine.spec.get("api") == "none":
            raise AttributeError("execute_async")
        n_in = len(self.engine.spec.get("inputs", []))
        return self._run("v1", bindings[:n_in], bindings[n_in:])


class EngineV3(_Engine):
    context_class = ContextV3

    @property
    def num_io_tensors(self):
        return len(self.tensors)

    def _find(self, name):
        for t, is_in in self.tensors:
            if t["name"] == name:
                return t, is_in
        raise KeyError(name)

    def get_tensor_name(self, i):
        return self.tensors[i][0]["name"]

    def get_tensor_mode(self, name):
        return TensorIOMode.INPUT if self._find(name)[1] else TensorIOMode.OUTPUT

    def get_tensor_shape(self, name):
        return tuple(self._find(name)[0]["shape"])

    def get_tensor_dtype(self, name):
        return _DTYPES[self._find(name)[0].get("dtype", "float32")]


class EngineV2(_Engine):
    context_class = ContextV2

    @property
    def num_bindings(self):
        return len(self.tensors)

    def binding_is_input(self, i):
        return self.tensors[i][1]

    def get_binding_shape(self, i):
        return tuple(self.tensors[i][0]["shape"])

    def get_binding_dtype(self, i):
        return _DTYPES[self.tensors[i][0].get("dtype", "float32")]


class EngineV1(_Engine):
    context_class = ContextV1

"""Fixtures over ONNX Runtime shared by the detector tests: the listed
execution providers, and sessions that record what they are given."""
import numpy as np
import onnxruntime
import pytest


@pytest.fixture
def providers(monkeypatch):
    """providers(list) makes onnxruntime list these providers; an exception
    instance makes the query raise it."""

    def set_providers(value):
        def query():
            if isinstance(value, BaseException):
                raise value
            return value

        monkeypatch.setattr(onnxruntime, "get_available_providers", query)

    set_providers(["CPUExecutionProvider"])
    return set_providers


@pytest.fixture
def sessions(monkeypatch):
    """Records every InferenceSession made (model, options, providers) and
    every run (feeds, output names); a real CPU session does the work."""
    real = onnxruntime.InferenceSession
    made = []

    class Recorder:
        def __init__(self, model, *args, **kwargs):
            options = args[0] if args else kwargs.get("sess_options")
            kwargs = {k: v for k, v in kwargs.items() if k != "sess_options"}
            self.record = {"model": model, "args": args, "kwargs": kwargs, "feeds": [],
                           "options": options,
                           "optimisation": None if options is None
                           else options.graph_optimization_level}
            made.append(self.record)
            self.real = real(model, providers=["CPUExecutionProvider"])

        def get_inputs(self):
            return self.real.get_inputs()

        def get_outputs(self):
            return self.real.get_outputs()

        def run(self, output_names, feed):
            self.record["feeds"].append({k: np.array(v, copy=True) for k, v in feed.items()})
            self.record["output_names"] = list(output_names)
            return self.real.run(output_names, feed)

    monkeypatch.setattr(onnxruntime, "InferenceSession", Recorder)
    return made


@pytest.fixture
def session_options(monkeypatch):
    """The options of every InferenceSession made, in order; real sessions do
    the work."""
    made = []
    real = onnxruntime.InferenceSession

    class Recorder(real):
        def __init__(self, model, *args, **kwargs):
            made.append(args[0] if args else kwargs.get("sess_options"))
            super().__init__(model, *args, **kwargs)

    monkeypatch.setattr(onnxruntime, "InferenceSession", Recorder)
    return made


def config_entry(options, key):
    """The options' entry `key`, None when it is not set."""
    try:
        return options.get_session_config_entry(key)
    except Exception:  # the runtime raises its own error for a missing key
        return None


def spinning_entry(options):
    """The options' spinning entry, None when it is not set."""
    return config_entry(options, "session.intra_op.allow_spinning")


def assert_default_threads(options):
    """One inference thread per processor this process may use, spinning
    only while a run lasts."""
    import os

    assert options.intra_op_num_threads == len(os.sched_getaffinity(0))
    assert config_entry(options, "session.force_spinning_stop") == "1"
    assert spinning_entry(options) is None

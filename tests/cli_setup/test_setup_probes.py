"""The installer runner against the scripted stand-in installer, the platform
verdicts and the side-by-side probe."""
import sys
import types

import pytest

from tests.cli.conftest import cli  # noqa: F401  (the command-line module)


@pytest.fixture
def pip_run(cli, pip_standin, monkeypatch, capsys):  # noqa: F811
    """pip_run(args, *rules) -> (result, printed lines), the installer scripted."""
    monkeypatch.setenv("PYTHONPATH", str(pip_standin.path))
    for key, value in pip_standin.env.items():
        monkeypatch.setenv(key, value)

    def run(args, *rules):
        pip_standin.script(*rules)
        capsys.readouterr()
        result = cli._pip_run(args)
        return result, capsys.readouterr().out.splitlines()
    return run


@pytest.mark.parametrize("rule, result, failure", [
    ({"exit": 0, "stdout": "Successfully installed x\n", "stderr": "a warning\n"}, True, None),
    ({"exit": 1, "stdout": "out\n", "stderr": "  ERROR: no matching distribution  \n"}, False,
     ["  ✗ Failed: ERROR: no matching distribution"]),
    ({"exit": 2, "stdout": "\n  only on stdout\n", "stderr": " \n\t"}, False,
     ["  ✗ Failed: only on stdout"]),
    ({"exit": 3, "stdout": "  \n", "stderr": ""}, False, ["  ✗ Failed: "]),
    ({"exit": 1, "stderr": "first line\n  second line\nthird\n"}, False,
     ["  ✗ Failed: first line", "  second line", "third"]),
    ({"exit": 1, "stderr": "bad byte \udcff here"}, False, ["  ✗ Failed: bad byte \ufffd here"]),
])
def test_pip_run_reports(pip_run, pip_standin, rule, result, failure):
    got, lines = pip_run(["install", "some pkg", "-y"], {"args": [], **rule})
    assert got is result
    assert lines == [f"  → {sys.executable} -m pip install some pkg -y", *(failure or [])]
    (call,) = pip_standin.calls()
    # arguments passed as given; no standard input for the installer
    assert call["args"] == ["install", "some pkg", "-y"]
    assert (call["stdin"], call["stdin_null"]) == ("", True)


def test_pip_run_that_cannot_start(cli, monkeypatch, capsys):  # noqa: F811
    monkeypatch.setattr(cli, "sys", types.SimpleNamespace(executable="/no/such/python"))
    with pytest.raises(FileNotFoundError) as info:
        cli._pip_run(["install", "x"])
    assert info.value.filename == "/no/such/python"
    assert capsys.readouterr().out == "  → /no/such/python -m pip install x\n"


MAC = ("onnxruntime-gpu (CUDA) is not available on macOS. Apple Silicon/Intel Macs use CPU "
       "inference. Run: ov-anpr gpu-setup cpu")
ARM = ("onnxruntime-gpu CUDA wheels are x86_64-only. ARM64 Linux must use CPU inference. "
       "Run: ov-anpr gpu-setup cpu")


def dml(system):
    return f"onnxruntime-directml is Windows-only (detected: {system}). Run: ov-anpr gpu-setup cpu or cuda."


@pytest.mark.parametrize("target, system, machine, verdict", [
    ("cuda", "Darwin", "arm64", (False, MAC)),
    ("gpu", "Darwin", "x86_64", (False, MAC)),
    ("cuda", "Linux", "aarch64", (False, ARM)),
    ("gpu", "Linux", "ARM64", (False, ARM)),        # the machine name is lower-cased
    ("cuda", "Linux", "armv7l", (True, "")),
    ("cuda", "Linux", "x86_64", (True, "")),
    ("cuda", "Windows", "ARM64", (True, "")),
    ("directml", "Linux", "x86_64", (False, dml("Linux"))),
    ("directml", "Darwin", "arm64", (False, dml("Darwin"))),
    ("directml", "Windows", "AMD64", (True, "")),
    ("cpu", "Darwin", "arm64", (True, "")),
    ("CUDA", "Darwin", "arm64", (True, "")),        # comparisons are exact
])
def test_gpu_target_supported(cli, monkeypatch, target, system, machine, verdict):  # noqa: F811
    monkeypatch.setattr(cli, "platform",
                        types.SimpleNamespace(system=lambda: system, machine=lambda: machine))
    assert cli._gpu_target_supported(target) == verdict


GPU_WARNING = ("Both onnxruntime (CPU) and onnxruntime-gpu are installed — GPU provider may be "
               "hidden")
DML_WARNING = ("Both onnxruntime (CPU) and onnxruntime-directml are installed — DirectML "
               "provider may be hidden")


class Dist:
    def __init__(self, name):
        self.metadata = {"Name": name, "Version": "1.0"}


@pytest.mark.parametrize("names, warning", [
    (["onnxruntime", "onnxruntime-gpu", "onnxruntime-directml"], GPU_WARNING),
    (["onnxruntime", "onnxruntime-directml"], DML_WARNING),
    (["ONNXRuntime", "onnxruntime-gpu"], GPU_WARNING),         # letter case does not count
    (["onnxruntime-gpu", "onnxruntime-directml"], ""),
    (["onnxruntime_gpu", "onnxruntime"], ""),                  # names are not normalised
    (["onnxruntime-gpu-extra", "onnxruntime"], ""),            # whole names only
    (["onnxruntime", None], ""),                               # an unreadable name: no verdict
])
def test_detect_ort_conflict(cli, monkeypatch, names, warning):  # noqa: F811
    import importlib.metadata
    monkeypatch.setattr(importlib.metadata, "distributions", lambda: [Dist(n) for n in names])
    assert cli._detect_ort_conflict() == warning


def test_detect_ort_conflict_lets_ctrl_c_through(cli, monkeypatch):  # noqa: F811
    import importlib.metadata

    def interrupted():
        raise KeyboardInterrupt
    monkeypatch.setattr(importlib.metadata, "distributions", interrupted)
    with pytest.raises(KeyboardInterrupt):
        cli._detect_ort_conflict()

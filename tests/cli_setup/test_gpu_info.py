"""gpu-info: the report of this machine, and each probe against stand-ins (stub
onnxruntime/torch/tensorrt packages on the path, a libcudart.so made here,
the platform name replaced at the call)."""
import sys
import types

import PIL
import pytest

from orvane_anpr._version import __version__
from tests.cli.conftest import cli  # noqa: F401  (the command-line module)

CUDA_CPU = ("CUDAExecutionProvider", "CPUExecutionProvider")
ALL_FOUR = ("CUDAExecutionProvider", "DmlExecutionProvider", "TensorrtExecutionProvider",
            "CPUExecutionProvider")


def report(cpu, cuda, directml, tensorrt, ready, tips=()):
    return ["Orvane ANPR System Information", "=" * 50, "", f"📦 Package Version: {__version__}",
            "", "📊 Image Backend:", "-" * 40, f"Pillow: {PIL.__version__}",
            "", "🚀 Model Backend Support (V14–V16):", "-" * 40, cpu, cuda, directml, *tensorrt,
            "", "📋 Summary:", "-" * 40, "Available models: V16 (recommended), V15, V14", ready,
            "", "💡 Tips:", *tips]


def test_report_of_this_machine(ov):
    import onnxruntime
    if set(onnxruntime.get_available_providers()) & set(ALL_FOUR[:3]):
        pytest.skip("this machine has a GPU build of ONNX Runtime")
    r = ov("gpu-info")
    assert (r.returncode, r.stderr) == (0, "")
    assert r.lines == report(f"✅ CPU (ONNX Runtime {onnxruntime.__version__})",
                             "❌ CUDA (Not available)", "⚠️  DirectML (Windows only)",
                             ["❌ TensorRT (Not available)"], "Backends ready: cpu")


def test_every_provider_with_tensorrt_installed(ov, stubs):
    stubs.ort(version="9.8.7", providers=ALL_FOUR)
    stubs.torch(available=True, cuda="12.1")
    stubs.package("tensorrt", "__version__ = '10.1.0'\n")
    r = ov("gpu-info", paths=[stubs.folder])
    assert r.lines == report("✅ CPU (ONNX Runtime 9.8.7)",
                             "✅ CUDA (CUDA 12.1) (GPU acceleration available)",
                             "⚠️  DirectML (Windows only)",
                             ["✅ TensorRT 10.1.0 (NVIDIA optimization)"],
                             "Backends ready: cpu, cuda, tensorrt")


@pytest.mark.parametrize("torch, library, suffix", [
    ("12.1", 12040, " (CUDA 12.1)"),      # PyTorch sees a device: its version
    ("no device", 12040, ""),             # PyTorch sees none: the library is not asked
    (None, 12040, " (CUDA 12.4)"),        # no PyTorch: the runtime library
    (None, 11080, " (CUDA 11.8)"),
    (None, 0, " (CUDA 0.0)"),             # the call left the integer at 0
    (None, None, ""),                     # a library without the function
])
def test_cuda_version_suffix(ov, stubs, cudart, torch, library, suffix):
    stubs.ort(providers=CUDA_CPU)
    if torch is None:
        stubs.missing("torch")
    else:
        stubs.torch(available=torch != "no device", cuda=torch)
    r = ov("gpu-info", paths=[stubs.folder], LD_LIBRARY_PATH=cudart(library))
    assert r.lines[12] == f"✅ CUDA{suffix} (GPU acceleration available)"
    assert r.lines[19] == "Backends ready: cpu, cuda"


@pytest.mark.parametrize("providers, tensorrt, lines", [
    (ALL_FOUR, None, ["✅ TensorRT (NVIDIA optimization)"]),
    (CUDA_CPU, "10.1.0", ["❌ TensorRT (Not available)",
                          "   ⚠️  TensorRT 10.1.0 installed but not in ONNX Runtime",
                          "   💡 Install: pip install onnxruntime-gpu"]),
    (CUDA_CPU, None, ["❌ TensorRT (Not available)"]),
])
def test_tensorrt_lines(ov, stubs, providers, tensorrt, lines):
    stubs.ort(providers=providers)
    stubs.missing("torch")
    if tensorrt:
        stubs.package("tensorrt", f"__version__ = {tensorrt!r}\n")
    else:
        stubs.missing("tensorrt")
    r = ov("gpu-info", paths=[stubs.folder])
    assert r.lines[14:14 + len(lines)] == lines
    ready = "cpu, cuda, tensorrt" if "TensorrtExecutionProvider" in providers else "cpu, cuda"
    assert f"Backends ready: {ready}" in r.lines


@pytest.mark.parametrize("beside, warning", [
    (["onnxruntime-gpu"], "Both onnxruntime (CPU) and onnxruntime-gpu are installed — GPU "
                          "provider may be hidden"),
    (["onnxruntime-directml"], "Both onnxruntime (CPU) and onnxruntime-directml are installed "
                               "— DirectML provider may be hidden"),
    (["onnxruntime-gpu", "onnxruntime-directml"], "Both onnxruntime (CPU) and onnxruntime-gpu "
                                                  "are installed — GPU provider may be hidden"),
])
def test_side_by_side_tip(ov, stubs, beside, warning):
    # the development environment holds the CPU package itself
    for name in beside:
        stubs.dist(name)
    r = ov("gpu-info", paths=[stubs.folder])
    assert r.lines[r.lines.index("💡 Tips:") + 1:] == ["⚠️  " + warning,
                                                      "   Fix: ov-anpr gpu-setup cuda"]


def test_failing_probes_print_their_own_line(ov, stubs):
    stubs.ort(body="""
        __version__ = '1.0'
        def get_available_providers():
            raise RuntimeError('provider table damaged')
        """)
    r = ov("gpu-info", paths=[stubs.folder])
    assert r.returncode == 0
    assert r.lines[11:15] == ["✅ CPU (ONNX Runtime 1.0)", "❌ CUDA (Cannot check)",
                              "⚠️  DirectML (Windows only)", "❌ TensorRT (Cannot check)"]


@pytest.mark.parametrize("where", ["providers", "torch"])
def test_ctrl_c_in_a_probe_ends_the_command(ov, stubs, where):
    if where == "providers":
        stubs.ort(body="""
            __version__ = '1.0'
            def get_available_providers():
                raise KeyboardInterrupt
            """)
    else:
        stubs.ort(providers=CUDA_CPU)
        stubs.package("torch", """
            class cuda:
                @staticmethod
                def is_available():
                    raise KeyboardInterrupt
            """)
    r = ov("gpu-info", paths=[stubs.folder])
    assert r.returncode == 1
    assert r.lines[-3:] == ["✅ CPU (ONNX Runtime 1.0)" if where == "providers"
                            else "✅ CPU (ONNX Runtime 1.2.3)", "", "Operation cancelled."]


# ---- in this process: ONNX Runtime gone after the program loaded (its model
# modules need it to load), the platform name replaced at the call ---------------

@pytest.fixture
def probes(cli, monkeypatch):  # noqa: F811
    """probes(system, *providers): the platform and ONNX Runtime the report sees
    (no providers: ONNX Runtime cannot be imported); no PyTorch, no TensorRT."""
    for name in ("torch", "tensorrt"):
        monkeypatch.setitem(sys.modules, name, None)
    monkeypatch.setattr(cli, "_detect_ort_conflict", lambda: "")

    def set_up(system, *names):
        monkeypatch.setattr(cli, "platform",
                            types.SimpleNamespace(system=lambda: system, machine=lambda: "AMD64"))
        ort = None
        if names:
            ort = types.ModuleType("onnxruntime")
            ort.__version__ = "1.5.0"
            ort.get_available_providers = lambda: list(names)
        monkeypatch.setitem(sys.modules, "onnxruntime", ort)
    return set_up


def run_report(cli, capsys):  # noqa: F811
    capsys.readouterr()
    cli.cmd_gpu_info(None)
    return capsys.readouterr().out.splitlines()


@pytest.mark.parametrize("system, directml, tips", [
    ("Linux", "⚠️  DirectML (Windows only)", []),
    ("Windows", "❌ DirectML (Cannot check)", ["• For DirectML: ov-anpr gpu-setup directml"]),
])
def test_without_onnxruntime(cli, probes, capsys, system, directml, tips):  # noqa: F811
    probes(system)
    assert run_report(cli, capsys) == report(
        "❌ CPU (ONNX Runtime not installed)", "❌ CUDA (Cannot check)", directml,
        ["❌ TensorRT (Cannot check)"], "⚠️  No backends available - install onnxruntime",
        ["• Install onnxruntime: pip install onnxruntime", *tips])


@pytest.mark.parametrize("listed, line, ready, tips", [
    (("DmlExecutionProvider", "CPUExecutionProvider"), "✅ DirectML (Windows GPU acceleration)",
     "Backends ready: cpu, directml", []),
    (("CPUExecutionProvider",), "❌ DirectML (Not available on Windows)", "Backends ready: cpu",
     ["• For DirectML: ov-anpr gpu-setup directml"]),
])
def test_directml_on_windows(cli, probes, capsys, listed, line, ready, tips):  # noqa: F811
    probes("Windows", *listed)
    assert run_report(cli, capsys) == report(
        "✅ CPU (ONNX Runtime 1.5.0)", "❌ CUDA (Not available)", line,
        ["❌ TensorRT (Not available)"], ready, tips)

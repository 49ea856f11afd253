"""gpu-setup end to end in a throwaway virtual environment, with hand-made
wheels standing in for the ONNX Runtime variants.

Every variant's wheel holds the same file, onnxruntime/__init__.py (as the
real ones share their package folder), naming its version and providers. The
environment borrows pip, Pillow, NumPy and PyYAML and the checkout; the
installer sees only the wheel folders a test names (--no-index, --find-links
through PIP_ settings)."""
import json
import re
import sysconfig
from pathlib import Path
from types import SimpleNamespace

import pytest

from tests.cli_setup.conftest import ROOT, run_program
from tests.support.wheels import installer_env, throwaway_venv, write_wheel

CPU = ["CPUExecutionProvider"]
CUDA = ["CUDAExecutionProvider", "CPUExecutionProvider"]
DML = ["DmlExecutionProvider", "CPUExecutionProvider"]
MANAGED = ("onnxruntime", "onnxruntime-gpu", "onnxruntime-directml", "onnxruntime-extensions",
           "ortdep")
BORROWED = ("pip", "PIL", "pillow.libs", "numpy", "numpy.libs", "yaml", "_yaml")
IMPORT_FAILURE = "libcublasLt.so.12: cannot open shared object file: No such file or directory"


def ort_wheel(folder, name, version, providers=None, broken=False, requires=()):
    if broken:
        source = f"raise ImportError({IMPORT_FAILURE!r})\n"
    else:
        source = f"__version__ = {version!r}\ndef get_available_providers():\n    return {providers!r}\n"
    write_wheel(folder, name, version, {"onnxruntime/__init__.py": source.encode()}, requires)


@pytest.fixture(scope="module")
def kit(tmp_path_factory):
    root = tmp_path_factory.mktemp("gpu-kit")
    purelib = Path(sysconfig.get_paths()["purelib"])
    borrowed = root / "borrowed"
    borrowed.mkdir()
    for name in BORROWED:
        if (purelib / name).exists():
            (borrowed / name).symlink_to(purelib / name)
    env = throwaway_venv(root, borrow=[borrowed, ROOT])

    good, broken, hidden, cpu_only = (root / n for n in ("good", "broken", "hidden", "cpu-only"))
    for folder in (good, cpu_only):
        ort_wheel(folder, "onnxruntime", "1.0.0", CPU)
        ort_wheel(folder, "onnxruntime", "1.1.0", CPU)
    ort_wheel(good, "onnxruntime-gpu", "1.0.0", CUDA, requires=["ortdep"])
    ort_wheel(good, "onnxruntime-directml", "1.0.0", DML)
    write_wheel(good, "onnxruntime-extensions", "0.1.0", {"onnxruntime_extensions/__init__.py": b""})
    for version in ("1.0.0", "2.0.0"):
        write_wheel(good, "ortdep", version, {"ortdep/__init__.py": b""})
    ort_wheel(broken, "onnxruntime-gpu", "2.0.0", broken=True, requires=["ortdep"])
    ort_wheel(broken, "onnxruntime", "2.0.0", broken=True)
    ort_wheel(hidden, "onnxruntime-gpu", "3.0.0", CPU)
    return SimpleNamespace(python=env.python, root=root, good=good, broken=broken, hidden=hidden,
                           cpu_only=cpu_only)


@pytest.fixture
def venv(kit, work, cudart):
    """The environment set to a starting state, and ways to look at it."""
    base = installer_env()

    def pip(*args):
        r = run_program([kit.python, "-m", "pip", *args], cwd=work, base=base,
                        PIP_NO_INDEX="1", PIP_FIND_LINKS=str(kit.good))
        assert r.returncode == 0, r.stderr

    def state(*specs):
        pip("uninstall", "-y", *MANAGED)
        for spec in specs:
            pip("install", "--no-deps", spec)

    def installed():
        code = ("import importlib.metadata as m, json; "
                "print(json.dumps({d.metadata['Name'].lower(): d.version for d in m.distributions()}))")
        r = run_program([kit.python, "-c", code], cwd=work, base=base)
        return {k: v for k, v in json.loads(r.stdout).items() if k in MANAGED}

    def fresh_look():
        code = "import onnxruntime as o; print(o.__version__, *o.get_available_providers())"
        r = run_program([kit.python, "-c", code], cwd=work, base=base)
        return r.stdout.split() if r.returncode == 0 else None

    def gpu_setup(*args, folders=("good",), **env):
        # no folders: the installer's own index settings (env) alone
        links = " ".join(str(getattr(kit, f)) for f in folders)
        local = {"PIP_NO_INDEX": "1", "PIP_FIND_LINKS": links} if folders else {}
        settings = {**local, "LD_LIBRARY_PATH": cudart(12040), **env}
        r = run_program([kit.python, "-m", "orvane_anpr", "gpu-setup", *args], cwd=work,
                        base=base, **settings)
        # the temporary download folder, named TMP
        r.lines = [re.sub(r"\S*/ov-anpr-gpu-setup-\w{6}", "TMP", line) for line in r.lines]
        return r

    def ov(*args):
        return run_program([kit.python, "-m", "orvane_anpr", *args], cwd=work, base=base,
                           PIP_NO_INDEX="1", PIP_FIND_LINKS=str(kit.good))

    return SimpleNamespace(state=state, installed=installed, fresh_look=fresh_look,
                           gpu_setup=gpu_setup, python=kit.python, ov=ov)


def pip_line(py, *args):
    return f"  → {py} -m pip " + " ".join(args)


def done(backend):
    return ["", f"✅ Done. Use --backend {backend} to enable:",
            f"   ov-anpr photo.jpg --backend {backend}",
            "   ov-anpr server start  (set backend in server_config.yaml)"]


HEAD = ["", "🔧 Setting up {} backend...",
        "   (download → remove old → install new → verify; the previous setup is restored on "
        "failure)"]


def download(py, package, *flags):
    return ["", "  Step 1: Downloading " + package + "...",
            pip_line(py, "download", "--dest", "TMP/wheels", *flags, package)]


def from_download(*args):
    return [*args[:-1], "--no-index", "--find-links", "TMP/wheels", args[-1]]


def head(target, *installed):
    lines = ["", f"Orvane ANPR — GPU Setup ({target})", "=" * 50]
    if installed:
        lines += ["", "📦 Currently installed:", *[f"   {n} {v}" for n, v in installed]]
    return lines


def test_cpu_to_cuda_by_default(venv):
    venv.state("onnxruntime==1.0.0")
    r = venv.gpu_setup()
    py = venv.python
    assert (r.returncode, r.stderr) == (0, "")
    assert r.lines == [
        *head("cuda", ("onnxruntime", "1.0.0")),
        *[line.format("cuda") for line in HEAD],
        *download(py, "onnxruntime-gpu"),
        "", "  Step 2: Removing conflicting packages...", "  Uninstalling onnxruntime...",
        pip_line(py, "uninstall", "onnxruntime", "-y"),
        "", "  Step 3: Installing onnxruntime-gpu...",
        pip_line(py, *from_download("install", "onnxruntime-gpu")),
        "", "  Step 4: Verifying onnxruntime-gpu import...", "  ✓ onnxruntime 1.0.0 imports OK",
        "", "🔍 Verifying...", "✅ CUDAExecutionProvider is available!",
        "   Providers: CUDAExecutionProvider, CPUExecutionProvider", "   GPU ready (CUDA 12.4)",
        *done("cuda")]
    # a new package gets its dependencies
    assert venv.installed() == {"onnxruntime-gpu": "1.0.0", "ortdep": "2.0.0"}
    assert venv.fresh_look() == ["1.0.0", *CUDA]


def test_side_by_side_variants_share_files(venv):
    # The GPU variant beside the CPU one: the CPU one goes first (it would take
    # the shared files with it afterwards), then the GPU one is reinstalled
    # alone, its dependencies left as they are.
    venv.state("onnxruntime==1.0.0", "onnxruntime-gpu==1.0.0", "ortdep==1.0.0")
    r = venv.gpu_setup("gpu")
    py = venv.python
    assert r.returncode == 0
    assert r.lines[:11] == [
        "", "Orvane ANPR — GPU Setup (gpu)", "=" * 50, "",
        "⚠️  Both onnxruntime (CPU) and onnxruntime-gpu are installed — GPU provider may be hidden",
        "", "📦 Currently installed:", "   onnxruntime 1.0.0", "   onnxruntime-gpu 1.0.0",
        "", "🔧 Setting up gpu backend..."]
    assert [line for line in r.lines if line.startswith("  → ")] == [
        pip_line(py, "download", "--dest", "TMP/wheels", "--no-deps", "onnxruntime-gpu"),
        pip_line(py, "uninstall", "onnxruntime", "-y"),
        pip_line(py, *from_download("install", "--force-reinstall", "--no-deps", "onnxruntime-gpu"))]
    assert "  Step 3: Reinstalling onnxruntime-gpu..." in r.lines
    assert r.lines[-9:] == ["", "🔍 Verifying...", "✅ CUDAExecutionProvider is available!",
                            "   Providers: CUDAExecutionProvider, CPUExecutionProvider",
                            "   GPU ready (CUDA 12.4)", *done("cuda")]
    assert venv.installed() == {"onnxruntime-gpu": "1.0.0", "ortdep": "1.0.0"}
    assert venv.fresh_look() == ["1.0.0", *CUDA]


def test_cpu_removes_both_gpu_variants_in_order(venv):
    venv.state("onnxruntime-gpu==1.0.0", "onnxruntime-directml==1.0.0")
    r = venv.gpu_setup("cpu", LD_LIBRARY_PATH="")
    py = venv.python
    assert [line for line in r.lines if line.startswith("  → ")] == [
        pip_line(py, "download", "--dest", "TMP/wheels", "onnxruntime"),
        pip_line(py, "uninstall", "onnxruntime-gpu", "-y"),
        pip_line(py, "uninstall", "onnxruntime-directml", "-y"),
        pip_line(py, *from_download("install", "onnxruntime"))]
    assert r.lines[-8:] == ["", "🔍 Verifying...", "✅ CPUExecutionProvider is available!",
                            "   Providers: CPUExecutionProvider", *done("cpu")]
    assert venv.installed() == {"onnxruntime": "1.1.0"}


def test_installed_target_without_conflict_needs_no_installer(venv, cudart):
    venv.state("onnxruntime-gpu==1.0.0", "onnxruntime-extensions==0.1.0")
    # a CUDA runtime library without the version function
    r = venv.gpu_setup("cuda", LD_LIBRARY_PATH=cudart(None))
    assert r.lines == [
        *head("cuda", ("onnxruntime-extensions", "0.1.0"), ("onnxruntime-gpu", "1.0.0")),
        "", "✅ onnxruntime-gpu 1.0.0 already installed, no conflicts.",
        "", "🔍 Verifying...", "✅ CUDAExecutionProvider is available!",
        "   Providers: CUDAExecutionProvider, CPUExecutionProvider", "   GPU ready", *done("cuda")]
    assert venv.installed() == {"onnxruntime-gpu": "1.0.0", "onnxruntime-extensions": "0.1.0"}


@pytest.mark.parametrize("before, target, package, restored", [
    # the newest CPU package is 1.1.0: the one that was there comes back
    ({"onnxruntime": "1.0.0"}, "cuda", "onnxruntime-gpu", "onnxruntime 1.0.0"),
    ({"onnxruntime-gpu": "1.0.0"}, "cpu", "onnxruntime", "onnxruntime-gpu 1.0.0"),
])
def test_variant_that_does_not_import_is_rolled_back(venv, before, target, package, restored):
    venv.state(*[f"{n}=={v}" for n, v in before.items()])
    r = venv.gpu_setup(target, folders=("good", "broken"))
    py = venv.python
    assert r.returncode == 1
    fail = r.lines.index("  ✗ onnxruntime import failed after install:")
    back = r.lines.index(f"   Rolling back: restoring {restored}...")
    (name, version), = before.items()
    # the first 200 characters of the child's error output
    shown = "\n".join(r.lines[fail + 1:back])
    assert shown.startswith("    Traceback (most recent call last):") and len(shown) == 4 + 200
    # what the failed install added goes (its dependency too), the copied files come back
    added = sorted({package, "ortdep"} if target == "cuda" else {package})
    assert r.lines[back + 1] == pip_line(py, "uninstall", "-y", *added)
    assert re.fullmatch(rf"   ↺ {name} {version}: (\d+) of \1 files put back", r.lines[back + 2])
    assert r.lines[back + 3:] == [f"   ✓ Previous setup restored: {restored}"]
    assert venv.installed() == before
    assert venv.fresh_look()[0] == version
    assert "Done" not in r.stdout


def test_no_package_index_changes_nothing(venv):
    # nothing to download: nothing is removed, and the command says it failed
    venv.state("onnxruntime==1.0.0")
    r = venv.gpu_setup("cuda", folders=("cpu_only",))
    py = venv.python
    assert r.returncode == 1
    fail = r.lines.index("✗ Could not download onnxruntime-gpu; nothing was changed.")
    # the installer's whole message
    assert r.lines[fail - 3].startswith("  ✗ Failed: ERROR: Could not find a version")
    assert r.lines[fail - 2] == "ERROR: No matching distribution found for onnxruntime-gpu"
    assert r.lines[fail + 1:] == ["   Environment UNCHANGED — your previous setup still works.",
                                  "   Manual retry: pip install onnxruntime-gpu"]
    assert not any("uninstall" in line for line in r.lines)
    assert venv.installed() == {"onnxruntime": "1.0.0"}
    assert venv.fresh_look() == ["1.0.0", *CPU]


def test_unreachable_index_on_loopback_changes_nothing(venv, kit):
    # a package index address where nothing listens, no retries
    from tests.support.scripted_http import closed_port
    venv.state("onnxruntime==1.0.0")
    r = venv.gpu_setup("cuda", folders=(), PIP_RETRIES="0", PIP_TIMEOUT="3",
                       PIP_INDEX_URL=f"http://127.0.0.1:{closed_port()}/simple")
    assert r.returncode == 1
    assert "✗ Could not download onnxruntime-gpu; nothing was changed." in r.lines
    assert venv.installed() == {"onnxruntime": "1.0.0"}
    # the command line still runs afterwards
    assert venv.gpu_setup("cpu", LD_LIBRARY_PATH="").returncode == 0


def test_failed_install_restores_the_removed_variant_without_the_network(venv, tmp_path):
    # The download works; the install from it fails once the old variant is
    # gone (a hook in the installer's interpreter stands in for a full disk).
    venv.state("onnxruntime==1.0.0")
    hook = tmp_path / "hook"
    hook.mkdir()
    (hook / "sitecustomize.py").write_text(
        "import os, sys\n"
        "if 'install' in sys.argv and any('ov-anpr-gpu-setup' in a for a in sys.argv):\n"
        "    sys.stderr.write('ERROR: No space left on device\\n')\n"
        "    sys.stderr.flush()\n"
        "    os._exit(1)\n")
    r = venv.gpu_setup("cuda", paths=[hook])
    py = venv.python
    assert r.returncode == 1, r.stdout + r.stderr
    fail = r.lines.index("✗ Failed to install onnxruntime-gpu.")
    assert r.lines[fail - 2] == "  ✗ Failed: ERROR: No space left on device"
    assert r.lines[fail + 1:] == [
        "   Rolling back: restoring onnxruntime 1.0.0...", r.lines[fail + 2],
        "   ✓ Previous setup restored: onnxruntime 1.0.0",
        "   Manual retry: pip install onnxruntime-gpu"]
    # byte-exact copies, no installer run to put them back
    assert re.fullmatch(r"   ↺ onnxruntime 1.0.0: (\d+) of \1 files put back", r.lines[fail + 2])
    assert [line for line in r.lines if line.startswith("  → ")][-1] == pip_line(
        py, *from_download("install", "onnxruntime-gpu"))
    assert venv.installed() == {"onnxruntime": "1.0.0"}
    assert venv.fresh_look() == ["1.0.0", *CPU]


def test_missing_provider_is_not_done(venv):
    venv.state("onnxruntime==1.0.0")
    r = venv.gpu_setup("cuda", folders=("good", "hidden"))
    assert r.lines[-10:] == [
        "", "🔍 Verifying...",
        "⚠️  CUDAExecutionProvider not found in providers: CPUExecutionProvider",
        "   Possible causes:", "   • CUDA toolkit not installed (need CUDA 12.x)",
        "   • cuDNN not installed", "   • CUDA libs not in LD_LIBRARY_PATH", "   Check: nvidia-smi",
        "", "⚠️  Not done: CUDAExecutionProvider is missing. Fix the above, then run again: "
            "ov-anpr gpu-setup cuda"]
    assert venv.installed()["onnxruntime-gpu"] == "3.0.0"


@pytest.mark.parametrize("rules, lines", [
    ([{"args": ["uninstall"], "exit": 1, "stderr": "ERROR: permission denied\n"}],
     ["  ✗ Failed: ERROR: permission denied", "",
      "✗ Could not uninstall onnxruntime; it would share files with onnxruntime-gpu.",
      "   Environment UNCHANGED — your previous setup still works.",
      "   Remove it by hand (pip uninstall onnxruntime -y), then run: ov-anpr gpu-setup cuda"]),
    ([{"args": ["install"], "exit": 1, "stdout": "ERROR: resolver gave up\n"}],
     ["  ✗ Failed: ERROR: resolver gave up", "", "✗ Failed to install onnxruntime-gpu.",
      "   Environment UNCHANGED — your previous setup still works.",
      "   Manual retry: pip install onnxruntime-gpu"]),
])
def test_scripted_installer_failures(venv, pip_standin, rules, lines):
    venv.state("onnxruntime==1.0.0")
    pip_standin.script(*rules)
    r = venv.gpu_setup("cuda", paths=[pip_standin.path], **pip_standin.env)
    assert r.returncode == 1
    assert r.lines[-len(lines):] == lines
    assert venv.installed() == {"onnxruntime": "1.0.0"}
    assert all(c["stdin_null"] for c in pip_standin.calls())


def test_directml_is_refused_here(ov):
    r = ov("gpu-setup", "directml")
    assert (r.returncode, r.lines) == (1, [
        "", "Orvane ANPR — GPU Setup (directml)", "=" * 50, "",
        "✗ onnxruntime-directml is Windows-only (detected: Linux). Run: ov-anpr gpu-setup cpu or "
        "cuda."])


def test_unknown_target_is_refused_by_the_parser(ov):
    r = ov("gpu-setup", "CUDA")
    assert r.returncode == 2 and "invalid choice: 'CUDA'" in r.stderr


def test_set_up_commands_run_without_onnx_runtime(venv):
    # the tool that repairs the runtime works while it is missing
    venv.state()
    info = venv.ov("gpu-info")
    assert info.returncode == 0 and "Traceback" not in info.stderr, info.stderr
    assert "\u274c CPU (ONNX Runtime not installed)" in info.lines
    r = venv.gpu_setup("cpu", LD_LIBRARY_PATH="")
    assert r.returncode == 0, r.stdout + r.stderr
    assert venv.installed() == {"onnxruntime": "1.1.0"}
    # reading an image needs it, and says so plainly
    venv.state()
    read = venv.ov("read", "nothing.jpg")
    assert "Traceback" not in read.stderr

"""mmc-setup as a program, with the on-device engine's remote sources on a
loopback file server (hub client, file store, release listing and archive)
and the scripted stand-in installer for the hub client package."""
import hashlib
import json
import os
import signal
import subprocess
import sys
import time
from types import SimpleNamespace

import pytest

from tests.cli_setup.conftest import LAUNCH, ROOT
from tests.support.llama_standin import write_launcher
from tests.support.release_standin import Releases, tar_gz
from tests.support.scripted_http import closed_port

TAG = "b6500"
REPO = "Qwen/Qwen3-VL-2B-Instruct-GGUF"
LLM = "Qwen3VL-2B-Instruct-Q4_K_M.gguf"
MMPROJ = "mmproj-Qwen3VL-2B-Instruct-Q8_0.gguf"
FILES = {LLM: b"L" * 5000, MMPROJ: b"P" * 300}
HEADER = ["", "Orvane ANPR — Local MMC Setup (on-device VLM)", "=" * 50]
DOWNLOAD = "⬇️  Downloading Qwen3-VL-2B GGUF model (~1.5 GB, cached in ~/.orvane/models/vlm)..."
LOOK = "🔎 Looking for the Qwen3-VL-2B GGUF model in ~/.orvane/models/vlm (--no-download)..."
SETUP = "🔎 Setting up llama.cpp `llama-server` binary..."
READY = ["", "✅ Local MMC ready. Switch backend with:", "   ov-anpr mmc-backend local",
         "", "   To remove later: ov-anpr mmc-uninstall [--all]"]
NOT_READY = ["", "⚠️  Model is ready but llama-server is not — install it (above), then:",
             "   ov-anpr mmc-backend local", "", "   To remove later: ov-anpr mmc-uninstall [--all]"]
MANUAL = ["", "   Manual install:", "     • prebuilt: https://github.com/ggml-org/llama.cpp/releases",
          "     • or build: cmake -B build -DGGML_CUDA=ON && cmake --build build -j",
          "     Then:  export ORVANE_LLAMA_SERVER=/path/to/llama-server"]


@pytest.fixture
def remote(file_server, tmp_path, _isolated_home):
    """The sources on the file server, and what the program needs to use them."""
    from orvane_anpr import orvane_anpr_mmc_local as engine

    base = file_server.url.rstrip("/")
    for name, data in FILES.items():
        file_server.put(f"store/{name}", data)
        file_server.put(f"hub/{REPO}/resolve/main/{name}", data)
    releases = Releases(file_server)
    releases.latest(TAG)
    asset, _ = engine._llama_asset(TAG, *engine._os_arch(), "cpu")
    program = write_launcher(tmp_path / "packed").read_bytes()
    releases.publish(TAG, {asset: tar_gz({"build/bin/llama-server": program})})
    search = tmp_path / "search"
    search.mkdir()
    home = _isolated_home
    return SimpleNamespace(
        server=file_server, hub=base + "/hub", search=search,
        models=home / ".orvane" / "models" / "vlm",
        program=home / ".orvane" / "bin" / f"llama-{TAG}-cpu" / "build" / "bin" / "llama-server",
        engine={"_HF_MIRROR": f"http://127.0.0.1:{closed_port()}", "_S3_BASE": base + "/store/",
                "_LLAMA_API_LATEST": releases.api, "_LLAMA_DL_BASE": releases.base},
        env={"PATH": f"{search}:/usr/bin:/bin"})


@pytest.fixture
def setup(ov_engine, remote):
    def run(*args, hub=True, **env):
        return ov_engine("mmc-setup", *args, engine=remote.engine, hub=remote.hub if hub else None,
                         **{**remote.env, **env})
    return run


def fetched(remote):
    """Paths asked of the sources (other programs on this machine may probe any
    loopback port with their own requests)."""
    sources = ("/store/", "/hub/", "/repos/", "/ggml-org/")
    return [path for _, path, _ in remote.server.requests if path.startswith(sources)]


def model_lines(remote):
    return [f"   ✓ LLM    : {remote.models / LLM}", f"   ✓ mmproj : {remote.models / MMPROJ}"]


def put_models(remote):
    remote.models.mkdir(parents=True)
    for name, data in FILES.items():
        (remote.models / name).write_bytes(data)


def test_full_set_up_then_again(setup, remote):
    r = setup()
    assert (r.returncode, r.stderr) == (0, "")
    assert r.lines == [*HEADER, "", "📦 huggingface_hub already installed.", "", DOWNLOAD,
                       *model_lines(remote), "", SETUP,
                       f"   ✓ llama-server ready (cpu): {remote.program}", *READY]
    assert {name: (remote.models / name).read_bytes() for name in FILES} == FILES
    asked = fetched(remote)
    # A second run finds everything in place: nothing is fetched again.
    r = setup()
    assert r.lines[-8:] == [SETUP, f"   ✓ llama-server ready (existing): {remote.program}",
                            "     note: already available", *READY]
    assert fetched(remote) == asked


def digest(data):
    return hashlib.sha256(data).hexdigest()


def test_downloads_are_checked(setup, remote):
    good = f"{LLM}={digest(FILES[LLM])},{MMPROJ}={digest(FILES[MMPROJ])}"
    r = setup(ORVANE_MMC_SHA256=good)
    assert r.lines[-6] == f"   ✓ llama-server ready (cpu): {remote.program}"

    for name in FILES:
        (remote.models / name).unlink()
    r = setup(ORVANE_MMC_SHA256=f"{LLM}={'0' * 64}")
    assert r.returncode == 1
    assert r.lines[-2].startswith(f"✗ Model download failed: could not obtain {LLM}; place it in ")
    assert r.lines[-2].count("SHA-256 mismatch") == 2  # from the hub and from the file store
    assert r.lines[-1] == "   Retry later or set --hf-endpoint https://hf-mirror.com"
    assert not any((remote.models / name).exists() for name in FILES)


def without_hub(setup, pip_standin, *args):
    """mmc-setup where the hub client cannot be imported, the installer scripted."""
    return setup(*args, hub=False, paths=[pip_standin.path], **pip_standin.env)


def test_hub_client_is_installed_first(setup, remote, pip_standin):
    r = without_hub(setup, pip_standin)
    assert r.lines[3:] == ["", "🔧 Installing huggingface_hub (for model download)...",
                           f"  → {sys.executable} -m pip install huggingface_hub", "", DOWNLOAD,
                           *model_lines(remote), "", SETUP,
                           f"   ✓ llama-server ready (cpu): {remote.program}", *READY]
    (call,) = pip_standin.calls()
    assert (call["args"], call["stdin"], call["stdin_null"]) == (["install", "huggingface_hub"],
                                                                  "", True)


def test_failed_hub_client_install_stops(setup, remote, pip_standin):
    pip_standin.script({"args": ["install"], "exit": 1, "stderr": "ERROR: no network\n"})
    r = without_hub(setup, pip_standin)
    assert r.returncode == 1
    assert r.lines[3:] == ["", "🔧 Installing huggingface_hub (for model download)...",
                           f"  → {sys.executable} -m pip install huggingface_hub",
                           "  ✗ Failed: ERROR: no network", "",
                           "✗ Failed to install huggingface_hub.",
                           "   Manual retry: pip install huggingface_hub"]
    assert fetched(remote) == []


@pytest.mark.parametrize("args", [["--no-download"], ["--skip-llama", "--no-download"]])
def test_no_download_with_the_files_missing(setup, remote, pip_standin, args):
    # the hub client is missing too: with --no-download nothing is installed
    r = without_hub(setup, pip_standin, *args)
    assert (r.returncode, r.stderr) == (1, "")
    assert r.lines[3:] == ["", LOOK, "",
                           f"✗ Model not found: {LLM} not found and downloads disabled",
                           "   Run without --no-download to fetch it (~1.5 GB)."]
    assert pip_standin.calls() == []
    assert fetched(remote) == []


def test_no_download_with_the_files_present(setup, remote):
    put_models(remote)
    r = setup("--no-download")
    assert r.returncode == 0
    assert r.lines[3:5] == ["", LOOK]
    assert r.lines[5:] == [*model_lines(remote), "", SETUP,
                           f"   ✓ llama-server ready (cpu): {remote.program}", *READY]
    assert not any(path.startswith(("/store/", "/hub/")) for path in fetched(remote))


@pytest.mark.parametrize("where, found", [("nowhere", False), ("missing", False), ("path", True)])
def test_skip_llama_only_reports(setup, remote, where, found):
    put_models(remote)
    args = ["--skip-llama"]
    if where == "missing":
        args += ["--server-bin", str(remote.search / "not-there")]
    if where == "path":
        write_launcher(remote.search)
    r = setup(*args)
    line = (f"   ✓ Found: {remote.search / 'llama-server'}" if found
            else f"   ✗ {remote.search / 'not-there'} does not run as llama-server"
            if where == "missing" else "   ✗ not installed (skipped by --skip-llama)")
    assert r.lines[10:] == [SETUP, line, *(READY if found else NOT_READY)]
    # a program named with --server-bin that does not run is a failure
    assert r.returncode == (1 if where == "missing" else 0)
    assert fetched(remote) == []  # no release listing, no download


def test_no_prebuilt_cuda_build_for_linux(setup, remote):
    from orvane_anpr import orvane_anpr_mmc_local as engine
    system, arch = engine._os_arch()
    if system != "linux":
        pytest.skip("the Linux road")
    put_models(remote)
    r = setup("--llama-variant", "cuda")
    assert r.returncode == 1
    assert r.lines[10:] == [
        SETUP, f"   ✗ auto-install failed: could not obtain llama-server ({system}/{arch}); build "
               "from source and set ORVANE_LLAMA_SERVER. Details: cuda: no prebuilt CUDA build "
               "for Linux — build llama.cpp from source for CUDA speed",
        *MANUAL, *NOT_READY]


def test_engine_module_unavailable(setup, remote):
    r = setup(HIDE_ENGINE="1")
    assert (r.returncode, r.lines[3:]) == (1, [
        "", "📦 huggingface_hub already installed.", "",
        "✗ Local MMC module unavailable: import of orvane_anpr.orvane_anpr_mmc_local halted; "
        "None in sys.modules"])


def test_ctrl_c_stops_the_installer(remote, pip_standin, work):
    pip_standin.script({"args": ["install"], "sleep": 60})
    env = dict(os.environ, **remote.env, **pip_standin.env,
               ENGINE_OVERRIDES=json.dumps(remote.engine),
               PYTHONPATH=os.pathsep.join([str(pip_standin.path), str(ROOT)]))
    proc = subprocess.Popen([sys.executable, str(LAUNCH), "mmc-setup"], cwd=work, env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 60
        while not pip_standin.calls() and time.monotonic() < deadline:
            time.sleep(0.05)
        (call,) = pip_standin.calls()
        proc.send_signal(signal.SIGINT)
        out, _ = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(timeout=10)
    assert proc.returncode == 1
    assert out.splitlines()[-2:] == ["", "Operation cancelled."]
    # the installer's process group was stopped with it
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and os.path.exists(f"/proc/{call['pid']}"):
        time.sleep(0.05)
    assert not os.path.exists(f"/proc/{call['pid']}")

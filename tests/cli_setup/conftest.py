"""Fixtures of the set-up command tests: the command line run as a program in
the test's HOME, stub packages on its path, a CUDA runtime library made here,
and the scripted stand-in installer."""
import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path
from types import SimpleNamespace

import pytest

from tests.support.pip_standin import write_pip_standin

ROOT = Path(__file__).resolve().parents[2]
LAUNCH = Path(__file__).resolve().parent / "launch.py"


def run_program(argv, *, cwd, paths=(), input="", timeout=300, base=None, **env):
    """Runs argv with the checkout (after `paths`) on PYTHONPATH, in `base`
    (default: this process's environment) plus `env`; the result carries its
    printed `lines`."""
    full = dict(os.environ if base is None else base)
    full["PYTHONPATH"] = os.pathsep.join([*map(str, paths), str(ROOT)])
    full.update({k: str(v) for k, v in env.items()})
    proc = subprocess.run(argv, cwd=cwd, env=full, input=input, capture_output=True,
                          text=True, timeout=timeout)
    proc.lines = proc.stdout.splitlines()
    return proc


@pytest.fixture
def work(tmp_path):
    folder = tmp_path / "work"
    folder.mkdir()
    return folder


@pytest.fixture
def ov(work):
    """ov(*args, paths=(), input="", python=sys.executable, **env): `python -m orvane_anpr`."""
    def run(*args, python=sys.executable, **kw):
        return run_program([python, "-m", "orvane_anpr", *args], cwd=work, **kw)
    return run


@pytest.fixture
def ov_engine(work):
    """The same through launch.py: ov_engine(*args, engine={...}, hub=url, **env)."""
    def run(*args, engine=None, hub=None, **kw):
        kw["ENGINE_OVERRIDES"] = json.dumps(engine or {})
        if hub:
            kw["HUB_STANDIN"] = hub
        return run_program([sys.executable, str(LAUNCH), *args], cwd=work, **kw)
    return run


class Stubs:
    """Stub packages and distribution records in one folder, put first on the path."""

    def __init__(self, folder):
        self.folder = folder
        folder.mkdir()

    def package(self, name, source):
        pkg = self.folder / name
        pkg.mkdir(exist_ok=True)
        (pkg / "__init__.py").write_text(textwrap.dedent(source))

    def ort(self, version="1.2.3", providers=("CPUExecutionProvider",), body=None):
        self.package("onnxruntime", body or f"""
            __version__ = {version!r}
            def get_available_providers():
                return {list(providers)!r}
            """)

    def torch(self, available=True, cuda="12.1"):
        self.package("torch", f"""
            class cuda:
                @staticmethod
                def is_available():
                    return {available!r}
            class version:
                cuda = {cuda!r}
            """)

    def missing(self, name):
        self.package(name, f"raise ImportError({f'No module named {name!r}'!r})\n")

    def dist(self, name, version="1.0"):
        info = self.folder / f"{name.replace('-', '_')}-{version}.dist-info"
        info.mkdir()
        (info / "METADATA").write_text(f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n")


@pytest.fixture
def stubs(tmp_path):
    return Stubs(tmp_path / "stubs")


@pytest.fixture(scope="session")
def cudart(tmp_path_factory):
    """cudart(value): a folder holding a libcudart.so whose cudaRuntimeGetVersion
    stores `value` (None: a library without that function)."""
    made = {}

    def build(value):
        if value not in made:
            folder = tmp_path_factory.mktemp("cudart")
            src = folder / "cudart.cpp"
            body = ("" if value is None else
                    f'extern "C" int cudaRuntimeGetVersion(int *v) {{ *v = {value}; return 0; }}\n')
            src.write_text(body + 'extern "C" int cudart_stand_in() { return 1; }\n')
            subprocess.run(["g++", "-shared", "-fPIC", "-o", str(folder / "libcudart.so"),
                            str(src)], check=True, timeout=120, capture_output=True)
            made[value] = folder
        return made[value]
    return build


@pytest.fixture
def pip_standin(tmp_path):
    """The scripted installer: `path` goes first on PYTHONPATH, `env` into the
    environment; script(rules) sets its answers, calls() reads its log."""
    folder = write_pip_standin(tmp_path / "pip-standin")
    script, log = tmp_path / "pip-script.json", tmp_path / "pip-log.jsonl"
    script.write_text("[]")

    def set_script(*rules):
        script.write_text(json.dumps(list(rules)))

    def calls():
        if not log.exists():
            return []
        return [json.loads(line) for line in log.read_text().splitlines()]

    return SimpleNamespace(path=folder, script=set_script, calls=calls,
                           env={"PIP_STANDIN_SCRIPT": str(script), "PIP_STANDIN_LOG": str(log),
                                "PIP_NO_INDEX": "1", "PIP_FIND_LINKS": str(tmp_path / "none")})

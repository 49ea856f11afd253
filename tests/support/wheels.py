"""Hand-made wheels and throwaway virtual environments for installer tests.

    write_wheel(folder, "orvane-anpr", "2.0.0", {"orvane_anpr/_version.py": b"..."})
    env = throwaway_venv(root, borrow=[sysconfig.get_paths()["purelib"]])
    subprocess.run([env.python, "-m", "pip", "install", "--no-index",
                    "--find-links", str(folder), "orvane-anpr==2.0.0"], env=installer_env())

A throwaway environment has no pip of its own: it borrows what it needs
(pip among it) through a .pth line per borrowed folder, which comes after its
own site-packages, so whatever is installed into it wins over what it borrows.
"""
import base64
import hashlib
import os
import subprocess
import sys
import zipfile
from pathlib import Path
from types import SimpleNamespace


def write_wheel(folder, name, version, files, requires=()):
    """A py3-none-any wheel of distribution `name` holding `files` ({path: bytes});
    `requires` become its Requires-Dist lines. Returns the wheel's path."""
    stem = name.replace("-", "_")
    info = f"{stem}-{version}.dist-info"
    meta = f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n"
    meta += "".join(f"Requires-Dist: {r}\n" for r in requires)
    files = dict(files)
    files[f"{info}/METADATA"] = meta.encode()
    files[f"{info}/WHEEL"] = (
        b"Wheel-Version: 1.0\nGenerator: tests\nRoot-Is-Purelib: false\nTag: py3-none-any\n")
    record = []
    for path, data in files.items():
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        record.append(f"{path},sha256={digest},{len(data)}")
    record.append(f"{info}/RECORD,,")
    files[f"{info}/RECORD"] = ("\n".join(record) + "\n").encode()
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    wheel = folder / f"{stem}-{version}-py3-none-any.whl"
    with zipfile.ZipFile(wheel, "w", zipfile.ZIP_DEFLATED, compresslevel=1) as zf:
        for path, data in files.items():
            zf.writestr(path, data)
    return wheel


def throwaway_venv(root, borrow):
    """A virtual environment in root/venv without pip, borrowing the folders
    listed; returns its `python` and its `site` folder."""
    venv = Path(root) / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(venv)], check=True,
                   timeout=120, capture_output=True)
    python = venv / "bin" / "python"
    site = subprocess.run(
        [python, "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"],
        check=True, timeout=60, capture_output=True, text=True).stdout.strip()
    (Path(site) / "_borrowed.pth").write_text("".join(f"{b}\n" for b in borrow))
    return SimpleNamespace(python=str(python), site=Path(site))


def installer_env(base=None, **extra):
    """The environment for installer runs: no pip settings of the caller, no
    configuration file, no version check, no prompts."""
    base = dict(os.environ if base is None else base)
    env = {k: v for k, v in base.items() if not k.startswith("PIP_") and k != "PYTHONPATH"}
    env.update(PIP_CONFIG_FILE=os.devnull, PIP_DISABLE_PIP_VERSION_CHECK="1", PIP_NO_INPUT="1")
    env.update(extra)
    return env

import json
import re
from pathlib import Path

import pytest

from tests.support.onnx_models import sized_model

V14 = "orvane_anpr_d_v14_pico_640p_fp32.dat"

# Fixed message texts of the download protocol, by key.
FIXED = {
    "C2": "Cached file is empty, will redownload",
    "C3": "Error checking cached file, will redownload",
    "C4": "File not cached locally",
    "S1": "Skip update check enabled, using cached file",
    "U1": "Checking server for updates...",
    "U5": "✓ File is up to date, using cached version",
    "U6": "⚠ Server has newer version, will download",
    "U7": "No timestamp file, comparing sizes...",
    "U11": "✓ Using cached file (offline mode)",
    "N1": "File not found locally, must download",
    "D1": "Downloading from server...",
    "D5": "Using cached file instead",
}
PATTERNS = {
    "P1": r"Processing: .+",
    "C1": r"Found cached file: .+ \(\d+\.0 MB\)",
    "U2": r"Server check took \d+\.\d\d seconds",
    "U3": r"Server: size=-?\d+\.0 MB, last-modified=.{0,20}\.\.\.",
    "U4": r"Local: last-modified=.{0,20}\.\.\.",
    "U8": r"✓ Size matches \(\d+\.0 MB\), assuming up to date",
    "U9": r"⚠ Size mismatch \(local: \d+\.0 MB, server: \d+\.0 MB\)",
    "U10": r"Server unreachable: .{0,50}",
    "N2": r"Server file: \d+\.0 MB",
    "N3": r"Can't reach server: .{0,50}",
    "D2": r"✓ Download complete: \d+\.\d MB in \d+\.\d\d seconds",
    "D3": r"Speed: (\d+\.\d|inf) MB/s",
    "D4": r"Download error: .{0,100}",
}

TAG = "\x1b[96m[DOWNLOAD] "
RESET = "\x1b[0m"


def download_lines(out):
    """Texts of the [DOWNLOAD] lines in captured output (progress text removed)."""
    lines = []
    for raw in out.split("\n"):
        if TAG in raw:
            body = raw[raw.index(TAG) + len(TAG):]
            assert body.endswith(RESET), raw
            lines.append(body[: -len(RESET)])
    return lines


def key_of(text):
    for key, fixed in FIXED.items():
        if text == fixed:
            return key
    for key, pattern in PATTERNS.items():
        if re.fullmatch(pattern, text, re.S):
            return key
    raise AssertionError(f"unknown message: {text!r}")


def keys(out):
    return [key_of(t) for t in download_lines(out)]


@pytest.fixture
def store():
    from orvane_anpr import orvane_anpr_p

    return orvane_anpr_p


@pytest.fixture
def data_dir(_isolated_home):
    return Path(_isolated_home) / ".orvane" / "orvane_anpr_data"


@pytest.fixture
def served(file_server, monkeypatch):
    """The file server as the model server, with verbose messages on."""
    monkeypatch.setenv("ORVANE_ANPR_MODEL_URL", file_server.url)
    monkeypatch.setenv("ORVANE_VERBOSE", "1")
    return file_server


def gets(server):
    return [p for m, p, _ in server.requests if m == "GET"]


def heads(server):
    return [p for m, p, _ in server.requests if m == "HEAD"]


def leftovers(folder):
    """Temporary files left in a folder tree."""
    return [p for p in Path(folder).rglob("*") if ".tmp-" in p.name]


def content_for(remote):
    """Usable bytes of a remote name: an ONNX model, a reader configuration
    (a JSON object, or a YAML mapping for the earlier reader), or any bytes for
    a TensorRT engine."""
    if "_trt_" in remote:
        return remote.encode()
    if remote.endswith(("_configure.dat", "_preprocessor_config.dat")):
        return f"file: {remote}\n".encode()
    if remote.endswith("_config.dat"):
        return json.dumps({"file": remote}).encode()
    return sized_model(200 + len(remote))

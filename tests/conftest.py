import os
import signal
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
if str(ROOT) not in sys.path:
    sys.path.insert(0, str(ROOT))

from tests.support.fileserver import FileServer  # noqa: E402

# A suite started in the background (`make test &`) inherits an ignored SIGINT, and so would
# every program the tests start: the Ctrl-C tests need the default disposition in them.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


@pytest.fixture(autouse=True)
def _isolated_home(tmp_path, monkeypatch):
    """Every test gets its own HOME and no ORVANE_/ANPR_ settings of the caller."""
    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.setenv("USERPROFILE", str(home))
    for key in list(os.environ):
        if key.startswith(("ORVANE_", "ANPR_")):
            monkeypatch.delenv(key, raising=False)
    yield home


@pytest.fixture
def file_server(tmp_path):
    """A local HTTP file server over a temporary folder (see FileServer)."""
    root = tmp_path / "served"
    root.mkdir()
    server = FileServer(root)
    server.start()
    try:
        yield server
    finally:
        server.stop()


@pytest.fixture(scope="session")
def project_root():
    return ROOT

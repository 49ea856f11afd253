"""Fixtures of the server-core tests: the module with its state put back after
every test, the project's own models loaded once, a history database in the
test's HOME, and stand-ins for the model factories and the pipeline."""
import pytest

import orvane_anpr
from orvane_anpr import orvane_anpr_server_app as app_mod
from orvane_anpr.orvane_anpr_server_db import ANPRDatabase

from tests.support.samples import default_models

from .helpers import FactoryLog, FakePipeline, FakeReader


_FIELDS = (
    "detector", "ocr", "ocr_cache", "default_region", "mmc", "mmc_backend",
    "mmc_calls_today", "mmc_daily_limit", "mmc_usage_url", "mmc_user_id",
    "mmc_signature", "request_count", "error_count", "config", "db", "results_dir", "storage_error",
)
_GLOBALS = ("executor", "health_monitor", "_mcp_session_mgr", "_mcp_ctx")


@pytest.fixture(autouse=True)
def server():
    """The server module; every state field and global it changes is restored."""
    s = app_mod.state
    saved = {f: getattr(s, f) for f in _FIELDS}
    saved_globals = {g: getattr(app_mod, g) for g in _GLOBALS}
    # no models from a test of another module that ran before in this process
    s.detector = None
    s.ocr = None
    s.ocr_cache = {}
    s.mmc_quota_exhausted = False
    s.log_queue.clear()
    del app_mod._sse_subscribers[:]
    yield app_mod
    monitor = app_mod.health_monitor
    if monitor is not None and monitor is not saved_globals["health_monitor"]:
        monitor.stop()
    for f, v in saved.items():
        setattr(s, f, v)
    for g, v in saved_globals.items():
        setattr(app_mod, g, v)
    s.mmc_quota_exhausted = False
    s.log_queue.clear()
    del app_mod._sse_subscribers[:]


@pytest.fixture
def logs(server):
    """The messages of the log ring as (level, message) pairs, read when called."""
    return lambda: [(e["level"], e["message"]) for e in server.state.log_queue]


@pytest.fixture(scope="session")
def real_models(tmp_path_factory):
    """The default detector and reader of the project's model set, loaded once."""
    return default_models(tmp_path_factory.mktemp("models-home"))


@pytest.fixture
def history(server, tmp_path):
    """A real history database and results directory in the test's HOME."""
    db = ANPRDatabase(str(tmp_path / "home" / ".orvane" / "server_history.db"))
    results = tmp_path / "home" / ".orvane" / "results"
    results.mkdir(parents=True)
    server.state.db = db
    server.state.results_dir = results
    return db


@pytest.fixture
def fake_pipeline(server, monkeypatch):
    """Installs a FakePipeline on the package root and marks models as loaded."""
    pipe = FakePipeline()
    monkeypatch.setattr(orvane_anpr, "orvane_anpr_from_cv2", pipe)
    server.state.detector = object()
    server.state.ocr = FakeReader("univ")
    return pipe


@pytest.fixture
def factories(monkeypatch):
    return FactoryLog(monkeypatch)

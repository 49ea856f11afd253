"""Fixtures of the server-core tests: the module with its state put back after
every test, the project's own models loaded once, a history database in the
test's HOME, and stand-ins for the model factories and the pipeline."""
import threading
from pathlib import Path

import pytest

import orvane_anpr
from orvane_anpr import orvane_anpr_server_app as app_mod
from orvane_anpr.orvane_anpr_server_db import ANPRDatabase

ROOT = Path(__file__).resolve().parents[2]
SAMPLES = ROOT / "samples"

_FIELDS = (
    "detector", "ocr", "ocr_cache", "default_region", "mmc", "mmc_backend",
    "mmc_calls_today", "mmc_daily_limit", "mmc_usage_url", "mmc_user_id",
    "mmc_signature", "request_count", "error_count", "config", "db", "results_dir",
)
_GLOBALS = ("executor", "health_monitor", "_mcp_session_mgr", "_mcp_ctx")


@pytest.fixture(autouse=True)
def server():
    """The server module; every state field and global it changes is restored."""
    s = app_mod.state
    saved = {f: getattr(s, f) for f in _FIELDS}
    saved_globals = {g: getattr(app_mod, g) for g in _GLOBALS}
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
    home = tmp_path_factory.mktemp("models-home")
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("HOME", str(home))
        mp.delenv("ORVANE_ANPR_MODEL_URL", raising=False)
        mp.setenv("ORVANE_ANPR_SKIP_UPDATE", "1")
        detector = orvane_anpr.ov_anpr_detector_v16("640p_fp32", "cpu")
        reader = orvane_anpr.ov_anpr_ocr_v16("fp32", "univ", "cpu")
    return detector, reader


@pytest.fixture
def history(server, tmp_path):
    """A real history database and results directory in the test's HOME."""
    db = ANPRDatabase(str(tmp_path / "home" / ".orvane" / "server_history.db"))
    results = tmp_path / "home" / ".orvane" / "results"
    results.mkdir(parents=True)
    server.state.db = db
    server.state.results_dir = results
    return db


def sample_bytes(name):
    return (SAMPLES / name).read_bytes()


class FakePipeline:
    """Stands in for orvane_anpr_from_cv2: answers a fixed PipelineResult and
    remembers what it was called with."""

    def __init__(self, answer=None):
        self.answer = answer if answer is not None else {"results": []}
        self.calls = []

    def __call__(self, detector, ocr, image, client):
        self.calls.append((detector, ocr, image, client))
        if callable(self.answer):
            return self.answer(detector, ocr, image, client)
        out = {k: (list(v) if isinstance(v, list) else v) for k, v in self.answer.items()}
        out["results"] = [dict(r) for r in self.answer.get("results", [])]
        return out


@pytest.fixture
def fake_pipeline(server, monkeypatch):
    """Installs a FakePipeline on the package root and marks models as loaded."""
    pipe = FakePipeline()
    monkeypatch.setattr(orvane_anpr, "orvane_anpr_from_cv2", pipe)
    server.state.detector = object()
    server.state.ocr = FakeReader("univ")
    return pipe


class FakeReader:
    """A reader with a region in force and set_region, no views."""

    def __init__(self, region="univ"):
        self.current_region = region
        self.switches = []

    def set_region(self, region):
        self.switches.append(region)
        self.current_region = region.lower().strip()

    def predict(self, crop):
        return ("", 0)


class FactoryLog:
    """Fake model factories on the package root: each call is recorded; a
    factory fails while `fail` holds its name, and waits on `gate` if set."""

    def __init__(self, monkeypatch):
        self.calls = []
        self.fail = set()
        self.gate = None
        self.lock = threading.Lock()
        self.building = 0
        self.max_building = 0
        for name in ("ov_anpr_detector_v16", "ov_anpr_detector_v14", "ov_anpr_ocr_v16",
                     "ov_anpr_ocr_v15", "ov_anpr_ocr_v14"):
            monkeypatch.setattr(orvane_anpr, name, self._factory(name))

    def _factory(self, name):
        def build(*args, **kwargs):
            with self.lock:
                self.calls.append((name, args, kwargs))
                self.building += 1
                self.max_building = max(self.max_building, self.building)
            try:
                if self.gate is not None:
                    assert self.gate.wait(10), "gate never opened"
                if name in self.fail:
                    raise ValueError(f"Invalid model: {args[0]}")
                return Built(name, args, kwargs)
            finally:
                with self.lock:
                    self.building -= 1
        return build

    def names(self):
        return [c[0] for c in self.calls]


class Built:
    """What a fake factory returns: a model that says where it came from."""

    def __init__(self, factory, args, kwargs):
        self.factory, self.args, self.kwargs = factory, args, kwargs
        self.current_region = args[1] if len(args) > 1 else ""

    def detector(self, image):
        return []

    def predict(self, crop):
        return ("", 0)

    def set_region(self, region):
        self.current_region = region


@pytest.fixture
def factories(monkeypatch):
    return FactoryLog(monkeypatch)


def default_config(**sections):
    """The configuration tree with its defaults, sections replaced as given."""
    from orvane_anpr.orvane_anpr_server_config import load_config

    config = load_config()
    for name, value in sections.items():
        if value is None:
            config.pop(name, None)
        else:
            config[name] = value
    return config

"""Fixtures of the recognition API tests: one real server (Uvicorn on
127.0.0.1) per test session with the project's own models, a private HOME and
a history database, and a recorder of the process_image calls."""
import os
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path

import httpx
import pytest

from orvane_anpr import orvane_anpr_server_app as app_mod
from tests.support.live_server import LiveServer
from tests.support.samples import ROOT, SAMPLES, expected


# What the running server puts into the module's state. It is in place only
# while a test of this folder that uses the server runs: the tests of other
# folders in the same process find the state as they would without it.
_FIELDS = ("detector", "ocr", "default_region", "mmc", "mmc_backend", "config", "db", "results_dir",
           "storage_error")
_GLOBALS = ("executor", "health_monitor", "_mcp_session_mgr", "_mcp_ctx")


def _snapshot():
    return ({f: getattr(app_mod.state, f) for f in _FIELDS},
            {g: getattr(app_mod, g) for g in _GLOBALS})


def _apply(snapshot):
    fields, globals_ = snapshot
    for name, value in fields.items():
        setattr(app_mod.state, name, value)
    for name, value in globals_.items():
        setattr(app_mod, name, value)


@dataclass
class Served:
    url: str
    home: Path
    app: object
    running: tuple
    idle: tuple


@contextmanager
def serving(home, threads):
    """A server in `home`: models loaded by its lifespan, health monitor and
    vehicle attributes off, `threads` workers; its state is put in place by
    _server_state only."""
    idle = _snapshot()
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("HOME", str(home))
        for key in list(os.environ):
            if key.startswith(("ORVANE_", "ANPR_")):
                mp.delenv(key)
        mp.setenv("ORVANE_ANPR_SKIP_UPDATE", "1")
        config = app_mod.load_config()
        config["server"]["threads"] = threads
        config["health"]["enabled"] = False
        config["mmc"]["enabled"] = False
        app = app_mod.create_app(config)
        live = LiveServer(app).start()
        assert app_mod.state.detector is not None, "the models did not load"
        running = _snapshot()
        _apply(idle)
        try:
            yield Served(live.url, home, app, running, idle)
        finally:
            _apply(running)
            live.stop()
            _apply(idle)


@pytest.fixture(scope="session")
def served(tmp_path_factory):
    """The server of these tests, started once, with two workers."""
    with serving(tmp_path_factory.mktemp("api-home"), threads=2) as s:
        yield s


@pytest.fixture(autouse=True)
def _server_state(request):
    """The running server's state around a test that uses it; the counters as
    they were before every test."""
    state = app_mod.state
    counters = state.request_count, state.error_count
    served = request.getfixturevalue("served") if "served" in request.fixturenames else None
    if served:
        _apply(served.running)
    yield
    if served:
        _apply(served.idle)
    state.request_count, state.error_count = counters


@pytest.fixture
def client(served):
    with httpx.Client(base_url=served.url, timeout=60) as c:
        yield c


@pytest.fixture
def calls(monkeypatch):
    """Every process_image call as (image_bytes, client_ip, region, use_mmc),
    passed on to the real one."""
    seen = []
    real = app_mod.process_image

    def recorder(image_bytes, client_ip="unknown", region=None, use_mmc=0):
        seen.append((image_bytes, client_ip, region, use_mmc))
        return real(image_bytes, client_ip, region, use_mmc)

    monkeypatch.setattr(app_mod, "process_image", recorder)
    return seen


@pytest.fixture
def log_since():
    """The (level, message) entries logged after the fixture was set up."""
    before = len(app_mod.state.log_queue)
    marker = list(app_mod.state.log_queue)[-1] if before else None

    def read():
        entries = list(app_mod.state.log_queue)
        if marker is not None:
            entries = entries[entries.index(marker) + 1:] if marker in entries else entries
        return [(e["level"], e["message"]) for e in entries]

    return read


@pytest.fixture
def no_models(monkeypatch):
    """The models unloaded for one test."""
    monkeypatch.setattr(app_mod.state, "detector", None)
    monkeypatch.setattr(app_mod.state, "ocr", None)


def sample(name):
    return (SAMPLES / name).read_bytes()


def expected_texts(name):
    return sorted(p["text"] for p in expected()[name])

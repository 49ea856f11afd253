"""Fixtures of the operations routes: one real server (Uvicorn on 127.0.0.1)
per test session with the project's own models and four workers, its state
in place only while a test of this folder uses it (the helpers of the
recognition API tests), and the configuration, worker pool and reader region
put back after every test."""
import copy
import threading
import time

import httpx
import pytest

from orvane_anpr import orvane_anpr_server_app as app_mod
from tests.server_api.conftest import (  # noqa: F401  (fixtures used by name)
    _server_state, client, log_since, no_models, sample, serving,
)

THREADS = 4


@pytest.fixture(scope="session")
def served(tmp_path_factory):
    """The server of these tests, started once, with four workers and a
    history database."""
    with serving(tmp_path_factory.mktemp("ops-home"), threads=THREADS) as s:
        yield s


@pytest.fixture(autouse=True)
def _put_back(request, _server_state):
    """The running server's configuration, worker pool and reader region as
    they were before the test (a resize replaces the pool: the new one is
    what later tests use)."""
    if "served" not in request.fixturenames:
        yield
        return
    served = request.getfixturevalue("served")
    config = app_mod.state.config
    saved = copy.deepcopy(config)
    yield
    config.clear()
    config.update(copy.deepcopy(saved))
    served.running[1]["executor"] = app_mod.executor
    reader = served.running[0]["ocr"]
    if reader.current_region != "univ":
        reader.set_region("univ")


@pytest.fixture
def default_state(served):
    """The state fields a test may change directly, put back afterwards."""
    s = app_mod.state
    names = ("mmc", "mmc_backend", "mmc_calls_today", "mmc_daily_limit", "mmc_usage_url",
             "mmc_user_id", "mmc_signature", "mmc_quota_exhausted", "default_region")
    saved = {n: getattr(s, n) for n in names}
    yield s
    for n, v in saved.items():
        setattr(s, n, v)


def wait_until(predicate, timeout=10.0, step=0.02):
    """Polls predicate until it is true; False after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return bool(predicate())


class Recognitions:
    """Recognitions of one sample posted back to back from `workers` threads
    until stopped; every answer is kept as (status, success)."""

    def __init__(self, url, image, workers=3):
        self.url, self.image, self.workers = url, image, workers
        self.answers = []
        self._stop = threading.Event()
        self._threads = []
        self._lock = threading.Lock()

    def _run(self):
        with httpx.Client(base_url=self.url, timeout=120) as c:
            while not self._stop.is_set():
                r = c.post("/api/anpr", files={"image": ("car.jpg", self.image, "image/jpeg")})
                ok = r.status_code == 200 and r.json().get("success") is True
                with self._lock:
                    self.answers.append((r.status_code, ok, r.text if not ok else ""))

    def __enter__(self):
        for i in range(self.workers):
            t = threading.Thread(target=self._run, name=f"recognitions-{i}", daemon=True)
            t.start()
            self._threads.append(t)
        return self

    def count(self):
        with self._lock:
            return len(self.answers)

    def __exit__(self, *exc):
        self._stop.set()
        for t in self._threads:
            t.join(150)
        assert not any(t.is_alive() for t in self._threads)

    def failures(self):
        return [a for a in self.answers if not a[1]]

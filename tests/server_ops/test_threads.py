"""The worker-pool routes: report, resize, refusals, and resizes while
recognitions keep coming."""
import threading

import pytest

from orvane_anpr import orvane_anpr_server_app as app_mod

from .conftest import THREADS, Recognitions, sample, wait_until


@pytest.fixture
def resize(client):
    """PUT /api/threads; the server has its first size again afterwards."""
    yield lambda count: client.put("/api/threads", params={"count": count})
    if client.get("/api/threads").json()["threads"] != THREADS:
        assert client.put("/api/threads", params={"count": THREADS}).status_code == 200


def test_report_of_an_idle_pool(client):
    assert client.get("/api/threads").json() == {"threads": THREADS, "active": 0}


def test_active_counts_the_jobs_no_worker_took(client):
    release = threading.Event()
    pool = app_mod.executor
    try:
        running = [pool.submit(release.wait, 30) for _ in range(THREADS)]
        # busy workers, an empty queue once they took their jobs
        assert wait_until(lambda: client.get("/api/threads").json()["active"] == 0)
        queued = [pool.submit(int) for _ in range(3)]
        assert client.get("/api/threads").json() == {"threads": THREADS, "active": 3}
    finally:
        release.set()
    assert all(f.result(30) is True for f in running) and [f.result(30) for f in queued] == [0] * 3


def test_resizes_in_a_row(client, resize, log_since):
    home_file = app_mod.get_config_dir() / "server_config.yaml"
    before = home_file.read_text() if home_file.exists() else None
    r = resize(8)
    assert r.status_code == 200 and list(r.json()) == ["threads", "previous"]
    assert r.json() == {"threads": 8, "previous": THREADS}
    assert client.get("/api/threads").json()["threads"] == 8
    assert client.get("/api/health").json()["threads"] == 8
    assert app_mod.executor._max_workers == 8 and app_mod.state.config["server"]["threads"] == 8
    assert resize(2).json() == {"threads": 2, "previous": 8}
    assert resize(2).json() == {"threads": 2, "previous": 2}  # no short cut
    assert [m for lvl, m in log_since() if m.startswith("Thread pool")] == [
        f"Thread pool resized: {THREADS} -> 8", "Thread pool resized: 8 -> 2", "Thread pool resized: 2 -> 2"]
    assert all(lvl == "info" for lvl, m in log_since() if m.startswith("Thread pool"))
    # only the configuration in memory changed
    assert (home_file.read_text() if home_file.exists() else None) == before


@pytest.mark.parametrize("count, status", [(0, 400), (33, 400), (-1, 400), (10**30, 400), (1, 200), (32, 200)])
def test_bounds(client, resize, count, status):
    pool = app_mod.executor
    r = resize(count)
    assert r.status_code == status
    if status == 400:
        assert r.json() == {"detail": "Thread count must be between 1 and 32"}
        assert app_mod.executor is pool and client.get("/api/threads").json()["threads"] == THREADS
        assert app_mod.state.config["server"]["threads"] == THREADS
    else:
        assert r.json() == {"threads": count, "previous": THREADS}
        assert app_mod.executor._max_workers == count


@pytest.mark.parametrize("query", ["", "?count=abc", "?count=2.5"])
def test_count_must_be_an_integer(client, query):
    assert client.put("/api/threads" + query).status_code == 422


def test_jobs_of_the_old_pool_finish(client, resize):
    """A job running on the old pool keeps its request's answer."""
    release = threading.Event()
    old = app_mod.executor
    job = old.submit(release.wait, 30)
    answer = {}
    t = threading.Thread(target=lambda: answer.update(r=resize(3)), daemon=True)
    t.start()
    # the new pool is in place while the old one still finishes its job
    assert wait_until(lambda: app_mod.executor is not old)
    assert client.get("/api/health").json()["threads"] == 3
    assert not job.done() and t.is_alive()
    release.set()
    t.join(30)
    assert answer["r"].json() == {"threads": 3, "previous": THREADS} and job.result(1) is True
    assert old._shutdown


def test_resized_under_load(served, client, resize):
    image = sample("car_1080p.jpg")
    with Recognitions(served.url, image) as load:
        assert wait_until(lambda: load.count() >= 2, timeout=60)
        for count in (1, 6, 2, 3):
            assert resize(count).json()["threads"] == count
            seen = load.count()
            assert wait_until(lambda: load.count() > seen, timeout=60)
    assert load.count() >= 6 and load.failures() == []
    assert client.get("/api/threads").json() == {"threads": 3, "active": 0}


class ReplacedWhileSubmitting:
    """A pool that a resize shuts down and replaces between a request's
    look-up of the pool and its submit."""

    def __init__(self, successor):
        self.successor = successor

    def submit(self, *args, **kwargs):
        app_mod.executor = self.successor
        raise RuntimeError("cannot schedule new futures after shutdown")


def test_a_job_goes_to_the_pool_that_replaced_a_closing_one(client, monkeypatch):
    monkeypatch.setattr(app_mod, "executor", ReplacedWhileSubmitting(app_mod.executor))
    r = client.post("/api/anpr", files={"image": ("car.jpg", sample("car_1080p.jpg"))})
    assert r.json()["success"] is True


def test_a_closed_pool_that_nothing_replaced_fails_the_request(client, monkeypatch):
    closed = type(app_mod.executor)(1)
    closed.shutdown()
    monkeypatch.setattr(app_mod, "executor", closed)
    r = client.post("/api/anpr", files={"image": ("car.jpg", sample("car_1080p.jpg"))})
    assert r.json()["success"] is False and "after shutdown" in r.json()["error"]

"""Management routes, the event stream and the process manager's probes
answer while every worker is busy and many more recognitions wait."""
import threading
from urllib.parse import urlsplit

import httpx
import pytest

from orvane_anpr import orvane_anpr_server_app as app_mod
from orvane_anpr import orvane_anpr_server_daemon as daemon

from .conftest import THREADS, sample, wait_until
from tests.support.held_recognitions import blocked  # noqa: F401 (fixture)

# More pending uploads than the framework's thread pool has threads (40).
UPLOADS = 60


def test_routes_answer_while_the_pool_is_saturated(served, blocked):
    release, entered = blocked
    image = sample("car_1080p.jpg")
    answers = []

    def upload():
        with httpx.Client(base_url=served.url, timeout=120) as c:
            r = c.post("/api/anpr", files={"image": ("car.jpg", image)})
            answers.append((r.status_code, r.json().get("success")))

    senders = [threading.Thread(target=upload) for _ in range(UPLOADS)]
    for t in senders:
        t.start()
    try:
        # Every upload has reached the pool: the workers hold one each, the
        # rest wait in its queue.
        assert wait_until(lambda: len(entered) == THREADS
                          and app_mod.executor._work_queue.qsize() == UPLOADS - THREADS,
                          timeout=60), (len(entered), app_mod.executor._work_queue.qsize())

        with httpx.Client(base_url=served.url, timeout=30) as c:
            assert c.get("/api/health").json()["server_id"] == "orvane-anpr"
            assert c.get("/api/health/check").status_code == 200
            assert c.get("/api/threads").json()["active"] == UPLOADS - THREADS
            assert c.get("/api/stats").status_code == 200
            assert c.get("/api/logs", params={"limit": 1}).status_code == 200
            with c.stream("GET", "/api/events") as events:
                assert next(events.iter_lines()) == "event: connected"

        # The process manager's status and list probes see a server.
        port = urlsplit(served.url).port
        assert daemon._is_anpr_server(port) is True
        assert daemon._query_health(port)["status"] == "ok"
        assert len(entered) == THREADS  # nothing got through meanwhile
    finally:
        release.set()
        for t in senders:
            t.join(120)
    assert answers == [(200, True)] * UPLOADS

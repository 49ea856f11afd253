"""Database work of the records routes runs off the event loop: while one call
is held inside the database, the server answers other requests."""
import threading

import httpx
import pytest

from orvane_anpr import orvane_anpr_server_app as app_mod


class Held:
    """The history database with one method held until released."""

    def __init__(self, db, method):
        self.db, self.method = db, method
        self.entered, self.release = threading.Event(), threading.Event()

    def __getattr__(self, name):
        real = getattr(self.db, name)
        if name != self.method:
            return real

        def held(*args, **kw):
            self.entered.set()
            assert self.release.wait(20), "never released"
            return real(*args, **kw)

        return held


@pytest.mark.parametrize("method, request_args", [
    ("search_plates", ("GET", "/api/history/search?q=A")),
    ("get_history", ("GET", "/api/history")),
    ("get_history_page", ("GET", "/api/history/export/csv")),
    ("get_statistics", ("GET", "/api/stats")),
    ("get_alerts", ("GET", "/api/alerts")),
    ("delete_detections", ("POST", "/api/history/batch-delete")),
])
def test_a_held_database_call_holds_up_nothing_else(live, records, monkeypatch, method, request_args):
    records.add(["AB1"])
    held = Held(records.db, method)
    monkeypatch.setattr(app_mod.state, "db", held)
    answers = []
    verb, path = request_args
    slow = threading.Thread(target=lambda: answers.append(
        httpx.request(verb, live.url + path, json={"ids": [1]}, timeout=30)))
    slow.start()
    try:
        assert held.entered.wait(10), "the request never reached the database"
        for probe in ("/openapi.json", "/api/alerts/count", "/api/watchlist"):
            assert httpx.get(live.url + probe, timeout=5).status_code == 200
    finally:
        held.release.set()
        slow.join(30)
    assert answers and answers[0].status_code == 200

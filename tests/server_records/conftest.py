"""Fixtures of the records tests: an application made by create_app in the
test's HOME, with a history database and an images folder in the server
state and no lifespan (no models unless a test loads them); the state and the
worker pool are put back afterwards."""
import json
import sqlite3
from contextlib import closing
from dataclasses import dataclass
from pathlib import Path

import pytest
from starlette.testclient import TestClient

from orvane_anpr import orvane_anpr_server_app as app_mod
from orvane_anpr.orvane_anpr_server_db import ANPRDatabase
from tests.support.live_server import LiveServer
from tests.support.samples import SAMPLES, default_models

_FIELDS = ("detector", "ocr", "config", "db", "results_dir", "request_count", "error_count",
           "storage_error")


@dataclass
class Records:
    app: object
    db: ANPRDatabase
    images: Path
    client: TestClient

    def add(self, plates=("AB123",), confidences=None, boxes=None, mmc=None, when=None,
            processing=0.1, success=None):
        """One history row by direct insert; returns its id."""
        plates = list(plates)
        if confidences is None:
            confidences = [90] * len(plates)
        if boxes is None:
            boxes = [[10, 20, 110, 60] for _ in plates]
        row = self.db.add_detection(plates, list(confidences), boxes, processing, 0.05, 0.05,
                                    success=bool(plates) if success is None else success)
        if mmc is not None:
            self.db.update_mmc_data(row, {"meta": {}, "per_plate": mmc})
        if when is not None:
            self.sql("UPDATE detections SET timestamp = ? WHERE id = ?", (when, row))
        return row

    def pictures(self, row, *names):
        """Files named like saved pictures of the row: full, thumb, crop_0, ..."""
        for name in names:
            (self.images / f"{row}_{name}.jpg").write_bytes(f"{row} {name}".encode())

    def sql(self, statement, params=()):
        with closing(sqlite3.connect(str(self.db.db_path), timeout=5)) as conn, conn:
            return conn.execute(statement, params).fetchall()

    def get(self, path, **params):
        """GET through the test client; the JSON answer, asserting status 200."""
        r = self.client.get(path, params={"pretty": "false", **params})
        assert r.status_code == 200, r.text
        return r.json()


@pytest.fixture
def records(_isolated_home):
    state = app_mod.state
    saved = {f: getattr(state, f) for f in _FIELDS}
    saved_pool = app_mod.executor
    config = app_mod.load_config()
    config["server"]["threads"] = 2
    config["health"]["enabled"] = False
    config["mmc"]["enabled"] = False
    app = app_mod.create_app(config)
    base = _isolated_home / ".orvane"
    db = ANPRDatabase(base / "server_history.db")
    images = base / "results" / "images"
    images.mkdir(parents=True)
    state.db = db
    state.results_dir = base / "results"
    try:
        # A Host the server answers (it refuses names other than loopback ones).
        yield Records(app, db, images, TestClient(app, base_url="http://127.0.0.1"))
    finally:
        app_mod.executor.shutdown(wait=False)
        app_mod.executor = saved_pool
        for f, v in saved.items():
            setattr(state, f, v)


@pytest.fixture
def live(records):
    """The same application under a real Uvicorn on 127.0.0.1."""
    with LiveServer(records.app, lifespan="off") as server:
        yield server


@pytest.fixture
def no_db(records, monkeypatch):
    monkeypatch.setattr(app_mod.state, "db", None)


@pytest.fixture(scope="session")
def real_models(tmp_path_factory):
    """The project's default detector and reader, loaded once."""
    return default_models(tmp_path_factory.mktemp("models-home"))


@pytest.fixture
def road(records, real_models, monkeypatch):
    """The real recognition road: POST /api/anpr with a sample image; returns
    the detection id."""
    monkeypatch.setattr(app_mod.state, "detector", real_models[0])
    monkeypatch.setattr(app_mod.state, "ocr", real_models[1])

    def recognise(name, region=None):
        data = {"region": region} if region else {}
        r = records.client.post("/api/anpr", files={"image": (name, (SAMPLES / name).read_bytes())},
                                data=data)
        body = r.json()
        assert r.status_code == 200 and body["success"], body
        return body["detection_id"]

    return recognise


@pytest.fixture
def log_since():
    """The (level, message) entries logged after the fixture was set up."""
    before = list(app_mod.state.log_queue)
    marker = before[-1] if before else None

    def read():
        entries = list(app_mod.state.log_queue)
        if marker is not None and marker in entries:
            entries = entries[entries.index(marker) + 1:]
        return [(e["level"], e["message"]) for e in entries]

    return read


def expected_plates(name):
    data = json.loads((SAMPLES / "expected.json").read_text(encoding="utf-8"))
    return [p["text"] for p in data[name]]

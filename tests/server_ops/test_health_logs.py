"""The health report, the light health check and the log page, through the
running server."""
import json
import sqlite3
import subprocess
import sys

import pytest

import orvane_anpr
from orvane_anpr import orvane_anpr_server_app as app_mod

from tests.support.storage import read_only

from .conftest import THREADS, sample

REPORT_KEYS = [
    "server_id", "status", "version", "sdk_version", "models_loaded", "uptime", "host", "port",
    "config_dir", "db_path", "started_by", "detector_version", "ocr_version", "backend_requested",
    "backend_active", "region", "requests_served", "errors", "threads", "mmc_available",
    "mmc_quota_exhausted", "mmc_calls_today", "mmc_daily_limit", "mmc_remaining", "storage",
]
CHECK_KEYS = ["model_loaded", "consecutive_failures", "uptime", "requests_served", "errors", "pid",
              "memory_mb", "healthy"]


@pytest.fixture
def monitor(served, monkeypatch):
    """A health monitor in place (not started: its check only reads)."""
    m = app_mod.HealthMonitor(app_mod.state.config, 30, 3)
    m.consecutive_failures = 2
    monkeypatch.setattr(app_mod, "health_monitor", m)
    return m


def test_report_keys_in_order_and_values(client, monkeypatch, tmp_path):
    monkeypatch.setenv("ORVANE_ANPR_STARTED_BY", "sdk-cli")
    r = client.get("/api/health")
    assert r.status_code == 200 and '\n  "server_id": "orvane-anpr"' in r.text  # pretty
    body = r.json()
    assert list(body) == REPORT_KEYS
    config = app_mod.state.config
    assert body["server_id"] == "orvane-anpr" and body["status"] == "ok" and body["models_loaded"] is True
    assert body["version"] == app_mod._pkg_version and body["sdk_version"] == orvane_anpr.__version__
    assert body["uptime"] == round(body["uptime"], 2) > 0
    assert (body["host"], body["port"]) == (config["server"]["host"], config["server"]["port"])
    assert body["config_dir"] == str(app_mod.get_config_dir())
    assert body["db_path"] == config["storage"]["database"]
    assert body["started_by"] == "sdk-cli"
    assert (body["detector_version"], body["ocr_version"], body["backend_requested"]) == ("v16", "v16", "cpu")
    assert body["backend_active"] is None  # the detectors carry no `backend`
    assert body["region"] == "univ" and body["threads"] == THREADS
    assert body["mmc_available"] is False and body["mmc_quota_exhausted"] is False
    assert (body["mmc_calls_today"], body["mmc_daily_limit"], body["mmc_remaining"]) == (0, 0, 0)


def test_report_fallbacks(client, monkeypatch, default_state):
    config = app_mod.state.config
    del config["storage"]["database"], config["server"]["host"], config["models"]["backend"]
    default_state.mmc_calls_today, default_state.mmc_daily_limit = 120, 100
    body = client.get("/api/health").json()
    assert body["started_by"] == "unknown" and body["host"] == "127.0.0.1"
    assert body["db_path"] == str(app_mod.get_config_dir() / "server_history.db")
    assert body["backend_requested"] == "cpu" and body["mmc_remaining"] == 0


def test_storage_that_cannot_be_written_degrades_the_report(client, monkeypatch, tmp_path):
    path = tmp_path / "h.db"
    monkeypatch.setattr(app_mod.state, "db", app_mod.ANPRDatabase(path))

    def upload():
        return client.post("/api/anpr", files={"image": ("car.jpg", sample("car_1080p.jpg"))}).json()

    with read_only(path):
        assert upload()["success"] is False
        body = client.get("/api/health").json()
        assert body["status"] == "degraded" and body["models_loaded"] is True
        assert "readonly" in body["storage"] and str(path) in body["storage"]
    assert upload()["success"] is True
    body = client.get("/api/health").json()
    assert (body["status"], body["storage"]) == ("ok", "ok")


def _delete(path):
    path.unlink()


def _junk(path):
    path.write_bytes(b"not a history\n" * 64)


def _damage_a_page(path):
    data = bytearray(path.read_bytes())
    data[2 * 4096:3 * 4096] = b"\xa5" * 4096
    path.write_bytes(bytes(data))


@pytest.mark.parametrize("method, path", [
    ("POST", "/api/alerts/read"),
    ("DELETE", "/api/watchlist/1"),
])
def test_a_write_refused_by_another_process_lock_says_so(client, monkeypatch, tmp_path, method,
                                                         path):
    db = app_mod.ANPRDatabase(tmp_path / "h.db")
    monkeypatch.setattr(app_mod.state, "db", db)
    db.add_watchlist("AB123")
    db.add_alert("AB123", "", 1, 90.0)
    holder = subprocess.Popen(
        [sys.executable, "-c", "import sqlite3, sys, time\n"
         "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
         "c.execute('BEGIN IMMEDIATE'); print('held', flush=True); time.sleep(60)",
         str(db.db_path)], stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "held\n"
        r = client.request(method, path)
    finally:
        holder.kill()
        holder.wait()
    assert (r.status_code, r.json()) == (503, {"detail": "Storage unavailable: database is locked"})
    assert len(db.get_watchlist()) == 1 and db.get_alert_count() == 1  # nothing changed


@pytest.mark.parametrize("spoil, cause", [
    (_delete, "unable to open database file"),
    (_junk, "file is not a database"),
    (_damage_a_page, "malformed"),
])
def test_history_file_spoiled_while_serving_degrades_the_report(client, monkeypatch, tmp_path,
                                                                 spoil, cause):
    path = tmp_path / "h.db"
    db = app_mod.ANPRDatabase(path)
    monkeypatch.setattr(app_mod.state, "db", db)

    def upload():
        return client.post("/api/anpr", files={"image": ("car.jpg", sample("car_1080p.jpg"))}).json()

    for _ in range(40):  # rows enough that the damaged page holds some
        assert upload()["success"] is True
    with sqlite3.connect(path) as c:
        c.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    spoil(path)
    assert upload()["success"] is False
    body = client.get("/api/health").json()
    assert body["status"] == "degraded" and cause in body["storage"]
    if spoil is _delete:
        assert not path.exists()  # not made again as an empty history
    elif spoil is _junk:
        assert path.read_bytes() == b"not a history\n" * 64  # nothing written over it


def test_detailed_adds_the_monitor_check_last(client, monitor):
    plain = client.get("/api/health").json()
    assert "health_check" not in plain
    body = client.get("/api/health", params={"detailed": "true"}).json()
    assert list(body) == REPORT_KEYS + ["health_check"]
    check = body["health_check"]
    assert list(check) == CHECK_KEYS
    assert check["healthy"] is True and check["consecutive_failures"] == 2
    assert monitor.consecutive_failures == 2  # the check changed nothing


def test_detailed_without_a_monitor(client):
    assert list(client.get("/api/health?detailed=true").json()) == REPORT_KEYS


def test_degraded_without_a_detector(client, no_models):
    body = client.get("/api/health").json()
    assert (body["status"], body["models_loaded"], body["backend_active"]) == ("degraded", False, None)


def test_a_missing_models_section_fails_the_report(client):
    del app_mod.state.config["models"]
    assert client.get("/api/health").status_code == 500


def test_check_summary_without_a_monitor(client, monkeypatch):
    body = client.get("/api/health/check").json()
    assert list(body) == ["healthy", "model_loaded", "uptime"]
    assert body["healthy"] is True and body["model_loaded"] is True
    assert body["uptime"] == round(body["uptime"], 2) > 0
    # the summary looks at the detector only
    monkeypatch.setattr(app_mod.state, "ocr", None)
    assert client.get("/api/health/check").json()["model_loaded"] is True
    monkeypatch.setattr(app_mod.state, "detector", None)
    body = client.get("/api/health/check").json()
    assert body["healthy"] is False and body["model_loaded"] is False


def test_check_is_the_monitors_record(client, monitor, monkeypatch):
    body = client.get("/api/health/check").json()
    assert list(body) == CHECK_KEYS and body["consecutive_failures"] == 2
    monkeypatch.setattr(app_mod.state, "ocr", None)  # the record needs both models
    assert client.get("/api/health/check").json()["model_loaded"] is False
    assert monitor.consecutive_failures == 2


# ------------------------------------------------------------------ logs

@pytest.fixture
def ring(served):
    """The log ring emptied, then n numbered entries written."""
    q = app_mod.state.log_queue
    saved = list(q)
    q.clear()

    def fill(n):
        for i in range(n):
            app_mod.add_log(f"entry {i}")

    yield fill
    q.clear()
    q.extend(saved)


@pytest.mark.parametrize("written, query, expected", [
    (3, {"limit": 100}, range(0, 3)),
    (150, {}, range(50, 150)),
    (150, {"limit": 0}, range(149, 150)),
    (150, {"limit": -7}, range(149, 150)),
    (600, {"limit": 1000}, range(100, 600)),
    (0, {}, range(0)),
])
def test_log_page(client, ring, capsys, written, query, expected):
    ring(written)
    r = client.get("/api/logs", params=query)
    assert r.status_code == 200
    assert [e["message"] for e in r.json()] == [f"entry {i}" for i in expected]
    if written:
        assert list(r.json()[0]) == ["timestamp", "full_timestamp", "message", "level"]
        assert r.text.startswith("[\n  {\n    \"timestamp\"")  # re-indented by the middleware


def test_log_page_refuses_a_limit_that_is_no_integer(client):
    assert client.get("/api/logs", params={"limit": "many"}).status_code == 422


def test_log_page_keeps_text_as_written(client, ring, capsys):
    app_mod.add_log("Zeile 1\nÜberwachung ✓", "warning")
    entry = client.get("/api/logs?limit=1").json()[0]
    assert (entry["message"], entry["level"]) == ("Zeile 1\nÜberwachung ✓", "warning")
    assert json.loads(json.dumps(entry)) == entry

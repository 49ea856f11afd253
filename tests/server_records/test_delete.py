"""DELETE /api/history/{id} and POST /api/history/batch-delete: rows, their
alerts and their saved pictures go together; malformed ids are refused."""
import os
import sqlite3

import pytest

from orvane_anpr import orvane_anpr_server_app as app_mod
from orvane_anpr.orvane_anpr_server_db import ANPRDatabase
from tests.support.storage import fill, small_filesystem

PICTURES = ("full", "thumb", "crop_0", "crop_1", "crop_2")


@pytest.fixture
def rows(records):
    """Rows 1 to 9, each with its pictures and one alert."""
    ids = []
    for i in range(1, 10):
        row = records.add([f"AB{i}"])
        records.pictures(row, *PICTURES)
        records.db.add_alert(f"AB{i}", "watched", row, 90)
        ids.append(row)
    assert ids == list(range(1, 10))
    return ids


def left(records):
    ids = [r[0] for r in records.sql("SELECT id FROM detections ORDER BY id")]
    alerts = sorted(r[0] for r in records.sql("SELECT detection_id FROM alerts"))
    files = sorted({int(p.name.split("_")[0]) for p in records.images.iterdir()})
    assert ids == alerts == files  # rows, alerts and pictures stay together
    return ids


def test_single_delete(records, rows):
    r = records.client.delete("/api/history/4")
    assert (r.status_code, r.json()) == (200, {"deleted": True})
    assert left(records) == [1, 2, 3, 5, 6, 7, 8, 9]
    again = records.client.delete("/api/history/4")
    assert (again.status_code, again.json()) == (404, {"detail": "Detection not found"})


def test_crops_are_removed_up_to_the_last_one(records, rows):
    records.pictures(5, "crop_3", "crop_4")
    records.client.delete("/api/history/5")
    assert not any(p.name.startswith("5_") for p in records.images.iterdir())


@pytest.mark.parametrize("path, status", [
    ("/api/history/abc", 422), ("/api/history/batch-delete", 422),
    ("/api/history/0", 404), ("/api/history/-3", 404), ("/api/history/99999999999999999999", 404),
])
def test_single_delete_refusals(records, rows, path, status):
    assert records.client.delete(path).status_code == status
    assert left(records) == rows


@pytest.mark.parametrize("ids, deleted, remaining", [
    ([3, 3, 4], 2, [1, 2, 5, 6, 7, 8, 9]),
    (["7", 8.0], 2, [1, 2, 3, 4, 5, 6, 9]),
    ([" +2 ", -1, 0, 1], 2, [3, 4, 5, 6, 7, 8, 9]),
    ([42], 0, list(range(1, 10))),
    ([9.0, "0009"], 1, list(range(1, 9))),
])
def test_batch_delete(records, rows, ids, deleted, remaining):
    r = records.client.post("/api/history/batch-delete", json={"ids": ids, "other": 1})
    assert (r.status_code, r.json()) == (200, {"deleted": deleted})
    assert left(records) == remaining


@pytest.mark.parametrize("body, status, detail", [
    ({"ids": []}, 400, "ids must be a non-empty list"),
    ({}, 400, "ids must be a non-empty list"),
    ({"ids": "1,2"}, 400, "ids must be a non-empty list"),
    ({"ids": False}, 400, "ids must be a non-empty list"),
    ({"ids": {"1": 2}}, 400, "ids must be a non-empty list"),
    ([1, 2], 400, "Request body must be a JSON object"),
    ("1", 400, "Request body must be a JSON object"),
    (b"{ids: [1]}", 400, "Request body must be a JSON object"),
    (b"\xff\xfe", 400, "Request body must be a JSON object"),
    ({"ids": [1, "x"]}, 422, "ids[1] is not an integer"),
    ({"ids": [1, None]}, 422, "ids[1] is not an integer"),
    ({"ids": [1, [2]]}, 422, "ids[1] is not an integer"),
    ({"ids": [1, {"id": 2}]}, 422, "ids[1] is not an integer"),
    ({"ids": [1, "1.5"]}, 422, "ids[1] is not an integer"),
    ({"ids": [1, "1_000"]}, 422, "ids[1] is not an integer"),
    ({"ids": [1, 2 ** 70]}, 422, "ids[1] is not an integer"),
    ({"ids": [1, "-99999999999999999999"]}, 422, "ids[1] is not an integer"),
    ({"ids": [1e300]}, 422, "ids[0] is not an integer"),
    # neither a fraction nor a truth value is taken for row 1
    ({"ids": [1.5]}, 422, "ids[0] is not an integer"),
    ({"ids": [True]}, 422, "ids[0] is not an integer"),
    ({"ids": [2, False]}, 422, "ids[1] is not an integer"),
    ({"ids": [0.999]}, 422, "ids[0] is not an integer"),
    ({"ids": list(range(1, 10002))}, 400, "ids may hold at most 10000 entries per request, not 10001"),
])
def test_batch_delete_refusals(records, rows, body, status, detail):
    if isinstance(body, bytes):
        r = records.client.post("/api/history/batch-delete", content=body,
                                headers={"Content-Type": "application/json"})
    else:
        r = records.client.post("/api/history/batch-delete", json=body)
    assert (r.status_code, r.json()) == (status, {"detail": detail})
    assert left(records) == rows  # nothing deleted, row 1 included


def test_batch_delete_of_as_many_ids_as_one_request_takes(records, rows):
    ids = list(range(-5000, 4998)) + [5, 6]
    assert len(ids) == 10000
    r = records.client.post("/api/history/batch-delete", json={"ids": ids})
    assert (r.status_code, r.json()) == (200, {"deleted": 9})
    assert left(records) == []


@pytest.mark.parametrize("how", ["single", "batch"])
def test_a_full_disk_is_pruned_through_the_api(records, monkeypatch, tmp_path, how):
    with small_filesystem(tmp_path / "fs") as fs:
        db = ANPRDatabase(fs / "h.db")
        images = fs / "results" / "images"
        images.mkdir(parents=True)
        monkeypatch.setattr(app_mod.state, "db", db)
        monkeypatch.setattr(app_mod.state, "results_dir", fs / "results")
        rows = [db.add_detection([f"AB{i}"], [90], [[1, 2, 3, 4]], 0.1, 0.1, 0.1) for i in range(6)]
        for row in rows:
            (images / f"{row}_full.jpg").write_bytes(os.urandom(150_000))
        fill(fs)
        with pytest.raises(sqlite3.OperationalError, match="full"):
            db.delete_detection(rows[0])  # a plain delete cannot write its journal
        if how == "single":
            r = records.client.delete(f"/api/history/{rows[0]}")
            assert (r.status_code, r.json()) == (200, {"deleted": True})
            gone = rows[:1]
        else:
            r = records.client.post("/api/history/batch-delete", json={"ids": rows[:2]})
            assert (r.status_code, r.json()) == (200, {"deleted": 2})
            gone = rows[:2]
        assert [row for row in rows if db.get_detection(row) is not None] == rows[len(gone):]
        assert sorted(p.name for p in images.iterdir()) == sorted(f"{row}_full.jpg" for row in rows[len(gone):])
        del db

"""Saved pictures always match their history rows: failed writes, deletes
racing saves, a full database and pictures a killed server left behind."""
import errno
import sqlite3
import threading
from pathlib import Path

import pytest

from orvane_anpr import orvane_anpr_server_app as app_mod

from .conftest import sample

CAR = "car_1080p.jpg"


def images():
    return Path(app_mod.state.results_dir) / "images"


def pictures_of(row):
    return sorted(p.name for p in images().glob(f"{row}_*.jpg"))


def parts():
    return sorted(p.name for p in images().glob(".*.part"))


def upload(client):
    return client.post("/api/anpr", files={"image": ("car.jpg", sample(CAR))}).json()


@pytest.fixture
def fault(monkeypatch):
    """Sets the picture-write hook for the test."""
    def put(fn):
        monkeypatch.setattr(app_mod, "_picture_write_fault", fn)
    yield put


class FullDatabase:
    """The server's history, whose chosen methods fail as on a full disk."""

    def __init__(self, db, failing):
        self._db, self._failing = db, failing

    def __getattr__(self, name):
        if name in self._failing:
            def full(*args, **kwargs):
                exc = sqlite3.OperationalError("database or disk is full")
                exc.sqlite_errorcode = 13
                raise exc
            return full
        return getattr(self._db, name)


def test_a_picture_that_cannot_be_written_is_not_advertised(client, fault):
    def disk_full(name):
        if name.endswith("_thumb.jpg"):
            raise OSError(errno.ENOSPC, "No space left on device")
    fault(disk_full)
    answer = upload(client)
    row = answer["detection_id"]
    assert answer["success"] is True
    assert "Image save error" in answer["image_error"] and "No space left" in answer["image_error"]
    assert pictures_of(row) == [f"{row}_full.jpg"] and parts() == []
    detail = client.get(f"/api/history/{row}").json()
    assert (detail["image_path"], detail["thumbnail_path"]) == (f"{row}_full.jpg", "")
    assert detail["thumbnail_url"] is None and detail["crop_urls"] == []
    assert client.get(f"/api/images/{row}_thumb.jpg").status_code == 404


def test_an_answer_with_all_pictures_saved_has_no_image_error(client):
    answer = upload(client)
    assert answer["success"] is True and "image_error" not in answer
    row = answer["detection_id"]
    assert f"{row}_full.jpg" in pictures_of(row) and f"{row}_thumb.jpg" in pictures_of(row)


def test_a_row_deleted_while_its_pictures_are_written_keeps_none(client, fault):
    writing, go_on = threading.Event(), threading.Event()
    seen = []

    def slow(name):
        if name.endswith("_thumb.jpg") and not seen:
            seen.append(int(name.split("_")[0]))
            writing.set()
            go_on.wait(30)
    fault(slow)
    answers = []
    sender = threading.Thread(target=lambda: answers.append(upload(client)))
    sender.start()
    try:
        assert writing.wait(60)
        row = seen[0]
        assert client.delete(f"/api/history/{row}").json() == {"deleted": True}
    finally:
        go_on.set()
        sender.join(60)
    assert answers[0]["detection_id"] == row
    assert pictures_of(row) == [] and parts() == []
    assert client.get(f"/api/images/{row}_full.jpg").status_code == 404
    assert client.get(f"/api/history/{row}").status_code == 404


@pytest.mark.parametrize("failing", ["update_image_paths", "check_watchlist"])
def test_a_request_failed_by_a_full_database_leaves_no_row(client, monkeypatch, failing):
    db = app_mod.state.db
    newest = upload(client)["detection_id"]
    monkeypatch.setattr(app_mod.state, "db", FullDatabase(db, {failing}))
    answer = upload(client)
    monkeypatch.setattr(app_mod.state, "db", db)
    assert answer["success"] is False and "database or disk is full" in answer["error"]
    assert db.get_history(limit=1)[0]["id"] == newest  # the failed request's row is gone
    assert pictures_of(newest + 1) == [] and parts() == []


@pytest.mark.parametrize("method, path, kwargs, failing", [
    ("DELETE", "/api/history/{row}", {}, "delete_detection"),
    ("POST", "/api/history/batch-delete", {"json": {"ids": ["{row}"]}}, "delete_detections"),
    ("POST", "/api/watchlist", {"json": {"plate": "AB123"}}, "put_watchlist"),
])
def test_storage_routes_answer_507_on_a_full_database(client, monkeypatch, method, path, kwargs,
                                                       failing):
    row = upload(client)["detection_id"]
    if "json" in kwargs and "ids" in kwargs["json"]:
        kwargs = {"json": {"ids": [row]}}
    monkeypatch.setattr(app_mod.state, "db", FullDatabase(app_mod.state.db, {failing}))
    r = client.request(method, path.format(row=row), **kwargs)
    assert r.status_code == 507
    assert r.json() == {"detail": "Insufficient storage: database or disk is full"}
    assert pictures_of(row)  # nothing was removed


def test_reconcile_after_a_kill(served, client, log_since):
    db = app_mod.state.db
    kept = upload(client)["detection_id"]
    unrecorded = upload(client)["detection_id"]
    lost = upload(client)["detection_id"]
    db.update_image_paths(unrecorded, image_path="", thumbnail_path="")
    (images() / f"{lost}_full.jpg").unlink()
    orphan = lost + 1000
    (images() / f"{orphan}_full.jpg").write_bytes(b"\xff\xd8")
    (images() / f"{orphan}_crop_0.jpg").write_bytes(b"\xff\xd8")
    (images() / f".{orphan}_thumb.jpg.part").write_bytes(b"\xff")
    stray = images() / "notes.txt"
    stray.write_text("not a picture")
    try:
        app_mod._reconcile_pictures()
        assert pictures_of(orphan) == [] and parts() == []
        assert stray.exists()
        rows = {r["id"]: r for r in db.get_history(limit=10)}
        assert rows[unrecorded]["image_path"] == f"{unrecorded}_full.jpg"
        assert rows[unrecorded]["thumbnail_path"] == f"{unrecorded}_thumb.jpg"
        assert rows[lost]["image_path"] == "" and rows[lost]["thumbnail_path"] == f"{lost}_thumb.jpg"
        assert rows[kept]["image_path"] == f"{kept}_full.jpg"
        lines = [m for _, m in log_since() if m.startswith("Pictures reconciled")]
        assert lines == ["Pictures reconciled with the history: 3 without a row removed, "
                         "1 missing paths cleared, 2 paths restored"]
        app_mod._reconcile_pictures()  # nothing left to do: nothing logged
        assert len([m for _, m in log_since() if m.startswith("Pictures reconciled")]) == 1
    finally:
        stray.unlink()

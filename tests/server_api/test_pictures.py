"""Saved pictures always match their history rows: failed writes, deletes
racing saves, a full database and pictures a killed server left behind."""
import errno
import os
import sqlite3
import subprocess
import sys
import threading
import time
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
    db = app_mod.state.db
    monkeypatch.setattr(app_mod.state, "db", FullDatabase(db, {failing}))
    r = client.request(method, path.format(row=row), **kwargs)
    assert r.status_code == 507
    assert r.json() == {"detail": "Insufficient storage: database or disk is full"}
    monkeypatch.setattr(app_mod.state, "db", db)
    assert client.get(f"/api/history/{row}").status_code == 200  # the row stays
    if failing == "put_watchlist":
        assert pictures_of(row)
    else:  # a delete makes room first: the row's pictures went before the row could
        assert pictures_of(row) == []


def gone_pid():
    """The id of a process that has ended."""
    child = subprocess.Popen([sys.executable, "-c", "pass"])
    child.wait()
    return child.pid


def reconcile_in_another_process():
    """The start-up reconcile of a second server on the same folder and history."""
    script = ("import sys\n"
              "from orvane_anpr import orvane_anpr_server_app as app\n"
              "from orvane_anpr.orvane_anpr_server_db import ANPRDatabase\n"
              "app.state.db = ANPRDatabase(sys.argv[1])\n"
              "app.state.results_dir = sys.argv[2]\n"
              "app._reconcile_pictures()\n")
    subprocess.run([sys.executable, "-c", script, str(app_mod.state.db.db_path),
                    str(app_mod.state.results_dir)], check=True, timeout=60, capture_output=True)


def test_a_second_server_starting_leaves_a_live_writers_pictures_alone(client, fault):
    writing, go_on = threading.Event(), threading.Event()

    def pause(name):
        if name.endswith("_thumb.jpg") and not writing.is_set():
            writing.set()  # the full picture waits under its part name
            go_on.wait(60)
    fault(pause)
    answers = []
    sender = threading.Thread(target=lambda: answers.append(upload(client)))
    sender.start()
    try:
        assert writing.wait(60)
        assert len(parts()) == 1
        reconcile_in_another_process()
        assert len(parts()) == 1
    finally:
        go_on.set()
        sender.join(60)
    [answer] = answers
    row = answer["detection_id"]
    assert "image_error" not in answer
    assert f"{row}_full.jpg" in pictures_of(row) and parts() == []
    assert client.get(f"/api/history/{row}").json()["image_path"] == f"{row}_full.jpg"


class RacingWriter:
    """The server's history, where another server saves a row and its picture
    just after the reconcile has read the rows."""

    def __init__(self, db, picture):
        self._db, self._picture, self.row = db, picture, None

    def _picture_paths(self):
        rows = self._db._picture_paths()
        self.row = self._db.add_detection(["AB123"], [90], [[1, 2, 3, 4]], 0.1, 0.05, 0.05)
        (images() / f"{self.row}_full.jpg").write_bytes(self._picture)
        return rows

    def __getattr__(self, name):
        return getattr(self._db, name)


def test_a_picture_saved_while_the_reconcile_runs_is_kept(client, monkeypatch):
    row = upload(client)["detection_id"]
    racing = RacingWriter(app_mod.state.db, (images() / f"{row}_full.jpg").read_bytes())
    monkeypatch.setattr(app_mod.state, "db", racing)
    app_mod._reconcile_pictures()
    assert pictures_of(racing.row) == [f"{racing.row}_full.jpg"]


@pytest.mark.parametrize("writer, kept", [
    ("live", True),        # another server is writing it
    ("gone", False),       # its writer has ended
    ("own", False),        # this process writes nothing before its start-up is done
    ("unnamed", True),     # a server that named no writer, written just now
    ("unnamed-old", False),
])
def test_part_files_are_removed_only_when_no_writer_lives(served, writer, kept):
    live = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)"])
    try:
        pid = {"live": live.pid, "gone": gone_pid(), "own": os.getpid()}.get(writer)
        images().mkdir(parents=True, exist_ok=True)  # no upload may have made it yet
        part = images() / (f".999999_full.jpg.{pid}.part" if pid else ".999999_full.jpg.part")
        part.write_bytes(b"\xff\xd8")
        if writer == "unnamed-old":
            os.utime(part, (time.time() - 7200, time.time() - 7200))
        app_mod._reconcile_pictures()
        assert part.exists() is kept
    finally:
        live.kill()
        live.wait()
        for leftover in images().glob(".999999_*"):
            leftover.unlink()


def test_only_whole_pictures_get_their_name_back(client):
    db = app_mod.state.db
    rows = [upload(client)["detection_id"] for _ in range(3)]
    for row in rows:
        db.update_image_paths(row, image_path="", thumbnail_path="")
    whole = (images() / f"{rows[0]}_full.jpg").read_bytes()
    (images() / f"{rows[1]}_full.jpg").write_bytes(b"")                 # empty
    (images() / f"{rows[2]}_full.jpg").write_bytes(whole[:len(whole) // 2])  # cut short
    app_mod._reconcile_pictures()
    paths = {r["id"]: r["image_path"] for r in db.get_history(limit=10)}
    assert [paths[row] for row in rows] == [f"{rows[0]}_full.jpg", "", ""]
    assert db.get_detection(rows[2])["thumbnail_path"] == f"{rows[2]}_thumb.jpg"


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
    (images() / f".{orphan}_thumb.jpg.{gone_pid()}.part").write_bytes(b"\xff")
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

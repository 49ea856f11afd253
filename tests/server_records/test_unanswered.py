"""A request answered as failed whose row could not be removed (a full disk or
database): the row goes as soon as a row can be written again, or at the next
start, with its pictures."""
import sqlite3

from orvane_anpr import orvane_anpr_server_app as app_mod

from .conftest import SAMPLES


class FullAfterTheRow:
    """The history as on a disk that filled up just after the request's row:
    naming its pictures and removing it are refused while `full`."""

    def __init__(self, db):
        self.db, self.full = db, True

    def _write(self, name, *args, **kwargs):
        if self.full:
            raise sqlite3.OperationalError("database or disk is full")
        return getattr(self.db, name)(*args, **kwargs)

    def update_image_paths(self, *args, **kwargs):
        return self._write("update_image_paths", *args, **kwargs)

    def delete_detection(self, *args, **kwargs):
        return self._write("delete_detection", *args, **kwargs)

    def __getattr__(self, name):
        return getattr(self.db, name)


def rows(records):
    return [r[0] for r in records.sql("SELECT id FROM detections ORDER BY id")]


def upload(records):
    image = (SAMPLES / "car_1080p.jpg").read_bytes()
    return records.client.post("/api/anpr", files={"image": ("car.jpg", image)}).json()


def test_the_row_of_a_failed_request_goes_when_space_returns(records, road, monkeypatch, log_since):
    db = FullAfterTheRow(records.db)
    monkeypatch.setattr(app_mod.state, "db", db)
    assert upload(records)["success"] is False
    [stuck] = rows(records)
    assert any(m.startswith(f"Could not remove detection #{stuck} of a failed request") for _, m in log_since())
    assert (records.images.parent / f".unanswered-{stuck}").exists()
    db.full = False
    answer = upload(records)
    assert answer["success"] is True
    assert rows(records) == [answer["detection_id"]]
    assert not any(p.name.startswith(f"{stuck}_") for p in records.images.iterdir())
    assert not (records.images.parent / f".unanswered-{stuck}").exists()


def test_the_row_of_a_failed_request_goes_at_the_next_start(records, road, monkeypatch):
    db = FullAfterTheRow(records.db)
    monkeypatch.setattr(app_mod.state, "db", db)
    assert upload(records)["success"] is False
    [stuck] = rows(records)
    db.full = False
    app_mod._remove_unanswered_rows()  # the start-up step
    assert rows(records) == []
    assert not (records.images.parent / f".unanswered-{stuck}").exists()

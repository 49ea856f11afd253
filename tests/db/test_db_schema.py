"""History file: schema, migrations of old files, construction errors, row conversion."""
import json
import os
import sqlite3
import stat
from contextlib import closing
from pathlib import Path

import pytest

from orvane_anpr.orvane_anpr_server_db import ANPRDatabase

from .dbhelp import columns, detection, new_db, raw, sql

DETECTION_COLUMNS = [
    "id", "timestamp", "num_plates", "plates", "confidences", "bboxes", "processing_time",
    "detector_time", "ocr_time", "image_path", "thumbnail_path", "success", "mmc_data",
    "detection_confidences",
]

# Files as earlier versions of the server wrote them.
OLD_DETECTIONS = """CREATE TABLE detections (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    timestamp TEXT NOT NULL,
    num_plates INTEGER DEFAULT 0,
    plates TEXT,
    confidences TEXT,
    bboxes TEXT,
    processing_time REAL,
    detector_time REAL,
    ocr_time REAL,
    image_path TEXT,
    thumbnail_path TEXT,
    success INTEGER DEFAULT 1
)"""
OLD_WATCHLIST = """CREATE TABLE watchlist (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    plate TEXT NOT NULL,
    label TEXT DEFAULT '',
    created_at TEXT NOT NULL
)"""
OLD_ALERTS = """CREATE TABLE alerts (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    timestamp TEXT NOT NULL,
    plate TEXT NOT NULL,
    watchlist_label TEXT DEFAULT '',
    detection_id INTEGER,
    confidence REAL,
    FOREIGN KEY (detection_id) REFERENCES detections(id)
)"""


def make_old_file(path, with_mmc_column=False):
    with closing(sqlite3.connect(str(path))) as conn, conn:
        conn.execute(OLD_DETECTIONS)
        if with_mmc_column:
            conn.execute("ALTER TABLE detections ADD COLUMN mmc_data TEXT")
        conn.execute(OLD_WATCHLIST)
        conn.execute(OLD_ALERTS)
        conn.execute(
            "INSERT INTO detections (timestamp, num_plates, plates, confidences, bboxes, "
            "processing_time, detector_time, ocr_time, success) "
            "VALUES ('2024-05-01T10:00:00', 1, '[\"OLD1\"]', '[77.5]', '[[1, 2, 3, 4]]', "
            "0.2, 0.1, 0.1, 1)")
        conn.execute("INSERT INTO watchlist (plate, label, created_at) "
                     "VALUES ('OLD1', 'old entry', '2024-05-01T09:00:00')")
        conn.execute("INSERT INTO alerts (timestamp, plate, watchlist_label, detection_id, "
                     "confidence) VALUES ('2024-05-01T10:00:01', 'OLD1', 'old entry', 1, 77.5)")


def test_new_file_has_every_column_in_order_and_both_indexes(tmp_path):
    db = new_db(tmp_path)
    assert columns(db, "detections") == DETECTION_COLUMNS
    assert columns(db, "watchlist") == ["id", "plate", "label", "note", "created_at"]
    assert columns(db, "alerts") == ["id", "timestamp", "plate", "watchlist_label", "note",
                                     "detection_id", "confidence", "is_read"]
    indexes = {r[0] for r in sql(db, "SELECT name FROM sqlite_master WHERE type = 'index'")}
    assert {"idx_timestamp", "idx_alerts_ts"} <= indexes
    assert isinstance(db.db_path, Path) and db.db_path == tmp_path / "history.db"


def test_second_construction_changes_nothing(tmp_path):
    db = new_db(tmp_path)
    detection(db)
    db.add_watchlist("AB123", "x")
    before = sql(db, "SELECT type, name, sql FROM sqlite_master ORDER BY name")
    rows = db.get_history()
    ANPRDatabase(db.db_path)._init_schema()
    assert sql(db, "SELECT type, name, sql FROM sqlite_master ORDER BY name") == before
    assert db.get_history() == rows


@pytest.mark.parametrize("with_mmc_column", [False, True])
def test_old_file_gains_missing_columns_at_the_end(tmp_path, with_mmc_column):
    path = tmp_path / "old.db"
    make_old_file(path, with_mmc_column)
    db = ANPRDatabase(path)
    assert columns(db, "detections") == DETECTION_COLUMNS
    assert columns(db, "watchlist") == ["id", "plate", "label", "created_at", "note"]
    assert columns(db, "alerts") == ["id", "timestamp", "plate", "watchlist_label",
                                     "detection_id", "confidence", "note", "is_read"]
    old = db.get_detection(1)
    assert old["plates"] == ["OLD1"] and old["mmc_data"] is None
    assert old["detection_confidences"] is None
    assert db.get_watchlist() == [{"id": 1, "plate": "OLD1", "label": "old entry",
                                   "created_at": "2024-05-01T09:00:00", "note": ""}]
    alert = db.get_alerts()[0]
    assert list(alert) == ["id", "timestamp", "plate", "watchlist_label", "detection_id",
                           "confidence", "note", "is_read"]
    assert (alert["note"], alert["is_read"]) == ("", 0)
    assert db.get_alert_count() == 1
    # The old file keeps working for every kind of operation.
    new_id = detection(db, ["NEW1"], detection_confidences=[0.9])
    db.update_mmc_data(new_id, {"meta": {}, "per_plate": [{"mmc_make": "Kia"}]})
    assert [r["id"] for r in db.search_plates(mmc_make="kia")] == [new_id]
    assert [m["watchlist_id"] for m in db.check_watchlist(["old1"])] == [1]
    assert db.mark_alerts_read() == 1


def test_missing_directories_are_created(tmp_path):
    path = tmp_path / "a" / "b" / "c" / "h.db"
    ANPRDatabase(str(path))
    assert path.is_file()


def file_in_the_way(p):
    (p / "blocker").write_text("x")
    return p / "blocker" / "h.db"


def not_a_database(p):
    (p / "junk.db").write_bytes(b"this is not a database" * 100)
    return p / "junk.db"


def cut_in_half(p):
    db = new_db(p, "cut.db")
    for _ in range(200):
        detection(db)
    with closing(sqlite3.connect(db.db_path)) as c:
        c.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    data = db.db_path.read_bytes()
    db.db_path.write_bytes(data[:len(data) // 2])
    return db.db_path


@pytest.mark.parametrize("make, error, named", [
    (file_in_the_way, OSError, lambda p: p / "blocker"),
    (not_a_database, sqlite3.DatabaseError, lambda p: p / "junk.db"),
    (cut_in_half, sqlite3.DatabaseError, lambda p: p / "cut.db"),
    (lambda p: p, sqlite3.OperationalError, lambda p: p),  # a directory, not a file
    (lambda p: ":memory:", ValueError, None),
    (lambda p: 42, TypeError, None),
])
def test_bad_paths_fail_in_the_constructor(tmp_path, make, error, named):
    with pytest.raises(error) as info:
        ANPRDatabase(make(tmp_path))
    if named:
        assert f"'{named(tmp_path)}'" in str(info.value)


def test_a_file_damaged_later_is_named_by_the_failing_call(tmp_path):
    db = new_db(tmp_path)
    db.db_path.write_bytes(b"not a database any more" * 200)
    with pytest.raises(sqlite3.DatabaseError) as info:
        db.get_history()
    assert str(info.value) == f"file is not a database: '{db.db_path}'"
    assert info.value.sqlite_errorcode == sqlite3.SQLITE_NOTADB


@pytest.mark.parametrize("call", [
    lambda db: detection(db),
    lambda db: db.get_history(),
    lambda db: db.add_watchlist("AB123"),
    lambda db: db.delete_detection(1),
    lambda db: db.mark_alerts_read(),
], ids=["record", "history", "watch", "delete", "mark_read"])
def test_a_file_deleted_later_is_not_made_again_empty(tmp_path, call):
    db = new_db(tmp_path)
    detection(db)
    db.db_path.unlink()
    with pytest.raises(sqlite3.OperationalError) as info:
        call(db)
    assert str(info.value) == f"unable to open database file: '{db.db_path}'"
    assert not db.db_path.exists()
    assert db._write_check() == f"unable to open database file: '{db.db_path}'"
    ANPRDatabase(db.db_path)  # a new history where the user starts one again
    assert db.get_history() == []


def test_new_file_is_readable_by_its_owner_only(tmp_path):
    folder = tmp_path / "data"
    old = os.umask(0o022)
    try:
        db = ANPRDatabase(folder / "history.db")  # kept open: its log files stay
        detection(db)
    finally:
        os.umask(old)
    made = sorted(p.name for p in folder.iterdir())
    assert made == ["history.db", "history.db-shm", "history.db-wal"]
    assert {stat.S_IMODE((folder / name).stat().st_mode) for name in made} == {0o600}


def test_private_connection_maker_is_not_public(tmp_path):
    # Every call opens its connection inside the module; there is no second road.
    assert not hasattr(new_db(tmp_path), "_get_conn")


def test_database_errors_keep_sqlite3_classes_and_codes(tmp_path):
    db = new_db(tmp_path)
    sql(db, "DROP TABLE alerts")
    with pytest.raises(sqlite3.OperationalError, match="no such table: alerts") as info:
        db.get_alerts()
    assert info.value.sqlite_errorcode == sqlite3.SQLITE_ERROR


@pytest.mark.parametrize("stored, expected", [
    ({"plates": ""}, {"plates": ""}),
    ({"plates": "not json"}, {"plates": "not json"}),
    ({"plates": '["\\uc11c\\uc6b8"]'}, {"plates": ["서울"]}),
    ({"mmc_data": None}, {"mmc_data": None}),
    ({"mmc_data": "null"}, {"mmc_data": None}),
    ({"confidences": 0}, {"confidences": 0}),
    ({"id": 3, "bboxes": "[[1, 2.5, 3, 4]]", "other": "[1]"},
     {"id": 3, "bboxes": [[1, 2.5, 3, 4]], "other": "[1]"}),
])
def test_row_to_dict(stored, expected):
    assert ANPRDatabase._row_to_dict(stored) == expected


def test_row_to_dict_takes_sqlite3_rows(tmp_path):
    db = new_db(tmp_path)
    detection(db, ["X1"])
    with closing(raw(db)) as conn:
        row = conn.execute("SELECT * FROM detections").fetchone()
    record = ANPRDatabase._row_to_dict(row)
    assert list(record) == DETECTION_COLUMNS and record["plates"] == ["X1"]


# Stored texts that the reader must turn into exactly what json.loads gives,
# or keep as text where json.loads refuses them.
JSON_TEXTS = [
    '["a", "b"]', '[]', '{}', ' [1] ', '[1, 2.5, -0, -0.0, 1e-05, 1E5, 0.1, 123456789012]',
    '[12345678901234567890123]', '[NaN, Infinity, -Infinity]', '[1e400]',
    '"\\ud83d\\ude00"', '"\\ud800x"', '"\\ud800\\u0041"', '"\\u00e9\\u00E9\\/\\b\\f\\n\\r\\t"',
    '{"a": 1, "b": [true, false, null], "a": 2}', '"서울 12가"', '["x\\"y", "\\\\"]',
    '[01]', '[1,]', '[1] x', '"\\x"', '"tab\there"', '-', '[-]', '[1.]', '[.5]', '{"a" 1}',
    '[' * 100 + ']' * 100, '\ufeff[1]', 'true', '5',
]


@pytest.mark.parametrize("text", JSON_TEXTS)
def test_stored_json_reads_as_json_loads_reads_it(tmp_path, text):
    db = new_db(tmp_path)
    row_id = detection(db)
    sql(db, "UPDATE detections SET plates = ? WHERE id = ?", (text, row_id))
    try:
        expected = json.loads(text)
    except ValueError:
        expected = text
    got = db.get_detection(row_id)["plates"]
    assert repr(got) == repr(expected)
    assert repr(db.get_history()[0]["plates"]) == repr(expected)


def test_wal_mode_is_used(tmp_path):
    db = new_db(tmp_path)
    with closing(raw(db)) as conn:
        assert conn.execute("PRAGMA journal_mode").fetchone()[0] == "wal"

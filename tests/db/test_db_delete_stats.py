"""Deletion and retention, statistics, hourly counts and top plates."""
import sqlite3
from contextlib import closing
from datetime import datetime, timedelta

import pytest

from .dbhelp import detection, new_db, set_time, sql


@pytest.fixture
def db(tmp_path):
    return new_db(tmp_path)


def alert_dets(db):
    return sorted(r[0] for r in sql(db, "SELECT detection_id FROM alerts"))


def test_delete_detection_removes_the_row_and_its_alerts(db):
    a, b = detection(db), detection(db)
    for det in (a, a, b, 999):
        db.add_alert("AB123", "lbl", det, 90.0)
    assert db.delete_detection(a) is True
    assert db.get_detection(a) is None
    assert alert_dets(db) == [b, 999]
    assert db.get_alerts_for_detections([a]) == {}
    assert db.delete_detection(a) is False
    assert db.delete_detection(999) is False  # no row: its stray alert stays
    assert alert_dets(db) == [b, 999]


@pytest.mark.parametrize("ids, removed", [
    ([], 0),
    (None, 0),
    ((), 0),
    ([1, 1, 999], 1),
    ([3, 2, 1], 3),
    (list(range(-50_000, 50_000)), 3),  # far beyond the per-statement parameter limit
])
def test_delete_detections_counts_rows_removed(db, ids, removed):
    made = [detection(db) for _ in range(3)]
    for det in made:
        db.add_alert("AB123", "lbl", det, 1.0)
    assert db.delete_detections(ids) == removed
    left = [r[0] for r in sql(db, "SELECT id FROM detections ORDER BY id")]
    assert len(left) == 3 - removed
    assert alert_dets(db) == left


@pytest.mark.parametrize("ids", ["1,2", 5, [1, "2"], [1, 2.0], [None], [b"1"]])
def test_delete_detections_refuses_non_integer_ids(db, ids):
    detection(db)
    detection(db)
    with pytest.raises(TypeError):
        db.delete_detections(ids)
    assert sql(db, "SELECT COUNT(*) FROM detections") == [(2,)]


def test_empty_lists_do_not_open_the_file(tmp_path):
    db = new_db(tmp_path)
    missing = tmp_path / "gone" / "x.db"
    db.db_path = missing
    assert db.db_path == missing
    assert db.delete_detections([]) == 0
    assert db.get_alerts_for_detections([]) == {}
    assert db.check_watchlist([]) == []
    assert not missing.parent.exists()
    with pytest.raises(sqlite3.OperationalError, match="unable to open database file"):
        db.delete_detections([1])


@pytest.fixture
def stamped(db):
    """Three rows whose timestamps do not follow their ids."""
    ids = [detection(db, [f"P{i}"]) for i in range(3)]
    for row_id, text in zip(ids, ("2024-05-01T10:02:00", "2024-05-01T10:00:00",
                                  "2024-05-01T10:01:00")):
        set_time(db, "detections", row_id, text)
        db.add_alert(f"P{row_id}", "lbl", row_id, 50.0)
    return ids


@pytest.mark.parametrize("max_entries, kept", [
    (2, [0, 2]), (3, [0, 1, 2]), (1000, [0, 1, 2]), (0, []), (-1, [0, 1, 2]),
])
def test_cleanup_old_keeps_the_newest_rows(db, stamped, max_entries, kept):
    db.cleanup_old(max_entries)
    expected = [stamped[i] for i in kept]
    assert [r[0] for r in sql(db, "SELECT id FROM detections ORDER BY id")] == expected
    assert alert_dets(db) == expected


def test_cleanup_old_default_and_bad_argument(db, stamped):
    db.cleanup_old()
    assert len(db.get_history()) == 3
    with pytest.raises(TypeError):
        db.cleanup_old("2")


def test_ids_go_on_after_the_newest_row_is_removed(db):
    newest = detection(db)
    db.delete_detection(newest)
    assert detection(db) == newest + 1


# ----------------------------------------------------------------- statistics

def test_statistics_of_an_empty_history(db):
    stats = db.get_statistics()
    assert stats == {"total_detections": 0, "successful_detections": 0, "failed_detections": 0,
                     "total_plates_found": 0, "avg_processing_sec": 0}
    assert all(type(v) is int for v in stats.values())
    assert db.get_hourly_stats() == [] and db.get_top_plates() == []


@pytest.mark.parametrize("times, average", [
    ([0.123456], 0.1235),
    ([0.03125], 0.0312),
    ([0.00005], 0.0001),
    ([0.1, None, 0.3], 0.2),
    ([0.0], 0),
    ([None], 0),
])
def test_average_processing_time(db, times, average):
    for t in times:
        detection(db, processing_time=t)
    result = db.get_statistics()["avg_processing_sec"]
    assert result == average and type(result) is type(average)


def test_success_and_failure_counts(db):
    detection(db, ["A", "B"])                # successful
    detection(db, [], [])                    # success 1, no plates: failed
    detection(db, ["C", "D", "E"], success=False)  # failed, plates still count
    odd = detection(db, ["F"])
    sql(db, "UPDATE detections SET success = NULL WHERE id = ?", (odd,))  # counts in neither
    stats = db.get_statistics()
    assert list(stats) == ["total_detections", "successful_detections", "failed_detections",
                           "total_plates_found", "avg_processing_sec"]
    assert [stats[k] for k in list(stats)[:4]] == [4, 1, 2, 6]


def test_hourly_stats_groups_recent_hours(db):
    now = datetime.now()
    offsets = {"h-30": -30, "h-23a": -23, "h-23b": -23, "h-1": -1, "h+2": 2}
    plates = {"h-30": ["A"], "h-23a": ["A", "B"], "h-23b": [], "h-1": ["C"], "h+2": ["D"]}
    for name, hours in offsets.items():
        row_id = detection(db, plates[name])
        set_time(db, "detections", row_id, (now + timedelta(hours=hours)).isoformat())
    hour = lambda h: (now + timedelta(hours=h)).strftime("%Y-%m-%dT%H:00:00")  # noqa: E731
    assert db.get_hourly_stats() == [
        {"hour": hour(-23), "count": 2, "plates": 2},
        {"hour": hour(-1), "count": 1, "plates": 1},
        {"hour": hour(2), "count": 1, "plates": 1},
    ]
    assert db.get_hourly_stats(hours=0) == [{"hour": hour(2), "count": 1, "plates": 1}]
    assert len(db.get_hourly_stats(hours=48)) == 4
    with pytest.raises(OverflowError):
        db.get_hourly_stats(hours=10**8)


def test_top_plates_counts_and_ties(db):
    older = detection(db, ["A", "B"])
    newer = detection(db, ["B", "A"])
    detection(db, ["C", "C"])
    no_plates = detection(db, [], [])
    sql(db, "UPDATE detections SET plates = '[\"Z\", \"Z\", \"Z\"]' WHERE id = ?", (no_plates,))
    broken = detection(db, ["Q"])
    sql(db, "UPDATE detections SET plates = 'oops' WHERE id = ?", (broken,))
    for n, row_id in enumerate((older, newer)):
        set_time(db, "detections", row_id, f"2024-05-01T10:0{n}:00")
    assert db.get_top_plates() == [{"plate": "C", "count": 2}, {"plate": "B", "count": 2},
                                   {"plate": "A", "count": 2}]
    assert db.get_top_plates(limit=1) == [{"plate": "C", "count": 2}]
    assert db.get_top_plates(limit=0) == []
    assert db.get_top_plates(limit=-2) == [{"plate": "C", "count": 2}]


def test_top_plates_reads_only_the_newest_500(db):
    rows = [("2024-01-01T00:00:00", 1, '["OLD", "OLD"]')]
    rows += [(f"2024-02-01T00:{i // 60:02d}:{i % 60:02d}", 1, '["NEW"]') for i in range(500)]
    sql(db, "DELETE FROM detections")
    with closing(sqlite3.connect(str(db.db_path))) as conn, conn:
        conn.executemany("INSERT INTO detections (timestamp, num_plates, plates) VALUES (?, ?, ?)",
                         rows)
    assert db.get_top_plates(limit=10) == [{"plate": "NEW", "count": 500}]

"""Watchlist entries, the matching rule, and alerts."""
import pytest

from .dbhelp import detection, new_db, set_time, sql


@pytest.fixture
def db(tmp_path):
    return new_db(tmp_path)


def test_add_watchlist_normalises_plate_and_label(db):
    entry_id = db.add_watchlist("  ab-12 cd \t", "  Night Shift ")
    (entry,) = db.get_watchlist()
    assert list(entry) == ["id", "plate", "label", "note", "created_at"]
    assert (entry["id"], entry["plate"], entry["label"], entry["note"]) == (
        entry_id, "AB-12 CD", "Night Shift", "")
    db.remove_watchlist(entry_id)
    db.add_watchlist("straße ")  # full Unicode upper-casing: ß becomes SS
    assert db.get_watchlist()[0]["plate"] == "STRASSE"


def test_get_watchlist_newest_first_and_removal(db):
    first = db.add_watchlist("AAA1")
    second = db.add_watchlist("BBB2", "b")
    set_time(db, "watchlist", first, "2024-01-02T00:00:00", column="created_at")
    set_time(db, "watchlist", second, "2024-01-01T00:00:00", column="created_at")
    assert [e["id"] for e in db.get_watchlist()] == [first, second]
    assert db.remove_watchlist(first) is True
    assert db.remove_watchlist(first) is False
    assert db.remove_watchlist(12345) is False
    assert db.add_watchlist("CCC3") > second


@pytest.mark.parametrize("call", [
    lambda db: db.add_watchlist(123),
    lambda db: db.add_watchlist("AB1", None),
    lambda db: db.remove_watchlist("1"),
    lambda db: db.check_watchlist(["AB1", 5]),
    lambda db: db.check_watchlist("AB12CD"),
])
def test_watchlist_bad_input(db, call):
    db.add_watchlist("AB12CD")
    with pytest.raises(TypeError):
        call(db)
    assert len(db.get_watchlist()) == 1


@pytest.mark.parametrize("detected, hit", [
    ("AB12CD", True),
    ("ab 12-cd", True),        # case, spaces and hyphens do not count
    ("XAB12CD9", True),        # the entry inside the detected text
    ("B12C", True),            # the detected text inside the entry
    ("AB12CE", False),
    ("AB.12CD", False),        # other punctuation counts
    ("AB\t12CD", False),       # so does other white space
    ("AB–12CD", False),        # and other dashes
    ("", False),               # an empty text matches nothing
    ("-", False),
    ("   ", False),
])
def test_matching_rule(db, detected, hit):
    entry_id = db.add_watchlist("AB12CD", "wanted")
    expected = [{"detected_plate": detected, "watchlist_plate": "AB12CD", "label": "wanted",
                 "watchlist_id": entry_id}] if hit else []
    assert db.check_watchlist([detected]) == expected


def test_entries_that_normalise_to_nothing_match_nothing(db):
    db.add_watchlist("-")
    db.add_watchlist("   ")
    assert db.check_watchlist(["AB12CD", "", "-"]) == []


def test_every_pair_in_input_then_id_order(db):
    e1 = db.add_watchlist("X1")
    e2 = db.add_watchlist("x-12", "again")
    sql(db, "UPDATE watchlist SET plate = 'y2' WHERE id = ?", (db.add_watchlist("Q"),))
    matches = db.check_watchlist(["x1", "Y2", "nothing", "x1"])
    assert [(m["detected_plate"], m["watchlist_id"]) for m in matches] == [
        ("x1", e1), ("x1", e2), ("Y2", e2 + 1), ("x1", e1), ("x1", e2)]
    assert matches[1]["watchlist_plate"] == "X-12" and matches[2]["watchlist_plate"] == "y2"


def test_adding_a_listed_plate_again_updates_its_label(db):
    first = db.add_watchlist("AB-12 cd", "stolen")
    # the same letters, spaces, dashes and case aside
    assert db.put_watchlist("ab12cd", " found ") == (first, True)
    assert db.add_watchlist("AB 12CD", "again") == first
    assert [(e["id"], e["plate"], e["label"]) for e in db.get_watchlist()] == [
        (first, "AB-12 CD", "again")]
    # a plate that only holds the listed one is a plate of its own
    other, listed = db.put_watchlist("AB12CDE", "near")
    assert listed is False and other > first and len(db.get_watchlist()) == 2
    assert [m["watchlist_id"] for m in db.check_watchlist(["AB12CD"])] == [first, other]


@pytest.mark.parametrize("again", ["AB12CD\t", "\nab-12 cd\r\n", "AB12CD\u00a0"])
def test_white_space_around_a_listed_plate_finds_its_entry(db, again):
    first = db.add_watchlist("AB12CD", "stolen")
    assert db.put_watchlist(again, "found") == (first, True)
    assert [(e["id"], e["label"]) for e in db.get_watchlist()] == [(first, "found")]


def test_doubles_of_an_older_database_answer_as_one_and_stay_stored(db):
    old = db.add_watchlist("AB12CD", "stolen")
    # listed twice before adding merged plates
    sql(db, "INSERT INTO watchlist (plate, label, created_at) VALUES ('AB 12-CD', 'stolen car', "
            "'2024-01-01T00:00:00')")
    newest = old + 1
    matches = db.check_watchlist(["AB12CD", "XAB12CD"])
    assert [(m["detected_plate"], m["watchlist_id"], m["label"]) for m in matches] == [
        ("AB12CD", newest, "stolen car"), ("XAB12CD", newest, "stolen car")]
    assert len(db.get_watchlist()) == 2
    # adding the plate once more labels every entry of it
    assert db.put_watchlist("ab12cd", "wanted") == (newest, True)
    assert sorted((e["id"], e["label"]) for e in db.get_watchlist()) == [(old, "wanted"), (newest, "wanted")]


def test_empty_watchlist_and_empty_input(db):
    assert db.check_watchlist(["AB1"]) == []
    db.add_watchlist("AB1")
    assert db.check_watchlist([]) == [] and db.check_watchlist(None) == []


# --------------------------------------------------------------------- alerts

def test_alert_record_count_and_marking(db):
    det = detection(db)
    alert_id = db.add_alert("AB123", "wanted", det, 87)
    (alert,) = db.get_alerts()
    assert alert == {"id": alert_id, "timestamp": alert["timestamp"], "plate": "AB123",
                     "watchlist_label": "wanted", "note": "", "detection_id": det,
                     "confidence": 87.0, "is_read": 0}
    assert isinstance(alert["confidence"], float)
    assert (db.get_alert_count(), db.get_alert_count(unread_only=False)) == (1, 1)
    assert db.mark_alerts_read() == 1
    assert db.mark_alerts_read() == 0
    assert (db.get_alert_count(), db.get_alert_count(False)) == (0, 1)
    assert db.get_alerts()[0]["is_read"] == 1


def test_alert_limits_and_order(db):
    ids = [db.add_alert(f"P{i}", "l", i, 1.0) for i in range(60)]
    for n, alert_id in enumerate(ids):
        set_time(db, "alerts", alert_id, f"2024-05-01T10:{n:02d}:00")
    assert [a["id"] for a in db.get_alerts()] == ids[::-1][:50]
    assert db.get_alerts(limit=0) == []
    assert len(db.get_alerts(limit=-1)) == 60
    assert [a["id"] for a in db.get_alerts(limit=2)] == ids[:-3:-1]


def test_alerts_for_detections_grouped_in_order_of_oldest_alert(db):
    sql(db, "INSERT INTO sqlite_sequence (name, seq) VALUES ('alerts', 9)")
    assert db.add_alert("A", "l", 5, 1.0) == 10
    db.add_alert("B", "l", 3, 1.0)
    db.add_alert("C", "l", 5, 1.0)
    result = db.get_alerts_for_detections([7, 5, 3, 5])
    assert list(result) == [5, 3]
    assert [a["id"] for a in result[5]] == [10, 12] and [a["id"] for a in result[3]] == [11]
    assert db.get_alerts_for_detections(list(range(100_000))) == result


def test_removing_a_watchlist_entry_keeps_its_alerts(db):
    entry = db.add_watchlist("AB1", "l")
    db.add_alert("AB1", "l", detection(db), 50.0)
    db.remove_watchlist(entry)
    assert len(db.get_alerts()) == 1


@pytest.mark.parametrize("args", [
    (5, "l", 1, 1.0), ("AB", None, 1, 1.0), ("AB", "l", "1", 1.0), ("AB", "l", 1.5, 1.0),
    ("AB", "l", 1, "high"),
])
def test_add_alert_bad_input(db, args):
    with pytest.raises(TypeError):
        db.add_alert(*args)
    assert db.get_alert_count(False) == 0


@pytest.mark.parametrize("call", [
    lambda db: db.get_alerts("5"),
    lambda db: db.get_alerts_for_detections([1, "2"]),
    lambda db: db.get_alerts_for_detections(3),
])
def test_alert_reads_bad_input(db, call):
    with pytest.raises(TypeError):
        call(db)


def test_add_alert_accepts_missing_detection_and_confidence(db):
    db.add_alert("AB", "l", None, None)
    alert = db.get_alerts()[0]
    assert (alert["detection_id"], alert["confidence"]) == (None, None)

"""get_history_page walks the whole history in get_history's order; matching
against given watchlist entries reads no table."""
import pytest

from .dbhelp import detection, new_db, set_time, sql


@pytest.fixture
def db(tmp_path):
    """Seven rows; rows 2, 3 and 5 share one time stamp."""
    db = new_db(tmp_path)
    stamps = ["2024-01-01T00:00:01", "2024-01-01T00:00:05", "2024-01-01T00:00:05",
              "2024-01-01T00:00:03", "2024-01-01T00:00:05", "2024-01-01T00:00:09", ""]
    for i, stamp in enumerate(stamps, 1):
        assert detection(db, [f"P{i}"]) == i
        set_time(db, "detections", i, stamp)
    return db


def walk(db, size):
    pages, after = [], {}
    while True:
        page = db.get_history_page(size, **after)
        if not page:
            return pages
        pages.append([r["id"] for r in page])
        after = {"after_timestamp": page[-1]["timestamp"], "after_id": page[-1]["id"]}


@pytest.mark.parametrize("size", [1, 2, 3, 100])
def test_pages_follow_the_history_order(db, size):
    pages = walk(db, size)
    assert all(len(p) == size for p in pages[:-1])
    assert sum(pages, []) == [6, 2, 3, 5, 4, 1, 7]
    assert sum(pages, []) == [r["id"] for r in db.get_history(limit=100)]


def test_a_page_is_whole_records(db):
    assert db.get_history_page(1) == db.get_history(limit=1)


def test_writes_between_pages_shift_nothing(db):
    first = db.get_history_page(2)
    detection(db, ["NEW"])
    sql(db, "DELETE FROM detections WHERE id = 5")
    rest = db.get_history_page(10, after_timestamp=first[-1]["timestamp"],
                               after_id=first[-1]["id"])
    assert [r["id"] for r in rest] == [3, 4, 1, 7]


@pytest.mark.parametrize("kw", [{"after_timestamp": "x"}, {"after_id": 3}])
def test_both_bounds_or_none(db, kw):
    with pytest.raises(ValueError, match="go together"):
        db.get_history_page(2, **kw)


def test_matching_against_given_entries(tmp_path):
    db = new_db(tmp_path)
    db.add_watchlist("AB123", "table")
    given = [{"id": 9, "plate": "XY 9", "label": "given"}, {"id": 4, "plate": "ab123", "label": "two"}]
    assert db.check_watchlist(["xy-9", "AB123"], watchlist=given) == [
        {"detected_plate": "xy-9", "watchlist_plate": "XY 9", "label": "given", "watchlist_id": 9},
        {"detected_plate": "AB123", "watchlist_plate": "ab123", "label": "two", "watchlist_id": 4}]
    assert db.check_watchlist(["AB123"], watchlist=[]) == []
    assert [m["label"] for m in db.check_watchlist(["AB123"])] == ["table"]

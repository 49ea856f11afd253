"""search_plates: bound parameters, literal wildcards, filters before paging."""
import pytest

from .dbhelp import detection, new_db, set_time, sql

MMC_FULL = {
    "meta": {"mmc_model_sec": 0.1, "mmc_request_id": "r1"},
    "per_plate": [{"mmc_make": "Kia", "mmc_model": "Rio", "mmc_color": "white",
                   "mmc_type": "sedan", "mmc_plate_nation": "KOR",
                   "mmc_vehicle_side": "rear"}],
}


@pytest.fixture
def rows(tmp_path):
    """Five rows, oldest first; returns (db, {name: id})."""
    db = new_db(tmp_path)
    ids = {
        "kia": detection(db, ["AB123"], [40, 60]),
        "wild": detection(db, ["XY_9%Z"], [40, 45]),
        "empty": detection(db, [], []),
        "hangul": detection(db, ["서울12가"], [95]),
        "plain": detection(db, ["AB1239"], [99]),
    }
    db.update_mmc_data(ids["kia"], MMC_FULL)
    db.update_mmc_data(ids["hangul"], {"per_plate": [{"mmc_make": "Hyundai",
                                                      "mmc_color": "black"}]})
    for n, row_id in enumerate(ids.values()):
        set_time(db, "detections", row_id, f"2024-05-0{n + 1}T12:00:00")
    return db, ids


@pytest.mark.parametrize("kw, expected", [
    ({}, ["plain", "hangul", "empty", "wild", "kia"]),
    ({"query": "ab"}, ["plain", "kia"]),
    ({"query": "AB123"}, ["plain", "kia"]),
    ({"query": "%"}, ["wild"]),
    ({"query": "_"}, ["wild"]),
    ({"query": "9%Z"}, ["wild"]),
    ({"query": "Y_9"}, ["wild"]),
    ({"query": "B_2"}, []),
    ({"query": "A%3"}, []),
    ({"query": "\\"}, []),
    ({"query": "\\u"}, []),
    ({"query": '"'}, []),
    ({"query": '"AB'}, []),
    ({"query": "'; DROP TABLE detections; --"}, []),
    ({"query": "서울"}, ["hangul"]),
    ({"query": "12가"}, ["hangul"]),
    ({"query": None}, ["plain", "hangul", "empty", "wild", "kia"]),
    ({"min_confidence": 50}, ["plain", "hangul", "kia"]),
    ({"min_confidence": 60}, ["plain", "hangul", "kia"]),
    ({"min_confidence": 60.5}, ["plain", "hangul"]),
    ({"min_confidence": 0}, ["plain", "hangul", "empty", "wild", "kia"]),
    ({"min_confidence": -3}, ["plain", "hangul", "empty", "wild", "kia"]),
    ({"mmc_make": "kia"}, ["kia"]),
    ({"mmc_make": "hyundai"}, ["hangul"]),
    ({"mmc_model": "rio"}, ["kia"]),
    ({"mmc_model": "0.1"}, []),  # "mmc_model_sec" is another key
    ({"mmc_color": "WHITE"}, ["kia"]),
    ({"mmc_type": "sedan"}, ["kia"]),
    ({"mmc_nation": "kor"}, ["kia"]),
    ({"mmc_side": "rear"}, ["kia"]),
    ({"mmc_make": "kia", "mmc_color": "white"}, ["kia"]),
    ({"mmc_make": "kia", "mmc_color": "black"}, []),
    ({"mmc_make": "%"}, []),
    ({"mmc_make": "_ia"}, []),
    ({"date_from": "2024-05-02", "date_to": "2024-05-04T12:00:00"}, ["hangul", "empty", "wild"]),
    ({"date_to": "2024-05-03"}, ["wild", "kia"]),
    ({"query": "b1", "min_confidence": 50, "mmc_make": "k"}, ["kia"]),
    ({"limit": 2, "offset": 1}, ["hangul", "empty"]),
])
def test_search_cases(rows, kw, expected):
    db, ids = rows
    assert [r["id"] for r in db.search_plates(**kw)] == [ids[n] for n in expected]


def test_no_filter_gives_the_history_page(rows):
    db, _ = rows
    assert db.search_plates(limit=3, offset=1) == db.get_history(limit=3, offset=1)


def test_rows_without_vehicle_attributes_meet_other_filters_only(rows):
    db, ids = rows
    assert ids["plain"] in [r["id"] for r in db.search_plates(query="AB1239")]
    assert ids["plain"] not in [r["id"] for r in db.search_plates(mmc_color="e")]


def test_confidence_filter_comes_before_paging(tmp_path):
    db = new_db(tmp_path)
    high = []
    for i in range(30):
        row_id = detection(db, [f"P{i:02d}"], [90 if i % 2 else 10])
        set_time(db, "detections", row_id, f"2024-06-01T10:{i:02d}:00")
        if i % 2:
            high.append(row_id)
    pages = [db.search_plates(min_confidence=50, limit=4, offset=o) for o in range(0, 20, 4)]
    assert [len(p) for p in pages] == [4, 4, 4, 3, 0]
    seen = [r["id"] for p in pages for r in p]
    assert seen == sorted(high, reverse=True)


@pytest.mark.parametrize("stored, kept", [
    ("[NaN, 80]", True),
    ("[NaN]", False),
    ("[Infinity]", True),
    ("[-Infinity, 49.99]", False),
    ("[1e-05, 50]", True),
    ("[5e1]", True),
    ("[]", False),
    ("not json", False),
    ('["90"]', False),
    ("[[90]]", False),
    ("90", False),
    (None, False),
])
def test_confidence_filter_on_stored_text(tmp_path, stored, kept):
    db = new_db(tmp_path)
    row_id = detection(db, ["AB1"], [1.0])
    sql(db, "UPDATE detections SET confidences = ? WHERE id = ?", (stored, row_id))
    assert [r["id"] for r in db.search_plates(min_confidence=50)] == ([row_id] if kept else [])


@pytest.mark.parametrize("kw, error", [
    ({"min_confidence": "50"}, TypeError),
    ({"min_confidence": None}, TypeError),
    ({"query": 5}, TypeError),
    ({"mmc_make": ["kia"]}, TypeError),
    ({"date_from": 1}, TypeError),
    ({"limit": "10"}, TypeError),
    ({"offset": None}, TypeError),
])
def test_search_refuses_bad_arguments(rows, kw, error):
    db, _ = rows
    with pytest.raises(error):
        db.search_plates(**kw)


@pytest.mark.parametrize("query", ['A"B', 'B\\C', 'A"B\\C', "é"])
def test_quotes_backslashes_and_accents_are_plate_text(tmp_path, query):
    db = new_db(tmp_path)
    row_id = detection(db, ['A"B\\Cé'])
    detection(db, ["AB", "BC"])
    assert [r["id"] for r in db.search_plates(query=query)] == [row_id]

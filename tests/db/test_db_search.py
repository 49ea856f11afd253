"""search_plates: plate texts not their JSON, literal wildcards, one plate's
attributes, whole days, filters before paging."""
import pytest

from .dbhelp import detection, new_db, set_time, sql

MMC_FULL = {
    "meta": {"mmc_model_sec": 0.1, "mmc_request_id": "r1"},
    "per_plate": [{"mmc_make": "Kia", "mmc_model": "Rio", "mmc_color": "white",
                   "mmc_type": "sedan", "mmc_plate_nation": "KOR",
                   "mmc_vehicle_side": "rear"}],
}


# Two plates, each with its own vehicle.
MMC_PAIR = {
    "meta": {"mmc_model_sec": 0.2},
    "per_plate": [{"mmc_make": "Kia", "mmc_color": "black", "mmc_make_conf": 0.9},
                  {"mmc_make": "Hyundai", "mmc_color": "white", "mmc_make_conf": 0.8}],
}


@pytest.fixture
def rows(tmp_path):
    """Six rows, oldest first; returns (db, {name: id})."""
    db = new_db(tmp_path)
    ids = {
        "kia": detection(db, ["AB123"], [40, 60]),
        "wild": detection(db, ["XY_9%Z"], [40, 45]),
        "empty": detection(db, [], []),
        "hangul": detection(db, ["서울12가"], [95]),
        "plain": detection(db, ["AB1239"], [99]),
        "pair": detection(db, ["KL1", "MN2"], [30, 35]),
    }
    db.update_mmc_data(ids["kia"], MMC_FULL)
    db.update_mmc_data(ids["hangul"], {"per_plate": [{"mmc_make": "Hyundai",
                                                      "mmc_color": "black"}]})
    db.update_mmc_data(ids["pair"], MMC_PAIR)
    for n, row_id in enumerate(ids.values()):
        set_time(db, "detections", row_id, f"2024-05-0{n + 1}T12:00:00")
    return db, ids


ALL = ["pair", "plain", "hangul", "empty", "wild", "kia"]


@pytest.mark.parametrize("kw, expected", [
    ({}, ALL),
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
    # The JSON around the plate texts is not searched.
    ({"query": "["}, []),
    ({"query": "]"}, []),
    ({"query": '", "'}, []),
    ({"query": ", "}, []),
    ({"query": "1, M"}, []),
    ({"query": "u"}, []),
    ({"query": "uac00"}, []),
    ({"query": "\\uac00"}, []),
    ({"query": "MN2"}, ["pair"]),
    ({"query": None}, ALL),
    ({"min_confidence": 50}, ["plain", "hangul", "kia"]),
    ({"min_confidence": 60}, ["plain", "hangul", "kia"]),
    ({"min_confidence": 60.5}, ["plain", "hangul"]),
    ({"min_confidence": 0}, ALL),
    ({"min_confidence": -3}, ALL),
    ({"mmc_make": "kia"}, ["pair", "kia"]),
    ({"mmc_make": "hyundai"}, ["pair", "hangul"]),
    ({"mmc_model": "rio"}, ["kia"]),
    ({"mmc_model": "0.1"}, []),  # "mmc_model_sec" is another key
    ({"mmc_color": "WHITE"}, ["pair", "kia"]),
    ({"mmc_type": "sedan"}, ["kia"]),
    ({"mmc_nation": "kor"}, ["kia"]),
    ({"mmc_side": "rear"}, ["kia"]),
    ({"mmc_make": "kia", "mmc_color": "white"}, ["kia"]),
    ({"mmc_make": "kia", "mmc_color": "black"}, ["pair"]),
    ({"mmc_make": "hyundai", "mmc_color": "white"}, ["pair"]),
    ({"mmc_make": "hyundai", "mmc_color": "silver"}, []),
    # A value is sought in its own key's value only.
    ({"mmc_make": "white"}, []),
    ({"mmc_make": "rear"}, []),
    ({"mmc_make": "0.9"}, []),
    ({"mmc_make": "%"}, []),
    ({"mmc_make": "_ia"}, []),
    ({"date_from": "2024-05-02", "date_to": "2024-05-04T12:00:00"}, ["hangul", "empty", "wild"]),
    ({"date_to": "2024-05-03"}, ["empty", "wild", "kia"]),
    ({"date_from": "2024-05-03", "date_to": "2024-05-03"}, ["empty"]),
    ({"query": "b1", "min_confidence": 50, "mmc_make": "k"}, ["kia"]),
    ({"query": "l1", "mmc_make": "kia"}, ["pair"]),
    ({"limit": 2, "offset": 2}, ["hangul", "empty"]),
])
def test_search_cases(rows, kw, expected):
    db, ids = rows
    assert [r["id"] for r in db.search_plates(**kw)] == [ids[n] for n in expected]


@pytest.mark.parametrize("date_to, kept", [
    ("2024-12-31", ["2024-12-31T23:59:59.999999", "2024-12-31T00:00:00", "2024-02-29T12:00:00"]),
    ("2024-02-29", ["2024-02-29T12:00:00"]),
    ("2024-02-28", []),
    ("2024-12-31T00:00:00", ["2024-12-31T00:00:00", "2024-02-29T12:00:00"]),  # exact bound
    ("2024-02-30", ["2024-02-29T12:00:00"]),  # no such day: compared as text
])
def test_a_bare_end_date_takes_in_its_whole_day(tmp_path, date_to, kept):
    db = new_db(tmp_path)
    for stamp in ["2024-02-29T12:00:00", "2024-12-31T00:00:00", "2024-12-31T23:59:59.999999",
                  "2025-01-01T00:00:00"]:
        set_time(db, "detections", detection(db), stamp)
    assert [r["timestamp"] for r in db.search_plates(date_to=date_to)] == kept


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

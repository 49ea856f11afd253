"""Recording detections and reading the history back."""
import re
from datetime import datetime
from pathlib import Path

import pytest

from .dbhelp import detection, new_db, set_time, sql

TIMESTAMP = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?$")


@pytest.fixture
def db(tmp_path):
    return new_db(tmp_path)


def test_add_detection_stores_every_column(db):
    before = datetime.now().isoformat()
    row_id = db.add_detection(
        ["AB123", "서울12가"], [87.5, 40], [[0.1, 0.2, 0.3, 0.4], [1, 2, 3, 4]],
        1, 0.25, 0.5, image_path="img/1.jpg", thumbnail_path=Path("th/1.jpg"),
        success=False, detection_confidences=[0.9, 0.75])
    (row,) = sql(db, "SELECT * FROM detections")
    assert row[0] == row_id
    assert TIMESTAMP.match(row[1]) and before <= row[1] <= datetime.now().isoformat()
    assert row[2:] == (2, '["AB123", "\\uc11c\\uc6b812\\uac00"]', "[87.5, 40]",
                       "[[0.1, 0.2, 0.3, 0.4], [1, 2, 3, 4]]", 1.0, 0.25, 0.5, "img/1.jpg",
                       "th/1.jpg", 0, None, "[0.9, 0.75]")
    record = db.get_detection(row_id)
    assert list(record) == ["id", "timestamp", "num_plates", "plates", "confidences", "bboxes",
                            "processing_time", "detector_time", "ocr_time", "image_path",
                            "thumbnail_path", "success", "mmc_data", "detection_confidences"]
    assert record["plates"] == ["AB123", "서울12가"]
    assert record["processing_time"] == 1.0 and isinstance(record["processing_time"], float)
    assert record["detection_confidences"] == [0.9, 0.75]


@pytest.mark.parametrize("kw, column, value", [
    ({}, "detection_confidences", None),
    ({"detection_confidences": []}, "detection_confidences", None),
    ({"success": True}, "success", 1),
    ({"success": 0}, "success", 0),
    ({"image_path": None}, "image_path", None),
])
def test_add_detection_optional_values(db, kw, column, value):
    row_id = detection(db, **kw)
    assert sql(db, f"SELECT {column} FROM detections WHERE id = ?", (row_id,)) == [(value,)]


def test_empty_plates_and_ids_that_grow_and_are_never_reused(db):
    first = detection(db, [])
    assert sql(db, "SELECT num_plates, plates FROM detections") == [(0, "[]")]
    second = detection(db)
    assert second > first
    assert db.delete_detection(second)
    assert detection(db) > second


@pytest.mark.parametrize("args, message", [
    ((["AB1", 5], [1.0, 1.0], [[1, 2, 3, 4]] * 2), "plates must hold text"),
    (("AB1", [1.0], [[1, 2, 3, 4]]), "plates must be a list of text"),
    ((None, [1.0], [[1, 2, 3, 4]]), "plates must be a list of text"),
    ((["AB1"], ["90"], [[1, 2, 3, 4]]), "confidences must hold numbers"),
    ((["AB1"], [True], [[1, 2, 3, 4]]), "confidences must hold numbers"),
    ((["AB1"], [1.0], [[1, "2", 3, 4]]), "each box of bboxes must hold numbers"),
    ((["AB1"], [1.0], "1,2,3,4"), "bboxes must be a list"),
])
def test_add_detection_refuses_bad_lists(db, args, message):
    with pytest.raises(TypeError, match=message):
        db.add_detection(*args, 0.1, 0.1, 0.1)
    assert sql(db, "SELECT COUNT(*) FROM detections") == [(0,)]


@pytest.mark.parametrize("kw, message", [
    ({"processing_time": "0.5"}, "processing_time must be a number"),
    ({"ocr_time": [1]}, "ocr_time must be a number"),
    ({"image_path": 5}, "image_path must be text or None"),
    ({"detection_confidences": ["x"]}, "detection_confidences must hold numbers"),
    ({"detection_confidences": 0.5}, "detection_confidences must be a list"),
])
def test_add_detection_refuses_text_where_numbers_belong(db, kw, message):
    with pytest.raises(TypeError, match=message):
        detection(db, **kw)
    assert sql(db, "SELECT COUNT(*) FROM detections") == [(0,)]


def test_values_json_cannot_write_leave_no_row(db):
    with pytest.raises(TypeError):
        db.update_mmc_data(detection(db), {"when": datetime.now()})
    assert db.get_history()[0]["mmc_data"] is None


def test_updates_of_paths_and_vehicle_attributes(db):
    row_id = detection(db)
    db.update_image_paths(row_id, "images/a.jpg", "thumbs/a.jpg")
    mmc = {"meta": {"mmc_model_sec": 0.1}, "per_plate": [{"mmc_make": "Kia"}]}
    db.update_mmc_data(row_id, mmc)
    record = db.get_detection(row_id)
    assert (record["image_path"], record["thumbnail_path"]) == ("images/a.jpg", "thumbs/a.jpg")
    assert record["mmc_data"] == mmc
    db.update_mmc_data(row_id, None)
    assert sql(db, "SELECT mmc_data FROM detections") == [("null",)]
    assert db.get_detection(row_id)["mmc_data"] is None
    # Unknown ids change nothing and raise nothing.
    db.update_image_paths(999, "x", "y")
    db.update_mmc_data(999, {})
    assert sql(db, "SELECT COUNT(*) FROM detections") == [(1,)]


@pytest.mark.parametrize("call", [
    lambda db: db.get_detection("1"),
    lambda db: db.get_detection(1.0),
    lambda db: db.update_image_paths("1", "a", "b"),
    lambda db: db.update_mmc_data(None, {}),
    lambda db: db.get_history(limit="10"),
    lambda db: db.get_history(offset=1.5),
    lambda db: db.get_history(date_from=20240501),
])
def test_bad_ids_and_bounds_are_type_errors(db, call):
    detection(db)
    with pytest.raises(TypeError):
        call(db)


@pytest.fixture
def three(db):
    ids = [detection(db, [f"P{i}"]) for i in range(3)]
    for row_id, minute in zip(ids, ("00", "01", "02")):
        set_time(db, "detections", row_id, f"2024-05-01T10:{minute}:00.500000")
    return ids


@pytest.mark.parametrize("kw, expected", [
    ({}, [2, 1, 0]),
    ({"limit": 2}, [2, 1]),
    ({"limit": 2, "offset": 2}, [0]),
    ({"limit": 0}, []),
    ({"offset": 3}, []),
    ({"limit": -1, "offset": 1}, [1, 0]),
    ({"offset": -5}, [2, 1, 0]),
    ({"date_from": "", "date_to": None}, [2, 1, 0]),
    ({"date_from": "2024-05-01T10:01:00.500000"}, [2, 1]),
    ({"date_to": "2024-05-01T10:01:00.500000"}, [1, 0]),
    ({"date_to": "2024-05-01"}, []),
    ({"date_from": "2024-05-01"}, [2, 1, 0]),
    ({"date_from": "2024-05-01T10:01", "date_to": "2024-05-01T10:02"}, [1]),
])
def test_get_history_pages_and_bounds(db, three, kw, expected):
    assert [r["id"] for r in db.get_history(**kw)] == [three[i] for i in expected]


def test_get_history_orders_by_timestamp_text_not_id(db, three):
    set_time(db, "detections", three[0], "2024-05-01T11:00:00")
    assert [r["id"] for r in db.get_history()] == [three[0], three[2], three[1]]


def test_empty_history_and_missing_rows(db):
    assert db.get_history() == []
    assert db.get_detection(1) is None

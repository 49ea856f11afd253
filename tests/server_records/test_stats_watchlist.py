"""GET /api/stats and /api/stats/chart on a known history; the watchlist and
alert routes; answers without a database."""
import time
from datetime import datetime, timedelta

import pytest

from orvane_anpr import orvane_anpr_server_app as app_mod
from tests.support.samples import expected


def ago(hours):
    return (datetime.now() - timedelta(hours=hours)).isoformat()


@pytest.fixture
def known(records, monkeypatch):
    """Three rows: two found plates, one found none; 7 recognitions served.
    Returns the clock hours of the rows 30 and 1 hours ago."""
    old, recent = ago(30), ago(1)
    records.add(["AA1", "BB2"], processing=0.2, when=old)
    records.add(["BB2"], processing=0.1, when=recent)
    records.add([], processing=0.3, when=recent)
    monkeypatch.setattr(app_mod.state, "request_count", 7)
    return {30: old[:13] + ":00:00", 1: recent[:13] + ":00:00"}


def test_stats(records, known):
    before = time.time()
    stats = records.get("/api/stats")
    uptime = stats.pop("uptime")
    assert stats == {"total_detections": 3, "successful_detections": 2, "failed_detections": 1,
                     "total_plates_found": 3, "avg_processing_sec": 0.2, "requests_served": 7}
    assert before - app_mod.state.start_time - 1 <= uptime <= time.time() - app_mod.state.start_time + 1
    assert round(uptime, 2) == uptime


def test_stats_of_an_empty_history(records):
    stats = records.get("/api/stats")
    assert [stats[k] for k in ("total_detections", "successful_detections", "failed_detections",
                               "total_plates_found", "avg_processing_sec")] == [0] * 5
    assert records.get("/api/stats/chart") == {"hourly": [], "top_plates": [], "success_rate": 0}


@pytest.mark.parametrize("period, hours", [
    (None, [1]), (48, [30, 1]), (0, []), (-3, []), (10 ** 12, [30, 1]), (-(10 ** 12), []),
])
def test_chart(records, known, period, hours):
    chart = records.get("/api/stats/chart", **({} if period is None else {"period": period}))
    counts = {30: 1, 1: 2}
    assert chart["hourly"] == [{"hour": known[h], "count": counts[h], "plates": 2 if h == 30 else 1}
                               for h in hours]
    assert chart["top_plates"] == [{"plate": "BB2", "count": 2}, {"plate": "AA1", "count": 1}]
    assert chart["success_rate"] == 66.7


def test_top_plates_keep_first_met_order_and_stop_at_five(records):
    for plates in (["C", "D"], ["E"], ["F"], ["G", "H"], ["D"], ["C"]):
        records.add(plates)
    top = records.get("/api/stats/chart")["top_plates"]
    assert top == [{"plate": "C", "count": 2}, {"plate": "D", "count": 2},
                   {"plate": "G", "count": 1}, {"plate": "H", "count": 1},
                   {"plate": "F", "count": 1}]


def test_top_plates_leave_out_plates_found_but_not_read(records):
    # the empty reading is the most frequent, yet five read plates are listed
    for plates in (["", "C"], [""], ["", "D"], ["E"], ["F"], ["G"], ["C"], ["H"]):
        records.add(plates)
    top = records.get("/api/stats/chart")["top_plates"]
    assert top == [{"plate": "C", "count": 2}, {"plate": "H", "count": 1},
                   {"plate": "G", "count": 1}, {"plate": "F", "count": 1},
                   {"plate": "E", "count": 1}]


def test_chart_period_must_be_an_integer(records):
    assert records.client.get("/api/stats/chart?period=abc").status_code == 422


def test_watchlist_add_list_remove(records, log_since):
    r = records.client.post("/api/watchlist", json={"plate": "  ab 123 ", "label": " stolen "})
    first = r.json()
    assert (r.status_code, first) == (200, {"id": first["id"], "plate": "AB 123", "label": " stolen ",
                                            "updated": False})
    # the plate again, written otherwise: the entry takes the new label, no double
    again = records.client.post("/api/watchlist", json={"plate": "ab-123", "label": "found"}).json()
    assert again == {"id": first["id"], "plate": "AB-123", "label": "found", "updated": True}
    second = records.client.post("/api/watchlist", json={"plate": "cd 4"}).json()
    assert second["id"] != first["id"] and second["label"] == "" and second["updated"] is False
    listed = records.get("/api/watchlist")
    assert [(e["id"], e["plate"], e["label"]) for e in listed] == [
        (second["id"], "CD 4", ""), (first["id"], "AB 123", "found")]
    assert list(listed[0]) == ["id", "plate", "label", "note", "created_at"]
    removed = records.client.delete(f"/api/watchlist/{first['id']}")
    assert (removed.status_code, removed.json()) == (200, {"deleted": True})
    again = records.client.delete(f"/api/watchlist/{first['id']}")
    assert (again.status_code, again.json()) == (404, {"detail": "Watchlist entry not found"})
    assert log_since() == [("info", "Watchlist: added '  ab 123 ' [ stolen ]"),
                           ("info", "Watchlist: updated 'ab-123' [found]"),
                           ("info", "Watchlist: added 'cd 4' []"),
                           ("info", f"Watchlist: removed entry #{first['id']}")]


def test_watchlist_takes_plates_and_labels_up_to_their_limits(records):
    r = records.client.post("/api/watchlist", json={"plate": " " + "a" * 32 + " ", "label": "x" * 200})
    assert r.status_code == 200 and r.json()["plate"] == "A" * 32
    assert [(e["plate"], e["label"]) for e in records.get("/api/watchlist")] == [("A" * 32, "x" * 200)]


@pytest.mark.parametrize("method, path, body, status, detail", [
    ("POST", "/api/watchlist", {"plate": "   ", "label": "x"}, 400, "Plate text is required"),
    ("POST", "/api/watchlist", {"label": "x"}, 422, None),
    ("POST", "/api/watchlist", {"plate": 5}, 422, None),
    ("POST", "/api/watchlist", {"plate": "A" * 33}, 400,
     "Plate text longer than 32 characters is not accepted"),
    ("POST", "/api/watchlist", {"plate": "AB1", "label": "x" * 201}, 400,
     "Label longer than 200 characters is not accepted"),
    ("POST", "/api/watchlist", {"plate": "AB1", "label": "x" * (2 * 1024 * 1024)}, 413,
     "A request body larger than 1 MB (1048576 bytes) is not accepted"),
    ("DELETE", "/api/watchlist/abc", None, 422, None),
    ("DELETE", "/api/watchlist/99999999999999999999999", None, 404, "Watchlist entry not found"),
])
def test_watchlist_refusals(records, log_since, method, path, body, status, detail):
    r = records.client.request(method, path, json=body)
    assert r.status_code == status
    if detail:
        assert r.json() == {"detail": detail}
    assert records.get("/api/watchlist") == [] and log_since() == []


def test_alerts_of_the_recognition_road(records, road):
    # the sample's North American plate, entered in lower case
    plate = next(p["text"] for p in expected()["street_720p.jpg"] if p["region"] == "na")
    records.client.post("/api/watchlist", json={"plate": plate.lower(), "label": "watched"})
    row = road("street_720p.jpg", region="na")
    assert records.get("/api/alerts/count") == {"count": 1}
    alerts = records.get("/api/alerts")
    assert [(a["plate"], a["watchlist_label"], a["detection_id"], a["is_read"]) for a in alerts] == [
        (plate, "watched", row, 0)]
    assert "mmc_make" not in alerts[0]
    assert records.client.post("/api/alerts/read").json() == {"marked": 1}
    assert records.get("/api/alerts/count") == {"count": 0}
    assert records.client.post("/api/alerts/read").json() == {"marked": 0}
    assert records.get("/api/alerts")[0]["is_read"] == 1


def test_alerts_carry_the_vehicle_of_their_plate(records):
    row = records.add(["KL1", "MN2", "OP3"],
                      mmc=[{"mmc_make": "Kia", "mmc_model": "Rio", "mmc_color": "red"},
                           {"mmc_make": "Audi", "mmc_color": "blue"},
                           {"mmc_make": "", "mmc_color": "green", "mmc_model": "X"}])
    bare = records.add(["QR4"])
    db = records.db
    for plate, det in [("MN2", row), ("ZZ9", row), ("OP3", row), ("QR4", bare), ("KL1", None),
                       ("KL1", 999)]:
        db.add_alert(plate, "w", det, 90)
    alerts = records.get("/api/alerts")
    stored = db.get_alerts()
    assert [list(a) for a in alerts][5] == list(stored[5]) + ["mmc_color", "mmc_make", "mmc_model"]
    extra = [{k: a[k] for k in ("mmc_color", "mmc_make", "mmc_model") if k in a} for a in alerts]
    by_plate = dict(zip([(a["plate"], a["detection_id"]) for a in alerts], extra))
    assert by_plate == {
        ("MN2", row): {"mmc_color": "blue", "mmc_make": "Audi", "mmc_model": ""},
        ("ZZ9", row): {"mmc_color": "red", "mmc_make": "Kia", "mmc_model": "Rio"},
        ("OP3", row): {}, ("QR4", bare): {}, ("KL1", None): {}, ("KL1", 999): {}}


@pytest.mark.parametrize("limit, count", [(None, 50), (0, 1), (-4, 1), (1000, 500), (10 ** 30, 500)])
def test_alert_list_limit(records, limit, count):
    records.sql("INSERT INTO alerts (timestamp, plate, detection_id) "
                "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 510) "
                "SELECT printf('2024-01-01T00:00:%06d', i), 'P', NULL FROM k")
    assert len(records.get("/api/alerts", **({} if limit is None else {"limit": limit}))) == count


@pytest.mark.parametrize("method, path, body, answer", [
    ("GET", "/api/stats", None, (200, {"error": "Database not initialized"})),
    ("GET", "/api/stats/chart?period=5", None, (200, {"hourly": [], "top_plates": [], "success_rate": 0})),
    ("GET", "/api/watchlist", None, (200, [])),
    ("POST", "/api/watchlist", {"plate": " "}, (503, {"detail": "Database not initialized"})),
    ("DELETE", "/api/watchlist/1", None, (503, {"detail": "Database not initialized"})),
    ("GET", "/api/alerts", None, (200, [])),
    ("GET", "/api/alerts/count", None, (200, {"count": 0})),
    ("POST", "/api/alerts/read", None, (200, {"marked": 0})),
])
def test_without_database(records, no_db, method, path, body, answer):
    r = records.client.request(method, path, json=body)
    assert (r.status_code, r.json()) == answer

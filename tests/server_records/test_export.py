"""GET /api/history/export/{fmt} through a real Uvicorn: CSV bytes, JSON rows,
limits, the walk in pages and the watchlist read once."""
import json
import sqlite3

import httpx
import pytest

from orvane_anpr import orvane_anpr_server_app as app_mod

HEADER = ("detection_id,timestamp,plate,confidence,bbox,processing_sec,detector_sec,ocr_sec,"
          "mmc_make,mmc_model,mmc_color,mmc_type,mmc_plate_nation,mmc_vehicle_side,"
          "watchlist_label\r\n")
KEYS = HEADER.strip().split(",")


def export(live, fmt, **params):
    return httpx.get(f"{live.url}/api/history/export/{fmt}", params=params, timeout=60)


@pytest.fixture
def known(records):
    """Three records, oldest first, with text a spreadsheet would run."""
    r1 = records.add(["=1+2", "AB,1"], [12.5, 90], boxes=[[10, 20, 110, 60], [-1, 2.5, 3, 4]],
                     mmc=[{"mmc_make": "@Kia", "mmc_model": 'Rio "X"', "mmc_color": "-red",
                           "mmc_type": "\tvan", "mmc_plate_nation": "\rKOR",
                           "mmc_vehicle_side": "+rear"}],
                     processing=0.12345, when="2024-05-01T10:00:00")
    r2 = records.add([], [], when="2024-05-02T10:00:00")
    r3 = records.add(["XY-9"], [88], when="2024-05-03T10:00:00")
    records.db.add_watchlist("xy9", '=HYPERLINK("x")')
    records.db.add_watchlist("Y 9", "second")  # a second listed plate that XY-9 holds
    return r1, r2, r3


def test_csv_bytes(live, known):
    r1, r2, r3 = known
    r = export(live, "csv")
    assert r.status_code == 200
    assert r.headers["content-type"] == "text/csv; charset=utf-8"
    assert r.headers["content-disposition"] == "attachment; filename=anpr_history.csv"
    assert r.text == (
        HEADER
        + f"{r3},2024-05-03T10:00:00,XY-9,88,10|20|110|60,0.1,0.05,0.05,,,,,,,"
          "\"'=HYPERLINK(\"\"x\"\")\"\r\n"
        + f"{r2},2024-05-02T10:00:00,,0,,0.1,0.05,0.05,,,,,,,\r\n"
        + f"{r1},2024-05-01T10:00:00,'=1+2,12.5,10|20|110|60,0.123,0.05,0.05,'@Kia,"
          "\"Rio \"\"X\"\"\",'-red,'\tvan,\"'\rKOR\",'+rear,\r\n"
        + f"{r1},2024-05-01T10:00:00,\"AB,1\",90,'-1|2.5|3|4,0.123,0.05,0.05,,,,,,,\r\n")


@pytest.mark.parametrize("fmt", ["json", "CSV", "xml"])
def test_json_rows(live, known, fmt):
    r1, r2, r3 = known
    r = export(live, fmt)
    assert r.status_code == 200 and r.headers["content-type"] == "application/json"
    rows = r.json()
    assert all(list(row) == KEYS for row in rows)
    assert [row["detection_id"] for row in rows] == [r3, r2, r1, r1]
    assert rows[0]["watchlist_label"] == '=HYPERLINK("x")'
    assert rows[2] == {
        "detection_id": r1, "timestamp": "2024-05-01T10:00:00", "plate": "=1+2",
        "confidence": 12.5, "bbox": [10, 20, 110, 60], "processing_sec": 0.123,
        "detector_sec": 0.05, "ocr_sec": 0.05, "mmc_make": "@Kia", "mmc_model": 'Rio "X"',
        "mmc_color": "-red", "mmc_type": "\tvan", "mmc_plate_nation": "\rKOR",
        "mmc_vehicle_side": "+rear", "watchlist_label": ""}
    assert rows[3]["bbox"] == [-1, 2.5, 3, 4] and rows[3]["mmc_make"] == ""
    assert rows[1]["plate"] == "" and rows[1]["bbox"] == [] and rows[1]["confidence"] == 0


@pytest.mark.parametrize("fmt, body", [("csv", "detection_id,timestamp,plate,confidence\n"),
                                       ("json", "[]"), ("CSV", "[]")])
def test_empty_history(live, records, fmt, body):
    r = export(live, fmt, pretty="false")
    assert (r.status_code, r.text) == (200, body)


@pytest.mark.parametrize("limit, records_out", [(0, 5), (-5, 5), (3, 3), (1, 1), (9, 5)])
def test_limit_counts_records(live, records, limit, records_out):
    ids = [records.add(["A1", "B2"], when=f"2024-05-0{i}T10:00:00") for i in range(1, 6)]
    rows = export(live, "json", limit=limit).json()
    assert [row["detection_id"] for row in rows] == [i for i in reversed(ids[-records_out:])
                                                    for _ in range(2)]


def test_without_database(live, records, no_db):
    for fmt in ("csv", "json"):
        r = export(live, fmt)
        assert (r.status_code, r.json()) == (404, {"detail": "Database not initialized"})


class Proxy:
    """The history database with hooks on its page reads and match calls."""

    def __init__(self, db, on_page=None):
        self.db, self.on_page = db, on_page
        self.pages, self.reads, self.matches = 0, 0, []

    def __getattr__(self, name):
        return getattr(self.db, name)

    def get_history_page(self, *args, **kw):
        self.pages += 1
        if self.on_page:
            self.on_page(self.pages)
        return self.db.get_history_page(*args, **kw)

    def get_watchlist(self):
        self.reads += 1
        return self.db.get_watchlist()

    def check_watchlist(self, plates, watchlist=None):
        self.matches.append(watchlist)
        return self.db.check_watchlist(plates, watchlist=watchlist)


def bulk(records, n, stamp="2024-01-01T00:00:00"):
    """n rows with one plate each, all with the same time stamp."""
    records.sql("INSERT INTO detections (timestamp, num_plates, plates, confidences, bboxes) "
                "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < ?) "
                "SELECT ?, 1, printf('[\"P%d\"]', i), '[90]', '[[1, 2, 3, 4]]' FROM k", (n, stamp))


def test_walk_in_pages_is_not_shifted_by_writes(live, records, monkeypatch):
    bulk(records, 1100)  # one time stamp for all: pages go by id
    for i in range(300):
        records.add([f"N{i}"], when=f"2024-02-01T00:00:{i:06d}")
    before = [r[0] for r in records.sql("SELECT id FROM detections ORDER BY timestamp DESC, id")]
    gone = before[-5]

    def meanwhile(page):
        if page == 2:  # between two pages: new rows on top, one row further down deleted
            records.add(["NEW"])
            records.add(["NEW"])
            records.db.delete_detection(gone)

    proxy = Proxy(records.db, meanwhile)
    monkeypatch.setattr(app_mod.state, "db", proxy)
    rows = export(live, "json", pretty="false").json()
    assert [row["detection_id"] for row in rows] == [i for i in before if i != gone]
    assert proxy.pages > 2


def test_watchlist_read_once(live, records, monkeypatch):
    bulk(records, 1200)
    records.db.add_watchlist("p7", "seven")
    proxy = Proxy(records.db)
    monkeypatch.setattr(app_mod.state, "db", proxy)
    lines = export(live, "csv").text.split("\r\n")
    assert len(lines) == 1 + 1200 + 1
    labelled = sorted(line.split(",")[2] for line in lines if line.endswith(",seven"))
    assert "P7" in labelled
    assert labelled == sorted(f"P{i}" for i in range(1, 1201)
                              if records.db.check_watchlist([f"P{i}"]))
    assert proxy.reads == 1 and len(proxy.matches) >= 3
    assert all(w is not None for w in proxy.matches)


@pytest.mark.parametrize("fmt", ["csv", "json"])
def test_streamed_in_chunks(live, records, fmt):
    bulk(records, 1500)
    with httpx.stream("GET", f"{live.url}/api/history/export/{fmt}?pretty=false", timeout=60) as r:
        assert r.headers.get("transfer-encoding") == "chunked" and "content-length" not in r.headers
        body = b"".join(r.iter_bytes())
    if fmt == "json":
        assert len(json.loads(body)) == 1500
    else:
        assert body.count(b"\r\n") == 1501


def test_pretty_json_export_is_the_same_rows(live, records):
    bulk(records, 700)
    pretty = export(live, "json")
    assert pretty.text.startswith("[\n  {\n")
    assert pretty.json() == export(live, "json", pretty="false").json()


def test_database_failure_is_an_error_status(live, records, monkeypatch):
    class Broken(Proxy):
        def get_history_page(self, *args, **kw):
            raise sqlite3.OperationalError("disk I/O error")

    monkeypatch.setattr(app_mod.state, "db", Broken(records.db))
    assert export(live, "csv").status_code == 500

"""GET /api/history, /api/history/search and /api/history/{id}: paging limits,
the search filters, image links, timings and watchlist matches."""
import pytest

from orvane_anpr import orvane_anpr_server_app as app_mod

from .conftest import expected_plates

KIA = {"mmc_make": "Kia", "mmc_model": "Rio", "mmc_color": "white", "mmc_type": "sedan",
       "mmc_plate_nation": "KOR", "mmc_vehicle_side": "rear"}


@pytest.fixture
def named(records):
    """Six rows by direct insert, oldest first: {name: id}."""
    r = records
    return {
        "kia": r.add(["AB123"], [40], mmc=[KIA], when="2024-05-01T12:00:00"),
        "wild": r.add(["XY_9%Z"], [45], when="2024-05-02T08:00:00"),
        "quote": r.add(["O'NEIL\"1"], [70], when="2024-05-02T23:59:59.500000"),
        "hangul": r.add(["서울12가"], [95], mmc=[{"mmc_make": "Hyundai", "mmc_color": "black"}],
                        when="2024-05-03T00:00:00"),
        "pair": r.add(["KL1", "MN2"], [30, 92],
                      mmc=[{"mmc_make": "Kia", "mmc_color": "black"},
                           {"mmc_make": "Hyundai", "mmc_color": "white"}],
                      when="2024-05-04T12:00:00"),
        "empty": r.add([], [], when="2024-05-05T12:00:00"),
    }


ALL = ["empty", "pair", "hangul", "quote", "wild", "kia"]


@pytest.mark.parametrize("params, expected", [
    ({}, ALL),
    ({"q": "ab"}, ["kia"]),
    # spaces and dashes of what is typed are left out: stored plates hold none
    ({"q": "AB 123"}, ["kia"]),
    ({"q": " ab-1 2\t3 "}, ["kia"]),
    ({"q": "서울 12-가"}, ["hangul"]),
    ({"q": "-"}, ALL),
    ({"q": "%"}, ["wild"]),
    ({"q": "_"}, ["wild"]),
    ({"q": "Y_9%"}, ["wild"]),
    ({"q": "A%3"}, []),
    ({"q": "B_2"}, []),
    ({"q": "'"}, ["quote"]),
    ({"q": '"1'}, ["quote"]),
    ({"q": "서울"}, ["hangul"]),
    ({"q": '1", "MN'}, []),
    ({"date_from": "2024-05-03"}, ["empty", "pair", "hangul"]),
    ({"date_to": "2024-05-02"}, ["quote", "wild", "kia"]),
    ({"date_from": "2024-05-02T09:00:00", "date_to": "2024-05-03T00:00:00"}, ["hangul", "quote"]),
    ({"min_confidence": 90}, ["pair", "hangul"]),
    ({"min_confidence": 92.5}, ["hangul"]),
    ({"min_confidence": 0.9}, ["pair", "hangul", "quote", "wild", "kia"]),
    ({"mmc_make": "kia"}, ["pair", "kia"]),
    ({"mmc_make": "Kia", "mmc_color": "white"}, ["kia"]),
    ({"mmc_make": "Hyundai", "mmc_color": "white"}, ["pair"]),
    ({"mmc_model": "Rio", "mmc_type": "sedan", "mmc_nation": "KOR", "mmc_side": "rear"}, ["kia"]),
    ({"mmc_make": "%"}, []),
    ({"q": "MN", "mmc_make": "Hyundai"}, ["pair"]),
    ({"min_confidence": 90, "limit": 1}, ["pair"]),
    ({"min_confidence": 90, "limit": 1, "offset": 1}, ["hangul"]),
    ({"limit": 2, "offset": 3}, ["quote", "wild"]),
])
def test_search_filters(records, named, params, expected):
    names = {v: k for k, v in named.items()}
    rows = records.get("/api/history/search", **params)
    assert [names[r["id"]] for r in rows] == expected


def test_search_defaults_give_the_history(records, named):
    assert records.get("/api/history/search") == records.get("/api/history")


@pytest.mark.parametrize("params, count", [
    ({}, 100), ({"limit": 0}, 1), ({"limit": -5}, 1), ({"limit": 5000}, 1000),
    ({"limit": 3, "offset": -7}, 3), ({"offset": 1040}, 10), ({"offset": 10**30}, 0),
    ({"limit": 10**30}, 1000),
])
@pytest.mark.parametrize("route", ["/api/history", "/api/history/search"])
def test_paging_is_clamped(records, route, params, count):
    _bulk(records, 1050)
    rows = records.get(route, **params)
    assert len(rows) == count
    if rows and "offset" not in params:
        assert rows[0]["id"] == 1050


def _bulk(records, n):
    records.sql("INSERT INTO detections (timestamp, num_plates, plates, confidences, bboxes) "
                "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < ?) "
                "SELECT printf('2024-01-01T00:00:%06d', i), 0, '[]', '[]', '[]' FROM k", (n,))


def test_bad_paging_values_are_refused(records):
    for path in ("/api/history?limit=x", "/api/history/search?offset=1.5",
                 "/api/history/search?min_confidence=high", "/api/history/abc"):
        assert records.client.get(path).status_code == 422, path


def test_rows_carry_links_timings_and_watchlist_matches(records):
    row = records.add(["AB-12 CD", "ZZ9"], [91, 50])
    records.db.update_image_paths(row, image_path=f"{row}_full.jpg", thumbnail_path=f"{row}_thumb.jpg")
    records.pictures(row, "full", "thumb", "crop_0", "crop_1", "crop_3")
    bare = records.add([], [], processing=None)
    records.db.add_watchlist("ab12cd", "stolen")
    # the same plate listed twice (a database from before adding merged them)
    records.sql("INSERT INTO watchlist (plate, label, created_at) VALUES ('AB 12-CD', 'twice', "
                "'2024-01-01T00:00:00')")

    listed = records.get("/api/history")
    found = records.get("/api/history/search", q="AB")
    detail = records.get(f"/api/history/{row}")
    assert listed[1] == found[0] == detail
    stored = records.db.get_detection(row)
    assert list(detail) == list(stored) + ["thumbnail_url", "full_image_url", "crop_urls",
                                           "processing_sec", "detector_sec", "ocr_sec",
                                           "watchlist_alerts"]
    assert detail["thumbnail_url"] == f"/api/images/{row}_thumb.jpg"
    assert detail["full_image_url"] == f"/api/images/{row}_full.jpg"
    assert detail["crop_urls"] == [f"/api/images/{row}_crop_0.jpg", f"/api/images/{row}_crop_1.jpg"]
    assert (detail["processing_sec"], detail["detector_sec"], detail["ocr_sec"]) == (0.1, 0.05, 0.05)
    assert detail["watchlist_alerts"] == [{"plate": "AB-12 CD", "label": "twice"}]
    assert listed[0]["id"] == bare
    assert (listed[0]["thumbnail_url"], listed[0]["full_image_url"], listed[0]["crop_urls"],
            listed[0]["processing_sec"], listed[0]["watchlist_alerts"]) == (None, None, [], 0, [])


def test_no_link_for_a_recorded_picture_that_is_missing(records):
    row = records.add()
    records.db.update_image_paths(row, image_path=f"{row}_full.jpg", thumbnail_path=f"{row}_thumb.jpg")
    detail = records.get(f"/api/history/{row}")
    assert (detail["thumbnail_url"], detail["full_image_url"]) == (None, None)
    records.pictures(row, "thumb")
    assert records.get(f"/api/history/{row}")["thumbnail_url"] == f"/api/images/{row}_thumb.jpg"


def test_links_only_for_regular_files(records, tmp_path):
    row = records.add()
    (records.images / f"{row}_full.jpg").mkdir()
    outside = tmp_path / "elsewhere.jpg"
    outside.write_bytes(b"x")
    (records.images / f"{row}_crop_0.jpg").symlink_to(outside)
    detail = records.get(f"/api/history/{row}")
    assert (detail["full_image_url"], detail["crop_urls"]) == (None, [])


def test_enrichment_functions_work_in_place(records):
    d = {"detection_id": 7, "thumbnail_path": "", "processing_time": 0.12345, "detector_time": None}
    records.pictures(7, "full")
    assert app_mod._enrich_image_urls(d) is None
    assert d == {"detection_id": 7, "thumbnail_path": "", "processing_time": 0.12345,
                 "detector_time": None, "thumbnail_url": None,
                 "full_image_url": "/api/images/7_full.jpg", "crop_urls": [],
                 "processing_sec": 0.123, "detector_sec": 0}
    rows = [{"plates": '["X1"]'}, {"plates": "not json"}, {"plates": None}, {}]
    records.db.add_watchlist("x1", "")
    assert app_mod._enrich_watchlist_data(rows) is None
    assert [r["watchlist_alerts"] for r in rows] == [[{"plate": "X1", "label": ""}], [], [], []]


def test_watchlist_is_read_once_per_list(records, monkeypatch):
    for i in range(20):
        records.add([f"P{i}", f"Q{i}"])
    records.db.add_watchlist("P3")
    calls = []
    real = records.db.check_watchlist

    class Counting:
        def __getattr__(self, name):
            return getattr(records.db, name)

        def check_watchlist(self, plates, **kw):
            calls.append(list(plates))
            return real(plates, **kw)

    monkeypatch.setattr(app_mod.state, "db", Counting())
    rows = records.get("/api/history")
    assert len(calls) == 1 and len(calls[0]) == 40
    assert [r["watchlist_alerts"] for r in rows if r["watchlist_alerts"]] == [
        [{"plate": "P3", "label": ""}]]


@pytest.mark.parametrize("path", ["/api/history/999", "/api/history/99999999999999999999999"])
def test_detail_of_a_missing_row(records, path):
    r = records.client.get(path)
    assert (r.status_code, r.json()) == (404, {"detail": "Detection not found"})


@pytest.mark.parametrize("path", ["/api/history", "/api/history/search?q=AB"])
def test_without_database_the_lists_are_empty(records, no_db, path):
    assert records.get(path) == []


def test_records_of_the_recognition_road(records, road):
    row = road("car_1080p.jpg", region="japan")
    detail = records.get(f"/api/history/{row}")
    assert sorted(detail["plates"]) == sorted(expected_plates("car_1080p.jpg"))
    assert len(detail["crop_urls"]) == len(detail["plates"])
    for link in [detail["thumbnail_url"], detail["full_image_url"], *detail["crop_urls"]]:
        r = records.client.get(link)
        assert r.status_code == 200 and r.headers["content-type"] == "image/jpeg"
        assert r.content[:2] == b"\xff\xd8"
    plate = detail["plates"][0]
    assert [r["id"] for r in records.get("/api/history/search", q=plate[1:4])] == [row]
    assert records.get("/api/history")[0]["id"] == row

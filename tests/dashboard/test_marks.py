"""Marks that tell the truth: a record is a hit when an alert was raised for
it, not when today's watchlist holds its plate; deleted records are no
longer offered; top plates leave out empty readings and mark weak ones; a
model reload says that it put the region back."""
import re

import pytest

from tools.dashkit import SAMPLES

from .test_dashboard import STREET, history_db, street  # noqa: F401  (a fixture)

BOX = [[1, 2, 30, 20]]


@pytest.fixture
def records(api, clean_watchlist):
    """Two records: LATE1 read before it was listed (no alert), GONE2 read
    while listed (its alert stays after the plate left the list)."""
    db = history_db(api)
    early = db.add_detection(["LATE1"], [93.0], BOX, 0.1, 0.05, 0.05)
    hit = db.add_detection(["GONE2"], [95.0], BOX, 0.1, 0.05, 0.05)
    db.add_alert("GONE2", "was watched", hit, 95.0)
    api.post("/api/watchlist", json={"plate": "LATE1", "label": "listed later"})
    yield early, hit
    api.post("/api/alerts/read")
    api.post("/api/history/batch-delete", json={"ids": [early, hit]})


def test_a_record_is_a_hit_when_an_alert_was_raised_for_it(page, records):
    early, hit = records
    page.open("live")
    for i in (early, hit):
        page.until(lambda d: page.all(f'#feed li[data-id="{i}"]'))
    page.until(lambda d: "hit" in page.css(f'#feed li[data-id="{hit}"]').get_attribute("class"))
    assert page.texts(f'#feed li[data-id="{hit}"] .tag') == ["watchlist: was watched"]
    assert "hit" not in page.css(f'#feed li[data-id="{early}"]').get_attribute("class").split()
    assert page.texts(f'#feed li[data-id="{early}"] .tag') == []

    page.tab("history")
    page.until(lambda d: page.all(f'#hist-rows tr[data-id="{hit}"].hit'))
    assert page.texts(f'#hist-rows tr[data-id="{hit}"] .tag') == ["alert: was watched"]
    assert page.texts(f'#hist-rows tr[data-id="{early}"] .tag') == []
    assert "hit" not in page.css(f'#hist-rows tr[data-id="{early}"]').get_attribute("class").split()

    # The record read before its plate was listed: no alert, but the list now.
    page.css(f'#hist-rows tr[data-id="{early}"] button.thumb-btn').click()
    page.until(lambda d: page.all("#detail-body .kv"))
    terms = page.texts("#detail-body .kv dt")
    assert "Alerts raised" not in terms and "On the watchlist now" in terms
    assert "listed later" in page.css("#detail-body .detail-listed").text
    assert "No alert was raised" in page.css("#detail-body .detail-listed").text
    page.css("#detail-close").click()
    page.until(lambda d: not page.js("return document.getElementById('detail').open"))

    page.css(f'#hist-rows tr[data-id="{hit}"] button.thumb-btn').click()
    page.until(lambda d: page.all("#detail-body .kv"))
    terms = page.texts("#detail-body .kv dt")
    assert "Alerts raised" in terms and "On the watchlist now" not in terms
    assert "was watched" in page.css("#detail-body .detail-alerts").text
    page.css("#detail-close").click()
    assert page.errors() == []


def test_a_deleted_record_is_no_longer_offered(page, street):
    page.open("recognise")
    page.css("#rec-file").send_keys(str(SAMPLES / STREET))
    page.css("#rec-submit").click()
    page.until(lambda d: re.search(r"Detection #\d+", page.css("#rec-summary").text))
    detection = int(re.search(r"Detection #(\d+)", page.css("#rec-summary").text).group(1))
    page.css("#rec-summary button").click()
    page.until(lambda d: page.all("#detail-body .kv"))
    page.css("#detail-delete").click()
    page.accept_confirm()
    page.until(lambda d: not page.js("return document.getElementById('detail').open"))
    page.until(lambda d: f"Detection #{detection} (deleted)" in page.css("#rec-summary").text)
    assert page.all("#rec-summary button") == []
    assert page.errors() == []


@pytest.fixture
def weak_and_empty(api):
    """A plate read 40 times at 5% and 50 plates found but not read."""
    db = history_db(api)
    ids = [db.add_detection(["50"], [5.0], BOX, 0.1, 0.05, 0.05) for _ in range(40)]
    ids += [db.add_detection([""], [0.0], BOX, 0.1, 0.05, 0.05) for _ in range(50)]
    yield
    api.post("/api/history/batch-delete", json={"ids": ids})


def test_top_plates_leave_out_empty_readings_and_mark_weak_ones(page, weak_and_empty):
    page.open("stats")
    page.until(lambda d: page.all("#top li"))
    top = page.js("return [...document.querySelectorAll('#top li')].map((li) =>"
                  " [li.querySelector('.plate').textContent, li.classList.contains('weak'),"
                  "  !!li.querySelector('.weak-mark'), li.querySelector('.count').textContent])")
    assert top[0] == ["50", True, True, "40×"]
    assert not [t for t in top if t[0] in ("", "?")]
    assert page.errors() == []


def test_model_reload_says_the_region_went_back(page, api):
    configured = api.get("/api/config").json()["models"]["region"]
    page.open("server")
    page.until(lambda d: page.all("#region-select option") and page.all("#m-det option"))
    # The names the server knows are offered, the one in use chosen.
    known = api.get("/api/models").json()
    assert page.js("return [...document.getElementById('m-det').options].map((o) => o.value)") \
        == known["detector_models"]
    assert page.css("#m-det").get_property("value") == known["detector_model"]
    assert page.css("#m-ocr").get_property("value") == known["ocr_model"]

    page.fill("#region-find", "germany")
    page.until(lambda d: page.css("#region-select").get_property("value") == "de")
    page.css("#region-form button[type=submit]").click()
    page.until(lambda d: "Germany (eude)" in page.css("#region-kv").text)
    try:
        page.css("#models-submit").click()
        page.until(lambda d: not page.css("#models-submit").is_enabled()
                   or "back to" in page.css("#models-status").text)
        page.until(lambda d: page.css("#models-status").text.startswith("Models loaded"), "no reload")
        said = page.css("#models-status").text
        assert said == (f"Models loaded: {known['detector_model']} / {known['ocr_model']}; "
                        f"region back to {configured}, the configured region.")
        assert page.css("#models-submit").is_enabled()
        page.until(lambda d: f"({configured})" in page.css("#region-kv").text)
        assert api.get("/api/region").json()["default_region"] == configured
    finally:
        api.put("/api/region", json={"region": configured})
    assert page.errors() == []


@pytest.fixture
def old_hit(api, clean_watchlist):
    """OLD1, read while listed, whose alert is older than the newest 500;
    LATE2, read as long ago but listed only afterwards (no alert); NEW1,
    whose 500 alerts are the newest."""
    db = history_db(api)
    late = db.add_detection(["LATE2"], [93.0], BOX, 0.1, 0.05, 0.05)
    api.post("/api/watchlist", json={"plate": "OLD-1", "label": "long watched"})
    old = db.add_detection(["OLD1"], [95.0], BOX, 0.1, 0.05, 0.05)
    db.add_alert("OLD1", "long watched", old, 95.0)
    api.post("/api/watchlist", json={"plate": "LATE2", "label": "listed later"})
    new = db.add_detection(["NEW1"], [97.0], BOX, 0.1, 0.05, 0.05)
    for _ in range(500):
        db.add_alert("NEW1", "busy", new, 97.0)
    yield late, old, new
    api.post("/api/alerts/read")
    api.post("/api/history/batch-delete", json={"ids": [late, old, new]})


def test_a_hit_older_than_the_alerts_read_is_still_marked(page, old_hit):
    late, old, new = old_hit
    page.open("live")
    for i in (late, old, new):
        page.until(lambda d: page.all(f'#feed li[data-id="{i}"]'))
    page.until(lambda d: "hit" in page.css(f'#feed li[data-id="{new}"]').get_attribute("class"))
    assert page.texts(f'#feed li[data-id="{old}"] .tag') == ["watchlist: long watched"]
    assert page.texts(f'#feed li[data-id="{late}"] .tag') == []

    page.tab("history")
    page.until(lambda d: page.all(f'#hist-rows tr[data-id="{new}"].hit'))
    assert page.texts(f'#hist-rows tr[data-id="{old}"] .tag') == ["alert: long watched"]
    assert "hit" in page.css(f'#hist-rows tr[data-id="{old}"]').get_attribute("class").split()
    assert page.texts(f'#hist-rows tr[data-id="{late}"] .tag') == []
    assert "hit" not in page.css(f'#hist-rows tr[data-id="{late}"]').get_attribute("class").split()

    page.css(f'#hist-rows tr[data-id="{old}"] button.thumb-btn').click()
    page.until(lambda d: page.all("#detail-body .kv"))
    assert "Alerts raised" in page.texts("#detail-body .kv dt")
    assert "long watched" in page.css("#detail-body .detail-alerts").text
    assert "No alert was raised" not in page.css("#detail-body").text
    page.css("#detail-close").click()
    page.until(lambda d: not page.js("return document.getElementById('detail').open"))

    # Listed after it was read, but an entry since removed may have raised
    # one: the page cannot tell, and does not say.
    page.css(f'#hist-rows tr[data-id="{late}"] button.thumb-btn').click()
    page.until(lambda d: page.all("#detail-body .kv"))
    assert "On the watchlist now" in page.texts("#detail-body .kv dt")
    assert "No alert was raised" not in page.css("#detail-body").text
    page.css("#detail-close").click()
    assert page.errors() == []

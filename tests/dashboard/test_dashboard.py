"""The dashboard in a real browser: headless Chromium against a real server
process with the project's own models."""
import re
import unicodedata

import httpx

import pytest
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select, WebDriverWait

from tools.dashkit import SAMPLES, ServerProcess, upload

from .conftest import Page, blank_jpeg

STREET = "street_720p.jpg"

# What each view shows once every one of its routes has answered.
VIEW_READY = {
    "live": ("#feed li, #feed-empty:not([hidden])",),
    "recognise": ("#rec-region optgroup",),
    "history": ("#hist-rows tr",),
    "watchlist": ("#wl-rows tr", "#al-rows tr"),
    "stats": ("#stats-cards .card", "#hourly svg", "#top > *", "#rate svg"),
    "server": ("#health-cards .card", "#models-kv dt", "#region-select option", "#threads-kv dt",
               "#mmc-kv dt", "#logs li", "#config:not(:empty)"),
}


def plates_of(answer):
    return [r["plate_text"] for r in answer["results"]]


@pytest.fixture
def street(server):
    """The plates the server reads in the street sample (at least one)."""
    plates = plates_of(upload(server.url, STREET))
    assert plates, "the sample shows no plate to the models"
    return plates


@pytest.mark.parametrize("view", list(VIEW_READY))
def test_view_loads_without_console_errors(page, view):
    page.open(view)
    for selector in VIEW_READY[view]:
        page.until(lambda d: page.all(selector), f"{view}: nothing at {selector}")
    notices = [n.text for n in page.all(".notice") if n.is_displayed()]
    assert notices == []
    assert page.errors() == []


def test_upload_draws_plates_over_the_image_and_reaches_feed_and_history(page, street):
    page.open("recognise")
    page.css("#rec-file").send_keys(str(SAMPLES / STREET))
    page.css("#rec-submit").click()
    page.until(lambda d: len(page.all("#rec-overlay text")) == len(street))

    labels = page.texts("#rec-overlay text")
    assert [re.sub(r"\s+\d+%$", "", t) for t in labels] == street
    # The boxes sit in the image's own pixel space, over the whole picture.
    assert page.css("#rec-overlay").get_dom_attribute("viewBox") == "0 0 1280 720"
    assert page.js("return document.getElementById('rec-img').naturalWidth") == 1280
    summary = page.css("#rec-summary").text
    detection = int(re.search(r"Detection #(\d+)", summary).group(1))
    assert summary.startswith(f"{len(street)} plate")
    assert page.texts("#rec-rows .plate") == street
    # Each box is drawn where the answer put it.
    boxes = [[int(v) for v in t.split(", ")] for t in page.texts("#rec-rows td:nth-child(5)")]
    drawn = page.js("return [...document.querySelectorAll('#rec-overlay rect.box')].map(r =>"
                    " [r.x.baseVal.value, r.y.baseVal.value, r.x.baseVal.value + r.width.baseVal.value,"
                    " r.y.baseVal.value + r.height.baseVal.value])")
    assert drawn == boxes

    page.tab("live")
    card = f'#feed li[data-id="{detection}"]'
    page.until(lambda d: page.all(card))
    assert page.texts(f"{card} .plate") == street
    page.until(lambda d: page.js(f"const i = document.querySelector('{card} img');"
                                 "return !!i && i.complete && i.naturalWidth > 0"))

    page.tab("history")
    row = f'#hist-rows tr[data-id="{detection}"]'
    page.until(lambda d: page.all(row))
    assert page.texts(f"{row} .plate") == street
    assert page.errors() == []


def test_recognition_elsewhere_arrives_in_the_live_feed(page, server, street):
    page.open("live")
    detected = lambda: sum("Detected: " in t for t in page.texts("#events li"))  # noqa: E731
    before = detected()
    answer = upload(server.url, STREET)
    card = f'#feed li[data-id="{answer["detection_id"]}"]'
    page.until(lambda d: page.all(card), "the event stream brought nothing")
    assert page.texts(f"{card} .plate") == street
    # The stream's own line is listed beside the feed.
    page.until(lambda d: detected() == before + 1)


def test_watchlist_entry_added_on_the_page_raises_an_alert(page, server, api, street, clean_watchlist):
    api.post("/api/alerts/read")
    page.open("watchlist")
    page.fill("#wl-plate", street[0].lower())
    page.fill("#wl-label", "stolen van")
    page.css("#wl-form button[type=submit]").click()
    page.until(lambda d: street[0] in page.texts("#wl-rows .plate"))
    assert page.unread() == 0

    page.tab("live")
    answer = upload(server.url, STREET)
    page.until(lambda d: page.all("#feed li.alert"), "no alert arrived")
    alert = page.css("#feed li.alert")
    assert street[0] in alert.text and "stolen van" in alert.text
    page.until(lambda d: page.unread() == 1)
    assert page.css("#alert-btn").get_attribute("class").split().count("unread") == 1
    assert page.d.title.startswith("(1) ")
    # The recognition itself is marked as a hit in the feed.
    page.until(lambda d: "hit" in page.css(f'#feed li[data-id="{answer["detection_id"]}"]')
               .get_attribute("class"))

    page.css("#alert-btn").click()
    page.until(lambda d: page.all("#al-rows tr.unread"))
    assert street[0] in page.css("#al-rows tr.unread").text
    page.css("#al-read").click()
    page.until(lambda d: page.unread() == 0 and not page.all("#al-rows tr.unread"))
    assert api.get("/api/alerts/count").json()["count"] == 0
    assert page.errors() == []


def test_search_paging_and_delete_change_the_table(page, api, server, street):
    old = [r["id"] for r in api.get("/api/history", params={"limit": 1000}).json()]
    if old:
        api.post("/api/history/batch-delete", json={"ids": old})
    blanks = [api.post("/api/anpr", files={"image": (f"b{i}.jpg", blank_jpeg(40 + 10 * i))}).json()
              for i in range(11)]
    assert all(b["success"] for b in blanks)
    found = upload(server.url, STREET)
    ids = {found["detection_id"]} | {b["detection_id"] for b in blanks}
    assert len(ids) == 12

    page.open("history")
    rows = "#hist-rows tr[data-id]"
    page.until(lambda d: len(page.all(rows)) == 12)
    Select(page.css("#hist-size")).select_by_visible_text("10")
    page.until(lambda d: len(page.all(rows)) == 10)
    first_page = page.ids(rows)
    assert first_page[0] == str(found["detection_id"])  # newest first
    assert page.css("#hist-page").text.startswith("Page 1 of 2")
    assert not page.css("#hist-prev").is_enabled()

    page.css("#hist-next").click()
    page.until(lambda d: len(page.all(rows)) == 2)
    second_page = page.ids(rows)
    assert set(first_page) | set(second_page) == {str(i) for i in ids}
    assert not page.css("#hist-next").is_enabled()
    page.css("#hist-prev").click()
    page.until(lambda d: len(page.all(rows)) == 10)

    # Search by plate text: the one street record.
    page.fill("#f-q", street[0])
    page.css("#hist-form button[type=submit]").click()
    page.until(lambda d: page.ids(rows)
               == [str(found["detection_id"])])
    page.css("#hist-reset").click()
    page.until(lambda d: len(page.all(rows)) == 10)

    # Delete one row by its button, then two by selection.
    victim = first_page[1]
    page.css(f'#hist-rows tr[data-id="{victim}"] button.danger').click()
    page.accept_confirm()
    page.until(lambda d: victim not in page.ids(rows))
    assert api.get(f"/api/history/{victim}").status_code == 404

    chosen = page.ids(rows)[:2]
    for i in chosen:
        page.css(f'#hist-rows tr[data-id="{i}"] input[type=checkbox]').click()
    button = page.css("#hist-delete-sel")
    assert button.text == "Delete selected (2)"
    button.click()
    page.accept_confirm()
    page.until(lambda d: not set(chosen) & set(page.ids(rows)))
    for i in chosen:
        assert api.get(f"/api/history/{i}").status_code == 404
    # 12 - 3 = 9 rows left: one page of 9.
    page.until(lambda d: len(page.all(rows)) == 9)
    assert page.css("#hist-page").text.startswith("Page 1 of 1")
    assert page.errors() == []


MARKUP = '<img src=x onerror="window.__owned=1"><script>window.__owned=2</script><b>bold</b>'


def test_label_holding_markup_is_shown_as_text(page, server, api, street, clean_watchlist):
    page.open("watchlist")
    page.fill("#wl-plate", street[0])
    page.fill("#wl-label", MARKUP)
    page.css("#wl-form button[type=submit]").click()
    page.until(lambda d: page.all("#wl-rows tr td:nth-child(2)"))
    assert page.texts("#wl-rows td:nth-child(2)") == [MARKUP]

    page.tab("live")
    answer = upload(server.url, STREET)
    # (lists are drawn again as events arrive: read them inside the wait)
    page.until(lambda d: MARKUP in page.css("#feed li.alert").text)

    page.tab("history")
    row = f'#hist-rows tr[data-id="{answer["detection_id"]}"]'
    page.until(lambda d: MARKUP in page.css(row).text)
    # Nothing of the label became an element, nothing of it ran.
    assert page.js("return window.__owned === undefined")
    assert page.js("return document.querySelectorAll('main img[src=\"x\"], main b, "
                   "#toasts img, #toasts b, main script').length") == 0
    api.post("/api/alerts/read")
    assert page.errors() == []


def test_controls_are_labelled_and_views_work_from_the_keyboard(page, server):
    upload(server.url, STREET)
    page.open("history")
    page.until(lambda d: page.all("#hist-rows tr[data-id]"))
    unnamed = page.js("""
        return [...document.querySelectorAll('input, select, textarea, button')]
          .filter(e => !(e.labels && e.labels.length) && !e.getAttribute('aria-label')
                       && !e.textContent.trim())
          .map(e => e.outerHTML)""")
    assert unnamed == []

    page.css("#tab-history").send_keys(Keys.ARROW_RIGHT)
    page.until(lambda d: page.css("#view-watchlist").is_displayed())
    assert page.js("return document.activeElement.id") == "tab-watchlist"
    assert page.d.current_url.endswith("#watchlist")
    page.d.switch_to.active_element.send_keys(Keys.END)
    page.until(lambda d: page.css("#view-server").is_displayed())

    # A record opens in a dialog from the keyboard and Escape closes it.
    page.tab("history")
    page.until(lambda d: page.all("#hist-rows tr[data-id] button.thumb-btn"))
    page.css("#hist-rows tr[data-id] button.thumb-btn").send_keys(Keys.ENTER)
    page.until(lambda d: page.js("return document.getElementById('detail').open"))
    page.until(lambda d: page.all("#detail-body .crops img"))
    page.d.switch_to.active_element.send_keys(Keys.ESCAPE)
    page.until(lambda d: not page.js("return document.getElementById('detail').open"))
    assert page.errors() == []


def test_pages_left_behind_release_their_event_stream(page):
    # The browser opens only six connections to one server: a stream kept by
    # every page left behind would stall the seventh load.
    for _ in range(8):
        page.open("history")
        page.until(lambda d: page.all("#hist-rows tr"))
    assert page.errors() == []


def test_page_comes_back_after_the_server_was_away(driver, tmp_path, street):
    home = tmp_path / "home"
    first = ServerProcess(home).start()
    try:
        page = Page(driver, first.url).open("watchlist")
        page.until(lambda d: page.all("#al-rows tr") and page.all("#wl-rows tr"))
        first.kill()
        # Each failed attempt waits longer (1 s, 2 s, 4 s), 5 s at most.
        waits = set()
        page.until(lambda d: waits.add(page.css("#conn").text) or "Offline, retrying in 4 s" in waits)
        page.until(lambda d: waits.add(page.css("#conn").text) or "Offline, retrying in 5 s" in waits)
        assert not [w for w in waits if re.fullmatch(r"Offline, retrying in \d+ s", w)
                    and int(w.split()[-2]) > 5], waits
        assert page.css("#conn").get_attribute("data-state") == "offline"
        # "Retry now" tries at once: a fresh wait follows, not the old one's rest.
        page.until(lambda d: page.css("#conn").text == "Offline, retrying in 4 s")
        page.css("#conn-retry").click()
        seen = set()
        WebDriverWait(driver, 2, poll_frequency=0.05).until(
            lambda d: seen.add(page.css("#conn").text) or seen & {"Reconnecting…", "Offline, retrying in 5 s"})
        assert "Offline, retrying in 3 s" not in seen
        # A change tried meanwhile is refused with a message.
        page.fill("#wl-plate", street[0])
        page.css("#wl-form button[type=submit]").click()
        page.until(lambda d: "cannot be reached" in page.css("#wl-notice").text)
    finally:
        first.kill()
    with ServerProcess(home, port=first.port) as second:
        # Listed and seen while the page waits: the stream will not replay it.
        with httpx.Client(base_url=second.url, timeout=60) as api:
            api.post("/api/watchlist", json={"plate": street[0], "label": "while away"})
            answer = upload(second.url, STREET)
            logged = [e["message"] for e in api.get("/api/logs", params={"limit": 500}).json()]
        # Back within the longest wait of 5 s (with room for a loaded machine).
        WebDriverWait(driver, 8).until(lambda d: page.css("#conn").get_attribute("data-state") == "live")
        assert not page.css("#conn-retry").is_displayed()
        # The open view as things are now, the stale message gone.
        page.until(lambda d: street[0] in page.texts("#wl-rows .plate"))
        page.until(lambda d: f"#{answer['detection_id']}" in page.texts("#al-rows td:last-child"))
        assert not page.css("#wl-notice").is_displayed()
        page.until(lambda d: page.unread() == 1)
        # The restart's lines and the recognition made meanwhile are listed.
        shown = page.texts("#events li")
        assert [m for m in logged if not any(m in t for t in shown)] == []
        assert any("Detected: " in t for t in shown)
        page.until(lambda d: page.all(f'#feed li[data-id="{answer["detection_id"]}"]'))
        driver.get("about:blank")
    # The page lost its connection on purpose; nothing else went wrong.
    assert [e for e in page.errors() if "/api/" not in e["message"]] == []


# ------------------------------------------------------------------ regions

def test_region_picker_offers_names_and_sends_codes(page, api):
    regions = api.get("/api/regions").json()
    before = api.get("/api/region").json()["default_region"]
    page.open("recognise")
    page.until(lambda d: page.all("#rec-region optgroup"))
    listed = page.js("""return [...document.querySelectorAll('#rec-region optgroup')].map((g) =>
        [g.label, [...g.querySelectorAll('option')].map((o) => [o.value, o.textContent])])""")
    (groups_label, groups), (countries_label, countries) = listed[:2]
    assert (groups_label, countries_label) == ("Region groups", "Countries")
    # The groups first, in the server's order, by name; the value is the code.
    assert [v for v, _ in groups][:len(regions["internal_groups"])] == regions["internal_groups"]
    names = dict(groups)
    assert names["univ"].startswith("Universal") and names["exussr"] == "Former Soviet Union"
    # Then the countries by name, sorted, each under a code the server takes.
    assert ["de", "Germany (de)"] in countries and ["us", "United States (us)"] in countries
    plain = lambda t: unicodedata.normalize("NFKD", t).encode("ascii", "ignore").decode().casefold()  # noqa: E731
    assert [t for _, t in countries] == sorted((t for _, t in countries), key=plain)
    assert all(v in regions["country_codes"] for v, _ in countries)
    assert not [t for _, opts in listed for _, t in opts if "→" in t or t == ""]

    # Searching narrows the list; the code chosen is what the server gets.
    page.fill("#rec-region-find", "deutsch")
    page.until(lambda d: page.js("return [...document.getElementById('rec-region').options]"
                                 ".map((o) => o.value)") == ["de"])
    assert Select(page.css("#rec-region")).first_selected_option.text == "Germany (de)"
    # The region field of every upload the page sends, noted on its way out.
    page.js("""window.sentRegions = []; const send = window.fetch;
        window.fetch = (url, init) => {
          if (init && init.body instanceof FormData) window.sentRegions.push(init.body.get('region'));
          return send(url, init); };""")
    try:
        page.css("#rec-file").send_keys(str(SAMPLES / STREET))
        page.css("#rec-submit").click()
        page.until(lambda d: re.match(r"\d+ plates? · ", page.css("#rec-summary").text))
        assert page.js("return window.sentRegions") == ["de"]
        # the request's region stays with that request
        assert api.get("/api/region").json()["active_region"] == before

        # The Server view offers the very same list and switches by code.
        page.tab("server")
        page.until(lambda d: page.all("#region-select option"))
        server_list = page.js("""return [...document.querySelectorAll('#region-select optgroup')].map((g) =>
            [g.label, [...g.querySelectorAll('option')].map((o) => [o.value, o.textContent])])""")
        assert server_list == listed
        assert page.css("#region-select").get_property("value") == before
        page.fill("#region-find", "japan")
        page.until(lambda d: page.texts("#region-select option")[:1] == ["Japan"])
        assert "Japan (jp)" not in page.texts("#region-select option")  # one place, once
        page.css("#region-form button[type=submit]").click()
        page.until(lambda d: api.get("/api/region").json()["default_region"] == "japan")
        page.until(lambda d: page.css("#region-select").get_property("value") == "japan")
        page.fill("#region-find", "no such place")
        page.until(lambda d: page.texts("#region-select option") == ["No region matches"])
        page.css("#region-form button[type=submit]").click()
        assert api.get("/api/region").json()["default_region"] == "japan"
    finally:
        api.put("/api/region", json={"region": before})
    assert page.errors() == []


# ------------------------------------------------------------ weak readings

def history_db(api):
    from orvane_anpr.orvane_anpr_server_db import ANPRDatabase
    return ANPRDatabase(api.get("/api/health", params={"detailed": "true"}).json()["db_path"])


def marked(page, selector):
    """Per plate chip under `selector`: (plate, marked weak)."""
    return page.js("return [...document.querySelectorAll(arguments[0] + ' .chip')].map((c) =>"
                   " [c.querySelector('.plate').textContent, c.classList.contains('weak')"
                   "  && !!c.querySelector('.weak-mark') && c.querySelector('.weak-mark').textContent === 'weak'])",
                   selector)


def test_weak_readings_are_marked_in_feed_and_history(page, api):
    row = history_db(api).add_detection(
        ["WK47", "OK99", "LN60"], [47.0, 99.0, 60.0], [[1, 2, 30, 20]] * 3, 0.1, 0.05, 0.05)
    page.open("live")
    card = f'#feed li[data-id="{row}"]'
    page.until(lambda d: page.all(card))
    assert marked(page, card) == [["WK47", True], ["OK99", False], ["LN60", False]]
    page.tab("history")
    tr = f'#hist-rows tr[data-id="{row}"]'
    page.until(lambda d: page.all(tr))
    assert marked(page, tr) == [["WK47", True], ["OK99", False], ["LN60", False]]
    api.delete(f"/api/history/{row}")
    assert page.errors() == []


# The page's fetch, with the first reading of each recognition made weak.
WEAKEN = """
const real = window.fetch;
window.fetch = async (url, init) => {
  const res = await real(url, init);
  if (!String(url).includes('/api/anpr') || !init || init.method !== 'POST') return res;
  const body = await res.json();
  if (body.results && body.results.length) body.results[0].confidence = 42.5;
  return new Response(JSON.stringify(body), {status: res.status, headers: {'content-type': 'application/json'}});
};
"""


def test_weak_reading_marked_in_the_result(page, street):
    page.open("recognise")
    page.js(WEAKEN)
    page.css("#rec-file").send_keys(str(SAMPLES / STREET))
    page.css("#rec-submit").click()
    page.until(lambda d: len(page.all("#rec-overlay text")) == len(street))
    rows = page.js("return [...document.querySelectorAll('#rec-rows tr')].map((r) =>"
                   " [r.cells[2].textContent, r.classList.contains('weak')])")
    confs = [float(t.split("%")[0]) for t, _ in rows]
    assert confs[0] == 42.5 and rows[0] == ["42.5%weak", True]
    assert [w for _, w in rows] == [c < 60 for c in confs]
    assert page.js("return document.querySelector('#rec-overlay g').classList.contains('weak')")
    assert page.css("#rec-weak").is_displayed() and "under 60%" in page.css("#rec-weak").text
    assert page.errors() == []


# ------------------------------------------------- plate text as it is typed

def spaced(plate):
    """The plate as a person types it: a space and a dash inside."""
    return f"{plate[:2]} {plate[2:4]}-{plate[4:]}".lower()


def test_search_box_ignores_spaces_and_dashes(page, server, street):
    found = upload(server.url, STREET)
    page.open("history")
    page.fill("#f-q", spaced(street[0]))
    page.css("#hist-form button[type=submit]").click()
    rows = "#hist-rows tr[data-id]"

    def only_matches():
        # the unfiltered list shown before the search answers also starts
        # with this upload: wait until every row is a match
        ids = page.ids(rows)
        return ids and ids[0] == str(found["detection_id"]) and all(
            any(street[0] in t for t in page.texts(f'#hist-rows tr[data-id="{i}"] .plate')) for i in ids)

    page.until(lambda d: only_matches())
    assert page.errors() == []


def test_listed_plate_added_again_is_relabelled_and_alerts_once(page, server, api, street,
                                                                clean_watchlist):
    api.post("/api/alerts/read")
    page.open("watchlist")
    page.fill("#wl-plate", spaced(street[0]))
    page.fill("#wl-label", "stolen")
    page.css("#wl-form button[type=submit]").click()
    page.until(lambda d: page.texts("#wl-rows .plate") == [street[0]])
    # The same plate again, written otherwise: one entry, new label, and the page says so.
    page.fill("#wl-plate", street[0])
    page.fill("#wl-label", "stolen van")
    page.css("#wl-form button[type=submit]").click()
    page.until(lambda d: page.texts("#wl-rows td:nth-child(2)") == ["stolen van"])
    assert page.texts("#wl-rows .plate") == [street[0]]
    note = page.css("#wl-notice")
    assert note.is_displayed() and "already on the watchlist" in note.text and "stolen van" in note.text
    assert [(e["plate"], e["label"]) for e in api.get("/api/watchlist").json()] == [(street[0], "stolen van")]

    page.tab("live")
    answer = upload(server.url, STREET)
    page.until(lambda d: page.all("#feed li.alert"), "no alert arrived")
    page.until(lambda d: page.unread() == 1)
    assert api.get("/api/alerts/count").json()["count"] == 1
    assert len(page.all("#feed li.alert")) == 1
    card = f'#feed li[data-id="{answer["detection_id"]}"]'
    page.until(lambda d: page.all(card))
    assert page.texts(f"{card} .tag") == ["watchlist: stolen van"]
    api.post("/api/alerts/read")
    assert page.errors() == []


def test_event_log_shows_message_text(page, api):
    page.open("live")
    api.post("/api/anpr", files={"image": ("x.jpg", b"not a picture", "image/jpeg")})
    failed = lambda: [t for t in page.texts("#events li") if "ANPR error: " in t]  # noqa: E731
    page.until(lambda d: failed())
    assert "not an image file in a format the server reads" in failed()[0]
    assert "Pillow" not in failed()[0] and " object at 0x" not in failed()[0]
    assert page.errors() == []

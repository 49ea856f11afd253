"""The dashboard at phone size (mobile emulation in headless Chromium): every
view fits the width, every control can be reached, dialogs stay inside the
screen, the tabs need no sideways scroll and chart text stays readable."""
import pytest

from tools.dashkit import SAMPLES, chromium, upload

from .conftest import Page
from .test_dashboard import STREET, VIEW_READY

SIZES = [(360, 740), (400, 850)]

# What lies outside the screen on the right or left, with the page's widths.
MEASURE = """
const vw = document.documentElement.clientWidth;
const shown = (e) => e.getClientRects().length > 0 && getComputedStyle(e).visibility !== 'hidden'
                     && !e.closest('.sr-only, [hidden], details:not([open]) > :not(summary)');
const out = [...document.querySelectorAll(
    'button, input, select, textarea, a[href], summary, [role=tab], table, .plate, svg.chart')]
  .filter(shown)
  .filter((e) => { const r = e.getBoundingClientRect(); return r.left < -0.5 || r.right > vw + 0.5; })
  .map((e) => `${e.tagName.toLowerCase()}#${e.id}.${e.className} ${JSON.stringify(e.textContent.trim().slice(0, 30))}`);
return {scroll: document.documentElement.scrollWidth, body: document.body.scrollWidth, vw,
        inner: window.innerWidth, out};
"""


@pytest.fixture(scope="module", params=SIZES, ids=lambda s: f"{s[0]}x{s[1]}")
def phone(request, server):
    width, height = request.param
    with chromium(width, height, mobile=True) as d:
        yield d


@pytest.fixture(scope="module")
def stocked(server):
    """History, watchlist and alerts with something in them."""
    answer = upload(server.url, STREET)
    upload(server.url, "car_1080p.jpg")
    return answer


@pytest.fixture
def small(phone, server, stocked):
    return Page(phone, server.url)


def fits(page):
    m = page.js(MEASURE)
    assert m["inner"] == m["vw"], m  # the layout viewport is the screen's width
    assert m["scroll"] <= m["vw"] and m["body"] <= m["vw"], m
    assert m["out"] == [], m
    return m


@pytest.mark.parametrize("view", list(VIEW_READY))
def test_every_view_fits_the_width(small, view):
    small.open(view)
    for selector in VIEW_READY[view]:
        small.until(lambda d: small.all(selector), f"{view}: nothing at {selector}")
    if view == "server":
        small.css("#view-server details summary").click()
    fits(small)
    # Every tab in sight, none behind a sideways scroll of the tab bar.
    nav = small.js("const n = document.querySelector('nav.tabs');"
                   "return [n.scrollWidth, n.clientWidth]")
    assert nav[0] <= nav[1]
    assert small.errors() == []


def test_recognise_stacks_into_one_column(small):
    small.open("recognise")
    small.until(lambda d: small.all("#rec-region optgroup"))
    small.css("#rec-file").send_keys(str(SAMPLES / STREET))
    small.css("#rec-submit").click()
    small.until(lambda d: small.all("#rec-overlay text"))
    form, result = (small.js("const r = arguments[0].getBoundingClientRect();"
                             "return [r.left, r.right, r.top, r.bottom]", small.css(s))
                    for s in ("#rec-form", "#rec-result"))
    assert form[0] == result[0] and form[1] == result[1]  # one column
    assert result[2] >= form[3]  # the result below the form
    fits(small)
    # The region list and the result table are inside their cards.
    assert small.js("const s = document.getElementById('rec-region').getBoundingClientRect(),"
                    " f = document.getElementById('rec-form').getBoundingClientRect();"
                    "return s.left >= f.left && s.right <= f.right")
    assert small.errors() == []


def test_detail_dialog_stays_inside_the_screen(small, stocked):
    small.open("history")
    row = f'#hist-rows tr[data-id="{stocked["detection_id"]}"]'
    small.until(lambda d: small.all(row))
    small.css(f"{row} button.thumb-btn").click()
    small.until(lambda d: small.all("#detail-body .crops img"))
    box = small.js("const r = document.getElementById('detail').getBoundingClientRect();"
                   "return [r.left, r.top, r.right, r.bottom, innerWidth, innerHeight]")
    left, top, right, bottom, vw, vh = box
    assert 0 <= left and right <= vw and 0 <= top and bottom <= vh, box
    # Delete and Close are on the screen and nothing covers them.
    for button in ("#detail-delete", "#detail-close"):
        assert small.js("const b = arguments[0], r = b.getBoundingClientRect();"
                        "return r.left >= 0 && r.right <= innerWidth && r.top >= 0 && r.bottom <= innerHeight"
                        " && b.contains(document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2))",
                        small.css(button)), button
    fits(small)
    small.css("#detail-close").click()
    small.until(lambda d: not small.js("return document.getElementById('detail').open"))
    assert small.errors() == []


def test_chart_text_is_readable(small):
    small.open("stats")
    small.until(lambda d: small.all("#hourly svg text") and small.all("#top li, #top p"))
    # The size each label is drawn at on the screen, in CSS pixels.
    sizes = small.js("""
        return [...document.querySelectorAll('svg.chart text')].map((t) => {
          const svg = t.ownerSVGElement, box = svg.viewBox.baseVal;
          const scale = svg.getBoundingClientRect().width / (box && box.width ? box.width : 1);
          return parseFloat(getComputedStyle(t).fontSize) * scale;
        })""")
    assert sizes and min(sizes) >= 12, sizes
    fits(small)

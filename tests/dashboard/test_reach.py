"""The page in a thumb's and a keyboard's reach, at a desktop's and two phones'
sizes: tap targets, room between destructive and harmless buttons, text
contrast in both colour schemes, focus when a record opens, the region
picker's first match, readable box labels and unclipped focus rings."""
import pytest
from selenium.webdriver.common.keys import Keys

from tools.dashkit import SAMPLES, chromium, upload

from .conftest import Page
from .test_dashboard import STREET, VIEW_READY, history_db

SIZES = [(1400, 1000, False), (400, 850, True), (360, 740, True)]
THUMB = 44  # px: the least height (or hit area) of a control on a phone

# Every visible control with its height, or its hit area's for a checkbox
# inside a label that is one.
TARGETS = """
const shown = (e) => e.getClientRects().length > 0 && getComputedStyle(e).visibility !== 'hidden'
                     && !e.closest('.sr-only, [hidden], details:not([open]) > :not(summary)');
return [...document.querySelectorAll(
    'button, input, select, textarea, a[href], summary, [role=tab]')]
  .filter(shown)
  .filter((e) => !(e.classList.contains('skip')))
  .map((e) => {
    const area = e.type === 'checkbox' && e.closest('label') ? e.closest('label') : e;
    const r = area.getBoundingClientRect();
    return [`${e.tagName.toLowerCase()}#${e.id}.${e.className} ${JSON.stringify(
              (e.textContent || e.getAttribute('aria-label') || '').trim().slice(0, 24))}`,
            Math.round(r.width * 10) / 10, Math.round(r.height * 10) / 10, e.type === 'checkbox'];
  });
"""

# Per text shown: its colour against what lies under it, as a contrast ratio
# (WCAG 2). Backgrounds are composed from the element up to the page.
CONTRAST = """
const rgba = (c) => { const m = c.match(/[\\d.]+/g); if (!m) return [0, 0, 0, 0];
  // color-mix() computes to color(srgb r g b [/ a]) with channels from 0 to 1
  const k = c.startsWith('color(') ? 255 : 1;
  return [m[0] * k, m[1] * k, m[2] * k, m.length > 3 ? +m[3] : 1]; };
const over = (top, under) => { const a = top[3] + under[3] * (1 - top[3]);
  if (!a) return [0, 0, 0, 0];
  return [0, 1, 2].map((i) => (top[i] * top[3] + under[i] * under[3] * (1 - top[3])) / a).concat([a]); };
const lum = (c) => { const f = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
  return 0.2126 * f(c[0]) + 0.7152 * f(c[1]) + 0.0722 * f(c[2]); };
const background = (el) => {
  const layers = [];
  for (let e = el; e; e = e.parentElement) {
    const bg = rgba(getComputedStyle(e).backgroundColor);
    if (bg[3] > 0) layers.push(bg);
    if (bg[3] >= 1) break;
  }
  let c = rgba(getComputedStyle(document.documentElement).backgroundColor);
  if (c[3] < 1) c = over(c, [255, 255, 255, 1]);
  for (const l of layers.reverse()) c = over(l, c);
  return c;
};
const shown = (e) => e.getClientRects().length > 0 && getComputedStyle(e).visibility !== 'hidden'
                     && !e.closest('.sr-only, [hidden], svg, :disabled, dialog:not([open])');
const out = [];
for (const el of document.querySelectorAll('body *')) {
  if (!shown(el)) continue;
  if (![...el.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim())) continue;
  const s = getComputedStyle(el), bg = background(el);
  const fg = over(rgba(s.color), bg);
  const [a, b] = [lum(fg), lum(bg)].sort((x, y) => y - x);
  const ratio = (a + 0.05) / (b + 0.05);
  out.push([`${el.tagName.toLowerCase()}.${el.className} ${JSON.stringify(el.textContent.trim().slice(0, 20))}`,
            Math.round(ratio * 100) / 100]);
}
return out;
"""

# A live alert card as the page draws one for a weak reading (the event
# stream's alerts cannot be made weak from outside).
ALERT_CARD = """
const li = document.createElement('li');
li.className = 'feed-item alert';
li.innerHTML = '<div class="body"><div class="alert-title">Watchlist alert</div><div>'
  + '<span class="chip weak"><span class="plate">WK1</span><span class="conf">41%</span>'
  + '<span class="weak-mark">weak</span></span><span class="tag">stolen</span></div>'
  + '<div class="meta"><time>12:00:00</time> · <span class="muted">#1</span></div></div>';
document.getElementById('feed').prepend(li);
"""


@pytest.fixture(scope="module", params=SIZES, ids=lambda s: f"{s[0]}x{s[1]}")
def screen(request, server):
    width, height, mobile = request.param
    with chromium(width, height, mobile=mobile) as d:
        d.size = (width, height, mobile)
        yield d


@pytest.fixture(scope="module")
def stocked(server):
    """Records with plates, a weak reading that raised an alert, an unread
    alert and a listed plate."""
    import httpx
    answer = upload(server.url, STREET)
    with httpx.Client(base_url=server.url, timeout=60) as api:
        db = history_db(api)
        weak = db.add_detection(["WK1", "OK2"], [41.0, 97.0], [[1, 2, 30, 20]] * 2, 0.1, 0.05, 0.05)
        db.add_alert("WK1", "stolen", weak, 41.0)
        api.post("/api/watchlist", json={"plate": "WK1", "label": "stolen"})
        yield answer, weak
        api.post("/api/alerts/read")
        api.delete(f"/api/history/{weak}")
        for entry in api.get("/api/watchlist").json():
            if entry["plate"] == "WK1":
                api.delete(f"/api/watchlist/{entry['id']}")


@pytest.fixture
def view(screen, server, stocked):
    return Page(screen, server.url)


def phone(page):
    return page.d.size[2]


@pytest.mark.parametrize("name", list(VIEW_READY))
def test_every_control_is_a_thumb_high_on_a_phone(view, name):
    if not phone(view):
        pytest.skip("the desktop keeps its compact controls")
    view.open(name)
    for selector in VIEW_READY[name]:
        view.until(lambda d: view.all(selector), f"{name}: nothing at {selector}")
    for summary in view.all(f"#view-{name} details summary"):
        summary.click()
    targets = view.js(TARGETS)
    assert targets
    low = [t for t in targets if t[2] < THUMB - 0.5 or (t[3] and t[1] < THUMB - 0.5)]
    assert low == []
    assert view.errors() == []


def gap(page, a, b):
    """Space between two elements' boxes (0 when they touch or overlap)."""
    return page.js("""const a = arguments[0].getBoundingClientRect(), b = arguments[1].getBoundingClientRect();
        const dx = Math.max(0, Math.max(a.left, b.left) - Math.min(a.right, b.right));
        const dy = Math.max(0, Math.max(a.top, b.top) - Math.min(a.bottom, b.bottom));
        return Math.max(dx, dy);""", page.css(a), page.css(b))


def test_delete_stands_apart_and_the_record_opens_on_close(view, api, stocked):
    answer, _ = stocked
    view.open("history")
    row = f'#hist-rows tr[data-id="{answer["detection_id"]}"]'
    view.until(lambda d: view.all(row))
    room = 16 if phone(view) else 12
    assert gap(view, f"{row} .actions button:not(.danger)", f"{row} .actions button.danger") >= room
    view.css(f"{row} button.thumb-btn").click()
    view.until(lambda d: view.all("#detail-body .kv"))
    # The first harmless control has the focus: Enter closes, nothing is deleted.
    assert view.js("return document.activeElement.id") == "detail-close"
    assert gap(view, "#detail-close", "#detail-delete") >= room
    view.d.switch_to.active_element.send_keys(Keys.ENTER)
    # (a delete prompt would stand open here, and every step below would fail)
    view.until(lambda d: not view.js("return document.getElementById('detail').open"))
    assert view.all(row)
    assert api.get(f"/api/history/{answer['detection_id']}").status_code == 200
    assert view.errors() == []


def test_pager_keeps_its_row(view):
    if not phone(view):
        pytest.skip("the pager's width matters on a phone")
    view.open("history")
    view.until(lambda d: view.all("#hist-rows tr[data-id]"))
    # "Rows per page" on one line, Previous and Next side by side.
    size = view.js("const l = document.querySelector('.pager .size'), s = getComputedStyle(l);"
                   "return [l.getBoundingClientRect().height, parseFloat(s.lineHeight) || 20]")
    assert size[0] <= THUMB + 4, size
    prev, nxt = (view.js("const r = arguments[0].getBoundingClientRect(); return [r.top, r.bottom]",
                         view.css(s)) for s in ("#hist-prev", "#hist-next"))
    assert abs(prev[0] - nxt[0]) < 1 and abs(prev[1] - nxt[1]) < 1
    assert view.errors() == []


@pytest.mark.parametrize("scheme", ["dark", "light"])
@pytest.mark.parametrize("name", ["live", "history", "watchlist", "stats"])
def test_text_contrast_in_both_schemes(view, scheme, name):
    view.d.execute_cdp_cmd("Emulation.setEmulatedMedia", {
        "features": [{"name": "prefers-color-scheme", "value": scheme}]})
    try:
        view.open(name)
        for selector in VIEW_READY[name]:
            view.until(lambda d: view.all(selector), f"{name}: nothing at {selector}")
        if name == "live":
            view.until(lambda d: view.all("#feed li.hit .weak-mark"))
            view.js(ALERT_CARD)
        if name == "history":
            view.until(lambda d: view.all("#hist-rows tr.hit .weak-mark"))
        if name == "watchlist":
            view.until(lambda d: view.all("#al-rows tr.unread .weak-mark"))
        ratios = view.js(CONTRAST)
        assert ratios
        low = [r for r in ratios if r[1] < 4.5]
        assert low == [], "; ".join(f"{t} {v}" for t, v in low)
        assert view.errors() == []
    finally:
        view.d.execute_cdp_cmd("Emulation.setEmulatedMedia", {"features": []})


@pytest.mark.parametrize("typed, first", [
    ("us", ("us", "United States (us)")),
    ("uk", ("gb", "United Kingdom (gb)")),
    ("de", ("de", "Germany (de)")),
    ("brazil", ("br", "Brazil (br)")),
    ("europe", ("eu", "Europe")),
    ("Deutsch", ("de", "Germany (de)")),
])
def test_region_picker_puts_the_best_match_first(view, typed, first):
    view.open("recognise")
    view.until(lambda d: view.all("#rec-region optgroup"))
    view.fill("#rec-region-find", typed)
    chosen = lambda: view.js("const s = document.getElementById('rec-region');"  # noqa: E731
                             "return [s.value, s.options[s.selectedIndex].textContent]")
    view.until(lambda d: chosen() == list(first))
    assert view.js("return document.getElementById('rec-region').options[0].value") == first[0]
    assert view.errors() == []


def test_region_picker_lists_each_place_once_under_a_name(view, api):
    codes = api.get("/api/regions").json()["country_codes"]
    view.open("recognise")
    view.until(lambda d: view.all("#rec-region optgroup"))
    options = view.js("return [...document.querySelectorAll('#rec-region option')]"
                      ".filter((o) => o.value).map((o) => [o.value, o.textContent])")
    labels = [t for _, t in options]
    # what the server reads for each value: one place, once
    places = [codes.get(v, v) for v, _ in options]
    assert len(places) == len(set(places)), sorted(p for p in places if places.count(p) > 1)
    assert len(labels) == len(set(labels))
    assert not [t for v, t in options if t in (v, f"{v} ({v})")]
    assert not [t for t in labels if t.startswith(("Namibia", "European Union"))]
    # "America": the United States, never a country sending the North America group
    view.fill("#rec-region-find", "america")
    view.until(lambda d: view.js("return document.getElementById('rec-region').value") == "us")
    found = view.js("return [...document.querySelectorAll('#rec-region option')].map((o) => o.textContent)")
    assert "Namibia (na)" not in found and "North America" in found
    if not phone(view):
        # the picker has the width of its card's row: no option is cut
        room = view.js("""const s = document.getElementById('rec-region');
            const c = document.createElement('canvas').getContext('2d');
            c.font = getComputedStyle(s).font;
            const widest = Math.max(...[...s.options].map((o) => c.measureText(o.textContent).width));
            return [s.clientWidth, widest]""")
        assert room[0] >= room[1] + 40, room
    assert view.errors() == []


def test_box_labels_stay_readable(view):
    view.open("recognise")
    view.until(lambda d: view.all("#rec-region optgroup"))
    view.css("#rec-file").send_keys(str(SAMPLES / STREET))
    view.css("#rec-submit").click()
    view.until(lambda d: view.all("#rec-overlay text"))
    # The label's height on the screen, and where it lies against the picture.
    labels = view.js("""const img = document.getElementById('rec-img').getBoundingClientRect();
        return [...document.querySelectorAll('#rec-overlay text')].map((t) => {
          const r = t.getBoundingClientRect(), bg = t.previousElementSibling.getBoundingClientRect();
          return [r.height, bg.left >= img.left - 0.5 && bg.right <= img.right + 0.5];
        })""")
    assert labels and all(h >= 12 for h, _ in labels), labels
    assert all(inside for _, inside in labels), labels
    assert view.errors() == []


def test_tab_focus_ring_is_not_clipped(view):
    view.open("live")
    view.css("#tab-live").send_keys(Keys.ARROW_RIGHT)
    view.until(lambda d: view.js("return document.activeElement.id") == "tab-recognise")
    ring = view.js("""const t = document.activeElement, n = t.closest('nav');
        const s = getComputedStyle(t), r = t.getBoundingClientRect(), b = n.getBoundingClientRect();
        const reach = Math.max(0, parseFloat(s.outlineOffset) + parseFloat(s.outlineWidth));
        return [t.matches(':focus-visible') && s.outlineStyle, r.top - reach - b.top,
                b.bottom - (r.bottom + reach)]""")
    assert ring[0] not in (False, "none") and min(ring[1:]) >= -0.5, ring
    assert view.errors() == []

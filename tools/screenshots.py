"""Screenshots of the dashboard's main views, taken from the running page.

    python tools/screenshots.py [--out docs]      (or: make screenshots)

Starts a server with a private HOME and the project's own models, feeds it
the sample images, a watchlist entry and one alert, then saves the views as
PNG files (dashboard-<view>.png, and dashboard-phone-<view>.png at a phone's
size) from a headless Chromium in the dark colour scheme.
"""
import argparse
import base64
import sys
import tempfile
from pathlib import Path

import httpx

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from tools.dashkit import ROOT, SAMPLES, ServerProcess, chromium, console_errors, upload  # noqa: E402

WAIT = 60
DESKTOP = (1366, 860)
PHONE = (390, 844)


def populate(url):
    """History with plates, a watchlist and one unread alert."""
    upload(url, "korea_768p.jpg")
    upload(url, "car_1080p.jpg")
    street = [r["plate_text"] for r in upload(url, "street_720p.jpg")["results"]]
    with httpx.Client(base_url=url, timeout=60) as c:
        if street:
            c.post("/api/watchlist", json={"plate": street[-1], "label": "Reported stolen"})
        c.post("/api/watchlist", json={"plate": "KA 123 AB", "label": "Fleet van 12"})
    upload(url, "street_720p.jpg")


class Shooter:
    def __init__(self, driver, url, out):
        from selenium.webdriver.support.ui import WebDriverWait

        self.d, self.url, self.out = driver, url, out
        self.wait = lambda cond: WebDriverWait(driver, WAIT).until(cond)
        driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {
            "features": [{"name": "prefers-color-scheme", "value": "dark"},
                         {"name": "prefers-reduced-motion", "value": "reduce"}]})

    def q(self, selector):
        return self.d.execute_script("return document.querySelectorAll(arguments[0]).length",
                                     selector)

    def open(self, view, *ready):
        self.d.get("about:blank")
        self.d.get(f"{self.url}/#{view}")
        self.wait(lambda d: d.execute_script(
            "return document.getElementById('conn').dataset.state === 'live'"))
        for selector in ready:
            self.wait(lambda d: self.q(selector) > 0)
        # Images of the page fully decoded before the shot.
        self.wait(lambda d: d.execute_script(
            "return [...document.images].every(i => i.complete)"))

    def shot(self, name, full=False):
        self.d.execute_script("document.activeElement && document.activeElement.blur();"
                              "document.getElementById('toasts').replaceChildren()")
        path = self.out / f"dashboard-{name}.png"
        if full:
            # The whole page, below the window's edge too.
            size = self.d.execute_cdp_cmd("Page.getLayoutMetrics", {})["cssContentSize"]
            png = self.d.execute_cdp_cmd("Page.captureScreenshot", {
                "format": "png", "captureBeyondViewport": True,
                "clip": {"x": 0, "y": 0, "width": size["width"], "height": size["height"],
                         "scale": 1}})["data"]
            path.write_bytes(base64.b64decode(png))
        else:
            self.d.save_screenshot(str(path))
        errors = console_errors(self.d)
        if errors:
            raise RuntimeError(f"{name}: console errors: {errors}")
        print(path.relative_to(ROOT) if path.is_relative_to(ROOT) else path)


def take(url, out):
    with chromium(*DESKTOP) as driver:
        s = Shooter(driver, url, out)
        s.open("live", "#feed li.feed-item", "#events li")
        upload(url, "street_720p.jpg")  # an alert while the page looks on
        s.wait(lambda d: s.q("#feed li.alert") > 0)
        s.shot("live")

        s.open("recognise", "#rec-region optgroup")
        driver.find_element("css selector", "#rec-file").send_keys(str(SAMPLES / "car_1080p.jpg"))
        driver.find_element("css selector", "#rec-submit").click()
        s.wait(lambda d: s.q("#rec-overlay text") > 0)
        s.shot("recognise", full=True)

        s.open("history", "#hist-rows tr[data-id] img")
        s.shot("history")
        driver.find_element("css selector", "#hist-rows tr[data-id] button.thumb-btn").click()
        s.wait(lambda d: s.q("#detail-body .crops img") > 0)
        s.wait(lambda d: d.execute_script("return [...document.images].every(i => i.complete)"))
        s.shot("detail")

        s.open("watchlist", "#wl-rows tr", "#al-rows tr.unread")
        s.shot("watchlist")
        s.open("stats", "#hourly svg", "#top > *", "#rate svg")
        s.shot("stats", full=True)
        s.open("server", "#health-cards .card", "#logs li", "#mmc-kv dt", "#threads-kv dt")
        s.shot("server", full=True)

    with chromium(*PHONE, mobile=True) as driver:
        s = Shooter(driver, url, out)
        s.open("live", "#feed li.feed-item")
        s.shot("phone-live")
        s.open("recognise", "#rec-region optgroup")
        driver.find_element("css selector", "#rec-file").send_keys(str(SAMPLES / "street_720p.jpg"))
        driver.find_element("css selector", "#rec-submit").click()
        s.wait(lambda d: s.q("#rec-overlay text") > 0)
        driver.execute_script("document.getElementById('rec-result').scrollIntoView()")
        s.shot("phone-recognise")
        s.open("history", "#hist-rows tr[data-id] img")
        s.shot("phone-history")
        driver.find_element("css selector", "#hist-rows tr[data-id] button.thumb-btn").click()
        s.wait(lambda d: s.q("#detail-body .crops img") > 0)
        s.wait(lambda d: d.execute_script("return [...document.images].every(i => i.complete)"))
        s.shot("phone-detail")
        s.open("stats", "#hourly svg", "#top > *", "#rate svg")
        s.shot("phone-stats")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default=str(ROOT / "docs"), help="folder of the PNG files")
    args = parser.parse_args(argv)
    out = Path(args.out).resolve()
    out.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="ov-screenshots-") as home:
        with ServerProcess(home, health=True) as server:
            populate(server.url)
            take(server.url, out)


if __name__ == "__main__":
    main()

"""Fixtures of the dashboard tests: one real server process (Uvicorn on
127.0.0.1, the project's own models, a private HOME) and one headless
Chromium per test session, and a Page helper that opens a view afresh."""
import io

import httpx
import pytest
from PIL import Image
from selenium.common.exceptions import StaleElementReferenceException
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as EC
from selenium.webdriver.support.ui import WebDriverWait

from tools.dashkit import ServerProcess, chromium, console_errors

WAIT = 30  # seconds, the bound of every wait on the page
DESKTOP = (1400, 1000)


@pytest.fixture(scope="session")
def server(tmp_path_factory):
    with ServerProcess(tmp_path_factory.mktemp("dashboard-home")) as running:
        yield running


@pytest.fixture(scope="session")
def driver(server):
    # Depends on the server so that the browser, with its open event stream,
    # goes first at the end of the session.
    with chromium(*DESKTOP) as d:
        yield d


@pytest.fixture
def api(server):
    with httpx.Client(base_url=server.url, timeout=120) as c:
        yield c


class Page:
    def __init__(self, driver, url):
        self.d = driver
        self.url = url

    def open(self, view, live=True):
        """The dashboard loaded anew on `view`; waits for the event stream."""
        self.d.get("about:blank")
        console_errors(self.d)  # drop what earlier pages logged
        self.d.get(f"{self.url}/#{view}")
        self.until(lambda d: self.css(f"#view-{view}").is_displayed())
        if live:
            self.until(lambda d: self.css("#conn").get_attribute("data-state") == "live")
        return self

    def until(self, condition, message=""):
        # The page re-renders lists while a condition reads them.
        wait = WebDriverWait(self.d, WAIT, ignored_exceptions=(StaleElementReferenceException,))
        return wait.until(condition, message)

    def css(self, selector):
        return self.d.find_element(By.CSS_SELECTOR, selector)

    def all(self, selector):
        return self.d.find_elements(By.CSS_SELECTOR, selector)

    def js(self, script, *args):
        return self.d.execute_script(script, *args)

    def tab(self, view):
        self.css(f"#tab-{view}").click()
        self.until(lambda d: self.css(f"#view-{view}").is_displayed())

    def fill(self, selector, value):
        field = self.css(selector)
        field.clear()
        field.send_keys(value)

    def accept_confirm(self):
        self.until(EC.alert_is_present()).accept()

    def texts(self, selector):
        """The rendered text of every match, read in one step."""
        return self.js("return [...document.querySelectorAll(arguments[0])]"
                       ".map(e => (e.innerText ?? e.textContent).trim())", selector)

    def ids(self, selector):
        return self.js("return [...document.querySelectorAll(arguments[0])]"
                       ".map(e => e.dataset.id)", selector)

    def unread(self):
        return int(self.css("#alert-count").text)

    def errors(self):
        return console_errors(self.d)


@pytest.fixture
def page(driver, server):
    return Page(driver, server.url)


@pytest.fixture
def clean_watchlist(api):
    """The watchlist emptied before and after the test."""
    def empty():
        for entry in api.get("/api/watchlist").json():
            api.delete(f"/api/watchlist/{entry['id']}")
    empty()
    yield
    empty()


def blank_jpeg(shade):
    buf = io.BytesIO()
    Image.new("RGB", (160, 120), (shade, shade, shade)).save(buf, "JPEG")
    return buf.getvalue()

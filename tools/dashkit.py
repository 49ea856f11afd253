"""The server and a headless Chromium for the dashboard, shared by the browser
tests and tools/screenshots.py.

    with ServerProcess(home) as server, chromium() as driver:
        driver.get(server.url + "/#history")

ServerProcess runs `python -m orvane_anpr.server` on 127.0.0.1 with its own
HOME (configuration, history and the project's model set under it), vehicle
attributes off and the health monitor off unless asked for. chromium() drives Debian's chromium
through /usr/bin/chromedriver; Selenium Manager is never asked for a driver.
"""
import contextlib
import os
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import httpx

ROOT = Path(__file__).resolve().parent.parent
SAMPLES = ROOT / "samples"
CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"

CONFIG = """\
server:
  host: 127.0.0.1
  port: {port}
  threads: 2
health:
  enabled: {health}
mmc:
  enabled: false
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class ServerProcess:
    """One server process; start() returns once it answers GET /."""

    def __init__(self, home, port=None, health=False, start_timeout=240.0, stop_timeout=20.0):
        self.home = Path(home)
        self.health = health
        self.start_timeout = start_timeout
        self.stop_timeout = stop_timeout
        self.fixed_port = port
        self.port = None
        self.proc = None
        self.log_path = self.home / "server-output.log"

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def start(self):
        self.home.mkdir(parents=True, exist_ok=True)
        env = {k: v for k, v in os.environ.items() if not k.startswith(("ORVANE_", "ANPR_", "SE_"))}
        env.update(HOME=str(self.home), ORVANE_ANPR_SKIP_UPDATE="1", PYTHONUNBUFFERED="1")
        for attempt in range(1 if self.fixed_port else 3):
            self.port = self.fixed_port or free_port()
            config = self.home / "server_config.yaml"
            config.write_text(CONFIG.format(port=self.port, health=str(self.health).lower()),
                              encoding="utf-8")
            with open(self.log_path, "ab") as log:
                self.proc = subprocess.Popen(
                    [sys.executable, "-m", "orvane_anpr.server", "--host", "127.0.0.1",
                     "--port", str(self.port), "--config", str(config)],
                    cwd=str(self.home), env=env, stdout=log, stderr=subprocess.STDOUT)
            if self._wait_ready():
                return self
            self.stop()
            # Only a port taken between the probe and the bind is worth a retry.
            if "already in use" not in self.output():
                break
        raise RuntimeError("the server did not start:\n" + self.output()[-4000:])

    def _wait_ready(self):
        deadline = time.monotonic() + self.start_timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return False
            try:
                if httpx.get(self.url + "/", timeout=2).status_code == 200:
                    return True
            except httpx.HTTPError:
                pass
            time.sleep(0.2)
        return False

    def output(self):
        try:
            return self.log_path.read_text(encoding="utf-8", errors="replace")
        except OSError:
            return ""

    def kill(self):
        """Ends the process at once, as a crash would."""
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(self.stop_timeout)

    def stop(self):
        if self.proc is None or self.proc.poll() is not None:
            return
        self.proc.terminate()
        try:
            self.proc.wait(self.stop_timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(self.stop_timeout)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def missing_browser():
    """What of the browser set-up is missing, "" when nothing."""
    gone = [p for p in (CHROMIUM, CHROMEDRIVER) if not os.access(p, os.X_OK)]
    return ", ".join(gone)


@contextlib.contextmanager
def chromium(width=1366, height=900, mobile=False, resolve=()):
    """A headless Chromium WebDriver with the browser console log kept.
    `resolve`: host names the browser takes for 127.0.0.1 (pages of other
    sites in tests)."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    gone = missing_browser()
    if gone:
        raise RuntimeError(f"missing {gone}: install the Debian packages chromium and "
                           "chromium-driver (make deps)")
    os.environ["SE_OFFLINE"] = "true"
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for arg in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                "--no-first-run", "--no-default-browser-check", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--disable-extensions",
                "--disable-features=Translate,OptimizationHints,MediaRouter",
                "--hide-scrollbars", f"--window-size={width},{height}", "--lang=en-GB"):
        options.add_argument(arg)
    if resolve:
        rules = ", ".join(f"MAP {name} 127.0.0.1" for name in resolve)
        options.add_argument(f"--host-resolver-rules={rules}")
    if mobile:
        options.add_experimental_option("mobileEmulation", {
            "deviceMetrics": {"width": width, "height": height, "pixelRatio": 2.0, "touch": True}})
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    with tempfile.TemporaryDirectory(prefix="ov-chromium-") as profile:
        options.add_argument(f"--user-data-dir={profile}")
        service = Service(executable_path=CHROMEDRIVER, log_output=subprocess.DEVNULL)
        driver = webdriver.Chrome(service=service, options=options)
        try:
            driver.set_page_load_timeout(60)
            driver.set_script_timeout(30)
            yield driver
        finally:
            driver.quit()


def console_errors(driver):
    """The browser console's error entries since the last call."""
    return [e for e in driver.get_log("browser") if e.get("level") == "SEVERE"]


def upload(url, name, region=None):
    """Recognises a sample image through the server's upload route."""
    data = {"region": region} if region else None
    with open(SAMPLES / name, "rb") as f:
        r = httpx.post(url + "/api/anpr", files={"image": (name, f, "image/jpeg")}, data=data,
                       timeout=120)
    r.raise_for_status()
    return r.json()

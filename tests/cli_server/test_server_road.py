"""The road end to end, through the real command line (a subprocess) against
a real detached server on 127.0.0.1 in a temporary HOME: start, status,
detect on the sample images, region, health, stop.

A step whose server route still answers 501 (not implemented) in this build
is skipped with that route named."""
import os
import re
import signal
import subprocess
import sys
import time
import urllib.error
import urllib.request
import uuid

import pytest
import yaml

import orvane_anpr
from tests.daemon.conftest import TAG_VAR, kill_tagged
from tests.support.samples import EXPECTED, ROOT, SAMPLES, expected
from tests.support.ports import free_port

pytestmark = pytest.mark.skipif(
    not EXPECTED.is_file() or not (ROOT / "models").is_dir(),
    reason="the project's models and samples are not built")

ROUTES = [("GET", "/api/health"), ("GET", "/api/region"), ("GET", "/api/regions")]
READY_WITHIN = 240.0


def status_of(url):
    try:
        with urllib.request.urlopen(url, timeout=5) as r:
            return r.status
    except urllib.error.HTTPError as e:
        return e.code
    except OSError:
        return None


class Road:
    def __init__(self, home, port, env):
        self.home, self.port, self.env = home, port, env
        self.base = f"http://127.0.0.1:{port}"
        self.pending = set()
        self.start_out = None

    def cli(self, *args, timeout=180):
        proc = subprocess.run([sys.executable, "-m", "orvane_anpr", *args], env=self.env,
                              cwd=self.home, capture_output=True, text=True, timeout=timeout)
        assert proc.stderr == "", proc.stderr
        return proc.returncode, proc.stdout.splitlines()

    def needs(self, *paths):
        missing = [p for p in paths if p in self.pending]
        if missing:
            verb = "answers" if len(missing) == 1 else "answer"
            pytest.skip(" and ".join(f"GET {p}" for p in missing) +
                        f" {verb} 501 (not implemented) in this build")

    def pid(self):
        path = self.home / ".orvane" / "server.pid"
        return int(path.read_text()) if path.exists() else None


@pytest.fixture(scope="module")
def road(tmp_path_factory):
    home = tmp_path_factory.mktemp("road-home")
    port = free_port()
    config = home / ".orvane" / "server_config.yaml"
    config.parent.mkdir()
    config.write_text(yaml.safe_dump({"server": {"host": "127.0.0.1", "port": port, "threads": 2},
                                      "mmc": {"enabled": False}}))
    tag = uuid.uuid4().hex
    env = {k: v for k, v in os.environ.items() if not k.startswith(("ORVANE_", "ANPR_"))}
    env.update(HOME=str(home), PYTHONPATH=os.pathsep.join(sys.path), ORVANE_ANPR_SKIP_UPDATE="1")
    env[TAG_VAR] = tag
    road = Road(home, port, env)
    start = subprocess.Popen([sys.executable, "-m", "orvane_anpr", "server", "start", "--daemon"],
                             env=env, cwd=home, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)
    try:
        # The server listens once its models are loaded.
        deadline = time.monotonic() + READY_WITHIN
        while status_of(road.base + "/openapi.json") != 200:
            assert start.poll() is None or road.pid(), start.communicate()
            assert time.monotonic() < deadline, "the server did not come up"
            time.sleep(0.5)
        road.pending = {path for method, path in ROUTES if status_of(road.base + path) == 501}
        if "/api/health" in road.pending:
            # `start` waits for a health answer that this build cannot give.
            start.send_signal(signal.SIGTERM)
            start.communicate(timeout=30)
        else:
            out, err = start.communicate(timeout=READY_WITHIN)
            road.start_out = (start.returncode, out.splitlines(), err)
        yield road
    finally:
        if start.poll() is None:
            start.kill()
            start.wait(timeout=10)
        pid = road.pid()
        if pid:
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        kill_tagged(tag, within=30)


def test_start(road):
    road.needs("/api/health")
    status, out, err = road.start_out
    assert (status, err) == (0, "")
    pid = road.pid()
    log = road.home / ".orvane" / "logs" / "server.log"
    assert out[0] == f"Starting server (PID: {pid})..."
    assert re.fullmatch(r"  Loading models\.* done!", out[1])
    assert out[2:] == [f"  Dashboard: {road.base}", f"  API Docs:  {road.base}/docs",
                       f"  Logs:      {log}"]


def test_status(road):
    road.needs("/api/health")
    status, out = road.cli("server", "status")
    assert status == 0
    assert out[:3] == [f"Server running (PID: {road.pid()})", f"  URL: {road.base}",
                       f"  Version:  {orvane_anpr.__version__}"]
    assert out[3].startswith("  Detector: v16 (")
    assert out[4:7] == ["  OCR:      v16", "  Region:   univ", "  Threads:  2"]
    assert out[-1] == "  MMC:      Unavailable"


def plates_by_image(lines):
    """{file name: [plate texts]} from detect's output, with its total."""
    found, current, total = {}, None, None
    for line in lines:
        if m := re.fullmatch(r"  (\S+): (\d+) plate\(s\)  \[\d+\.\d\ds\]", line):
            current = found.setdefault(m.group(1), [])
        elif m := re.fullmatch(r"  (\S+): \(no plates\)  \[\d+\.\d\ds\]", line):
            found[m.group(1)] = []
        elif m := re.fullmatch(r"    (\S+) \((\d+)%\)", line):
            assert 0 < int(m.group(2)) <= 100
            current.append(m.group(1))
        elif m := re.fullmatch(r"Total: (\d+) images processed", line):
            total = int(m.group(1))
        else:
            assert line == "", line
    return found, total


def test_detect_the_sample_images(road):
    status, out = road.cli("server", "detect", str(SAMPLES / "*.jpg"), "--port", str(road.port))
    assert status == 0
    found, total = plates_by_image(out)
    want = {name: sorted(p["text"] for p in plates) for name, plates in expected().items()}
    assert {name: sorted(texts) for name, texts in found.items()} == want
    assert total == len(want)


def test_detect_with_a_region_and_vehicle_attributes(road):
    name = "street_720p.jpg"
    status, out = road.cli("server", "detect", str(SAMPLES / name), "--region", "na", "--mmc",
                           "--host", "127.0.0.1", "--port", str(road.port))
    found, total = plates_by_image(out)
    assert status == 0 and total is None
    assert sorted(found[name]) == sorted(p["text"] for p in expected()[name])


def test_detect_reports_what_the_server_refuses(road, tmp_path):
    broken = tmp_path / "broken.jpg"
    broken.write_bytes(b"not a picture")
    status, out = road.cli("server", "detect", str(broken), "--port", str(road.port))
    assert status == 1 and len(out) == 1
    assert out[0].startswith("  broken.jpg: Error - ") and "no plates" not in out[0]


def test_region(road):
    road.needs("/api/region", "/api/regions")
    at = ["--port", str(road.port)]
    # a detection with --region before this test left the reader on that region
    assert road.cli("server", "region", "univ", *at)[0] == 0
    assert road.cli("server", "region", *at)[1] == [
        "Region:    univ",
        "Available: univ, euplus, eu, exussr, asia, africa, oceania, na, korea, china, japan, "
        "+ 80 country codes"]
    assert road.cli("server", "region", "kr", *at)[1] == ["Region changed: univ \u2192 korea"]
    assert road.cli("server", "region", *at)[1][0] == "Region:    korea"
    assert road.cli("server", "region", "univ", *at)[1] == ["Region changed: korea \u2192 univ"]


def test_health(road):
    road.needs("/api/health")
    status, out = road.cli("server", "health", "--port", str(road.port))
    assert status == 0
    assert out[:2] == ["Status:    ok", f"Version:   {orvane_anpr.__version__}"]
    assert out[3:7] == ["Detector:  v16", "OCR:       v16", "Region:    univ", "Threads:   2"]
    assert re.fullmatch(r"Uptime:    \d+(s|m|\.\dh)", out[9])
    assert out[-1] == "MMC:       Unavailable"


def test_stop(road):
    road.needs("/api/health")
    pid = road.pid()
    status, out = road.cli("server", "stop")
    assert status == 0
    # Other servers of this system on the machine (stand-ins of tests running
    # beside this one) are listed first; only the configured one is stopped.
    assert out == [f"Server stopped (PID: {pid}, port {road.port})"] or out[-4:-2] == [
        f"Stopping current config server (PID {pid}, port {road.port})...",
        f"Server stopped (PID: {pid})"], out
    assert road.cli("server", "status")[1][0] == "Server is not running"
    status, out = road.cli("server", "health", "--port", str(road.port))
    assert out[0].startswith(f"Error: Could not reach server at {road.base} (")

"""server status: the configured server's live report, asked with its own
requests (5 s time-outs) of the address the process manager gives."""
import pytest

from tests.support.scripted_http import closed_port, ok

FULL = {"status": "ok", "version": "1.2.3", "sdk_version": "1.2.3", "detector_version": "v16",
        "ocr_version": "v16", "region": "univ", "threads": 4, "requests_served": 12,
        "errors": 1, "uptime": 5400.0, "mmc_available": True,
        "health_check": {"healthy": True, "memory_mb": 245.36}}
QUOTA = {"available": True, "backend": "cloud", "mmc_calls_today": 3, "mmc_daily_limit": 100,
         "mmc_remaining": 97}
HEAD = ["Server running (PID: 4242)"]


@pytest.fixture
def configured(manager, scripted):
    manager.answers["get_status"] = {"running": True, "pid": 4242, "host": "127.0.0.1",
                                     "port": scripted.port, "url": scripted.base}
    manager.answers["get_installed_version"] = "1.2.3"
    return scripted


def status(run, scripted):
    out = run("server", "status")
    assert out.status == 0
    assert out.lines[:2] == HEAD + [f"  URL: {scripted.base}"]
    return out.lines[2:]


def test_full_report(run, configured):
    configured.script("GET", "/api/health", ok(FULL))
    configured.script("GET", "/api/mmc/status", ok(QUOTA))
    assert status(run, configured) == [
        "  Version:  1.2.3",
        "  Detector: v16 (1.2.3)",
        "  OCR:      v16",
        "  Region:   univ",
        "  Threads:  4",
        "  Requests: 12",
        "  Errors:   1",
        "  Uptime:   1.5h",
        "  Health:   OK",
        "  Memory:   245 MB",
        "  MMC:      Available (3/100 today, 97 remaining)",
    ]
    assert [(r.method, r.path, r.raw_query, r.body) for r in configured.requests] == [
        ("GET", "/api/health", "detailed=true", b""), ("GET", "/api/mmc/status", "", b"")]


def test_not_running(run, manager):
    manager.answers["get_status"] = {"running": False, "pid": None, "host": "127.0.0.1",
                                     "port": 8000, "url": "http://127.0.0.1:8000"}
    manager.answers["get_installed_version"] = "unknown"
    out = run("server", "status")
    assert out.lines == ["Server is not running", "  Installed version: unknown",
                         "  Start with: ov-anpr server start --daemon"]


@pytest.mark.parametrize("answer", [{"status": 503, "json": {"detail": "loading"}},
                                    {"body": b"<html>"}, {"json": [1, 2]}, {"close": True}])
def test_a_failing_health_request_ends_the_report_quietly(run, configured, answer):
    configured.script("GET", "/api/health", answer)
    assert status(run, configured) == []


def test_unreachable_server_ends_the_report_quietly(run, manager):
    url = f"http://127.0.0.1:{closed_port()}"
    manager.answers["get_status"] = {"running": True, "pid": 4242, "url": url}
    out = run("server", "status")
    assert (out.status, out.lines) == (0, HEAD + [f"  URL: {url}"])


def body_lines(report, prefix):
    return [line for line in report if line.startswith(prefix)]


@pytest.mark.parametrize("uptime, shown", [(None, "0s"), (59.6, "60s"), (60, "1m"),
                                           (3599, "60m"), (3600, "1.0h"), (5400, "1.5h")])
def test_uptime(run, configured, uptime, shown):
    answer = {} if uptime is None else {"uptime": uptime}
    configured.script("GET", "/api/health", ok(answer))
    report = status(run, configured)
    assert body_lines(report, "  Uptime:") == [f"  Uptime:   {shown}"]


@pytest.mark.parametrize("check, lines", [
    (None, []),
    ({}, []),
    ({"healthy": False}, ["  Health:   UNHEALTHY"]),
    ({"healthy": True, "memory_mb": 0}, ["  Health:   OK"]),
    ({"memory_mb": 0.4}, ["  Health:   UNHEALTHY", "  Memory:   0 MB"]),
])
def test_health_and_memory_lines(run, configured, check, lines):
    answer = {} if check is None else {"health_check": check}
    configured.script("GET", "/api/health", ok(answer))
    report = status(run, configured)
    assert report[8:-1] == lines
    assert report[-1] == "  MMC:      Unavailable"


@pytest.mark.parametrize("flags, quota, line", [
    ({}, None, "  MMC:      Unavailable"),
    ({"mmc_available": False, "mmc_enabled": True}, None, "  MMC:      Unavailable"),
    ({"mmc_enabled": True}, ok(QUOTA), "  MMC:      Available (3/100 today, 97 remaining)"),
    ({"mmc_available": True}, ok({"available": True, "backend": "local"}),
     "  MMC:      Available (quota unknown)"),
    ({"mmc_available": True}, ok({"mmc_calls_today": 5}), "  MMC:      Available (5/0 today, 0 remaining)"),
    ({"mmc_available": True}, {"status": 500, "json": {}}, "  MMC:      Available (quota unknown)"),
    ({"mmc_available": True}, {"stall": 6.0, "json": QUOTA}, "  MMC:      Available (quota unknown)"),
])
def test_vehicle_attribute_line(run, configured, flags, quota, line):
    configured.script("GET", "/api/health", ok(dict(flags, version="0.1")))
    if quota is not None:
        configured.script("GET", "/api/mmc/status", quota)
    report = status(run, configured)
    assert report[8] == line
    # the version check runs after the line, whatever became of the request
    assert report[9:] == ["", "  WARNING: Version mismatch!", "    Running server:    0.1",
                           "    Installed package: 1.2.3", "    Run: ov-anpr server upgrade"]
    asked = [r.path for r in configured.requests]
    # Other tests' process managers may probe /api/health too (they probe every port).
    assert asked[0] == "/api/health"
    assert [p for p in asked if p != "/api/health"] == (["/api/mmc/status"] if quota else [])


@pytest.mark.parametrize("running, installed", [(None, "1.0"), ("2.0", "unknown"),
                                                ("1.0", "1.0")])
def test_no_mismatch_warning(run, configured, manager, running, installed):
    answer = {} if running is None else {"version": running}
    configured.script("GET", "/api/health", ok(answer))
    manager.answers["get_installed_version"] = installed
    report = status(run, configured)
    assert "  WARNING: Version mismatch!" not in report and report[-1].startswith("  MMC:")


def test_malformed_value_ends_the_report_where_it_is(run, configured):
    configured.script("GET", "/api/health", ok({"version": "1.2.3", "uptime": "long"}))
    report = status(run, configured)
    assert report[-1] == "  Errors:   0"


def test_status_record_without_its_keys_is_an_error(run, manager):
    manager.answers["get_status"] = {"pid": 1}
    out = run("server", "status")
    assert (out.status, out.lines) == (1, ["Error: 'running'"])


def _until_stopped(pid):
    import time
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        with open(f"/proc/{pid}/stat") as f:
            if f.read().rsplit(")", 1)[1].split()[0] in ("T", "t"):
                return
        time.sleep(0.01)


def test_stopped_server_is_running_but_not_answering(run, manager, scripted):
    import signal
    import subprocess
    import sys
    held = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)"])
    try:
        held.send_signal(signal.SIGSTOP)
        _until_stopped(held.pid)
        manager.answers["get_status"] = {"running": True, "pid": held.pid, "host": "127.0.0.1",
                                         "port": scripted.port, "url": scripted.base}
        out = run("server", "status")
        assert out.status == 0
        assert out.lines == [f"Server running (PID: {held.pid})", f"  URL: {scripted.base}",
                             "  Not answering: the process is stopped (SIGSTOP).",
                             f"  Resume it with: kill -CONT {held.pid}  "
                             "(or stop it: ov-anpr server stop)"]
    finally:
        held.kill()
        held.wait(timeout=10)

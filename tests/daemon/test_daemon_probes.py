"""Health probes, the installed version, uptime texts and the server table."""
import json
import socket
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from types import SimpleNamespace

import pytest

from orvane_anpr import orvane_anpr_server_daemon as d


class HealthServer:
    """Answers /api/health with `body` (bytes, or an object sent as JSON) and `status`."""

    def __init__(self, host="127.0.0.1"):
        self.body = {"server_id": "orvane-anpr"}
        self.status = 200
        self.requests = 0
        owner = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *a):
                pass

            def do_GET(self):
                owner.requests += 1
                if self.path == "/moved":
                    self.send_response(302)
                    self.send_header("Location", "/api/health")
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                body = owner.body
                data = body if isinstance(body, bytes) else json.dumps(body).encode()
                self.send_response(owner.status)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        class Server(ThreadingHTTPServer):
            address_family = socket.AF_INET6 if ":" in host else socket.AF_INET
            daemon_threads = True

        self.httpd = Server((host, 0), Handler)
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


@pytest.fixture
def server():
    s = HealthServer()
    yield s
    s.close()


@pytest.fixture
def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_nothing_listening(closed_port):
    assert d._query_health(closed_port) is None
    assert d._is_anpr_server(closed_port) is False
    assert d._query_version("127.0.0.1", closed_port) == "unknown"
    assert d._wait_for_health("127.0.0.1", closed_port, timeout=0) is False


@pytest.mark.parametrize("status,body,health,ours,version", [
    (200, {"server_id": "orvane-anpr", "version": "2.1"}, {"server_id": "orvane-anpr", "version": "2.1"},
     True, "2.1"),
    (200, {"server_id": "orvane-anpr"}, {"server_id": "orvane-anpr"}, True, "unknown"),
    (200, {"server_id": "orvane-anpr", "version": 3}, {"server_id": "orvane-anpr", "version": 3},
     True, 3),
    (200, {"server_id": "Orvane-ANPR"}, {"server_id": "Orvane-ANPR"}, False, "unknown"),
    (200, {"version": "1"}, {"version": "1"}, False, "1"),
    (200, [1, 2], [1, 2], False, "unknown"),
    (200, b"not json", None, False, "unknown"),
    (404, {"server_id": "orvane-anpr"}, None, False, "unknown"),
    (500, {"server_id": "orvane-anpr"}, None, False, "unknown"),
], ids=["ours", "no-version", "number-version", "case", "no-id", "array", "not-json", "404", "500"])
def test_probe_answers(server, status, body, health, ours, version):
    server.status, server.body = status, body
    assert d._query_health(server.port) == health
    assert d._query_health(port=server.port, host="127.0.0.1") == health
    assert d._is_anpr_server(server.port) is ours
    assert d._query_version("127.0.0.1", server.port) == version


def test_probes_reach_an_ipv6_host():
    s = HealthServer("::1")
    try:
        assert d._is_anpr_server(s.port, "::1") is True
        assert d._query_version(host="::1", port=s.port) == "unknown"
    finally:
        s.close()


class FakeClock:
    """time.time/time.sleep for the module: sleeping moves the clock only."""

    def __init__(self):
        self.now = 1000.0
        self.sleeps = []

    def time(self):
        return self.now

    def sleep(self, seconds):
        self.sleeps.append(seconds)
        self.now += seconds


@pytest.fixture
def clock(monkeypatch):
    c = FakeClock()
    monkeypatch.setattr(d, "time", c)
    return c


def test_wait_returns_at_once_when_loaded(server, clock, capsys):
    server.body = {"models_loaded": True}
    assert d._wait_for_health("127.0.0.1", server.port) is True
    assert capsys.readouterr().out == ""
    assert server.requests == 1 and clock.sleeps == []


def test_wait_reports_loading_until_the_deadline(server, clock, capsys):
    server.body = {"models_loaded": False}
    assert d._wait_for_health("127.0.0.1", server.port, timeout=6) is False
    assert capsys.readouterr().out.splitlines() == [
        "    ... models loading (0s)", "    ... models loading (2s)", "    ... models loading (4s)"]
    assert clock.sleeps == [2.0, 2.0, 2.0]


@pytest.mark.parametrize("timeout", [0, -5])
def test_wait_without_time_sends_nothing(server, clock, timeout):
    assert d._wait_for_health("127.0.0.1", server.port, timeout) is False
    assert server.requests == 0


def test_wait_on_a_silent_port_prints_nothing(closed_port, clock, capsys):
    assert d._wait_for_health("127.0.0.1", closed_port, timeout=4) is False
    assert capsys.readouterr().out == ""


def test_installed_version(monkeypatch):
    from orvane_anpr._version import __version__
    assert d.get_installed_version() == __version__
    monkeypatch.setitem(sys.modules, "orvane_anpr._version", None)
    assert d.get_installed_version() == "unknown"
    monkeypatch.setitem(sys.modules, "orvane_anpr._version", SimpleNamespace())
    assert d.get_installed_version() == "unknown"


@pytest.mark.parametrize("seconds,text", [
    (0, "0s"), (42.37, "42s"), (59.5, "60s"), (59.6, "60s"), (60, "1m"), (90, "2m"), (150, "2m"),
    (3599, "60m"), (3600, "1h"), (3660, "1h 1m"), (7325.5, "2h 2m"), (86399.99, "23h 59m"),
    (86400, "1d"), (90000, "1d 1h"), (200000, "2d 7h"), (2.5, "2s"), (0.5, "0s"),
])
def test_uptime_text(seconds, text):
    assert d._fmt_uptime(seconds) == text


def test_server_table(capsys):
    d._print_server_table([])
    assert capsys.readouterr().out == (
        "\n  #   PID      Port    Version    Uptime    \n\n0 ANPR server(s) running.\n")
    d._print_server_table([
        {"pid": 4321, "port": 8000, "version": "1.0.0", "uptime_str": "5m", "ours": False},
        {"pid": 123456789, "port": 8001, "version": "10.20.30-rc1", "uptime_str": "1d 2h",
         "ours": True},
    ])
    assert capsys.readouterr().out.split("\n") == [
        "",
        "  #   PID      Port    Version    Uptime    ",
        "  1   4321     8000    1.0.0      5m         ",
        "  2   123456789 8001    10.20.30-rc1 1d 2h      * (current)",
        "",
        "2 ANPR server(s) running. * = matches current config.",
        "",
    ]

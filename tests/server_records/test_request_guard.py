"""What a web page and a foreign Host can do to the server: a Host that is not
this machine's, the configured server.host or in server.allowed_hosts gets 421
on every route; a state-changing request from a page of another origin gets
403 before any handler runs; a JSON route takes JSON bodies only (415)."""
import copy
import io
import socket

import pytest
from PIL import Image
from starlette.testclient import TestClient, WebSocketDenialResponse
from starlette.websockets import WebSocketDisconnect

from orvane_anpr import orvane_anpr_server_app as app_mod

JSON = {"Content-Type": "application/json"}
TEXT = {"Content-Type": "text/plain"}


@pytest.fixture
def app_with(records):
    """An application made by create_app from the records configuration with
    changes to its `server` section; its worker pool is shut down after."""
    made = []
    base = copy.deepcopy(app_mod.state.config)
    pool = app_mod.executor

    def build(**server):
        config = copy.deepcopy(base)
        config["server"].update(server)
        app = app_mod.create_app(config)
        made.append(app_mod.executor)
        return app

    yield build
    for extra in made:
        extra.shutdown(wait=False)
    app_mod.executor = pool
    app_mod.state.config = base


def tiny_jpeg():
    buf = io.BytesIO()
    Image.new("RGB", (32, 24), (90, 90, 90)).save(buf, "JPEG")
    return buf.getvalue()


# ------------------------------------------------------------------ Host

@pytest.mark.parametrize("method, path", [
    ("GET", "/api/history"),
    ("GET", "/api/config"),
    ("PUT", "/api/threads?count=3"),
    ("DELETE", "/api/history/{row}"),
    ("GET", "/"),
    ("GET", "/docs"),
])
def test_a_rebound_host_gets_421_on_every_route(records, method, path):
    row = records.add()
    r = records.client.request(method, path.format(row=row), headers={"Host": "rebind.example"})
    assert r.status_code == 421
    assert "rebind.example" in r.json()["detail"]
    assert "server.allowed_hosts" in r.json()["detail"]  # the setting that would allow it
    assert records.db.get_detection(row) is not None
    assert records.get("/api/threads")["threads"] == 2


@pytest.mark.parametrize("host, status", [
    ("127.0.0.1:8000", 200),
    ("localhost", 200),
    ("LOCALHOST:1", 200),
    ("[::1]:8000", 200),
    ("127.3.4.5", 200),            # all of 127.0.0.0/8 is this machine
    ("anpr.lan:9999", 200),        # server.host, any port
    ("192.168.1.5:8000", 200),     # allowed_hosts
    ("cam.example.org.", 200),     # allowed_hosts, written with capitals and a final dot
    ("[fd00::5]:80", 200),         # allowed_hosts, an IPv6 address written bare
    ("192.168.1.6:8000", 421),
    ("anpr.lan.evil.example", 421),
    ("localhost.evil.example", 421),
    ("0.0.0.0:8000", 421),
    ("127.0.0.1:80x", 421),
])
def test_the_hosts_a_server_answers(app_with, host, status):
    app = app_with(host="anpr.lan", allowed_hosts=["192.168.1.5", "Cam.Example.ORG.", "fd00::5"])
    client = TestClient(app, base_url="http://127.0.0.1")  # no lifespan: no models
    assert client.get("/api/history", headers={"Host": host}).status_code == status


def test_a_lan_server_bound_to_all_addresses_answers_its_allowed_hosts(app_with):
    app = app_with(host="0.0.0.0", allowed_hosts="anpr.lan")  # one name as a plain text
    client = TestClient(app, base_url="http://127.0.0.1")  # no lifespan: no models
    assert client.get("/api/health/check", headers={"Host": "anpr.lan:8000"}).status_code == 200
    assert client.get("/api/health/check", headers={"Host": "localhost:8000"}).status_code == 200
    assert client.get("/api/health/check", headers={"Host": "192.168.1.7"}).status_code == 421


@pytest.mark.parametrize("path", ["/api/history", "/mcp/", "/api/anpr"])
def test_a_cors_preflight_for_a_rebound_host_gets_421(records, path):
    r = records.client.options(path, headers={
        "Host": "evil.example", "Origin": "http://localhost:5173",
        "Access-Control-Request-Method": "POST"})
    assert r.status_code == 421
    assert "access-control-allow-origin" not in r.headers
    ok = records.client.options(path, headers={
        "Origin": "http://localhost:5173", "Access-Control-Request-Method": "POST"})
    assert ok.status_code == 200 and ok.headers["access-control-allow-origin"]


@pytest.mark.parametrize("path", ["/mcp/", "/api/events", "/nowhere"])
def test_a_websocket_handshake_for_a_rebound_host_gets_421(records, path):
    with pytest.raises(WebSocketDenialResponse) as refused:
        with records.client.websocket_connect(path, headers={"Host": "evil.example"}):
            pass
    assert refused.value.status_code == 421
    assert "server.allowed_hosts" in refused.value.json()["detail"]


def handshake(port, path, host):
    """The status line a real server answers a WebSocket handshake with."""
    request = (f"GET {path} HTTP/1.1\r\nHost: {host}\r\nUpgrade: websocket\r\n"
               "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
               "Sec-WebSocket-Version: 13\r\n\r\n")
    with socket.create_connection(("127.0.0.1", port), timeout=10) as conn:
        conn.sendall(request.encode())
        answer = b""
        while b"\r\n" not in answer:
            chunk = conn.recv(4096)
            if not chunk:
                break
            answer += chunk
    return answer.split(b"\r\n", 1)[0].decode()


@pytest.mark.parametrize("path, host, status", [
    ("/mcp/", "evil.example", 421),
    ("/mcp/", "127.0.0.1", 403),            # the tool endpoint speaks no WebSocket
    ("/api/health", "evil.example", 421),
    ("/api/health", "localhost", 403),
])
def test_websocket_handshakes_on_a_running_server(live, path, host, status):
    assert handshake(live.port, path, host).split(" ")[1] == str(status)


def test_the_tool_endpoint_closes_a_websocket_it_was_asked_for(records):
    with pytest.raises(WebSocketDisconnect):
        with records.client.websocket_connect("/mcp/"):
            pass


# ------------------------------------------------------------------ Origin

def test_a_text_plain_post_from_another_site_deletes_nothing(records):
    row = records.add()
    r = records.client.post("/api/history/batch-delete", content=f'{{"ids":[{row}]}}',
                            headers={**TEXT, "Origin": "http://evil.example"})
    assert r.status_code == 403
    assert "http://evil.example" in r.json()["detail"]
    assert records.db.get_detection(row) is not None


def test_an_upload_from_another_site_writes_no_row(records):
    r = records.client.post("/api/anpr", files={"image": ("a.jpg", tiny_jpeg(), "image/jpeg")},
                            headers={"Origin": "http://evil.example"})
    assert r.status_code == 403
    assert records.db.get_history(limit=10) == []


@pytest.mark.parametrize("headers, status", [
    ({"Origin": "http://evil.example"}, 403),
    ({"Origin": "null"}, 403),                                    # sandboxed frame, file:
    ({"Origin": "http://localhost.evil.example:8000"}, 403),
    ({"Sec-Fetch-Site": "cross-site"}, 403),                      # no Origin, marked cross-site
    ({"Origin": "http://evil.example", "Sec-Fetch-Site": "same-origin"}, 403),
    ({}, 200),                                                    # curl, the command line
    ({"Sec-Fetch-Site": "same-origin"}, 200),
    ({"Sec-Fetch-Site": "none"}, 200),                            # typed by the user
    ({"Origin": "http://127.0.0.1:8000", "Sec-Fetch-Site": "same-origin"}, 200),  # the dashboard
    ({"Origin": "http://localhost:5173", "Sec-Fetch-Site": "same-site"}, 200),   # loopback page
    ({"Origin": "http://[::1]:3000"}, 200),
    ({"Origin": "http://tool.example", "Sec-Fetch-Site": "cross-site"}, 200),    # cors_origins
])
def test_which_pages_may_change_state(app_with, records, headers, status):
    app = app_with(cors_origins=["http://tool.example"])
    row = records.add()
    client = TestClient(app, base_url="http://127.0.0.1")  # no lifespan: no models
    r = client.delete(f"/api/history/{row}", headers=headers)
    assert r.status_code == status, r.text
    assert (records.db.get_detection(row) is None) == (status == 200)


def test_reads_from_another_origin_are_left_to_cors(records):
    r = records.client.get("/api/history", headers={"Origin": "http://evil.example"})
    assert r.status_code == 200
    assert "access-control-allow-origin" not in r.headers


def test_the_dashboard_under_an_allowed_host_is_its_own_origin(app_with, records):
    app = app_with(host="0.0.0.0", allowed_hosts=["192.168.1.5"])
    row = records.add()
    client = TestClient(app, base_url="http://127.0.0.1")  # no lifespan: no models
    foreign = client.delete(f"/api/history/{row}", headers={
        "Host": "192.168.1.5:8000", "Origin": "http://192.168.1.6:8000"})
    own = client.delete(f"/api/history/{row}", headers={
        "Host": "192.168.1.5:8000", "Origin": "http://192.168.1.5:8000"})
    assert (foreign.status_code, own.status_code) == (403, 200)


def test_any_origin_when_configured(app_with, records):
    app = app_with(cors_origins=["*"])
    row = records.add()
    client = TestClient(app, base_url="http://127.0.0.1")  # no lifespan: no models
    r = client.delete(f"/api/history/{row}", headers={"Origin": "http://evil.example"})
    assert r.status_code == 200


# ------------------------------------------------------------------ JSON bodies

def json_routes(app):
    """(method, path) of every route the route table marks as reading a JSON body."""
    return [(method, route.path) for route in app.routes
            if getattr(getattr(route, "endpoint", None), "json_body", False)
            for method in route.methods]


def test_the_route_table_marks_every_route_that_reads_a_json_body(records):
    marked = set(json_routes(records.app))
    assert {("PUT", "/api/region"), ("POST", "/api/anpr/url"), ("POST", "/api/history/batch-delete"),
            ("PUT", "/api/mmc/backend")} <= marked
    # a route whose body is a request model reads JSON
    from pydantic import BaseModel
    for route in records.app.routes:
        for field in getattr(getattr(route, "dependant", None), "body_params", []):
            if isinstance(field.field_info.annotation, type) and \
                    issubclass(field.field_info.annotation, BaseModel):
                assert all((m, route.path) in marked for m in route.methods), route.path


@pytest.mark.parametrize("content_type", ["text/plain", "application/x-www-form-urlencoded",
                                          "multipart/form-data; boundary=x", None])
def test_json_routes_take_json_bodies_only(records, content_type):
    headers = {"Content-Type": content_type} if content_type else {}
    routes = json_routes(records.app)
    assert routes
    for method, path in routes:
        r = records.client.request(method, path, content=b'{"ids": [1], "plate": "AB1"}',
                                   headers=headers)
        assert r.status_code == 415, (method, path)
        assert r.json() == {"detail": "Content-Type must be application/json"}


def test_a_json_body_with_its_charset_passes(records):
    row = records.add()
    r = records.client.post("/api/history/batch-delete", content=f'{{"ids":[{row}]}}',
                            headers={"Content-Type": "Application/JSON; charset=utf-8"})
    assert r.status_code == 200 and r.json() == {"deleted": 1}

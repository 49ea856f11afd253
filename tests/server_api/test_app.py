"""create_app: the route table in /openapi.json, the documentation pages, CORS,
the factory's configuration handling, and the launch module run as the process
manager runs it."""
import asyncio
import inspect
import os
import signal
import subprocess
import sys
import time

import httpx
import pytest
import yaml

from orvane_anpr import orvane_anpr_server_app as app_mod

from tests.support.ports import free_port

from .conftest import ROOT, expected_texts, sample

ROUTES = [
    ("GET", "/", "dashboard", None),
    ("GET", "/api/images/{filename}", "serve_image", "Images"),
    ("GET", "/api/health", "health", "Health"),
    ("GET", "/api/regions", "regions", "Info"),
    ("GET", "/api/region", "get_region", "Info"),
    ("PUT", "/api/region", "set_region", "Info"),
    ("GET", "/api/models", "get_models", "Info"),
    ("PUT", "/api/models", "change_models", "Info"),
    ("POST", "/api/anpr", "anpr_file", "Detection"),
    ("POST", "/api/anpr/base64", "anpr_base64", "Detection"),
    ("POST", "/api/anpr/binary", "anpr_binary", "Detection"),
    ("POST", "/api/anpr/url", "anpr_url", "Detection"),
    ("POST", "/api/anpr/batch", "anpr_batch", "Detection"),
    ("POST", "/api/anpr/mmc", "anpr_mmc_file", "Detection + MMC"),
    ("POST", "/api/anpr/mmc/base64", "anpr_mmc_base64", "Detection + MMC"),
    ("POST", "/api/anpr/mmc/binary", "anpr_mmc_binary", "Detection + MMC"),
    ("POST", "/api/anpr/mmc/url", "anpr_mmc_url", "Detection + MMC"),
    ("POST", "/api/anpr/mmc/batch", "anpr_mmc_batch", "Detection + MMC"),
    ("GET", "/api/stats", "stats", "Stats"),
    ("GET", "/api/stats/chart", "stats_chart", "Stats"),
    ("GET", "/api/history", "history", "Stats"),
    ("GET", "/api/history/search", "history_search", "Stats"),
    ("GET", "/api/history/export/{fmt}", "history_export", "Stats"),
    ("GET", "/api/history/{detection_id}", "history_detail", "Stats"),
    ("DELETE", "/api/history/{detection_id}", "history_delete", "Stats"),
    ("POST", "/api/history/batch-delete", "history_batch_delete", "Stats"),
    ("GET", "/api/watchlist", "watchlist_list", "Watchlist"),
    ("POST", "/api/watchlist", "watchlist_add", "Watchlist"),
    ("DELETE", "/api/watchlist/{watchlist_id}", "watchlist_remove", "Watchlist"),
    ("GET", "/api/alerts", "alerts_list", "Watchlist"),
    ("GET", "/api/alerts/count", "alerts_count", "Watchlist"),
    ("POST", "/api/alerts/read", "alerts_mark_read", "Watchlist"),
    ("GET", "/api/mmc/status", "mmc_status", "MMC"),
    ("PUT", "/api/mmc/backend", "set_mmc_backend", "MMC"),
    ("GET", "/api/logs", "logs", "System"),
    ("GET", "/api/events", "sse_events", "System"),
    ("GET", "/api/threads", "get_threads", "System"),
    ("PUT", "/api/threads", "set_threads", "System"),
    ("GET", "/api/health/check", "health_check", "Health"),
    ("GET", "/api/config", "get_config", "System"),
]

RECOGNITION = {name for _, _, name, _ in ROUTES if name.startswith("anpr_") and "batch" not in name}


@pytest.fixture(scope="module")
def openapi(served):
    return httpx.get(served.url + "/openapi.json", timeout=30).json()


def test_every_route_in_order_with_its_tag(openapi):
    # paths keep their registration order, and the two methods of a shared path are neighbours
    ops = [(m.upper(), path, op["operationId"].split("_api")[0].split("__")[0],
            op["tags"][0] if "tags" in op else None)
           for path, item in openapi["paths"].items() for m, op in item.items()]
    assert ops == ROUTES
    assert all(len(op.get("tags", [])) <= 1 for item in openapi["paths"].values() for op in item.values())


def test_recognition_routes_document_their_answer_and_parameters(openapi):
    anpr = openapi["paths"]["/api/anpr"]["post"]
    assert anpr["description"].startswith(
        "Detect license plates from uploaded image file (local only, no MMC).\n\ncurl ")
    assert anpr["responses"]["200"]["content"]["application/json"]["schema"] == {
        "$ref": "#/components/schemas/ANPRResponse"}
    schemas = openapi["components"]["schemas"]
    form = schemas[anpr["requestBody"]["content"]["multipart/form-data"]["schema"]["$ref"].split("/")[-1]]
    assert form["required"] == ["image"] and list(form["properties"]) == ["image", "region"]
    assert "requestBody" not in openapi["paths"]["/api/anpr/url"]["post"]
    binary = openapi["paths"]["/api/anpr/binary"]["post"]
    assert [(p["name"], p["in"], p["required"]) for p in binary["parameters"]] == [("region", "query", False)]
    assert list(schemas["ANPRResponse"]["properties"])[:4] == ["success", "detection_id", "timestamp", "results"]
    search = openapi["paths"]["/api/history/search"]["get"]["parameters"]
    assert [p["name"] for p in search] == ["q", "date_from", "date_to", "min_confidence", "mmc_make",
                                           "mmc_model", "mmc_color", "mmc_type", "mmc_nation",
                                           "mmc_side", "limit", "offset"]


def test_documentation_pages(client):
    info = client.get("/openapi.json").json()["info"]
    assert info == {"title": "Orvane ANPR Server", "version": app_mod._pkg_version,
                    "description": "License Plate Detection and Recognition API with REST, MCP, "
                                   "and Web Dashboard interfaces."}
    for page in ("/docs", "/redoc"):
        r = client.get(page)
        assert r.status_code == 200 and "Orvane ANPR Server" in r.text
        assert r.headers["content-type"].startswith("text/html")


@pytest.mark.parametrize("origin, allowed", [
    ("http://localhost:5173", True), ("http://127.0.0.1:8080", True), ("http://[::1]:3000", True),
    ("http://localhost", True), ("https://evil.example", False), ("http://localhost.evil.example", False),
    ("http://127.0.0.1.evil.example:80", False),
])
def test_cross_origin_from_loopback_pages_by_default(client, origin, allowed):
    pre = client.options("/api/anpr", headers={"Origin": origin, "Access-Control-Request-Method": "POST"})
    assert (pre.headers.get("access-control-allow-origin") == origin) is allowed
    r = client.get("/api/stats", headers={"Origin": origin})
    assert (r.headers.get("access-control-allow-origin") == origin) is allowed
    if allowed:
        assert r.headers["access-control-expose-headers"] == "Mcp-Session-Id"
        assert r.headers["content-length"] == str(len(r.content))


# ------------------------------------------------------------------ the factory

@pytest.fixture
def factory(served, monkeypatch):
    """create_app called beside the running server; its pools shut down, the
    running server's configuration and pool put back afterwards."""
    saved_config, saved_pool = app_mod.state.config, app_mod.executor
    pools = []
    yield lambda *a, **k: (app_mod.create_app(*a, **k), pools.append(app_mod.executor))[0]
    for pool in pools:
        if pool is not saved_pool:
            pool.shutdown(wait=False)
    app_mod.state.config, app_mod.executor = saved_config, saved_pool


def test_factory_keeps_the_given_tree(factory):
    tree = {"server": {}}
    factory(tree)
    assert app_mod.state.config is tree and app_mod.executor._max_workers == 4
    factory(config={"server": {"threads": 3}, "health": {"enabled": False}})
    assert app_mod.executor._max_workers == 3


def test_factory_loads_the_configuration_when_given_none(factory, monkeypatch):
    tree = {"server": {"threads": 2}}
    monkeypatch.setattr(app_mod, "load_config", lambda: tree)
    factory()
    assert app_mod.state.config is tree and app_mod.executor._max_workers == 2


def test_factory_needs_a_server_section(factory):
    with pytest.raises(KeyError, match="server"):
        factory({"models": {}})


def test_awaiting_handlers_are_coroutine_functions_to_the_framework(factory, monkeypatch):
    app = factory({"server": {"threads": 1}})
    route = next(r for r in app.routes if getattr(r, "path", "") == "/api/anpr")
    sees = inspect.iscoroutinefunction if sys.version_info >= (3, 13) else asyncio.iscoroutinefunction
    assert sees(route.endpoint)
    # A marker the framework does not see is refused at creation, not served
    # from a thread that never awaits the handler's answer.
    monkeypatch.setattr(inspect, "markcoroutinefunction", lambda f: f, raising=False)
    with pytest.raises(RuntimeError, match="'anpr_file' cannot be marked as a coroutine function"):
        factory({"server": {"threads": 1}})


# ------------------------------------------------------------------ launch module

def test_launch_module_serves_its_configuration(tmp_path):
    home = tmp_path / "home"
    config = {"server": {"host": "127.0.0.1", "port": 1, "threads": 1,
                         "cors_origins": ["http://dashboard.example"]},
              "health": {"enabled": False}, "mmc": {"enabled": False},
              "storage": {"database": str(tmp_path / "launch.db")}}
    path = tmp_path / "server_config.yaml"
    path.write_text(yaml.safe_dump(config))
    port = free_port()
    env = {k: v for k, v in os.environ.items() if not k.startswith(("ORVANE_", "ANPR_"))}
    env.update(HOME=str(home), ORVANE_ANPR_SKIP_UPDATE="1", PYTHONPATH=str(ROOT))
    proc = subprocess.Popen(
        [sys.executable, "-u", "-m", "orvane_anpr.server", "--host", "127.0.0.1", "--port", str(port),
         "--config", str(path)], env=env, cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    base = f"http://127.0.0.1:{port}"
    try:
        deadline = time.monotonic() + 120
        while True:
            assert proc.poll() is None, proc.stdout.read().decode()
            try:
                if httpx.get(base + "/openapi.json", timeout=2).status_code == 200:
                    break
            except httpx.HTTPError:
                pass
            assert time.monotonic() < deadline, "the server did not come up"
            time.sleep(0.2)
        r = httpx.post(base + "/api/anpr", files={"image": ("c.jpg", sample("car_1080p.jpg"))},
                       headers={"Origin": "http://dashboard.example"}, timeout=60)
        assert r.status_code == 200
        assert sorted(p["plate_text"] for p in r.json()["results"]) == expected_texts("car_1080p.jpg")
        assert r.headers["access-control-allow-origin"] == "http://dashboard.example"
        assert (tmp_path / "launch.db").is_file()
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            out, _ = proc.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, _ = proc.communicate(timeout=10)
    assert proc.returncode in (0, -signal.SIGTERM)  # Uvicorn re-raises the signal once stopped
    # the port it listens on, not the configured one
    assert f"Server ready on 127.0.0.1:{port} (threads=1, backend=cpu)".encode() in out
    assert b"Server shutting down" in out

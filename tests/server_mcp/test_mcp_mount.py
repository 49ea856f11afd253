"""The /mcp mount: its outcomes on a bare application, the Host and Origin
checks against DNS rebinding, and a server started without the MCP SDK."""
import asyncio
import json
import os
import subprocess
import sys

import httpx
import pytest
from fastapi import FastAPI
from starlette.routing import Mount

from orvane_anpr import orvane_anpr_server_app as app_mod
from orvane_anpr import orvane_anpr_server_mcp as mcp_mod
from tests.support.samples import ROOT

from .conftest import TIMEOUT, run

MOUNTED = ("info", "MCP endpoint mounted at /mcp/")
INITIALIZE = {"jsonrpc": "2.0", "id": 1, "method": "initialize",
              "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                         "clientInfo": {"name": "probe", "version": "1"}}}
MCP_HEADERS = {"Accept": "application/json, text/event-stream", "Content-Type": "application/json"}


@pytest.fixture
def bare(monkeypatch):
    """A bare application for _mount_mcp, the configured host "anpr.test"; the
    module's session manager put back afterwards."""
    monkeypatch.setattr(app_mod, "_mcp_session_mgr", app_mod._mcp_session_mgr)
    monkeypatch.setattr(app_mod.state, "config", {"server": {"host": "anpr.test", "port": 8000}})
    return FastAPI()


def mounts(app):
    return [r.path for r in app.routes if isinstance(r, Mount)]


def boom():
    raise RuntimeError("no server today")


@pytest.mark.parametrize("case", ["mounted", "module missing", "sdk missing", "no server", "server fails"])
def test_mount_outcomes(bare, monkeypatch, log_since, tool_log, case):
    before = app_mod._mcp_session_mgr
    if case == "module missing":
        monkeypatch.setitem(sys.modules, "orvane_anpr.orvane_anpr_server_mcp", None)
    elif case == "sdk missing":
        monkeypatch.setattr(mcp_mod, "MCP_AVAILABLE", False)
        monkeypatch.setattr(mcp_mod, "_mcp_import_error", "No module named 'mcp'")
    elif case == "no server":
        monkeypatch.setattr(mcp_mod, "create_mcp_server", lambda: None)
    elif case == "server fails":
        monkeypatch.setattr(mcp_mod, "create_mcp_server", boom)
    assert app_mod._mount_mcp(bare) is None
    ring = log_since()
    if case == "mounted":
        assert mounts(bare) == ["/mcp"] and ring == [MOUNTED]
        assert app_mod._mcp_session_mgr is not before and app_mod._mcp_session_mgr.app.name == "orvane-anpr"
        return
    assert mounts(bare) == [] and app_mod._mcp_session_mgr is before
    if case == "module missing":
        [(level, message)] = ring
        assert level == "warning" and message.startswith("MCP mount skipped: ")
        assert "orvane_anpr_server_mcp" in message
    elif case == "server fails":
        assert ring == [("warning", "MCP mount skipped: no server today")]
    else:
        assert ring == []
    if case == "sdk missing":
        # said in the tool server's own log, not in the server's ring
        assert tool_log() == [("WARNING", "MCP SDK not importable (No module named 'mcp'): "
                                          "the tool endpoint /mcp/ is skipped", False)]


@pytest.mark.parametrize("host, origin, status", [
    ("anpr.test:8000", None, 200),
    ("anpr.test", "http://anpr.test:8000", 200),
    ("127.0.0.1:8000", "http://localhost:5173", 200),
    ("localhost", "https://127.0.0.1", 200),
    ("[::1]:8000", "http://[::1]:3000", 200),
    ("evil.example", None, 421),
    ("127.0.0.1.evil.example:8000", None, 421),
    ("anpr.test.evil.example", None, 421),
    ("anpr.test:8000", "http://evil.example", 403),
    ("127.0.0.1:8000", "http://localhost.evil.example:8000", 403),
    ("127.0.0.1:8000", "null", 403),
])
def test_host_and_origin_are_checked(bare, host, origin, status):
    app_mod._mount_mcp(bare)
    manager = app_mod._mcp_session_mgr
    headers = dict(MCP_HEADERS, Host=host)
    if origin:
        headers["Origin"] = origin

    async def go():
        async with manager.run():
            transport = httpx.ASGITransport(app=bare)
            async with httpx.AsyncClient(transport=transport, base_url="http://anpr.test") as c:
                return await c.post("/mcp/", json=INITIALIZE, headers=headers)

    r = run(go())
    assert r.status_code == status
    if status == 200:
        assert '"serverInfo":{"name":"orvane-anpr"' in r.text
    else:
        assert r.text == {421: "Invalid Host header", 403: "Invalid Origin header"}[status]


@pytest.mark.parametrize("headers, status", [
    ({"Host": "evil.example"}, 421),
    ({"Origin": "http://evil.example"}, 403),
])
def test_the_running_server_refuses_other_sites(served, headers, status):
    r = httpx.post(served.url + "/mcp/", json=INITIALIZE, headers=dict(MCP_HEADERS, **headers),
                   timeout=TIMEOUT)
    assert r.status_code == status


WITHOUT_SDK = r"""
import json, sys
sys.modules["mcp"] = None  # the MCP SDK cannot be imported
import httpx
from orvane_anpr import orvane_anpr_server_app as app_mod, orvane_anpr_server_mcp as mcp_mod
from tests.support.live_server import LiveServer

config = app_mod.load_config()
config["server"]["threads"] = 1
config["health"]["enabled"] = False
config["mmc"]["enabled"] = False
app = app_mod.create_app(config)
with LiveServer(app) as live:
    out = {
        "available": mcp_mod.MCP_AVAILABLE,
        "server": repr(mcp_mod.create_mcp_server()),
        "mcp": httpx.post(live.url + "/mcp/", json={}, timeout=30).status_code,
        "openapi": httpx.get(live.url + "/openapi.json", timeout=30).status_code,
        "ring": [e["message"] for e in app_mod.state.log_queue],
    }
print("RESULT " + json.dumps(out))
"""


def test_a_server_without_the_sdk_starts_and_says_so():
    env = dict(os.environ, ORVANE_ANPR_SKIP_UPDATE="1", PYTHONPATH=str(ROOT))
    done = subprocess.run([sys.executable, "-c", WITHOUT_SDK], cwd=ROOT, env=env, capture_output=True,
                          text=True, timeout=240)
    assert done.returncode == 0, done.stderr
    [line] = [ln for ln in done.stdout.splitlines() if ln.startswith("RESULT ")]
    out = json.loads(line[len("RESULT "):])
    assert out["available"] is False and out["server"] == "None"
    assert out["mcp"] == 404 and out["openapi"] == 200
    assert any(m.startswith("Server ready on ") for m in out["ring"])
    assert not any("MCP" in m for m in out["ring"])
    assert "MCP SDK not importable (" in done.stderr
    assert "the tool endpoint /mcp/ is skipped" in done.stderr

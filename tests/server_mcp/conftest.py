"""Fixtures of the tool-server tests: the recognition API's running server
(Uvicorn on 127.0.0.1, the project's own models), an MCP client session over
the SDK's streamable-HTTP transport, and a recorder of process_image that
notes the thread each recognition ran on."""
import asyncio
import contextlib
import json
import threading
from datetime import timedelta

import httpx
import pytest
from mcp import ClientSession

try:
    from mcp.client.streamable_http import streamable_http_client
except ImportError:  # SDK releases before the client took an httpx client
    streamable_http_client = None
    from mcp.client.streamable_http import streamablehttp_client

from orvane_anpr import orvane_anpr_server_app as app_mod
from orvane_anpr import orvane_anpr_server_mcp as mcp_mod
from tests.server_api.conftest import (  # noqa: F401  (fixtures)
    _server_state, calls, client, log_since, no_models, sample, served,
)
from tests.server_api.test_fetch import images, switch  # noqa: F401  (fixtures)

# Bound on every exchange with the server (a recognition included).
TIMEOUT = 60


def run(coro, timeout=TIMEOUT):
    """Runs a coroutine on a fresh event loop, bounded in time."""
    async def bounded():
        return await asyncio.wait_for(coro, timeout)
    return asyncio.run(bounded())


@contextlib.asynccontextmanager
async def mcp_session(url, terminate_on_close=True):
    """An initialised ClientSession on the server's /mcp/ endpoint; yields
    (session, the initialise result). Without terminate_on_close the client
    leaves without ending its session, as a dropped client does."""
    endpoint = url + "/mcp/"
    timeout = httpx.Timeout(TIMEOUT)
    async with contextlib.AsyncExitStack() as stack:
        if streamable_http_client is not None:
            http = await stack.enter_async_context(httpx.AsyncClient(timeout=timeout))
            streams = streamable_http_client(endpoint, http_client=http,
                                             terminate_on_close=terminate_on_close)
        else:
            streams = streamablehttp_client(endpoint, timeout=TIMEOUT, sse_read_timeout=TIMEOUT,
                                            terminate_on_close=terminate_on_close)
        read, write, _ = await stack.enter_async_context(streams)
        session = await stack.enter_async_context(
            ClientSession(read, write, read_timeout_seconds=timedelta(seconds=TIMEOUT)))
        init = await session.initialize()
        yield session, init


def answer(result):
    """The JSON of a tool result's one text item (the call itself succeeded)."""
    assert result.isError is False
    assert len(result.content) == 1 and result.content[0].type == "text"
    return json.loads(result.content[0].text)


def call(served, name, arguments=None):
    """One tool call in a session of its own; returns the CallToolResult."""
    async def go():
        async with mcp_session(served.url) as (session, _):
            return await session.call_tool(name, arguments or {})
    return run(go())


@pytest.fixture
def recorded(monkeypatch):
    """Every process_image call as a dict (image, kwargs, thread, result),
    passed on to the one the server had."""
    seen = []
    real = app_mod.process_image

    def recorder(image_bytes, **kwargs):
        entry = {"image": image_bytes, "kwargs": kwargs, "thread": threading.current_thread().name}
        seen.append(entry)
        entry["result"] = real(image_bytes, **kwargs)
        return entry["result"]

    monkeypatch.setattr(app_mod, "process_image", recorder)
    return seen


@pytest.fixture
def tool_log(caplog):
    """The tool server's own log records (level name, message, has traceback)."""
    caplog.set_level("DEBUG", logger=mcp_mod._logger.name)

    def read():
        return [(r.levelname, r.getMessage(), r.exc_info is not None)
                for r in caplog.records if r.name == mcp_mod._logger.name]
    return read

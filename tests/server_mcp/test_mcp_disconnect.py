"""A client leaving the tool endpoint, by ending its session or by dropping
its connections, is no error: nothing in the SDK's log, the log ring or the
server process's own output (what a detached server writes to server.log).
A real error of the SDK's transport is still logged."""
import asyncio
import contextlib
import logging
import os
import signal
import subprocess
import sys
import time

import anyio
import httpx
import pytest
import yaml

from tests.support.ports import free_port
from tests.support.samples import ROOT

from .conftest import TIMEOUT, mcp_session, run

TRANSPORT = "mcp.server.streamable_http"
WRITER_ENDED = "Closing standalone SSE writer"


async def closed(url):
    """The client ends its session (DELETE) after a tool call."""
    async with mcp_session(url) as (session, _):
        await session.call_tool("list_regions", {})


async def dropped(url):
    """The client's connections close without the session being ended."""
    async with mcp_session(url, terminate_on_close=False) as (session, _):
        await session.call_tool("list_regions", {})


async def abandoned(url):
    """The client's task is cancelled while its session is open."""
    async def hold():
        async with mcp_session(url) as (session, _):
            await session.call_tool("list_regions", {})
            ready.set()
            await asyncio.sleep(TIMEOUT)

    ready = asyncio.Event()
    task = asyncio.create_task(hold())
    await ready.wait()
    task.cancel()
    with contextlib.suppress(asyncio.CancelledError):
        await task


WAYS = {"closed": closed, "dropped": dropped, "abandoned": abandoned}


def faults(records):
    """The SDK's records at warning or above, or with a traceback."""
    return [(r.name, r.levelname, r.getMessage()) for r in records
            if r.name.startswith("mcp.") and (r.levelno >= logging.WARNING or r.exc_info)]


@pytest.mark.parametrize("way", WAYS)
def test_leaving_is_no_error(served, caplog, log_since, way):
    caplog.set_level(logging.DEBUG, logger=TRANSPORT)
    run(WAYS[way](served.url))
    # the session's event stream is over once its writer says so
    deadline = time.monotonic() + TIMEOUT
    while not any(r.getMessage() == WRITER_ENDED for r in caplog.records):
        assert time.monotonic() < deadline, "the session's event stream did not end"
        time.sleep(0.02)
    time.sleep(0.1)
    assert faults(caplog.records) == []
    assert [e for e in log_since() if e[0] in ("warning", "error")] == []


@pytest.mark.parametrize("message, error, shown", [
    ("Error in standalone SSE writer", anyio.ClosedResourceError(), False),
    ("Error in standalone SSE writer", anyio.BrokenResourceError(), True),
    ("Error in standalone SSE writer", RuntimeError("boom"), True),
    ("Error in SSE writer", anyio.ClosedResourceError(), True),
    ("Error in message router", anyio.ClosedResourceError(), True),
    ("Unexpected closure of read stream in message router", anyio.ClosedResourceError(), True),
])
def test_only_the_benign_close_is_dropped(served, caplog, message, error, shown):
    caplog.set_level(logging.DEBUG, logger=TRANSPORT)
    try:
        raise error
    except Exception:
        logging.getLogger(TRANSPORT).exception(message)
    kept = [(r.getMessage(), r.exc_info[1]) for r in caplog.records if r.name == TRANSPORT]
    assert kept == ([(message, error)] if shown else [])


def test_error_logged_without_traceback_is_kept(served, caplog):
    logging.getLogger(TRANSPORT).error("Error in standalone SSE writer")
    assert [r.getMessage() for r in caplog.records if r.name == TRANSPORT] == [
        "Error in standalone SSE writer"]


@pytest.fixture
def server_process(tmp_path):
    """The server module run as the process manager runs it, its output in
    logs/server.log; yields (base URL, a function that stops it and returns
    the log's text)."""
    port = free_port()
    config = tmp_path / ".orvane" / "server_config.yaml"
    config.parent.mkdir()
    config.write_text(yaml.safe_dump({"server": {"host": "127.0.0.1", "port": port, "threads": 1},
                                      "health": {"enabled": False}, "mmc": {"enabled": False}}))
    log = tmp_path / ".orvane" / "logs" / "server.log"
    log.parent.mkdir()
    env = {k: v for k, v in os.environ.items() if not k.startswith(("ORVANE_", "ANPR_"))}
    env.update(HOME=str(tmp_path), PYTHONPATH=str(ROOT), ORVANE_ANPR_SKIP_UPDATE="1")
    base = f"http://127.0.0.1:{port}"
    with open(log, "ab") as out:
        proc = subprocess.Popen(
            [sys.executable, "-u", "-m", "orvane_anpr.server", "--host", "127.0.0.1", "--port",
             str(port), "--config", str(config)],
            cwd=tmp_path, env=env, stdout=out, stderr=subprocess.STDOUT)

    def stop():
        if proc.poll() is None:
            proc.send_signal(signal.SIGINT)
            proc.wait(TIMEOUT)
        return log.read_text()

    try:
        deadline = time.monotonic() + 240
        while True:
            assert proc.poll() is None, log.read_text()
            with contextlib.suppress(httpx.HTTPError):
                if httpx.get(base + "/api/health", timeout=5).json().get("models_loaded"):
                    break
            assert time.monotonic() < deadline, "the server did not come up"
            time.sleep(0.2)
        yield base, stop
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(10)


def test_server_log_stays_clean(server_process):
    base, stop = server_process

    async def leave_every_way():
        for way in WAYS.values():
            await way(base)

    run(leave_every_way())
    time.sleep(0.5)
    ring = httpx.get(base + "/api/logs", params={"limit": 500}, timeout=TIMEOUT).json()
    text = stop()
    assert "Server ready on " in text and "Server shutting down" in text
    assert "Traceback" not in text and "Error" not in text, text
    assert [e for e in ring if e["level"] in ("warning", "error")] == []

"""Tool calls under the server's bounds of waiting work: a full queue of
recognitions, or of URL fetches, refuses a tool's work at once, in the words
the HTTP routes answer with."""
import asyncio
import base64
import io
import socket
import threading

import httpx
from PIL import Image

from orvane_anpr import orvane_anpr_server_app as app_mod
from tests.server_api.test_bounds import _wait_until
from tests.support.held_recognitions import blocked  # noqa: F401 (fixture)

from .conftest import answer, mcp_session, run, sample

# A refused call answers at once; one that was queued would wait far longer.
REFUSED_WITHIN = 15


def _tool_calls(served, calls):
    """The tools' answers, one session, each call bounded by REFUSED_WITHIN."""
    async def go():
        async with mcp_session(served.url) as (session, _):
            return [answer(await asyncio.wait_for(session.call_tool(name, arguments), REFUSED_WITHIN))
                    for name, arguments in calls]
    return run(go())


def _senders(target, n):
    threads = [threading.Thread(target=target) for _ in range(n)]
    for t in threads:
        t.start()
    return threads


def test_tool_detections_past_the_queue_bound_are_refused_at_once(served, blocked, images):
    release, entered = blocked
    workers = app_mod.state.config["server"]["threads"]
    bound = 32 * workers
    buf = io.BytesIO()
    Image.new("RGB", (320, 240), (90, 120, 150)).save(buf, "JPEG")
    filler, car = buf.getvalue(), base64.b64encode(sample("car_1080p.jpg")).decode()
    answers = []

    def send():
        with httpx.Client(base_url=served.url, timeout=120) as c:
            answers.append(c.post("/api/anpr/binary", content=filler).json().get("success"))

    senders = _senders(send, workers + bound)
    try:
        assert _wait_until(lambda: len(entered) == workers
                           and app_mod.executor._work_queue.qsize() == bound)
        busy = (f"Server busy: {bound} recognitions are waiting for a worker "
                "(at most 32 per worker); retry later")
        assert _tool_calls(served, [
            ("detect_plate", {"image_base64": car}),
            ("detect_plate_url", {"image_url": images.base + "car.jpg"}),
        ]) == [{"error": busy}] * 2
        assert len(entered) == workers and app_mod.executor._work_queue.qsize() == bound
    finally:
        release.set()
        for t in senders:
            t.join(120)
    assert answers == [True] * (workers + bound)
    # The places are given back: a tool's detection is admitted again.
    [summary] = _tool_calls(served, [("detect_plate", {"image_base64": car})])
    assert summary["count"] >= 1 and entered[-1] == "mcp-agent"


def test_a_tool_url_fetch_takes_a_place_of_the_fetchers_pool(served, switch, images):
    # A host that takes connections and never answers: the fetchers' 8
    # workers hang on it and 32 more fetches wait, so the 41st is refused.
    hold = socket.create_server(("127.0.0.1", 0), backlog=64)
    switch({"images.test": "127.0.0.1", "hold.test": "127.0.0.1"})
    held_url = f"http://hold.test:{hold.getsockname()[1]}/a.jpg"
    answers = []

    def by_url():
        with httpx.Client(base_url=served.url, timeout=120) as c:
            answers.append(c.post("/api/anpr/url", json={"url": held_url}).status_code)

    senders = _senders(by_url, 8 + 32 + 1)
    try:
        assert _wait_until(lambda: 503 in answers)
        [refused] = _tool_calls(served, [("detect_plate_url", {"image_url": images.base + "car.jpg"})])
        assert refused == {"error": "Server busy: 32 image fetches are waiting (at most 32); retry later"}
        assert images.requests == []
    finally:
        hold.close()  # the hanging fetches fail at once, the waiting ones after them
        for t in senders:
            t.join(120)
    assert sorted(answers) == [200] * 40 + [503]
    [summary] = _tool_calls(served, [("detect_plate_url", {"image_url": images.base + "car.jpg"})])
    assert summary["count"] >= 1

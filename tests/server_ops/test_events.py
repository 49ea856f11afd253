"""The event stream through a streaming HTTP client: the greeting, log and
alert frames, removal of the client's queue, the 100-event bound, the cap
on clients."""
import asyncio
import json
import socket

import httpx
import pytest

from orvane_anpr import orvane_anpr_server_app as app_mod

from .conftest import sample, wait_until

GREETING = b"event: connected\ndata: {}\n\n"


class Stream:
    """One client of GET /api/events, read frame by frame (every read waits
    at most 15 s)."""

    def __init__(self, url, receive_buffer=None):
        options = [(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)] if receive_buffer else None
        transport = httpx.HTTPTransport(socket_options=options)
        self._client = httpx.Client(base_url=url, timeout=15, transport=transport)
        self._cm = self._client.stream("GET", "/api/events")
        self.response = self._cm.__enter__()
        self._chunks = self.response.iter_raw()
        self._buffer = b""

    def chunk(self):
        return next(self._chunks)

    def frame(self):
        while b"\n\n" not in self._buffer:
            self._buffer += next(self._chunks)
        frame, _, self._buffer = self._buffer.partition(b"\n\n")
        return frame + b"\n\n"

    def event(self):
        frame = self.frame()
        assert frame.startswith(b"data: ") and frame.count(b"\n") == 2, frame[:200]
        return json.loads(frame[len(b"data: "):])

    def event_where(self, predicate, most=200):
        for _ in range(most):
            event = self.event()
            if predicate(event):
                return event
        raise AssertionError("no such event")

    def close(self):
        self._cm.__exit__(None, None, None)
        self._client.close()


@pytest.fixture
def streams(served):
    """Opens streams; every one is closed after the test, and its queue gone."""
    opened = []

    def open_stream(**kwargs):
        s = Stream(served.url, **kwargs)
        opened.append(s)
        return s

    yield open_stream
    for s in opened:
        s.close()
    assert wait_until(lambda: len(app_mod._sse_subscribers) == 0)


def test_greeting_then_later_log_lines(streams, capsys):
    app_mod.add_log("before the client came")
    s = streams()
    assert s.response.status_code == 200
    assert s.response.headers["content-type"].startswith("text/event-stream")
    assert s.response.headers["cache-control"] == "no-cache"
    assert s.response.headers["x-accel-buffering"] == "no"
    assert s.chunk() == GREETING  # the first bytes, one chunk
    assert wait_until(lambda: len(app_mod._sse_subscribers) == 1)
    app_mod.add_log("Zeile eins\nÜberwachung ✓ 🚗", "warning")
    frame = s.frame()
    entry = app_mod.state.log_queue[-1]
    assert frame == b"data: " + json.dumps(entry).encode() + b"\n\n"  # unchanged by the middleware
    assert b"\\n" in frame and b"\\u00dc" in frame and b"\\ud83d\\ude97" in frame
    assert list(json.loads(frame[6:])) == ["timestamp", "full_timestamp", "message", "level"]


def test_lines_between_polls_arrive_in_order(streams, capsys):
    s = streams()
    assert s.frame() == GREETING
    for i in range(5):
        app_mod.add_log(f"burst {i}")
    assert [s.event()["message"] for _ in range(5)] == [f"burst {i}" for i in range(5)]


def test_alert_frame_of_a_watchlist_hit(served, client, streams):
    image = sample("car_1080p.jpg")
    plate = client.post("/api/anpr", files={"image": ("car.jpg", image)}).json()["results"][0]["plate_text"]
    db = app_mod.state.db
    entry = db.add_watchlist(plate, "stolen")
    try:
        s = streams()
        assert s.frame() == GREETING
        r = client.post("/api/anpr", files={"image": ("car.jpg", image)})
        event = s.event_where(lambda e: e["level"] == "alert")
    finally:
        db.remove_watchlist(entry)
    assert list(event) == ["timestamp", "full_timestamp", "message", "level", "alert", "detection_id"]
    assert event["message"] == f"WATCHLIST ALERT: {plate} [stolen]"
    assert event["detection_id"] == r.json()["detection_id"]
    hit = event["alert"]
    assert (hit["plate"], hit["label"]) == (plate, "stolen") and "alert_id" in hit
    # the alert event goes to the stream only
    assert not any(e["level"] == "alert" for e in app_mod.state.log_queue)


def test_alert_frame_with_a_number_json_has_no_form_for(streams):
    """A hit holding NaN or an infinity (a cloud reading's confidence) still
    reaches the page as JSON a browser parses: such numbers come as null."""
    s = streams()
    assert s.frame() == GREETING
    assert wait_until(lambda: len(app_mod._sse_subscribers) == 1)
    app_mod._fire_watchlist_alert({"plate": "NAN1", "label": "odd", "confidence": float("nan"),
                                   "scores": [float("inf"), 0.5]}, 7)

    def refuse(word):
        raise ValueError(f"{word} is not JSON")

    while True:
        event = json.loads(s.frame()[len(b"data: "):], parse_constant=refuse)
        if event.get("level") == "alert":
            break
    assert event["alert"] == {"plate": "NAN1", "label": "odd", "confidence": None, "scores": [None, 0.5]}
    assert event["detection_id"] == 7


@pytest.mark.parametrize("read_greeting", [True, False])
def test_queue_removed_when_the_client_goes(streams, read_greeting, capsys):
    s = streams()
    if read_greeting:
        assert s.chunk() == GREETING
    assert wait_until(lambda: len(app_mod._sse_subscribers) == 1)
    queue = app_mod._sse_subscribers[0]
    s.close()
    assert wait_until(lambda: len(app_mod._sse_subscribers) == 0)
    app_mod.add_log("nobody listens")
    assert len(queue) == 0


def test_the_earlier_client_keeps_streaming(streams, capsys):
    first, second = streams(), streams()
    assert first.frame() == GREETING and second.frame() == GREETING
    assert wait_until(lambda: len(app_mod._sse_subscribers) == 2)
    mine = app_mod._sse_subscribers[0]
    second.close()
    assert wait_until(lambda: len(app_mod._sse_subscribers) == 1)
    assert app_mod._sse_subscribers[0] is mine
    app_mod.add_log("still here")
    assert first.event_where(lambda e: e["message"] == "still here")


def test_oldest_events_dropped_past_100(streams):
    """A client that stops reading: its server side blocks once the
    connection's buffers are full, its queue keeps the newest 100 events."""
    s = streams(receive_buffer=64 * 1024)
    assert s.frame() == GREETING
    assert wait_until(lambda: len(app_mod._sse_subscribers) == 1)
    queue = app_mod._sse_subscribers[0]
    big = "x" * (128 * 1024)
    for _ in range(40):  # until the server side blocks and the queue stays full
        for _ in range(40):
            app_mod._fire_watchlist_alert({"plate": big, "label": "fill"}, -1)
        if len(queue) == 100 and not wait_until(lambda: len(queue) < 100, timeout=1.0):
            break
    else:
        pytest.fail("the server side never blocked")
    for i in range(150):
        app_mod._fire_watchlist_alert({"plate": f"M{i}", "label": "mark"}, i)
    assert queue.dropped >= 50
    marks = []
    while not marks or marks[-1] != 149:
        event = s.event()
        if event["alert"]["label"] == "mark":
            marks.append(event["detection_id"])
    assert marks == list(range(50, 150))


def test_clients_are_capped(client, served):
    cap = app_mod._MAX_SSE_SUBSCRIBERS
    placeholders = [[] for _ in range(cap)]
    app_mod._sse_subscribers.extend(placeholders)
    try:
        r = client.get("/api/events")
        assert r.status_code == 503
        assert r.json() == {"detail": f"Too many event-stream clients (at most {cap}); try again later"}
    finally:
        for p in placeholders:
            app_mod._sse_subscribers.remove(p)
    assert len(app_mod._sse_subscribers) == 0


def test_an_idle_stream_waits_without_turns_and_a_burst_comes_in_one_chunk(served, capsys):
    """An idle stream is not woken until an event comes (no empty turns), and
    events that come close together reach it in one write."""
    route = next(r for r in served.app.routes if getattr(r, "path", "") == "/api/events")
    frames = route.endpoint(request=None).body_iterator

    async def run():
        assert await frames.__anext__() == GREETING
        pending = asyncio.ensure_future(frames.__anext__())
        done, _ = await asyncio.wait([pending], timeout=1.6)
        assert not done, "an idle stream was woken"
        for i in range(3):
            app_mod.add_log(f"gathered {i}")
        chunk = await asyncio.wait_for(pending, 5)
        assert [json.loads(f[len(b"data: "):])["message"] for f in chunk.split(b"\n\n") if f] == \
            ["gathered 0", "gathered 1", "gathered 2"]

    try:
        asyncio.run(run())
    finally:
        frames.close()
    assert wait_until(lambda: len(app_mod._sse_subscribers) == 0)

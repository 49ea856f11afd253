"""Work one client can make unbounded, against the real server: slow and
endless request bodies, bodies past a route's cap, malformed chunking, and
more recognitions than the queue takes."""
import io
import json
import socket
import threading
import time
from urllib.parse import urlsplit

import httpx
import pytest
from PIL import Image

from orvane_anpr import orvane_anpr_server_app as app_mod
from tests.support.held_recognitions import blocked  # noqa: F401 (fixture)

MB = 1024 * 1024
JSON_CAP = f"A request body larger than 1 MB ({MB} bytes) is not accepted"


def _port(served):
    return urlsplit(served.url).port


def _open(served, head, body=b""):
    """A connection that sent `head` (the request line and headers) and the
    start of a body, and then nothing more."""
    s = socket.create_connection(("127.0.0.1", _port(served)), timeout=30)
    s.sendall(head.replace(b"\n", b"\r\n") + b"\r\n" + body)
    return s


def _answer(sock):
    """Everything the server sends until it closes the connection."""
    data = b""
    while chunk := sock.recv(65536):
        data += chunk
    return data


def _response(sock):
    """One response: its head and its body (by its Content-Length)."""
    data = b""
    while b"\r\n\r\n" not in data:
        data += sock.recv(65536)
    head, _, body = data.partition(b"\r\n\r\n")
    length = next(int(line.split(b":")[1]) for line in head.split(b"\r\n")
                  if line.lower().startswith(b"content-length:"))
    while len(body) < length:
        body += sock.recv(65536)
    return head, body


def _json_request(method, path, length):
    return (f"{method} {path} HTTP/1.1\nHost: 127.0.0.1\nContent-Type: application/json\n"
            f"Content-Length: {length}\n").encode()


def _chunked(path):
    return (f"POST {path} HTTP/1.1\nHost: 127.0.0.1\nTransfer-Encoding: chunked\n").encode()


def _multipart_head(path, length):
    return (f"POST {path} HTTP/1.1\nHost: 127.0.0.1\n"
            f"Content-Type: multipart/form-data; boundary=b0\nContent-Length: {length}\n").encode()


@pytest.fixture
def deadline():
    """The whole-body deadline shortened for one test."""
    def set_to(seconds):
        app_mod._body_test_switch(seconds)
    yield set_to
    app_mod._body_test_switch()


# A started body of each kind that never completes.
SLOW = [
    (_json_request("PUT", "/api/region", 1000), b'{"region"'),
    (_json_request("POST", "/api/history/batch-delete", 1000), b'{"ids": [1'),
    (_chunked("/api/anpr/binary"), b"5\r\nabcde\r\n"),
    (_multipart_head("/api/anpr", 100000),
     b'--b0\r\nContent-Disposition: form-data; name="image"; filename="a.jpg"\r\n\r\nxx'),
]


def test_slow_bodies_hold_no_thread_and_end_at_the_deadline(served, deadline):
    deadline(4)
    # More bodies that a route reads whole than the framework has threads (40).
    conns = [_open(served, *SLOW[i % len(SLOW)]) for i in range(60)]
    try:
        time.sleep(0.5)  # every request has reached its route
        with httpx.Client(base_url=served.url, timeout=10) as c:
            assert c.get("/api/health").json()["server_id"] == "orvane-anpr"
            assert c.get("/api/history").status_code == 200
            assert c.get("/").status_code == 200
        answers = [_answer(s) for s in conns]
    finally:
        for s in conns:
            s.close()
    for data in answers:
        head, _, body = data.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 408 ") and b"connection: close" in head.lower()
        assert json.loads(body) == {"detail": "Request body not received within 4 s: connection closed"}


def test_a_bad_chunk_size_is_a_400(served):
    s = _open(served, _chunked("/api/anpr/binary"), b"ffffffffffffffffffff\r\nab")
    try:
        assert _answer(s).startswith(b"HTTP/1.1 400 ")
    finally:
        s.close()


@pytest.mark.parametrize("method, path", [
    ("PUT", "/api/region"), ("PUT", "/api/models"), ("PUT", "/api/mmc/backend"),
    ("POST", "/api/history/batch-delete"), ("POST", "/api/watchlist"), ("POST", "/api/anpr/url"),
])
def test_json_bodies_past_1_mb_are_refused_unread(served, calls, method, path):
    s = _open(served, _json_request(method, path, MB + 1), b"{")
    try:
        head, body = _response(s)
    finally:
        s.close()
    assert head.startswith(b"HTTP/1.1 413 ")
    assert json.loads(body) == {"detail": JSON_CAP}
    assert calls == []


def test_a_chunked_json_body_is_cut_at_the_cap(client):
    pieces = (b'{"ids": [' if i == 0 else b" " * 65536 for i in range(20))
    r = client.post("/api/history/batch-delete", content=pieces,
                    headers={"Content-Type": "application/json"})
    assert (r.status_code, r.json()) == (413, {"detail": JSON_CAP})


def test_a_json_body_of_exactly_the_cap_is_read(client):
    text = '{"ids": [987654321]' + " " * (MB - 20) + "}"
    assert len(text) == MB
    r = client.post("/api/history/batch-delete", content=text,
                    headers={"Content-Type": "application/json"})
    assert (r.status_code, r.json()) == (200, {"deleted": 0})


# ------------------------------------------------------------- the queue

def _wait_until(cond, timeout=60):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(0.05)
    return False


def test_recognitions_past_the_queue_bound_get_503_with_retry_after(served, blocked):
    release, entered = blocked
    workers = app_mod.state.config["server"]["threads"]
    bound = 32 * workers
    buf = io.BytesIO()
    Image.new("RGB", (320, 240), (90, 120, 150)).save(buf, "JPEG")
    image = buf.getvalue()
    answers = []

    def send():
        with httpx.Client(base_url=served.url, timeout=120) as c:
            r = c.post("/api/anpr/binary", content=image)
            answers.append((r.status_code, r.json().get("success")))

    senders = [threading.Thread(target=send) for _ in range(workers + bound)]
    for t in senders:
        t.start()
    try:
        assert _wait_until(lambda: len(entered) == workers
                           and app_mod.executor._work_queue.qsize() == bound)
        with httpx.Client(base_url=served.url, timeout=30) as c:
            refused = [
                c.post("/api/anpr/binary", content=image),
                c.post("/api/anpr", files={"image": ("car.jpg", image)}),
                c.post("/api/anpr/batch", files=[("images", ("car.jpg", image))] * 2),
            ]
            for r in refused:
                assert r.status_code == 503 and r.headers["retry-after"] == "1"
                assert r.json()["detail"] == (
                    f"Server busy: {bound} recognitions are waiting for a worker "
                    "(at most 32 per worker); retry later")
            assert c.get("/api/health").status_code == 200
    finally:
        release.set()
        for t in senders:
            t.join(120)
    assert answers == [(200, True)] * (workers + bound)
    # The places are given back: the queue takes recognitions again.
    with httpx.Client(base_url=served.url, timeout=60) as c:
        assert c.post("/api/anpr/binary", content=image).json()["success"] is True

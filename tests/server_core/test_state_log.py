"""ServerState, the module globals, the log ring with its console line, and the
fan-out of log entries and watchlist alerts to the event-stream queues."""
import io
import re
import subprocess
import sys
import threading

import pytest

FRESH = r"""
import sys, time, json
{prelude}
before = time.time()
from orvane_anpr import orvane_anpr_server_app as m
s = m.state
print(json.dumps({{
    "empty": [x is None for x in (s.detector, s.ocr, s.mmc, s.db, s.results_dir,
                                   m.executor, m.health_monitor, m._mcp_session_mgr, m._mcp_ctx)],
    "values": [s.ocr_cache, s.default_region, s.mmc_backend, s.mmc_quota_exhausted,
               s.request_count, s.error_count, s.mmc_calls_today, s.mmc_daily_limit,
               s.mmc_usage_url, s.mmc_user_id, s.mmc_signature, s.config,
               len(s.log_queue), s.log_queue.maxlen, m._sse_subscribers],
    "started": before <= s.start_time <= time.time(),
    "version": m._pkg_version,
    "lock": type(m._ocr_cache_lock).__name__,
    "threads": [t.name for t in __import__("threading").enumerate()],
}}))
"""


def _fresh(prelude=""):
    out = subprocess.run([sys.executable, "-c", FRESH.format(prelude=prelude)],
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    import json
    return json.loads(out.stdout.strip().splitlines()[-1])


def test_state_right_after_import():
    got = _fresh()
    assert got["empty"] == [True] * 9
    assert got["values"] == [{}, "univ", "cloud", False, 0, 0, 0, 0, "", "", "", {}, 0, 500, []]
    assert got["started"]
    import orvane_anpr
    assert got["version"] == orvane_anpr.__version__
    assert got["lock"] == "lock"
    assert got["threads"] == ["MainThread"]  # importing starts nothing


def test_version_unknown_without_version_module():
    got = _fresh("import orvane_anpr; sys.modules['orvane_anpr._version'] = None")
    assert got["version"] == "unknown"


def test_fields_take_and_keep_objects(server):
    s = server.state
    marker = object()
    s.detector = marker
    s.request_count = 7
    s.config = {"a": 1}
    assert s.detector is marker and s.request_count == 7 and s.config == {"a": 1}
    assert isinstance(server.ServerState(), server.ServerState)


# ------------------------------------------------------------------ the log

def _line(capsys):
    return capsys.readouterr().out.splitlines()


@pytest.mark.parametrize("level,symbol", [
    ("info", "i"), ("success", "+"), ("error", "x"), ("warning", "!"), ("alert", "i"), ("odd", "i"),
])
def test_log_entry_and_console_line(server, capsys, level, symbol):
    server.add_log("Model reload successful", level)
    entry = server.state.log_queue[-1]
    assert list(entry) == ["timestamp", "full_timestamp", "message", "level"]
    assert entry["level"] == level and entry["message"] == "Model reload successful"
    assert re.fullmatch(r"\d\d:\d\d:\d\d", entry["timestamp"])
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?", entry["full_timestamp"])
    assert entry["full_timestamp"][11:19] == entry["timestamp"]
    assert _line(capsys) == [f"[{entry['timestamp']}] [{symbol}] Model reload successful"]


def test_default_level_is_info(server, capsys):
    server.add_log("Server shutting down")
    assert server.state.log_queue[-1]["level"] == "info"
    assert _line(capsys)[0].endswith("[i] Server shutting down")


@pytest.mark.parametrize("message,shown", [
    ("a\nb", "a\\nb"),
    ("a\r\n[12:00:00] [+] forged", "a\\r\\n[12:00:00] [+] forged"),
    ("tab\there", "tab\\there"),
    ("\x1b[31mred", "\\x1b[31mred"),
    ("nul\x00", "nul\\x00"),
    ("c1\x85next", "c1\\x85next"),
    ("sep\u2028line", "sep\\u2028line"),
    ("plain é 漢字", "plain é 漢字"),
])
def test_console_line_cannot_be_split(server, capsys, message, shown):
    server.add_log(message)
    lines = _line(capsys)
    assert len(lines) == 1 and lines[0].endswith("[i] " + shown)
    # the ring and the streams keep the message itself
    assert server.state.log_queue[-1]["message"] == message


def test_unencodable_console_line_falls_back(server, monkeypatch):
    written = []

    class Narrow:  # a stream that names no encoding
        def write(self, text):
            if "é" in text:
                raise UnicodeEncodeError("narrow", text, 0, 1, "cannot encode")
            written.append(text)

        def flush(self):
            pass

    monkeypatch.setattr(sys, "stdout", Narrow())
    server.add_log("café")
    assert written[0].endswith("] [i] caf?\n")
    assert server.state.log_queue[-1]["message"] == "café"


@pytest.mark.parametrize("encoding, message, shown", [
    ("latin-1", "10.0.0.1 - Detected: 品川 300 あ 12-34 (0.41s)",
     "10.0.0.1 - Detected: ?? 300 ? 12-34 (0.41s)"),
    ("latin-1", "Detected: MÜ 1234", "Detected: MÜ 1234"),
    ("ascii", "Detected: 도4850", "Detected: ?4850"),
    ("utf-8", "lone \ud800 surrogate", "lone ? surrogate"),
])
def test_console_line_in_the_streams_own_encoding(server, monkeypatch, encoding, message, shown):
    raw = io.BytesIO()
    stream = io.TextIOWrapper(raw, encoding=encoding, write_through=True)
    monkeypatch.setattr(sys, "stdout", stream)
    server.add_log(message, "success")
    line = raw.getvalue().decode(encoding)
    assert line.endswith(f"] [+] {shown}\n")
    assert server.state.log_queue[-1]["message"] == message


def test_a_failing_console_never_fails_the_caller(server, monkeypatch):
    class Closed:
        encoding = "utf-8"

        def write(self, text):
            raise OSError(5, "Input/output error")

        def flush(self):
            raise OSError(5, "Input/output error")

    monkeypatch.setattr(sys, "stdout", Closed())
    server.add_log("still logged", "warning")
    assert server.state.log_queue[-1]["message"] == "still logged"


def test_ring_keeps_the_last_500(server, capsys):
    for i in range(501):
        server.add_log(f"m{i}")
    ring = server.state.log_queue
    assert len(ring) == 500
    assert ring[0]["message"] == "m1" and ring[-1]["message"] == "m500"


def test_secrets_never_reach_log_or_events(server, capsys):
    s = server.state
    s.mmc_user_id = "user-4711"
    s.mmc_signature = "SIG-abcdef-123"
    s.config = {"mmc": {"api_secret": "topsecret-xyz"}}
    q = server._subscribe()
    server.add_log("failed for user-4711 with SIG-abcdef-123 and topsecret-xyz twice topsecret-xyz")
    expected = "failed for *** with *** and *** twice ***"
    assert s.log_queue[-1]["message"] == expected
    assert q.get(1)["message"] == expected
    out = capsys.readouterr().out
    for secret in ("user-4711", "SIG-abcdef-123", "topsecret-xyz"):
        assert secret not in out


# ------------------------------------------------------------ event queues

def test_every_subscriber_gets_each_entry(server, capsys):
    queues = [server._subscribe() for _ in range(3)]
    server.add_log("one", "warning")
    got = [q.get(1) for q in queues]
    assert all(g is got[0] for g in got)  # the same entry for all
    assert got[0]["message"] == "one" and got[0]["level"] == "warning"
    assert all(q.get(0) is None for q in queues)


def test_queue_drops_its_oldest_beyond_100(server, capsys):
    q = server._subscribe()
    assert q.maxlen == 100
    for i in range(150):
        server.add_log(f"e{i}")
    assert len(q) == 100 and q.dropped == 50
    assert [q.get(0)["message"] for _ in range(100)] == [f"e{i}" for i in range(50, 150)]


def test_a_failing_queue_does_not_stop_the_others(server, capsys):
    class Broken:
        def append(self, event):
            raise RuntimeError("full")

    server._sse_subscribers.append(Broken())
    plain = []
    server._sse_subscribers.append(plain)
    q = server._subscribe()
    server.add_log("still delivered")
    assert plain[0]["message"] == "still delivered"
    assert q.get(1)["message"] == "still delivered"


def test_no_subscribers_no_error(server, capsys):
    server.add_log("alone")
    server._fire_watchlist_alert({"plate": "AB1", "label": "x"}, 3)


def test_subscriber_count_is_capped(server):
    limit = server._MAX_SSE_SUBSCRIBERS
    queues = [server._subscribe() for _ in range(limit)]
    with pytest.raises(RuntimeError, match="Too many event-stream clients"):
        server._subscribe()
    server._unsubscribe(queues[0])
    assert len(server._sse_subscribers) == limit - 1
    server._unsubscribe(queues[0])  # already gone: nothing happens
    server._subscribe()


def test_get_waits_for_an_event_from_another_thread(server, capsys):
    q = server._subscribe()
    t = threading.Timer(0.05, server.add_log, args=("late",))
    t.start()
    try:
        event = q.get(5)
    finally:
        t.join(5)
    assert event["message"] == "late"


def test_log_ring_and_queues_under_threads(server, capsys):
    queues = [server._subscribe() for _ in range(4)]
    received = []
    stop = threading.Event()

    def drain():
        while not stop.is_set() or len(queues[0]):
            e = queues[0].get(0.05)
            if e is not None:
                received.append(e["message"])

    reader = threading.Thread(target=drain)
    reader.start()
    writers = [threading.Thread(target=lambda w=w: [server.add_log(f"w{w}-{i}") for i in range(300)])
               for w in range(6)]
    for t in writers:
        t.start()
    for t in writers:
        t.join(60)
    stop.set()
    reader.join(60)
    assert not reader.is_alive() and not any(t.is_alive() for t in writers)
    assert len(server.state.log_queue) == 500
    # the drained queue lost only what it dropped; the others hold at most 100
    assert len(received) + queues[0].dropped == 1800
    assert len(set(received)) == len(received)
    for q in queues[1:]:
        assert len(q) == 100 and q.dropped == 1700
    for w in range(6):  # one writer's entries stay in order
        mine = [m for m in received if m.startswith(f"w{w}-")]
        assert mine == sorted(mine, key=lambda m: int(m.split("-")[1]))


# ------------------------------------------------------------ watchlist alerts

def test_watchlist_alert_event(server, capsys):
    q = server._subscribe()
    hit = {"alert_id": 9, "plate": "AB123", "watchlist_plate": "AB-123", "label": "", "confidence": 91}
    server._fire_watchlist_alert(hit, 42)
    event = q.get(1)
    assert list(event) == ["timestamp", "full_timestamp", "message", "level", "alert", "detection_id"]
    assert event["message"] == "WATCHLIST ALERT: AB123 []"
    assert event["level"] == "alert" and event["alert"] is hit and event["detection_id"] == 42
    # neither printed nor kept
    assert capsys.readouterr().out == "" and len(server.state.log_queue) == 0


def test_watchlist_alert_needs_plate_and_label(server):
    q = server._subscribe()
    with pytest.raises(KeyError):
        server._fire_watchlist_alert({"plate": "AB123"}, 1)
    assert len(q) == 0

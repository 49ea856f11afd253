"""The lifespan, entered and left by a real FastAPI application through
Starlette's test client."""
import contextlib
from pathlib import Path

import pytest
from fastapi import FastAPI
from starlette.testclient import TestClient

import orvane_anpr

from tests.support.storage import read_only

from .helpers import default_config

# The server answers loopback Host names only.
LOCAL = "http://127.0.0.1"


class Recorder:
    """One list of what happened, in order, across the fakes below."""

    def __init__(self, server):
        self.server = server
        self.events = []

    def last_log(self):
        ring = self.server.state.log_queue
        return ring[-1]["message"] if ring else None


class FakePool:
    def __init__(self, rec, fail=False):
        self.rec, self.fail = rec, fail

    def shutdown(self, wait=True):
        monitor = self.rec.server.health_monitor
        alive = monitor is not None and monitor._thread.is_alive()
        self.rec.events.append(("pool shutdown", wait, "monitor alive" if alive else "monitor gone"))
        if self.fail:
            raise RuntimeError("pool broke")


class FakeSessions:
    def __init__(self, rec, fail_enter=False, fail_exit=False):
        self.rec, self.fail_enter, self.fail_exit = rec, fail_enter, fail_exit

    def run(self):
        rec, fail_enter, fail_exit = self.rec, self.fail_enter, self.fail_exit

        @contextlib.asynccontextmanager
        async def ctx():
            rec.events.append(("mcp enter", rec.last_log()))
            if fail_enter:
                raise RuntimeError("mcp would not start")
            yield
            rec.events.append(("mcp exit",))
            if fail_exit:
                raise RuntimeError("mcp would not stop")

        return ctx()


class Engine:
    """The on-device engine stand-in: records its start and close."""

    rec = None

    def __init__(self, **kwargs):
        Engine.rec.events.append(("engine start",))

    def close(self):
        Engine.rec.events.append(("engine close", Engine.rec.last_log()))


@pytest.fixture
def rec(server, factories, monkeypatch):
    r = Recorder(server)
    Engine.rec = r
    monkeypatch.setattr(orvane_anpr, "ov_anpr_mmc_local", Engine, raising=False)
    server.state.config = default_config(mmc={"enabled": True, "backend": "local"})
    server.executor = FakePool(r)
    server._mcp_session_mgr = FakeSessions(r)
    return r


def _app(server, threads=4, enabled=True, interval=30, max_failures=3):
    app = FastAPI(lifespan=server._make_lifespan(threads, enabled, interval, max_failures))

    @app.get("/ping")
    def ping():
        return {"models": server.state.detector is not None}

    return app


def _messages(server):
    return [e["message"] for e in server.state.log_queue]


def test_start_up_and_shutdown_in_order(server, rec, capsys, _isolated_home):
    with TestClient(_app(server), base_url=LOCAL) as client:
        assert client.get("/ping").json() == {"models": True}
        monitor = server.health_monitor
        assert monitor._thread.is_alive() and monitor._thread.name == "health-monitor"
        started = _messages(server)
    home = Path(_isolated_home) / ".orvane"
    assert all((home / d).is_dir() for d in ("logs", "results"))
    assert (home / "server_history.db").is_file()
    assert server.state.db is not None and server.state.results_dir == home / "results"
    assert started == [
        "Loading detector v16 (640p_fp32, backend=cpu)...",
        "Loading OCR v16 (fp32, region=univ, backend=cpu)...",
        "Models loaded successfully!",
        "Loading local MMC model (Qwen3-VL)... this may take a moment",
        "MMC local (on-device VLM) enrichment enabled",
        "Server ready on 127.0.0.1:8000 (threads=4, backend=cpu)",
        "Health monitor started (interval=30s, max_failures=3)",
    ]
    assert rec.events == [
        ("engine start",),
        ("mcp enter", "Health monitor started (interval=30s, max_failures=3)"),
        ("mcp exit",),
        ("pool shutdown", False, "monitor gone"),
        ("engine close", "Health monitor started (interval=30s, max_failures=3)"),
    ]
    assert _messages(server)[-1] == "Server shutting down"
    assert server.state.mmc is None and not monitor._thread.is_alive()
    assert server._mcp_ctx is not None  # left set after the exit


def test_without_monitor_and_tool_server(server, rec):
    server._mcp_session_mgr = None
    server.executor = None
    server.state.config["mmc"] = {"enabled": False}
    with TestClient(_app(server, threads=2, enabled=False), base_url=LOCAL):
        assert server.health_monitor is None
    assert rec.events == []
    assert _messages(server)[-3:] == ["MMC disabled by config",
                                      "Server ready on 127.0.0.1:8000 (threads=2, backend=cpu)",
                                      "Server shutting down"]


def test_models_that_fail_still_start_the_server(server, rec, factories):
    factories.fail.add("ov_anpr_detector_v16")
    del server.state.config["models"]["backend"]
    with TestClient(_app(server, max_failures=2), base_url=LOCAL) as client:
        assert client.get("/ping").json() == {"models": False}
        messages = _messages(server)
    failed = messages.index("Failed to load models: Invalid model: 640p_fp32")
    assert messages[failed + 1] == "Server ready on 127.0.0.1:8000 (threads=4, backend=cpu)"
    assert messages[failed + 2] == "Health monitor started (interval=30s, max_failures=2)"


def test_database_in_a_new_directory(server, rec, tmp_path):
    target = tmp_path / "elsewhere" / "deeper" / "h.db"
    server.state.config["storage"]["database"] = str(target)
    with TestClient(_app(server), base_url=LOCAL):
        pass
    assert target.is_file()


def test_a_database_that_cannot_be_written_is_reported(server, rec, tmp_path):
    target = tmp_path / "h.db"
    server.ANPRDatabase(target).add_detection(["AB1"], [90], [[1, 2, 3, 4]], 0.1, 0.1, 0.1)
    server.state.config["storage"]["database"] = str(target)
    with read_only(target), TestClient(_app(server, enabled=False), base_url=LOCAL):
        problem = server.state.storage_error
        assert problem and "readonly" in problem and str(target) in problem
        assert "History database cannot be written: " + problem in _messages(server)
    with TestClient(_app(server, enabled=False), base_url=LOCAL):
        assert server.state.storage_error is None


@pytest.mark.parametrize("failing", ["pool", "mcp"])
def test_a_failing_shutdown_step_lets_the_others_run(server, rec, failing):
    if failing == "pool":
        server.executor = FakePool(rec, fail=True)
    else:
        server._mcp_session_mgr = FakeSessions(rec, fail_exit=True)
    client = TestClient(_app(server), base_url=LOCAL)
    client.__enter__()
    with pytest.raises(RuntimeError, match="pool broke" if failing == "pool" else "mcp would not stop"):
        client.__exit__(None, None, None)
    kinds = [e[0] for e in rec.events]
    assert kinds[-3:] == ["mcp exit", "pool shutdown", "engine close"]
    assert not server.health_monitor._thread.is_alive()
    assert _messages(server)[-1] == "Server shutting down"
    assert server.state.mmc is None


@pytest.mark.parametrize("failure", ["no port", "tool server"])
def test_a_failed_start_up_stops_what_it_started(server, rec, failure):
    if failure == "no port":
        del server.state.config["server"]["port"]
    else:
        server._mcp_session_mgr = FakeSessions(rec, fail_enter=True)
    with pytest.raises(Exception) as info:
        with TestClient(_app(server), base_url=LOCAL):
            pass
    assert "port" in str(info.value) or "mcp would not start" in str(info.value)
    assert ("engine close",) == rec.events[-1][:1]
    assert server.state.mmc is None
    monitor = server.health_monitor
    if failure == "no port":
        assert monitor is None
        assert not any(m.startswith("Server ready") for m in _messages(server))
    else:
        assert not monitor._thread.is_alive()


ALL_ADDRESSES = ("Listening on all addresses ({host}) with server.allowed_hosts empty: other "
                 "machines get 421 until the names or addresses they use for this server are "
                 "listed in server.allowed_hosts")
ONE_ADDRESS = ("Listening on {host} with server.allowed_hosts empty: other machines must use "
               "{host} as the host; any other name or address they use gets 421 until it is "
               "listed in server.allowed_hosts")


@pytest.mark.parametrize("host, allowed, line", [
    ("0.0.0.0", None, ALL_ADDRESSES),
    ("::", [], ALL_ADDRESSES),
    ("192.168.1.5", None, ONE_ADDRESS),
    ("anpr.lan", [""], ONE_ADDRESS),          # an entry that names nothing allows nothing
    ("0.0.0.0", ["anpr.lan"], None),
    ("0.0.0.0", "192.168.1.5", None),
    ("127.0.0.1", None, None),
    ("localhost", None, None),
    ("::1", None, None),
])
def test_a_server_beyond_loopback_without_allowed_hosts_says_so(server, rec, host, allowed, line):
    server._mcp_session_mgr = None
    section = server.state.config["server"]
    section["host"] = host
    if allowed is not None:
        section["allowed_hosts"] = allowed
    with TestClient(_app(server, enabled=False), base_url=LOCAL):
        entries = [(e["level"], e["message"]) for e in server.state.log_queue]
    ready = [i for i, (_, m) in enumerate(entries) if m.startswith("Server ready on ")]
    warned = [(lvl, m) for lvl, m in entries if "allowed_hosts" in m]
    if line is None:
        assert warned == []
    else:
        assert warned == [("warning", line.format(host=host))]
        assert entries[ready[0] + 1] == warned[0]  # right after the ready line, once


# Two histories whose servers share one configuration directory keep their
# pictures in one folder.

def start_on(server, database):
    """One start-up and shutdown of a server on the history at `database`."""
    server.state.config["storage"]["database"] = str(database)
    with TestClient(_app(server, enabled=False), base_url=LOCAL):
        pass


def pictures_folder(home):
    folder = Path(home) / ".orvane" / "results" / "images"
    folder.mkdir(parents=True, exist_ok=True)
    return folder


def add_rows(server, database, folder, count, pictured=()):
    """`count` rows in the history; those in `pictured` get a whole full picture
    and thumbnail, saved and recorded as a server saves them."""
    db = server.ANPRDatabase(database)
    rows = []
    for _ in range(count):
        row = db.add_detection(["AB1"], [90], [[1, 2, 3, 4]], 0.1, 0.1, 0.1)
        if len(rows) in pictured:
            for kind in ("full", "thumb"):
                (folder / f"{row}_{kind}.jpg").write_bytes(b"\xff\xd8 %s %d \xff\xd9" % (
                    database.stem.encode(), row))
            db.update_image_paths(row, image_path=f"{row}_full.jpg", thumbnail_path=f"{row}_thumb.jpg")
        rows.append(row)
    return db, rows


def saved(folder):
    return {p.name: p.read_bytes() for p in folder.glob("*.jpg")}


def recorded(db, row):
    found = db.get_detection(row)
    return found["image_path"], found["thumbnail_path"]


@pytest.mark.parametrize("b_rows", [1, 3])  # B without and with rows of every id A pictured
@pytest.mark.parametrize("a_started_first", [False, True], ids=["earlier-folder", "tidied-for-a"])
def test_a_start_up_on_another_history_leaves_its_pictures_alone(server, rec, _isolated_home, tmp_path,
                                                                 a_started_first, b_rows):
    a, b = tmp_path / "a.db", tmp_path / "b.db"
    if a_started_first:
        start_on(server, a)
    folder = pictures_folder(_isolated_home)
    db_a, rows_a = add_rows(server, a, folder, 3, pictured={0, 1, 2})
    before = saved(folder)
    db_b, rows_b = add_rows(server, b, folder, b_rows)
    start_on(server, b)
    # not given A's pictures of the same ids
    assert [recorded(db_b, row) for row in rows_b] == [(None, None)] * b_rows
    assert saved(folder) == before
    assert [recorded(db_a, row) for row in rows_a] == [(f"{r}_full.jpg", f"{r}_thumb.jpg") for r in rows_a]
    assert ("warning", "Pictures left as they are: the folder may hold pictures of another history database "
            f"({2 * (3 - b_rows)} without a row here, {2 * b_rows} not recorded by the row of their id)"
            ) in [(e["level"], e["message"]) for e in server.state.log_queue]


def test_pictures_saved_on_another_history_survive_a_start_up_on_the_first(server, rec, _isolated_home,
                                                                            tmp_path):
    a, b = tmp_path / "a.db", tmp_path / "b.db"
    start_on(server, a)
    folder = pictures_folder(_isolated_home)
    add_rows(server, a, folder, 1, pictured={0})
    db_b, _ = add_rows(server, b, folder, 2)
    start_on(server, b)
    _, [row_b] = add_rows(server, b, folder, 1, pictured={0})  # B's server saves one after its start
    before = saved(folder)
    start_on(server, a)
    start_on(server, b)
    assert saved(folder) == before
    assert recorded(db_b, 1) == (None, None) and recorded(db_b, row_b) == (f"{row_b}_full.jpg", f"{row_b}_thumb.jpg")
    assert any("may hold pictures of another history database" in m for m in _messages(server))


@pytest.mark.parametrize("earlier, orphan_removed", [
    ("none", True),          # a new folder: the first start-up tidies it for its history
    ("agreeing", True),      # an earlier version's folder that agrees with the history
    ("orphan", False),       # an earlier version's folder with a picture of no row here
])
def test_one_history_keeps_its_folder_tidy(server, rec, _isolated_home, tmp_path, earlier, orphan_removed):
    a = tmp_path / "a.db"
    folder = pictures_folder(_isolated_home)
    db, rows = add_rows(server, a, folder, 2, pictured={0, 1} if earlier != "none" else ())
    if earlier == "orphan":
        (folder / "7_full.jpg").write_bytes(b"\xff\xd8 7 \xff\xd9")
    start_on(server, a)
    if earlier != "orphan":
        (folder / "7_full.jpg").write_bytes(b"\xff\xd8 7 \xff\xd9")  # left by a killed server
    start_on(server, a)
    assert (folder / "7_full.jpg").exists() is not orphan_removed
    # a picture whose row a killed server had not yet pointed at it
    unrecorded = db.add_detection(["AB1"], [90], [[1, 2, 3, 4]], 0.1, 0.1, 0.1)
    (folder / f"{unrecorded}_full.jpg").write_bytes(b"\xff\xd8 own \xff\xd9")
    start_on(server, a)
    assert recorded(db, unrecorded)[0] == (f"{unrecorded}_full.jpg" if orphan_removed else None)


@pytest.mark.parametrize("restarted, row_removed", [("a", True), ("b", False)])
def test_a_failed_request_left_by_one_history_removes_no_row_of_another(server, rec, _isolated_home, tmp_path,
                                                                         restarted, row_removed):
    paths = {"a": tmp_path / "a.db", "b": tmp_path / "b.db"}
    start_on(server, paths["a"])
    folder = pictures_folder(_isolated_home)
    db, [row] = add_rows(server, paths[restarted], folder, 1, pictured={0})
    # A's server could not remove the row of a request it answered as failed (a full disk)
    marker = folder.parent / f".unanswered-{row}"
    marker.touch()
    start_on(server, paths[restarted])
    assert (db.get_detection(row) is None) is row_removed
    assert (folder / f"{row}_full.jpg").exists() is not row_removed
    assert marker.exists() is not row_removed

"""Starting servers: detached (real stand-in servers) and in the foreground."""
import json
import os
import re
import socket
import sys
import time
from types import ModuleType, SimpleNamespace

import pytest

from tests.daemon.conftest import health, lines, tagged_pids, wait_until


def pid_text(daemon):
    return (daemon.config_dir / "server.pid").read_text()


def test_detached_start_status_list_and_stop(daemon, capsys, tmp_path):
    d, port = daemon.mod, daemon.port
    config = daemon.config_dir / "server_config.yaml"
    assert d.start_server(daemon=True, config_path=str(config)) is True
    out = lines(capsys)
    pid = int(re.fullmatch(r"Starting server \(PID: (\d+)\)\.\.\.", out[0]).group(1))
    log = daemon.config_dir / "logs" / "server.log"
    assert out[1:] == ["  Loading models done!",
                       f"  Dashboard: http://127.0.0.1:{port}",
                       f"  API Docs:  http://127.0.0.1:{port}/docs",
                       f"  Logs:      {log}"]
    assert pid_text(daemon) == str(pid)
    assert [p.name for p in daemon.config_dir.iterdir() if p.name.startswith(".")] == []
    report = health(port)
    assert report["standin_pid"] == pid
    assert report["standin_argv"] == ["--host=127.0.0.1", "--port", str(port),
                                      f"--config={config}"]
    assert report["started_by"] == "sdk-cli"
    assert "stand-in serving" in log.read_text()

    assert d.get_status() == {"running": True, "pid": pid, "host": "127.0.0.1", "port": port,
                              "url": f"http://127.0.0.1:{port}"}
    [entry] = d.find_all_servers()
    assert entry["pid"] == pid and entry["port"] == port and entry["ours"] is True
    assert entry["version"] == d.get_installed_version() == d.get_running_version()

    # a second start, even for another port, is refused while this one runs,
    # naming the address the running server has
    other = daemon.ports.take()
    assert d.start_server(port=other, daemon=True) is False
    assert lines(capsys) == [f"Server already running (PID: {pid})",
                             f"URL: http://127.0.0.1:{port}"]

    assert d.stop_server() is True
    assert lines(capsys) == [f"Server stopped (PID: {pid}, port {port})"]
    assert not (daemon.config_dir / "server.pid").exists()
    assert health(port) is None
    assert d.get_status()["running"] is False and d.get_running_version() is None


def test_child_that_exits_at_once(daemon, capsys, monkeypatch):
    monkeypatch.setenv("STANDIN_EXIT", "1")
    started = time.monotonic()
    assert daemon.mod.start_server(daemon=True) is False
    assert time.monotonic() - started >= 2  # found by the liveness test after the pause
    log = daemon.config_dir / "logs" / "server.log"
    # the last line the child wrote follows: here its reason
    assert lines(capsys) == ["Error: Server failed to start. Check logs:", f"  {log}",
                             "  Last line: stand-in: told to exit at once"]
    assert not (daemon.config_dir / "server.pid").exists()
    assert log.read_text().endswith("stand-in: told to exit at once\n")


def test_child_that_dies_while_loading(daemon, capsys, monkeypatch):
    monkeypatch.setenv("STANDIN_LOAD_SECONDS", "60")
    monkeypatch.setenv("STANDIN_DIE_AFTER", "3")
    assert daemon.mod.start_server(daemon=True) is False
    out = lines(capsys)
    log = daemon.config_dir / "logs" / "server.log"
    assert re.fullmatch(r"  Loading models\.+", out[1])
    assert out[2:] == ["Error: Server process died during startup. Check logs:", f"  {log}",
                       f"  Last line: stand-in serving on 127.0.0.1:{daemon.port}"]
    assert not (daemon.config_dir / "server.pid").exists()


def test_models_that_fail_to_load_end_the_start(daemon, capsys, monkeypatch):
    # The server serves on without models; the start stops it and says why.
    monkeypatch.setenv("STANDIN_MODELS_FAIL", "Model load failed (dv16)")
    started = time.monotonic()
    assert daemon.mod.start_server(daemon=True) is False
    assert time.monotonic() - started < 30
    out = lines(capsys)
    log = daemon.config_dir / "logs" / "server.log"
    pid = int(re.fullmatch(r"Starting server \(PID: (\d+)\)\.\.\.", out[0]).group(1))
    assert out[1:] == ["  Loading models",
                       "Error: Server failed to load its models: Model load failed (dv16)",
                       f"  The server was stopped. Logs: {log}"]
    assert not (daemon.config_dir / "server.pid").exists()
    assert health(daemon.port) is None
    assert not os.path.exists(f"/proc/{pid}") or "Z" in open(f"/proc/{pid}/stat").read().split()[2]


@pytest.mark.parametrize("switches, says", [
    # loads its models: ready, though the other server logged failures meanwhile
    (dict(STANDIN_LOAD_SECONDS="3"), None),
    # fails: stopped, with its own reason, not the other server's
    (dict(STANDIN_MODELS_FAIL="Model load failed (dv16)"),
     ["Error: Server failed to load its models: Model load failed (dv16)"]),
    # dies: its own last line
    (dict(STANDIN_LOAD_SECONDS="600", STANDIN_DIE_AFTER="3"),
     ["Error: Server process died during startup. Check logs:", "{log}",
      "  Last line: stand-in serving on 127.0.0.1:{port}"]),
], ids=["loads", "models-fail", "dies"])
def test_start_judges_its_own_server_only(daemon, capsys, monkeypatch, standin, switches, says):
    # Another server (say the temporary one an upgrade left serving) writes the
    # same log, its model reloads failing, while the start waits for its server.
    log = daemon.config_dir / "logs" / "server.log"
    log.parent.mkdir(parents=True)
    standin(log=log, STANDIN_RELOAD_FAILS=daemon.port)
    for key, value in switches.items():
        monkeypatch.setenv(key, value)
    ok = daemon.mod.start_server(daemon=True)
    out = lines(capsys)
    assert "[x] Failed to load models: Load failed (rv16)" in log.read_text()
    if says is None:
        assert ok is True, out
        assert out[-1] == f"  Logs:      {log}"
        assert health(daemon.port)["models_loaded"] is True
    else:
        assert ok is False
        said = [line.format(log=f"  {log}", port=daemon.port) for line in says]
        assert out[2:2 + len(said)] == said, out


def test_worker_count_reaches_the_detached_server(daemon, capsys):
    d = daemon.mod
    assert d.start_server(daemon=True, threads=8) is True
    report = health(daemon.port)
    assert report["standin_argv"][3:5] == ["--threads", "8"] and report["threads"] == 8
    assert d.restart_server(threads=6) is True
    assert health(daemon.port)["threads"] == 6
    assert d.restart_server() is True  # without a count: the configured one
    assert "--threads" not in health(daemon.port)["standin_argv"]


def test_loading_progress_and_mmc_tag(daemon, capsys, monkeypatch):
    monkeypatch.setenv("STANDIN_LOAD_SECONDS", "2.5")
    monkeypatch.setenv("STANDIN_MMC", "1")
    assert daemon.mod.start_server(daemon=True) is True
    assert re.fullmatch(r"  Loading models\.+ done! · MMC On", lines(capsys)[1])


def test_port_already_taken(daemon, capsys, standin):
    d = daemon.mod
    other = standin()
    with socket.socket() as foreign:
        foreign.bind(("127.0.0.1", 0))
        foreign.listen()
        taken = foreign.getsockname()[1]
        for port, owner in ((other.port, f" (PID {other.pid})"), (taken, "")):
            assert d._start_daemon("127.0.0.1", port) is False
            out = lines(capsys)
            assert out[0].startswith(f"Error: Port {port} on 127.0.0.1 is already in use")
            if owner:  # the listing shows test ports only: the socket of this process is hidden
                assert out == [f"Error: Port {port} on 127.0.0.1 is already in use{owner}."]
    assert not (daemon.config_dir / "server.pid").exists()
    assert not (daemon.config_dir / "logs").exists()
    assert health(other.port)["standin_pid"] == other.pid


def test_server_handing_its_work_to_a_child(daemon, capsys, monkeypatch):
    monkeypatch.setenv("STANDIN_HANDOFF", "1")
    assert daemon.mod.start_server(daemon=True) is True
    launched = int(re.search(r"PID: (\d+)", lines(capsys)[0]).group(1))
    server = health(daemon.port)["standin_pid"]
    assert server != launched
    assert pid_text(daemon) == str(server)


def test_host_value_never_reads_as_an_option(daemon, monkeypatch):
    # The launch binds the address first; with that step let through, the
    # child reads the host as a value, not as an option.
    d = daemon.mod
    assert d._start_daemon_raw("-bogus", daemon.port) is None
    assert not (daemon.config_dir / "logs").exists()  # no address: nothing started


def test_ipv6_host_in_urls(daemon, capsys):
    d = daemon.mod
    assert d._start_daemon("::1", daemon.port) is True
    out = lines(capsys)
    assert out[2:4] == [f"  Dashboard: http://[::1]:{daemon.port}",
                        f"  API Docs:  http://[::1]:{daemon.port}/docs"]
    assert d._is_anpr_server(daemon.port, "::1")


def test_log_rotates_at_its_size_limit(daemon, monkeypatch):
    logs = daemon.config_dir / "logs"
    logs.mkdir(parents=True)
    (logs / "server.log.1").write_text("oldest\n")
    with open(logs / "server.log", "wb") as f:
        f.truncate(10 << 20)
    monkeypatch.setenv("STANDIN_EXIT", "1")
    assert daemon.mod._start_daemon_raw("127.0.0.1", daemon.port) is None
    assert (logs / "server.log.1").stat().st_size == 10 << 20
    once = f"stand-in starting on 127.0.0.1:{daemon.port}\nstand-in: told to exit at once\n"
    assert (logs / "server.log").read_text() == once
    # below the limit the log grows
    assert daemon.mod._start_daemon_raw("127.0.0.1", daemon.port) is None
    assert (logs / "server.log").read_text() == once * 2


@pytest.mark.parametrize("where, error", [
    ("gone/server.pid", FileNotFoundError),     # its folder disappeared
    ("file/server.pid", NotADirectoryError),    # a file where its folder was
], ids=["gone", "file"])
def test_a_server_whose_pid_cannot_be_recorded_is_not_left_running(
        daemon, reaper, monkeypatch, tmp_path, where, error):
    (tmp_path / "file").write_text("")
    pid_file = tmp_path / where
    monkeypatch.setattr(daemon.mod, "get_pid_file", lambda: pid_file)
    with pytest.raises(error) as info:
        daemon.mod.start_server(daemon=True)
    assert info.value.filename == str(pid_file)
    assert wait_until(lambda: not list(tagged_pids(reaper)), within=10)
    assert health(daemon.port, timeout=0.5) is None


# ------------------------------------------------------------------ foreground

@pytest.fixture
def fake_server_stack(monkeypatch):
    """Uvicorn and the server application module, recording what they are given."""
    calls = SimpleNamespace(app_config=None, config_path=None, run=None, env=None, steps=[])
    app_module = ModuleType("orvane_anpr.orvane_anpr_server_app")

    def create_app(config):
        calls.steps.append("create_app")
        calls.app_config = config
        calls.config_path = getattr(app_module, "_config_path", "unset")
        return "the-app"

    app_module.create_app = create_app
    app_module._connection_limit = lambda: 4321
    app_module._cap_malloc_arenas = lambda: calls.steps.append("cap arenas")
    uvicorn = ModuleType("uvicorn")

    def run(app, **kw):
        calls.run = (app, kw)
        calls.env = {k: os.environ.get(k) for k in ("_ANPR_SERVER_CONFIG",
                                                      "ORVANE_ANPR_STARTED_BY")}

    uvicorn.run = run
    monkeypatch.setitem(sys.modules, "orvane_anpr.orvane_anpr_server_app", app_module)
    monkeypatch.setitem(sys.modules, "uvicorn", uvicorn)
    monkeypatch.delenv("_ANPR_SERVER_CONFIG", raising=False)
    monkeypatch.delenv("ORVANE_ANPR_STARTED_BY", raising=False)
    return calls


def test_foreground_start(daemon, fake_server_stack, capsys, monkeypatch):
    monkeypatch.setenv("ANPR_MMC_SECRET", "s3cr3t-value")
    d = daemon.mod
    assert d.start_server(host="::1", threads=8) is True
    rule = "=" * 60
    assert capsys.readouterr().out == "\n".join([
        rule, "  Orvane ANPR Server", rule,
        f"  Dashboard: http://[::1]:{daemon.port}",
        f"  API Docs:  http://[::1]:{daemon.port}/docs",
        "  Threads:   8", rule, "  Press Ctrl+C to stop", "", ""])
    # the allocator's arenas are capped before the application and its threads exist
    assert fake_server_stack.steps == ["cap arenas", "create_app"]
    config = fake_server_stack.app_config
    assert config["server"] == {"host": "::1", "port": daemon.port, "threads": 8}
    assert config["mmc"]["api_secret"] == "s3cr3t-value"  # the server itself keeps it
    assert fake_server_stack.run == ("the-app", {"host": "::1", "port": daemon.port,
                                                 "log_level": "warning", "access_log": False,
                                                 "limit_concurrency": 4321})
    rendering = fake_server_stack.env["_ANPR_SERVER_CONFIG"]
    assert "s3cr3t-value" not in rendering
    assert json.loads(rendering)["mmc"]["api_secret"] == "***"
    assert fake_server_stack.env["ORVANE_ANPR_STARTED_BY"] == "sdk-cli"
    saved = (daemon.config_dir / "server_config.yaml").read_text()
    assert "threads" not in saved  # the file is not changed


@pytest.mark.parametrize("extra, shown", [
    ("extra: &s {token: t, me: *s}\n", {"token": "***", "me": "{...}"}),
    ("extra: &l [{api_key: k}, *l]\n", [{"api_key": "***"}, "[...]"]),
], ids=["mapping", "list"])
def test_foreground_start_with_a_file_that_holds_itself(daemon, fake_server_stack, extra, shown):
    # YAML aliases can make a mapping or list that contains itself.
    config = daemon.config_dir / "server_config.yaml"
    config.write_text(config.read_text() + extra)
    assert daemon.mod.start_server() is True
    assert json.loads(fake_server_stack.env["_ANPR_SERVER_CONFIG"])["extra"] == shown


def test_foreground_tells_the_server_its_configuration_file(daemon, fake_server_stack, tmp_path):
    # Changes the server saves (the backend switch) go to the file it was started with.
    path = tmp_path / "other.yaml"
    path.write_text("server:\n  threads: 2\n")
    assert daemon.mod.start_server(config_path=str(path)) is True
    assert fake_server_stack.config_path == path
    assert daemon.mod.start_server() is True
    assert fake_server_stack.config_path is None


def test_foreground_keeps_an_embedders_label(daemon, fake_server_stack, monkeypatch):
    monkeypatch.setenv("ORVANE_ANPR_STARTED_BY", "embedder")
    assert daemon.mod.start_server() is True
    assert fake_server_stack.env["ORVANE_ANPR_STARTED_BY"] == "embedder"


@pytest.mark.parametrize("daemon_flag", [False, True])
def test_without_uvicorn(daemon, monkeypatch, capsys, daemon_flag):
    monkeypatch.setitem(sys.modules, "uvicorn", None)
    monkeypatch.delenv("_ANPR_SERVER_CONFIG", raising=False)
    monkeypatch.delenv("ORVANE_ANPR_STARTED_BY", raising=False)
    assert daemon.mod.start_server(daemon=daemon_flag) is False
    assert lines(capsys) == ["Error: uvicorn not installed. Run: pip install uvicorn"]
    assert "_ANPR_SERVER_CONFIG" not in os.environ
    assert "ORVANE_ANPR_STARTED_BY" not in os.environ
    assert not (daemon.config_dir / "logs").exists()


def test_start_arguments(daemon):
    d = daemon.mod
    with pytest.raises(TypeError):
        d.start_server(None, None, False, None, None, None)
    with pytest.raises(TypeError):
        d._start_foreground(host="127.0.0.1", port=1, config={})

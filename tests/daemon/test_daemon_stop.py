"""Stopping, killing, restarting, listing and status against real processes."""
import os
import subprocess
import sys
import time

import pytest

from tests.daemon.conftest import health, lines, wait_until


def record_pid(daemon, pid):
    daemon.config_dir.mkdir(parents=True, exist_ok=True)
    (daemon.config_dir / "server.pid").write_text(str(pid))


def ended(proc):
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        return False
    return True


@pytest.fixture
def foreign(daemon, tmp_path):
    """A web program of another kind on a test port: 404 for /api/health."""
    procs = []

    def start(port=None):
        port = port or daemon.ports.take()
        proc = subprocess.Popen(
            [sys.executable, "-m", "http.server", "--bind", "127.0.0.1", str(port)],
            cwd=tmp_path, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)
        procs.append(proc)
        assert wait_until(lambda: daemon.mod._find_pid_on_port(port) == proc.pid)
        proc.port = port
        return proc

    yield start
    for proc in procs:
        proc.kill()
        proc.wait(timeout=10)


@pytest.fixture
def sleeper(reaper):
    """A plain process that is no server, in a session of its own."""
    procs = []

    def start():
        proc = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)"],
                                start_new_session=True)
        procs.append(proc)
        return proc

    yield start
    for proc in procs:
        proc.kill()
        proc.wait(timeout=10)


@pytest.mark.parametrize("road", ["port", "pid", "pid-file", "configured-port"])
def test_stop_roads(daemon, standin, capsys, road):
    d = daemon.mod
    server = standin(port=daemon.port if road == "configured-port" else None)
    p, port = server.pid, server.port
    if road == "pid-file":
        record_pid(daemon, p)
    result = {
        "port": lambda: d.stop_server(target_port=port),
        "pid": lambda: d.stop_server(target_pid=p),
        "pid-file": lambda: d.stop_server(),
        "configured-port": lambda: d.stop_server(),
    }[road]()
    assert result is True
    expected = (f"Server stopped (PID: {p}, found on port {port})" if road == "configured-port"
                else f"Server stopped (PID: {p}, port {port})")
    assert lines(capsys) == [expected]
    assert ended(server) and server.returncode == -15
    assert not (daemon.config_dir / "server.pid").exists()


def test_stop_by_port_or_pid_forgets_only_the_recorded_server(daemon, standin, capsys):
    d = daemon.mod
    a, b = standin(), standin()
    record_pid(daemon, a.pid)
    assert d._stop_by_port(b.port) is True
    assert (daemon.config_dir / "server.pid").read_text() == str(a.pid)
    assert d._stop_by_pid(a.pid) is True
    assert not (daemon.config_dir / "server.pid").exists()
    assert ended(a) and ended(b)


def test_nothing_to_stop(daemon, capsys):
    d = daemon.mod
    free = daemon.ports.take()
    assert d.stop_server() is False
    assert lines(capsys) == ["Server is not running"]
    assert d.stop_server(target_port=free) is False
    assert lines(capsys) == [f"No server found on port {free}."]
    assert d.stop_server(stop_all=True) is False
    assert lines(capsys) == ["No ANPR servers running."]


@pytest.mark.parametrize("force", [False, True])
def test_foreign_port_owner_is_never_killed(daemon, foreign, capsys, force):
    d = daemon.mod
    web = foreign(port=daemon.port)
    assert d.stop_server(force=force) is False
    assert lines(capsys) == [
        f"Port {daemon.port} is in use by another application (PID {web.pid}).",
        "Refusing to kill a non-ANPR process.",
        f"(If you're sure, use: ov-anpr server stop --pid {web.pid} --force)"]
    assert d.stop_server(force=force, target_port=daemon.port) is False
    assert lines(capsys) == [
        f"No ANPR server found on port {daemon.port}.",
        f"(Port {daemon.port} is in use by another application — refusing to kill PID {web.pid})"]
    assert web.poll() is None


def test_stale_pid_file_is_cleared_and_its_process_left_alone(daemon, sleeper, standin, capsys):
    d = daemon.mod
    other = sleeper()
    server = standin(port=daemon.port)
    record_pid(daemon, other.pid)
    assert d.stop_server() is True
    assert lines(capsys) == [
        f"Stale pid-file (PID {other.pid} is not an ANPR server) — clearing it.",
        f"Server stopped (PID: {server.pid}, found on port {daemon.port})"]
    assert other.poll() is None and ended(server)


@pytest.mark.parametrize("content", ["99999999", "not-a-pid"])
def test_dead_or_bad_pid_file_is_cleared_quietly(daemon, capsys, content):
    daemon.config_dir.mkdir(exist_ok=True)
    (daemon.config_dir / "server.pid").write_text(content)
    assert daemon.mod.stop_server() is False
    assert lines(capsys) == ["Server is not running"]
    assert not (daemon.config_dir / "server.pid").exists()


def pid_cases():
    return [
        (0, "it names a process group, not one process"),
        (-1, "it names a process group, not one process"),
        (1, "it is the system's init process"),
        ("own", "it is this process"),
        ("group", "it leads this process's own group"),
    ]


@pytest.mark.parametrize("force", [False, True])
@pytest.mark.parametrize("pid,why", pid_cases(), ids=["zero", "minus-one", "init", "own", "group"])
def test_pid_refusals(daemon, capsys, pid, why, force):
    if pid == "group" and os.getpgrp() in (os.getpid(), 1):
        pytest.skip("this process leads its own group")
    pid = {"own": os.getpid(), "group": os.getpgrp()}.get(pid, pid)
    assert daemon.mod._stop_by_pid(pid, force) is False
    assert lines(capsys) == [f"Refusing to signal PID {pid}: {why}."]


def test_pid_of_a_process_that_is_no_server(daemon, sleeper, capsys):
    d = daemon.mod
    plain = sleeper()
    assert d.stop_server(target_pid=plain.pid) is False
    assert lines(capsys) == [
        f"PID {plain.pid} is not an ANPR server — refusing to kill.",
        "(Use --force to override, but double-check the PID first:",
        f"   ps -p {plain.pid} -o pid,user,command )"]
    assert plain.poll() is None
    assert d.stop_server(target_pid=plain.pid, force=True) is True
    assert lines(capsys) == [
        f"⚠️  PID {plain.pid} is not a known ANPR server, killing anyway (--force).",
        f"Server stopped (PID: {plain.pid})"]
    assert ended(plain) and plain.returncode == -9
    assert d.stop_server(target_pid=plain.pid) is False
    assert lines(capsys) == [f"No process found with PID {plain.pid}."]


def test_zero_selectors_mean_the_current_server(daemon, capsys):
    assert daemon.mod.stop_server(target_port=0, target_pid=0) is False
    assert lines(capsys) == ["Server is not running"]


def test_process_is_checked_again_just_before_the_kill(daemon, standin, sleeper, capsys,
                                                       monkeypatch):
    """A discovery that names a PID which no longer holds the port kills nothing."""
    d = daemon.mod
    server = standin()
    reused = sleeper()
    monkeypatch.setattr(d, "_find_pid_on_port", lambda port: reused.pid)
    assert d._stop_by_port(server.port) is False
    assert lines(capsys) == [
        f"PID {reused.pid} no longer serves port {server.port} as an ANPR server — left alone."]
    assert reused.poll() is None and server.poll() is None


class RecordingClock:
    """The module's time: sleeps are recorded and shortened."""

    def __init__(self):
        self.sleeps = []

    def sleep(self, seconds):
        self.sleeps.append(seconds)
        time.sleep(min(seconds, 0.05))

    def time(self):
        return time.time()


@pytest.mark.parametrize("kill,ignores_term,status,sleeps", [
    ("kill_pid", False, -15, None),
    ("kill_pid", True, -9, [0.3] * 10),
    ("polite", False, -15, None),
    ("polite", True, -9, [0.5] * 10),
    ("forced", False, -9, None),
    ("forced", True, -9, None),
])
def test_kill_waits_then_forces(daemon, monkeypatch, reaper, kill, ignores_term, status, sleeps):
    d = daemon.mod
    code = ("import signal, sys, time\n"
            + ("signal.signal(signal.SIGTERM, signal.SIG_IGN)\n" if ignores_term else "")
            + "print('ready', flush=True)\ntime.sleep(60)\n")
    proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True,
                            start_new_session=True)
    assert proc.stdout.readline() == "ready\n"
    clock = RecordingClock()
    monkeypatch.setattr(d, "time", clock)
    {"kill_pid": lambda: d._kill_pid(proc.pid),
     "polite": lambda: d._kill_pid_with_signal(proc.pid),
     "forced": lambda: d._kill_pid_with_signal(pid=proc.pid, force=True)}[kill]()
    assert ended(proc) and proc.returncode == status
    if sleeps is None:
        assert len(clock.sleeps) <= 3  # ended on the first signal
    else:
        assert clock.sleeps == sleeps


def test_kills_of_absent_or_protected_pids_do_nothing(daemon):
    d = daemon.mod
    d._kill_pid(None)
    d._kill_pid(99999999)
    d._kill_pid_with_signal(99999999, True)
    d._kill_pid(os.getpid())
    d._kill_pid_with_signal(os.getpid(), force=True)
    with pytest.raises(TypeError):
        d._kill_pid_with_signal(None)


def test_a_server_in_this_process_is_never_signalled(daemon, capsys):
    """Stopping the port of a server that runs in the calling process itself is
    refused, and no "Server stopped" line claims otherwise."""
    from tests.daemon.test_daemon_probes import HealthServer

    d = daemon.mod
    server = HealthServer()
    daemon.ports.mine.add(server.port)
    try:
        assert d._stop_by_port(server.port, True) is False
        assert lines(capsys) == [f"Refusing to signal PID {os.getpid()}: it is this process."]
        assert d._is_anpr_server(server.port)
    finally:
        server.close()


def test_stop_all_servers(daemon, standin, capsys):
    d = daemon.mod
    servers = [standin(), standin(), standin()]
    record_pid(daemon, servers[1].pid)
    assert d.stop_server(stop_all=True, target_port=servers[0].port) is True
    out = lines(capsys)
    assert out[0] == "Stopping 3 server(s)..." and out[4] == "All 3 server(s) stopped."
    assert sorted(out[1:4]) == sorted(f"  Stopped PID {s.pid} (port {s.port})" for s in servers)
    assert all(ended(s) for s in servers)
    assert not (daemon.config_dir / "server.pid").exists()


def test_listing_road_stops_only_the_current_server(daemon, standin, capsys):
    d = daemon.mod
    a, b = standin(), standin()
    record_pid(daemon, b.pid)
    assert d.stop_server() is True
    out = lines(capsys)
    assert out[1].startswith("  #   PID")
    rows = {int(row.split()[1]): row for row in out[2:4]}
    assert rows[a.pid].endswith(" ") and not rows[a.pid].endswith("(current)")
    assert rows[b.pid].endswith(" * (current)")
    assert out[4:] == [
        "", "2 ANPR server(s) running. * = matches current config.", "",
        f"Stopping current config server (PID {b.pid}, port {b.port})...",
        f"Server stopped (PID: {b.pid})", "",
        "Tip: use --all to stop all, or --port/--pid to target a specific one."]
    assert ended(b) and a.poll() is None
    assert not (daemon.config_dir / "server.pid").exists()


def test_listing_road_without_a_current_server(daemon, standin, capsys):
    d = daemon.mod
    a, b = standin(), standin()
    assert d.stop_server() is False
    assert lines(capsys)[-1] == "None marked as current config. Use --port, --pid, or --all."
    assert a.poll() is None and b.poll() is None


def test_which_server_is_ours(daemon, standin, foreign):
    d = daemon.mod
    on_config, other = standin(port=daemon.port), standin()
    foreign()
    by_port = {e["port"]: e for e in d.find_all_servers()}
    assert set(by_port) == {on_config.port, other.port}  # the other web program is not listed
    assert by_port[on_config.port]["ours"] and not by_port[other.port]["ours"]
    entry = by_port[other.port]
    assert list(entry) == ["pid", "port", "version", "uptime", "uptime_str", "ours"]
    assert entry["pid"] == other.pid and entry["version"] == d.get_installed_version()
    record_pid(daemon, other.pid)
    by_port = {e["port"]: e for e in d.find_all_servers()}
    assert not by_port[on_config.port]["ours"] and by_port[other.port]["ours"]


def test_status_rests_on_the_port_owner(daemon, standin, foreign):
    d = daemon.mod
    daemon.config_dir.mkdir(exist_ok=True)
    pid_file = daemon.config_dir / "server.pid"
    pid_file.write_text("garbage")
    server = standin(port=daemon.port)
    status = d.get_status()
    assert (status["running"], status["pid"]) == (True, server.pid)
    assert not pid_file.exists()
    server.kill()
    server.wait(timeout=10)
    foreign(port=daemon.port)
    pid_file.write_text(str(server.pid))
    assert d.get_status() == {"running": False, "pid": None, "host": "127.0.0.1",
                              "port": daemon.port, "url": f"http://127.0.0.1:{daemon.port}"}
    assert not pid_file.exists()


def test_restart(daemon, capsys):
    d = daemon.mod
    assert d.start_server(daemon=True) is True
    first = health(daemon.port)["standin_pid"]
    capsys.readouterr()
    assert d.restart_server() is True
    out = lines(capsys)
    assert out[0] == f"Server stopped (PID: {first}, port {daemon.port})"
    second = health(daemon.port)["standin_pid"]
    assert second != first and out[1] == f"Starting server (PID: {second})..."
    with pytest.raises(TypeError):
        d.restart_server("127.0.0.1")
    with pytest.raises(TypeError, match="daemon"):
        d.restart_server(daemon=False)
    assert health(daemon.port) is None  # the stop ran before the argument error

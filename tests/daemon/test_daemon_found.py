"""The server a detached start launched stays found: status and stop start
from the pid file, readiness is the child's own listener, and a start that
loses the port leaves the winner's pid file alone."""
import re
import signal
import socket
import subprocess
import sys
import time

from tests.daemon.conftest import health, lines, wait_until


def pid_file(daemon):
    return daemon.config_dir / "server.pid"


def test_status_and_stop_find_the_server_on_its_own_port(daemon, capsys):
    d = daemon.mod
    other = daemon.ports.take()  # not the configured port
    assert d.start_server(port=other, daemon=True) is True
    pid = int(re.search(r"PID: (\d+)", lines(capsys)[0]).group(1))
    assert d.get_status() == {"running": True, "pid": pid, "host": "127.0.0.1", "port": other,
                              "url": f"http://127.0.0.1:{other}"}
    assert pid_file(daemon).read_text() == str(pid)  # the status keeps it
    assert d.stop_server() is True
    assert lines(capsys) == [f"Server stopped (PID: {pid}, port {other})"]
    assert health(other) is None and not pid_file(daemon).exists()


def test_pid_file_of_a_loading_server_is_kept(daemon, monkeypatch, tmp_path, capsys):
    # A process running the server module that does not answer yet is ours:
    # the status keeps its pid file, a bare stop stops it.
    d = daemon.mod
    (tmp_path / "slow_server.py").write_text("import time\ntime.sleep(60)\n")
    monkeypatch.setattr(d, "_SERVER_MODULE", "slow_server")
    loading = subprocess.Popen([sys.executable, "-m", "slow_server", "--port", str(daemon.port)],
                               cwd=tmp_path)
    try:
        pid_file(daemon).parent.mkdir(parents=True, exist_ok=True)
        pid_file(daemon).write_text(str(loading.pid))
        assert d.get_status()["running"] is False
        assert pid_file(daemon).read_text() == str(loading.pid)
        assert d.stop_server() is True
        assert lines(capsys) == [f"Server stopped (PID: {loading.pid})"]
        assert loading.wait(timeout=10) is not None and not pid_file(daemon).exists()
    finally:
        loading.kill()
        loading.wait(timeout=10)


def test_pid_file_of_an_ended_or_foreign_process_is_cleared(daemon):
    d = daemon.mod
    pid_file(daemon).parent.mkdir(parents=True, exist_ok=True)
    sleeper = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)"])
    try:
        for pid in (sleeper.pid, 2 ** 22 + 7):
            pid_file(daemon).write_text(str(pid))
            assert d.get_status()["running"] is False
            assert not pid_file(daemon).exists()
        assert sleeper.poll() is None  # left alone
    finally:
        sleeper.kill()
        sleeper.wait(timeout=10)


def test_readiness_is_the_childs_listener_on_the_asked_family(daemon, capsys):
    d, port = daemon.mod, daemon.port
    with socket.socket() as other:  # another program on the same port number, IPv4
        other.bind(("127.0.0.1", port))
        other.listen()
        started = time.monotonic()
        assert d._start_daemon("::1", port) is True
        assert time.monotonic() - started < 30
        out = lines(capsys)
        assert re.fullmatch(r"  Loading models\.* ?done!", out[1]), out
        child = health(port, host="[::1]")["standin_pid"]
        assert pid_file(daemon).read_text() == str(child)
        # found on its own address, and stopped there; the other program stays
        status = d.get_status()
        assert (status["running"], status["pid"], status["url"]) == (True, child,
                                                                     f"http://[::1]:{port}")
        assert d.stop_server() is True
        assert lines(capsys)[-1] == f"Server stopped (PID: {child}, port {port})"
        assert health(port, host="[::1]") is None
        other.settimeout(1)
        probe = socket.create_connection(("127.0.0.1", port), timeout=1)
        probe.close()


def test_start_that_loses_the_port_keeps_the_winners_pid_file(daemon, tmp_path):
    code = ("import sys\nfrom orvane_anpr import orvane_anpr_server_daemon as d\n"
            "d._SERVER_MODULE = 'anpr_standin'\n"
            "sys.exit(0 if d.start_server(daemon=True) else 1)\n")
    starts = [subprocess.Popen([sys.executable, "-c", code], cwd=tmp_path,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
              for _ in range(2)]
    results = [(p.wait(timeout=120), p.stdout.read()) for p in starts]
    assert sorted(code for code, _ in results) == [0, 1], results
    loser = next(out for code, out in results if code == 1)
    assert ("is already in use" in loser or "Server already running" in loser
            or "failed to start" in loser), loser
    winner = health(daemon.port)["standin_pid"]
    assert pid_file(daemon).read_text() == str(winner)
    assert daemon.mod.get_status()["pid"] == winner


def test_parallel_starts_on_two_ports_leave_one_server(daemon, tmp_path):
    # The second start waits for the first to record its server, then sees it.
    ports = [daemon.ports.take(), daemon.ports.take()]
    code = ("import sys\nfrom orvane_anpr import orvane_anpr_server_daemon as d\n"
            "d._SERVER_MODULE = 'anpr_standin'\n"
            "sys.exit(0 if d.start_server(daemon=True, port=int(sys.argv[1])) else 1)\n")
    starts = [subprocess.Popen([sys.executable, "-c", code, str(p)], cwd=tmp_path,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                               env={**__import__("os").environ, "STANDIN_LOAD_SECONDS": "3"})
              for p in ports]
    results = [(p.wait(timeout=120), p.stdout.read()) for p in starts]
    assert sorted(code for code, _ in results) == [0, 1], results
    winner = ports[[code for code, _ in results].index(0)]
    loser_out = next(out for code, out in results if code == 1)
    pid = health(winner)["standin_pid"]
    assert loser_out.splitlines() == [f"Server already running (PID: {pid})",
                                      f"URL: http://127.0.0.1:{winner}"]
    assert pid_file(daemon).read_text() == str(pid)
    assert health(ports[0] if winner == ports[1] else ports[1]) is None


def test_stopped_server_counts_as_running_and_is_stopped(daemon, capsys):
    d = daemon.mod
    other = daemon.ports.take()
    assert d.start_server(port=other, daemon=True) is True
    pid = int(re.search(r"PID: (\d+)", lines(capsys)[0]).group(1))
    import os
    os.kill(pid, signal.SIGSTOP)

    def stopped():
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("T", "t")
    assert wait_until(stopped)
    started = time.monotonic()
    assert d.get_status() == {"running": True, "pid": pid, "host": "127.0.0.1", "port": other,
                              "url": f"http://127.0.0.1:{other}"}
    assert time.monotonic() - started < 3  # a stopped process is not asked
    assert d.start_server(daemon=True) is False
    assert lines(capsys)[0] == f"Server already running (PID: {pid})"
    assert d.stop_server() is True
    assert lines(capsys) == [f"Server stopped (PID: {pid}, port {other})"]
    assert not pid_file(daemon).exists()

"""The address a server listens on: refused before anything starts when it
cannot be had, bound on every address the host resolves to, and never open
to another process joining the port."""
import os
import shutil
import socket
import subprocess
import sys
import time

import pytest

from tests.daemon.conftest import health, lines, wait_until


@pytest.mark.parametrize("host, port, error", [
    ("127.0.0.1", 70000, "Error: Invalid port 70000: a port is a number from 1 to 65535."),
    ("127.0.0.1", -1, "Error: Invalid port -1: a port is a number from 1 to 65535."),
    # an address of no interface here: bound only, nothing is sent
    ("10.255.255.1", None,
     "Error: Cannot listen on 10.255.255.1:{port}: Cannot assign requested address."),
])
@pytest.mark.parametrize("daemon_flag", [True, False])
def test_impossible_address_is_refused_before_anything_starts(daemon, capsys, monkeypatch,
                                                               host, port, error, daemon_flag):
    import uvicorn  # noqa: F401  (the foreground road must not reach it)
    monkeypatch.setattr(uvicorn, "run", lambda *a, **k: pytest.fail("the server was run"))
    port = port or daemon.ports.take()
    started = time.monotonic()
    assert daemon.mod.start_server(host=host, port=port, daemon=daemon_flag) is False
    assert time.monotonic() - started < 2  # no child waited for
    assert lines(capsys) == [error.format(port=port)]
    assert not (daemon.config_dir / "logs").exists()
    assert not (daemon.config_dir / "server.pid").exists()


def test_foreground_start_on_a_taken_port_loads_nothing(daemon, capsys, monkeypatch):
    import uvicorn
    monkeypatch.setattr(uvicorn, "run", lambda *a, **k: pytest.fail("the server was run"))
    with socket.socket() as other:
        other.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        other.bind(("127.0.0.1", daemon.port))
        other.listen()
        assert daemon.mod.start_server() is False
    [line] = lines(capsys)
    assert line.startswith(f"Error: Port {daemon.port} on 127.0.0.1 is already in use")


@pytest.mark.parametrize("host, reason", [
    ("10.255.255.1", "Cannot assign requested address"),
    ("127.0.0.1", "Address already in use"),
])
def test_launch_module_fails_on_the_address_before_the_models(daemon, tmp_path, host, reason):
    # Run by hand, the server module binds its address before it loads
    # anything: a foreign address or a taken port ends it at once, and no
    # "Server ready" is logged.
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    with socket.socket() as other:
        other.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        other.bind(("127.0.0.1", daemon.port))
        other.listen()
        r = subprocess.run([sys.executable, "-m", "orvane_anpr.server", "--host", host,
                            "--port", str(daemon.port)], env=env, cwd=tmp_path,
                           capture_output=True, text=True, timeout=120)
    assert r.returncode == 1
    assert r.stderr.strip().splitlines()[-1] == (
        f"Error: Cannot listen on {host}:{daemon.port}: {reason}")
    assert "Server ready" not in r.stdout + r.stderr
    assert "Loading detector" not in r.stdout + r.stderr


def test_detached_listener_cannot_be_joined(daemon, capsys):
    # Another process of the same user cannot share the port to take its connections.
    assert daemon.mod.start_server(daemon=True) is True
    with socket.socket() as intruder:
        intruder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        intruder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        with pytest.raises(OSError) as refused:
            intruder.bind(("127.0.0.1", daemon.port))
        assert refused.value.errno == 98
    assert health(daemon.port)["standin_pid"] == int((daemon.config_dir / "server.pid").read_text())


def _unshare_works():
    if shutil.which("unshare") is None or shutil.which("mount") is None:
        return False
    return subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode == 0


@pytest.mark.skipif(not _unshare_works(), reason="needs a private mount namespace (unshare -m)")
def test_every_address_of_the_host_is_served(daemon, tmp_path):
    # A host name that resolves to ::1 first and 127.0.0.1 second (an /etc/hosts
    # of its own, seen only by the start): clients of both families connect.
    hosts = tmp_path / "hosts"
    hosts.write_text("::1 localhost\n127.0.0.1 localhost\n")
    port = daemon.port
    code = ("import socket, sys\n"
            "from orvane_anpr import orvane_anpr_server_daemon as d\n"
            f"fds = d._listen_sockets('localhost', {port})\n"
            "print(sorted(socket.socket(fileno=fd).family.name for fd in fds))\n"
            "d._SERVER_MODULE = 'anpr_standin'\n"
            f"sys.exit(0 if d._start_daemon('localhost', {port + 1}) else 1)\n")
    daemon.ports.mine.add(port + 1)
    r = subprocess.run(["unshare", "-m", "sh", "-c",
                        f'mount --bind "$0" /etc/hosts && exec "$1" -c "$2"',
                        str(hosts), sys.executable, code],
                       capture_output=True, text=True, timeout=120, cwd=tmp_path)
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.splitlines()[0] == "['AF_INET', 'AF_INET6']"
    v4 = wait_until(lambda: health(port + 1))
    v6 = health(port + 1, host="[::1]")
    assert v4 and v6 and v4["standin_pid"] == v6["standin_pid"]

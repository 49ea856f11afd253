"""Fixtures of the process-manager tests.

Every process a test starts carries a tag in its environment (children inherit
it); the `reaper` fixture kills every tagged process by PID when the test ends.
Servers are stand-ins (`standin/anpr_standin.py`) on free 127.0.0.1 ports, and
the port listing is narrowed to the ports the test took, so that servers of
other programs on this machine are never listed, stopped or killed.
"""
import os
import signal
import subprocess
import sys
import time
import urllib.request
import uuid
from pathlib import Path
from types import SimpleNamespace

import pytest
import yaml

from tests.support.ports import free_port

STANDIN_DIR = Path(__file__).resolve().parent / "standin"
TAG_VAR = "DAEMON_TEST_TAG"


def tagged_pids(tag):
    marker = f"{TAG_VAR}={tag}".encode()
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                if marker in f.read().split(b"\0"):
                    yield int(entry)
        except OSError:
            pass


def reap(pid):
    try:
        os.waitpid(pid, os.WNOHANG)
    except ChildProcessError:
        pass


def kill_tagged(tag, within=10.0):
    deadline = time.monotonic() + within
    while time.monotonic() < deadline:
        pids = list(tagged_pids(tag))
        if not pids:
            return
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
            reap(pid)
        time.sleep(0.05)


@pytest.fixture
def reaper(monkeypatch):
    tag = uuid.uuid4().hex
    monkeypatch.setenv(TAG_VAR, tag)
    yield tag
    kill_tagged(tag)


class Ports:
    """Free loopback ports for one test; the only ones its port listing shows."""

    def __init__(self):
        self.mine = set()

    def take(self, pair=False):
        port = free_port(pair, self.mine)
        self.mine.update({port, port + 1} if pair else {port})
        return port


def health(port, host="127.0.0.1", timeout=2.0):
    try:
        with urllib.request.urlopen(f"http://{host}:{port}/api/health", timeout=timeout) as r:
            import json
            return json.loads(r.read())
    except Exception:
        return None


def wait_until(test, within=15.0, step=0.05):
    deadline = time.monotonic() + within
    while time.monotonic() < deadline:
        value = test()
        if value:
            return value
        time.sleep(step)
    return test()


def lines(capsys):
    return capsys.readouterr().out.splitlines()


def write_config(home, **server):
    cfg = home / ".orvane" / "server_config.yaml"
    cfg.parent.mkdir(parents=True, exist_ok=True)
    cfg.write_text(yaml.safe_dump({"server": server}))
    return cfg


@pytest.fixture
def daemon(monkeypatch, reaper, _isolated_home):
    """The process manager running the stand-in server, with a configured port
    of its own and the port listing narrowed to this test's ports."""
    from orvane_anpr import orvane_anpr_server_daemon as d

    ports = Ports()
    monkeypatch.setattr(d, "_SERVER_MODULE", "anpr_standin")
    monkeypatch.setenv("PYTHONPATH", str(STANDIN_DIR))
    for key in [k for k in os.environ if k.startswith("STANDIN_")]:
        monkeypatch.delenv(key)
    real = d._list_listening_ports
    monkeypatch.setattr(
        d, "_list_listening_ports", lambda: [p for p in real() if p[0] in ports.mine])
    port = ports.take()
    write_config(_isolated_home, host="127.0.0.1", port=port)
    return SimpleNamespace(mod=d, port=port, ports=ports, home=_isolated_home,
                           config_dir=_isolated_home / ".orvane")


@pytest.fixture
def standin(daemon, tmp_path):
    """Starts stand-in servers directly (own session, tagged); returns them ready."""
    started = []

    def start(port=None, ready=True, log=None, **env_switches):
        """log: a file its output is appended to (else it is dropped)."""
        port = port or daemon.ports.take()
        env = dict(os.environ)
        env.update({k: str(v) for k, v in env_switches.items()})
        out = open(log, "ab") if log else subprocess.DEVNULL
        proc = subprocess.Popen(
            [sys.executable, "-u", "-m", "anpr_standin", "--host=127.0.0.1", "--port", str(port)],
            env=env, cwd=tmp_path, stdout=out, stderr=subprocess.STDOUT,
            start_new_session=True)
        if log:
            out.close()
        started.append(proc)
        if ready:
            assert wait_until(lambda: health(port)), "stand-in did not answer"
        proc.port = port
        return proc

    yield start
    for proc in started:
        if proc.poll() is None:
            proc.kill()
        proc.wait(timeout=10)

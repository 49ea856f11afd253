"""The launched server and its open files: the soft limit raised to the hard
one, event clients held to a share of it, requests past the connection bound
answered 503, and connections refused for want of files logged once per
burst, without tracebacks."""
import os
import resource
import socket
import subprocess
import sys
import time
from pathlib import Path

import httpx
import yaml

from tests.support.ports import free_port
from tests.support.samples import ROOT


def launch(tmp_path, soft, hard):
    config = {"server": {"host": "127.0.0.1", "port": 1, "threads": 1},
              "health": {"enabled": False}, "mmc": {"enabled": False},
              "storage": {"database": str(tmp_path / "limit.db")}}
    path = tmp_path / "server_config.yaml"
    path.write_text(yaml.safe_dump(config))
    port = free_port()
    env = {k: v for k, v in os.environ.items() if not k.startswith(("ORVANE_", "ANPR_"))}
    env.update(HOME=str(tmp_path / "home"), ORVANE_ANPR_SKIP_UPDATE="1", PYTHONPATH=str(ROOT))
    proc = subprocess.Popen(
        [sys.executable, "-u", "-m", "orvane_anpr.server", "--host", "127.0.0.1", "--port", str(port),
         "--config", str(path)], env=env, cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
        preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard)))
    base = f"http://127.0.0.1:{port}"
    deadline = time.monotonic() + 120
    while True:
        assert proc.poll() is None, proc.stdout.read().decode()
        try:
            if httpx.get(base + "/api/health", timeout=2).status_code == 200:
                return proc, port, base
        except httpx.HTTPError:
            pass
        assert time.monotonic() < deadline, "the server did not come up"
        time.sleep(0.2)


def stop(proc):
    proc.terminate()
    try:
        out, _ = proc.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, _ = proc.communicate(timeout=10)
    return out.decode(errors="replace")


def open_files_limit(pid):
    for line in Path(f"/proc/{pid}/limits").read_text().splitlines():
        if line.startswith("Max open files"):
            return [int(v) for v in line.split()[3:5]]


def test_soft_limit_raised_to_the_hard_one(tmp_path):
    proc, _, _ = launch(tmp_path, 256, 512)
    try:
        assert open_files_limit(proc.pid) == [512, 512]
    finally:
        stop(proc)


def test_out_of_files_is_logged_once_and_the_server_recovers(tmp_path):
    proc, port, base = launch(tmp_path, 160, 160)
    held = []
    try:
        # event clients stop at a quarter of the limit
        streams = [socket.create_connection(("127.0.0.1", port)) for _ in range(45)]
        held += streams
        for s in streams:
            s.sendall(f"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
        heads = [s.recv(64) for s in streams]
        assert sum(h.startswith(b"HTTP/1.1 200") for h in heads) == 40
        assert sum(h.startswith(b"HTTP/1.1 503") for h in heads) == 5
        # idle connections past every file the process has
        for _ in range(200):
            held.append(socket.create_connection(("127.0.0.1", port)))
        time.sleep(3.5)  # the accept loop retries every second
        for s in held:
            s.close()
        held.clear()
        deadline = time.monotonic() + 30
        while True:
            try:
                if httpx.get(base + "/api/health", timeout=5).status_code == 200:
                    break
            except httpx.HTTPError:
                pass
            assert time.monotonic() < deadline, "the server did not recover"
            time.sleep(0.2)
    finally:
        for s in held:
            s.close()
        out = stop(proc)
    assert out.count("Connections refused for want of open files") == 1, out[-3000:]
    assert "Traceback" not in out, out[-3000:]

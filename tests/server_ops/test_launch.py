"""The launch module as the process manager runs it: the backend switch
saves into the file given with --config, and a stop is not held up by an
open event stream."""
import os
import signal
import subprocess
import sys
import time

import httpx
import pytest
import yaml

from tests.support.samples import ROOT
from tests.support.ports import free_port


def test_launched_server_saves_to_its_file_and_stops_with_a_stream_open(tmp_path):
    config = {"server": {"host": "127.0.0.1", "port": 1, "threads": 1},
              "health": {"enabled": False}, "mmc": {"enabled": False, "backend": "local"},
              "storage": {"database": str(tmp_path / "launch.db")}}
    path = tmp_path / "server_config.yaml"
    path.write_text(yaml.safe_dump(config, sort_keys=False))
    port = free_port()
    env = {k: v for k, v in os.environ.items() if not k.startswith(("ORVANE_", "ANPR_"))}
    env.update(HOME=str(tmp_path / "home"), ORVANE_ANPR_SKIP_UPDATE="1", PYTHONPATH=str(ROOT),
               ANPR_THREADS="3")
    proc = subprocess.Popen(
        [sys.executable, "-u", "-m", "orvane_anpr.server", "--host", "127.0.0.1", "--port", str(port),
         "--config", str(path)], env=env, cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    base = f"http://127.0.0.1:{port}"
    stream = None
    try:
        deadline = time.monotonic() + 120
        while True:
            assert proc.poll() is None, proc.stdout.read().decode()
            try:
                if httpx.get(base + "/api/health", timeout=2).json()["models_loaded"]:
                    break
            except httpx.HTTPError:
                pass
            assert time.monotonic() < deadline, "the server did not come up"
            time.sleep(0.2)
        # the port it listens on, not the configured one, is what it reports
        health = httpx.get(base + "/api/health", timeout=10).json()
        assert (health["host"], health["port"]) == ("127.0.0.1", port)
        r = httpx.put(base + "/api/mmc/backend", json={"backend": "cloud"}, timeout=30)
        assert r.json()["saved"] is True
        saved = yaml.safe_load(path.read_text())
        assert saved["mmc"]["backend"] == "cloud" and saved["mmc"]["enabled"] is True
        assert saved["server"] == config["server"]  # ANPR_THREADS is not written
        assert not (tmp_path / "home" / ".orvane" / "server_config.yaml").exists()

        client = httpx.Client(timeout=15)
        stream = client.stream("GET", base + "/api/events")
        response = stream.__enter__()
        assert next(response.iter_raw()).startswith(b"event: connected")
        proc.send_signal(signal.SIGTERM)
        out, _ = proc.communicate(timeout=30)  # the open stream does not hold the stop
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate(timeout=10)
        if stream is not None:
            stream.__exit__(None, None, None)
    assert b"Server shutting down" in out
    assert f"Server ready on 127.0.0.1:{port} ".encode() in out


def test_launched_on_a_free_port_it_reports_that_port(tmp_path):
    config = {"server": {"host": "127.0.0.1", "port": 1, "threads": 1},
              "health": {"enabled": False}, "mmc": {"enabled": False},
              "storage": {"database": str(tmp_path / "launch.db")}}
    path = tmp_path / "server_config.yaml"
    path.write_text(yaml.safe_dump(config, sort_keys=False))
    env = {k: v for k, v in os.environ.items() if not k.startswith(("ORVANE_", "ANPR_"))}
    env.update(HOME=str(tmp_path / "home"), ORVANE_ANPR_SKIP_UPDATE="1", PYTHONPATH=str(ROOT))
    proc = subprocess.Popen(
        [sys.executable, "-u", "-m", "orvane_anpr.server", "--port", "0", "--config", str(path)],
        env=env, cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        ready = None
        for line in proc.stdout:
            if "Server ready on " in line:
                ready = line
                break
        assert ready, "the server did not come up"
        port = int(ready.split("Server ready on 127.0.0.1:")[1].split()[0])
        assert port not in (0, 1)
        # the ready line comes from the last start-up step, just before Uvicorn listens
        deadline = time.monotonic() + 60
        while True:
            try:
                health = httpx.get(f"http://127.0.0.1:{port}/api/health", timeout=60).json()
                break
            except httpx.ConnectError:
                assert time.monotonic() < deadline, "the server never listened"
                time.sleep(0.05)
        assert (health["host"], health["port"]) == ("127.0.0.1", port)
    finally:
        proc.terminate()
        proc.communicate(timeout=30)


@pytest.mark.parametrize("config, reason", [
    ("{tmp}/missing.yaml", "No such file or directory"),
    ("{tmp}", "not a file"),
])
def test_launch_refuses_a_config_file_that_is_not_there(tmp_path, config, reason):
    # serving the defaults instead would also save a backend switch into a new file there
    config = config.format(tmp=tmp_path)
    env = {k: v for k, v in os.environ.items() if not k.startswith(("ORVANE_", "ANPR_"))}
    env.update(HOME=str(tmp_path / "home"), PYTHONPATH=str(ROOT))
    proc = subprocess.run(
        [sys.executable, "-m", "orvane_anpr.server", "--port", "0", "--config", config],
        env=env, cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert (proc.returncode, proc.stdout) == (1, "")
    assert proc.stderr == f"Error: cannot read --config {config}: {reason}\n"
    assert not (tmp_path / "home" / ".orvane").exists()

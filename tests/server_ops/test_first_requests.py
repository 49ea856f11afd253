"""A fresh server's first requests side by side: the lookups the handlers make
once (imports that let go of the interpreter while they read their files) must
not leave a second request holding the interpreter while it waits for them."""
import concurrent.futures
import os
import subprocess
import sys
import time

import httpx
import yaml

from tests.support.ports import free_port
from tests.support.samples import ROOT

# Imported first by the interpreter (sitecustomize): the handlers' first import
# of anyio.from_thread sleeps, as a slow disk would, and says so in a file.
SLOW_IMPORT = """
import os, sys, threading, time

class _Slow:
    def find_spec(self, name, path=None, target=None):
        if name == "anyio.from_thread" and threading.current_thread() is not threading.main_thread():
            with open(os.environ["SLOW_IMPORT_MARK"], "a") as f:
                f.write(threading.current_thread().name + "\\n")
            time.sleep(1.5)
        return None

sys.meta_path.insert(0, _Slow())
"""


def test_first_requests_side_by_side_do_not_lock_the_server(tmp_path):
    hook = tmp_path / "hook"
    hook.mkdir()
    (hook / "sitecustomize.py").write_text(SLOW_IMPORT)
    mark = tmp_path / "slow_import.txt"
    config = {"server": {"host": "127.0.0.1", "port": 1, "threads": 4},
              "health": {"enabled": False}, "mmc": {"enabled": False},
              "storage": {"database": str(tmp_path / "first.db")}}
    path = tmp_path / "server_config.yaml"
    path.write_text(yaml.safe_dump(config, sort_keys=False))
    port = free_port()
    env = {k: v for k, v in os.environ.items() if not k.startswith(("ORVANE_", "ANPR_"))}
    env.update(HOME=str(tmp_path / "home"), ORVANE_ANPR_SKIP_UPDATE="1",
               PYTHONPATH=os.pathsep.join([str(hook), str(ROOT)]), SLOW_IMPORT_MARK=str(mark))
    proc = subprocess.Popen(
        [sys.executable, "-u", "-m", "orvane_anpr.server", "--host", "127.0.0.1", "--port", str(port),
         "--config", str(path)], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    base = f"http://127.0.0.1:{port}"
    try:
        deadline = time.monotonic() + 120
        while True:
            try:
                if httpx.get(base + "/api/health", timeout=2).status_code == 200:
                    break
            except httpx.HTTPError:
                pass
            assert proc.poll() is None and time.monotonic() < deadline, "the server did not start"
            time.sleep(0.2)
        assert not mark.exists()  # not imported yet: the requests below make the first lookup

        def delete():
            return httpx.post(base + "/api/history/batch-delete", json={"ids": [1]}, timeout=20).status_code

        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            answers = [pool.submit(delete) for _ in range(4)]
            statuses = [a.result() for a in answers]
        assert mark.exists()
        assert all(s < 500 for s in statuses), statuses
        assert httpx.get(base + "/api/health", timeout=10).status_code == 200
    finally:
        proc.kill()
        proc.communicate(timeout=30)

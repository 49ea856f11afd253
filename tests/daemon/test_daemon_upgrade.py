"""The seamless upgrade, end to end, in a throwaway virtual environment.

A small stand-in distribution named like ours ("orvane-anpr") is written as
wheels into local folders: its package holds the version module, the stand-in
server as `orvane_anpr.server` and copies of the built process-manager and
configuration modules. The environment borrows the other dependencies (pip,
uvicorn, PyYAML) from the development environment through a .pth line, and
the installer sees only the wheel folder the test names.
"""
import os
import re
import socket
import subprocess
import sysconfig
import threading
import time
from pathlib import Path
from types import SimpleNamespace

import pytest

from tests.daemon.conftest import STANDIN_DIR, Ports, health, write_config
from tests.support import wheels

BROKEN_MAIN = 'import sys\nsys.exit("broken build: the new version cannot start")\n'


def write_wheel(folder, version, main_source):
    from orvane_anpr import orvane_anpr_server_config, orvane_anpr_server_daemon

    files = {
        "orvane_anpr/__init__.py": b"from ._version import __version__\n",
        "orvane_anpr/_version.py": f'__version__ = "{version}"\n'.encode(),
        "orvane_anpr/server/__init__.py": b"",
        "orvane_anpr/server/__main__.py": main_source.encode(),
    }
    for module in (orvane_anpr_server_config, orvane_anpr_server_daemon):
        built = Path(module.__file__)
        files[f"orvane_anpr/{built.name}"] = built.read_bytes()
    return wheels.write_wheel(folder, "orvane-anpr", version, files)


@pytest.fixture(scope="module")
def kit(tmp_path_factory):
    root = tmp_path_factory.mktemp("upgrade-kit")
    python = wheels.throwaway_venv(root, borrow=[sysconfig.get_paths()["purelib"]]).python
    standin = (STANDIN_DIR / "anpr_standin.py").read_text()
    good, broken, corrupt = root / "good", root / "broken", root / "corrupt"
    for folder in (good, broken, corrupt):
        write_wheel(folder, "1.0.0", standin)
    write_wheel(good, "2.0.0", standin)
    write_wheel(broken, "3.0.0", BROKEN_MAIN)
    (corrupt / "orvane_anpr-2.0.0-py3-none-any.whl").write_bytes(b"this is no zip archive")
    return SimpleNamespace(python=str(python), good=good, broken=broken, corrupt=corrupt)


@pytest.fixture
def env(kit, reaper, tmp_path, _isolated_home):
    """Runs code in the throwaway environment, with the process manager as `d`."""
    ports = Ports()
    port = ports.take(pair=True)
    write_config(_isolated_home, host="127.0.0.1", port=port)
    work = tmp_path / "work"
    work.mkdir()
    base = wheels.installer_env({k: v for k, v in os.environ.items()
                                 if not k.startswith("STANDIN_")})

    def run(code, timeout=300, **extra):
        prelude = "import sys\nfrom orvane_anpr import orvane_anpr_server_daemon as d\n"
        return subprocess.run([kit.python, "-c", prelude + code], cwd=work,
                              env={**base, **extra}, capture_output=True, text=True,
                              timeout=timeout)

    def install_first_version():
        r = subprocess.run([kit.python, "-m", "pip", "install", "-q", "--force-reinstall",
                            "--no-index", "--find-links", str(kit.good), "orvane-anpr==1.0.0"],
                           cwd=work, env=base, capture_output=True, text=True, timeout=300)
        assert r.returncode == 0, r.stderr

    def start_old_server(**switches):
        (work / "my.yaml").write_text(f"server:\n  port: {port}\n")
        r = run("sys.exit(0 if d.start_server(daemon=True, config_path='my.yaml') else 1)",
                **switches)
        assert r.returncode == 0, r.stdout + r.stderr
        old = health(port)
        assert old["version"] == "1.0.0"
        return old

    def upgrade(folder, **extra):
        return run(f"ok = d.upgrade_server(pip_args='--no-index  --find-links {folder}')\n"
                   "print('RESULT', ok)\nsys.exit(0 if ok else 1)", **extra)

    install_first_version()
    return SimpleNamespace(run=run, port=port, temp=port + 1, work=work, upgrade=upgrade,
                           start_old_server=start_old_server,
                           pid_file=_isolated_home / ".orvane" / "server.pid")


class Watch(threading.Thread):
    """Samples the real and the temporary port while the upgrade runs."""

    def __init__(self, port, temp):
        super().__init__(daemon=True)
        self.port, self.temp = port, temp
        self.samples = []
        self.done = threading.Event()

    def run(self):
        deadline = time.monotonic() + 300
        while not self.done.is_set() and time.monotonic() < deadline:
            real, temp = health(self.port, timeout=1), health(self.temp, timeout=1)
            self.samples.append((real and real["version"], temp and temp["version"]))
            time.sleep(0.05)


def test_upgrade_swaps_to_the_new_version(env, kit):
    old = env.start_old_server()
    watch = Watch(env.port, env.temp)
    watch.start()
    try:
        r = env.upgrade(kit.good)
    finally:
        watch.done.set()
        watch.join(timeout=10)
    assert r.returncode == 0, r.stdout + r.stderr
    out = r.stdout.splitlines()
    assert out[:5] == ["=" * 60, "  Orvane ANPR Server — Seamless Upgrade", "=" * 60,
                       "  Installed version:  1.0.0",
                       f"  Running version:    1.0.0 (PID: {old['standin_pid']})"]
    for line in ["  Upgraded: 1.0.0 -> 2.0.0",
                 f"[2/5] Starting new server on temp port {env.temp} (old still on {env.port})...",
                 "  New server healthy! (version: 2.0.0)",
                 f"[4/5] Swapping: kill old (PID {old['standin_pid']}), restart new on port {env.port}...",
                 "  Server live! Version: 2.0.0", "  Upgrade verified — zero downtime!",
                 "RESULT True"]:
        assert line in out
    new = health(env.port)
    assert new["version"] == "2.0.0" and new["standin_pid"] != old["standin_pid"]
    # the configuration the old server was started with goes along, made absolute
    assert new["standin_argv"][-1] == f"--config={env.work / 'my.yaml'}"
    assert env.pid_file.read_text() == str(new["standin_pid"])
    assert health(env.temp) is None  # the temporary server is gone
    # once the temporary server answered, one of the two ports answered at every sample
    first = next(i for i, (_, temp) in enumerate(watch.samples) if temp)
    assert all(real or temp for real, temp in watch.samples[first:])
    # and the real port itself never refused: probed every 50 ms, the old version
    # answers until the new one answers beside it
    assert len(watch.samples) > 20
    assert all(real for real, _ in watch.samples), [r for r, _ in watch.samples]
    versions = [real for real, _ in watch.samples]
    assert versions[0] == "1.0.0" and versions[-1] == "2.0.0"


def test_upgrade_where_the_sockets_cannot_be_taken_says_how_long_it_was_closed(env, kit):
    # Taking the old server's sockets fails (no pidfd_getfd, no right to trace it)
    env.start_old_server()
    r = env.run(f"d._take_listeners = lambda pid, port: None\n"
                f"ok = d.upgrade_server(pip_args='--no-index --find-links {kit.good}')\n"
                "sys.exit(0 if ok else 1)")
    assert r.returncode == 0, r.stdout + r.stderr
    out = r.stdout.splitlines()
    assert "  Upgrade verified — zero downtime!" not in out
    assert f"  Port {env.port} closes until the new server listens." in out
    closed = [line for line in out if line.startswith("  Upgrade verified — port ")]
    assert len(closed) == 1 and re.fullmatch(
        rf"  Upgrade verified — port {env.port} was closed for \d+\.\d s during the swap\.",
        closed[0])
    assert health(env.port)["version"] == "2.0.0"


def test_failed_install_leaves_the_old_server(env, kit):
    old = env.start_old_server()
    r = env.upgrade(kit.corrupt)
    assert r.returncode == 1
    out = r.stdout.splitlines()
    failed = out.index("  pip upgrade FAILED (exit code 1)")
    tail = out[failed + 1:-2]
    assert 1 <= len(tail) <= 5 and all(line.startswith("    ") for line in tail)
    assert out[-2:] == ["  Old server unchanged — no downtime.", "RESULT False"]
    assert health(env.port)["standin_pid"] == old["standin_pid"]
    assert env.pid_file.read_text() == str(old["standin_pid"])


def test_new_version_that_does_not_start(env, kit):
    old = env.start_old_server()
    r = env.upgrade(kit.broken)
    assert r.returncode == 1
    out = r.stdout.splitlines()
    assert "  Upgraded: 1.0.0 -> 3.0.0" in out
    assert out[-3:] == ["  Failed to start new server on temp port.",
                        "  Old server unchanged — no downtime.", "RESULT False"]
    still = health(env.port)
    assert (still["standin_pid"], still["version"]) == (old["standin_pid"], "1.0.0")
    assert health(env.temp) is None


def test_failures_the_old_server_logs_are_not_the_new_ones(env, kit):
    # The old server's model reloads keep failing into the same log while the
    # new version loads, on the temporary port and then on the shared real port.
    old = env.start_old_server(STANDIN_RELOAD_FAILS=str(env.temp))
    r = env.upgrade(kit.good, STANDIN_LOAD_SECONDS="3")
    assert r.returncode == 0, r.stdout + r.stderr
    out = r.stdout.splitlines()
    assert "  New server healthy! (version: 2.0.0)" in out
    assert out[-3:] == ["  Upgrade verified — zero downtime!", "=" * 60, "RESULT True"]
    new = health(env.port)
    assert new["version"] == "2.0.0" and new["standin_pid"] != old["standin_pid"]
    log = (env.pid_file.parent / "logs" / "server.log").read_text()
    assert "[x] Failed to load models: Load failed (rv16)" in log


@pytest.mark.parametrize("old_logs_failures", [False, True], ids=["quiet-old", "failing-old"])
@pytest.mark.parametrize("switches, says", [
    # serves on without models: stopped at once, with the reason it logged
    (dict(STANDIN_MODELS_FAIL="Model load failed (dv16)"),
     lambda log, temp: ["  New server failed to load its models: Model load failed (dv16)",
                        "  New server failed health check. Killing it."]),
    # ends while its models load
    (dict(STANDIN_LOAD_SECONDS="600", STANDIN_DIE_AFTER="3"),
     lambda log, temp: ["  New server process died during startup. Check logs:", f"    {log}",
                        f"    Last line: stand-in serving on 127.0.0.1:{temp}"]),
], ids=["models-fail", "dies"])
def test_new_version_that_cannot_come_up_is_given_up_at_once(env, kit, switches, says,
                                                             old_logs_failures):
    # What is said is the new server's own: its reason, its last line, also
    # while the old server logs failures of its own into the same log.
    old = env.start_old_server(
        **(dict(STANDIN_RELOAD_FAILS=str(env.temp)) if old_logs_failures else {}))
    started = time.monotonic()
    r = env.upgrade(kit.good, **switches)
    took = time.monotonic() - started
    assert r.returncode == 1, r.stdout + r.stderr
    assert took < 30, r.stdout  # not the 120 s meant for a server still loading
    out = r.stdout.splitlines()
    step = out.index("[3/5] Waiting for new server to load models...")
    said = [line for line in out[step + 1:] if not line.startswith("    ... models loading (")]
    log = env.pid_file.parent / "logs" / "server.log"
    assert said == says(log, env.temp) + ["  Old server unchanged — no downtime.", "RESULT False"]
    still = health(env.port)
    assert (still["standin_pid"], still["version"]) == (old["standin_pid"], "1.0.0")
    assert env.pid_file.read_text() == str(old["standin_pid"])
    assert health(env.temp) is None


def test_version_mismatch_after_the_swap_is_a_failure(env, kit):
    env.start_old_server()
    r = env.upgrade(kit.good, STANDIN_VERSION="9.9.9")
    assert r.returncode == 1, r.stdout + r.stderr
    out = r.stdout.splitlines()
    assert "  Version mismatch (expected 2.0.0, got 9.9.9)" in out
    assert out[-1] == "RESULT False"
    assert health(env.temp) is None


def test_busy_temporary_port_is_refused(env, kit):
    old = env.start_old_server()
    with socket.socket() as s:
        # earlier tests' connections to that port may linger in TIME_WAIT
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", env.temp))
        s.listen()
        r = env.upgrade(kit.good)
    assert r.returncode == 1
    assert r.stdout.splitlines()[-3:] == [
        f"  Temp port {env.temp} is already in use — cannot prove the new version there.",
        "  Old server unchanged — no downtime.", "RESULT False"]
    assert health(env.port)["standin_pid"] == old["standin_pid"]


def test_upgrade_with_no_server_running(env, kit):
    r = env.upgrade(kit.good)
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.splitlines()[4:] == [
        "  Running version:    (not running)", "",
        "[1/5] Upgrading package (old server still serving)...",
        "  Upgraded: 1.0.0 -> 2.0.0", "",
        "[2/5] Server was not running — skip seamless swap", "[3/5] Skip", "[4/5] Skip",
        "[5/5] Package upgraded to 2.0.0", "  Start with: ov-anpr server start --daemon",
        "=" * 60, "RESULT True"]
    assert health(env.port) is None and health(env.temp) is None
    r = env.run("print(d.get_installed_version())")
    assert r.stdout == "2.0.0\n"


def test_upgrade_of_a_server_started_by_hand_keeps_the_port_open(env, kit):
    # Run as `python -m orvane_anpr.server` (its own socket, no pid file): its
    # listening socket is handed to the new version all the same.
    (env.work / "my.yaml").write_text(f"server:\n  port: {env.port}\n")
    by_hand = subprocess.Popen([kit.python, "-m", "orvane_anpr.server", "--port", str(env.port)],
                               cwd=env.work, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               start_new_session=True)
    try:
        deadline = time.monotonic() + 30
        while health(env.port) is None and time.monotonic() < deadline:
            time.sleep(0.1)
        watch = Watch(env.port, env.temp)
        watch.start()
        try:
            r = env.upgrade(kit.good)
        finally:
            watch.done.set()
            watch.join(timeout=10)
        assert r.returncode == 0, r.stdout + r.stderr
        assert "  Upgrade verified — zero downtime!" in r.stdout.splitlines()
        assert by_hand.wait(timeout=10) is not None
        assert all(real for real, _ in watch.samples), [real for real, _ in watch.samples]
        assert health(env.port)["version"] == "2.0.0"
    finally:
        by_hand.kill()
        by_hand.wait(timeout=10)

"""The server process's C allocator arenas: capped at its start, before the
application and its threads exist, unless its user named a count
(MALLOC_ARENA_MAX, or arena_max in GLIBC_TUNABLES), which holds."""
import os
import platform
import subprocess
import sys

import pytest
import yaml

from tests.support.samples import ROOT

glibc_only = pytest.mark.skipif(platform.libc_ver()[0] != "glibc", reason="the arena cap is glibc's")

# Caps (or not), then lets 8 threads allocate at once and counts the arenas
# the allocator made (its malloc_info report has one heap per arena).
PROBE = """
import ctypes, re, threading
from orvane_anpr import orvane_anpr_server_app as app
cap = app._cap_malloc_arenas()
gate = threading.Barrier(8)
def allocate():
    gate.wait()
    for _ in range(500):
        blocks = [bytearray(4096) for _ in range(16)]
threads = [threading.Thread(target=allocate) for _ in range(8)]
for t in threads: t.start()
for t in threads: t.join()
libc = ctypes.CDLL(None)
libc.open_memstream.restype = ctypes.c_void_p
buf, size = ctypes.c_char_p(), ctypes.c_size_t()
stream = ctypes.c_void_p(libc.open_memstream(ctypes.byref(buf), ctypes.byref(size)))
libc.malloc_info(0, stream)
libc.fclose(stream)
print(cap, len(re.findall(r"<heap nr=", buf.value.decode())))
"""


@glibc_only
@pytest.mark.parametrize("env, cap", [
    ({}, 2),
    ({"GLIBC_TUNABLES": "glibc.malloc.mxfast=0"}, 2),
    ({"MALLOC_ARENA_MAX": "1"}, None),
    ({"MALLOC_ARENA_MAX": "64"}, None),
    ({"MALLOC_ARENA_MAX": ""}, None),
    ({"GLIBC_TUNABLES": "glibc.malloc.arena_max=3"}, None),
    ({"GLIBC_TUNABLES": "glibc.malloc.mxfast=0:glibc.malloc.arena_max=3"}, None),
])
def test_arenas_capped_unless_the_user_named_a_count(env, cap):
    base = {k: v for k, v in os.environ.items() if k not in ("MALLOC_ARENA_MAX", "GLIBC_TUNABLES")}
    out = subprocess.run([sys.executable, "-c", PROBE], env={**base, **env, "PYTHONPATH": str(ROOT)},
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    applied, arenas = out.stdout.split()
    assert applied == str(cap)
    if cap is not None:
        assert 1 <= int(arenas) <= cap


def test_launch_module_caps_before_it_makes_the_application(tmp_path, monkeypatch):
    from orvane_anpr import orvane_anpr_server_app as app
    from orvane_anpr.server import __main__ as launch

    steps = []

    class Made(Exception):
        pass

    def create_app(config):
        steps.append("create_app")
        raise Made

    monkeypatch.setattr(app, "_cap_malloc_arenas", lambda: steps.append("cap arenas"))
    monkeypatch.setattr(app, "create_app", create_app)
    monkeypatch.setattr(app, "_config_path", None, raising=False)
    path = tmp_path / "server_config.yaml"
    path.write_text(yaml.safe_dump({"server": {"host": "127.0.0.1", "threads": 1}}))
    with pytest.raises(Made):
        launch.main(["--port", "0", "--config", str(path)])
    assert steps == ["cap arenas", "create_app"]

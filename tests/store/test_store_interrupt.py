"""Ctrl-C during a transfer stops it: the old copy stays, nothing partial is left."""
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

from tests.support.onnx_models import sized_model

from .conftest import V14, leftovers

SCRIPT = """
import sys
from orvane_anpr import orvane_anpr_p
try:
    orvane_anpr_p.download_anpr_detector_v14_model("pico_640p_fp32")
except KeyboardInterrupt:
    print("INTERRUPTED", flush=True)
    sys.exit(3)
print("FINISHED", flush=True)
"""


def test_sigint_stops_a_slow_transfer(file_server, data_dir, _isolated_home, project_root):
    file_server.put(V14, sized_model(8192 * 400))
    file_server.drip = 0.05  # about 20 s for the whole body
    data_dir.mkdir(parents=True)
    (data_dir / V14).write_bytes(b"old copy")
    (data_dir / (V14 + ".last_modified")).write_text("Mon, 01 Jan 2001 00:00:00 GMT")
    env = dict(os.environ, HOME=str(_isolated_home), ORVANE_ANPR_MODEL_URL=file_server.url,
               PYTHONPATH=str(project_root))
    proc = subprocess.Popen([sys.executable, "-c", SCRIPT], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    try:
        # wait for the line that starts the transfer (off a terminal), i.e. the
        # body is arriving
        seen = b""
        while b"downloading" not in seen or not seen.endswith(b"\n"):
            byte = proc.stdout.read(1)
            assert byte, proc.stderr.read().decode()
            seen += byte
        started = time.monotonic()
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=15)
    finally:
        if proc.poll() is None:
            proc.kill()
    assert proc.returncode == 3, err.decode()
    assert b"INTERRUPTED" in out
    assert time.monotonic() - started < 5
    assert (data_dir / V14).read_bytes() == b"old copy"
    assert leftovers(data_dir) == []

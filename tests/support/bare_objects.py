"""Objects made by cls.__new__(cls) alone, before any constructor ran, probed
in a child interpreter so that a crash there cannot take the test run down."""
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]

_PROBE = """
def probe(name, call):
    try:
        print(name, repr(call()))
    except Exception as e:
        print(name, type(e).__name__, e)
"""


def probe_lines(body):
    """Runs body (which calls probe(name, callable) for each step) and returns
    the printed lines: "name repr(result)" or "name ExceptionType message"."""
    done = subprocess.run([sys.executable, "-c", _PROBE + body], cwd=ROOT, capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, (done.returncode, done.stdout, done.stderr)
    return done.stdout.splitlines()

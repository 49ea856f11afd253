"""server logs: the end of logs/server.log in slices, read without loading
the whole file; --follow through `tail -f`, ended quietly by Ctrl-C."""
import os
import select
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

TEN = [f"line {i}" for i in range(1, 11)]


@pytest.fixture
def log(_isolated_home):
    """write(text) puts server.log in the configuration directory of this HOME."""
    path = _isolated_home / ".orvane" / "logs" / "server.log"

    def write(data):
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data if isinstance(data, bytes) else data.encode())
        return path
    return write


@pytest.mark.parametrize("args, shown", [
    ([], TEN),                      # the default 50 is more than there is
    (["-n", "3"], TEN[-3:]),
    (["--lines", "1"], TEN[-1:]),
    (["-n", "10"], TEN),
    (["-n", "0"], TEN),             # 0 is every line, not none
    (["-n", "-3"], TEN[3:]),        # -k: all but the first k
    (["-n", "-10"], []),
    (["-n", "-12"], []),
])
def test_slices(run, log, args, shown):
    log("\n".join(TEN) + "\n")
    out = run("server", "logs", *args)
    assert (out.status, out.lines) == (0, shown)


@pytest.mark.parametrize("text, last2", [
    ("", []),
    ("only", ["only"]),
    ("a\r\nb\r\nc", ["b", "c"]),
    ("a\rb\rc\r", ["b", "c"]),
    ("a\n\n\n", ["", ""]),
    ("caf\u00e9\n\u2713 ready\n", ["caf\u00e9", "\u2713 ready"]),
])
def test_line_breaks(run, log, text, last2):
    log(text)
    assert run("server", "logs", "-n", "2").lines == last2
    # reading forward (every line) splits the same way
    everything = run("server", "logs", "-n", "0").lines
    assert everything[-2:] == last2 if last2 else everything == []


def test_long_lines_across_read_blocks(run, log):
    lines = [f"{i:06d} " + "x" * (i % 7 * 20_000) for i in range(300)]
    log("\r\n".join(lines) + "\r\n")
    assert run("server", "logs", "-n", "25").lines == lines[-25:]
    assert run("server", "logs", "-n", "-290").lines == lines[290:]
    assert run("server", "logs", "-n", "0").lines == lines


def test_reads_the_end_without_loading_the_whole_file(run, log, tmp_path):
    # 1 GiB of hole before the last lines: a whole read would take that much memory.
    path = log("")
    with open(path, "r+b") as f:
        f.truncate(1 << 30)
        f.seek(0, os.SEEK_END)
        f.write(b"\nstarted\nready\n")
    if os.stat(path).st_blocks * 512 > 1 << 20:
        pytest.skip("this file system stores no holes")
    assert run("server", "logs", "-n", "2").lines == ["started", "ready"]


def test_no_log_file(run):
    assert run("server", "logs").lines == ["No log file found"]
    assert run("server", "logs", "-f").lines == ["No log file found"]


def test_unreadable_log_is_an_error(run, log):
    path = log("secret\n")
    path.chmod(0)
    if os.access(path, os.R_OK):
        pytest.skip("running as a user who reads every file")
    out = run("server", "logs")
    assert out.status == 1 and out.lines == [f"Error: [Errno 13] Permission denied: '{path}'"]


# ------------------------------------------------------------------ --follow

def children(pid):
    found = []
    for task in Path(f"/proc/{pid}/task").iterdir():
        found += [int(c) for c in (task / "children").read_text().split()]
    return found


def gone(pid, within=10.0):
    """Whether the process has ended (a zombie counts), waiting up to `within` s."""
    deadline = time.monotonic() + within
    while True:
        try:
            state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
        except FileNotFoundError:
            return True
        if state == "Z":
            return True
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)


def read_until(stream, text, within=30.0):
    seen = b""
    deadline = time.monotonic() + within
    while text.encode() not in seen:
        left = deadline - time.monotonic()
        assert left > 0, f"no {text!r} in {seen!r}"
        if select.select([stream], [], [], left)[0]:
            piece = os.read(stream.fileno(), 4096)
            assert piece, f"output ended before {text!r}: {seen!r}"
            seen += piece
    return seen


@pytest.mark.parametrize("whom", ["group", "program"])
def test_follow_ends_quietly_on_ctrl_c(log, _isolated_home, tmp_path, whom):
    path = log("first\nsecond\n")
    env = dict(os.environ, HOME=str(_isolated_home), PYTHONPATH=os.pathsep.join(sys.path))
    proc = subprocess.Popen([sys.executable, "-m", "orvane_anpr", "server", "logs", "-f"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, cwd=tmp_path,
                            start_new_session=True)
    tail = None
    try:
        read_until(proc.stdout, "second")
        with open(path, "a") as f:
            f.write("appended\n")
        read_until(proc.stdout, "appended")
        [tail] = children(proc.pid)
        # Ctrl-C at a terminal reaches the whole foreground group; a signal
        # to the program alone must end the follower too
        if whom == "group":
            os.killpg(proc.pid, signal.SIGINT)
        else:
            os.kill(proc.pid, signal.SIGINT)
        out, err = proc.communicate(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(timeout=10)
        if tail and not gone(tail, 0):
            try:
                os.kill(tail, signal.SIGKILL)
            except ProcessLookupError:
                pass
    assert proc.returncode == 0
    assert b"Operation cancelled" not in out and err == b""
    assert gone(tail)

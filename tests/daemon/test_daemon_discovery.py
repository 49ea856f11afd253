"""Port and process discovery over recorded outputs of ss, netstat, lsof and the
Windows tools, served by stand-in programs on PATH; the real Linux road too."""
import os
import signal
import subprocess
import sys
import time
from types import SimpleNamespace

import pytest

from orvane_anpr import orvane_anpr_server_daemon as d

SS = """\
State  Recv-Q Send-Q      Local Address:Port   Peer Address:PortProcess
LISTEN 0      2048            127.0.0.1:8000        0.0.0.0:*    users:(("python3",pid=4321,fd=6))
LISTEN 0      2048                [::1]:8000           [::]:*    users:(("python3",pid=4400,fd=7))
LISTEN 0      128               0.0.0.0:22          0.0.0.0:*    users:(("sshd",pid=812,fd=3),("sshd",pid=813,fd=3))
LISTEN 0      511                     *:80                *:*    users:(("nginx",pid=990,fd=6))
LISTEN 0      4096        127.0.0.53%lo:53          0.0.0.0:*
LISTEN 0      5      [::ffff:127.0.0.1]:8001              *:*    users:(("python",pid=5000,fd=3))
"""
SS_PAIRS = [(8000, 4321), (22, 812), (80, 990), (8001, 5000)]

SS_HEADER_ONLY = "State  Recv-Q Send-Q Local Address:Port Peer Address:PortProcess\n"

NETSTAT = """\
Active Internet connections (only servers)
Proto Recv-Q Send-Q Local Address           Foreign Address         State       PID/Program name
tcp        0      0 127.0.0.1:8000          0.0.0.0:*               LISTEN      4321/python3
tcp        0      0 0.0.0.0:22              0.0.0.0:*               LISTEN      -
tcp6       0      0 :::8080                 :::*                    LISTEN      987/nginx: master
tcp6       0      0 :::9000                 :::*                    LISTEN      555/java
"""
NETSTAT_PAIRS = [(8000, 4321), (9000, 555)]

LSOF = """\
COMMAND   PID USER   FD   TYPE DEVICE SIZE/OFF NODE NAME
python3  4321 me      6u  IPv4  12345      0t0  TCP 127.0.0.1:8000 (LISTEN)
python3  4321 me      7u  IPv6  12346      0t0  TCP [::1]:8000 (LISTEN)
nginx     990 root    6u  IPv4  22222      0t0  TCP *:80 (LISTEN)
broken    abc root    6u  IPv4  22223      0t0  TCP *:81 (LISTEN)
short     991 root    6u  IPv4
"""
LSOF_PAIRS = [(8000, 4321), (8000, 4321), (80, 990)]

WIN_NETSTAT = """\

Active Connections

  Proto  Local Address          Foreign Address        State           PID
  TCP    0.0.0.0:135            0.0.0.0:0              LISTENING       1044
  TCP    0.0.0.0:8000           0.0.0.0:0              LISTENING       4321
  TCP    127.0.0.1:8000         127.0.0.1:50123        ESTABLISHED     4321
  TCP    [::]:8000              [::]:0                 LISTENING       4321
  TCP    [::]:8001              [::]:0                 LISTENING       5555
  UDP    0.0.0.0:5353           *:*                                    2200
"""
WIN_PAIRS = [(135, 1044), (8000, 4321), (8001, 5555)]

TASKLIST_4321 = """\

Image Name                     PID Session Name        Session#    Mem Usage
========================= ======== ================ =========== ============
python.exe                    4321 Console                    1     10,000 K
"""
TASKLIST_NONE = "INFO: No tasks are running which match the specified criteria.\n"


class Tools:
    """Stand-in programs on PATH that print a recorded output and exit with a
    recorded status; every run is logged with its arguments."""

    def __init__(self, folder, monkeypatch, keep_path):
        self.bin = folder / "bin"
        self.bin.mkdir()
        self.log = folder / "runs.log"
        self.log.write_text("")
        path = str(self.bin) + (os.pathsep + os.environ["PATH"] if keep_path else "")
        monkeypatch.setenv("PATH", path)

    def add(self, name, output="", status=0, hang=False):
        out = self.bin.parent / f"{name}.out"
        out.write_text(output)
        script = self.bin / name
        body = "exec /bin/sleep 60\n" if hang else f"/bin/cat '{out}'\nexit {status}\n"
        script.write_text(f"#!/bin/sh\necho \"{name} $*\" >> '{self.log}'\n{body}")
        script.chmod(0o755)

    def runs(self):
        return self.log.read_text().splitlines()


@pytest.fixture
def tools(tmp_path, monkeypatch):
    """Only the stand-in tools are found (a missing one stays missing)."""
    return Tools(tmp_path, monkeypatch, keep_path=False)


@pytest.fixture
def on_system(monkeypatch):
    def set_to(name):
        monkeypatch.setattr(d, "platform", SimpleNamespace(system=lambda: name))
    return set_to


@pytest.mark.parametrize("line,pid", [
    ('LISTEN 0 128 127.0.0.1:8000 0.0.0.0:* users:(("python3",pid=4321,fd=5))', 4321),
    ('LISTEN 0 128 0.0.0.0:22 0.0.0.0:* users:(("sshd",pid=812,fd=3),("sshd",pid=813,fd=3))', 812),
    ("tcp 0 0 127.0.0.1:8000 0.0.0.0:* LISTEN 4321/python3", 4321),
    ("tcp 0 0 0.0.0.0:22 0.0.0.0:* LISTEN -", None),
    ("tcp6 0 0 :::8080 :::* LISTEN 987/nginx: master", None),
    ("LISTEN 0 4096 127.0.0.53%lo:53 0.0.0.0:*", None),
    ("   ", None),
])
def test_owner_of_one_line(line, pid):
    assert d._extract_pid_from_ss_line(line) == pid


# ss, netstat, lsof: (status, output) or None when not installed.
@pytest.mark.parametrize("ss,netstat,lsof,expected,ran", [
    ((0, SS), None, None, SS_PAIRS, ["ss"]),
    ((0, SS_HEADER_ONLY), (0, NETSTAT), (0, LSOF), [], ["ss"]),
    (None, (0, NETSTAT), (0, LSOF), [], []),
    ((1, ""), (0, NETSTAT), (0, LSOF), NETSTAT_PAIRS, ["ss", "netstat"]),
    ((0, "  \n"), (0, NETSTAT), (0, LSOF), NETSTAT_PAIRS, ["ss", "netstat"]),
    ((1, ""), (1, ""), (0, LSOF), [(8000, 4321), (80, 990)], ["ss", "netstat", "lsof"]),
    ((1, ""), (1, ""), (1, ""), [], ["ss", "netstat", "lsof"]),
    ((1, ""), None, (0, LSOF), [], ["ss"]),
], ids=["ss", "ss-header-only", "no-ss", "ss-fails", "ss-blank", "lsof-last", "lsof-empty",
        "no-netstat"])
def test_linux_road(tools, on_system, ss, netstat, lsof, expected, ran):
    on_system("Linux")
    for name, answer in (("ss", ss), ("netstat", netstat), ("lsof", lsof)):
        if answer is not None:
            tools.add(name, answer[1], answer[0])
    assert d._list_listening_ports() == expected
    assert [run.split()[0] for run in tools.runs()] == ran


def test_tool_arguments_and_lsof_time_out_flags(tools, on_system):
    on_system("Linux")
    tools.add("ss", "", 1)
    tools.add("netstat", "", 1)
    tools.add("lsof", LSOF)
    d._list_listening_ports()
    assert tools.runs() == ["ss -tlnp", "netstat -tlnp", "lsof -b -w -nP -iTCP -sTCP:LISTEN"]


def test_lsof_reader_keeps_every_line(tools, on_system):
    tools.add("lsof", LSOF)
    assert d._lsof_listeners() == LSOF_PAIRS
    tools.add("lsof", LSOF, status=1)
    assert d._lsof_listeners() == []


def test_macos_uses_lsof(tools, on_system):
    on_system("Darwin")
    tools.add("lsof", LSOF)
    assert d._list_listening_ports() == [(8000, 4321), (80, 990)]


def test_a_hanging_tool_is_cut_off(tools, on_system, monkeypatch, reaper):
    on_system("Linux")
    monkeypatch.setattr(d, "_TOOL_TIMEOUT", 0.5)
    tools.add("ss", hang=True)
    tools.add("netstat", NETSTAT)
    started = time.monotonic()
    assert d._list_listening_ports() == []
    assert time.monotonic() - started < 5
    assert tools.runs() == ["ss -tlnp"]


def test_windows_listing_and_exact_ports(tools, on_system):
    on_system("Windows")
    tools.add("netstat", WIN_NETSTAT)
    assert d._list_listening_ports() == WIN_PAIRS
    assert d._find_pid_on_port(8000) == 4321
    assert d._find_pid_on_port(8001) == 5555
    # :80 occurs inside 0.0.0.0:8000, yet nothing listens on port 80.
    assert d._find_pid_on_port(80) is None
    assert all(run == "netstat -ano" for run in tools.runs())


def test_windows_missing_netstat_finds_nothing(tools, on_system):
    on_system("Windows")
    assert d._list_listening_ports() == []
    assert d._find_pid_on_port(8000) is None


@pytest.mark.parametrize("output,pid,alive", [
    (TASKLIST_4321, 4321, True),
    (TASKLIST_4321, 432, False),
    (TASKLIST_4321, 10, False),
    (TASKLIST_NONE, 4321, False),
])
def test_windows_liveness_reads_whole_pids(tools, on_system, output, pid, alive):
    on_system("Windows")
    tools.add("tasklist", output)
    assert d._is_process_alive(pid) is alive
    assert tools.runs() == [f"tasklist /FI PID eq {pid}"]


def test_windows_liveness_without_tasklist_raises(tools, on_system):
    on_system("Windows")
    with pytest.raises(OSError):
        d._is_process_alive(4321)


@pytest.mark.parametrize("call,alive_output,runs", [
    (lambda: d._kill_pid(4321), TASKLIST_4321, ["taskkill /F /PID 4321"]),
    (lambda: d._kill_pid_with_signal(4321, force=True), TASKLIST_4321, ["taskkill /F /PID 4321"]),
    (lambda: d._kill_pid_with_signal(4321), TASKLIST_NONE,
     ["taskkill /PID 4321", "tasklist /FI PID eq 4321"]),
    (lambda: d._kill_pid_with_signal(4321), TASKLIST_4321,
     ["taskkill /PID 4321"] + ["tasklist /FI PID eq 4321"] * 10 + ["taskkill /F /PID 4321"]),
], ids=["kill-pid", "forced", "polite-gone", "polite-then-forced"])
def test_windows_kills(tools, on_system, monkeypatch, call, alive_output, runs):
    on_system("Windows")
    monkeypatch.setattr(d, "time", SimpleNamespace(sleep=lambda s: None, time=time.time))
    tools.add("taskkill")
    tools.add("tasklist", alive_output)
    call()
    assert tools.runs() == runs


@pytest.mark.parametrize("pid", [0, -1, 1])
def test_windows_kills_leave_group_pids_alone(tools, on_system, pid):
    on_system("Windows")
    tools.add("taskkill")
    d._kill_pid(pid)
    d._kill_pid_with_signal(pid, force=True)
    assert tools.runs() == []


def test_real_linux_road_finds_a_listener(reaper, tmp_path):
    """ss on this machine: a listening child shows with its PID, once per port."""
    code = ("import socket,sys,time\n"
            "a=socket.socket(); a.bind(('127.0.0.1',0)); a.listen()\n"
            "b=socket.socket(socket.AF_INET6); b.bind(('::1',a.getsockname()[1])); b.listen()\n"
            "print(a.getsockname()[1], flush=True); time.sleep(60)\n")
    proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True)
    try:
        port = int(proc.stdout.readline())
        assert [p for p in d._list_listening_ports() if p[0] == port] == [(port, proc.pid)]
        assert d._find_pid_on_port(port) == proc.pid
        assert d._port_for_pid(proc.pid) == port
        assert d._is_process_alive(proc.pid)
    finally:
        proc.kill()
        proc.wait(timeout=10)
    assert d._port_for_pid(proc.pid) is None
    assert not d._is_process_alive(proc.pid)


def test_an_ended_child_not_yet_collected_is_not_alive(reaper):
    proc = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)"])
    try:
        assert d._is_process_alive(proc.pid)
        os.kill(proc.pid, signal.SIGKILL)
        deadline = time.monotonic() + 10
        while d._is_process_alive(proc.pid) and time.monotonic() < deadline:
            time.sleep(0.02)
        assert not d._is_process_alive(proc.pid)  # a zombie until wait() below
    finally:
        proc.kill()
        proc.wait(timeout=10)


@pytest.mark.parametrize("pid", [0, -1, 99999999])
def test_no_probe_for_groups_or_impossible_pids(pid):
    assert d._is_process_alive(pid) is False

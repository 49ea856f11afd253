"""The pid file, the launch environment and loading the module."""
import os
import subprocess
import sys

import pytest

from orvane_anpr import orvane_anpr_server_daemon as d


def test_pid_file_path_needs_no_folder(_isolated_home):
    assert d.get_pid_file() == _isolated_home / ".orvane" / "server.pid"
    assert not (_isolated_home / ".orvane").exists()
    assert d._read_our_pid() is None


@pytest.mark.parametrize("content,pid", [
    ("12345", 12345), ("12345\n", 12345), ("  12345  ", 12345), ("\t7\r\n", 7), ("0", 0),
    ("", None), ("abc", None), ("-5", None), ("+12", None), ("1_000", None), ("12 34", None),
    ("\u0661\u0662", None), ("99999999999", None), ("0x10", None),
])
def test_pid_file_is_read_as_digits_only(_isolated_home, content, pid):
    path = _isolated_home / ".orvane" / "server.pid"
    path.parent.mkdir()
    path.write_bytes(content.encode())
    assert d._read_our_pid() == pid
    assert path.read_bytes() == content.encode()


def test_unreadable_pid_file_means_no_pid(_isolated_home):
    path = _isolated_home / ".orvane" / "server.pid"
    path.mkdir(parents=True)  # a folder where the file should be
    assert d._read_our_pid() is None


@pytest.mark.parametrize("preset,expected", [(None, "sdk-cli"), ("my-host", "my-host"), ("", "")])
def test_launch_environment(monkeypatch, preset, expected):
    if preset is not None:
        monkeypatch.setenv("ORVANE_ANPR_STARTED_BY", preset)
    monkeypatch.setenv("_ANPR_SERVER_CONFIG", '{"mmc": {"api_secret": "***"}}')
    monkeypatch.setenv("SOME_SETTING", "kept")
    before = dict(os.environ)
    env = d._launcher_env()
    assert env["ORVANE_ANPR_STARTED_BY"] == expected
    assert env["SOME_SETTING"] == "kept"
    # the configuration rendering of a foreground start stays with that server
    assert "_ANPR_SERVER_CONFIG" not in env
    assert dict(os.environ) == before
    env["X"] = "1"
    assert "X" not in d._launcher_env()


def _load_in_child(prelude, tmp_path):
    code = prelude + "\nimport orvane_anpr.orvane_anpr_server_daemon as m\nprint('loaded')\n"
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=60, cwd=tmp_path,
                          env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})


def test_windows_streams_switch_to_utf8(tmp_path):
    prelude = (
        "import sys\n"
        "calls = []\n"
        "class Stream:\n"
        "    def __init__(self, real): self.real = real\n"
        "    def reconfigure(self, **kw): calls.append(kw)\n"
        "    def write(self, s): return self.real.write(s)\n"
        "    def flush(self): self.real.flush()\n"
        "real = sys.stdout\n"
        "sys.platform = 'win32'\n"
        "sys.stdout = Stream(real)\n"
        "sys.stderr = None\n"
        "import atexit\n"
        "atexit.register(lambda: real.write(repr(calls)))\n")
    r = _load_in_child(prelude, tmp_path)
    assert r.returncode == 0, r.stderr
    assert r.stdout == "loaded\n[{'encoding': 'utf-8', 'errors': 'backslashreplace'}]"


def test_streams_untouched_elsewhere(tmp_path):
    prelude = ("import sys, io\n"
               "class Stream(io.StringIO):\n"
               "    def reconfigure(self, **kw): raise AssertionError('reconfigured')\n"
               "sys.stderr = Stream()\n")
    r = _load_in_child(prelude, tmp_path)
    assert (r.returncode, r.stdout) == (0, "loaded\n"), r.stderr


def test_missing_configuration_module_fails_the_load(tmp_path):
    prelude = "import sys\nsys.modules['orvane_anpr.orvane_anpr_server_config'] = None\n"
    r = _load_in_child(prelude, tmp_path)
    assert r.returncode == 1
    assert "ModuleNotFoundError: import of orvane_anpr.orvane_anpr_server_config halted" in r.stderr


def test_module_binds_the_standard_facilities():
    import pathlib
    import platform
    import signal
    import time
    for name, module in [("os", os), ("sys", sys), ("signal", signal), ("platform", platform),
                         ("subprocess", subprocess), ("time", time)]:
        assert getattr(d, name) is module
    assert d.Path is pathlib.Path
    from orvane_anpr import orvane_anpr_server_config as config
    assert d.get_config_dir is config.get_config_dir and d.load_config is config.load_config

"""Fixtures of the `server` command tests: the command-line module run in
this process, a scripted stand-in server, and the process manager replaced
by recorders."""
import sys
from types import SimpleNamespace

import pytest

from tests.cli.conftest import argv, cli  # noqa: F401  (fixtures shared with the command line)
from tests.support.scripted_http import ScriptedServer

DAEMON = "orvane_anpr.orvane_anpr_server_daemon"
MANAGER = ("start_server", "stop_server", "restart_server", "get_status", "upgrade_server",
           "get_installed_version", "find_all_servers", "_print_server_table")


@pytest.fixture
def run(cli, argv, capsys):
    """run("server", "health", ...): main in this process; its exit status
    (0 when it returns) and the lines it printed."""
    def go(*args):
        capsys.readouterr()
        argv(*args)
        try:
            status = cli.main() or 0
        except SystemExit as exc:
            status = exc.code
        out = capsys.readouterr().out
        return SimpleNamespace(status=status, out=out, lines=out.splitlines())
    return go


@pytest.fixture
def scripted():
    server = ScriptedServer().start()
    yield server
    server.stop()


@pytest.fixture
def at(scripted):
    """The options that point an action at the scripted server."""
    return ["--host", "127.0.0.1", "--port", str(scripted.port)]


@pytest.fixture
def manager(monkeypatch):
    """The process manager's functions replaced by recorders: `calls` lists
    (name, args, kwargs); `answers` holds what each returns."""
    import importlib
    daemon = importlib.import_module(DAEMON)
    rec = SimpleNamespace(calls=[], answers={"get_installed_version": "9.9.9",
                                             "find_all_servers": []})

    def recorder(name):
        def call(*args, **kwargs):
            rec.calls.append((name, args, kwargs))
            return rec.answers.get(name)
        return call

    for name in MANAGER:
        monkeypatch.setattr(daemon, name, recorder(name))
    return rec


@pytest.fixture
def without(monkeypatch):
    """without(module): that deliverable cannot be imported."""
    def hide(name):
        monkeypatch.setitem(sys.modules, f"orvane_anpr.{name}", None)
    return hide

"""One operation of the process manager reads the configuration file once, so a
broken file's warning is printed once."""
from types import SimpleNamespace

import pytest

from tests.daemon.conftest import lines


@pytest.fixture
def broken(daemon, monkeypatch):
    """A configuration file that is no YAML; the port comes from the environment."""
    (daemon.config_dir / "server_config.yaml").write_text("server:\n  host: [1\n")
    monkeypatch.setenv("ANPR_HOST", "127.0.0.1")
    monkeypatch.setenv("ANPR_PORT", str(daemon.port))
    return daemon


def warnings(capsys):
    return [line for line in lines(capsys) if line.startswith("Warning: Could not load")]


def stop_current(d, standin, port):
    standin(port)
    return d.stop_server()


def stop_all(d, standin, port):
    standin(port)
    return d.stop_server(stop_all=True)


def status(d, standin, port):
    return d.get_status()["running"] is False


def start(d, standin, port):
    return d.start_server(daemon=True)


def restart(d, standin, port):
    standin(port)
    return d.restart_server()


@pytest.mark.parametrize("operation", [stop_current, stop_all, status, start, restart])
def test_one_warning_per_operation(broken, standin, capsys, operation):
    capsys.readouterr()
    assert operation(broken.mod, standin, broken.port) is True
    assert len(warnings(capsys)) == 1


def test_one_warning_per_upgrade(broken, standin, capsys, monkeypatch):
    standin(broken.port)
    # The installer fails at once; the old server is left running.
    monkeypatch.setattr(broken.mod, "sys", SimpleNamespace(executable="/bin/false"))
    capsys.readouterr()
    assert broken.mod.upgrade_server() is False
    assert len(warnings(capsys)) == 1


def test_each_operation_reads_the_file_anew(broken, capsys):
    capsys.readouterr()
    broken.mod.stop_server()
    broken.mod.get_status()
    assert len(warnings(capsys)) == 2

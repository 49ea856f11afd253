"""mmc-backend as a program in the test's HOME: the backend shown and set in
server_config.yaml (only its two keys, in the file's own contents), and the
live switch of a loopback stand-in server."""
import stat
from types import SimpleNamespace

import pytest
import yaml

from tests.cli.conftest import cli  # noqa: F401  (the command-line module)
from tests.support.scripted_http import ScriptedServer, closed_port, error, ok

LATER = "change applies on next `ov-anpr server start`."


@pytest.fixture
def config(_isolated_home):
    return _isolated_home / ".orvane" / "server_config.yaml"


@pytest.fixture
def server():
    s = ScriptedServer().start()
    yield s
    s.stop()


def set_line(new, was):
    return ["", f"✅ MMC backend set to '{new}' in server_config.yaml (was '{was}')."]


@pytest.mark.parametrize("env, shown", [({}, "cloud"), ({"ANPR_MMC_BACKEND": "local"}, "local")])
def test_show_current(ov, config, env, shown):
    r = ov("mmc-backend", **env)
    assert (r.returncode, r.lines) == (0, ["", f"Current MMC backend: {shown}",
                                           "Switch with: ov-anpr mmc-backend <cloud|local>"])
    assert not config.exists()


def test_set_without_a_server(ov, config):
    port = closed_port()
    r = ov("mmc-backend", "local", "--port", str(port))
    assert (r.returncode, r.stderr) == (0, "")
    assert r.lines == [*set_line("local", "cloud"),
                       f"   (No running server on 127.0.0.1:{port} — {LATER})"]
    # only the two keys: no defaults written, owner-only file
    assert yaml.safe_load(config.read_text()) == {"mmc": {"backend": "local", "enabled": True}}
    assert stat.S_IMODE(config.stat().st_mode) == 0o600


def test_only_the_two_keys_change(ov, config):
    config.parent.mkdir(parents=True)
    config.write_text("server:\n  port: 9001\nmmc:\n  enabled: false\n  api_secret: mine\n"
                      "  local:\n    ctx: 4096\nlogging:\n  level: DEBUG\n")
    r = ov("mmc-backend", "cloud", "--port", str(closed_port()),
           ANPR_PORT="7000", ANPR_MMC_API_SECRET="from-the-environment")
    assert r.lines[:2] == set_line("cloud", "cloud")
    # the file keeps its own values and order; nothing from the environment
    assert config.read_text() == ("server:\n  port: 9001\nmmc:\n  enabled: true\n"
                                  "  api_secret: mine\n  local:\n    ctx: 4096\n  backend: cloud\n"
                                  "logging:\n  level: DEBUG\n")


def test_choice_equal_to_the_environment_is_still_written(ov, config):
    # the environment decides while it is set; the file keeps the user's choice
    r = ov("mmc-backend", "local", "--port", str(closed_port()), ANPR_MMC_BACKEND="local")
    assert r.lines[:2] == set_line("local", "local")
    assert yaml.safe_load(config.read_text()) == {"mmc": {"backend": "local", "enabled": True}}


def test_file_that_cannot_be_read_is_left_alone(ov, config):
    config.parent.mkdir(parents=True)
    config.write_text("mmc: [unclosed\n")
    r = ov("mmc-backend", "local", "--port", str(closed_port()))
    assert r.returncode == 1
    assert r.lines[-1] == f"Error: {config} is not valid YAML; not changed"
    assert config.read_text() == "mmc: [unclosed\n"


@pytest.mark.parametrize("args, message", [
    (["--port", "70000"], "Error: Invalid --port value 70000: a port is a number from 1 to 65535"),
    (["--host", "bad host"], "Error: Invalid --host value 'bad host': "),
])
def test_bad_address_changes_nothing(ov, config, args, message):
    r = ov("mmc-backend", "local", *args)
    assert r.returncode == 1
    assert r.lines[-1].startswith(message)
    assert not config.exists()


def test_value_outside_the_choices(ov):
    r = ov("mmc-backend", "LOCAL")
    assert r.returncode == 2 and "invalid choice: 'LOCAL'" in r.stderr


@pytest.mark.parametrize("answer, line, status", [
    (ok({"success": True, "backend": "local", "available": True}),
     "   ↻ Live server switched to 'local' (no restart needed).", 0),
    (ok({"success": True}), "   ↻ Live server switched to 'local' (no restart needed).", 0),
    (ok({"success": True, "backend": "cloud"}),
     "   ↻ Live server switched to 'cloud' (no restart needed).", 0),
    (ok({"success": False, "backend": "local", "available": False}),
     "   ⚠️  Live switch reported failure; check server logs.", 1),
    (ok({"success": False, "backend": "local", "available": False,
         "error": "Qwen3VL-2B-Instruct-Q4_K_M.gguf not found and downloads disabled"}),
     "   ⚠️  Live switch reported failure: Qwen3VL-2B-Instruct-Q4_K_M.gguf not found and "
     "downloads disabled", 1),
    ({"status": 400, "json": {"detail": "backend must be 'cloud' or 'local'"}},
     "   ⚠️  The server on {where} refused the switch (HTTP 400 Bad Request: backend must be "
     "'cloud' or 'local'); the " + LATER, 1),
    (error(500, body=b"boom"),
     "   ⚠️  The server on {where} refused the switch (HTTP 500 Internal Server Error); the "
     + LATER, 1),
    ({"status": 200, "body": b"<html>"},
     "   ⚠️  Live switch on {where} failed: Expecting value: line 1 column 1 (char 0); check "
     "server logs. The " + LATER, 1),
])
def test_live_switch(ov, config, server, answer, line, status):
    server.script("PUT", "/api/mmc/backend", answer)
    r = ov("mmc-backend", "local", "--host", "", "--port", str(server.port))
    assert r.returncode == status
    assert r.lines == [*set_line("local", "cloud"), line.format(where=f"127.0.0.1:{server.port}")]
    # (other programs on this machine may probe any loopback port with a GET)
    (req,) = [q for q in server.requests if q.method == "PUT"]
    assert (req.method, req.path, req.headers["content-type"], req.body) == (
        "PUT", "/api/mmc/backend", "application/json", b'{"backend": "local"}')
    # the file was written before the request
    assert yaml.safe_load(config.read_text())["mmc"]["backend"] == "local"


@pytest.mark.parametrize("value, lines", [
    ("Local", ["", "✅ MMC backend set to 'local' in server_config.yaml (was 'cloud').",
               "   (No running server on 127.0.0.1:{port} — " + LATER + ")"]),
    ("remote", ["✗ backend must be 'cloud' or 'local'"]),
])
def test_handler_lower_cases_and_checks(cli, capsys, config, value, lines):  # noqa: F811
    port = closed_port()
    cli.cmd_mmc_backend(SimpleNamespace(backend=value, host=None, port=port))
    assert capsys.readouterr().out.splitlines() == [x.format(port=port) for x in lines]
    assert config.exists() == (value == "Local")

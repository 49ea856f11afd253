"""cmd_server: usage text, binding of the process manager, hand-over of the
lifecycle actions and the --host test."""
import pytest


def test_no_action_prints_the_usage_text_without_the_process_manager(cli, run, without):
    without("orvane_anpr_server_daemon")
    out = run("server")
    assert out.status == 0
    assert out.out == cli._SERVER_HELP + "\n"
    assert out.lines[0] == "Usage: ov-anpr server <command>"


DEPENDENCY_LINES = ["Error: Server dependencies not installed: ",
                    "Install with: pip install orvane-anpr"]


@pytest.mark.parametrize("missing", ["orvane_anpr_server_daemon", "orvane_anpr_server_config"])
@pytest.mark.parametrize("action", [["health"], ["status"], ["start"], ["detect", "car.jpg"]])
def test_missing_deliverable_stops_every_action(cli, run, without, manager, monkeypatch,
                                                missing, action):
    sent = []
    monkeypatch.setattr(cli, "_server_api", lambda *a, **k: sent.append(a))
    without(missing)
    out = run("server", *action)
    assert out.status == 1
    assert len(out.lines) == 2
    assert out.lines[0].startswith(DEPENDENCY_LINES[0]) and missing in out.lines[0]
    assert out.lines[1] == DEPENDENCY_LINES[1]
    assert sent == [] and manager.calls == []


def test_missing_name_counts_as_missing_deliverable(run, manager, monkeypatch):
    import orvane_anpr.orvane_anpr_server_daemon as daemon
    monkeypatch.delattr(daemon, "find_all_servers")
    out = run("server", "stop")
    assert out.lines[0].startswith(DEPENDENCY_LINES[0]) and "find_all_servers" in out.lines[0]
    assert manager.calls == []


HANDOVER = [
    (["start"], "start_server",
     dict(host=None, port=None, daemon=False, threads=None, config_path=None)),
    (["start", "-d", "--host", "0.0.0.0", "--port", "8001", "--workers", "8", "--config", "c.yaml"],
     "start_server", dict(host="0.0.0.0", port=8001, daemon=True, threads=8,
                          config_path="c.yaml")),
    (["start", "--host", ""], "start_server",
     dict(host="", port=None, daemon=False, threads=None, config_path=None)),
    (["start", "--host", "localhost"], "start_server",
     dict(host="localhost", port=None, daemon=False, threads=None, config_path=None)),
    (["stop"], "stop_server", dict(force=False, target_port=None, target_pid=None,
                                   stop_all=False)),
    (["stop", "-f", "--port", "8001", "--pid", "42", "--all"], "stop_server",
     dict(force=True, target_port=8001, target_pid=42, stop_all=True)),
    (["restart"], "restart_server", dict(host=None, port=None, threads=None)),
    (["restart", "--host", "127.0.0.1", "--port", "9", "--threads", "2"], "restart_server",
     dict(host="127.0.0.1", port=9, threads=2)),
    (["upgrade"], "upgrade_server", dict(host=None, port=None, pip_args=None)),
    (["upgrade", "--pip-args", "--pre --index-url http://x/simple", "--port", "8002"],
     "upgrade_server", dict(host=None, port=8002, pip_args="--pre --index-url http://x/simple")),
]


@pytest.mark.parametrize("answer, status", [(True, 0), (None, 0), (False, 1)])
@pytest.mark.parametrize("args, function, kwargs", HANDOVER,
                         ids=[" ".join(h[0]) or "-" for h in HANDOVER])
def test_lifecycle_actions_hand_over_to_the_process_manager(run, manager, args, function,
                                                            kwargs, answer, status, tmp_path,
                                                            monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "c.yaml").write_text("server:\n  port: 8001\n")
    # the manager's False (nothing started, stopped or upgraded) is a failure status
    manager.answers[function] = answer
    out = run("server", *args)
    assert (out.status, out.out) == (status, "")
    assert manager.calls == [(function, (), kwargs)]
    assert list(manager.calls[0][2]) == list(kwargs)  # keyword order as documented


@pytest.mark.parametrize("config, reason", [
    ("/nonexistent.yaml", "No such file or directory"),
    ("{tmp}", "not a file"),
    ("{tmp}/c.yaml/x.yaml", "Not a directory"),
])
def test_start_refuses_a_config_file_that_is_not_there(run, manager, tmp_path, config, reason):
    (tmp_path / "c.yaml").write_text("")
    config = config.format(tmp=tmp_path)
    out = run("server", "start", "--daemon", "--config", config)
    assert (out.status, out.lines) == (1, [f"Error: cannot read --config {config}: {reason}"])
    assert manager.calls == []


@pytest.mark.parametrize("host", ["8000", " 8000 ", "\t8000"])
def test_start_refuses_a_port_given_as_host(run, manager, host):
    out = run("server", "start", "--host", host)
    assert out.lines == ["",
                         f"\u2717 Invalid --host value: {host!r}",
                         f"   '{host}' looks like a port number, not a hostname.",
                         f"   Did you mean: ov-anpr server start --port {host} ?",
                         "   Valid --host examples: 127.0.0.1, localhost, 0.0.0.0, 192.168.1.10"]
    assert out.status == 1 and manager.calls == []


@pytest.mark.parametrize("action", ["restart", "upgrade"])
@pytest.mark.parametrize("host", ["8000", " 8000 "])
def test_restart_and_upgrade_refuse_a_port_given_as_host(run, manager, action, host):
    out = run("server", action, "--host", host)
    assert out.lines == ["", f"\u2717 Invalid --host: {host!r}. Did you mean --port {host}?"]
    assert out.status == 1 and manager.calls == []


def test_errors_of_the_process_manager_reach_main(run, manager, monkeypatch):
    import orvane_anpr.orvane_anpr_server_daemon as daemon

    def broken(**kwargs):
        raise RuntimeError("cannot bind")
    monkeypatch.setattr(daemon, "stop_server", broken)
    out = run("server", "stop")
    assert (out.status, out.lines) == (1, ["Error: cannot bind"])


def test_server_api_actions_go_to_their_handlers(cli, run, manager, monkeypatch):
    seen = []
    for action in ("detect", "health", "mmc", "region"):
        monkeypatch.setattr(cli, f"cmd_server_{action}",
                            lambda args, a=action: seen.append((a, args.server_command)) or
                            (1 if a == "mmc" else None))
    # the handler's answer is the exit status
    for args, status in ((["detect", "a.jpg"], 0), (["health"], 0), (["mmc"], 1), (["region", "kr"], 0)):
        assert run("server", *args).status == status
    assert seen == [("detect", "detect"), ("health", "health"), ("mmc", "mmc"),
                    ("region", "region")]
    assert manager.calls == []


def test_list(run, manager):
    out = run("server", "list")
    assert out.lines == ["", "No ANPR servers running."]
    assert manager.calls == [("find_all_servers", (), {})]
    servers = [{"pid": 7, "port": 8000, "version": "1", "uptime": 5, "uptime_str": "5s",
                "ours": True}]
    manager.answers["find_all_servers"] = servers
    manager.calls.clear()
    run("server", "list")
    assert manager.calls == [("find_all_servers", (), {}), ("_print_server_table", (servers,), {})]

"""main: the grammar, the implicit read, dispatch and exit statuses."""
import os
import sys

import pytest

COMMANDS = ["gpu-info", "gpu-setup", "model-info", "version", "mmc-setup", "mmc-backend",
            "mmc-uninstall", "read", "server"]
HANDLERS = {"gpu-info": "cmd_gpu_info", "gpu-setup": "cmd_gpu_setup",
            "model-info": "cmd_model_info", "version": "cmd_version",
            "mmc-setup": "cmd_mmc_setup", "mmc-backend": "cmd_mmc_backend",
            "mmc-uninstall": "cmd_mmc_uninstall", "read": "cmd_read", "server": "cmd_server"}


@pytest.fixture
def seen(cli, monkeypatch):
    """Every handler replaced by a recorder of the parsed arguments."""
    calls = []
    for handler in HANDLERS.values():
        monkeypatch.setattr(cli, handler, lambda args, h=handler: calls.append((h, args)),
                            raising=False)
    return calls


def parse(cli, argv, seen, *args):
    argv(*args)
    assert cli.main() is None
    assert len(seen) == 1
    return seen[0]


READ_DEFAULTS = dict(detector_model="640p_fp32", ocr_model="fp32", region="univ",
                     detector_version="v16", ocr_version="v16", backend="cpu",
                     confidence=0.5, output=None, json=None)

GRAMMAR = [
    (["read", "a.jpg"], "cmd_read", dict(READ_DEFAULTS, input=["a.jpg"])),
    (["read", "a.jpg", "b.png", "--detector-model", "320p_fp32", "--ocr-model", "int8",
      "--region", "kr", "--detector-version", "v14", "--ocr-version", "v15",
      "--backend", "directml", "--confidence", "0.8", "--output", "o.png", "--json", "r.json"],
     "cmd_read", dict(input=["a.jpg", "b.png"], detector_model="320p_fp32", ocr_model="int8",
                      region="kr", detector_version="v14", ocr_version="v15",
                      backend="directml", confidence=0.8, output="o.png", json="r.json")),
    (["read", "a.jpg", "--conf", "1"], "cmd_read", dict(confidence=1.0)),  # abbreviation
    (["gpu-info"], "cmd_gpu_info", {}),
    (["gpu-setup"], "cmd_gpu_setup", dict(gpu_target="cuda")),
    (["gpu-setup", "directml"], "cmd_gpu_setup", dict(gpu_target="directml")),
    (["model-info"], "cmd_model_info", {}),
    (["version"], "cmd_version", {}),
    (["mmc-setup"], "cmd_mmc_setup", dict(hf_endpoint=None, server_bin=None,
                                          llama_variant="auto", llama_tag=None,
                                          skip_llama=False, no_download=False)),
    (["mmc-setup", "--llama-variant", "vulkan", "--skip-llama", "--no-download",
      "--server-bin", "/x/llama-server", "--llama-tag", "b1", "--hf-endpoint", "http://m"],
     "cmd_mmc_setup", dict(llama_variant="vulkan", skip_llama=True, no_download=True,
                           server_bin="/x/llama-server", llama_tag="b1", hf_endpoint="http://m")),
    (["mmc-backend"], "cmd_mmc_backend", dict(backend=None, host=None, port=None)),
    (["mmc-backend", "local", "--host", "h", "--port", "9"], "cmd_mmc_backend",
     dict(backend="local", host="h", port=9)),
    (["mmc-uninstall"], "cmd_mmc_uninstall", dict(all=False, models_only=False, yes=False)),
    (["mmc-uninstall", "-y", "--all"], "cmd_mmc_uninstall", dict(all=True, yes=True)),
    (["mmc-uninstall", "--yes", "--models-only"], "cmd_mmc_uninstall",
     dict(models_only=True, yes=True)),
    (["server"], "cmd_server", dict(server_command=None)),
    (["server", "start"], "cmd_server", dict(server_command="start", host=None, port=None,
                                             daemon=False, threads=None, config=None)),
    (["server", "start", "-d", "--workers", "8", "--host", "0.0.0.0", "--port", "81",
      "--config", "c.yaml"], "cmd_server",
     dict(daemon=True, threads=8, host="0.0.0.0", port=81, config="c.yaml")),
    (["server", "stop"], "cmd_server", dict(force=False, target_port=None, target_pid=None,
                                            stop_all=False)),
    (["server", "stop", "-f", "--port", "8001", "--pid", "42", "--all"], "cmd_server",
     dict(force=True, target_port=8001, target_pid=42, stop_all=True)),
    (["server", "restart", "--threads", "8"], "cmd_server",
     dict(server_command="restart", threads=8, host=None, port=None)),
    (["server", "status"], "cmd_server", dict(server_command="status")),
    (["server", "list"], "cmd_server", dict(server_command="list")),
    (["server", "upgrade", "--pip-args", "--pre -U"], "cmd_server",
     dict(host=None, port=None, pip_args="--pre -U")),
    (["server", "logs"], "cmd_server", dict(lines=50, follow=False)),
    (["server", "logs", "-f", "-n", "5"], "cmd_server", dict(lines=5, follow=True)),
    (["server", "detect", "a.jpg", "*.png", "--mmc", "--region", "kr"], "cmd_server",
     dict(images=["a.jpg", "*.png"], mmc=True, region="kr", host=None, port=None)),
    (["server", "health", "--port", "8001"], "cmd_server", dict(host=None, port=8001)),
    (["server", "mmc"], "cmd_server", dict(server_command="mmc", host=None, port=None)),
    (["server", "region"], "cmd_server", dict(name=None, host=None, port=None)),
    (["server", "region", "korea"], "cmd_server", dict(name="korea")),
]


@pytest.mark.parametrize("args, handler, expected", GRAMMAR,
                         ids=[" ".join(g[0]) for g in GRAMMAR])
def test_grammar(cli, argv, seen, tmp_path, monkeypatch, args, handler, expected):
    monkeypatch.chdir(tmp_path)
    name, ns = parse(cli, argv, seen, *args)
    assert name == handler
    assert ns.command == args[0]
    for key, value in expected.items():
        assert getattr(ns, key) == value, key
        assert type(getattr(ns, key)) is type(value), key


USAGE_ERRORS = [
    ["read"],
    ["read", "a.jpg", "--backend", "trt"],
    ["read", "a.jpg", "--detector-version", "v15"],
    ["read", "a.jpg", "--ocr-version", "v13"],
    ["read", "a.jpg", "--confidence", "high"],
    ["read", "a.jpg", "--output"],
    ["gpu-setup", "rocm"],
    ["mmc-backend", "remote"],
    ["mmc-setup", "--llama-variant", "rocm"],
    ["server", "start", "--port", "80.5"],
    ["server", "stop", "--pid", "x"],
    ["server", "logs", "--lines", "many"],
    ["server", "detect"],
    ["server", "restart", "--daemon"],
    ["server", "bogus"],
    ["version", "--verbose"],
    ["--region", "kr", "car.jpg"],
    ["nosuchcommand"],
]


@pytest.mark.parametrize("args", USAGE_ERRORS, ids=[" ".join(a) for a in USAGE_ERRORS])
def test_usage_errors_exit_2(cli, argv, seen, tmp_path, monkeypatch, capsys, args):
    monkeypatch.chdir(tmp_path)
    argv(*args)
    with pytest.raises(SystemExit) as info:
        cli.main()
    assert info.value.code == 2
    err = capsys.readouterr().err
    assert err.startswith("usage: orvane-anpr")
    assert not seen


IMPLIED = [
    ("car.jpg", True), ("./shots", True), ("dir/car", True), ("c:\\cars", True),
    ("*.jpg", True), ("server.jpg", True), ("shots", False), ("-h", False),
]


@pytest.mark.parametrize("first, implied", IMPLIED, ids=[i[0] for i in IMPLIED])
def test_implicit_read(cli, argv, seen, tmp_path, monkeypatch, first, implied):
    monkeypatch.chdir(tmp_path)
    argv(first)
    if implied:
        assert cli.main() is None
        assert seen[0][0] == "cmd_read" and seen[0][1].input == [first]
        assert sys.argv == ["ov-anpr", "read", first]
    else:
        with pytest.raises(SystemExit):
            cli.main()
        assert sys.argv == ["ov-anpr", first]


def test_existing_directory_without_dot_is_read(cli, argv, seen, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "shots").mkdir()
    name, ns = parse(cli, argv, seen, "shots", "--region", "kr")
    assert name == "cmd_read" and ns.input == ["shots"] and ns.region == "kr"


def test_empty_first_argument_names_the_working_directory(cli, argv, seen, tmp_path,
                                                          monkeypatch):
    monkeypatch.chdir(tmp_path)
    name, ns = parse(cli, argv, seen, "")
    assert name == "cmd_read" and ns.input == [""]


@pytest.mark.parametrize("command", COMMANDS)
def test_file_named_like_a_command_does_not_hijack_it(cli, argv, seen, tmp_path, monkeypatch,
                                                      command):
    monkeypatch.chdir(tmp_path)
    (tmp_path / command).write_bytes(b"")
    rest = {"read": ["car.jpg"], "server": ["status"]}.get(command, [])
    name, ns = parse(cli, argv, seen, command, *rest)
    assert name == HANDLERS[command]
    assert ns.command == command


def test_no_command_prints_help(cli, argv, seen, capsys):
    argv()
    with pytest.raises(SystemExit) as info:
        cli.main()
    assert info.value.code == 0
    out = capsys.readouterr().out
    assert out.startswith("usage: orvane-anpr")
    assert "Orvane ANPR CLI - License Plate Detection and Recognition" in out
    assert "Available commands" in out
    assert not seen


def test_help_lists_read_only_among_choices(cli, argv, capsys):
    argv("--help")
    with pytest.raises(SystemExit) as info:
        cli.main()
    assert info.value.code == 0
    out = capsys.readouterr().out
    lines = out.splitlines()
    assert any("mmc-uninstall,read,server}" in line for line in lines)
    assert not any(line.strip().startswith("read ") or line.strip() == "read" for line in lines)


def test_server_help_keeps_the_usage_text_layout(cli, argv, capsys):
    argv("server", "--help")
    with pytest.raises(SystemExit) as info:
        cli.main()
    assert info.value.code == 0
    out = capsys.readouterr().out
    epilog = cli._SERVER_HELP.split("\n", 1)[1]
    assert epilog.strip("\n") in out
    assert "Usage: ov-anpr server <command>" not in out


@pytest.mark.parametrize("args, ends", [(["--version"], "exit 0"), (["version"], "return")])
def test_version_line(cli, argv, capsys, args, ends):
    import orvane_anpr
    argv(*args)
    try:
        how = "return" if cli.main() is None else "other"
    except SystemExit as exc:
        how = f"exit {exc.code}"
    assert how == ends
    assert capsys.readouterr().out == f"Orvane ANPR CLI v{orvane_anpr.__version__}\n"


@pytest.mark.parametrize("args", [["gpu-info"], ["gpu-setup", "cpu"], ["mmc-setup"],
                                  ["mmc-backend"], ["mmc-uninstall", "-y"]])
def test_commands_not_in_this_build(cli, argv, monkeypatch, capsys, args):
    for handler in ("cmd_gpu_info", "cmd_gpu_setup", "cmd_mmc_setup", "cmd_mmc_backend",
                    "cmd_mmc_uninstall"):
        monkeypatch.delattr(cli, handler, raising=False)
    argv(*args)
    assert cli.main() == 1
    out = capsys.readouterr().out
    assert out == f"Error: the '{args[0]}' command is not available in this build.\n"


def raiser(exc):
    def handler(args):
        raise exc
    return handler


@pytest.mark.parametrize("exc, out", [
    (KeyboardInterrupt(), "\nOperation cancelled.\n"),
    (ValueError("bad thing"), "Error: bad thing\n"),
    (RuntimeError(""), "Error: \n"),
    (OSError(2, "No such file or directory"), "Error: [Errno 2] No such file or directory\n"),
])
def test_handler_failures_exit_1(cli, argv, monkeypatch, capsys, exc, out):
    monkeypatch.setattr(cli, "cmd_version", raiser(exc))
    argv("version")
    with pytest.raises(SystemExit) as info:
        cli.main()  # called directly, it ends the process itself
    assert info.value.code == 1
    captured = capsys.readouterr()
    assert captured.out == out and captured.err == ""


def test_handler_exit_passes_through(cli, argv, monkeypatch):
    monkeypatch.setattr(cli, "cmd_version", raiser(SystemExit(3)))
    argv("version")
    with pytest.raises(SystemExit) as info:
        cli.main()
    assert info.value.code == 3


def test_handler_result_is_ignored(cli, argv, monkeypatch):
    monkeypatch.setattr(cli, "cmd_version", lambda args: 7)
    argv("version")
    assert cli.main() is None


def test_handlers_are_found_by_name_at_dispatch(cli, argv, monkeypatch, capsys):
    # A handler added to the module later is used without any other change.
    monkeypatch.setattr(cli, "cmd_gpu_info", lambda args: print("gpu report"), raising=False)
    argv("gpu-info")
    assert cli.main() is None
    assert capsys.readouterr().out == "gpu report\n"


def test_python_dash_m_runs_main(tmp_path):
    import subprocess
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    proc = subprocess.run([sys.executable, "-m", "orvane_anpr", "version"], capture_output=True,
                          text=True, env=env, cwd=tmp_path)
    if proc.returncode != 0 and "ImportError" in proc.stderr:
        pytest.skip("the pipeline modules are not built")
    assert proc.returncode == 0
    assert proc.stdout.startswith("Orvane ANPR CLI v")
    proc = subprocess.run([sys.executable, "-m", "orvane_anpr", "nothing-here"],
                          capture_output=True, text=True, env=env, cwd=tmp_path)
    assert proc.returncode == 2


def run_module(module, *args, cwd, **kw):
    import subprocess
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.run([sys.executable, "-m", module, *args], env=env, cwd=cwd,
                          timeout=120, **kw)


def test_python_dash_m_runs_the_command_line_module(tmp_path):
    proc = run_module("orvane_anpr.orvane_anpr_cli", "version", cwd=tmp_path,
                      capture_output=True, text=True)
    assert (proc.returncode, proc.stderr) == (0, "")
    assert proc.stdout.startswith("Orvane ANPR CLI v")
    proc = run_module("orvane_anpr.orvane_anpr_cli", "read", "missing.jpg", cwd=tmp_path,
                      capture_output=True, text=True)
    assert proc.returncode == 1
    assert proc.stdout.endswith("No valid files\n")


@pytest.mark.parametrize("args", [["version"], ["read", "missing.jpg"], ["model-info"]])
def test_closed_pipe_ends_quietly(tmp_path, args):
    import subprocess
    read_end, write_end = os.pipe()
    os.close(read_end)  # the reader is gone before the first line
    try:
        proc = run_module("orvane_anpr", *args, cwd=tmp_path, stdout=write_end,
                          stderr=subprocess.PIPE, text=True)
    finally:
        os.close(write_end)
    assert proc.stderr == ""
    assert proc.returncode == 1

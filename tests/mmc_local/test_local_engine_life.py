"""The engine's life against the stand-in program: start, readiness, early exit,
stop of the process group, time-outs, attaching, ports, and cleanup at exit."""
import gc
import os
import socket
import subprocess
import sys
import textwrap
import weakref

import pytest

from tests.mmc_local.conftest import LLM, MMPROJ, is_gone, wait_gone
from tests.support.llama_standin import LlamaStandin


def _get(url):
    import urllib.request

    with urllib.request.urlopen(url, timeout=5) as r:
        return r.status


def test_start_answers_and_close_leaves_nothing(engines, standin, model_files):
    eng = engines()
    pid = eng._proc.pid
    assert eng._owns is True
    assert eng.server_url == f"http://127.0.0.1:{eng.port}"
    assert _get(eng.server_url + "/health") == 200
    (start,) = standin.events("start")
    assert start["argv"] == [
        "-m", model_files[0], "--mmproj", model_files[1], "-ngl", "99", "-c", "4096",
        "--host", "127.0.0.1", "--port", str(eng.port), "--parallel", "1",
    ]
    # Leader of its own session and group; its output goes nowhere.
    assert start["pid"] == start["pgid"] == start["sid"] == pid
    assert os.readlink(f"/proc/{pid}/fd/1") == os.readlink(f"/proc/{pid}/fd/2") == "/dev/null"

    eng.close()
    assert eng._proc is None
    assert is_gone(pid)
    assert standin.events("term")
    eng.close()  # a second close does nothing


def test_slow_load_is_waited_for(engines, standin):
    standin.scenario(load_seconds=2.0)
    eng = engines()
    statuses = [e["status"] for e in standin.events("health")]
    assert statuses[0] == 503 and statuses[-1] == 200 and statuses.count(200) == 1
    assert eng._proc.poll() is None


@pytest.mark.parametrize("code", [1, 3])
def test_program_that_exits_early(engines, standin, code):
    standin.scenario(exit_code=code)
    with pytest.raises(RuntimeError, match=rf"^llama-server exited early \(code {code}\)$"):
        engines(startup_timeout=60.0)


@pytest.mark.parametrize("ignore_term", [False, True])
def test_close_stops_the_whole_group(engines, standin, local, monkeypatch, ignore_term):
    """A child that ignores SIGTERM gets SIGKILL after the grace period; the
    process it started goes with it either way."""
    monkeypatch.setattr(local, "_TERM_WAIT", 0.5)
    standin.scenario(ignore_term=ignore_term, grandchild=True)
    eng = engines()
    pid = eng._proc.pid
    (grand,) = standin.events("grandchild")
    eng.close()
    assert is_gone(pid)
    assert wait_gone(grand["pid"])
    assert bool(standin.events("term")) is not ignore_term


def test_context_manager_closes_also_on_error(engines, standin):
    eng = engines()
    with eng as inside:
        assert inside is eng
    assert eng._proc is None

    eng = engines()
    pid = eng._proc.pid
    with pytest.raises(KeyError):
        with eng:
            raise KeyError("inside")
    assert is_gone(pid)


@pytest.mark.parametrize("timeout, load, text", [(0, 0, "0.0"), (1.0, 60, "1.0")])
def test_not_ready_in_time_stops_the_child(engines, standin, timeout, load, text):
    standin.scenario(load_seconds=load)
    with pytest.raises(TimeoutError, match=rf"^llama-server not ready within {text}s$"):
        engines(startup_timeout=timeout)
    for start in standin.events("start"):
        assert wait_gone(start["pid"], 5)


@pytest.mark.parametrize("timeout", [float("inf"), 1e20, 1e300])
def test_unbounded_start_up_time_waits_for_the_server(engines, standin, timeout):
    """A time-out too long for any clock still waits; it is not 'not ready' at once."""
    standin.scenario(load_seconds=1.0)
    eng = engines(startup_timeout=timeout)
    assert _get(eng.server_url + "/health") == 200
    assert eng._proc.poll() is None


@pytest.mark.parametrize("server_bin, shown", [("/no/such/llama", "/no/such/llama"), (None, "llama-server")])
def test_missing_program(engines, standin, server_bin, shown):
    with pytest.raises(FileNotFoundError, match=rf"^llama-server not found: {shown}$"):
        engines(server_bin=server_bin)
    assert standin.events() == []


def test_preparation_order_and_arguments(local, monkeypatch):
    calls = []
    monkeypatch.setattr(local, "_resolve_file", lambda *a: calls.append(("file",) + a) or f"/m/{a[0]}")
    monkeypatch.setattr(local, "_free_port", lambda: calls.append(("port",)) or 8123)
    monkeypatch.setattr(local, "_find_server_bin", lambda o: calls.append(("bin", o)) or "/none/x")
    with pytest.raises(FileNotFoundError):
        local.ov_anpr_mmc_local(sha256_llm="a" * 64, hf_endpoint="http://127.0.0.1:1", allow_download=0)
    assert calls == [
        ("file", LLM, "a" * 64, "http://127.0.0.1:1", False),
        ("file", MMPROJ, None, "http://127.0.0.1:1", False),
        ("port",),
        ("bin", None),
    ]


def _listening_socket():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen()
    return s


@pytest.mark.parametrize("squatter", ["socket", "http"])
def test_port_taken_after_probing_gets_a_new_port(engines, standin, local, monkeypatch, squatter):
    """The port handed out is taken before the child binds it: the engine moves
    to another port, also when the squatter answers /health itself."""
    if squatter == "socket":
        holder = _listening_socket()
        busy = holder.getsockname()[1]
    else:
        holder = LlamaStandin().start()
        busy = holder.port
    ports = [busy]
    real = local._free_port
    monkeypatch.setattr(local, "_free_port", lambda: ports.pop(0) if ports else real())
    try:
        eng = engines()
    finally:
        (holder.close if squatter == "socket" else holder.stop)()
    assert eng.port != busy and eng.server_url.endswith(f":{eng.port}")
    assert [e["event"] for e in standin.events() if e["event"] in ("bind_failed", "listening")] == [
        "bind_failed", "listening"]


def test_given_port_that_is_taken_is_an_early_exit(engines, standin):
    holder = _listening_socket()
    try:
        with pytest.raises(RuntimeError, match=r"^llama-server exited early \(code 1\)$"):
            engines(port=holder.getsockname()[1])
    finally:
        holder.close()


def test_given_port_is_used(engines, standin, local):
    port = local._free_port()
    eng = engines(port=port)
    assert eng.port == port and eng.server_url == f"http://127.0.0.1:{port}"
    assert standin.events("start")[0]["argv"][11] == str(port)


@pytest.mark.parametrize("url, kept", [
    ("http://127.0.0.1:8080//", "http://127.0.0.1:8080"),
    ("http://localhost:9/", "http://localhost:9"),
    ("http://[::1]:9", "http://[::1]:9"),
    ("https://vlm.example.org/base/", "https://vlm.example.org/base"),
])
def test_attach_starts_and_resolves_nothing(local, url, kept):
    eng = local.ov_anpr_mmc_local(server_url=url)  # no model files, no program: none needed
    assert (eng.server_url, eng._owns, eng._proc) == (kept, False, None)
    assert not hasattr(eng, "port")
    eng.close()
    eng.close()
    assert eng.server_url == kept


@pytest.mark.parametrize("url", ["", "http://10.0.0.5:8080", "http://vlm.example.org", "ftp://127.0.0.1/",
                                 "127.0.0.1:8080"])
def test_attach_refuses_plain_http_to_other_hosts(local, url):
    with pytest.raises(ValueError, match="server_url must be an https address"):
        local.ov_anpr_mmc_local(server_url=url)


def test_own_server_binds_loopback_only(local, model_files, standin):
    with pytest.raises(ValueError, match="^host must be 127.0.0.1"):
        local.ov_anpr_mmc_local(host="0.0.0.0", server_bin=standin.path)
    assert standin.events() == []


@pytest.mark.parametrize("expand, tenths", [(12.0, 120), (1.25, 12), (0.75, 8), (0.05, 0), (3, 30)])
def test_margin_in_tenths(local, expand, tenths):
    eng = local.ov_anpr_mmc_local(server_url="https://x.example", mmc_expand=expand)
    assert eng._expand10 == tenths
    assert (eng._target_long, eng._max_tok, eng._jpeg_q) == (1280, 160, 90)


@pytest.mark.parametrize("kw, error", [
    ({"mmc_expand": -1}, ValueError),
    ({"mmc_expand": float("nan")}, ValueError),
    ({"target_long": 0}, ValueError),
    ({"jpeg_quality": 101}, ValueError),
    ({"max_new_tokens": "many"}, ValueError),
    ({"ctx": "big"}, ValueError),
    ({"startup_timeout": "soon"}, ValueError),
    ({"port": "8080"}, TypeError),
    ({"port": 70000}, ValueError),
])
def test_bad_settings_fail_before_anything_starts(local, standin, kw, error):
    with pytest.raises(error):
        local.ov_anpr_mmc_local(server_bin=standin.path, **kw)  # no model files: none resolved
    assert standin.events() == []


def test_collected_engine_stops_its_child(engines, local, model_files, standin):
    eng = local.ov_anpr_mmc_local(server_bin=standin.path, startup_timeout=20.0)
    pid = eng._proc.pid
    ref = weakref.ref(eng)
    del eng
    gc.collect()
    assert ref() is None  # the exit registry does not keep it
    assert wait_gone(pid)


def test_close_after_the_child_died_sends_nothing(engines, standin):
    eng = engines()
    proc = eng._proc
    os.kill(proc.pid, 9)
    assert wait_gone(proc.pid)
    eng.close()
    assert eng._proc is None and proc.poll() == -9


SCRIPT = textwrap.dedent("""
    import os, sys, threading, time
    from orvane_anpr import orvane_anpr_mmc_local as local
    model_dir, standin, how = sys.argv[1:4]
    local._MODEL_DIR = model_dir
    engines = []
    def build():
        engines.append(local.ov_anpr_mmc_local(server_bin=standin, startup_timeout=20.0))
    t = threading.Thread(target=build)
    t.start(); t.join()          # built on a thread that has ended since
    print(engines[0]._proc.pid, flush=True)
    if how == "kill":
        time.sleep(0.5)
        sys.stdout.write("alive\\n" if os.kill(engines[0]._proc.pid, 0) is None else "")
        sys.stdout.flush()
        time.sleep(60)
""")


@pytest.mark.parametrize("how", ["exit", "kill"])
def test_child_never_outlives_the_process(tmp_path, places, model_files, standin, how):
    """Normal exit closes every engine; a killed process takes its child along."""
    script = tmp_path / "owner.py"
    script.write_text(SCRIPT)
    owner = subprocess.Popen([sys.executable, str(script), str(places["_MODEL_DIR"]), standin.path, how],
                             stdout=subprocess.PIPE, text=True, env=os.environ.copy())
    try:
        pid = int(owner.stdout.readline())
        if how == "kill":
            assert owner.stdout.readline() == "alive\n"
            owner.kill()
        assert owner.wait(timeout=30) in (0, -9)
        assert wait_gone(pid)
    finally:
        owner.kill()
        owner.wait(timeout=10)


FORK_SCRIPT = textwrap.dedent("""
    import os, sys, time, warnings
    warnings.simplefilter("ignore")
    from orvane_anpr import orvane_anpr_mmc_local as local
    local._MODEL_DIR = sys.argv[1]
    local.ov_anpr_mmc_local(server_bin=sys.argv[2], startup_timeout=20.0).close()
    pid = os.fork()
    if pid == 0:  # the forked process starts its own children too
        eng = local.ov_anpr_mmc_local(server_bin=sys.argv[2], startup_timeout=20.0)
        eng.close()
        os._exit(0)
    end = time.monotonic() + 40
    while time.monotonic() < end:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            sys.exit(os.waitstatus_to_exitcode(status))
        time.sleep(0.05)
    os.kill(pid, 9)
    sys.exit("the forked process hung")
""")


def test_forked_process_can_start_an_engine(tmp_path, places, model_files, standin):
    script = tmp_path / "fork.py"
    script.write_text(FORK_SCRIPT)
    run = subprocess.run([sys.executable, str(script), str(places["_MODEL_DIR"]), standin.path],
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert len(standin.events("start")) == 2
    for start in standin.events("start"):
        assert wait_gone(start["pid"])


def test_launcher_script_that_does_not_exec_is_ready(engines, standin):
    """A llama-server that is a shell script setting the library path and then
    running the program as its child: the listener is the child's."""
    from pathlib import Path

    from tests.support.llama_standin import HERE

    Path(standin.path).write_text(
        "#!/bin/sh\nLD_LIBRARY_PATH=/opt/llama/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}\n"
        f'export LD_LIBRARY_PATH\n"{sys.executable}" "{HERE}" "$@"\n')
    eng = engines(startup_timeout=30.0)
    script = eng._proc.pid
    (start,) = standin.events("start")
    assert start["pid"] != script  # the program runs below the script
    assert _get(eng.server_url + "/health") == 200
    eng.close()
    assert is_gone(script) and wait_gone(start["pid"])

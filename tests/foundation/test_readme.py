"""The README's statements that the code can check."""
import os
import re
import subprocess

import pytest


@pytest.fixture(scope="module")
def readme(project_root):
    return (project_root / "README.md").read_text(encoding="utf-8")


def test_accepted_image_extensions_are_listed(readme):
    cli = pytest.importorskip("orvane_anpr.orvane_anpr_cli")
    listed = set(re.findall(r"`(\.[a-z]+)`", readme))
    assert cli.ALLOWED_IMAGE_EXTENSIONS <= listed


def test_says_where_the_command_is_after_the_build(readme, project_root):
    assert "VENV      := .venv" in (project_root / "Makefile").read_text()
    assert ".venv/bin/ov-anpr" in readme


def test_reader_attributes_are_written_as_attributes(readme):
    reader = pytest.importorskip("orvane_anpr.orvane_anpr_r_v16").ov_anpr_ocr_v16_base
    for name in ("current_region", "available_regions"):
        assert isinstance(getattr(reader, name), property)
        assert f"ocr.{name}`" in readme and f"{name}(" not in readme
    assert "ocr.set_region(" in readme


def test_settings_table_names_the_pixel_limit(readme):
    assert re.search(r"^\| `ORVANE_MAX_IMAGE_PIXELS` \|.*\(default 50000000\)", readme, re.M)


def test_readme_says_where_the_pixel_limit_stops(readme):
    """The setting cannot lift Pillow's own limit: the README names that limit."""
    from PIL import Image

    row = re.search(r"^\| `ORVANE_MAX_IMAGE_PIXELS` \|.*$", readme, re.M).group(0)
    assert str(2 * Image.MAX_IMAGE_PIXELS) in row


def test_readme_names_the_error_of_a_folder_in_a_models_place(readme):
    """Both kinds of entry point are named: their coded errors differ."""
    text = " ".join(readme.split("A folder\nstanding where a model file belongs", 1)[1]
                    .split("moved away.", 1)[0].split())
    assert '"Download failed (...)"' in text and '"Operation failed (...)"' in text


def shown_block(readme, intro):
    """The lines of the code block that follows `intro` in the README."""
    after = readme.split(intro, 1)[1]
    return after.split("```\n", 2)[1].splitlines()


def test_make_demo_prints_what_the_readme_shows(readme, project_root, _isolated_home):
    # the build is already there: what remains is the set-up's checks, the
    # build's check and the demo; nothing of them but the demo's lines shows
    # as a user runs it: not nested in the make that runs the tests (which
    # would add "Entering directory" lines)
    env = {k: v for k, v in os.environ.items() if k not in ("MAKELEVEL", "MAKEFLAGS", "MFLAGS", "MAKEOVERRIDES")}
    proc = subprocess.run(["make", "demo"], cwd=project_root, capture_output=True, text=True,
                          timeout=1800, env=dict(env, HOME=str(_isolated_home)))
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert proc.stderr == ""
    # the first run fetches the models into this HOME: a line as each starts and ends
    lines = [ln for ln in proc.stdout.splitlines() if ".dat: " not in ln]
    assert lines == shown_block(readme, "`make demo` prints")


def test_quiet_steps_show_their_output_only_on_failure(project_root):
    quietly = ["sh", str(project_root / "tools" / "quietly.sh")]
    ok = subprocess.run([*quietly, "sh", "-c", "echo chatter; echo more >&2"],
                        capture_output=True, text=True)
    assert (ok.returncode, ok.stdout, ok.stderr) == (0, "", "")
    bad = subprocess.run([*quietly, "sh", "-c", "echo chatter; echo why >&2; exit 3"],
                         capture_output=True, text=True)
    assert bad.returncode == 3 and bad.stdout == ""
    assert bad.stderr.splitlines() == ["chatter", "why",
                                       "failed (3): sh -c echo chatter; echo why >&2; exit 3"]


def test_server_start_and_stop_blocks_show_what_the_commands_print(readme, capsys):
    daemon = pytest.importorskip("orvane_anpr.orvane_anpr_server_daemon")
    start = shown_block(readme, "### From the command line")
    # a start whose models are loaded at the first check: no dots
    assert start[:6] == ["$ ov-anpr server start --daemon", "Starting server (PID: 48213)...",
                         "  Loading models done!", "  Dashboard: http://127.0.0.1:8000",
                         "  API Docs:  http://127.0.0.1:8000/docs",
                         "  Logs:      /home/me/.orvane/logs/server.log"]
    # a bare stop among several servers: the table as the process manager prints it
    stop = shown_block(readme, "marked `*`:")
    rows = [re.split(r"\s{2,}", line.strip()) for line in stop[3:5]]
    entries = [{"pid": int(pid), "port": int(port), "version": version, "uptime_str": up,
                "ours": len(rest) > 0} for _, pid, port, version, up, *rest in rows]
    capsys.readouterr()
    daemon._print_server_table(entries)
    table = [line.rstrip() for line in capsys.readouterr().out.splitlines()]
    assert stop[1:len(table) + 1] == table


def python_block(readme, intro):
    """The lines of the ```python block that follows `intro` in the README."""
    after = readme.split(intro, 1)[1]
    return after.split("```python\n", 1)[1].split("```\n", 1)[0].splitlines()


def parameters(bound):
    """A native signature's parameters as the README writes them: name or name="default"."""
    return [re.sub(r": object", "", p).replace(" = ", "=").replace("'", '"').strip()
            for p in bound.split(",")]


def test_library_example_gives_the_result_shown(readme, project_root, monkeypatch):
    if not (project_root / "samples" / "street_720p.jpg").is_file():
        pytest.skip("the samples are not built")
    block = python_block(readme, "## Library")
    code = [ln for ln in block if not ln.startswith("#")]
    shown = " ".join(ln.lstrip("# ").strip() for ln in block if ln.startswith("#"))
    monkeypatch.chdir(project_root)
    scope = {}
    exec("\n".join(code), scope)
    result = scope["result"]
    first = re.match(r"\{'results': \[(\{.*?\}), \.\.\.\], (.*)\}$", shown)
    assert first, shown
    assert result["results"][0] == eval(first.group(1))
    assert list(result) == ["results"] + re.findall(r"'(\w+)': [\d.]+", first.group(2))


def test_library_factories_are_shown_with_their_parameters_and_defaults(readme):
    import orvane_anpr
    block = python_block(readme, "The factories, with their defaults")
    shown = {}
    for line in block:
        m = re.match(r"oa\.(\w+)\((.*?)\)\s+#", line)
        assert m, line
        shown[m.group(1)] = [p.strip() for p in m.group(2).split(",")]
    assert sorted(shown) == ["ov_anpr_detector_v14", "ov_anpr_detector_v16",
                             "ov_anpr_ocr_v14", "ov_anpr_ocr_v15", "ov_anpr_ocr_v16"]
    for name, params in shown.items():
        signature = getattr(orvane_anpr, name).__doc__.splitlines()[0]
        assert params == parameters(re.match(rf"{name}\((.*)\) -> ", signature).group(1)), name


def test_cloud_client_is_shown_with_its_parameters(readme, monkeypatch):
    import orvane_anpr
    shown = re.search(r"`oa\.ov_anpr_mmc\((.*?)\)`", readme.replace("\n", " ")).group(1)
    init = orvane_anpr.ov_anpr_mmc.__init__.__doc__.splitlines()[0]
    assert [p.strip() for p in shown.split(",")] == \
        parameters(re.search(r"\(self: [\w.]+, (.*)\) -> None", init).group(1))
    monkeypatch.delenv("ORVANE_MMC_ENDPOINT", raising=False)
    with pytest.raises(RuntimeError, match="^MMC endpoint unavailable$"):
        orvane_anpr.ov_anpr_mmc("user", "signature")
    assert '"MMC endpoint unavailable"' in " ".join(readme.split())


def _refused_model_name():
    import orvane_anpr
    orvane_anpr.ov_anpr_detector_v16("640p_fp16")


def _first_argument():
    import numpy as np
    import orvane_anpr
    orvane_anpr.orvane_anpr_from_cv2(42, np.zeros((8, 8, 3), np.uint8))


def _unreadable_file(tmp_path):
    import orvane_anpr

    class Boxes:
        def detector(self, image):
            return []
    orvane_anpr.orvane_anpr_from_image_file(Boxes(), str(tmp_path / "none.jpg"))


def _no_detector_file(tmp_path, monkeypatch):
    import orvane_anpr
    monkeypatch.setenv("ORVANE_ANPR_MODEL_URL", tmp_path.as_uri() + "/")
    orvane_anpr.ov_anpr_detector_v16("640p_fp32", "cpu")


def _no_reader_file(tmp_path, monkeypatch):
    import orvane_anpr
    monkeypatch.setenv("ORVANE_ANPR_MODEL_URL", tmp_path.as_uri() + "/")
    orvane_anpr.ov_anpr_ocr_v16("fp32", "univ", "cpu")


@pytest.mark.parametrize("cause, error, shown", [
    (lambda tmp, mp: _refused_model_name(), ValueError, '"Invalid model: "'),
    (lambda tmp, mp: _first_argument(), TypeError, '"First arg must be a detector or OCR model"'),
    (lambda tmp, mp: _unreadable_file(tmp), ValueError, '"Failed to load image"'),
    (_no_detector_file, RuntimeError, '"Model load failed (dv16)"'),
    (_no_reader_file, RuntimeError, '"Load failed (rv16)"'),
], ids=["model-name", "first-argument", "image-file", "detector-load", "reader-load"])
def test_library_errors_are_the_ones_the_readme_quotes(readme, tmp_path, monkeypatch,
                                                       cause, error, shown):
    with pytest.raises(error) as caught:
        cause(tmp_path, monkeypatch)
    assert str(caught.value).startswith(shown.strip('"'))
    flat = " ".join(readme.split())
    at = flat.index(shown)
    assert f"`{error.__name__}`" in flat[max(0, at - 100):at]

"""orvane_anpr_server_config: directory, defaults, loading, overrides, saving."""
import copy
import errno
import json
import os
import resource
import signal
import stat
from pathlib import Path

import pytest
import yaml

from orvane_anpr import orvane_anpr_server_config as sc

SECTIONS = ["server", "models", "storage", "health", "mmc", "logging"]


@pytest.fixture
def cfg_file(_isolated_home):
    path = _isolated_home / ".orvane" / "server_config.yaml"
    path.parent.mkdir()
    return path


def test_config_dir_is_dot_orvane_in_home(_isolated_home):
    assert sc.get_config_dir() == _isolated_home / ".orvane"
    assert isinstance(sc.get_config_dir(), Path)
    assert not (_isolated_home / ".orvane").exists()


def test_defaults(_isolated_home):
    tree = sc.get_default_config()
    assert list(tree) == SECTIONS
    assert list(tree["server"].items()) == [("host", "127.0.0.1"), ("port", 8000), ("threads", 4)]
    assert list(tree["models"].items()) == [
        ("detector_version", "v16"), ("detector_model", "640p_fp32"), ("ocr_version", "v16"),
        ("ocr_model", "fp32"), ("region", "univ"), ("backend", "cpu"), ("confidence", 0.25)]
    assert tree["storage"] == {"save_images": True, "max_history": 1000, "max_logs": 500,
                               "database": str(_isolated_home / ".orvane" / "server_history.db")}
    assert tree["health"] == {"enabled": True, "interval": 30, "max_failures": 3}
    assert list(tree["mmc"]) == ["enabled", "backend", "api_secret", "local"]
    assert tree["mmc"]["api_secret"] == ""
    assert list(tree["mmc"]["local"].items()) == [
        ("model_path", ""), ("mmproj_path", ""), ("server_url", ""), ("n_gpu_layers", 99),
        ("ctx", 4096), ("mmc_expand", 12.0), ("target_long", 1280), ("hf_endpoint", ""),
        ("allow_download", True)]
    assert tree["logging"] == {"level": "info",
                               "file": str(_isolated_home / ".orvane" / "logs" / "server.log")}
    assert type(tree["mmc"]["local"]["mmc_expand"]) is float


def test_default_trees_are_independent():
    a = sc.get_default_config()
    a["server"]["port"] = 1
    a["mmc"]["local"]["ctx"] = 2
    b = sc.get_default_config()
    assert b["server"]["port"] == 8000 and b["mmc"]["local"]["ctx"] == 4096


def test_load_without_file(_isolated_home, capsys):
    assert sc.load_config() == sc.get_default_config()
    assert capsys.readouterr().out == ""
    assert not (_isolated_home / ".orvane").exists()


@pytest.mark.parametrize("text", ["", "null\n", "{}\n", "false\n", "0\n", "[]\n", "# only\n"])
def test_empty_documents_give_defaults(cfg_file, capsys, text):
    cfg_file.write_text(text)
    assert sc.load_config() == sc.get_default_config()
    assert capsys.readouterr().out == ""


def test_file_is_deep_merged(cfg_file, capsys):
    cfg_file.write_text("server:\n  port: 9001\nmmc:\n  local:\n    ctx: 2048\nextra:\n  a: 1\n"
                        "models:\n  confidence: 1\n")
    tree = sc.load_config()
    assert tree["server"] == {"host": "127.0.0.1", "port": 9001, "threads": 4}
    assert tree["mmc"]["local"]["ctx"] == 2048 and tree["mmc"]["local"]["n_gpu_layers"] == 99
    assert tree["models"]["confidence"] == 1  # a whole number is a number
    assert list(tree) == SECTIONS + ["extra"]
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("text, section, key, why", [
    ("server:\n  port: '8000'\n", "server", "port", "must be a whole number, not str"),
    ("server:\n  port: 70000\n", "server", "port", "must be from 1 to 65535, not 70000"),
    ("server:\n  port: 0\n", "server", "port", "must be from 1 to 65535, not 0"),
    ("server:\n  port: true\n", "server", "port", "must be a whole number, not bool"),
    ("server:\n  port:\n", "server", "port", "must be a whole number, not NoneType"),
    ("server:\n  threads: 4.0\n", "server", "threads", "must be a whole number, not float"),
    ("server:\n  threads: 33\n", "server", "threads", "must be from 1 to 32, not 33"),
    ("server:\n  host: 127\n", "server", "host", "must be text, not int"),
    ("models:\n  confidence: '0.3'\n", "models", "confidence", "must be a number, not str"),
    ("models:\n  confidence: 1.5\n", "models", "confidence", "must be from 0 to 1, not 1.5"),
    ("models:\n  confidence: .nan\n", "models", "confidence", "must be from 0 to 1, not nan"),
    ("health:\n  interval: 0\n", "health", "interval", "must be at least 1, not 0"),
    ("mmc:\n  enabled: 'yes'\n", "mmc", "enabled", "must be true or false, not str"),
    ("mmc:\n  api_secret: 12345\n", "mmc", "api_secret", "must be text, not int"),
])
def test_bad_file_values_warn_and_take_the_default(cfg_file, capsys, text, section, key, why):
    cfg_file.write_text(text + "logging:\n  level: debug\n")
    tree = sc.load_config()
    default = sc.get_default_config()[section][key]
    assert tree[section][key] == default and type(tree[section][key]) is type(default)
    assert tree["logging"]["level"] == "debug"  # the good values stay
    assert capsys.readouterr().out == (
        f"Warning: {cfg_file}: {section}.{key} {why}; using the default {default!r}\n")


@pytest.mark.parametrize("text, bad", [
    ("server: hello\n", ["server"]),
    ("models: [1, 2]\n", ["models"]),
    ("mmc: null\n", ["mmc"]),
    ("mmc:\n  backend: local\n  local: 5\n", ["mmc.local"]),
    ("server: 1\nlogging: ''\n", ["server", "logging"]),
])
def test_sections_that_are_not_mappings_take_their_defaults(cfg_file, capsys, monkeypatch,
                                                            text, bad):
    cfg_file.write_text(text)
    monkeypatch.setenv("ANPR_MMC_BACKEND", "local")
    monkeypatch.setenv("ANPR_PORT", "8123")
    tree = sc.load_config()
    expected = sc.get_default_config()
    expected["mmc"]["backend"] = "local"
    expected["server"]["port"] = 8123
    assert tree == expected
    assert capsys.readouterr().out == "".join(
        f"Warning: {cfg_file}: '{name}' is not a mapping; using its defaults\n" for name in bad)


def test_explicit_path(tmp_path):
    path = tmp_path / "elsewhere.yaml"
    path.write_text("server:\n  host: 0.0.0.0\n")
    assert sc.load_config(path)["server"]["host"] == "0.0.0.0"
    assert sc.load_config(config_path=path)["server"]["host"] == "0.0.0.0"


@pytest.mark.parametrize("text, needle", [
    ("- a\n- b\n", "Warning: Could not load "),
    ("plainword\n", "Warning: Could not load "),
    ("server: [unclosed\n", "while parsing"),
    ("server: !!python/object/apply:os.system ['true']\n", "could not determine a constructor"),
])
def test_bad_file_warns_and_keeps_defaults(cfg_file, capsys, monkeypatch, text, needle):
    cfg_file.write_text(text)
    monkeypatch.setenv("ANPR_PORT", "8123")
    tree = sc.load_config()
    out = capsys.readouterr().out
    assert out.startswith(f"Warning: Could not load {cfg_file}: ")
    assert needle in out
    expected = sc.get_default_config()
    expected["server"]["port"] = 8123
    assert tree == expected


@pytest.mark.parametrize("text, where", [
    ('mmc:\n  api_secret: "sk-live-4f2a\n', "line 2, column 15"),
    ("mmc:\n  backend: cloud\n  api_secret: [sk-live-4f2a\n", "line 3, column 15"),
    ("mmc:\n  api_secret: !!binary sk-live-4f2a\n", "line 2, column 15"),
])
def test_parse_warning_names_the_place_but_shows_no_line_of_the_file(cfg_file, capsys,
                                                                    text, where):
    cfg_file.write_text(text)
    assert sc.load_config() == sc.get_default_config()
    out = capsys.readouterr().out
    assert out.startswith(f"Warning: Could not load {cfg_file}: ")
    assert where in out
    assert "sk-live" not in out


def test_directory_at_path_warns(cfg_file, capsys):
    cfg_file.mkdir()
    assert sc.load_config() == sc.get_default_config()
    assert capsys.readouterr().out == (
        f"Warning: Could not load {cfg_file}: [Errno 21] Is a directory: '{cfg_file}'\n")


def test_undecodable_file_warns(cfg_file, capsys):
    cfg_file.write_bytes(b"server:\n  host: \xff\xfe\n")
    assert sc.load_config() == sc.get_default_config()
    assert "codec can't decode" in capsys.readouterr().out


def test_text_path_is_refused(tmp_path):
    with pytest.raises(AttributeError):
        sc.load_config(str(tmp_path / "x.yaml"))
    with pytest.raises(AttributeError):
        sc.save_config(sc.get_default_config(), str(tmp_path / "x.yaml"))


@pytest.mark.parametrize("value, expected", [
    ("1", True), ("true", True), ("TRUE", True), ("yes", True), ("YES", True),
    ("0", False), ("no", False), ("on", False), ("y", False), ("", False), (" true", False),
    ("\udcff", False), ("true\udcff", False),  # bytes that do not decode
])
def test_boolean_override(monkeypatch, value, expected):
    monkeypatch.setenv("ANPR_MMC_ENABLED", value)
    assert sc.load_config()["mmc"]["enabled"] is expected


@pytest.mark.parametrize("var, section, key, raw, value", [
    ("ANPR_HOST", "server", "host", "0.0.0.0", "0.0.0.0"),
    ("ANPR_PORT", "server", "port", " 443 ", 443),
    ("ANPR_THREADS", "server", "threads", "+8", 8),
    ("ANPR_DETECTOR_VERSION", "models", "detector_version", "v14", "v14"),
    ("ANPR_DETECTOR", "models", "detector_model", "320p_fp32", "320p_fp32"),
    ("ANPR_OCR_VERSION", "models", "ocr_version", "v15", "v15"),
    ("ANPR_OCR", "models", "ocr_model", "int8", "int8"),
    ("ANPR_REGION", "models", "region", "kr", "kr"),
    ("ANPR_BACKEND", "models", "backend", "", ""),
    ("ANPR_CONFIDENCE", "models", "confidence", "1e-1", 0.1),
    ("ANPR_MMC_BACKEND", "mmc", "backend", "local", "local"),
    ("ANPR_MMC_SECRET", "mmc", "api_secret", "s3cr3t", "s3cr3t"),
])
def test_env_overrides(cfg_file, monkeypatch, var, section, key, raw, value):
    cfg_file.write_text("models:\n  confidence: 0.9\nserver:\n  port: 1\n")
    monkeypatch.setenv(var, raw)
    got = sc.load_config()[section][key]
    assert got == value and type(got) is type(value)


@pytest.mark.parametrize("var, raw, why", [
    ("ANPR_PORT", "80.5", "'80.5' is not a whole number"),
    ("ANPR_PORT", "", "'' is not a whole number"),
    ("ANPR_PORT", "70000", "server.port must be from 1 to 65535, not 70000"),
    ("ANPR_THREADS", "four", "'four' is not a whole number"),
    ("ANPR_THREADS", "0", "server.threads must be from 1 to 32, not 0"),
    ("ANPR_CONFIDENCE", "high", "'high' is not a number"),
    ("ANPR_CONFIDENCE", "1.5", "models.confidence must be from 0 to 1, not 1.5"),
    ("ANPR_CONFIDENCE", "nan", "models.confidence must be from 0 to 1, not nan"),
])
def test_bad_override_warns_and_is_ignored(cfg_file, capsys, monkeypatch, var, raw, why):
    cfg_file.write_text("server:\n  port: 9001\n  threads: 2\nmodels:\n  confidence: 0.5\n")
    monkeypatch.setenv(var, raw)
    monkeypatch.setenv("ANPR_REGION", "kr")
    tree = sc.load_config()
    assert capsys.readouterr().out == f"Warning: {var}: {why}; the variable is ignored\n"
    assert (tree["server"]["port"], tree["server"]["threads"]) == (9001, 2)
    assert tree["models"]["confidence"] == 0.5 and tree["models"]["region"] == "kr"


def test_override_into_a_section_that_is_not_a_mapping_is_skipped(capsys, monkeypatch):
    tree = {"mmc": None, "server": {"port": 1}}
    monkeypatch.setenv("ANPR_MMC_BACKEND", "local")
    monkeypatch.setenv("ANPR_PORT", "2")
    sc._apply_env_overrides(tree)
    assert tree == {"mmc": None, "server": {"port": 2}}
    assert capsys.readouterr().out == (
        "Warning: ANPR_MMC_BACKEND: 'mmc' is not a mapping; the variable is ignored\n")


def test_deep_merge_rules():
    base = {"a": {"x": 1, "y": 2}, "b": 3, "c": {"z": 1}}
    sc._deep_merge(base, {"a": {"y": 20, "w": 4}, "b": {"n": 1}, "c": [1], "d": None})
    assert base == {"a": {"x": 1, "y": 20, "w": 4}, "b": {"n": 1}, "c": [1], "d": None}
    assert list(base["a"]) == ["x", "y", "w"] and list(base) == ["a", "b", "c", "d"]
    untouched = {"a": 1}
    with pytest.raises(AttributeError):
        sc._deep_merge(untouched, ["a", 2])
    assert untouched == {"a": 1}


def nested(depth):
    tree = {}
    for _ in range(depth):
        tree = {"x": tree}
    return tree


def holds_itself():
    tree = {"port": 1}
    tree["x"] = tree
    return tree


@pytest.mark.parametrize("base, override", [
    (holds_itself, holds_itself),
    (lambda: nested(200_000), lambda: nested(200_000)),
], ids=["cycle", "deep"])
def test_deep_merge_of_endless_or_very_deep_trees_raises(base, override):
    with pytest.raises(RecursionError):
        sc._deep_merge(base(), override())


def test_loaded_trees_that_hold_themselves_merge_and_save(cfg_file):
    cfg_file.write_text("server:\n  port: 9001\nextra: &s {me: *s}\n")
    tree = sc.load_config()
    assert tree["extra"]["me"] is tree["extra"]
    sc.save_config(tree)
    assert sc.load_config()["server"]["port"] == 9001


def test_apply_env_overrides_changes_in_place(monkeypatch):
    tree = sc.get_default_config()
    monkeypatch.setenv("ANPR_REGION", "eup")
    assert sc._apply_env_overrides(tree) is None
    assert tree["models"]["region"] == "eup"


# ------------------------------------------------------------------ saving

def test_save_writes_the_block_layout(_isolated_home):
    path = sc.save_config(sc.get_default_config())
    assert path == _isolated_home / ".orvane" / "server_config.yaml"
    text = path.read_text()
    top = [line for line in text.splitlines() if not line.startswith(" ")]
    assert top == [s + ":" for s in SECTIONS]
    assert "  port: 8000\n" in text and "  api_secret: ''\n" in text
    assert "  local:\n    model_path: ''\n" in text and "    allow_download: true\n" in text
    assert not text.startswith("---") and "..." not in text
    assert yaml.safe_load(text) == sc.get_default_config()


def test_save_is_owner_only_and_leaves_no_temporary_file(tmp_path):
    path = tmp_path / "deep" / "er" / "server_config.yaml"
    assert sc.save_config({"a": "é"}, path) == path
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    assert path.read_text() == 'a: "\\xE9"\n'
    sc.save_config({"a": 2}, path)
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    assert sorted(p.name for p in path.parent.iterdir()) == ["server_config.yaml"]


@pytest.mark.parametrize("before, after", [
    (0o600, 0o600), (0o640, 0o640), (0o660, 0o660), (0o400, 0o400),
    (0o644, 0o640), (0o666, 0o660), (0o604, 0o600), (0o777, 0o770),
], ids=oct)
def test_a_save_keeps_the_files_permissions_but_none_for_others(tmp_path, before, after):
    path = tmp_path / "server_config.yaml"
    path.write_text("server:\n  port: 9001\n")
    os.chmod(path, before)
    sc.save_config({"mmc": {"api_secret": "s3cr3t"}}, path)
    assert stat.S_IMODE(path.stat().st_mode) == after
    assert yaml.safe_load(path.read_text()) == {"mmc": {"api_secret": "s3cr3t"}}


root_only = pytest.mark.skipif(os.geteuid() != 0, reason="hands files to another user")


@root_only
@pytest.mark.parametrize("save", [
    lambda path: sc.save_config({"server": {"port": 9002}}, path),
    lambda path: sc._save_section("server", {"port": 9002}, path),
    lambda path: sc._set_file_values("server", {"port": 9002}, path),
], ids=["save_config", "section", "values"])
def test_a_save_as_root_keeps_the_users_file_his(tmp_path, save):
    path = tmp_path / "server_config.yaml"
    path.write_text("server:\n  port: 9001\n")
    os.chown(path, 4321, 4322)
    os.chmod(path, 0o640)
    save(path)
    st = path.stat()
    assert (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) == (4321, 4322, 0o640)
    assert yaml.safe_load(path.read_text())["server"] == {"port": 9002}


@root_only
def test_a_folder_that_refuses_new_files_is_named(tmp_path):
    """The file may be writable while its folder is not: the error names the folder."""
    import tempfile
    top = Path(tempfile.mkdtemp())
    try:
        os.chmod(top, 0o755)
        path = top / "server_config.yaml"
        path.write_text("server:\n  port: 9001\n")
        os.chown(path, 65534, 65534)
        read_end, write_end = os.pipe()
        child = os.fork()
        if child == 0:  # pragma: no cover - the child reports through the pipe
            answer = "saved"
            try:
                os.setgroups([])
                os.setgid(65534)
                os.setuid(65534)
                sc.save_config({"server": {"port": 9002}}, path)
            except PermissionError as e:
                answer = f"{e.errno} {e.filename}"
            except BaseException as e:
                answer = repr(e)
            os.write(write_end, answer.encode())
            os._exit(0)
        os.close(write_end)
        os.waitpid(child, 0)
        with os.fdopen(read_end, "rb") as f:
            answer = f.read().decode()
        assert answer == f"{errno.EACCES} {top}"
        assert path.read_text() == "server:\n  port: 9001\n"
        assert sorted(p.name for p in top.iterdir()) == ["server_config.yaml"]
    finally:
        for p in top.iterdir():
            p.unlink()
        top.rmdir()


def test_failed_save_keeps_the_old_file(tmp_path):
    """A write that fails half way (here: past the file-size limit, which binds
    root too) leaves the old file as it was and no temporary file."""
    path = tmp_path / "cfg" / "server_config.yaml"
    sc.save_config({"keep": 1}, path)
    limits = resource.getrlimit(resource.RLIMIT_FSIZE)
    old_handler = signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (4096, limits[1]))
    try:
        with pytest.raises(OSError) as info:
            sc.save_config({"keep": "x" * 100_000}, path)
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, limits)
        signal.signal(signal.SIGXFSZ, old_handler)
    assert info.value.errno == errno.EFBIG
    assert path.read_text() == "keep: 1\n"
    assert [p.name for p in path.parent.iterdir()] == ["server_config.yaml"]


def loaded_after_more_loads(tree):
    for _ in range(40):
        sc.load_config()
    return tree


@pytest.mark.parametrize("handed", [
    lambda tree: tree,
    copy.deepcopy,
    dict,
    loaded_after_more_loads,
    lambda tree: json.loads(json.dumps(tree)),
], ids=["loaded", "deepcopy", "dict", "after-40-loads", "rebuilt"])
def test_save_never_writes_environment_values(cfg_file, monkeypatch, handed):
    cfg_file.write_text("server:\n  port: 9001\nmmc:\n  api_secret: from-file\n")
    monkeypatch.setenv("ANPR_MMC_SECRET", "from-env")
    monkeypatch.setenv("ANPR_PORT", "9500")
    monkeypatch.setenv("ANPR_HOST", "0.0.0.0")
    monkeypatch.setenv("ANPR_MMC_ENABLED", "yes")
    loaded = sc.load_config()
    assert loaded["mmc"]["api_secret"] == "from-env" and loaded["server"]["port"] == 9500
    tree = handed(loaded)
    tree["mmc"]["backend"] = "local"  # an explicit change
    sc.save_config(tree)
    saved = yaml.safe_load(cfg_file.read_text())
    assert saved["mmc"]["api_secret"] == "from-file"
    # Keys the file did not hold take their defaults.
    assert saved["server"]["port"] == 9001 and saved["server"]["host"] == "127.0.0.1"
    assert saved["mmc"]["backend"] == "local" and saved["mmc"]["enabled"] is True
    assert "from-env" not in cfg_file.read_text()
    # The caller's tree is not changed by the save.
    assert tree["mmc"]["api_secret"] == "from-env" and tree["server"]["port"] == 9500


def test_environment_secret_is_not_written_into_a_new_file(tmp_path, monkeypatch):
    monkeypatch.setenv("ANPR_MMC_SECRET", "from-env")
    path = tmp_path / "new" / "server_config.yaml"
    tree = sc.get_default_config()
    tree["mmc"]["api_secret"] = "from-env"
    sc.save_config(tree, path)
    assert yaml.safe_load(path.read_text()) == sc.get_default_config()


def test_explicit_changes_of_overridden_keys_are_saved(cfg_file, monkeypatch):
    monkeypatch.setenv("ANPR_MMC_SECRET", "from-env")
    monkeypatch.setenv("ANPR_PORT", "9500")
    tree = sc.load_config()
    tree["mmc"]["api_secret"] = "typed-by-user"
    tree["server"] = {"port": 7000}
    sc.save_config(tree)
    saved = yaml.safe_load(cfg_file.read_text())
    assert saved["mmc"]["api_secret"] == "typed-by-user"
    assert saved["server"] == {"port": 7000}


@pytest.mark.parametrize("value, type_name", [
    (lambda: __import__("numpy").float64(0.3), "numpy.float64"),
    (lambda: Path("/data/db"), "PosixPath"),
    (lambda: object(), "object"),
], ids=["numpy", "path", "object"])
def test_values_loading_cannot_read_back_are_refused(cfg_file, value, type_name):
    """They would be written with a Python tag, and the next load would lose
    every setting of the file."""
    cfg_file.write_text("server:\n  port: 9001\n")
    tree = sc.load_config()
    tree["models"]["confidence"] = value()
    with pytest.raises(TypeError) as info:
        sc.save_config(tree)
    assert str(info.value) == (f"{cfg_file}: a value of type '{type_name}' "
                               "cannot be written as YAML; not changed")
    assert cfg_file.read_text() == "server:\n  port: 9001\n"
    assert [p.name for p in cfg_file.parent.iterdir()] == ["server_config.yaml"]


def test_a_tuple_is_saved_as_a_list_that_loads_back(cfg_file):
    tree = sc.load_config()
    tree["server"]["port"] = 9001
    tree["extra"] = ("a", 1)
    sc.save_config(tree)
    again = sc.load_config()
    assert again["extra"] == ["a", 1] and again["server"]["port"] == 9001


def test_save_round_trips_unknown_keys(cfg_file):
    cfg_file.write_text("custom:\n  k: [1, 2]\nserver:\n  port: 8001\n")
    tree = sc.load_config()
    sc.save_config(tree)
    again = sc.load_config()
    assert again == tree and list(again)[-1] == "custom"
    assert again["server"]["port"] == 8001


@pytest.mark.parametrize("relative", [True, False])
def test_a_linked_file_is_rewritten_at_its_target(cfg_file, monkeypatch, relative):
    real = cfg_file.parent.parent / "dotfiles" / "orvane.yaml"
    real.parent.mkdir()
    real.write_text("server:\n  port: 9001\n")
    real.chmod(0o644)
    cfg_file.symlink_to(os.path.relpath(real, cfg_file.parent) if relative else real)
    monkeypatch.setenv("ANPR_MMC_SECRET", "from-env")
    tree = sc.load_config()
    tree["server"]["threads"] = 8
    assert sc.save_config(tree) == cfg_file
    assert cfg_file.is_symlink() and cfg_file.resolve() == real
    saved = yaml.safe_load(real.read_text())
    assert saved["server"] == {"host": "127.0.0.1", "port": 9001, "threads": 8}
    assert saved["mmc"]["api_secret"] == ""
    assert stat.S_IMODE(real.stat().st_mode) == 0o640  # as it was, less the bits for others
    assert [p.name for p in real.parent.iterdir()] == ["orvane.yaml"]
    assert [p.name for p in cfg_file.parent.iterdir()] == ["server_config.yaml"]


def test_default_save_through_a_dangling_link_writes_its_target(cfg_file):
    real = cfg_file.parent.parent / "dotfiles" / "orvane.yaml"
    cfg_file.symlink_to(real)
    assert sc.save_default_config() == cfg_file
    assert cfg_file.is_symlink()
    assert yaml.safe_load(real.read_text()) == sc.get_default_config()


def test_save_default_config_writes_once(_isolated_home):
    first = sc.save_default_config()
    assert first == _isolated_home / ".orvane" / "server_config.yaml"
    assert yaml.safe_load(first.read_text()) == sc.get_default_config()
    first.write_text("damaged: [\n")
    assert sc.save_default_config() == first
    assert first.read_text() == "damaged: [\n"


def test_failed_save_raises_os_error_and_cleans_up(tmp_path):
    tmp_path = tmp_path / "cfg"
    tmp_path.mkdir()
    target = tmp_path / "server_config.yaml"
    target.mkdir()  # a directory where the file should go: the final rename fails
    with pytest.raises(IsADirectoryError):
        sc.save_config({"a": 1}, target)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["server_config.yaml"]
    blocker = tmp_path / "file"
    blocker.write_text("x")
    with pytest.raises(OSError):
        sc.save_config({"a": 1}, blocker / "sub" / "server_config.yaml")

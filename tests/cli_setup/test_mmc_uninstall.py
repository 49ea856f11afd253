"""mmc-uninstall as a program in the test's HOME: what is listed, the prompt,
what is removed and reported; a removal that leaves files behind; _fmt_size."""
import builtins
import os
import shutil
from types import SimpleNamespace

import pytest

from tests.cli.conftest import cli  # noqa: F401  (the command-line module)

HEADER = ["", "Orvane ANPR — Local MMC Uninstall", "=" * 50]
PROMPT = "Proceed? [y/N] "
CLOSING = ["   Python deps (e.g. huggingface_hub) were left intact.",
           "   Reinstall anytime with: ov-anpr mmc-setup"]
KEPT = "   (Model kept in ~/.orvane/models/vlm — use --all to remove it too.)"


@pytest.fixture
def dirs(_isolated_home):
    """The two folders the engine provisions, filled on request."""
    bin_dir = _isolated_home / ".orvane" / "bin"
    model_dir = _isolated_home / ".orvane" / "models" / "vlm"

    def fill_bin():  # 1536 bytes
        (bin_dir / "llama-b1-cpu").mkdir(parents=True)
        (bin_dir / "llama-b1-cpu" / "llama-server").write_bytes(b"x" * 1000)
        (bin_dir / "llama_server_path.txt").write_bytes(b"p" * 536)

    def fill_models():  # 3072 bytes
        model_dir.mkdir(parents=True)
        (model_dir / "llm.gguf").write_bytes(b"l" * 2048)
        (model_dir / "mmproj.gguf").write_bytes(b"m" * 1024)

    return SimpleNamespace(bin=bin_dir, models=model_dir, fill_bin=fill_bin,
                           fill_models=fill_models)


def test_default_removes_the_program_folder_only(ov, dirs):
    dirs.fill_bin()
    dirs.fill_models()
    r = ov("mmc-uninstall", input="y\n")
    assert (r.returncode, r.stderr) == (0, "")
    assert r.lines == [*HEADER, "", "Will remove:", f"   • llama-server binary: {dirs.bin}  (1.5 KB)",
                       "   Total to free: 1.5 KB", "", PROMPT,
                       "   ✓ Removed llama-server binary (1.5 KB freed)", "", "✅ Done.", KEPT,
                       *CLOSING]
    assert not dirs.bin.exists() and dirs.models.exists()


@pytest.mark.parametrize("answer, proceeds", [
    ("Y\n", True), ("  yes  \n", True), ("YES\n", True),
    ("n\n", False), ("ye\n", False), ("yess\n", False), ("\n", False), ("", False),  # "": end of input
])
def test_answers_to_the_prompt(ov, dirs, answer, proceeds):
    dirs.fill_bin()
    dirs.fill_models()
    r = ov("mmc-uninstall", "--all", input=answer)
    assert r.returncode == 0
    listing = r.lines.index("Will remove:")
    assert r.lines[listing + 1:listing + 5] == [
        f"   • llama-server binary: {dirs.bin}  (1.5 KB)",
        f"   • on-device VLM model: {dirs.models}  (3.0 KB)", "   Total to free: 4.5 KB", ""]
    if proceeds:
        assert r.lines[listing + 5:] == [
            PROMPT, "   ✓ Removed llama-server binary (1.5 KB freed)",
            "   ✓ Removed VLM model (3.0 KB freed)", "", "✅ Done.", *CLOSING]
    else:
        assert r.lines[listing + 5:] == [PROMPT + "Aborted. Nothing was removed."]
    assert dirs.bin.exists() is not proceeds and dirs.models.exists() is not proceeds


@pytest.mark.parametrize("flag", ["-y", "--yes"])
def test_yes_does_not_ask(ov, dirs, flag):
    dirs.fill_bin()
    r = ov("mmc-uninstall", flag, input="n\n")
    assert r.lines[-7:] == ["", "   ✓ Removed llama-server binary (1.5 KB freed)", "", "✅ Done.",
                            KEPT, *CLOSING]
    assert PROMPT not in r.stdout and not dirs.bin.exists()


@pytest.mark.parametrize("args, listed, hint", [
    ([], ["llama-server binary"], True),
    (["--models-only"], ["on-device VLM model"], False),
    (["--all"], ["llama-server binary", "on-device VLM model"], False),
])
def test_nothing_to_remove(ov, dirs, args, listed, hint):
    r = ov("mmc-uninstall", *args)
    paths = {"llama-server binary": dirs.bin, "on-device VLM model": dirs.models}
    assert r.lines == [*HEADER, "", "Nothing to remove — targets do not exist:",
                       *[f"   • {label}: {paths[label]}" for label in listed],
                       *(["", "(Use --all to also remove the downloaded model, or --models-only "
                          "to remove just the model.)"] if hint else [])]


def test_all_with_the_model_folder_absent(ov, dirs):
    dirs.fill_bin()
    r = ov("mmc-uninstall", "--all", "-y")
    assert r.lines[3:] == ["", "Will remove:", f"   • llama-server binary: {dirs.bin}  (1.5 KB)",
                           "   Total to free: 1.5 KB", "",
                           "   ✓ Removed llama-server binary (1.5 KB freed)",
                           "   • VLM model: nothing to remove", "", "✅ Done.", *CLOSING]


def test_models_only_wins_over_all(ov, dirs):
    dirs.fill_bin()
    dirs.models.mkdir(parents=True)  # empty
    r = ov("mmc-uninstall", "--all", "--models-only", "--yes")
    assert r.lines[3:] == ["", "Will remove:", f"   • on-device VLM model: {dirs.models}  (0 B)",
                           "   Total to free: 0 B", "", "   ✓ Removed VLM model (0 B freed)", "",
                           "✅ Done.", *CLOSING]
    assert dirs.bin.exists() and not dirs.models.exists()


def test_engine_module_unavailable(ov_engine, dirs):
    dirs.fill_bin()
    r = ov_engine("mmc-uninstall", "-y", HIDE_ENGINE="1")
    assert (r.returncode, r.lines) == (0, [
        *HEADER, "", "✗ Local MMC module unavailable: import of orvane_anpr.orvane_anpr_mmc_local "
                     "halted; None in sys.modules"])
    assert dirs.bin.exists()


# ---- in this process: a removal that leaves files behind, Ctrl-C at the prompt ----

@pytest.fixture
def engine(dirs, monkeypatch):
    from orvane_anpr import orvane_anpr_mmc_local as engine
    monkeypatch.setattr(engine, "_BIN_DIR", str(dirs.bin))
    monkeypatch.setattr(engine, "_MODEL_DIR", str(dirs.models))
    return engine


def run_uninstall(cli, capsys, **flags):  # noqa: F811
    capsys.readouterr()
    args = {"all": False, "models_only": False, "yes": True, **flags}
    cli.cmd_mmc_uninstall(SimpleNamespace(**args))
    return capsys.readouterr().out.splitlines()


def test_partly_failed_removal_says_what_is_left(cli, engine, dirs, capsys, monkeypatch):  # noqa: F811
    dirs.fill_bin()
    dirs.fill_models()

    def remove_some():  # the release folder goes, the marker file stays
        size = engine._dir_size(str(dirs.bin))
        shutil.rmtree(dirs.bin / "llama-b1-cpu")
        return {"removed": [str(dirs.bin)], "freed_bytes": size, "dir": str(dirs.bin)}
    monkeypatch.setattr(engine, "remove_server_bin", remove_some)
    lines = run_uninstall(cli, capsys, all=True)
    assert lines[-7:] == [
        "", f"   ⚠️  Could not remove all of the llama-server binary: 536 B left in {dirs.bin} "
            "(1000 B freed)",
        "   ✓ Removed VLM model (3.0 KB freed)",
        "", "⚠️  Done, but some files could not be removed (see above).", *CLOSING]
    assert os.listdir(dirs.bin) == ["llama_server_path.txt"]


@pytest.mark.parametrize("stop", [KeyboardInterrupt, EOFError])
def test_ctrl_c_or_end_of_input_at_the_prompt_aborts(cli, engine, dirs, capsys, monkeypatch, stop):  # noqa: F811
    dirs.fill_bin()

    def interrupted(prompt):
        print(prompt, end="")
        raise stop
    monkeypatch.setattr(builtins, "input", interrupted)
    lines = run_uninstall(cli, capsys, yes=False)
    assert lines[-1] == PROMPT + "Aborted. Nothing was removed."
    assert dirs.bin.exists()


@pytest.mark.parametrize("size, text", [
    (0, "0 B"), (1023, "1023 B"), (1024, "1.0 KB"), (1536, "1.5 KB"), (1_048_575, "1024.0 KB"),
    (1_048_576, "1.0 MB"), (1_073_741_824, "1.0 GB"), (2_199_023_255_552, "2048.0 GB"),
    (1280, "1.2 KB"), (1792, "1.8 KB"),       # exact ties go to the even digit
    (512.0, "512.0 B"), (1536.0, "1.5 KB"),   # floats are accepted
])
def test_fmt_size(cli, size, text):  # noqa: F811
    assert cli._fmt_size(size) == text

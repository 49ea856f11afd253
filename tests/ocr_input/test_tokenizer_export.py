"""JSON export of the tokenizer's vocabulary and settings."""
import os
from pathlib import Path

import pytest

from orvane_anpr.tokenizer import CustomTokenizer

SETTINGS = '{\n  "max_len": 20,\n  "pad_token": "<PAD>",\n  "bos_token": "<BOS>",\n' \
           '  "eos_token": "<SEP>",\n  "sep_token": "<SEP>"\n}'


@pytest.fixture
def here(tmp_path, monkeypatch):
    """An empty working folder."""
    folder = tmp_path / "work"
    folder.mkdir()
    monkeypatch.chdir(folder)
    return folder


@pytest.fixture
def tok(here):
    return CustomTokenizer(["<PAD>", "<BOS>", "<SEP>", "A", "ä", "x\ty", 'q"\\', "\x01"])


def test_vocabulary_file_and_message(tok, here, capsys):
    tok.save_vocab_to_json("out/vocab.json")
    text = (here / "out" / "vocab.json").read_bytes().decode("utf-8")
    assert text == ('{\n  "<PAD>": 0,\n  "<BOS>": 1,\n  "<SEP>": 2,\n  "A": 3,\n  "ä": 4,\n'
                    '  "x\\ty": 5,\n  "q\\"\\\\": 6,\n  "\\u0001": 7\n}')
    assert capsys.readouterr().out == "Vocabulary saved to: vocab.json\n"


def test_settings_file(tok, here, capsys):
    tok.save_settings_to_json(str(here / "tok" / "settings.json"))
    assert (here / "tok" / "settings.json").read_text() == SETTINGS
    assert capsys.readouterr().out == "Settings saved to: settings.json\n"
    tok.max_len = 32
    tok.bos_token = None
    tok.save_settings_to_json("tok/settings.json")
    lines = (here / "tok" / "settings.json").read_text().split("\n")
    assert lines[1] == '  "max_len": 32,' and lines[3] == '  "bos_token": null,'


@pytest.mark.parametrize("vocab, text", [({}, "{}"), (None, "null")])
def test_empty_and_missing_vocabularies(tok, here, vocab, text):
    tok.vocab = vocab
    tok.save_vocab_to_json("v.json")
    assert (here / "v.json").read_text() == text


def test_saving_twice_keeps_the_second_and_no_temporary_file(tok, here):
    tok.save_vocab_to_json("v.json")
    tok.vocab = {"B": 1}
    tok.save_vocab_to_json("v.json")
    assert (here / "v.json").read_text() == '{\n  "B": 1\n}'
    assert sorted(os.listdir(here)) == ["v.json"]


def test_a_failed_export_leaves_the_old_file(tok, here, capsys):
    tok.save_vocab_to_json("v.json")
    before = (here / "v.json").read_text()
    tok.vocab = {"A": object()}
    with pytest.raises(TypeError):
        tok.save_vocab_to_json("v.json")
    assert (here / "v.json").read_text() == before
    assert sorted(os.listdir(here)) == ["v.json"]
    assert capsys.readouterr().out == "Vocabulary saved to: v.json\n"


def test_a_link_is_written_through_to_its_target(tok, here, capsys):
    (here / "real.json").write_text("old")
    os.symlink("real.json", here / "link.json")
    tok.save_settings_to_json("link.json")
    assert (here / "real.json").read_text() == SETTINGS
    assert os.path.islink(here / "link.json")
    assert capsys.readouterr().out == "Settings saved to: real.json\n"


@pytest.mark.parametrize("path", ["a..b.json", "../vocab.json"])
def test_traversal_patterns_are_refused(tok, here, capsys, path):
    with pytest.raises(ValueError) as err:
        tok.save_vocab_to_json(path)
    assert str(err.value) == (f"Invalid output path: {path} - "
                              "Output path contains dangerous directory traversal patterns")
    assert capsys.readouterr().out == "" and os.listdir(here) == []


def test_a_parent_that_is_a_file(tok, here):
    (here / "plain").write_text("")
    with pytest.raises(ValueError) as err:
        tok.save_settings_to_json("plain/settings.json")
    assert str(err.value) == "Invalid output path: plain/settings.json - [Errno 17] File exists: 'plain'"
    assert isinstance(err.value.__context__, FileExistsError)


def test_a_directory_at_the_path_fails_unwrapped(tok, here):
    (here / "here").mkdir()
    with pytest.raises(IsADirectoryError):
        tok.save_vocab_to_json("here")


@pytest.mark.parametrize("path, error", [(Path("v.json"), TypeError), (b"v.json", TypeError),
                                         (None, AttributeError)])
def test_path_kinds(tok, path, error):
    with pytest.raises(error, match="filepath|encode"):
        tok.save_vocab_to_json(path)


def test_no_keyword_form(tok):
    with pytest.raises(TypeError):
        tok.save_vocab_to_json(filepath="v.json")

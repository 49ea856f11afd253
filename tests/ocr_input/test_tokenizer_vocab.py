"""The character tokenizer's vocabulary: file and list forms, special ids, fields and paths."""
import os

import pytest

from orvane_anpr import tokenizer
from orvane_anpr.tokenizer import CustomTokenizer

SPECIAL = ["<PAD>", "<BOS>", "<SEP>"]


@pytest.fixture
def in_tmp(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.mark.parametrize("text, vocab", [
    ("a\nb\n\na\n", {"a": 3, "b": 1, "": 2}),
    ("<PAD>\r\nx\r\n", {"<PAD>": 0, "x": 1}),
    ("<PAD>\rx\r", {"<PAD>": 0, "x": 1}),
    ("<PAD>\n  x \t\n   \n", {"<PAD>": 0, "x": 1, "": 2}),
    ("<PAD>\nx\n\n", {"<PAD>": 0, "x": 1, "": 2}),
    ("<PAD>\nx", {"<PAD>": 0, "x": 1}),
    ("<PAD>\nä b\n", {"<PAD>": 0, "ä b": 1}),
])
def test_vocabulary_file_lines(in_tmp, text, vocab):
    (in_tmp / "v.txt").write_bytes(("<PAD>\n" + text if "<PAD>" not in text else text).encode())
    tok = CustomTokenizer("v.txt")
    expected = vocab if "<PAD>" in text else {"<PAD>": 0, **{k: v + 1 for k, v in vocab.items()}}
    assert tok.vocab == expected and list(tok.vocab) == list(expected)
    assert tok.inv_vocab == {v: k for k, v in expected.items()}


def test_repeated_tokens_keep_their_last_position():
    tok = CustomTokenizer(["a", "b", "", "a", "<PAD>"])
    assert list(tok.vocab.items()) == [("a", 3), ("b", 1), ("", 2), ("<PAD>", 4)]
    assert tok.inv_vocab == {3: "a", 1: "b", 2: "", 4: "<PAD>"} and 0 not in tok.inv_vocab


@pytest.mark.parametrize("tokens, kwargs, ids", [
    (SPECIAL + ["A", "B"], {}, (0, 1, 2)),
    (["<PAD>", "A"], {}, (0, 0, 0)),
    (["<PAD>", "<SEP>", "A"], {}, (0, 0, 1)),
    (["_", "^", "$", "0"], dict(pad_token="_", bos_token="^", sep_token="$"), (0, 1, 2)),
])
def test_special_ids(tokens, kwargs, ids):
    tok = CustomTokenizer(tokens, **kwargs)
    assert (tok.pad_token_id, tok.bos_token_id, tok.sep_token_id) == ids
    assert tok.eos_token_id == tok.sep_token_id and tok.eos_token is tok.sep_token


def test_defaults():
    tok = CustomTokenizer(SPECIAL)
    assert (tok.max_len, tok.pad_token, tok.bos_token, tok.eos_token, tok.sep_token) == (
        20, "<PAD>", "<BOS>", "<SEP>", "<SEP>")


@pytest.mark.parametrize("vocab", [["A"], [], "empty.txt"])
def test_a_vocabulary_without_the_pad_token_is_refused(in_tmp, vocab):
    (in_tmp / "empty.txt").write_text("")
    with pytest.raises(TypeError, match="an integer is required"):
        CustomTokenizer(vocab)


@pytest.mark.parametrize("vocab", [("<PAD>",), None, 3, {"<PAD>": 0}])
def test_other_vocabulary_kinds_are_refused(vocab):
    with pytest.raises(ValueError, match="^vocab must be either a secure filepath"):
        CustomTokenizer(vocab)


@pytest.mark.parametrize("kwargs, error", [
    (dict(pad_token=1), TypeError), (dict(sep_token=b"x"), TypeError), (dict(max_len=2.5), TypeError),
    (dict(max_len=2 ** 31), OverflowError), (dict(unknown=1), TypeError),
])
def test_argument_kinds(kwargs, error):
    with pytest.raises(error):
        CustomTokenizer(SPECIAL, **kwargs)


def test_max_len_takes_any_32_bit_value():
    assert CustomTokenizer(SPECIAL, 0).max_len == 0
    assert CustomTokenizer(SPECIAL, max_len=-5).max_len == -5


@pytest.mark.parametrize("path, reason", [
    ("data/../vocab.txt", "Path contains dangerous directory traversal patterns"),
    ("my..vocab.txt", "Path contains dangerous directory traversal patterns"),
    ("v.txt", "File does not exist: v.txt"),
    ("models", "Path is not a file: models"),
])
def test_refused_paths(in_tmp, path, reason):
    (in_tmp / "models").mkdir()
    (in_tmp / "my..vocab.txt").write_text("<PAD>\n")
    with pytest.raises(ValueError) as err:
        CustomTokenizer(path)
    assert str(err.value) == f"Invalid or unsafe file path: {path} - {reason}"
    assert isinstance(err.value.__context__, ValueError)


def test_links_and_relative_paths_are_resolved(in_tmp):
    (in_tmp / "real.txt").write_text("<PAD>\nq\n")
    os.symlink("real.txt", in_tmp / "link.txt")
    assert CustomTokenizer("link.txt").vocab == {"<PAD>": 0, "q": 1}
    assert CustomTokenizer(str(in_tmp / "link.txt")).vocab == {"<PAD>": 0, "q": 1}


def test_a_str_subclass_path_is_refused_by_type():
    class Text(str):
        pass

    with pytest.raises(TypeError, match="str"):
        CustomTokenizer(Text("v.txt"))


def test_unreadable_and_undecodable_files(in_tmp):
    (in_tmp / "bad.txt").write_bytes(b"<PAD>\n\xff\n")
    with pytest.raises(UnicodeDecodeError):
        CustomTokenizer("bad.txt")
    if os.geteuid() != 0:
        (in_tmp / "locked.txt").write_text("<PAD>\n")
        os.chmod(in_tmp / "locked.txt", 0)
        with pytest.raises(PermissionError):
            CustomTokenizer("locked.txt")


def test_convert_tokens_to_ids_reads_the_fields_as_they_stand():
    tok = CustomTokenizer(SPECIAL + ["A", "B", "1"])
    assert tok.convert_tokens_to_ids("AB") == [3, 4]
    assert tok.convert_tokens_to_ids(["A", "Z"]) == [3, 0]
    tok.vocab = {"A": 7}
    assert tok.convert_tokens_to_ids(["A", "Z"]) == [7, None]
    with pytest.raises(TypeError):
        tok.convert_tokens_to_ids(tokens=["A"])


def test_the_constructor_uses_a_subclass_lookup():
    class Shifted(CustomTokenizer):
        def convert_tokens_to_ids(self, tokens):
            return [self.vocab[t] + 10 for t in tokens]

    tok = Shifted(SPECIAL)
    assert (tok.pad_token_id, tok.bos_token_id, tok.sep_token_id) == (10, 11, 12)


@pytest.mark.parametrize("field, value, error", [
    ("vocab", [], TypeError), ("vocab", type("D", (dict,), {})(), TypeError), ("inv_vocab", "x", TypeError),
    ("pad_token", 1, TypeError), ("sep_token", type("S", (str,), {})("x"), TypeError),
    ("max_len", "1", TypeError), ("pad_token_id", 2 ** 31, OverflowError), ("other", 1, AttributeError),
])
def test_field_assignment_refusals(field, value, error):
    with pytest.raises(error):
        setattr(CustomTokenizer(SPECIAL), field, value)


def test_field_assignment_and_deletion():
    tok = CustomTokenizer(SPECIAL)
    tok.vocab = {"x": 1}
    assert tok.inv_vocab == {0: "<PAD>", 1: "<BOS>", 2: "<SEP>"}  # nothing is rebuilt
    tok.bos_token = "x"
    assert tok.bos_token_id == 1
    for name in ("vocab", "inv_vocab", "pad_token", "bos_token", "eos_token", "sep_token"):
        delattr(tok, name)
        assert getattr(tok, name) is None
    tok.max_len = True
    assert tok.max_len == 1
    with pytest.raises(NotImplementedError, match="__del__"):
        del tok.max_len


def test_module_names():
    assert tokenizer.__all__ == ["CustomTokenizer"]
    assert tokenizer.CustomTokenizer.__module__ == "orvane_anpr.tokenizer"


def test_a_tokenizer_made_without_its_constructor_stands_in_the_allocated_state():
    from tests.support.bare_objects import probe_lines

    lines = probe_lines("""
from orvane_anpr.tokenizer import CustomTokenizer
t = CustomTokenizer.__new__(CustomTokenizer)
probe("fields", lambda: [t.vocab, t.inv_vocab, t.pad_token, t.bos_token, t.eos_token, t.sep_token])
probe("numbers", lambda: [t.max_len, t.sep_token_id, t.eos_token_id, t.bos_token_id, t.pad_token_id])
probe("tokenize empty", lambda: t.tokenize(""))
probe("tokenize", lambda: type(t.tokenize("A")))
probe("decode", lambda: type(t.decode([1])))
t.vocab = {"<PAD>": 0, "A": 1}
t.inv_vocab = {0: "<PAD>", 1: "A"}
t.pad_token = "<PAD>"
probe("assigned", lambda: t.decode([0, 1, 1]))
""")
    assert lines[:3] == ["fields [None, None, None, None, None, None]", "numbers [0, 0, 0, 0, 0]",
                         "tokenize empty [None, None]"]
    assert lines[3].startswith("tokenize TypeError ")
    assert lines[4].startswith("decode AttributeError ")
    assert lines[5:] == ["assigned 'AA'"]

"""Encoding (tokens, truncation, padding, masks) and decoding of the character tokenizer."""
import numpy as np
import pytest

from orvane_anpr.tokenizer import CustomTokenizer

VOCAB = ["<PAD>", "<BOS>", "<SEP>", "A", "B", "1"]


@pytest.fixture
def tok():
    return CustomTokenizer(VOCAB, max_len=6)


@pytest.mark.parametrize("text, tokens", [
    ("AB1", ["<BOS>", "A", "B", "1", "<SEP>"]),
    ("A-B", ["<BOS>", "A", "B", "<SEP>"]),
    ("", ["<BOS>", "<SEP>"]),
    ("<PD>", ["<BOS>", "<SEP>"]),  # several characters never match a token
])
def test_tokenize(tok, text, tokens):
    assert tok.tokenize(text) == tokens


@pytest.mark.parametrize("text, kwargs, ids, mask", [
    ("AB", {}, [[1, 3, 4, 2, 0, 0]], [[1, 1, 1, 1, 0, 0]]),
    ("AB1AB1", {}, [[1, 3, 4, 5, 3, 4]], [[1] * 6]),
    ("AB", {"padding": "longest"}, [[1, 3, 4, 2]], [[1, 1, 1, 1]]),
    ("AB", {"padding": None}, [[1, 3, 4, 2]], [[1, 1, 1, 1]]),
    ("AB1AB1", {"truncation": False}, [[1, 3, 4, 5, 3, 4, 5, 2]], [[1] * 8]),
    ("AB1AB1", {"truncation": 0, "padding": "x"}, [[1, 3, 4, 5, 3, 4, 5, 2]], [[1] * 8]),
])
def test_encode_plus_arrays(tok, text, kwargs, ids, mask):
    enc = tok.encode_plus(text, **kwargs)
    assert list(enc) == ["input_ids", "attention_mask"]
    for got, want in ((enc["input_ids"], ids), (enc["attention_mask"], mask)):
        assert isinstance(got, np.ndarray) and got.dtype == np.int32 and got.tolist() == want


def test_encode_plus_lists(tok):
    for tensors in (None, "np", "PT"):
        assert tok.encode_plus("AB", return_tensors=tensors) == {
            "input_ids": [[1, 3, 4, 2, 0, 0]], "attention_mask": [[1, 1, 1, 1, 0, 0]]}


def test_negative_max_len_cuts_from_the_end(tok):
    tok.max_len = -2
    assert tok.encode_plus("AB1")["input_ids"].tolist() == [[1, 3, 4]]


def test_without_a_begin_token_the_pad_id_leads_unmasked():
    tok = CustomTokenizer(["<PAD>", "<SEP>", "A"], max_len=4)
    enc = tok.encode_plus("A")
    assert enc["input_ids"].tolist() == [[0, 2, 1, 0]] and enc["attention_mask"].tolist() == [[0, 1, 1, 0]]


def test_batch_encode_plus(tok):
    enc = tok.batch_encode_plus(["A", "B"])
    assert enc["input_ids"].dtype == np.int32 and enc["input_ids"].shape == (2, 6)
    assert enc["input_ids"].tolist() == [[1, 3, 2, 0, 0, 0], [1, 4, 2, 0, 0, 0]]
    assert enc["attention_mask"].tolist() == [[1, 1, 1, 0, 0, 0]] * 2
    assert tok.batch_encode_plus(("A", "B"), return_tensors=None) == {
        "input_ids": [[1, 3, 2, 0, 0, 0], [1, 4, 2, 0, 0, 0]], "attention_mask": [[1, 1, 1, 0, 0, 0]] * 2}
    assert tok.batch_encode_plus([], return_tensors=None) == {"input_ids": [], "attention_mask": []}
    with pytest.raises(ValueError):
        tok.batch_encode_plus([])
    with pytest.raises(ValueError):
        tok.batch_encode_plus(["A", "AB"], padding="no")


def test_encoders_call_the_subclass_steps_by_name():
    class Upper(CustomTokenizer):
        def tokenize(self, text):
            return super().tokenize(text.upper())

        def encode_plus(self, text, return_tensors="pt", padding="max_length", truncation=True):
            self.seen.append((text, return_tensors, padding, truncation))
            return super().encode_plus(text, return_tensors, padding, truncation)

    tok = Upper(VOCAB, max_len=4)
    tok.seen = []
    assert tok.batch_encode_plus(["ab"], "pt", "max_length", 1)["input_ids"].tolist() == [[1, 3, 4, 2]]
    assert tok.seen == [("ab", "pt", "max_length", True)]


@pytest.mark.parametrize("call, error, message", [
    (lambda t: t.encode_plus(5), TypeError, "text"),
    (lambda t: t.encode_plus("A", return_tensors=1), TypeError, "return_tensors"),
    (lambda t: t.batch_encode_plus(["A"], padding=True), TypeError, "padding"),
    (lambda t: t.tokenize(None), TypeError, "'NoneType' is not iterable"),
    (lambda t: t.tokenize(text="A"), TypeError, None),
    (lambda t: t.convert_ids_to_tokens(ids=[1]), TypeError, None),
    (lambda t: t.decode([[1, 2]]), TypeError, "unhashable"),
    (lambda t: t.decode(np.array([[1, 3, 4, 2]])), TypeError, "unhashable"),
    (lambda t: t.batch_decode(((1, 2),)), AttributeError, "tolist"),
    (lambda t: t.decode([1], False, True), TypeError, None),
])
def test_argument_refusals(tok, call, error, message):
    with pytest.raises(error, match=message):
        call(tok)


@pytest.mark.parametrize("setup, call, error, message", [
    (dict(vocab=None), lambda t: t.tokenize("A"), TypeError, "'NoneType' object is not iterable"),
    (dict(vocab=None), lambda t: t.convert_tokens_to_ids(["A"]), AttributeError, "get"),
    (dict(inv_vocab=None), lambda t: t.decode([1]), AttributeError, "get"),
    (dict(vocab={"A": 3}), lambda t: t.encode_plus("A"), KeyError, "<PAD>"),
    (dict(pad_token=None), lambda t: t.decode([9], skip_special_tokens=False), TypeError, "expected str"),
])
def test_failures_of_fields_set_by_scripts(tok, setup, call, error, message):
    for k, v in setup.items():
        setattr(tok, k, v)
    with pytest.raises(error, match=message):
        call(tok)


def test_vocab_none_when_padding_is_due():
    class Nothing(CustomTokenizer):
        def tokenize(self, text):
            return []

    tok = Nothing(VOCAB, max_len=3)
    tok.vocab = None
    with pytest.raises(TypeError, match="'NoneType' object is not subscriptable"):
        tok.encode_plus("A")


@pytest.mark.parametrize("ids, skip, text", [
    ([1, 3, 4, 2, 0, 0], True, "AB"),
    ([1, 3, 9, 4], True, "AB"),
    ([1, 3, 9, 4], False, "<BOS>A<PAD>B"),
    (np.array([1, 3, 4, 2]), True, "AB"),
    (np.array([1, 3, 4, 2], np.int64), False, "<BOS>AB<SEP>"),
    ((i for i in [5, 5, 2, 3]), True, "11A"),
    ([3.0, True], True, "A"),
])
def test_decode(tok, ids, skip, text):
    assert tok.decode(ids, skip_special_tokens=skip) == text


def test_convert_ids_to_tokens(tok):
    assert tok.convert_ids_to_tokens([3, 9]) == ["A", "<PAD>"]
    assert tok.convert_ids_to_tokens(np.array([4, 5])) == ["B", "1"]


@pytest.mark.parametrize("batch", [np.array([[1, 3, 2], [1, 4, 2]]), [[1, 3, 2], [1, 4, 2]],
                                   [np.array([1, 3, 2]), (1, 4, 2)]])
def test_batch_decode(tok, batch):
    assert tok.batch_decode(batch) == ["A", "B"]
    assert tok.batch_decode(batch, False) == ["<BOS>A<SEP>", "<BOS>B<SEP>"]

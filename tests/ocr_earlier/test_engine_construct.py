"""Building the transformer reader's engine: sources, YAML, configuration limits, sessions."""
import re
import sys
from pathlib import Path

import numpy as np
import onnxruntime
import pytest
import yaml

from orvane_anpr import orvane_anpr_r, picture_prep, tokenizer
from orvane_anpr.orvane_anpr_r import ov_anpr_r
from tests.ocr_earlier.support import (SPECIAL, config_bytes, encoder_bytes, logits_for, per_step, picture,
                                       prep_bytes, scripted_decoder)

VOCAB = SPECIAL + ["A", "B"]
# A then the end token: 0.9 * 0.8 in float32 lies just under 0.72, so the confidence is 71
TABLE = per_step([logits_for([0, 0, 0.1, 0.9, 0]), logits_for([0, 0, 0.8, 0.1, 0.1])], 5)


def sources(**changes):
    s = dict(cfg_path_byte=config_bytes(VOCAB, 2, 2), feature_extractor_path_byte=prep_bytes(),
             encoder_path_byte=encoder_bytes(), decoder_path_byte=scripted_decoder(TABLE))
    s.update(changes)
    return s


def code_of(err):
    return type(err.value) is Exception and str(err.value)


def test_a_built_engine_holds_its_parts():
    eng = ov_anpr_r(**sources())
    assert type(eng.cfg).__name__ == "_DotMap" and eng.cfg["VoCab"] == VOCAB
    assert isinstance(eng.custom_tokenizer, tokenizer.CustomTokenizer)
    assert eng.custom_tokenizer.max_len == 2 and eng.custom_tokenizer.vocab == {t: i for i, t in enumerate(VOCAB)}
    assert type(eng.feature_extractor2) is picture_prep.CustomPicturePrep
    assert isinstance(eng.encoder_session, onnxruntime.InferenceSession)
    assert isinstance(eng.decoder_session, onnxruntime.InferenceSession)
    assert eng.predict(picture()) == ("A", 71)


def test_paths_bytes_and_bytearrays_build_the_same_engine(tmp_path):
    paths = {}
    for key, data in sources().items():
        (tmp_path / key).write_bytes(data)
        paths[key] = str(tmp_path / key)
    readings = {ov_anpr_r(**s).predict(picture()) for s in (
        sources(), paths, {k: bytearray(v) for k, v in sources().items()})}
    assert readings == {("A", 71)}
    assert ov_anpr_r(*sources().values(), 0).predict(picture()) == ("A", 71)


@pytest.mark.parametrize("verbose, lines", [(0, 0), (-3, 0), (1, 2), (2.9, 2)])
def test_progress_lines(capsys, verbose, lines):
    ov_anpr_r(**sources(), verbose=verbose)
    out = capsys.readouterr().out
    assert len(out.splitlines()) == lines
    if lines:
        assert re.fullmatch("\x1b\\[91m\\[OCR\\] Loading encoder/decoder models...\x1b\\[0m\n"
                            "\x1b\\[91m\\[OCR\\] Models loaded in \\d+\\.\\d\\d seconds\x1b\\[0m\n", out)


@pytest.mark.parametrize("verbose, error", [("1", TypeError), (None, TypeError), (2 ** 31, OverflowError)])
def test_verbose_is_bound_first(verbose, error):
    with pytest.raises(error):
        ov_anpr_r(**sources(cfg_path_byte=5), verbose=verbose)


@pytest.mark.parametrize("changes", [
    dict(cfg_path_byte=5), dict(cfg_path_byte=Path("c.yaml")), dict(feature_extractor_path_byte=5.0),
])
def test_configuration_sources_of_another_kind(changes):
    with pytest.raises(Exception) as err:
        ov_anpr_r(**sources(**changes))
    assert code_of(err) == "INVALID_CONFIG_TYPE"


@pytest.mark.parametrize("changes", [
    dict(encoder_path_byte=5), dict(decoder_path_byte=Path("d.onnx")), dict(encoder_path_byte=None),
    dict(decoder_path_byte=b"not a model"), dict(decoder_path_byte="/nowhere/d.onnx"),
])
def test_model_sources_that_give_no_session(changes):
    with pytest.raises(Exception) as err:
        ov_anpr_r(**sources(**changes))
    assert code_of(err) == "MODEL_LOAD_FAILED"
    assert err.value.__context__ is not None


@pytest.mark.parametrize("changes, error", [
    (dict(cfg_path_byte=None), (TypeError, ValueError)),
    (dict(feature_extractor_path_byte=b""), (TypeError, ValueError)),
    (dict(cfg_path_byte=b"- a\n- b\n"), (TypeError, ValueError)),
    (dict(cfg_path_byte=b"VoCab: [\n"), yaml.YAMLError),
    (dict(cfg_path_byte="/nowhere/c.yaml"), FileNotFoundError),
    (dict(cfg_path_byte=b"max_seq_length: 4\n"), KeyError),
    (dict(feature_extractor_path_byte=prep_bytes(size=[4, 6])), ValueError),
])
def test_configuration_failures_reach_the_caller_unchanged(changes, error):
    with pytest.raises(error):
        ov_anpr_r(**sources(**changes))


@pytest.mark.parametrize("vocab, length, beams, message", [
    (["<PAD>", "<SEP>", "A"], 4, 2, "VoCab lacks the special token '<BOS>'"),
    ("<PAD>AB", 4, 2, "VoCab lacks the special token '<PAD>'"),  # a text gives one token per character
    (VOCAB, 0, 2, "max_seq_length must be an integer from 1 to 64, got 0"),
    (VOCAB, 65, 2, "max_seq_length must be an integer from 1 to 64, got 65"),
    (VOCAB, 8.0, 2, "max_seq_length must be an integer from 1 to 64, got 8.0"),
    (VOCAB, "8", 2, "max_seq_length must be an integer from 1 to 64, got '8'"),
    (VOCAB, 4, 0, "num_beams must be an integer from 1 to the vocabulary size (5), got 0"),
    (VOCAB, 4, 6, "num_beams must be an integer from 1 to the vocabulary size (5), got 6"),
    (VOCAB, 4, 2.0, "num_beams must be an integer from 1 to the vocabulary size (5), got 2.0"),
])
def test_configuration_limits_are_checked_at_load(vocab, length, beams, message):
    with pytest.raises(ValueError) as err:
        ov_anpr_r(**sources(cfg_path_byte=config_bytes(vocab, length, beams)))
    assert str(err.value) == message


def test_limits_at_their_edges_are_accepted():
    ov_anpr_r(**sources(cfg_path_byte=config_bytes(VOCAB, 64, 5)))
    ov_anpr_r(**sources(cfg_path_byte=config_bytes(VOCAB, 1, 1)))
    eng = ov_anpr_r(**sources(cfg_path_byte=config_bytes(VOCAB, 4)))  # greedy only
    with pytest.raises(Exception) as err:
        eng.predict_beam(picture())
    assert code_of(err) == "PROCESSING_FAILED" and isinstance(err.value.__context__, KeyError)


def test_vocabulary_items_stay_text():
    cfg = b'VoCab:\n  - "<PAD>"\n  - "<BOS>"\n  - "<SEP>"\n  - "0"\n  - "on"\n  - "no"\nmax_seq_length: 4\n'
    eng = ov_anpr_r(**sources(cfg_path_byte=cfg))
    assert list(eng.custom_tokenizer.vocab) == ["<PAD>", "<BOS>", "<SEP>", "0", "on", "no"]


def test_yaml_paths_are_read_as_text(tmp_path):
    path = tmp_path / "c.yaml"
    path.write_bytes(b"VoCab: ['<PAD>', '<BOS>', '<SEP>', '\xc3\xa4']\r\nmax_seq_length: 3\r\n")
    eng = ov_anpr_r(**sources(cfg_path_byte=str(path)))
    assert eng.cfg["VoCab"][3] == "ä" and eng.cfg["max_seq_length"] == 3


@pytest.mark.parametrize("available, requested", [
    (["TensorrtExecutionProvider", "CPUExecutionProvider", "DmlExecutionProvider", "CUDAExecutionProvider"],
     ["CUDAExecutionProvider", "DmlExecutionProvider", "CPUExecutionProvider"]),
    (["CPUExecutionProvider"], ["CPUExecutionProvider"]),
    (["AzureExecutionProvider"], []),
])
def test_sessions_ask_for_the_offered_providers_in_order(monkeypatch, available, requested):
    made = []

    def session(model, sess_options, providers):
        made.append(providers)
        return object()

    monkeypatch.setattr(onnxruntime, "get_available_providers", lambda: available)
    monkeypatch.setattr(onnxruntime, "InferenceSession", session)
    ov_anpr_r(**sources())
    assert made == [requested, requested]


def test_providers_other_than_a_list_fail_the_load(monkeypatch):
    monkeypatch.setattr(onnxruntime, "get_available_providers", lambda: ("CPUExecutionProvider",))
    with pytest.raises(Exception) as err:
        ov_anpr_r(**sources())
    assert code_of(err) == "MODEL_LOAD_FAILED"


def test_a_subclass_loader_is_used_and_must_give_two_sessions():
    class Loader(ov_anpr_r):
        def ut_load_yaml(self, src):
            doc = super().ut_load_yaml(src)
            if "VoCab" in doc:
                doc["VoCab"] = VOCAB + ["C"]
            return doc

        def load_model(self, encoder, decoder):
            return self.sessions

    Loader.sessions = ("enc", "dec")
    eng = Loader(**sources())
    assert (eng.encoder_session, eng.decoder_session) == ("enc", "dec") and "C" in eng.custom_tokenizer.vocab
    Loader.sessions = ("enc", "dec", "more")
    with pytest.raises(Exception) as err:
        Loader(**sources())
    assert code_of(err) == "MODEL_LOAD_FAILED"


def test_the_pre_processor_comes_from_this_package(tmp_path, monkeypatch):
    (tmp_path / "picture_prep.py").write_text("raise RuntimeError('imported from the working folder')\n")
    monkeypatch.chdir(tmp_path)
    monkeypatch.syspath_prepend(str(tmp_path))
    monkeypatch.delitem(sys.modules, "picture_prep", raising=False)
    eng = ov_anpr_r(**sources())
    assert type(eng.feature_extractor2) is picture_prep.CustomPicturePrep


def test_load_model_and_ut_load_yaml_called_directly():
    eng = ov_anpr_r(**sources())
    enc, dec = eng.load_model(encoder_bytes(), decoder_path_byte=scripted_decoder(TABLE))
    assert isinstance(enc, onnxruntime.InferenceSession) and isinstance(dec, onnxruntime.InferenceSession)
    with pytest.raises(Exception, match="^MODEL_LOAD_FAILED$"):
        eng.load_model(b"x", b"y")
    doc = eng.ut_load_yaml(b"a: 1\nitems: 2\nnested: {b: 3}\n")
    assert type(doc) is orvane_anpr_r._DotMap and doc.a == 1 and doc["items"] == 2 and callable(doc.items)
    with pytest.raises(Exception, match="^INVALID_CONFIG_TYPE$"):
        eng.ut_load_yaml(3)
    with pytest.raises(TypeError):
        eng.ut_load_yaml(source=b"a: 1")


def test_dot_map():
    DotMap = orvane_anpr_r._DotMap
    assert DotMap.__bases__ == (dict,) and DotMap.__qualname__ == "_DotMap"
    nested = {"b": [1]}
    m = DotMap(a=1, n=nested)
    assert m.a is m["a"] and m.n is nested
    with pytest.raises(KeyError):
        m.missing
    with pytest.raises(KeyError):
        hasattr(m, "missing")
    m.c = 3
    assert m["c"] == 3 and "c" not in vars(m)
    del m.c
    with pytest.raises(KeyError):
        del m.c
    plain = m.toDict()
    assert type(plain) is dict and plain == m and plain is not m and plain["n"] is nested
    plain["x"] = 1
    assert "x" not in m


def test_fields_take_any_object_and_deletion_stores_none():
    eng = ov_anpr_r(**sources())
    for name in ("cfg", "custom_tokenizer", "feature_extractor2", "encoder_session", "decoder_session"):
        setattr(eng, name, 42)
        assert getattr(eng, name) == 42
        delattr(eng, name)
        assert getattr(eng, name) is None


def test_module_contents():
    assert orvane_anpr_r.__all__ == ["ov_anpr_ocr"]
    assert orvane_anpr_r.np is np and orvane_anpr_r.ort is onnxruntime and orvane_anpr_r.yaml is yaml
    from orvane_anpr import orvane_anpr_p
    assert orvane_anpr_r.download_anpr_ocr_model is orvane_anpr_p.download_anpr_ocr_model
    assert not hasattr(orvane_anpr_r, "print_ocr")

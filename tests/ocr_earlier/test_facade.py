"""The facade ov_anpr_ocr: model store, file order, progress lines, its three messages."""
import re

import pytest

from orvane_anpr import orvane_anpr_r
from orvane_anpr.orvane_anpr_r import ov_anpr_ocr
from tests.ocr_earlier.support import (SPECIAL, config_bytes, encoder_bytes, logits_for, per_step, picture,
                                       prep_bytes, scripted_decoder)

VOCAB = SPECIAL + ["A", "B"]
RED, RESET = "\x1b[91m", "\x1b[0m"


@pytest.fixture
def store(tmp_path, monkeypatch):
    """A model store handing out four files written for the test, in its order:
    configuration, decoder, encoder, pre-processor."""
    files = {"configure": config_bytes(VOCAB, 3, 2), "decoder_model": scripted_decoder(
        per_step([logits_for([0, 0, 0.02, 0.98, 0])] * 3, 5)), "encoder_model": encoder_bytes(),
             "preprocessor_config": prep_bytes()}
    calls = []

    def download(name):
        calls.append(name)
        paths = []
        for kind, data in files.items():
            path = tmp_path / f"orvane_anpr_r_{name}_{kind}.dat"
            path.write_bytes(data)
            paths.append(str(path))
        return paths

    monkeypatch.setattr(orvane_anpr_r, "download_anpr_ocr_model", download)
    download.calls = calls
    download.files = files
    return download


def test_reads_a_plate_greedily(store):
    ocr = ov_anpr_ocr("v13_univ")
    assert store.calls == ["v13_univ"]
    assert ocr.predict(picture()) == ("AAA", 94)
    assert type(ocr.inference).__name__ == "ov_anpr_r"


@pytest.mark.parametrize("value", [None, "0", "-1", "abc", "1.5"])
def test_quiet_unless_verbose(store, capsys, monkeypatch, value):
    if value is not None:
        monkeypatch.setenv("ORVANE_VERBOSE", value)
    ov_anpr_ocr(ocr_model_version="eu")
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("value", ["1", "7"])
def test_progress_lines_in_order(store, capsys, monkeypatch, value):
    monkeypatch.setenv("ORVANE_VERBOSE", value)
    ov_anpr_ocr("kr")
    lines = capsys.readouterr().out.splitlines()
    assert all(line.startswith(RED + "[OCR] ") and line.endswith(RESET) for line in lines)
    texts = [line[len(RED + "[OCR] "):-len(RESET)] for line in lines]
    assert texts[:4] == ["Initializing Orvane ANPR OCR", "Model: kr", "Downloading OCR models..."] + texts[3:4]
    assert re.fullmatch(r"Models downloaded in \d+\.\d\d seconds", texts[3])
    assert texts[4] == "Initializing OCR inference engine..."
    assert texts[5] == "Loading encoder/decoder models..."
    assert re.fullmatch(r"Models loaded in \d+\.\d\d seconds", texts[6])
    assert re.fullmatch(r"Engine initialized in \d+\.\d\d seconds", texts[7])
    assert texts[8:] == ["Model ready for inference"]


def test_the_files_reach_the_engine_in_its_order(store, monkeypatch):
    seen = {}

    class Engine:
        def __init__(self, **kwargs):
            seen.update(kwargs)

    monkeypatch.setattr(orvane_anpr_r, "ov_anpr_r", Engine)
    ov_anpr_ocr("eu")
    f = store.files
    assert seen == {"cfg_path_byte": f["configure"], "feature_extractor_path_byte": f["preprocessor_config"],
                    "encoder_path_byte": f["encoder_model"], "decoder_path_byte": f["decoder_model"], "verbose": 0}


def test_names_the_store_refuses(capsys, monkeypatch):
    monkeypatch.setenv("ORVANE_VERBOSE", "1")
    with pytest.raises(ValueError, match="^Model access denied$") as err:
        ov_anpr_ocr(None)
    assert str(err.value.__context__) == "Operation failed (daom)"
    assert capsys.readouterr().out.splitlines()[1] == RED + "[OCR] Model: " + RESET
    with pytest.raises(ValueError, match="^Model access denied$") as err:
        ov_anpr_ocr("v13_jp")
    assert str(err.value.__context__) == "Operation failed (daom)"


@pytest.mark.parametrize("result, error, message", [
    (["a", "b", "c"], ValueError, "Model access denied"),
    (["a", "b", "c", "d", "e"], ValueError, "Model access denied"),
    (None, TypeError, "cannot unpack"),
    (["/nowhere/a", "/nowhere/b", "/nowhere/c", "/nowhere/d"], ValueError, "Model file unreadable"),
])
def test_store_results_that_build_nothing(monkeypatch, result, error, message):
    monkeypatch.setattr(orvane_anpr_r, "download_anpr_ocr_model", lambda name: result)
    with pytest.raises(error, match=message):
        ov_anpr_ocr("eu")


def test_other_store_failures_pass_through(monkeypatch):
    def broken(name):
        raise RuntimeError("disk on fire")

    monkeypatch.setattr(orvane_anpr_r, "download_anpr_ocr_model", broken)
    with pytest.raises(RuntimeError, match="disk on fire"):
        ov_anpr_ocr("eu")


def test_an_engine_that_cannot_be_built(store):
    store.files["decoder_model"] = b"broken"
    with pytest.raises(ValueError, match="^Model initialization failed$") as err:
        ov_anpr_ocr("eu")
    assert err.value.__cause__ is None and err.value.__suppress_context__


def test_the_version_must_be_text():
    with pytest.raises(TypeError, match="ocr_model_version"):
        ov_anpr_ocr(5)


def test_predict_messages(store):
    ocr = ov_anpr_ocr("eu")
    with pytest.raises(TypeError):
        ocr.predict(picture=picture())
    with pytest.raises(ValueError, match="^Processing error$") as err:
        ocr.predict(picture().convert("P"))
    assert err.value.__suppress_context__
    ocr.inference = None
    with pytest.raises(ValueError, match="^Invalid input$"):
        ocr.predict(None)
    with pytest.raises(ValueError, match="^Operation failed$"):
        ocr.predict(picture())
    ocr.inference = object()
    with pytest.raises(ValueError, match="^Processing error$"):
        ocr.predict(picture())
    del ocr.inference
    assert ocr.inference is None


def test_predict_hands_back_what_the_engine_gives(store):
    ocr = ov_anpr_ocr("eu")

    class Engine:
        def predict(self, p):
            return ["anything", p]

    ocr.inference = Engine()
    assert ocr.predict(7) == ["anything", 7]


def test_interruptions_pass_through(store):
    ocr = ov_anpr_ocr("eu")

    class Engine:
        def predict(self, p):
            raise KeyboardInterrupt

    ocr.inference = Engine()
    with pytest.raises(KeyboardInterrupt):
        ocr.predict(picture())


def test_the_package_root_names_the_facade():
    import orvane_anpr
    assert orvane_anpr.ov_anpr_ocr is ov_anpr_ocr

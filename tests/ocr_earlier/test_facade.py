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


def test_objects_made_without_their_constructor_stand_in_the_allocated_state():
    from tests.support.bare_objects import probe_lines

    lines = probe_lines("""
from PIL import Image
from orvane_anpr.orvane_anpr_r import ov_anpr_ocr, ov_anpr_r
pic = Image.new("RGB", (40, 12))
f = ov_anpr_ocr.__new__(ov_anpr_ocr)
probe("facade inference", lambda: f.inference)
probe("facade none", lambda: f.predict(None))
probe("facade picture", lambda: f.predict(pic))
class Engine:
    def predict(self, picture):
        return ("AB", 90)
f.inference = Engine()
probe("facade assigned", lambda: f.predict(pic))
e = ov_anpr_r.__new__(ov_anpr_r)
probe("engine fields", lambda: [e.cfg, e.custom_tokenizer, e.feature_extractor2, e.encoder_session,
                                e.decoder_session])
probe("engine none", lambda: e.predict(None))
probe("engine picture", lambda: e.predict(pic))
probe("engine beam", lambda: e.predict_beam(pic))
probe("engine infer none", lambda: e.infer_image_to_text(None))
probe("engine yaml", lambda: e.ut_load_yaml(b"a: 1"))
e.cfg = {"max_seq_length": 3}
probe("engine assigned", lambda: e.cfg)
""")
    assert lines == [
        "facade inference None",
        "facade none ValueError Invalid input",
        "facade picture ValueError Operation failed",
        "facade assigned ('AB', 90)",
        "engine fields [None, None, None, None, None]",
        "engine none Exception INVALID_INPUT_IMAGE",
        "engine picture Exception PROCESSING_FAILED",
        "engine beam Exception PROCESSING_FAILED",
        "engine infer none ValueError Invalid input",
        "engine yaml {'a': 1}",
        "engine assigned {'max_seq_length': 3}",
    ]

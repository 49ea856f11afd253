"""Greedy decoding over scripted decoders whose every step's distribution the test chooses."""
import numpy as np
import pytest
from PIL import Image

from orvane_anpr.orvane_anpr_r import ov_anpr_r
from tests.ocr_earlier.support import (BOS, SEP, SPECIAL, Recorder, engine, greedy_plain, logits_for, per_step,
                                       picture)

VOCAB = SPECIAL + ["A", "B", "C"]


def distributions(*rows):
    return per_step([logits_for(r) for r in rows], len(VOCAB))


def recorded(eng):
    eng.decoder_session = Recorder(eng.decoder_session)
    return eng.decoder_session


@pytest.mark.parametrize("seed", range(6))
def test_readings_equal_the_numpy_loop(seed):
    rng = np.random.default_rng(seed)
    steps = int(rng.integers(1, 9))
    table = (rng.standard_normal((steps, len(VOCAB), len(VOCAB))) * 3).astype(np.float32)
    eng = engine(VOCAB, table, max_seq_length=steps)
    assert eng.predict(picture(seed)) == greedy_plain(eng, picture(seed))


def test_the_end_token_at_the_first_step():
    eng = engine(VOCAB, distributions([0, 0, 0.7, 0.2, 0.1, 0]))
    rec = recorded(eng)
    text, conf = eng.predict(picture())
    p = np.exp(logits_for([0, 0, 0.7, 0.2, 0.1, 0]).astype(np.float32))
    assert (text, conf) == ("", int(float(np.float32(p[SEP] / p.sum())) * 100.0))
    assert conf in (69, 70)
    assert [r.tolist() for r in rec.prefixes] == [[[BOS]]]


def test_without_the_end_token_every_step_runs_on_the_growing_prefix():
    eng = engine(VOCAB, distributions(*[[0, 0, 0, 0.9, 0.05, 0.05]] * 5), max_seq_length=5)
    rec = recorded(eng)
    assert eng.predict(picture())[0] == "AAAAA"
    assert [r.shape for r in rec.prefixes] == [(1, s + 1) for s in range(5)]
    assert rec.prefixes[-1].tolist() == [[BOS, 3, 3, 3, 3]] and rec.prefixes[-1].dtype == np.int64


def test_one_step_runs_the_decoder_once_on_the_begin_token():
    eng = engine(VOCAB, distributions([0, 0, 0, 0.5, 0.5, 0]), max_seq_length=1)
    rec = recorded(eng)
    assert eng.predict(picture()) == ("A", 50)  # a tie: the lower id
    assert [r.tolist() for r in rec.prefixes] == [[[BOS]]]


@pytest.mark.parametrize("rows, conf", [
    ([[0, 0, 0.001, 0.999, 0, 0], [0, 0, 1, 0, 0, 0]], 99),
    ([[0, 0, 0, 0.2, 0.4, 0.4], [0, 0, 0.04, 0.96, 0, 0], [0, 0, 0.05, 0.95, 0, 0]], 0),
])
def test_confidence_is_the_float32_product_truncated(rows, conf):
    length = 3 if len(rows) == 3 else 2
    eng = engine(VOCAB, distributions(*rows), max_seq_length=length)
    reading = eng.predict(picture())
    assert reading == greedy_plain(eng, picture())
    if conf:
        assert reading[1] == conf
    else:
        eng.cfg["max_seq_length"] = 1
        eng.decoder_session = Recorder(eng.decoder_session)
        assert eng.predict(picture())[1] == 40


def test_step_limits_read_at_the_call():
    eng = engine(VOCAB, distributions([0, 0, 0, 1, 0, 0]))
    rec = recorded(eng)
    for n in (0, -4):
        eng.cfg["max_seq_length"] = n
        assert eng.predict(picture()) == ("", 100)
    assert rec.prefixes == []
    for bad in (20.0, "20", 65):
        eng.cfg["max_seq_length"] = bad
        with pytest.raises(Exception, match="^PROCESSING_FAILED$"):
            eng.predict(picture())
    del eng.cfg["max_seq_length"]
    with pytest.raises(Exception, match="^PROCESSING_FAILED$") as err:
        eng.predict(picture())
    assert isinstance(err.value.__context__, KeyError)


def test_end_id_is_read_at_every_step():
    eng = engine(VOCAB, distributions(*[[0, 0, 0.1, 0.1, 0.8, 0]] * 4), max_seq_length=4)
    eng.custom_tokenizer.eos_token_id = 4
    assert eng.predict(picture())[0] == "B"  # B ends it now, and stays: it is no special token
    eng.custom_tokenizer.eos_token_id = 2
    assert eng.predict(picture())[0] == "BBBB"


@pytest.mark.parametrize("image", [
    Image.new("L", (9, 5)),        # a two-dimensional pixel tensor
    Image.new("P", (9, 5)),        # refused by the pre-processor
    np.zeros((5, 9, 3), np.uint8),
])
def test_pictures_the_reading_cannot_take(image):
    eng = engine(VOCAB, distributions([0, 0, 1, 0, 0, 0]))
    with pytest.raises(Exception) as err:
        eng.predict(image)
    assert type(err.value) is Exception and str(err.value) == "PROCESSING_FAILED"
    assert err.value.__cause__ is None and err.value.__context__ is not None


def test_a_missing_picture():
    eng = engine(VOCAB, distributions([0, 0, 1, 0, 0, 0]))
    with pytest.raises(Exception) as err:
        eng.predict(None)
    assert type(err.value) is Exception and str(err.value) == "INVALID_INPUT_IMAGE"
    with pytest.raises(ValueError, match="^Invalid input$"):
        eng.infer_image_to_text(None)
    assert eng.infer_image_to_text(picture()) == eng.predict(picture())
    with pytest.raises(TypeError):
        eng.predict(picture=picture())


def test_infer_image_to_text_calls_predict_by_name():
    class Fixed(ov_anpr_r):
        def predict(self, picture):
            return ("X", 1)

    from tests.ocr_earlier.support import config_bytes, encoder_bytes, prep_bytes, scripted_decoder
    eng = Fixed(config_bytes(VOCAB), prep_bytes(), encoder_bytes(), scripted_decoder(distributions([0, 0, 1, 0, 0, 0])))
    assert eng.infer_image_to_text(picture()) == ("X", 1)


@pytest.mark.parametrize("swap", [
    lambda e: setattr(e, "decoder_session", type("S", (), {"run": lambda self, n, f: (np.zeros((1, 1, 6), np.float32),)})()),
    lambda e: setattr(e, "decoder_session", type("S", (), {"run": lambda self, n, f: [np.zeros((1, 6), np.float32)]})()),
    lambda e: setattr(e, "decoder_session", type("S", (), {"run": lambda self, n, f: [np.zeros((1, 1, 6))]})()),
    lambda e: setattr(e, "decoder_session", type("S", (), {"run": lambda self, n, f: [np.full((1, 1, 6), np.nan, np.float32)]})()),
    lambda e: setattr(e, "feature_extractor2", lambda p: {"pixel_values": [np.zeros((3, 4, 6))]}),
    lambda e: setattr(e, "feature_extractor2", lambda p: [np.zeros((3, 4, 6), np.float32)]),
    lambda e: setattr(e.custom_tokenizer, "bos_token_id", 99),
    lambda e: setattr(e, "custom_tokenizer", None),
])
def test_failures_inside_the_reading(swap):
    eng = engine(VOCAB, distributions([0, 0, 1, 0, 0, 0]))
    swap(eng)
    with pytest.raises(Exception, match="^PROCESSING_FAILED$"):
        eng.predict(picture())


def test_a_real_decoder_output_with_a_sequence_axis():
    """Logits [1, m, V]: the last position is read."""
    eng = engine(VOCAB, distributions([0, 0, 1, 0, 0, 0]))

    class Growing:
        def __init__(self):
            self.calls = 0

        def run(self, names, feed):
            m = feed["input_ids"].shape[1]
            out = np.full((1, m, 6), -9.0, np.float32)
            out[0, :, 5] = 5.0  # earlier positions would say C
            out[0, -1, 5] = -9.0
            out[0, -1, 4 if m < 3 else 2] = 5.0  # the last says B twice, then the end
            return [out]

    eng.decoder_session = Growing()
    assert eng.predict(picture())[0] == "BB"


"""Beam decoding over scripted decoders: scores, ties, the end token and the limits."""
import numpy as np
import pytest

from tests.ocr_earlier.support import (BOS, SEP, SPECIAL, Recorder, beam_plain, engine, greedy_plain, logits_for,
                                       per_step, picture)

VOCAB = SPECIAL + ["A", "B", "C"]
V = len(VOCAB)
A, B, C = 3, 4, 5


def distributions(*rows):
    return per_step([logits_for(r) for r in rows], V)


def by_last_token(rows_by_token, steps):
    """Logits that depend on the last token only: rows_by_token[token] (default: the end)."""
    table = np.tile(logits_for([0, 0, 1, 0, 0, 0]), (steps, V, 1))
    for token, row in rows_by_token.items():
        table[:, token] = logits_for(row)
    return table


def recorded(eng):
    eng.decoder_session = Recorder(eng.decoder_session)
    return eng.decoder_session


@pytest.mark.parametrize("seed", range(8))
@pytest.mark.parametrize("beams", [1, 2, 3])
def test_readings_equal_the_numpy_loop(seed, beams):
    rng = np.random.default_rng(seed)
    steps = int(rng.integers(2, 8))
    # coarse logits make ties, which spread the beams apart
    table = rng.integers(-2, 3, (steps, V, V)).astype(np.float32)
    eng = engine(VOCAB, table, max_seq_length=steps, num_beams=beams)
    assert eng.predict_beam(picture()) == beam_plain(eng, picture())


def test_one_beam_sums_the_probabilities_of_the_greedy_path():
    halves = [0, 0, 0, 0.5, 0.5, 0]  # two equal logits: exactly one half each
    eng = engine(VOCAB, distributions(halves, halves, halves), max_seq_length=4, num_beams=1)
    rec = recorded(eng)
    assert eng.predict_beam(picture()) == ("AAA", 150)
    assert [r.shape for r in rec.prefixes] == [(1, 1), (1, 2), (1, 3)]


def test_unique_maxima_keep_the_beams_alike():
    rows = [[0, 0, 0.1, 0.2, 0.6, 0.1], [0, 0, 0.05, 0.7, 0.05, 0.2], [0, 0, 0.9, 0.05, 0.05, 0]]
    eng = engine(VOCAB, distributions(*rows), max_seq_length=6, num_beams=3)
    rec = recorded(eng)
    text, score = eng.predict_beam(picture())
    prefixes = [r.tolist() for r in rec.prefixes]
    assert text == greedy_plain(eng, picture())[0] == "BA"
    assert (text, score) == beam_plain(eng, picture()) and score in (219, 220)
    # three beams per step, and the search ends once all three took the end token
    assert prefixes == [[[BOS]]] * 3 + [[[BOS, B]]] * 3 + [[[BOS, B, A]]] * 3


def test_a_finished_beam_stops_and_the_reading_is_cut_at_the_end_token():
    """At the first step A and B tie: the beams part. After A the end token is likely,
    after B the text goes on. The beam that ended keeps its tokens and score."""
    table = by_last_token({BOS: [0, 0, 0, 0.45, 0.45, 0.1],
                           A: [0, 0, 0.9, 0.05, 0.05, 0],
                           B: [0, 0, 0.2, 0, 0, 0.8],
                           C: [0, 0, 0.3, 0.7, 0, 0]}, 8)
    eng = engine(VOCAB, table, max_seq_length=5, num_beams=2)
    rec = recorded(eng)
    reading = eng.predict_beam(picture())
    prefixes = [r[0].tolist() for r in rec.prefixes]
    # A + end (1.35) is kept unchanged while B C A grows past it
    assert reading == ("BCA", 285) or reading == ("BCA", 284)
    assert reading == beam_plain(eng, picture())
    # a beam that took the end token is never run again
    assert all(SEP not in prefix for prefix in prefixes)
    assert prefixes == [[BOS], [BOS], [BOS, A], [BOS, B], [BOS, B, C], [BOS, B, C, A]]


def test_all_beams_ending_at_once_end_the_search():
    eng = engine(VOCAB, distributions([0, 0, 0.6, 0.3, 0.1, 0]), max_seq_length=8, num_beams=2)
    rec = recorded(eng)
    text, score = eng.predict_beam(picture())
    assert text == "" and score in (59, 60)
    assert len(rec.prefixes) == 2  # one step of two beams
    assert (text, score) == beam_plain(eng, picture())


def test_one_position_reads_nothing():
    eng = engine(VOCAB, distributions([0, 0, 0, 1, 0, 0]), max_seq_length=1, num_beams=2)
    rec = recorded(eng)
    assert eng.predict_beam(picture()) == ("", 0)
    assert rec.prefixes == []


@pytest.mark.parametrize("key, value", [
    ("max_seq_length", 0), ("max_seq_length", -3), ("max_seq_length", 65), ("max_seq_length", 4.0),
    ("num_beams", 0), ("num_beams", -1), ("num_beams", V + 1), ("num_beams", "x"),
])
def test_limits_read_at_the_call(key, value):
    eng = engine(VOCAB, distributions([0, 0, 0, 1, 0, 0]), max_seq_length=4, num_beams=2)
    eng.cfg[key] = value
    with pytest.raises(Exception) as err:
        eng.predict_beam(picture())
    assert type(err.value) is Exception and str(err.value) == "PROCESSING_FAILED"


def test_a_fractional_beam_count_is_truncated():
    eng = engine(VOCAB, distributions([0, 0, 0, 1, 0, 0], [0, 0, 1, 0, 0, 0]), max_seq_length=4, num_beams=2)
    eng.cfg["num_beams"] = 1.9
    rec = recorded(eng)
    assert eng.predict_beam(picture())[0] == "A"
    assert len(rec.prefixes) == 2


def test_a_missing_picture():
    eng = engine(VOCAB, distributions([0, 0, 1, 0, 0, 0]), num_beams=2)
    with pytest.raises(Exception) as err:
        eng.predict_beam(None)
    assert type(err.value) is Exception and str(err.value) == "INVALID_INPUT_IMAGE"
    with pytest.raises(TypeError):
        eng.predict_beam(picture=picture())

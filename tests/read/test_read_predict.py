"""Reading: input forms, pre-processing, masked greedy decoding, confidence."""
import numpy as np
import pytest
from PIL import Image

from tests.read.support import (GENERATIONS, MEAN, STD, VOCAB, channel_scores, config, factory,  # noqa: F401
                                fake_ort, ref_decode, ref_preprocess, store)

N_CLASSES = len(VOCAB)
RED = np.zeros((6, 10, 3), np.uint8)
RED[..., 2] = 255  # BGR
BLUE = np.zeros((6, 10, 3), np.uint8)
BLUE[..., 0] = 255


def _scores(*steps, classes=N_CLASSES):
    """Score matrix from {class: score} dicts, one per step."""
    s = np.zeros((len(steps), classes), np.float32)
    for t, step in enumerate(steps):
        for k, v in step.items():
            s[t, k] = v
    return s


def _fake_reader(store, fake_ort, gen, scores, mappings=None, region="univ", **cfg):
    """A reader whose session returns `scores` (T x C, or N x T x C) for any batch."""
    store.files(cfg=config(national_mappings=mappings or {}, **cfg))
    r = factory(gen)(GENERATIONS[gen]["model"], region)
    sess = fake_ort.made[-1]
    scores = np.asarray(scores, np.float32)

    def output(batch):
        if scores.ndim == 2:
            return np.repeat(scores[None], len(batch), axis=0)
        return scores

    sess.output = output
    return r, sess


# ------------------------------------------------------------ input forms

def test_input_forms(store, fake_ort):
    r, sess = _fake_reader(store, fake_ort, "v16", _scores({4: 9}, {3: 30}))
    crop = np.zeros((5, 9, 3), np.uint8)
    assert r.predict(crop) == ("A", 99)
    assert r.predict([crop]) == [("A", 99)]
    assert r.predict(Image.new("RGB", (9, 5))) == ("A", 99)
    runs = len(sess.fed)
    assert r.predict([]) == []
    assert len(sess.fed) == runs  # nothing ran
    # crops of different sizes go through one run
    assert r.predict([crop, np.zeros((50, 3, 3), np.uint8), np.zeros((1, 1, 3), np.uint8)]) == [("A", 99)] * 3
    assert len(sess.fed) == runs + 1 and sess.fed[-1].shape == (3, 3, 16, 48)


class Crops(list):
    pass


@pytest.mark.parametrize("value, exc, text", [
    (Crops([RED]), TypeError, "Expected list, got Crops"),
    ([RED, Image.new("RGB", (4, 4))], TypeError, "Cannot convert Image to numpy.ndarray"),
    ([[[0, 0, 0]]], TypeError, "Cannot convert list to numpy.ndarray"),
    (([1, 2], [3]), ValueError, "Invalid input"),
    ((RED, RED), TypeError, None),               # one 4-D array, which Pillow refuses
    (np.zeros((6, 10), np.uint8), IndexError, None),   # grey: no channel axis to reverse
    (np.zeros((6, 10, 4), np.uint8), ValueError, None),  # four channels
    (np.zeros((6, 10, 1), np.uint8), TypeError, None),
    (np.zeros((6, 10, 3), np.float32), TypeError, None),
])
@pytest.mark.parametrize("gen", ["v16", "v15"])
def test_input_errors(store, fake_ort, gen, value, exc, text):
    r, sess = _fake_reader(store, fake_ort, gen, _scores({3: 30}))
    with pytest.raises(exc) as err:
        r.predict(value)
    if text:
        assert str(err.value) == text
    if exc is ValueError and text == "Invalid input":
        assert isinstance(err.value.__context__, ValueError)
    assert sess.fed == []


def test_keywords_refused(store, fake_ort):
    r, _ = _fake_reader(store, fake_ort, "v16", _scores({3: 30}))
    with pytest.raises(TypeError):
        r.predict(input=RED)
    with pytest.raises(TypeError):
        r.predict(RED, RED)


@pytest.mark.parametrize("attr, value, text", [
    ("input_name", 5, "Expected str, got int"),
    ("output_name", None, "Expected str, got NoneType"),
])
def test_session_names_checked(store, fake_ort, attr, value, text):
    r, sess = _fake_reader(store, fake_ort, "v16", _scores({3: 30}))
    setattr(sess, attr, value)
    with pytest.raises(TypeError) as err:
        r.predict(RED)
    assert str(err.value) == text


@pytest.mark.parametrize("result, text", [
    (lambda b: (np.zeros((len(b), 1, N_CLASSES), np.float32),), "Expected list, got tuple"),
    (lambda b: [[[0.0]]], "Cannot convert list to numpy.ndarray"),
])
def test_session_results_checked(store, fake_ort, monkeypatch, result, text):
    r, sess = _fake_reader(store, fake_ort, "v16", _scores({3: 30}))
    monkeypatch.setattr(sess, "run", lambda names, feed: result(feed["images"]))
    with pytest.raises(TypeError) as err:
        r.predict(RED)
    assert str(err.value) == text


@pytest.mark.parametrize("output", [
    np.array([[["a"] * N_CLASSES]]),  # a model's string output
    np.full((1, 1, N_CLASSES), "a", dtype=object),
])
def test_outputs_that_hold_no_numbers(store, fake_ort, monkeypatch, output):
    r, sess = _fake_reader(store, fake_ort, "v16", _scores({3: 30}))
    monkeypatch.setattr(sess, "run", lambda names, feed: [output])
    with pytest.raises(ValueError, match="^could not convert string to float: .*'a'"):
        r.predict(RED)


# ------------------------------------------------------------ pre-processing

def _crop_table():
    rng = np.random.default_rng(7)
    big = rng.integers(0, 256, (90, 260, 3), dtype=np.uint8)
    return {
        "one pixel": rng.integers(0, 256, (1, 1, 3), dtype=np.uint8),
        "tiny": rng.integers(0, 256, (5, 7, 3), dtype=np.uint8),
        "model size": rng.integers(0, 256, (16, 48, 3), dtype=np.uint8),
        "shrink": rng.integers(0, 256, (41, 121, 3), dtype=np.uint8),
        "wide": rng.integers(0, 256, (17, 300, 3), dtype=np.uint8),
        "tall": rng.integers(0, 256, (120, 30, 3), dtype=np.uint8),
        "strided view": big[3::2, 5::3],
        "channel view": big[10:50, 20:140, ::-1],
        "flipped rows": big[::-1, :100],
        "fortran": np.asfortranarray(big[:33, :77]),
        "gradient": np.broadcast_to(np.arange(64, dtype=np.uint8)[None, :, None] * 4, (20, 64, 3)),
        "empty": np.zeros((0, 12, 3), np.uint8),
        # around the point where Pillow turns to the vertical pass first
        "order boundary": rng.integers(0, 256, (36, 58, 3), dtype=np.uint8),
        "order boundary + 1": rng.integers(0, 256, (37, 58, 3), dtype=np.uint8),
        "tall and narrow": rng.integers(0, 256, (200, 20, 3), dtype=np.uint8),
        "plate": big[20:80, 10:250],
    }


CROPS = _crop_table()


@pytest.mark.parametrize("gen, over, mean, std", [
    ("v16", {}, None, None),
    ("v15", {}, MEAN, STD),
    ("v14", dict(mean=0.5, std=0.25), [0.5], [0.25]),
    ("v15", dict(input_size=[32, 96]), MEAN, STD),
])
def test_preprocessing_equals_pillow_numpy(store, fake_ort, gen, over, mean, std):
    r, sess = _fake_reader(store, fake_ort, gen, _scores({3: 30}), **over)
    h, w = over.get("input_size", [16, 48])
    crops = list(CROPS.values())
    before = [c.copy() for c in crops]
    r.predict(crops)
    got = sess.fed[-1]
    want = ref_preprocess(crops, h, w, mean, std)
    for i, name in enumerate(CROPS):
        assert got[i].tobytes() == want[i].tobytes(), name
    for c, b in zip(crops, before):
        assert np.array_equal(c, b)  # the caller's arrays are untouched


def test_mean_that_does_not_broadcast(store, fake_ort):
    r, sess = _fake_reader(store, fake_ort, "v15", _scores({3: 30}), mean=[0.5, 0.5])
    with pytest.raises(ValueError, match="broadcast"):
        r.predict(RED)
    assert sess.fed == []


@pytest.mark.parametrize("gen", ["v16", "v15", "v14"])
def test_channel_order_with_image_dependent_model(store, gen):
    # step 0: the red plane votes for A, the blue plane for B; step 1 ends
    weights = np.zeros((3, 2, N_CLASSES), np.float32)
    weights[0, 0, 4] = 40.0
    weights[2, 0, 5] = 40.0
    bias = _scores({}, {3: 30})
    store.files(model=channel_scores(weights, bias),
                cfg=config(mean=[0.0], std=[1.0]) if gen != "v16" else config())
    r = factory(gen)(GENERATIONS[gen]["model"], "univ")
    assert r.predict([RED, BLUE, RED]) == [("A", 100), ("B", 100), ("A", 100)]
    # a picture is taken with its bytes as they are: RGB red reads as blue
    assert r.predict(Image.fromarray(RED[..., ::-1].copy())) == ("B", 100)


# ------------------------------------------------------------ decoding

@pytest.mark.parametrize("scores, mappings, region, expected", [
    # skip ids still count in the confidence
    (_scores({1: 2}, {0: 2}, {2: 2}), {}, "univ", None),
    # the end id at the first step
    (_scores({3: 9}, {4: 30}), {}, "univ", ("", 99)),
    # no steps at all
    (np.zeros((0, N_CLASSES), np.float32), {}, "univ", ("", 100)),
    # ties: the lower id wins
    (_scores({6: 9, 5: 9}, {3: 30}), {}, "univ", ("B", 49)),
    # a class beyond the vocabulary adds its probability and no text
    (_scores({N_CLASSES + 1: 30}, {4: 30}, {3: 30}, classes=N_CLASSES + 2), {"korea": [N_CLASSES + 1, 4, 3]},
     "kr", ("A", 100)),
    # an empty id list lets the plain probabilities choose
    (_scores({9: 5}, {3: 30}), {"korea": []}, "kr", None),
    # allowed classes whose probabilities sum to zero: plain probabilities choose
    (_scores({9: 200}, {3: 30}), {"korea": [5, 6]}, "kr", ("FB", 50)),
    # one allowed character: every step is that character, certain
    (_scores({9: 5}, {3: 30}, {11: 3}), {"korea": [7]}, "kr", ("DDD", 100)),
    # truncation: 0.996 -> 99, 0.006 -> 0
    (_scores({3: 10.7}), {}, "univ", ("", 99)),
    (_scores({4: 0.5}, {4: 0.5}), {}, "univ", ("AA", 0)),
    # the mask ignores ids at or beyond the number of classes
    (_scores({5: 1}, {3: 30}), {"korea": [4, 5, 500]}, "kr", ("BA", 36)),
])
def test_decoding_cases(store, scores, mappings, region, expected):
    store.files(cfg=config(national_mappings=mappings), scores=scores)
    r = factory("v16")("fp32", region)
    ids = [int(i) for i in (mappings.get("korea") if region == "kr" else range(N_CLASSES))]
    ref = ref_decode(np.asarray(scores, np.float32), ids)
    assert r.predict(RED) == ref
    if expected is not None:
        assert ref == expected


@pytest.mark.parametrize("n, steps, classes, scale", [
    (8, 24, N_CLASSES, 4.0),
    (3, 30, 200, 6.0),      # pairwise sums past one block
    (2, 12, 5, 2.0),        # fewer classes than one block of 8
    (4, 40, 1000, 10.0),
])
@pytest.mark.parametrize("allowed", [None, [4, 5, 6, 7, 3], [8, 9, 10, 11, 12, 13, 14, 15, 16, 17]])
def test_decoding_equals_numpy(store, fake_ort, n, steps, classes, scale, allowed):
    rng = np.random.default_rng(classes * steps + n)
    scores = (rng.standard_normal((n, steps, classes)) * scale).astype(np.float32)
    scores[:, :, 3] -= 1.5  # let readings run a while
    vocab = [f"<{i}>" for i in range(classes)]
    mappings = {"korea": allowed} if allowed else {}
    r, _ = _fake_reader(store, fake_ort, "v15", scores, mappings, "kor" if allowed else "univ", vocab=vocab)
    got = r.predict([RED] * n)
    ids = allowed if allowed else range(classes)
    assert got == [ref_decode(scores[i], ids, vocab) for i in range(n)]


def test_rows_beyond_the_crops_are_ignored_and_missing_rows_fail(store, fake_ort):
    scores = np.zeros((3, 1, N_CLASSES), np.float32)
    scores[:, 0, 3] = 30
    scores[0, 0, 3] = 0
    scores[0, 0, 4] = 30
    r, sess = _fake_reader(store, fake_ort, "v16", scores)
    assert r.predict([RED, RED]) == [("A", 100), ("", 100)]
    with pytest.raises(IndexError):
        r.predict([RED] * 4)


def test_vocabulary_entries_are_joined_whole(store, fake_ort):
    vocab = ["", "", "", "", "서울", "12", "가"]
    r, _ = _fake_reader(store, fake_ort, "v16", _scores({4: 30}, {5: 30}, {6: 30}, {3: 30}, classes=7),
                        vocab=vocab)
    assert r.predict(RED) == ("서울12가", 100)

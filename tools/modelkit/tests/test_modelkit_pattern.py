"""What the published readers do last with their text frames, fed to that part of each file
directly: O and 0, I and 1 decided by the plate's pattern, and a reading's confidence that of its
characters (a reading of none is not sure)."""

import json
import os
import sys

import numpy as np
import onnx
import onnx.utils
import onnxruntime as ort
import pytest

KIT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, KIT)
ROOT = os.path.dirname(os.path.dirname(KIT))
MODELS = os.path.join(ROOT, "models")
FILES = ["v16/orvane_anpr_r_v16_fp32.dat", "v16/orvane_anpr_r_v16_int8.dat", "v15/orvane_anpr_r_v15_pico_fp32.dat"]
VOCAB = json.load(open(os.path.join(MODELS, "v16/orvane_anpr_r_v16_fp32_config.dat"), encoding="utf-8"))["vocab"]
PARTNER = {"O": "0", "0": "O", "I": "1", "1": "I"}


def decision(path, tmp_path):
    """A session of the file's last part alone (the pattern decision on): frames in, frames out."""
    model = onnx.shape_inference.infer_shapes(onnx.load(os.path.join(MODELS, path)))
    frames = next(n.input[0] for n in model.graph.node
                  if n.op_type == "Gather" and n.input[1].endswith("pattern.perm"))
    part = onnx.utils.Extractor(model).extract_model([frames], ["output"])
    out = str(tmp_path / "decision.onnx")
    onnx.save(part, out)
    return ort.InferenceSession(out, providers=["CPUExecutionProvider"])


def frames_of(text, partner_logit, blank=12.0):
    """Text frames as the readers give them: a character every fourth frame, blanks between (the
    blank at `blank` against 0 for every other class); a character's partner (O for 0 and so on) at
    partner_logit against the character's 12."""
    f = np.zeros((80, len(VOCAB)), np.float32)
    f[:, 0] = blank
    for j, c in enumerate(text):
        row = f[2 + 4 * j]
        row[0] = 0.0
        row[VOCAB.index(c)] = 12.0
        if c in PARTNER:
            row[VOCAB.index(PARTNER[c])] = partner_logit
    return f


def greedy(frames):
    """The system's decoding under univ: the best class of each frame, 3 stops, 0-2 are skipped;
    the confidence is the product of each frame's best probability."""
    out, conf = [], 1.0
    for row in frames.astype(np.float64):
        p = np.exp(row - row.max())
        p /= p.sum()
        k = int(p.argmax())
        conf *= p[k]
        if k == 3:
            break
        if k > 3:
            out.append(VOCAB[k])
    return "".join(out), conf


CASES = [  # read, partner's logit, text after the decision
    ("BDI2PYZ", 9.0, "BD12PYZ"),  # a British registration: two letters, two digits, three letters
    ("PBEM157O", 9.0, "PBEM1570"),
    ("D0A966", 9.0, "DOA966"),
    ("TY01EEX", 9.0, "TY01EEX"),  # already a pattern: stays
    ("0ADY521", 9.0, "0ADY521"),
    ("BDI2PYZ", 4.0, "BDI2PYZ"),  # the reader is sure of its I: stays
    ("Y981830", 9.0, "Y981830"),  # no pattern fits without more changes between letters and digits
    ("12가3456", 9.0, "12가3456"),  # another script
]


@pytest.mark.parametrize("path", FILES)
def test_doubtful_shared_glyphs_follow_the_pattern(path, tmp_path):
    sess = decision(path, tmp_path)
    feed = np.stack([frames_of(t, p) for t, p, _ in CASES])
    out = sess.run(None, {sess.get_inputs()[0].name: feed})[0]
    assert [greedy(o)[0] for o in out] == [want for _, _, want in CASES]
    for (text, _, want), o, f in zip(CASES, out, feed):
        if text == want:  # a text that stays keeps its characters' frames
            rows = [2 + 4 * j for j in range(len(text))]
            np.testing.assert_array_equal(o[rows], f[rows])


@pytest.mark.parametrize("path", FILES)
def test_a_readings_confidence_is_that_of_its_characters(path, tmp_path):
    # blanks the reader is unsure of (0.4 each against the other classes together) between sure
    # characters: the product over every frame would be near nothing
    sess = decision(path, tmp_path)
    unsure = np.log(0.4 / 0.6 * (len(VOCAB) - 1))
    feed = np.stack([frames_of("AB123CD", 0.0, blank=unsure)])
    [text] = sess.run(None, {sess.get_inputs()[0].name: feed})[0]
    char = np.exp(12.0) / (np.exp(12.0) + len(VOCAB) - 1)
    read, conf = greedy(text)
    assert read == "AB123CD" and conf == pytest.approx(char ** 7, rel=1e-3)


@pytest.mark.parametrize("path", FILES)
@pytest.mark.parametrize("blank", [30.0, np.log(0.4 / 0.6 * (len(VOCAB) - 1))], ids=["sure", "unsure"])
def test_a_reading_of_no_character_is_not_sure(path, blank, tmp_path):
    # a box with no text in it (a badge, a plate seen edge-on): however sure its blanks are, reading
    # nothing is no plate's reading; the first frame keeps its blank at twice each other's odds
    sess = decision(path, tmp_path)
    feed = np.stack([frames_of("", 0.0, blank=blank)])
    [empty] = sess.run(None, {sess.get_inputs()[0].name: feed})[0]
    np.testing.assert_array_equal(empty[1:], feed[0][1:])
    first = 2.0 / (len(VOCAB) + 1)
    rest = greedy(feed[0][1:])[1]
    assert greedy(empty) == ("", pytest.approx(first * rest, rel=1e-3, abs=0))


def test_the_files_hold_the_kits_patterns():
    synth = pytest.importorskip("synth")
    g = onnx.load(os.path.join(MODELS, FILES[0])).graph
    tab = next(onnx.numpy_helper.to_array(i) for i in g.initializer if i.name.endswith("pattern.shapes"))
    shapes = ["".join({1: "L", 2: "D"}[int(v)] for v in row if v) for row in tab]
    assert shapes == synth.pattern_shapes()

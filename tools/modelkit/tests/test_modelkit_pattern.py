"""The published readers decide O and 0, I and 1 by the plate's pattern: the last part of each
file, fed text frames directly."""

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
    """A session of the file's pattern decision alone: frames in, frames out."""
    model = onnx.shape_inference.infer_shapes(onnx.load(os.path.join(MODELS, path)))
    frames = next(n.input[0] for n in model.graph.node if n.op_type == "Gather" and n.input[1] == "pattern.perm")
    part = onnx.utils.Extractor(model).extract_model([frames], ["output"])
    out = str(tmp_path / "decision.onnx")
    onnx.save(part, out)
    return ort.InferenceSession(out, providers=["CPUExecutionProvider"])


def frames_of(text, partner_logit):
    """Text frames as the readers give them: a character every fourth frame, blanks between; a
    character's partner (O for 0 and so on) at partner_logit against the character's 12."""
    f = np.zeros((80, len(VOCAB)), np.float32)
    f[:, 0] = 12.0
    for j, c in enumerate(text):
        row = f[2 + 4 * j]
        row[0] = 0.0
        row[VOCAB.index(c)] = 12.0
        if c in PARTNER:
            row[VOCAB.index(PARTNER[c])] = partner_logit
    return f


def greedy(frames):
    """The system's decoding under univ: the best class of each frame, 3 stops, 0-2 are skipped."""
    out = []
    for k in frames.argmax(-1):
        if k == 3:
            break
        if k > 3:
            out.append(VOCAB[k])
    return "".join(out)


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
    assert [greedy(o) for o in out] == [want for _, _, want in CASES]
    changed = [t != want for t, _, want in CASES]
    for o, f, c in zip(out, feed, changed):
        if not c:  # frames of a text that stays are passed on as they came
            np.testing.assert_array_equal(o, f)


def test_the_files_hold_the_kits_patterns():
    synth = pytest.importorskip("synth")
    g = onnx.load(os.path.join(MODELS, FILES[0])).graph
    tab = next(onnx.numpy_helper.to_array(i) for i in g.initializer if i.name == "pattern.shapes")
    shapes = ["".join({1: "L", 2: "D"}[int(v)] for v in row if v) for row in tab]
    assert shapes == synth.pattern_shapes()

"""Scripted encoder/decoder graphs, model packages and the plain NumPy form of the
transformer reader's decoding loops (the reference the native loops must match)."""
import json

import numpy as np
from onnx import TensorProto, helper, numpy_helper
from PIL import Image

from tests.ocr_input.support import reference
from tests.support import onnx_models

SPECIAL = ["<PAD>", "<BOS>", "<SEP>"]
PAD, BOS, SEP = 0, 1, 2

# A small pre-processor: stretch to 6 x 4, normalise, rescale.
PREP = {"crop_size": {"height": 4, "width": 6}, "do_center_crop": False, "do_normalize": True,
        "do_rescale": True, "do_resize": True, "image_mean": [0.5, 0.5, 0.5], "image_std": [0.5, 0.5, 0.5],
        "resample": 2, "rescale_factor": 1 / 255, "size": {"height": 4, "width": 6}}


def yaml_text(mapping):
    """YAML through JSON syntax (a JSON document is a YAML document)."""
    return json.dumps(mapping, ensure_ascii=False).encode("utf-8")


def config_bytes(vocab, max_seq_length=8, num_beams=None, **extra):
    cfg = {"VoCab": list(vocab), "max_seq_length": max_seq_length}
    if num_beams is not None:
        cfg["num_beams"] = num_beams
    cfg.update(extra)
    return yaml_text(cfg)


def prep_bytes(**changes):
    return yaml_text(dict(PREP, **changes))


def encoder_bytes(frames=3, width=2, scale=0.0):
    """[1, 3, H, W] -> [1, frames, width]: the hidden states, `scale` times the pixel mean."""
    nodes = [
        helper.make_node("ReduceMean", ["pixel_values"], ["m"], axes=[1, 2, 3], keepdims=1),
        helper.make_node("Mul", ["m", "scale"], ["s"]),
        helper.make_node("Reshape", ["s", "column"], ["c"]),
        helper.make_node("Expand", ["c", "shape"], ["last_hidden_state"]),
    ]
    graph = helper.make_graph(
        nodes, "scripted_encoder",
        [helper.make_tensor_value_info("pixel_values", TensorProto.FLOAT, ["N", 3, "H", "W"])],
        [helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT, ["N", frames, width])],
        initializer=[numpy_helper.from_array(np.float32(scale).reshape(1, 1, 1, 1), "scale"),
                     numpy_helper.from_array(np.array([-1, 1, 1], np.int64), "column"),
                     numpy_helper.from_array(np.array([1, frames, width], np.int64), "shape")])
    return onnx_models.model_bytes(graph)


def scripted_decoder(table):
    """A decoder whose next-token logits are table[step, last token] for an input_ids prefix
    of step + 1 tokens (table: [steps, vocabulary, vocabulary] float32). The output is
    [1, 1, V]; its [0, -1] is the row the decoding reads."""
    table = np.asarray(table, np.float32)
    steps, v_last, v = table.shape
    nodes = [
        helper.make_node("Shape", ["input_ids"], ["shape"]),
        helper.make_node("Gather", ["shape", "one"], ["m"], axis=0),
        helper.make_node("Sub", ["m", "one"], ["step"]),
        helper.make_node("Gather", ["input_ids", "step"], ["last"], axis=1),
        helper.make_node("Mul", ["step", "v_last"], ["base"]),
        helper.make_node("Add", ["base", "last"], ["row"]),
        helper.make_node("Gather", ["table", "row"], ["rows"], axis=0),
        helper.make_node("Reshape", ["rows", "out_shape"], ["r"]),
        helper.make_node("ReduceMean", ["encoder_hidden_states"], ["h"], keepdims=0),
        helper.make_node("Mul", ["h", "zero"], ["z"]),
        helper.make_node("Add", ["r", "z"], ["logits"]),
    ]
    graph = helper.make_graph(
        nodes, "scripted_decoder",
        [helper.make_tensor_value_info("input_ids", TensorProto.INT64, [1, "m"]),
         helper.make_tensor_value_info("encoder_hidden_states", TensorProto.FLOAT, [1, "T", "D"])],
        [helper.make_tensor_value_info("logits", TensorProto.FLOAT, [1, 1, v])],
        initializer=[numpy_helper.from_array(table.reshape(steps * v_last, v), "table"),
                     numpy_helper.from_array(np.array(1, np.int64), "one"),
                     numpy_helper.from_array(np.array(v_last, np.int64), "v_last"),
                     numpy_helper.from_array(np.array([1, 1, v], np.int64), "out_shape"),
                     numpy_helper.from_array(np.array(0.0, np.float32), "zero")])
    return onnx_models.model_bytes(graph)


def per_step(rows, vocab_size):
    """A table whose logits depend on the step only: rows[s] for every last token."""
    rows = np.asarray(rows, np.float32)
    return np.repeat(rows[:, None, :], vocab_size, axis=1)


def logits_for(probabilities):
    """Logits whose softmax is (nearly) the given distribution; 0 becomes a very low logit."""
    p = np.asarray(probabilities, np.float64)
    return np.where(p > 0, np.log(np.maximum(p, 1e-300)), -60.0).astype(np.float32)


def engine(vocab, table, max_seq_length=8, num_beams=None, **kwargs):
    from orvane_anpr.orvane_anpr_r import ov_anpr_r
    return ov_anpr_r(config_bytes(vocab, max_seq_length, num_beams), prep_bytes(), encoder_bytes(),
                     scripted_decoder(table), **kwargs)


def picture(seed=0, size=(9, 5)):
    rng = np.random.default_rng(seed)
    return Image.fromarray(rng.integers(0, 256, (size[1], size[0], 3), dtype=np.uint8))


class Recorder:
    """Stands in for a session: runs the real one and keeps each feed's input_ids."""

    def __init__(self, session):
        self.session = session
        self.prefixes = []

    def run(self, names, feed):
        self.prefixes.append(np.array(feed["input_ids"]) if "input_ids" in feed else None)
        return self.session.run(names, feed)


# --------------------------------------------------------------- plain NumPy loops

def softmax(x):
    e = np.exp(x - np.max(x))
    return e / e.sum()


def encode_plain(eng, picture):
    pixels = reference(picture.convert("RGB"), eng.feature_extractor2.cfg)
    return eng.encoder_session.run(None, {"pixel_values": pixels[np.newaxis]})[0]


def greedy_plain(eng, picture, hidden=None):
    """Greedy decoding with NumPy around the engine's sessions."""
    hidden = encode_plain(eng, picture) if hidden is None else hidden
    tok = eng.custom_tokenizer
    ids = np.array([[int(tok.bos_token_id)]], np.int64)
    confidence = np.float32(1.0)
    out = []
    for _ in range(eng.cfg["max_seq_length"]):
        logits = eng.decoder_session.run(None, {"input_ids": ids, "encoder_hidden_states": hidden})[0]
        p = softmax(logits[0, -1])
        k = int(np.argmax(p))
        confidence = np.float32(confidence * p[k])
        out.append(k)
        if k == tok.eos_token_id:
            break
        ids = np.concatenate([ids, np.array([[k]], np.int64)], axis=1)
    return tok.decode(out), int(float(confidence) * 100.0)


def beam_plain(eng, picture, hidden=None):
    """Beam decoding with NumPy around the engine's sessions: scores are float32 sums of
    probabilities; a beam that takes the end token keeps its tokens and score."""
    hidden = encode_plain(eng, picture) if hidden is None else hidden
    tok = eng.custom_tokenizer
    k = int(eng.cfg["num_beams"])
    beams = [([int(tok.bos_token_id)], np.float32(0.0), False)] * k
    for _ in range(1, eng.cfg["max_seq_length"]):
        if all(done for _, _, done in beams):
            break
        cands = []  # (score, source, rank within source, tokens, done)
        for b, (tokens, score, done) in enumerate(beams):
            if done:
                cands.append((score, b, 0, tokens, True))
                continue
            logits = eng.decoder_session.run(
                None, {"input_ids": np.array([tokens], np.int64), "encoder_hidden_states": hidden})[0]
            p = softmax(logits[0, -1])
            best = np.argsort(-p, kind="stable")[:k]  # highest first, equal ones by id
            for rank, t in enumerate(best.tolist()):
                cands.append((np.float32(score + p[t]), b, rank, tokens + [t], t == tok.eos_token_id))
        chosen = sorted(cands, key=lambda c: (-c[0], c[1], c[2]))[:k]  # best first
        # placed in ascending order of score, equal scores keeping the better first
        beams = [(c[3], c[0], c[4]) for c in sorted(chosen, key=lambda c: c[0])]
    top = max(range(k), key=lambda i: (beams[i][1], -i))
    return tok.decode(np.array(beams[top][0], np.int64)), int(np.float32(beams[top][1] * np.float32(100.0)))

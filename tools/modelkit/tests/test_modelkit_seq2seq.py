"""The published transformer readers: 22 names with four files each, their YAML and contracts."""

import os
import re

import numpy as np
import onnxruntime as ort
import pytest
import yaml

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
MODELS = os.path.join(ROOT, "models")
NAMES = ["eu", "kr", "euplus", "univ", "v11_eu", "v11_kr", "v11_euplus", "v11_univ", "v11_cn", "v11_jp",
         "v13_univ", "v13_euplus", "v13_eu", "v13_kr", "v13_cn", "test", "test_eu", "test_kr", "test_euplus",
         "test_univ", "test_cn", "test_jp"]
KINDS = ["configure", "decoder_model", "encoder_model", "preprocessor_config"]
PREP_KEYS = {"crop_size", "do_center_crop", "do_normalize", "do_rescale", "do_resize", "image_mean",
             "image_std", "resample", "rescale_factor", "size"}

pytestmark = pytest.mark.skipif(not os.path.exists(os.path.join(MODELS, "orvane_anpr_r_univ_configure.dat")),
                                reason="the transformer readers are not published")


def path(name, kind):
    return os.path.join(MODELS, "orvane_anpr_r_%s_%s.dat" % (name, kind))


@pytest.mark.parametrize("name", NAMES)
def test_four_files_inside_the_folder(name):
    for kind in KINDS:
        p = path(name, kind)
        assert os.path.isfile(p), p
        if os.path.islink(p):
            assert not os.path.isabs(os.readlink(p))
            assert os.path.realpath(p).startswith(os.path.realpath(MODELS) + os.sep)


@pytest.mark.parametrize("name", NAMES)
def test_configuration_keys_and_quoted_vocabulary(name):
    text = open(path(name, "configure"), encoding="utf-8").read()
    cfg = yaml.safe_load(text)
    assert set(cfg) == {"VoCab", "max_seq_length", "num_beams"}
    vocab = cfg["VoCab"]
    assert vocab[:3] == ["<PAD>", "<BOS>", "<SEP>"] and len(set(vocab)) == len(vocab)
    assert all(type(t) is str and len(t) == 1 for t in vocab[3:])
    items = re.findall(r"^  - (.*)$", text, re.M)
    assert len(items) == len(vocab) and all(i.startswith('"') and i.endswith('"') for i in items)
    assert type(cfg["max_seq_length"]) is int and 12 <= cfg["max_seq_length"] <= 64
    assert type(cfg["num_beams"]) is int and 1 <= cfg["num_beams"] <= len(vocab)


def test_region_vocabularies():
    def vocab(name):
        return set(yaml.safe_load(open(path(name, "configure"), encoding="utf-8"))["VoCab"][3:])

    digits = set("0123456789")
    assert vocab("eu") == digits | set("ABCDEFGHIJKLMNOPQRSTUVWXYZ") == vocab("v13_euplus")
    assert digits < vocab("kr") and all("\uac00" <= c <= "\ud7a3" for c in vocab("kr") - digits)
    assert "京" in vocab("v11_cn") and "A" in vocab("v11_cn") and "練" in vocab("v11_jp")
    assert vocab("univ") >= vocab("kr") | vocab("v11_cn") | vocab("v11_jp") and vocab("test") == vocab("univ")


@pytest.mark.parametrize("name", NAMES)
def test_pre_processor_normalises_then_rescales_to_the_encoders_input(name):
    cfg = yaml.safe_load(open(path(name, "preprocessor_config"), encoding="utf-8"))
    assert set(cfg) == PREP_KEYS
    assert cfg["size"] == {"height": 64, "width": 160} and cfg["resample"] == 2
    assert cfg["do_resize"] is True and cfg["do_normalize"] is True and cfg["do_rescale"] is True
    # ((x - 0.5) / 0.5) / 255: the encoder graph maps (2x - 1) / 255 back to x / 255
    assert cfg["image_mean"] == [0.5] * 3 and cfg["image_std"] == [0.5] * 3
    assert cfg["rescale_factor"] == pytest.approx(1 / 255)


def test_encoder_and_decoder_contracts():
    enc = ort.InferenceSession(path("univ", "encoder_model"), providers=["CPUExecutionProvider"])
    assert [i.name for i in enc.get_inputs()] == ["pixel_values"]
    assert enc.get_inputs()[0].shape[1:] == [3, 64, 160]
    hidden = enc.run(None, {"pixel_values": np.zeros((1, 3, 64, 160), np.float32)})[0]
    assert hidden.dtype == np.float32 and hidden.ndim == 3 and hidden.shape[:2] == (1, 80)
    for name in ("univ", "eu", "kr", "v11_cn", "v11_jp"):
        dec = ort.InferenceSession(path(name, "decoder_model"), providers=["CPUExecutionProvider"])
        assert [i.name for i in dec.get_inputs()] == ["input_ids", "encoder_hidden_states"]
        assert isinstance(dec.get_inputs()[0].shape[1], str)  # the sequence axis is dynamic
        size = len(yaml.safe_load(open(path(name, "configure"), encoding="utf-8"))["VoCab"])
        for m in (1, 5):
            logits = dec.run(None, {"input_ids": np.ones((1, m), np.int64), "encoder_hidden_states": hidden})[0]
            assert logits.shape == (1, m, size) and logits.dtype == np.float32

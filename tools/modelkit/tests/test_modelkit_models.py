"""The published model set: every remote name exists, loads and keeps its contract."""

import functools
import json
import os
import sys

import numpy as np
import onnx
import onnxruntime as ort
import pytest
from PIL import Image

KIT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, KIT)
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
MODELS = os.path.join(ROOT, "models")

SIZES = ["pico", "micro", "small", "medium", "large"]
DET_V14 = ["orvane_anpr_d_v14_%s_%s_%s.dat" % (s, r, p)
           for s in SIZES for r in ("320p", "640p") for p in ("fp32", "fp16")]
DET_V16 = ["v16/orvane_anpr_d_v16_%s.dat" % n for n in ("320p_fp32", "640p_fp32")]
EARLIER = {"v10": ["nano", "small", "middle", "large", "xlarge"],
           "v11": ["nano", "small", "middle", "large"],
           "v13": ["nano", "small", "middle", "large"]}
DET_EARLIER = ["orvane_anpr_d_%s_%s.dat" % (g, s) for g, sizes in EARLIER.items() for s in sizes]
OCR = ([("orvane_anpr_r_v14_%s_fp32" % s, "v14") for s in SIZES]
       + [("v15/orvane_anpr_r_v15_%s_%s" % (s, p), "v15") for s in SIZES for p in ("fp32", "int8")]
       + [("v16/orvane_anpr_r_v16_%s" % p, "v16") for p in ("fp32", "int8")])
OCR_FILES = [n + ".dat" for n, _ in OCR] + [n + "_config.dat" for n, _ in OCR]
CONFIG_KEYS = {"vocab", "national_mappings", "mean", "std", "input_size", "max_seq_length"}
REGIONS = {"v14": ["euplus", "na", "kor", "china", "japan"],
           "v15": ["euplus", "na", "kor", "china", "japan"],
           "v16": ["euplus", "na", "korea", "china", "japan", "eude", "northamericaus", "ukuk"]}


def test_name_tables_are_complete():
    assert len(DET_V14) == 20 and len(DET_V16) == 2 and len(OCR) == 17 and len(DET_EARLIER) == 13


@pytest.mark.parametrize("name", DET_V14 + DET_V16 + DET_EARLIER + OCR_FILES)
def test_every_remote_name_is_present_inside_the_folder(name):
    path = os.path.join(MODELS, name)
    assert os.path.isfile(path), name
    if os.path.islink(path):
        target = os.readlink(path)
        assert not os.path.isabs(target), target
        real = os.path.realpath(path)
        assert real.startswith(os.path.realpath(MODELS) + os.sep)
        assert not os.path.islink(real)
    assert os.path.getsize(path) > 0


@functools.lru_cache(maxsize=None)
def _session(real):
    return ort.InferenceSession(real, providers=["CPUExecutionProvider"])


@functools.lru_cache(maxsize=None)
def _graph(real):
    return onnx.load(real)


def _detector_rows(name):
    size = 320 if "_320p_" in name else 640
    sess = _session(os.path.realpath(os.path.join(MODELS, name)))
    inp = sess.get_inputs()[0]
    assert inp.type == "tensor(float)" and list(inp.shape) == [1, 3, size, size]
    assert sess.get_outputs()[0].type == "tensor(float)"
    x = np.random.default_rng(1).random((1, 3, size, size), dtype=np.float32)
    return sess.run(None, {inp.name: x})[0]


@pytest.mark.parametrize("name", DET_V14 + DET_V16)
def test_detector_takes_the_square_input_and_gives_fraction_rows(name):
    out = _detector_rows(name)
    assert out.dtype == np.float32 and out.ndim == 3 and out.shape[0] == 1 and out.shape[2] == 5
    assert out.shape[1] >= 1
    assert np.all((out[..., 4] >= 0) & (out[..., 4] <= 1))
    assert np.all(out[..., 2:4] > 0)


@pytest.mark.parametrize("name", [n for n in DET_V14 if n.endswith("_fp16.dat")])
def test_fp16_detector_stores_half_weights(name):
    g = _graph(os.path.realpath(os.path.join(MODELS, name))).graph
    kinds = {i.data_type for i in g.initializer}
    assert onnx.TensorProto.FLOAT16 in kinds and onnx.TensorProto.FLOAT not in kinds
    fp32 = os.path.join(MODELS, name.replace("_fp16", "_fp32"))
    assert os.path.getsize(os.path.join(MODELS, name)) < 0.6 * os.path.getsize(fp32)


def _weight_count(name):
    return sum(int(np.prod(i.dims)) for i in _graph(os.path.realpath(os.path.join(MODELS, name))).graph.initializer
               if i.name.startswith("net."))


@pytest.mark.parametrize("pattern", ["orvane_anpr_d_v14_%%s_%s_%s.dat" % (r, p)
                                     for r in ("320p", "640p") for p in ("fp32", "fp16")]
                         + ["v15/orvane_anpr_r_v15_%%s_%s.dat" % p for p in ("fp32", "int8")]
                         + ["orvane_anpr_r_v14_%s_fp32.dat"])
def test_larger_sizes_are_never_worse_than_smaller_ones(pattern):
    # pico, micro and small share one network; medium and large share it too or a larger one (a
    # reader's large may read with more looks in a file of its own)
    files = [os.path.realpath(os.path.join(MODELS, pattern % s)) for s in SIZES]
    assert len(set(files[:3])) == 1
    if "_d_" in pattern:
        assert len(set(files[3:])) == 1
    if "int8" not in pattern:  # quantised weights are named otherwise
        counts = [_weight_count(pattern % s) for s in ("pico", "medium", "large")]
        assert counts == sorted(counts)
    if pattern.startswith("orvane_anpr_r_v14"):  # the v15 fp32 file of the same size
        assert files == [os.path.realpath(os.path.join(MODELS, "v15/orvane_anpr_r_v15_%s_fp32.dat" % s))
                         for s in SIZES]


def _v14_twin(res):
    """The v14 size whose fp32 file holds the same network as the v16 file of res."""
    want = _weight_count("v16/orvane_anpr_d_v16_%s_fp32.dat" % res)
    for s in ("pico", "large"):
        if _weight_count("orvane_anpr_d_v14_%s_%s_fp32.dat" % (s, res)) == want:
            return s
    raise AssertionError("no v14 size holds the v16 network")


@pytest.mark.parametrize("name", DET_EARLIER)
def test_earlier_detector_gives_its_layout_in_input_pixels(name):
    sess = _session(os.path.realpath(os.path.join(MODELS, name)))
    inp = sess.get_inputs()[0]
    assert inp.type == "tensor(float)" and list(inp.shape) == [1, 3, 640, 640]
    assert sess.get_outputs()[0].type == "tensor(float)"
    x = np.random.default_rng(1).random((1, 3, 640, 640), dtype=np.float32)
    out = sess.run(None, {inp.name: x})[0]
    if "_v13_" in name:  # 5 attribute rows cx, cy, w, h, score by one column per grid cell
        assert out.shape == (1, 5, 6400)
        rows = out[0].T
        assert np.all(rows[:, 2:4] > 0)
        boxes = np.stack([rows[:, 0] - rows[:, 2] / 2, rows[:, 1] - rows[:, 3] / 2,
                          rows[:, 0] + rows[:, 2] / 2, rows[:, 1] + rows[:, 3] / 2], 1)
    else:  # rows x1, y1, x2, y2, score, class 0, best first
        assert out.shape == (1, 300, 6)
        rows = out[0]
        boxes = rows[:, :4]
        assert np.all(rows[:, 5] == 0) and np.all(np.diff(rows[:, 4]) <= 0)
        assert np.all(boxes[:, 2:] > boxes[:, :2])
    assert np.all((rows[:, 4] >= 0) & (rows[:, 4] <= 1))
    centres = (boxes[:, :2] + boxes[:, 2:]) / 2
    assert np.all((centres >= 0) & (centres <= 640)) and centres.max() > 100  # pixels, not fractions


@pytest.mark.parametrize("gen", sorted(EARLIER))
def test_earlier_sizes_of_a_generation_share_one_file(gen):
    reals = {os.path.realpath(os.path.join(MODELS, "orvane_anpr_d_%s_%s.dat" % (gen, s))) for s in EARLIER[gen]}
    assert len(reals) == 1


def test_earlier_detector_finds_the_plates_the_v16_detector_finds():
    # the same network: on a scene, its boxes in pixels are v16 boxes in fractions times 640 (the
    # v16 640p file also reads the input halved, so it may have more)
    synth = pytest.importorskip("synth")
    if not synth.available_fonts("latin", "train"):
        pytest.skip("no Latin font")
    scene = synth.make_scene(31, size=(1280, 720), n_plates=3, scripts=["latin"])
    x = (np.asarray(scene.image.resize((640, 640), Image.BILINEAR)).astype(np.float32) / 255)
    x = x.transpose(2, 0, 1)[None].copy()
    s16 = _session(os.path.realpath(os.path.join(MODELS, "v16/orvane_anpr_d_v16_640p_fp32.dat")))
    s13 = _session(os.path.realpath(os.path.join(MODELS, "orvane_anpr_d_v13_small.dat")))
    s10 = _session(os.path.realpath(os.path.join(MODELS, "orvane_anpr_d_v10_small.dat")))
    o16 = s16.run(None, {"images": x})[0][0]
    o13 = s13.run(None, {"images": x})[0][0].T
    o10 = s10.run(None, {"images": x})[0][0]
    strong = o13[o13[:, 4] >= 0.7]
    assert len(strong) >= 1
    for r13 in strong:
        row = o16[int(np.argmin(np.abs(o16[:, :4] - r13[:4] / 640).max(1)))]
        np.testing.assert_allclose(r13[:4] / 640, row[:4], atol=1e-4)
        assert row[4] >= 0.25 - 1e-4  # the earlier default threshold reads as the v16 one
        corners = np.concatenate([row[:2] - row[2:4] / 2, row[:2] + row[2:4] / 2]) * 640
        k = int(np.argmin(np.abs(o10[:, :4] - corners).max(1)))
        np.testing.assert_allclose(o10[k, :4], corners, atol=0.05)
        assert abs(o10[k, 4] - r13[4]) < 1e-5


def test_v16_detector_finds_plates_that_fill_much_of_the_photo():
    # close-ups (the plate 45-75% of the photo's width) are found through the halved input
    synth = pytest.importorskip("synth")
    if not synth.available_fonts("latin", "train"):
        pytest.skip("no Latin font")
    import evaluate
    det = evaluate.Detector(os.path.realpath(os.path.join(MODELS, "v16/orvane_anpr_d_v16_640p_fp32.dat")), 640, "v16")
    missed = []
    for seed in range(24):
        rng = np.random.default_rng(seed)
        plate = synth.render_plate(synth._pick(rng, synth.WORLD_STYLES), rng, "train").image
        img = synth.background(rng, 1024, 768)
        pw = int(1024 * rng.uniform(0.45, 0.75))
        ph = int(pw * plate.height / plate.width)
        x0, y0 = (1024 - pw) // 2, (768 - ph) // 2
        plate = plate.resize((pw, ph))
        img.paste(plate, (x0, y0), plate)
        boxes = det(synth.to_bgr_array(img))
        if not any(evaluate.iou(b["bbox"], [x0, y0, x0 + pw, y0 + ph]) >= 0.5 for b in boxes):
            missed.append(seed)
    assert missed == []


def _config(name):
    with open(os.path.join(MODELS, name + "_config.dat"), encoding="utf-8") as f:
        return json.load(f)


@pytest.mark.parametrize("name,gen", OCR)
def test_reader_config_has_exactly_the_keys_read_and_covers_the_regions(name, gen):
    cfg = _config(name)
    assert set(cfg) == CONFIG_KEYS
    vocab = cfg["vocab"]
    assert isinstance(vocab, list) and all(isinstance(v, str) for v in vocab)
    assert len(cfg["mean"]) == 3 and len(cfg["std"]) == 3
    assert isinstance(cfg["max_seq_length"], int)
    h, w = cfg["input_size"]
    assert isinstance(h, int) and isinstance(w, int)
    maps = cfg["national_mappings"]
    for region in REGIONS[gen]:
        ids = maps[region]
        assert 3 in ids, region  # the end id, so decoding can stop under the region
        assert all(isinstance(i, int) and 0 <= i < len(vocab) for i in ids)
    digits = {vocab.index(d) for d in "0123456789"}
    latin = {vocab.index(c) for c in "ABCDEFGHIJKLMNOPQRSTUVWXYZ"}
    assert digits | latin <= set(maps["euplus"]) and digits | latin <= set(maps["na"])
    korea = maps["korea" if gen == "v16" else "kor"]
    assert vocab.index("가") in korea and not latin & set(korea)
    assert vocab.index("京") in maps["china"]
    assert vocab.index("さ") in maps["japan"] and vocab.index("品") in maps["japan"]


@pytest.mark.parametrize("name,gen", OCR)
def test_reader_takes_a_dynamic_batch_and_gives_step_scores(name, gen):
    cfg = _config(name)
    real = os.path.realpath(os.path.join(MODELS, name + ".dat"))
    sess = _session(real)
    inp = sess.get_inputs()[0]
    h, w = cfg["input_size"]
    assert inp.type == "tensor(float)" and inp.shape[1:] == [3, h, w]
    assert not isinstance(inp.shape[0], int)
    x = np.random.default_rng(3).random((3, 3, h, w), dtype=np.float32)
    out = sess.run(None, {inp.name: x})[0]
    assert out.shape[0] == 3 and out.ndim == 3
    assert out.shape[2] == len(cfg["vocab"])
    assert out.shape[1] >= cfg["max_seq_length"] - 1
    # each crop is read on its own, whatever else is in the batch (a second look keeps each
    # crop's own surer reading); int8 files quantise a layer's input over the whole batch
    if name.endswith("fp32"):
        for i in range(3):
            alone = sess.run(None, {inp.name: x[i:i + 1]})[0]
            np.testing.assert_allclose(alone[0], out[i], atol=1e-3)


@pytest.mark.parametrize("name", [n for n, _ in OCR if n.endswith("_int8")])
def test_int8_readers_are_quantised(name):
    g = _graph(os.path.realpath(os.path.join(MODELS, name + ".dat"))).graph
    ops = {n.op_type for n in g.node}
    assert {"DynamicQuantizeLinear", "MatMulInteger"} <= ops
    assert any(i.data_type == onnx.TensorProto.INT8 for i in g.initializer)


@pytest.mark.parametrize("res", ["320p", "640p"])
def test_v14_scores_are_calibrated_for_its_added_tenth(res):
    # the same scene through each generation's pre-processing gives the same boxes, and the
    # v14 score plus 0.1 is the v16 score wherever that is at least 0.1
    synth = pytest.importorskip("synth")
    if not synth.available_fonts("latin", "train"):
        pytest.skip("no Latin font")
    size = int(res[:-1])
    scene = synth.make_scene(31, size=(1280, 720), n_plates=3, scripts=["latin"])
    rgb = np.asarray(scene.image.resize((size, size), Image.BILINEAR)).astype(np.float32) / 255
    mean = np.array([0.485, 0.456, 0.406], np.float32)
    std = np.array([0.229, 0.224, 0.225], np.float32)
    x16 = rgb.transpose(2, 0, 1)[None].copy()
    x14 = ((rgb - mean) / std).transpose(2, 0, 1)[None].astype(np.float32)
    s16 = _session(os.path.realpath(os.path.join(MODELS, "v16/orvane_anpr_d_v16_%s_fp32.dat" % res)))
    s14 = _session(os.path.realpath(os.path.join(MODELS, "orvane_anpr_d_v14_%s_%s_fp32.dat" % (_v14_twin(res), res))))
    o16 = s16.run(None, {s16.get_inputs()[0].name: x16})[0][0]
    o14 = s14.run(None, {s14.get_inputs()[0].name: x14})[0][0]
    strong = o16[o16[:, 4] >= 0.35]
    assert len(strong) >= 1
    for row in strong:
        j = int(np.argmin(np.abs(o14[:, :4] - row[:4]).max(1)))
        np.testing.assert_allclose(o14[j, :4], row[:4], atol=1e-3)
        assert abs(o14[j, 4] + 0.1 - row[4]) < 1e-3
    assert o14[:, 4].max() <= max(o16[:, 4].max() - 0.1, 0) + 1e-3


@pytest.mark.parametrize("size", ["medium", "large"])
@pytest.mark.parametrize("precision", ["fp32", "int8"])
def test_voting_reader_picks_the_surest_reading_of_the_winning_text_without_equal_floats(size, precision):
    # readings of one text may sum their votes a rounding apart, differently in ONNX Runtime and in
    # PyTorch: the branch must not compare the votes with their maximum for equality
    g = onnx.load(os.path.join(MODELS, "v15/orvane_anpr_r_v15_%s_%s.dat" % (size, precision))).graph
    branch = next(n for n in g.node if n.op_type == "If")
    then = next(a.g for a in branch.attribute if a.name == "then_branch")
    made_by = {o: n.op_type for n in then.node for o in n.output}
    assert any(n.op_type == "ArgMax" for n in then.node)
    for n in then.node:
        if n.op_type == "Equal":
            assert not any(made_by.get(i) == "ReduceMax" for i in n.input), n.name

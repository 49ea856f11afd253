"""Exports the trained networks under every remote name the model store asks for.

Each distinct file is written once; every other accepted name that shares its bytes is a
relative symlink to it. Readers come with their configuration (six keys).
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import warnings

import numpy as np
import onnx
import onnxruntime as ort
import torch
from onnx import TensorProto, helper, numpy_helper

import kitdata as data
import nets
import synth

DET_SIZES = ["pico", "micro", "small", "medium", "large"]
# v14 size names that hold the larger detector when one is given (--detector-large)
LARGE_SIZES = ["medium", "large"]
# the earlier detector's names by output layout; the first name of each holds the file
EARLIER_NAMES = {
    "corners": ["v10_nano", "v10_small", "v10_middle", "v10_large", "v10_xlarge",
                "v11_nano", "v11_small", "v11_middle", "v11_large"],
    "centres": ["v13_nano", "v13_small", "v13_middle", "v13_large"],
}
EARLIER_SIZE = 640
PUBLISHED_V16 = "v16/orvane_anpr_d_v16_640p_fp32.dat"
OCR_SIZES = ["pico", "micro", "small", "medium", "large"]
V15_MEAN = [0.5, 0.5, 0.5]
V15_STD = [0.5, 0.5, 0.5]

# country codes of the v16 alias table, by group; each shares its group's characters
V16_COUNTRIES = {
    "eu": "ad al at ax ba be bg ch cy cz de dk es fi fr gr hr hu ie is it li lu mc me mk mt nl no pl pt ro rs se si sk sm",
    "exussr": "am az by ee ge kg kz lt lv md ru su tj ua uz",
    "asia": "ae bh id il iq ir kh la mn my ps qa sa sg th tr vn",
    "africa": "eg ma",
    "oceania": "au nz",
    "uk": "gg gi je uk",
    "northamerica": "us ca mx",
    "southamerica": "ar br",
    "china": "hk",
}


def _ids(chars):
    return [0, 1, 2, 3] + sorted(synth.CHAR_ID[c] for c in chars)


def national_mappings(generation):
    latin = _ids(synth.DIGITS + synth.LATIN)
    korean = _ids(synth.DIGITS + "".join(synth.KR_CHARS))
    chinese = _ids(synth.DIGITS + synth.LATIN + synth.CN_PROV)
    japanese = _ids(synth.DIGITS + "".join(synth.JP_KANJI) + synth.JP_KANA)
    korea_key = "korea" if generation == "v16" else "kor"
    m = {"euplus": latin, "na": latin, korea_key: korean, "china": chinese, "japan": japanese}
    if generation == "v16":
        for group, codes in V16_COUNTRIES.items():
            for c in codes.split():
                m[group + c] = latin
    return m


def reader_config(generation):
    if generation == "v16":
        mean, std = [0.0, 0.0, 0.0], [1.0, 1.0, 1.0]  # v16 divides by 255 only
    else:
        mean, std = V15_MEAN, V15_STD
    return {"vocab": synth.VOCAB, "national_mappings": national_mappings(generation),
            "mean": mean, "std": std, "input_size": list(data.READER_HW),
            "max_seq_length": 2 * (data.READER_HW[1] // 4)}


def _own_file(path):
    """A name that linked to another file gets a file of its own: writing through the link would
    change the other file."""
    if os.path.islink(path):
        os.remove(path)


def _export(module, example, path, dynamic=None, in_name="input", out_name="output"):
    module.eval()
    _own_file(path)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        torch.onnx.export(module, (example,), path, dynamo=False, opset_version=17,
                          input_names=[in_name], output_names=[out_name],
                          dynamic_axes=dynamic, do_constant_folding=True)
    m = onnx.load(path)
    m.producer_name = "orvane_anpr modelkit"
    m.doc_string = ""
    onnx.save(m, path)


def export_voting_reader(net, partner, looks, path, int8_path=None, mean=None, std=None, ending=None):
    """nets.VoteReader as one file: the pair's graph (nets.VoteFirst) and an If node whose one
    branch runs nets.VoteRest and whose other passes the pair's frames on; with int8_path, the
    same with both graphs quantized as quantize_int8 does (see _join_vote for the weights)."""
    ex = torch.rand(2, 3, *data.READER_HW)
    first_m = nets.VoteFirst(net, partner, mean, std, ending).eval()
    rest_m = nets.VoteRest(net, partner, looks, mean, std, ending).eval()
    with torch.no_grad():
        _, _, need, w, s = first_m(ex)
    batch = {0: "batch"}
    first, rest = path + ".first", path + ".rest"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        torch.onnx.export(first_m, (ex,), first, dynamo=False, opset_version=17,
                          input_names=["input"], output_names=["pair", "any_need", "need", "w", "s"],
                          dynamic_axes={k: batch for k in ("input", "pair", "need", "w", "s")},
                          do_constant_folding=True)
        torch.onnx.export(rest_m, (ex, torch.ones_like(need), w, s), rest, dynamo=False,
                          opset_version=17, input_names=["input", "need", "w", "s"], output_names=["voted"],
                          dynamic_axes={k: batch for k in ("input", "need", "w", "s", "voted")},
                          do_constant_folding=True)
    frames = (int(w.shape[1]), int(w.shape[2]))
    try:
        _join_vote(onnx.load(first), onnx.load(rest), frames, path)
        if int8_path:
            quantize_int8(first, first + ".int8")
            quantize_int8(rest, rest + ".int8")
            _join_vote(onnx.load(first + ".int8"), onnx.load(rest + ".int8"), frames, int8_path)
    finally:
        for f in (first, rest, first + ".int8", rest + ".int8"):
            if os.path.exists(f):
                os.remove(f)


def _join_vote(a, b, frames, path):
    """The first graph with the second as the If's voting branch."""
    g = a.graph
    names = {v: v for v in ("input", "need", "w", "s")}
    # a convolution's weights go with the branch (ONNX Runtime lays them out for its kernels only
    # when they are the branch's own); the rest are the first graph's where the same tensors
    shared = {(i.data_type, tuple(i.dims), i.raw_data): i.name for i in g.initializer if i.raw_data}
    conv_inputs = {v for n in b.graph.node if n.op_type == "Conv" for v in n.input}
    inits = []
    for i in b.graph.initializer:
        key = (i.data_type, tuple(i.dims), i.raw_data)
        if i.name not in conv_inputs and i.raw_data and key in shared:
            names[i.name] = shared[key]
            continue
        own = onnx.TensorProto()
        own.CopyFrom(i)
        own.name = names[i.name] = "vote/" + i.name
        inits.append(own)
    nodes = []
    for node in b.graph.node:
        assert not any(at.type == onnx.AttributeProto.GRAPH for at in node.attribute), node.name
        n = onnx.NodeProto()
        n.CopyFrom(node)
        for field in (n.input, n.output):
            renamed = [names.get(v, "vote/" + v) if v else v for v in field]
            del field[:]
            field.extend(renamed)
        n.name = "vote/" + node.name
        nodes.append(n)
    info = lambda name: helper.make_tensor_value_info(name, TensorProto.FLOAT, ["batch", *frames])
    then_g = helper.make_graph(nodes, "vote", [], [info("vote/voted")], initializer=inits)
    else_g = helper.make_graph([helper.make_node("Identity", ["pair"], ["pair/frames"])], "pair", [],
                               [info("pair/frames")])
    g.node.append(helper.make_node("If", ["any_need"], ["output"], name="vote", then_branch=then_g,
                                   else_branch=else_g))
    del g.output[:]
    g.output.append(info("output"))
    a.producer_name = "orvane_anpr modelkit"
    a.doc_string = ""
    onnx.checker.check_model(a)
    _own_file(path)
    onnx.save(a, path)


def to_fp16_weights(src, dst):
    """float32 in and out; every float weight stored as float16 and cast back in the graph."""
    m = onnx.load(src)
    g = m.graph
    casts, inits = [], []
    for init in g.initializer:
        if init.data_type == TensorProto.FLOAT:
            arr = numpy_helper.to_array(init).astype(np.float16)
            half = numpy_helper.from_array(arr, init.name + "_fp16")
            inits.append(half)
            casts.append(helper.make_node("Cast", [half.name], [init.name], to=TensorProto.FLOAT,
                                          name=init.name + "_cast"))
        else:
            inits.append(init)
    del g.initializer[:]
    g.initializer.extend(inits)
    nodes = list(g.node)
    del g.node[:]
    g.node.extend(casts + nodes)
    onnx.checker.check_model(m)
    _own_file(dst)
    onnx.save(m, dst)


def quantize_int8(src, dst):
    from onnxruntime.quantization import QuantType, quantize_dynamic
    _own_file(dst)
    quantize_dynamic(src, dst, weight_type=QuantType.QInt8, op_types_to_quantize=["MatMul", "Gemm"])


def _link(models, name, target):
    """models/name -> target (both relative to models/), as a relative symlink."""
    path = os.path.join(models, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if os.path.lexists(path):
        os.remove(path)
    rel = os.path.relpath(os.path.join(models, target), os.path.dirname(path))
    os.symlink(rel, path)


def _check_det(path, size, net, version):
    sess = ort.InferenceSession(path, providers=["CPUExecutionProvider"])
    x = np.random.default_rng(0).random((1, 3, size, size), dtype=np.float32)
    if version == "v14":
        mean = np.array(nets.IMAGENET_MEAN, np.float32).reshape(1, 3, 1, 1)
        std = np.array(nets.IMAGENET_STD, np.float32).reshape(1, 3, 1, 1)
        feed = (x - mean) / std
    else:
        feed = x
    out = sess.run(None, {sess.get_inputs()[0].name: feed})[0]
    assert out.shape == (1, nets.DET_TOPK, 5), out.shape
    return out


CALIB_MARGIN = 0.02


def _scored(sess, bgr, boxes):
    """(score, meets a box at IoU >= 0.5) of every box the detector keeps at heat 0.05, best first,
    each box met once, as the evaluation matches them."""
    import evaluate
    out = sess.run(None, {"images": evaluate.det_preprocess(bgr, 640, "v16")})[0]
    dets = evaluate.det_postprocess(out, bgr.shape[0], bgr.shape[1], "v16", conf=0.05)
    used, found = set(), []
    for d in sorted(dets, key=lambda d: -d["score"]):
        best, bi = 0.0, -1
        for j, b in enumerate(boxes):
            v = evaluate.iou(d["bbox"], b) if j not in used else 0.0
            if v > best:
                best, bi = v, j
        if best >= 0.5:
            used.add(bi)
        found.append((d["score"], best >= 0.5))
    return found


def _scored_val_scenes(sess, n_scenes, procs):
    """_scored over the validation scenes (training fonts, seeds of their own), and their plates."""
    found, n_plates = [], 0
    for sc in data.val_scenes(n_scenes, procs):
        found += _scored(sess, synth.to_bgr_array(sc.image), [p["box"] for p in sc.plates])
        n_plates += len(sc.plates)
    return found, n_plates


def det_session(det, work, name, flip=True, threads=0, coarse=None):
    """An ONNX Runtime session of the detector's v16 640p graph, uncalibrated (scores are raw heat),
    written to work/export/name; threads 0 keeps ONNX Runtime's default."""
    path = os.path.join(work, "export", name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    _export(nets.DetExport(det, 640, "v16", flip=flip, coarse=coarse), torch.zeros(1, 3, 640, 640), path,
            in_name="images")
    opts = ort.SessionOptions()
    if threads:
        opts.intra_op_num_threads = threads
    return ort.InferenceSession(path, opts, providers=["CPUExecutionProvider"])


def calibrate(det, work, n_scenes, procs):
    """Heat value to report as 0.25: the one of best precision that keeps validation recall >= 0.97,
    at that value and CALIB_MARGIN above it."""
    sess = det_session(det, work, "calib.onnx")
    found, n_gt = _scored_val_scenes(sess, n_scenes, procs)

    def at(t):
        sel = [ok for s, ok in found if s >= t]
        return sum(sel) / max(1, n_gt), sum(sel) / max(1, len(sel))

    best = (0.25, 0.0, 0.0)
    for t in np.arange(0.15, 0.80, 0.01):
        recall, precision = at(t)
        # scores on new scenes drift a little: the recall must also hold 0.02 higher
        if recall >= 0.97 and at(t + CALIB_MARGIN)[0] >= 0.97 and precision >= best[2]:
            best = (float(round(t, 2)), recall, precision)
    print("calibration: heat %.2f -> 0.25 (validation recall %.4f, precision %.4f, %d plates)"
          % (best[0], best[1], best[2], n_gt), flush=True)
    with open(os.path.join(work, "calibration.json"), "w") as f:
        json.dump({"knee": best[0], "recall": best[1], "precision": best[2], "plates": n_gt,
                   "scenes": n_scenes}, f)
    return best[0]


# on the validation scenes (training fonts), which run about half a point below the held-out
# scenes: the held-out scenes' recall stays at 97%
REAL_MIN_RECALL = 0.965


def calibrate_real(det, work, n_scenes, procs, flip=True):
    """Heat value to report as 0.25 for a network trained on the dashcam videos: the highest one at
    which the validation scenes keep a recall of at least REAL_MIN_RECALL, so as few false alarms
    as that recall allows (the training videos have been learnt, so their false alarms understate
    those of other roads; they are printed beside it). The held-out videos play no part."""
    import realdata as real
    sess = det_session(det, work, "calib_real.onnx", flip)
    frames = real.scenes(real.REAL_DIR, held=False)
    on_real = [x for p, _, boxes in frames for x in _scored(sess, real.bgr(real.load_rgb(p)), boxes)]
    val, n_val = _scored_val_scenes(sess, n_scenes, procs)
    recall = lambda t: sum(ok for s, ok in val if s >= t) / max(1, n_val)
    unmatched = lambda t: sum(not ok for s, ok in on_real if s >= t) / max(1, len(frames))
    ts = [float(round(t, 2)) for t in np.arange(0.15, 0.80, 0.01)]
    for t in ts[::5]:
        print("  heat %.2f: validation recall %.4f, %.2f unmatched per training frame" % (t, recall(t), unmatched(t)))
    keep = [t for t in ts if recall(t) >= REAL_MIN_RECALL]
    knee = keep[-1] if keep else ts[0]
    print("real calibration (mirror %s): heat %.2f -> 0.25 (validation recall %.4f, %.2f unmatched boxes "
          "per training frame)" % (flip, knee, recall(knee), unmatched(knee)), flush=True)
    name = "calibration_wide%s.json" % ("" if flip else "_noflip")
    with open(os.path.join(work, name), "w") as f:
        json.dump({"knee": knee, "recall": recall(knee), "unmatched_per_frame": unmatched(knee),
                   "frames": len(frames), "scenes": n_scenes, "mirror": flip}, f)
    return knee


# boxes on no boxed plate per calibration photo allowed at the operating point
PHOTO_FALSE_BUDGET = 0.3


def calibrate_photos(det, work, n_scenes, procs, flip=False, coarse=None):
    """Heat value to report as 0.25 for a network trained on the Open Images photos: the lowest one
    at which the calibration photos (kept out of training, not the validation split) get at most
    PHOTO_FALSE_BUDGET boxes on no boxed plate each, so as much recall as that budget allows. The
    synthetic validation scenes' recall and the published rule's knee are printed beside it."""
    import realdata as real
    sess = det_session(det, work, "calib_photos.onnx", flip, coarse=coarse)
    photos = real.open_images(real.OPEN_IMAGES_DIR, split="calib")
    on_photos, n_plates = [], 0
    for p, _, boxes in photos:
        on_photos += _scored(sess, real.bgr(real.load_rgb(p)), boxes)
        n_plates += len(boxes)
    val, n_val = _scored_val_scenes(sess, n_scenes, procs)
    recall = lambda t: sum(ok for s, ok in on_photos if s >= t) / max(1, n_plates)
    false = lambda t: sum(not ok for s, ok in on_photos if s >= t) / max(1, len(photos))
    synth_recall = lambda t: sum(ok for s, ok in val if s >= t) / max(1, n_val)
    ts = [float(round(t, 2)) for t in np.arange(0.15, 0.80, 0.01)]
    for t in ts[::5]:
        print("  heat %.2f: calibration photos recall %.4f, %.2f false boxes per photo; synthetic recall %.4f"
              % (t, recall(t), false(t), synth_recall(t)))
    keep = [t for t in ts if false(t) <= PHOTO_FALSE_BUDGET]
    knee = keep[0] if keep else ts[-1]
    synth_knee = ([t for t in ts if synth_recall(t) >= REAL_MIN_RECALL] or ts[:1])[-1]
    print("photo calibration: heat %.2f -> 0.25 (calibration photos: recall %.4f of %d plates, %.2f false "
          "boxes per photo; synthetic validation recall %.4f; the synthetic rule's knee %.2f)"
          % (knee, recall(knee), n_plates, false(knee), synth_recall(knee), synth_knee), flush=True)
    with open(os.path.join(work, "calibration_photos.json"), "w") as f:
        json.dump({"knee": knee, "recall": recall(knee), "false_per_photo": false(knee), "photos": len(photos),
                   "plates": n_plates, "synthetic_recall": synth_recall(knee), "synthetic_rule_knee": synth_knee,
                   "scenes": n_scenes, "mirror": flip}, f)
    return knee


def export_all(work, models, calib_scenes=200, procs=4, readers_only=False, reader_pt="reader.pt",
               detectors_only=False, knee=None, detector_pt="detector.pt", detector_large=None,
               large_default=False, large_flip=True, reader_large=None, reader_large_default=False,
               second_look=None, large_partner=False, largest_looks=None, v16_partner=False, vote=False):
    """readers_only rewrites the readers' files (and links) and leaves the rest of models/;
    detectors_only the same for the detectors. detector_large: checkpoint of a larger detector
    for the LARGE_SIZES names of v14 (else every size is one file)."""
    if os.path.isdir(models) and not (readers_only or detectors_only):
        shutil.rmtree(models)
    os.makedirs(os.path.join(models, "v15"), exist_ok=True)
    os.makedirs(os.path.join(models, "v16"), exist_ok=True)
    tmp = os.path.join(work, "export")
    os.makedirs(tmp, exist_ok=True)
    if not readers_only:
        export_detectors(work, models, calib_scenes, procs, knee, detector_pt, detector_large,
                         large_default, large_flip)
    if not detectors_only:
        export_readers(work, models, reader_pt, reader_large, reader_large_default, second_look, large_partner,
                       largest_looks, v16_partner, vote)


def record(models, step):
    """The manifest (SHA-256, the step, the training data of every file whose bytes changed) and
    the notice written from it (manifest.py)."""
    import manifest
    manifest.record(models, step)


def load_detector(work, name="detector.pt"):
    """The trained detector, batch norms folded (a fine-tuned published network has them folded)."""
    state = torch.load(os.path.join(work, name))
    det = nets.load_checkpoint(nets.det_for(state).eval(), state)
    return nets.fuse_bn(det.eval())


def detector_from_published(models):
    """The trained detector (batch norms folded) read back from the published v16 640p file."""
    g = onnx.load(os.path.join(models, PUBLISHED_V16)).graph
    weights = {i.name[len("net."):]: torch.from_numpy(numpy_helper.to_array(i).copy())
               for i in g.initializer if i.name.startswith("net.")}
    det = nets.fuse_bn(nets.det_for(weights).eval())
    det.load_state_dict(weights, strict=True)
    return det


PUBLISHED_READER = "v16/orvane_anpr_r_v16_fp32.dat"


PUBLISHED_SMALL_READER = "v15/orvane_anpr_r_v15_pico_fp32.dat"


def reader_from_published(models, name=PUBLISHED_READER):
    """The trained reader (batch norms folded) read back from a published fp32 file (by default
    the v16 one, the wide network; PUBLISHED_SMALL_READER holds the small one alone): the matrix
    weights by the bias added to their product. A partner network in the file is left out."""
    g = onnx.load(os.path.join(models, name)).graph
    inits = {i.name: numpy_helper.to_array(i).copy() for i in g.initializer}
    weights = {k[len("net."):]: torch.from_numpy(v) for k, v in inits.items() if k.startswith("net.")}
    by_input = {}
    for n in g.node:
        for i in n.input:
            by_input.setdefault(i, []).append(n)
    for n in g.node:
        if n.op_type != "MatMul" or n.input[1] not in inits:
            continue
        add = [a for a in by_input.get(n.output[0], []) if a.op_type == "Add"]
        bias = [i for a in add for i in a.input if i in inits and i.endswith(".bias")]
        assert len(bias) == 1, n.name
        if not bias[0].startswith("net."):  # the partner's
            continue
        weights[bias[0][len("net."):-len(".bias")] + ".weight"] = torch.from_numpy(inits[n.input[1]].T.copy())
    rd = nets.fuse_bn(nets.reader_for(weights, len(synth.VOCAB), data.READER_HW).eval())
    rd.load_state_dict(weights, strict=True)
    return rd


def check_same_as_published(det, knee, models, work):
    """det with knee exports the published v16 640p file's answers (same network, same calibration);
    returns whether that file also reads the mirror image."""
    path = os.path.join(work, "export", "v16_again.onnx")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    published = _check_det(os.path.join(models, PUBLISHED_V16), 640, det, "v16")
    diffs = {}
    for flip in (True, False):
        for coarse in (None, COARSE_MIN_HEIGHT):
            _export(nets.DetExport(det, 640, "v16", knee, flip=flip, coarse=coarse), torch.zeros(1, 3, 640, 640), path,
                    in_name="images")
            diffs[flip, coarse] = float(np.abs(_check_det(path, 640, det, "v16") - published).max())
            if diffs[flip, coarse] < 1e-5:
                return flip
    raise AssertionError("the detector or knee differs from the published set (max diff %g)" % min(diffs.values()))


def export_earlier(det, knee, models, flip=True):
    """The earlier detector's layouts: one file per layout, every other name a link to it."""
    ex = torch.zeros(1, 3, EARLIER_SIZE, EARLIER_SIZE)
    for layout, names in EARLIER_NAMES.items():
        first = "orvane_anpr_d_%s.dat" % names[0]
        path = os.path.join(models, first)
        _export(nets.EarlierDetExport(det, EARLIER_SIZE, layout, knee, flip), ex, path, in_name="images")
        _check_earlier(path, layout)
        for n in names[1:]:
            _link(models, "orvane_anpr_d_%s.dat" % n, first)


def _check_earlier(path, layout):
    sess = ort.InferenceSession(path, providers=["CPUExecutionProvider"])
    x = np.random.default_rng(0).random((1, 3, EARLIER_SIZE, EARLIER_SIZE), dtype=np.float32)
    out = sess.run(None, {sess.get_inputs()[0].name: x})[0]
    cells = (EARLIER_SIZE // nets.DET_STRIDE) ** 2
    want = (1, nets.EARLIER_TOPK, 6) if layout == "corners" else (1, 5, cells)
    assert out.dtype == np.float32 and out.shape == want, (out.dtype, out.shape)


def export_detectors(work, models, calib_scenes, procs, knee=None, detector_pt="detector.pt",
                     large=None, large_default=False, large_flip=True):
    """knee, when given, replaces the calibration on validation scenes of the small network.
    large: the wide network of the larger v14 sizes and, with large_default, of the v16 files and
    the earlier layouts too (one graph: reading the mirror image as well only with large_flip),
    calibrated on the training videos."""
    det = load_detector(work, detector_pt)
    if knee is None and calib_scenes:
        knee = calibrate(det, work, calib_scenes, procs)
    big = load_detector(work, large) if large else None
    default = (det, knee, True)
    if big is not None:
        big_knee = calibrate_real(big, work, calib_scenes, procs, large_flip)
        if large_default:
            default = (big, big_knee, large_flip)
    export_earlier(default[0], default[1], models, default[2])
    for size in (320, 640):
        res = "%dp" % size
        ex = torch.zeros(1, 3, size, size)
        # v16: one file per resolution
        name16 = "v16/orvane_anpr_d_v16_%s_fp32.dat" % res
        _export(nets.DetExport(default[0], size, "v16", default[1], flip=default[2]), ex,
                os.path.join(models, name16), in_name="images")
        _check_det(os.path.join(models, name16), size, default[0], "v16")
        # v14: fp32 and fp16 per resolution, shared by the sizes of one network
        groups = [(DET_SIZES, det, knee, True)] if big is None else \
            [([s for s in DET_SIZES if s not in LARGE_SIZES], det, knee, True),
             (LARGE_SIZES, big, big_knee, large_flip)]
        for sizes, net, kn, flip in groups:
            first32 = "orvane_anpr_d_v14_%s_%s_fp32.dat" % (sizes[0], res)
            first16 = "orvane_anpr_d_v14_%s_%s_fp16.dat" % (sizes[0], res)
            _export(nets.DetExport(net, size, "v14", kn, flip=flip), ex, os.path.join(models, first32),
                    in_name="images")
            to_fp16_weights(os.path.join(models, first32), os.path.join(models, first16))
            a = _check_det(os.path.join(models, first32), size, net, "v14")
            b = _check_det(os.path.join(models, first16), size, net, "v14")
            print("det %s %s fp16 max score diff %.4f" % (sizes[0], res, float(np.abs(a[:, :, 4] - b[:, :, 4]).max())))
            for s in sizes[1:]:
                _link(models, "orvane_anpr_d_v14_%s_%s_fp32.dat" % (s, res), first32)
                _link(models, "orvane_anpr_d_v14_%s_%s_fp16.dat" % (s, res), first16)


# the wide network's 640p files also read the input halved and keep from it the boxes at least
# this high (a fraction of the input: 60 px of 640), where plates filling much of the photo are
# found; chosen on the Open Images calibration photos
COARSE_MIN_HEIGHT = 60 / 640


def export_wide_detector(work, models, name, calib_scenes, procs):
    """Rewrites the wide network's files only, from the checkpoint name in work: the v16 files, the
    earlier layouts and the v14 sizes medium and large (fp32 and fp16), read once (no mirror
    image) and calibrated on the Open Images calibration photos (calibrate_photos). The small
    network's files (v14 pico, micro, small) stay as published. The 640p files also read the input
    at half size for the large plates (COARSE_MIN_HEIGHT)."""
    big = load_detector(work, name)
    knee = calibrate_photos(big, work, calib_scenes, procs, flip=False, coarse=COARSE_MIN_HEIGHT)
    export_earlier(big, knee, models, False)
    for size in (320, 640):
        res = "%dp" % size
        ex = torch.zeros(1, 3, size, size)
        coarse = COARSE_MIN_HEIGHT if size == 640 else None
        name16 = "v16/orvane_anpr_d_v16_%s_fp32.dat" % res
        _export(nets.DetExport(big, size, "v16", knee, flip=False, coarse=coarse), ex, os.path.join(models, name16),
                in_name="images")
        _check_det(os.path.join(models, name16), size, big, "v16")
        first32 = "orvane_anpr_d_v14_%s_%s_fp32.dat" % (LARGE_SIZES[0], res)
        first16 = "orvane_anpr_d_v14_%s_%s_fp16.dat" % (LARGE_SIZES[0], res)
        _export(nets.DetExport(big, size, "v14", knee, flip=False, coarse=coarse), ex, os.path.join(models, first32),
                in_name="images")
        to_fp16_weights(os.path.join(models, first32), os.path.join(models, first16))
        _check_det(os.path.join(models, first32), size, big, "v14")
        _check_det(os.path.join(models, first16), size, big, "v14")
        for s in LARGE_SIZES[1:]:
            _link(models, "orvane_anpr_d_v14_%s_%s_fp32.dat" % (s, res), first32)
            _link(models, "orvane_anpr_d_v14_%s_%s_fp16.dat" % (s, res), first16)
    return knee


def text_ending():
    """What every reader file ends with (nets.TextEnding): O and 0, I and 1 decided by the plate's
    pattern (nets.ByPattern over synth.pattern_shapes), and the blanks made sure (nets.sure_gaps)."""
    cid = synth.CHAR_ID
    return nets.TextEnding(nets.ByPattern(synth.pattern_shapes(), [(cid["O"], cid["0"]), (cid["I"], cid["1"])],
                                          (cid["0"], cid["9"] + 1), (cid["A"], cid["Z"] + 1), len(synth.VOCAB)))


def _load_reader(work, name):
    state = torch.load(os.path.join(work, name))
    rd = nets.load_checkpoint(nets.reader_for(state, len(synth.VOCAB), data.READER_HW).eval(), state)
    return nets.fuse_bn(rd)


# the further looks ((margin, dim) as in nets.looked) of the voting readers of the larger sizes
VOTE_LOOKS = {"medium": ((0.08, -2), (-0.08, -2)),
              "large": ((0.05, -1), (-0.05, -1), (0.1, -1), (0.08, -2), (-0.08, -2))}


def _export_v15_reader(rd, models, size, **reading):
    """The v15 files of one reader size (standardised input): fp32 and int8. reading: the
    looks and partner of nets.ReaderExport, or partner and vote (the further looks of
    nets.VoteReader)."""
    names = ["v15/orvane_anpr_r_v15_%s_%s.dat" % (size, p) for p in ("fp32", "int8")]
    paths = [os.path.join(models, n) for n in names]
    if "vote" in reading:
        export_voting_reader(rd, reading["partner"], reading["vote"], paths[0], paths[1], V15_MEAN, V15_STD,
                             reading.get("ending"))
        return names
    _export(nets.ReaderExport(rd, V15_MEAN, V15_STD, **reading), torch.zeros(2, 3, *data.READER_HW),
            paths[0], {"input": {0: "batch"}, "output": {0: "batch"}})
    quantize_int8(paths[0], paths[1])
    return names


def export_readers(work, models, reader_pt="reader.pt", large_pt=None, large_default=False, second_look=None,
                   large_partner=False, largest_looks=None, v16_partner=False, vote=False):
    """Every reader file: v16 (input /255), v15 and v14 (standardised input) of every size.
    large_pt: checkpoint of a larger reader for the LARGE_SIZES names (else every size is one
    file); with large_default it makes the v16 files too. second_look: the margin of the second
    reading of each crop (see nets.ReaderExport) in the larger reader's v15/v14 files (medium and
    large); with large_partner those files read each crop with the small reader as well. With
    largest_looks the large name gets a file of its own in which both networks read each crop at
    every one of these margins. With vote the medium and large files are voting readers of the
    larger and the small network instead (nets.VoteReader at VOTE_LOOKS). The v16 files, the
    default pair's, read a crop once, with v16_partner once with each network (the larger and the
    small one)."""
    rd = _load_reader(work, reader_pt)
    big = _load_reader(work, large_pt) if large_pt else None
    export_reader_files(models, rd, big, large_default, second_look, large_partner, largest_looks, v16_partner, vote)


def export_reader_files(models, rd, big=None, large_default=False, second_look=None, large_partner=False,
                        largest_looks=None, v16_partner=False, vote=False):
    """export_readers' files from the networks themselves (rd the small reader, big the larger
    one or None); every file ends with text_ending."""
    ending = text_ending()
    v16_rd = big if big is not None and large_default else rd
    v16_reading = {"partner": rd} if v16_partner and v16_rd is not rd else {}
    v16_reading["ending"] = ending
    dyn = {"input": {0: "batch"}, "output": {0: "batch"}}
    # v16: /255 only
    v16 = "v16/orvane_anpr_r_v16_fp32.dat"
    _export(nets.ReaderExport(v16_rd, **v16_reading), torch.zeros(2, 3, *data.READER_HW), os.path.join(models, v16),
            dyn)
    quantize_int8(os.path.join(models, v16), os.path.join(models, "v16/orvane_anpr_r_v16_int8.dat"))
    with open(os.path.join(models, "v16/orvane_anpr_r_v16_fp32_config.dat"), "w", encoding="utf-8") as f:
        json.dump(reader_config("v16"), f, ensure_ascii=False, separators=(",", ":"))
    _link(models, "v16/orvane_anpr_r_v16_int8_config.dat", "v16/orvane_anpr_r_v16_fp32_config.dat")
    # v15 (and v14): standardised input; one network for the small sizes, one for the larger ones,
    # one configuration for all
    small = _export_v15_reader(rd, models, OCR_SIZES[0], ending=ending)
    files = dict.fromkeys(OCR_SIZES, small)
    checks = [(v16_rd, v16, False, v16_reading), (rd, small[0], True, {"ending": ending})]
    if big is not None and vote:
        for size in (LARGE_SIZES[0], LARGE_SIZES[-1]):
            reading = {"partner": rd, "vote": VOTE_LOOKS[size], "ending": ending}
            files[size] = _export_v15_reader(big, models, size, **reading)
            checks.append((big, files[size][0], True, reading))
    elif big is not None:
        reading = {"looks": (0.0, second_look) if second_look else (0.0,), "partner": rd if large_partner else None,
                   "ending": ending}
        files.update(dict.fromkeys(LARGE_SIZES, _export_v15_reader(big, models, LARGE_SIZES[0], **reading)))
        checks.append((big, files[LARGE_SIZES[0]][0], True, reading))
        if largest_looks:
            reading = {"looks": tuple(largest_looks), "partner": rd, "partner_looks": tuple(largest_looks),
                       "ending": ending}
            files[LARGE_SIZES[-1]] = _export_v15_reader(big, models, LARGE_SIZES[-1], **reading)
            checks.append((big, files[LARGE_SIZES[-1]][0], True, reading))
    cfg = "v15/orvane_anpr_r_v15_pico_fp32_config.dat"
    _own_file(os.path.join(models, cfg))
    with open(os.path.join(models, cfg), "w", encoding="utf-8") as f:
        json.dump(reader_config("v15"), f, ensure_ascii=False, separators=(",", ":"))
    for s in OCR_SIZES:
        fp32, int8 = files[s]
        for p, target in (("fp32", fp32), ("int8", int8)):
            name = "v15/orvane_anpr_r_v15_%s_%s.dat" % (s, p)
            if name != target:
                _link(models, name, target)
            cname = "v15/orvane_anpr_r_v15_%s_%s_config.dat" % (s, p)
            if cname != cfg:
                _link(models, cname, cfg)
        _link(models, "orvane_anpr_r_v14_%s_fp32.dat" % s, fp32)
        _link(models, "orvane_anpr_r_v14_%s_fp32_config.dat" % s, cfg)

    check_readers(models, checks)


def vote_check_crops(net, partner, mean, std, n_need=8):
    """Drawn held-out crops (standardised as the file takes them) among which at least n_need need
    the vote (the two networks' texts differ and neither is sure): the held-out crops, then the same
    blurred and with noise until enough do."""
    plates = torch.from_numpy(np.stack([_reader_input(c) for c, _, _, _ in data.held_crops(64, 1)]))
    first = nets.VoteFirst(net, partner, mean, std).eval()
    std_t = lambda x: ((x - torch.tensor(mean).reshape(1, 3, 1, 1)) / torch.tensor(std).reshape(1, 3, 1, 1)
                       if mean is not None else x)
    gen = torch.Generator().manual_seed(7)
    feed = std_t(plates)
    for k in range(1, 6):
        with torch.no_grad():
            need = first(feed)[2]
        if int(need.sum()) >= n_need:
            break
        blurred = torch.nn.functional.avg_pool2d(plates, 2 * k + 1, 1, k, count_include_pad=False)
        noisy = (blurred + 0.08 * k * torch.randn(blurred.shape, generator=gen)).clamp(0, 1)
        feed = torch.cat([feed, std_t(noisy)])
    return feed, need


def check_readers(models, checks):
    """Each reader answers alike in every form. A voting file (fp32 and int8) is fed drawn crops
    among which some need the vote: the vote branch must run (ONNX Runtime's profile shows its
    nodes), the fp32 file must read the module's texts on every crop and the int8 file most of
    them (on noise a near tie may go either way)."""
    crops = torch.rand(3, 3, *data.READER_HW)
    for net, name, standardised, reading in checks:
        if "vote" in reading:
            mean, std = (V15_MEAN, V15_STD) if standardised else (None, None)
            feed, need = vote_check_crops(net, reading["partner"], mean, std)
            assert bool(need.any()), name
            module = nets.VoteReader(net, reading["partner"], reading["vote"], mean, std,
                                     reading.get("ending")).eval()
            with torch.no_grad():
                ref = nets.texts(module(feed)).numpy()
            for path in (name, name.replace("_fp32.dat", "_int8.dat")):
                out, ran = _run_profiled(os.path.join(models, path), feed.numpy())
                same = float((nets.texts(torch.from_numpy(out)).numpy() == ref).all(-1).mean())
                assert ran, (path, "the vote branch did not run")
                assert same >= (1.0 if path == name else 0.9), (path, same)
                print("reader %s: vote branch ran on %d of %d crops; module's texts on %.3f"
                      % (path, int(need.sum()), len(feed), same))
            continue
        sess = ort.InferenceSession(os.path.join(models, name), providers=["CPUExecutionProvider"])
        with torch.no_grad():
            ref = nets.ReaderExport(net, **reading)(crops).numpy()
        feed = ((crops.numpy() - 0.5) / 0.5).astype(np.float32) if standardised else crops.numpy()
        out = sess.run(None, {"input": feed})[0]
        assert out.shape == ref.shape, out.shape
        print("reader %s max diff %.5f" % (name, float(np.abs(out - ref).max())))


def _run_profiled(path, feed):
    """The file's output for feed and whether a node of its vote branch ran (ONNX Runtime's
    profile)."""
    opts = ort.SessionOptions()
    opts.enable_profiling = True
    opts.profile_file_prefix = path + ".profile"
    sess = ort.InferenceSession(path, opts, providers=["CPUExecutionProvider"])
    out = sess.run(None, {"input": feed})[0]
    prof = sess.end_profiling()
    try:
        with open(prof) as f:
            events = json.load(f)
    finally:
        os.remove(prof)
    ran = any(str(e.get("name", "")).startswith("vote/") and e.get("cat") == "Node" for e in events)
    return out, ran


def export_voting(models, work):
    """The medium and large voting files (fp32, int8) alone, from the networks of the published v16
    file (the wide one) and v15 pico file (the small one), read back from them; the other files stay
    as they are."""
    big = reader_from_published(models)
    rd = reader_from_published(models, PUBLISHED_SMALL_READER)
    checks = []
    for size in (LARGE_SIZES[0], LARGE_SIZES[-1]):
        reading = {"partner": rd, "vote": VOTE_LOOKS[size], "ending": text_ending()}
        names = _export_v15_reader(big, models, size, **reading)
        checks.append((big, names[0], True, reading))
    check_readers(models, checks)


def export_readers_from_published(models):
    """Every reader file (v16, v15 and v14 of every size, the voting ones) rewritten as published
    (the v16 files: the wide network with the small one; the small sizes: the small network; the
    medium and large sizes: both voting) from the networks of the published v16 and v15 pico files,
    read back from them: after a change of what the files do with the networks' readings."""
    big = reader_from_published(models)
    rd = reader_from_published(models, PUBLISHED_SMALL_READER)
    export_reader_files(models, rd, big, large_default=True, v16_partner=True, vote=True)


def _reader_input(img):
    """A drawn crop as the v16 reader's input: RGB / 255, CHW, at the reader's size."""
    from PIL import Image
    H, W = data.READER_HW
    a = np.asarray(img.convert("RGB").resize((W, H), Image.BILINEAR), np.float32) / 255.0
    return a.transpose(2, 0, 1)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--work", default="work")
    ap.add_argument("--models", default="../../models")
    ap.add_argument("--calib-scenes", type=int, default=200)
    ap.add_argument("--procs", type=int, default=4)
    ap.add_argument("--readers-only", action="store_true",
                    help="rewrite the readers only (after a reader fine-tuning)")
    ap.add_argument("--detectors-only", action="store_true",
                    help="rewrite the detectors only (after a detector fine-tuning)")
    ap.add_argument("--reader", default="reader.pt", help="reader checkpoint in --work")
    ap.add_argument("--detector", default="detector.pt", help="detector checkpoint in --work")
    ap.add_argument("--reader-large", default="",
                    help="checkpoint in --work of a larger reader for the v14/v15 sizes %s" % ", ".join(LARGE_SIZES))
    ap.add_argument("--reader-large-default", action="store_true",
                    help="the larger reader also makes the v16 files")
    ap.add_argument("--second-look", type=float, default=None, metavar="MARGIN",
                    help="the larger reader's v15/v14 files (medium, large) read each crop a second time "
                         "narrowed across by this margin on each side and keep the surer reading")
    ap.add_argument("--large-partner", action="store_true",
                    help="the larger reader's v15/v14 files also read each crop with the small reader (--reader) "
                         "and keep the surest reading")
    ap.add_argument("--v16-partner", action="store_true",
                    help="with --reader-large-default, the v16 files read each crop with the small reader "
                         "(--reader) too and keep the surer reading")
    ap.add_argument("--largest-looks", type=float, nargs="+", metavar="MARGIN",
                    help="the large size's v15/v14 files of their own: the larger and the small reader both "
                         "read each crop at every one of these margins (0 as given, above 0 narrowed, below 0 "
                         "widened across) and keep the surest reading")
    ap.add_argument("--detector-large", default="",
                    help="checkpoint in --work of a larger detector for the v14 sizes %s" % ", ".join(LARGE_SIZES))
    ap.add_argument("--large-default", action="store_true",
                    help="the larger detector also makes the v16 files and the earlier layouts")
    ap.add_argument("--large-no-flip", action="store_true",
                    help="the larger detector's graph reads the image only, not also its mirror image")
    ap.add_argument("--earlier-only", action="store_true",
                    help="write the earlier detector's files (and links) only, from the published "
                         "v16 640p detector and its knee (--knee, else work/calibration.json)")
    ap.add_argument("--knee", type=float, help="heat value of the published calibration (with --earlier-only), "
                                             "or the heat value to report as 0.25 instead of calibrating")
    ap.add_argument("--wide-detector-only", default="", metavar="CHECKPOINT",
                    help="rewrite the wide detector's files only (v16, the earlier layouts, v14 medium and "
                         "large) from this checkpoint in --work, the small detector's stay; with "
                         "--readers-only the readers' files too")
    ap.add_argument("--vote", action="store_true",
                    help="the medium and large reader files vote over further looks of both networks "
                         "(with --reader-large; in place of --second-look and --largest-looks)")
    ap.add_argument("--voting-only", action="store_true",
                    help="rewrite the medium and large voting files only, from the networks of the published "
                         "v16 and v15 pico reader files")
    ap.add_argument("--readers-from-published", action="store_true",
                    help="rewrite every reader file from the networks of the published v16 and v15 pico reader "
                         "files, as they were published (after a change of what the files do with the readings)")
    ap.add_argument("--step", default="",
                    help="the build step (manifest.STEPS) entered in models/MANIFEST.tsv for the files whose "
                         "bytes this export changes; the notice is written from the manifest")
    ap.add_argument("--threads", type=int, default=4)
    args = ap.parse_args()
    torch.set_num_threads(args.threads)
    run(args)
    if args.step:
        record(args.models, args.step)


def run(args):
    if args.voting_only:
        export_voting(args.models, args.work)
        return
    if args.readers_from_published:
        export_readers_from_published(args.models)
        return
    if args.wide_detector_only:
        export_wide_detector(args.work, args.models, args.wide_detector_only, args.calib_scenes, args.procs)
        if args.readers_only:  # and the readers, from --reader and --reader-large
            export_readers(args.work, args.models, args.reader, args.reader_large or None, args.reader_large_default,
                           args.second_look, args.large_partner, args.largest_looks, args.v16_partner, args.vote)
        return
    if args.earlier_only:
        knee = args.knee
        if knee is None:
            with open(os.path.join(args.work, "calibration.json")) as f:
                knee = json.load(f)["knee"]
        det = detector_from_published(args.models)
        flip = check_same_as_published(det, knee, args.models, args.work)
        export_earlier(det, knee, args.models, flip)
        return
    export_all(args.work, args.models, args.calib_scenes, args.procs, args.readers_only, args.reader,
               args.detectors_only, args.knee, args.detector, args.detector_large or None,
               args.large_default, not args.large_no_flip, args.reader_large or None,
               args.reader_large_default, args.second_look, args.large_partner, args.largest_looks,
               args.v16_partner, args.vote)


if __name__ == "__main__":
    main()

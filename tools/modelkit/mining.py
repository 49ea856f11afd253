"""Hard examples for the detector: windows of the training videos' frames (changed copies) around
the boxes a trained network finds on no boxed plate. A box the published reader reads as a plate
is left out: the videos do not box every small or partial plate."""
import os

import numpy as np

import evaluate as ev
import kitdata as data

MIN_HEAT = 0.35  # boxes scored at least this (raw heat) are searched
PER_FRAME = 3
PLATE_CONF = 50  # the reader's confidence (0-100) at which a box read as four characters is a plate
SIZE = 640  # the input the windows are cut from


def false_alarm_windows(img, gts, dets, is_plate, rng):
    """Patches (patch, padded boxes, count) of the SIZE x SIZE input around the best-scored boxes
    in dets ({"bbox", "score"} in image pixels) that overlap no box of gts and that is_plate(box)
    does not take for a plate; at most PER_FRAME. Each false alarm lies at least 40 px inside its
    window; the boxed plates in the window come with it."""
    W, H = img.size
    arr, sb, out = None, None, []
    for d in sorted(dets, key=lambda d: -d["score"]):
        if len(out) == PER_FRAME:
            break
        if any(ev.iou(d["bbox"], g) >= 0.1 for g in gts) or is_plate(d["bbox"]):
            continue
        if arr is None:
            arr = np.asarray(data.stretch(img, SIZE))
            sb = data.input_boxes(gts, W, H, SIZE)
        b = d["bbox"]
        cx, cy = (b[0] + b[2]) / 2 * SIZE / W, (b[1] + b[3]) / 2 * SIZE / H
        m = 40
        ox = int(np.clip(cx - rng.integers(m, data.PATCH - m), 0, SIZE - data.PATCH))
        oy = int(np.clip(cy - rng.integers(m, data.PATCH - m), 0, SIZE - data.PATCH))
        out.append(data.cut_patch(arr, sb, ox, oy))
    return out


def hard_set(ckpt, variants, models, work="work", threads=4):
    """Hard patches (x, boxes, counts) for the network in ckpt, cached in work."""
    import export
    import realdata as real
    import synth

    path = os.path.join(work, "det_hard_v2_%s_%d.npz" % (os.path.basename(ckpt).replace(".pt", ""), variants))
    cached = data.load_patches(path)
    if cached is not None:
        return cached
    sess = export.det_session(export.load_detector("", ckpt), work, "mining.onnx", flip=False, threads=threads)
    reader = ev.Reader(os.path.join(models, "v16", "orvane_anpr_r_v16_fp32.dat"),
                       os.path.join(models, "v16", "orvane_anpr_r_v16_fp32_config.dat"), "v16")
    frames = real.scenes(real.REAL_DIR, held=False)
    donors = [(p, b) for p, _, boxes in frames for b in boxes]
    out, skipped = [], [0]
    for i, (p, _, boxes) in enumerate(frames):
        for v in range(variants):
            seed = data.SEED_HARD + i * variants + v
            img, gts = data.real_frame((p, boxes, seed, donors))
            bgr = synth.to_bgr_array(img)
            o = sess.run(None, {"images": ev.det_preprocess(bgr, SIZE, "v16")})[0]
            dets = ev.det_postprocess(o, img.height, img.width, "v16", conf=MIN_HEAT)

            def is_plate(box):
                x0, y0, x1, y1 = (max(0, int(c)) for c in box)
                crop = bgr[y0:y1, x0:x1]
                if crop.shape[0] < 4 or crop.shape[1] < 8:
                    return False
                text, conf = reader([crop], "univ")[0]
                plate = len(text) >= 4 and conf >= PLATE_CONF
                skipped[0] += plate
                return plate

            out += false_alarm_windows(img, gts, dets, is_plate, np.random.default_rng(seed + 77))
        if i % 50 == 0:
            print("mining frame %d/%d: %d hard windows, %d boxes read as plates left out"
                  % (i, len(frames), len(out), skipped[0]), flush=True)
    print("hard windows %d (%d boxes read as plates left out)" % (len(out), skipped[0]), flush=True)
    return data.save_patches(path, out)

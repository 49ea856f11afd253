"""Hard examples for the detector: windows around false alarms, never around boxed plates or
boxes read as plates."""

import os
import sys

import numpy as np
from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import kitdata  # noqa: E402
import mining  # noqa: E402


def test_windows_surround_false_alarms_and_carry_the_boxed_plates():
    W, H = 1280, 720
    # red and green tell where a window was cut: x and y scaled to 0..255
    xs, ys = np.meshgrid(np.arange(W) * 255 / (W - 1), np.arange(H) * 255 / (H - 1))
    img = Image.fromarray(np.stack([xs, ys, np.zeros_like(xs)], -1).round().astype(np.uint8))
    plate = [600, 400, 700, 430]
    dets = [{"bbox": [602, 401, 699, 431], "score": 0.9},   # the boxed plate
            {"bbox": [640, 300, 700, 320], "score": 0.8},   # a false alarm near it
            {"bbox": [100, 100, 160, 120], "score": 0.7},   # read as a plate: left out
            {"bbox": [1100, 600, 1160, 620], "score": 0.6},
            {"bbox": [300, 650, 360, 670], "score": 0.5},
            {"bbox": [900, 100, 960, 120], "score": 0.4}]   # beyond the cap
    wins = mining.false_alarm_windows(img, [plate], dets, lambda box: box[0] == 100, np.random.default_rng(1))
    assert len(wins) == mining.PER_FRAME
    S, P = mining.SIZE, kitdata.PATCH
    for (patch, boxes, n), d in zip(wins, [dets[1], dets[3], dets[4]]):
        assert patch.shape == (P, P, 3) and boxes.shape == (kitdata.MAX_BOXES, 4)
        ox, oy = patch[0, 0, 0] / 255 * (S - 1), patch[0, 0, 1] / 255 * (S - 1)
        cx, cy = (d["bbox"][0] + d["bbox"][2]) / 2 * S / W, (d["bbox"][1] + d["bbox"][3]) / 2 * S / H
        # inside the window, away from its edges unless the input's edge is nearer
        for c, o in ((cx, ox), (cy, oy)):
            assert o - 2 <= c <= o + P + 2
            assert c - o >= 38 or o <= 2
            assert o + P - c >= 38 or o >= S - P - 2
    # the window of the false alarm next to the plate brings the plate's box, in input pixels
    patch, boxes, n = wins[0]
    assert n == 1
    assert abs((boxes[0][2] - boxes[0][0]) - 100 * S / W) < 1e-3
    assert abs((boxes[0][3] - boxes[0][1]) - 30 * S / H) < 1e-3
    assert abs(boxes[0][0] - (600 * S / W - patch[0, 0, 0] / 255 * (S - 1))) < 2
    # a frame whose boxes all meet plates or are read as plates gives no window
    assert mining.false_alarm_windows(img, [plate], dets[:1], lambda box: False, np.random.default_rng(1)) == []
    assert mining.false_alarm_windows(img, [plate], dets[1:2], lambda box: True, np.random.default_rng(1)) == []

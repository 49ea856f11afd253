"""Small builders shared by the command-line tests."""
from types import SimpleNamespace

import numpy as np
from PIL import Image


def make_image(path, size=(160, 120), colour=(40, 80, 120)):
    path.parent.mkdir(parents=True, exist_ok=True)
    Image.new("RGB", size, colour).save(path)
    return path


def read_args(inputs, **over):
    """The namespace main gives cmd_read, with the parser's defaults."""
    ns = dict(command="read", input=[str(i) for i in inputs], detector_model="640p_fp32",
              ocr_model="fp32", region="univ", detector_version="v16", ocr_version="v16",
              backend="cpu", confidence=0.5, output=None, json=None)
    ns.update(over)
    return SimpleNamespace(**ns)


def plate(text, ocr_conf, ltrb=(10, 20, 110, 60), ltrb_conf=88):
    return {"ocr": text, "ocr_conf": ocr_conf, "ltrb": list(ltrb), "ltrb_conf": ltrb_conf}


def bgr(h=120, w=160, seed=0):
    return np.random.default_rng(seed).integers(0, 256, (h, w, 3), dtype=np.uint8)

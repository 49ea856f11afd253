"""Small builders shared by the command-line tests."""
import io
from types import SimpleNamespace

import numpy as np
from PIL import Image, ImageDraw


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


def draw_reference(image, results, font):
    """The result drawing written out with Pillow directly (BGR array in and out)."""
    pil = Image.fromarray(np.ascontiguousarray(image[:, :, ::-1]))
    draw = ImageDraw.Draw(pil)
    for r in results:
        x1, y1, x2, y2 = (int(v) for v in r["bbox"][:4])
        draw.rectangle([x1, y1, x2, y2], outline=(0, 255, 0), width=2)
        label = f"{r.get('ocr_text', 'N/A')} ({r.get('ocr_conf', 0.0):.2f})"
        left, top, right, bottom = font.getbbox(label)
        tw, th = right - left, bottom - top
        ly = y1 - 10 if y1 - 10 > th else y1 + th + 10
        draw.rectangle([x1, ly - th - 5, x1 + tw, ly + 5], fill=(0, 255, 0))
        draw.text((x1, ly - th), label, fill=(0, 0, 0), font=font)
    return np.ascontiguousarray(np.asarray(pil)[:, :, ::-1])


class Terminal(io.StringIO):
    """Standard output as a terminal would be."""

    def isatty(self):
        return True

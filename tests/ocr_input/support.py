"""The picture pre-processor's steps as Pillow and NumPy compute them."""
import numpy as np
from PIL import Image


def reference(image, cfg):
    """The chain as Pillow and NumPy compute it."""
    img = image.copy()
    if cfg.get("do_center_crop"):
        c = cfg["crop_size"]
        cw, ch = (c, c) if isinstance(c, int) else (c["width"], c["height"])
        left, top = (img.size[0] - cw) // 2, (img.size[1] - ch) // 2
        img = img.crop((left, top, left + cw, top + ch))
    if cfg.get("do_resize"):
        size = (int(cfg["size"]["width"]), int(cfg["size"]["height"]))
        img = img.resize(size, resample=cfg.get("resample", Image.LANCZOS))
    x = np.array(img, dtype=np.uint8)
    if cfg.get("do_normalize"):
        mean = np.array(cfg["image_mean"], dtype=np.float64)
        std = np.array(cfg["image_std"], dtype=np.float64)
        if x.ndim == 3:
            mean, std = mean.reshape(1, 1, -1), std.reshape(1, 1, -1)
        else:
            mean, std = mean[0], std[0]
        x = (x.astype(np.float64) - mean) / std
    if cfg.get("do_rescale"):
        x = x * float(cfg["rescale_factor"])
    if x.ndim == 3:
        x = x.transpose(2, 0, 1)
    return x.astype(np.float32)

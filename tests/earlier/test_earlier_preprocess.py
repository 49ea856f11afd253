"""The earlier detector's input tensor equals the Pillow/NumPy steps, and the
image size belongs to each call (concurrent calls on one engine)."""
import threading

import numpy as np
import pytest
from PIL import Image

from tests.earlier.conftest import corner_rows, engine


def pillow_numpy_steps(img, input_h, input_w):
    resized = Image.fromarray(img).resize((input_w, input_h), Image.BILINEAR)
    x = np.array(resized, dtype=np.uint8)[:, :, ::-1]
    x = x.astype(np.float32) / 255.0
    return np.expand_dims(x.transpose(2, 0, 1), 0)


def picture(h, w, seed=0):
    return np.random.default_rng(seed).integers(0, 256, (h, w, 3), dtype=np.uint8)


@pytest.mark.parametrize("img, input_hw", [
    (picture(720, 1280), (640, 640)),  # shrink, aspect not kept
    (picture(1080, 1920), (480, 800)),
    (picture(17, 23), (320, 320)),  # enlarge
    (picture(640, 640), (640, 640)),  # same size
    (picture(300, 400)[::2, ::-1], (320, 320)),  # strided view, negative column stride
    (np.ascontiguousarray(picture(90, 60, 1).transpose(1, 0, 2)).transpose(1, 0, 2), (320, 480)),
    (picture(100, 160, 2)[:, :, ::-1], (256, 256)),  # channels reversed by strides
])
def test_tensor_equals_pillow_and_numpy(sessions, img, input_hw):
    e = engine(corner_rows(), "v10_small", input_shape=(1, 3, *input_hw))
    e.detect_objects(img)
    fed = sessions[-1]["feeds"][0]["images"]
    expected = pillow_numpy_steps(img, *input_hw)
    assert fed.dtype == np.float32 and fed.shape == expected.shape
    assert np.array_equal(fed, expected)


def test_concurrent_calls_on_one_engine_keep_their_own_image_size():
    # the model answers one box in input pixels; each call scales it to its own image
    e = engine(corner_rows([64, 64, 320, 160, 0.9, 0]), "v10_small")
    sizes = [(720, 1280), (1080, 1920), (480, 640), (333, 777), (640, 640), (200, 1000)]
    errors, barrier = [], threading.Barrier(len(sizes))

    def worker(h, w):
        img = np.zeros((h, w, 3), np.uint8)
        want = [float(np.float32(v) / np.float32(640) * np.float32(s))
                for v, s in zip((64, 64, 320, 160), (w, h, w, h))]
        try:
            barrier.wait(timeout=30)
            for _ in range(25):
                got = e.detect_objects(img)
                if [d["box"] for d in got] != [want]:
                    errors.append(((h, w), got))
        except Exception as exc:  # reported below
            errors.append(((h, w), exc))

    threads = [threading.Thread(target=worker, args=s) for s in sizes]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert not any(t.is_alive() for t in threads)
    assert errors == []

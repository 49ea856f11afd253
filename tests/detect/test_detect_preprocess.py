"""The model input tensor equals Pillow's bilinear resize followed by the
NumPy steps, bit for bit, on both kernel paths."""
import numpy as np
import pytest
from PIL import Image

MEAN = np.array([0.485, 0.456, 0.406], np.float32)
STD = np.array([0.229, 0.224, 0.225], np.float32)


def reference(image, size, standardise):
    resized = Image.fromarray(np.ascontiguousarray(image)).resize((size, size), Image.BILINEAR)
    x = np.array(resized, dtype=np.uint8)[:, :, ::-1].copy().astype(np.float32) / 255.0
    if standardise:
        x = (x - MEAN) / STD
    return np.expand_dims(x.transpose(2, 0, 1), 0).astype(np.float32)


def build(gen, resolution="640p"):
    args = ("small", resolution) if gen.name == "v14" else (resolution,)
    return gen.cls("cpu")(*args, "cpu", "fp32")


def fed_tensor(sessions):
    (feed,) = sessions[-1]["feeds"][-1:]
    return feed["images"]


def noise(h, w, c=3, seed=0):
    return np.random.default_rng(seed).integers(0, 256, (h, w, c), dtype=np.uint8)


BIG = noise(1080, 1920, seed=1)
FOUR = noise(300, 410, 4, seed=2)

IMAGES = {
    "1920x1080 shrink": BIG,
    "1000x500 shrink x, enlarge y": noise(500, 1000),
    "1 pixel": noise(1, 1),
    "1x7": noise(7, 1),
    "7x1": noise(1, 7),
    "odd 639x641": noise(641, 639),
    "same size": noise(640, 640),
    "wide 2000x333": noise(333, 2000),
    "portrait 1080x1920": noise(1920, 1080, seed=3),
    "tall 300x1000": noise(1000, 300, seed=4),
    "channel-reversed view": BIG[:, :, ::-1],
    "column-strided view": BIG[:, ::3],
    "transposed view": BIG.transpose(1, 0, 2),
    "flipped view": BIG[::-1, ::-1],
    "crop": BIG[17:400, 33:531],
    "3 of 4 channels": FOUR[:, :, :3],
    "portrait reversed view": noise(1500, 700, seed=6)[:, ::-1, ::-1],
}


@pytest.mark.parametrize("simd", ["1", "0"], ids=["avx2", "plain"])
@pytest.mark.parametrize("name", list(IMAGES))
def test_tensor_equals_pillow_numpy_path(gen, store, sessions, monkeypatch, name, simd):
    monkeypatch.setenv("OV_RESAMPLE_SIMD", simd)
    image = IMAGES[name]
    before = image.copy()
    resolutions = ["320p", "640p"] + (["480p"] if gen.name == "v14" else [])
    for resolution in resolutions:
        det = build(gen, resolution)
        det.detector(image)
        got = fed_tensor(sessions)
        size = int(resolution[:-1])
        want = reference(image, size, gen.standardise)
        assert got.shape == (1, 3, size, size) and got.dtype == np.float32
        np.testing.assert_array_equal(got, want)
    np.testing.assert_array_equal(image, before)


@pytest.mark.parametrize(
    "colour, v14_values, v16_values",
    [
        ((0, 0, 255), (2.248908, -2.035714, -1.804444), (1.0, 0.0, 0.0)),
        ((0, 0, 0), (-2.117904, -2.035714, -1.804444), (0.0, 0.0, 0.0)),
        ((255, 255, 255), (2.248908, 2.428571, 2.640000), (1.0, 1.0, 1.0)),
    ],
)
def test_uniform_images(gen, store, sessions, colour, v14_values, v16_values):
    image = np.empty((123, 457, 3), np.uint8)
    image[:] = colour  # BGR
    build(gen).detector(image)
    got = fed_tensor(sessions)[0]
    want = v14_values if gen.standardise else v16_values
    for channel, value in enumerate(want):
        plane = got[channel]
        assert np.all(plane == plane.flat[0])
        assert plane.flat[0] == pytest.approx(value, abs=5e-7)


def test_same_size_v16_is_samples_over_255_reversed(v16, store, sessions):
    image = noise(640, 640, seed=5)
    build(v16).detector(image)
    got = fed_tensor(sessions)[0]
    want = image[:, :, ::-1].astype(np.float32).transpose(2, 0, 1) / np.float32(255.0)
    np.testing.assert_array_equal(got, want)


def test_right_edge_stays_at_right_edge(gen, store, sessions):
    # 1000 x 500: a bright column at the right edge ends up in the last column.
    image = np.zeros((500, 1000, 3), np.uint8)
    image[:, -3:] = 255
    build(gen).detector(image)
    got = fed_tensor(sessions)[0, 0]
    assert got[:, -1].min() > got[:, 0].max()


def test_repeated_calls_are_identical(gen, store, sessions):
    image = noise(300, 500, seed=7)
    det = build(gen)
    det.detector(image)
    det.detector(image)
    first, second = (f["images"] for f in sessions[-1]["feeds"])
    np.testing.assert_array_equal(first, second)


def test_nested_list_of_uint8_rows_is_an_image(gen, store, sessions):
    image = noise(20, 30, seed=9)
    det = build(gen)
    det.detector(image)
    det.detector([[list(px) for px in row] for row in image.astype(object).astype(np.uint8)])
    first, second = (f["images"] for f in sessions[-1]["feeds"])
    np.testing.assert_array_equal(first, second)


@pytest.mark.parametrize(
    "image, error",
    [
        (np.zeros((20, 30), np.uint8), ValueError),  # grey, two dimensions
        (np.zeros((20, 30, 4), np.uint8), ValueError),  # four channels
        (np.zeros((20, 30, 1), np.uint8), ValueError),
        (np.zeros((0, 30, 3), np.uint8), ValueError),
        (np.zeros((20, 0, 3), np.uint8), ValueError),
        (np.zeros((20, 30, 3), np.float32), TypeError),
        (np.zeros((20, 30, 3), bool), TypeError),
        ([[[0, 0, 255]] * 4] * 3, TypeError),  # Python ints make an int64 array
        (np.zeros((2, 20, 30, 3), np.uint8), ValueError),
        ("not an image", TypeError),
    ],
    ids=["2d", "4ch", "1ch", "no-rows", "no-cols", "float", "bool", "int-list", "4d", "text"],
)
def test_input_that_is_not_an_image_fails_before_inference(gen, store, sessions, image, error):
    det = build(gen)
    with pytest.raises(error, match="image"):
        det.detector(image)
    assert sessions[-1]["feeds"] == []
    # The detector stays usable.
    assert det.detector(noise(10, 10)) == []


# Large images are resized in bands of rows on several threads; every split
# (and both pass orders) must give the same tensor as one thread.
BANDED = {
    "1920x1080 shrink": BIG,
    "tall 300x1000 (vertical pass first)": noise(1000, 300, seed=4),
    "portrait reversed view": noise(1500, 700, seed=6)[:, ::-1, ::-1],
}


@pytest.mark.parametrize("threads", ["1", "2", "3", "4"])
@pytest.mark.parametrize("name", list(BANDED))
def test_banded_resize_equals_pillow_for_any_thread_count(gen, store, sessions, monkeypatch,
                                                          name, threads):
    monkeypatch.setenv("OV_THREADS", threads)
    image = BANDED[name]
    build(gen).detector(image)
    np.testing.assert_array_equal(fed_tensor(sessions), reference(image, 640, gen.standardise))


def test_detectors_on_several_threads_at_once_get_their_own_tensors(gen, store, sessions):
    from concurrent.futures import ThreadPoolExecutor

    images = [noise(1080 - 40 * i, 1920 - 64 * i, seed=20 + i) for i in range(6)]
    dets = [build(gen) for _ in images]
    records = sessions[-len(images):]
    with ThreadPoolExecutor(len(images)) as pool:
        for _ in range(3):
            list(pool.map(lambda k: dets[k].detector(images[k]), range(len(images))))
    for image, record in zip(images, records):
        want = reference(image, 640, gen.standardise)
        for feed in record["feeds"]:
            np.testing.assert_array_equal(feed["images"], want)


def test_a_forked_child_resizes_with_workers_of_its_own(gen, store, sessions):
    import multiprocessing

    det = build(gen)
    det.detector(BIG)  # the parent's workers exist now
    ctx = multiprocessing.get_context("fork")
    queue = ctx.Queue()

    def child():
        det.detector(BIG)
        queue.put(fed_tensor(sessions))

    proc = ctx.Process(target=child)
    proc.start()
    got = queue.get(timeout=60)
    proc.join(timeout=60)
    assert proc.exitcode == 0
    np.testing.assert_array_equal(got, reference(BIG, 640, gen.standardise))

"""Entry points: how each one brings the image to a BGR array."""
import numpy as np
import pytest
from PIL import Image

import orvane_anpr
from orvane_anpr import orvane_anpr_sdk as sdk

from .fakes import FakeDetector, FakeOcrV16, det, gradient_image

RED_BGR = [0, 0, 255]


def _seen(detector):
    (image,) = detector.images
    assert isinstance(image, np.ndarray) and image.dtype == np.uint8
    assert image.flags.c_contiguous and image.flags.writeable and image.ndim == 3
    return image


@pytest.mark.parametrize("suffix", [".png", ".bmp", ".tif"])
def test_red_file_reaches_the_detector_as_bgr(tmp_path, suffix):
    path = tmp_path / f"red{suffix}"
    Image.new("RGB", (7, 5), (255, 0, 0)).save(path)
    detector = FakeDetector()
    out = sdk.orvane_anpr_from_image_file(detector, str(path))
    image = _seen(detector)
    assert image.shape == (5, 7, 3) and (image == RED_BGR).all()
    assert out["results"] == [] and out["ocr_proc_sec"] == 0.0
    assert 0.0 <= out["ltrb_proc_sec"] < 1.0  # the detector's time: 0.01 on a loaded machine


def test_jpeg_pixels_are_pillows_decoding_reversed(tmp_path):
    rgb = gradient_image(48, 64)
    path = tmp_path / "car.jpg"
    Image.fromarray(rgb).save(path, quality=80)
    detector = FakeDetector()
    sdk.orvane_anpr_from_image_file(detector, str(path))
    with Image.open(path) as pic:
        want = np.asarray(pic.convert("RGB"))[..., ::-1]
    np.testing.assert_array_equal(_seen(detector), want)


@pytest.mark.parametrize(
    "picture, want",
    [
        (Image.new("RGB", (3, 2), (255, 0, 0)), RED_BGR),
        (Image.new("L", (3, 2), 77), [77, 77, 77]),
        (Image.new("RGBA", (3, 2), (10, 20, 30, 0)), [30, 20, 10]),
        (Image.new("RGB", (3, 2), (51, 102, 204)).convert("P"), [204, 102, 51]),
    ],
)
def test_pil_modes_reach_the_detector_as_bgr(picture, want):
    detector = FakeDetector()
    sdk.orvane_anpr_from_pil(detector, picture)
    image = _seen(detector)
    assert image.shape == (2, 3, 3) and (image == want).all()


def test_grey_file_is_converted(tmp_path):
    path = tmp_path / "grey.png"
    Image.new("L", (4, 4), 200).save(path)
    detector = FakeDetector()
    sdk.orvane_anpr_from_image_file(detector, str(path))
    assert (_seen(detector) == 200).all()


def test_array_entry_passes_the_callers_array():
    image = np.asfortranarray(gradient_image(10, 12))
    detector = FakeDetector()
    sdk.orvane_anpr_from_cv2(detector, image)
    assert detector.images == [image] and detector.images[0] is image


def test_pil_picture_is_not_changed():
    picture = Image.new("L", (3, 2), 5)
    sdk.orvane_anpr_from_pil(FakeDetector(), picture)
    assert picture.mode == "L"


@pytest.mark.parametrize("path", ["MISSING", "DAMAGED", "EMPTY", "DIR"])
def test_unloadable_file_fails_before_detection(tmp_path, path):
    target = {"MISSING": tmp_path / "none.png", "DAMAGED": tmp_path / "bad.jpg",
              "EMPTY": tmp_path / "empty.png", "DIR": tmp_path}[path]
    if path == "DAMAGED":
        target.write_bytes(b"\xff\xd8\xff\xe0 not really a jpeg")
    elif path == "EMPTY":
        target.write_bytes(b"")
    detector = FakeDetector()
    with pytest.raises(ValueError) as caught:
        sdk.orvane_anpr_from_image_file(detector, FakeOcrV16(), str(target))
    assert str(caught.value) == "Failed to load image"
    assert detector.images == []


def test_path_object_after_a_detector_is_taken_as_the_ocr(tmp_path):
    path = tmp_path / "red.png"
    Image.new("RGB", (4, 4), (255, 0, 0)).save(path)
    detector = FakeDetector()
    with pytest.raises(ValueError, match="^Failed to load image$"):
        sdk.orvane_anpr_from_image_file(detector, path)  # path is the OCR, None the path
    assert detector.images == []
    # as the third argument a path object is opened normally
    sdk.orvane_anpr_from_image_file(detector, None, path)
    assert (_seen(detector) == RED_BGR).all()


def test_non_picture_in_pil_entry_raises_unchanged():
    with pytest.raises(AttributeError):
        sdk.orvane_anpr_from_pil(FakeDetector(), None, "not a picture")


def test_ocr_only_file_reads_the_whole_image(tmp_path):
    path = tmp_path / "plate.png"
    Image.new("RGB", (20, 8), (0, 0, 255)).save(path)
    ocr = FakeOcrV16()
    out = sdk.orvane_anpr_from_image_file(ocr, str(path))
    assert out["results"][0]["ltrb"] == [0, 0, 20, 8]
    # the picture the reader gets holds BGR bytes: blue arrives first
    assert np.asarray(ocr.calls[0])[0, 0].tolist() == [255, 0, 0]


def test_detector_with_reader_from_file(tmp_path):
    path = tmp_path / "scene.png"
    Image.fromarray(gradient_image(30, 40)).save(path)
    out = sdk.orvane_anpr_from_image_file(FakeDetector([det([4, 4, 24, 14], 0.75)]), FakeOcrV16(), str(path))
    assert out["results"] == [{"ocr": "W20H10", "ocr_conf": 88, "ltrb": [4, 4, 24, 14], "ltrb_conf": 75}]


@pytest.mark.parametrize("name", ["orvane_anpr_from_image_file", "orvane_anpr_from_cv2", "orvane_anpr_from_pil"])
def test_package_root_reexports_entry_points(name):
    assert getattr(orvane_anpr, name) is getattr(sdk, name)
    namespace = {}
    exec(f"from orvane_anpr import {name}", namespace)
    assert namespace[name] is getattr(sdk, name)


@pytest.mark.parametrize("size", [(64, 48), (2600, 1700)])  # the large one spans several memory blocks
def test_picture_pixels_reach_the_detector_reversed(size):
    rng = np.random.default_rng(3)
    rgb = rng.integers(0, 256, (size[1], size[0], 3), dtype=np.uint8)
    detector = FakeDetector()
    sdk.orvane_anpr_from_pil(detector, Image.fromarray(rgb))
    np.testing.assert_array_equal(_seen(detector), rgb[..., ::-1])

"""The pre-processor's chain and its four transforms, against Pillow and NumPy step by step."""
import numpy as np
import pytest
from PIL import Image

from orvane_anpr.picture_prep import CustomPicturePrep
from tests.ocr_input.support import reference
from tests.ocr_input.test_picture_prep_config import good


def picture(w=23, h=11, mode="RGB", seed=0):
    rng = np.random.default_rng(seed)
    if mode == "L":
        return Image.fromarray(rng.integers(0, 256, (h, w), dtype=np.uint8), "L")
    channels = 4 if mode == "RGBA" else 3
    return Image.fromarray(rng.integers(0, 256, (h, w, channels), dtype=np.uint8), mode)


CHAINS = [
    good(),
    good(do_normalize=False),
    good(do_rescale=False),
    good(do_normalize=False, do_rescale=False, do_resize=False),
    good(do_center_crop=True, crop_size=7, do_resize=False, do_normalize=False),
    good(do_center_crop=1, crop_size={"height": 5, "width": 9}, resample=0, image_mean=[0.1, 0.2, 0.3],
         image_std=[0.3, 0.2, 0.1], rescale_factor=0.7),
    good(resample=3, image_mean=[1, 2, 3], image_std=[4, 5, 6], rescale_factor=2),
    good(size={"height": 19, "width": 40}, resample=1),
]


@pytest.mark.parametrize("mode, cfg", [(m, c) for m in ("RGB", "RGBA", "L") for c in CHAINS
                                       if not (m == "RGBA" and c["do_normalize"])])
def test_chain_equals_pillow_and_numpy(mode, cfg):
    image = picture(mode=mode)
    out = CustomPicturePrep(cfg)(image=image)
    assert type(out) is dict and list(out) == ["pixel_values"]
    (values,) = out["pixel_values"]
    expected = reference(image, cfg)
    assert values.dtype == np.float32 and values.shape == expected.shape
    assert np.array_equal(values, expected)


def test_normalisation_comes_before_rescaling():
    image = Image.fromarray(np.array([[[0, 128, 255]]], np.uint8))
    prep = CustomPicturePrep(good(do_resize=False))
    values = prep(image)["pixel_values"][0][:, 0, 0]
    assert np.array_equal(values, np.float32([-1 / 255, 1.0, 509 / 255]))


def test_rescaling_alone_and_no_step_at_all():
    image = Image.fromarray(np.array([[[0, 255, 7]]], np.uint8))
    assert np.array_equal(CustomPicturePrep(good(do_resize=False, do_normalize=False))(image)["pixel_values"][0]
                          [:, 0, 0], np.float32([0.0, 1.0, 7 / 255]))
    plain = CustomPicturePrep(good(do_resize=False, do_normalize=False, do_rescale=False))
    assert np.array_equal(plain(image)["pixel_values"][0][:, 0, 0], np.float32([0, 255, 7]))


def test_resize_stretches_to_the_configured_size():
    prep = CustomPicturePrep(good(size={"height": 384, "width": 384}, do_normalize=False, do_rescale=False))
    assert prep(Image.new("RGB", (200, 50)))["pixel_values"][0].shape == (3, 384, 384)


def test_a_grey_picture_keeps_two_dimensions_and_uses_the_first_mean():
    prep = CustomPicturePrep(good(do_resize=False, do_rescale=False, image_mean=[2, 9, 9], image_std=[4, 9, 9]))
    image = Image.fromarray(np.array([[10, 30]], np.uint8), "L")
    assert np.array_equal(prep(image)["pixel_values"][0], np.float32([[2.0, 7.0]]))


@pytest.mark.parametrize("size, crop, box", [
    ((103, 100), 100, (1, 0, 101, 100)),
    ((101, 101), 100, (0, 0, 100, 100)),
    ((100, 80), {"height": 32, "width": 64}, (18, 24, 82, 56)),
    ((64, 32), {"height": 32, "width": 64}, (0, 0, 64, 32)),
])
def test_center_crop_box(size, crop, box):
    image = picture(*size)
    got = CustomPicturePrep(good(crop_size=crop)).center_crop(image)
    assert np.array_equal(np.asarray(got), np.asarray(image.crop(box)))


def test_a_crop_larger_than_the_image_is_refused():
    prep = CustomPicturePrep(good(crop_size=120, do_center_crop=True))
    with pytest.raises(ValueError) as direct:
        prep.center_crop(Image.new("RGB", (100, 80)))
    assert str(direct.value) == "Crop size (120x120) larger than image (100x80)"
    with pytest.raises(ValueError) as chained:
        prep(Image.new("RGB", (100, 80)))
    assert str(chained.value) == "Image processing failed: Crop size (120x120) larger than image (100x80)"


@pytest.mark.parametrize("changes, message", [
    ({"size": {"height": 8193, "width": 8}}, "Target dimensions too large"),
    ({"size": {"height": 0, "width": 8}}, "Target dimensions must be positive"),
    ({"size": {"height": "x", "width": 8}}, "Invalid resize configuration: invalid literal for int() with base 10: 'x'"),
    ({"size": {"width": 8}}, "Invalid resize configuration: 'height'"),
    ({"resample": 99}, "Image resize failed: "),
])
def test_resize_refusals(changes, message):
    prep = CustomPicturePrep(good())
    prep.cfg = dict(good(), **changes)
    with pytest.raises(ValueError) as err:
        prep.resize(picture())
    assert str(err.value).startswith(message)


def test_resize_reads_the_configuration_as_it_stands():
    prep = CustomPicturePrep(good())
    cfg = {k: v for k, v in good().items() if k != "resample"}
    cfg["size"] = {"height": 383.9, "width": "12"}
    prep.cfg = cfg
    image = picture()
    assert np.array_equal(np.asarray(prep.resize(image)), np.asarray(image.resize((12, 383), Image.LANCZOS)))
    assert prep.resize(picture(8, 8)).size == (12, 383)
    prep.cfg = {k: v for k, v in good().items() if k != "size"}
    with pytest.raises(ValueError, match="^Invalid resize configuration: 'size'$"):
        prep.resize(image)
    prep.cfg = dict(good(size={"height": 8192, "width": 1}))
    assert prep.resize(Image.new("L", (1, 1))).size == (1, 8192)


def test_normalize_and_rescale_called_directly():
    prep = CustomPicturePrep(good(image_mean=[1, 2, 3], image_std=[2, 4, 8], rescale_factor=0.5))
    x = np.arange(24, dtype=np.uint8).reshape(2, 4, 3)
    assert np.array_equal(prep.normalize(x), (x - np.array([1, 2, 3.0])) / np.array([2, 4, 8.0]))
    assert prep.normalize(x).dtype == np.float64
    assert np.array_equal(prep.rescale(x), x * 0.5) and prep.rescale(x).dtype == np.float64
    f = np.float32([[1.5, 2.5]])
    assert prep.rescale(f).dtype == (f * 0.5).dtype
    prep.cfg["rescale_factor"] = " 0.25 "
    assert np.array_equal(prep.rescale(x), x * 0.25)


@pytest.mark.parametrize("op, arg, kind, message", [
    ("normalize", [1, 2], TypeError, "image"),
    ("rescale", None, TypeError, "image"),
    ("normalize", np.zeros((1, 1, 1, 3)), ValueError, "Invalid image dimensions: 4"),
    ("normalize", np.zeros((0, 3, 3)), ValueError, "Cannot normalize empty image array"),
    ("rescale", np.zeros((2, 0)), ValueError, "Cannot rescale empty image array"),
    ("normalize", np.zeros((2, 2, 4)), ValueError, "Image normalization failed: operands could not be broadcast"),
])
def test_normalize_and_rescale_refusals(op, arg, kind, message):
    prep = CustomPicturePrep(good())
    with pytest.raises(kind, match=message):
        getattr(prep, op)(arg)


def test_non_finite_results_are_refused():
    prep = CustomPicturePrep(good(do_resize=False, image_std=[2e-306] * 3, rescale_factor=10))
    white = Image.new("RGB", (2, 2), (255, 255, 255))
    with pytest.raises(ValueError) as err:
        prep(white)
    assert str(err.value) == ("Image processing failed: Image rescaling failed: "
                              "Rescaling produced invalid values")
    prep = CustomPicturePrep(good(do_resize=False, do_rescale=False, image_std=[1e-37] * 3))
    with pytest.raises(ValueError) as err:
        prep(white)
    assert str(err.value) == "Image processing failed: Processed image contains invalid values"


def test_four_channels_with_three_means_fail_inside_the_chain():
    with pytest.raises(ValueError) as err:
        CustomPicturePrep(good())(picture(mode="RGBA"))
    assert str(err.value).startswith("Image processing failed: Image normalization failed: operands could not")


def test_steps_follow_the_configuration_assigned_later():
    prep = CustomPicturePrep(good())
    cfg = {k: v for k, v in good().items() if k not in ("do_normalize", "do_resize")}
    prep.cfg = cfg
    image = picture()
    assert np.array_equal(prep(image)["pixel_values"][0], reference(image, cfg))


def test_without_a_configuration_every_step_fails():
    prep = CustomPicturePrep(good())
    prep.cfg = None
    image = picture()
    with pytest.raises(ValueError, match="^Image processing failed: 'NoneType' object has no attribute 'get'$"):
        prep(image)
    with pytest.raises(TypeError):
        prep.center_crop(image)
    for op, arg, prefix in [("resize", image, "Invalid resize configuration: "),
                            ("normalize", np.ones((2, 2, 3)), "Image normalization failed: "),
                            ("rescale", np.ones((2, 2, 3)), "Image rescaling failed: ")]:
        with pytest.raises(ValueError, match="^" + prefix + "'NoneType' object is not subscriptable$"):
            getattr(prep, op)(arg)


def test_a_subclass_replaces_a_step_by_name():
    class Halved(CustomPicturePrep):
        def rescale(self, image):
            return image * 0.5

    image = picture()
    cfg = good(do_normalize=False)
    got = Halved(cfg)(image)["pixel_values"][0]
    assert np.array_equal(got, reference(image, dict(cfg, rescale_factor=0.5)))


def test_the_callers_image_is_untouched_also_after_a_failure():
    image = picture()
    before = np.asarray(image).copy()
    CustomPicturePrep(good(do_center_crop=True, crop_size=5))(image)
    with pytest.raises(ValueError):
        CustomPicturePrep(good(do_center_crop=True, crop_size=500))(image)
    assert image.size == (23, 11) and np.array_equal(np.asarray(image), before)


@pytest.mark.parametrize("call", [
    lambda p, i: p(i, i), lambda p, i: p(picture=i), lambda p, i: p.center_crop(image=i),
    lambda p, i: p.resize(), lambda p, i: p.normalize(image=np.ones((2, 2)))])
def test_argument_binding(call):
    with pytest.raises(TypeError):
        call(CustomPicturePrep(good()), picture())

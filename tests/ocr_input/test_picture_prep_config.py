"""Configuration rules of the picture pre-processor and its input-image tests."""
import numpy as np
import pytest
from PIL import Image

from orvane_anpr.picture_prep import CustomPicturePrep

KEYS = ["crop_size", "do_center_crop", "do_normalize", "do_rescale", "do_resize",
        "image_mean", "image_std", "resample", "rescale_factor", "size"]


def good(**changes):
    cfg = {"crop_size": {"height": 8, "width": 8}, "do_center_crop": False, "do_normalize": True,
           "do_rescale": True, "do_resize": True, "image_mean": [0.5, 0.5, 0.5],
           "image_std": [0.5, 0.5, 0.5], "resample": 2, "rescale_factor": 1 / 255,
           "size": {"height": 8, "width": 16}}
    cfg.update(changes)
    return cfg


def without(*keys):
    return {k: v for k, v in good().items() if k not in keys}


@pytest.mark.parametrize("cfg, message", [
    (without("resample"), "Missing required key 'resample' in configuration"),
    (without("size", "crop_size"), "Missing required key 'crop_size' in configuration"),
    (good(size=[8, 8]), "Configuration 'size' must be a dictionary"),
    (good(size={"height": 8}), "Configuration 'size' must contain 'height' and 'width' keys"),
    (good(size={"height": 224.0, "width": 8}), "Image height and width must be integers"),
    (good(size={"height": 0, "width": 8}), "Image height and width must be positive"),
    (good(size={"height": False, "width": 8}), "Image height and width must be positive"),
    (good(size={"height": 8193, "width": 8}), "Image dimensions too large (max: 8192x8192)"),
    (good(image_mean=[0.5] * 4), "Configuration 'image_mean' must be a list/tuple with 3 values"),
    (good(image_mean="abc"), "Configuration 'image_mean' must be a list/tuple with 3 values"),
    (good(image_std=[0.5] * 2), "Configuration 'image_std' must be a list/tuple with 3 values"),
    (good(image_mean=[0.5, 0.5, 10.5]), "Suspicious mean value: 10.5 (channel 2)"),
    (good(image_mean=[11, 0.5, 0.5]), "Suspicious mean value: 11 (channel 0)"),
    (good(image_std=[0.5, 0, 0.5]), "Invalid std value: 0 (channel 1)"),
    (good(image_std=[10.01, 0.5, 0.5]), "Invalid std value: 10.01 (channel 0)"),
    # channel 0 is tested whole before channel 1
    (good(image_mean=[0.5, 20, 0.5], image_std=[0, 0.5, 0.5]), "Invalid std value: 0 (channel 0)"),
    (good(image_mean=[0.5, "0.5", 0.5]), "Mean and std values must be numbers (channel 1)"),
    (good(rescale_factor="0.5"), "Rescale factor must be a number"),
    (good(rescale_factor=0), "Invalid rescale factor: 0"),
    (good(rescale_factor=10.5), "Invalid rescale factor: 10.5"),
    (good(crop_size=0), "Invalid crop size"),
    (good(crop_size=8193), "Invalid crop size"),
    (good(crop_size=0, do_center_crop=False), "Invalid crop size"),
    (good(crop_size={"height": 0, "width": 8}), "Crop dimensions must be positive"),
    (good(crop_size={"height": 8}), "Crop size dict must contain 'height' and 'width' keys"),
    (good(crop_size={"height": 8.0, "width": 8}), "Crop dimensions must be integers"),
    (good(crop_size={"height": 9000, "width": 8}), "Crop dimensions too large"),
    (good(crop_size=[224, 224]), "Crop size must be int or dict with height/width"),
    (good(crop_size=None), "Crop size must be int or dict with height/width"),
])
def test_each_rule_refuses_with_its_message(cfg, message):
    with pytest.raises(ValueError) as err:
        CustomPicturePrep(cfg)
    assert str(err.value) == message


@pytest.mark.parametrize("cfg", [
    good(size={"height": 8192, "width": 8192}),
    good(size={"height": True, "width": 8}),
    good(image_mean=(10, -10, 0.0), image_std=(10, 1e-37, 1)),
    good(rescale_factor=10),
    good(rescale_factor=True),
    good(rescale_factor=float("nan")),
    good(crop_size=224),
    good(do_center_crop=None, do_resize="", resample="anything"),
    good(extra="kept"),
])
def test_configurations_within_the_rules_are_kept(cfg):
    prep = CustomPicturePrep(cfg)
    assert prep.cfg == cfg and type(prep.cfg) is dict
    assert prep.expected_keys == KEYS


def test_cfg_is_a_shallow_copy_of_a_dictionary():
    cfg = good()
    prep = CustomPicturePrep(cfg=cfg)
    cfg["size"]["height"] = 99
    cfg["new"] = 1
    assert prep.cfg["size"]["height"] == 99 and "new" not in prep.cfg


def test_a_mapping_with_to_dict_is_converted_first():
    class Dotted(dict):
        def toDict(self):
            return dict(self, via="toDict")

    prep = CustomPicturePrep(Dotted(good()))
    assert prep.cfg["via"] == "toDict" and type(prep.cfg) is dict


@pytest.mark.parametrize("arg, message", [
    ([], "Expected dict or DotMap, got list"),
    ("cfg", "Expected dict or DotMap, got str"),
    (None, "Expected dict or DotMap, got NoneType"),
])
def test_other_arguments_are_refused(arg, message):
    with pytest.raises(TypeError, match=message):
        CustomPicturePrep(arg)


def test_to_dict_giving_none_fails_at_the_first_key():
    class Empty:
        def toDict(self):
            return None

    with pytest.raises(TypeError, match="'NoneType' object is not iterable"):
        CustomPicturePrep(Empty())


@pytest.mark.parametrize("field, value, expected", [
    ("cfg", [], "dict"), ("cfg", type("D", (dict,), {})(), "dict"),
    ("expected_keys", {}, "list"), ("expected_keys", type("L", (list,), {})(), "list"),
])
def test_fields_take_exactly_their_type_or_none(field, value, expected):
    prep = CustomPicturePrep(good())
    with pytest.raises(TypeError, match=f"Expected {expected}, got {type(value).__name__}"):
        setattr(prep, field, value)
    setattr(prep, field, None)
    assert getattr(prep, field) is None
    setattr(prep, field, {} if expected == "dict" else [])
    delattr(prep, field)
    assert getattr(prep, field) is None


# ------------------------------------------------------------ input images

@pytest.mark.parametrize("image, message", [
    (np.zeros((8, 8, 3), np.uint8), "Expected PIL.Image.Image, got <class 'numpy.ndarray'>"),
    (None, "Expected PIL.Image.Image, got <class 'NoneType'>"),
    (Image.new("P", (8, 8)), "Unsupported image mode: P"),
    (Image.new("I;16", (8, 8)), "Unsupported image mode: I;16"),
    (Image.new("RGB", (0, 8)), "Image dimensions must be positive"),
    (Image.new("L", (16385, 1)), "Image too large (max: 16384x16384)"),
])
def test_images_breaking_a_rule_are_refused_before_any_step(image, message):
    with pytest.raises(ValueError) as err:
        CustomPicturePrep(good())(image)
    assert str(err.value) == message


@pytest.mark.parametrize("mode", ["RGB", "RGBA", "L"])
def test_the_three_modes_pass(mode):
    prep = CustomPicturePrep(good(do_normalize=False, do_rescale=False))
    out = prep(Image.new(mode, (16384, 1)))
    assert out["pixel_values"][0].shape[-2:] == (8, 16)


@pytest.mark.parametrize("fmt", ["PNG", "JPEG", "BMP"])
def test_images_opened_from_a_file_are_read(tmp_path, fmt):
    """Verifying a file image makes it unusable in Pillow; a second copy is verified instead."""
    src = Image.fromarray(np.arange(8 * 16 * 3, dtype=np.uint8).reshape(8, 16, 3))
    path = tmp_path / f"crop.{fmt.lower()}"
    src.save(path, fmt)
    opened = Image.open(path)
    prep = CustomPicturePrep(good(do_resize=False, do_normalize=False, do_rescale=False))
    out = prep(opened)["pixel_values"][0]
    expected = np.asarray(Image.open(path).convert("RGB"), np.float32).transpose(2, 0, 1)
    assert np.array_equal(out, expected)
    assert opened.size == (16, 8) and np.array_equal(np.asarray(opened), expected.transpose(1, 2, 0))
    loaded = Image.open(path)
    loaded.load()
    assert np.array_equal(prep(loaded)["pixel_values"][0], expected)


def test_a_corrupt_file_image_is_refused(tmp_path):
    path = tmp_path / "broken.png"
    Image.new("RGB", (16, 8), (1, 2, 3)).save(path)
    data = bytearray(path.read_bytes())
    data[-16:-12] = bytes(4)  # the image data chunk's checksum (IEND is the last 12 bytes)
    path.write_bytes(bytes(data))
    with pytest.raises(ValueError, match="^Image appears to be corrupted$") as err:
        CustomPicturePrep(good())(Image.open(path))
    assert err.value.__context__ is not None


def test_a_pre_processor_made_without_its_constructor_stands_in_the_allocated_state():
    from tests.support.bare_objects import probe_lines

    lines = probe_lines("""
from PIL import Image
from orvane_anpr.picture_prep import CustomPicturePrep
img = Image.new("RGB", (20, 10))
p = CustomPicturePrep.__new__(CustomPicturePrep)
probe("fields", lambda: [p.cfg, p.expected_keys])
probe("call", lambda: p(img))
probe("crop", lambda: p.center_crop(img))
p.cfg = {"do_resize": True, "size": {"height": 4, "width": 8}}
probe("assigned", lambda: p(img)["pixel_values"][0].shape)
""")
    assert lines[0] == "fields [None, None]"
    assert lines[1].startswith("call ValueError Image processing failed: ")
    assert lines[2].startswith("crop TypeError ")
    assert lines[3:] == ["assigned (3, 4, 8)"]

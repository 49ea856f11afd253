"""Argument resolution of the three entry points."""
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

from orvane_anpr import orvane_anpr_sdk as sdk

from .fakes import FakeClient, FakeDetector, FakeOcrV14, FakeOcrV16, det

D, O, M, X = FakeDetector(), FakeOcrV16(), FakeClient(), object()

# image of each resolver's own kind
IMAGES = {
    "cv2": np.zeros((4, 4, 3), np.uint8),
    "pil": Image.new("RGB", (4, 4)),
    "file": "car.jpg",
}
RESOLVERS = {
    "cv2": sdk._resolve_args_cv2,
    "pil": sdk._resolve_args_pil,
    "file": sdk._resolve_args_file,
}

# (arguments, resolved) with "I" standing for the resolver's image
CASES = [
    ((D, O, "I", None), (D, O, "I", None)),
    ((D, O, "I", M), (D, O, "I", M)),
    ((D, "I", None, None), (D, None, "I", None)),
    ((D, "I", M, None), (D, None, "I", M)),
    ((D, "I", M, X), (D, None, "I", M)),
    ((D, None, "I", None), (D, None, "I", None)),
    ((O, "I", None, None), (None, O, "I", None)),
    ((O, "I", M, None), (None, O, "I", M)),
    ((O, "I", M, X), (None, O, "I", M)),
]


def _fill(values, image):
    return tuple(image if v == "I" else v for v in values)


@pytest.mark.parametrize("kind", sorted(RESOLVERS))
@pytest.mark.parametrize("args, expected", CASES)
def test_calling_forms(kind, args, expected):
    image = IMAGES[kind]
    got = RESOLVERS[kind](*_fill(args, image))
    assert isinstance(got, tuple) and len(got) == 4
    assert all(g is e for g, e in zip(got, _fill(expected, image)))


@pytest.mark.parametrize(
    "kind, second",
    [
        ("cv2", "car.jpg"),  # text is no array
        ("cv2", Image.new("RGB", (2, 2))),
        ("pil", np.zeros((2, 2, 3), np.uint8)),
        ("file", Path("car.jpg")),  # a path object is not text
        ("file", np.zeros((2, 2, 3), np.uint8)),
    ],
)
def test_second_argument_of_another_kind_is_taken_as_the_ocr(kind, second):
    assert RESOLVERS[kind](D, second, "c", "d") == (D, second, "c", "d")


def test_image_subclasses_count_as_images():
    class Frame(np.ndarray):
        pass

    class Text(str):
        pass

    frame = np.zeros((2, 2, 3), np.uint8).view(Frame)
    assert sdk._resolve_args_cv2(D, frame, None, None)[2] is frame
    text = Text("a.png")
    assert sdk._resolve_args_file(D, text, None, None)[2] is text


def test_object_with_both_operations_is_the_detector():
    class Both:
        def detector(self, img):
            return []

        def predict(self, x):
            return ("", 0)

    both = Both()
    image = IMAGES["cv2"]
    assert sdk._resolve_args_cv2(both, image, None, None) == (both, None, image, None)


@pytest.mark.parametrize("first", [None, 42, "car.jpg", object()])
@pytest.mark.parametrize("kind", sorted(RESOLVERS))
def test_first_argument_must_be_a_model(kind, first):
    with pytest.raises(TypeError, match=r"^First arg must be a detector or OCR model$"):
        RESOLVERS[kind](first, IMAGES[kind], None, None)


@pytest.mark.parametrize(
    "entry, image",
    [
        (sdk.orvane_anpr_from_cv2, np.zeros((4, 4, 3), np.uint8)),
        (sdk.orvane_anpr_from_pil, Image.new("RGB", (4, 4))),
        (sdk.orvane_anpr_from_image_file, "/no/such/file.png"),
    ],
)
@pytest.mark.parametrize("first_is_none", [True, False])
def test_entry_points_refuse_before_touching_the_image(entry, image, first_is_none):
    ocr = FakeOcrV16()
    args = (None, ocr, image) if first_is_none else (42, image)
    with pytest.raises(TypeError, match="First arg must be a detector or OCR model"):
        entry(*args)
    assert ocr.calls == []


def test_role_test_lets_other_lookup_errors_through():
    class Broken:
        @property
        def detector(self):
            raise RuntimeError("boom")

    with pytest.raises(RuntimeError, match="boom"):
        sdk._is_det_model(Broken())
    with pytest.raises(RuntimeError, match="boom"):
        sdk.orvane_anpr_from_cv2(Broken(), IMAGES["cv2"])


@pytest.mark.parametrize(
    "obj, det_role, ocr_role",
    [(None, False, False), (FakeDetector(), True, False), (FakeOcrV14(), False, True), (1, False, False)],
)
def test_role_predicates(obj, det_role, ocr_role):
    assert sdk._is_det_model(obj) is det_role
    assert sdk._is_ocr_model(obj) is ocr_role


@pytest.mark.parametrize(
    "name, batch",
    [("ov_anpr_ocr_v14_base", True), ("ReaderV14", True), ("ov_anpr_ocr_v15_base", False),
     ("ov_anpr_ocr", False), ("v1_4", False)],
)
def test_batch_reader_is_told_by_class_name(name, batch):
    cls = type(name, (), {"predict": lambda self, x: x})
    assert sdk._is_v14_ocr(cls()) is batch


@pytest.mark.parametrize("entry", [sdk.orvane_anpr_from_cv2, sdk.orvane_anpr_from_pil,
                                   sdk.orvane_anpr_from_image_file])
def test_argument_count(entry):
    with pytest.raises(TypeError):
        entry()
    with pytest.raises(TypeError):
        entry(D, O, None, None, None)


def test_private_helpers_take_exactly_four_arguments():
    with pytest.raises(TypeError):
        sdk._run_pipeline(None, None, None)
    with pytest.raises(TypeError):
        sdk._resolve_args_cv2(D, None, None)


def test_keywords_by_parameter_name():
    image = np.zeros((8, 8, 3), np.uint8)
    detector = FakeDetector([det([0, 0, 4, 4])])
    out = sdk.orvane_anpr_from_cv2(anpr_d_or_ocr=detector, anpr_r_or_img=image)
    assert detector.images[0] is image
    assert len(out["results"]) == 1

"""The pixel limit: an image whose header declares too many pixels is refused
before it is decoded, in the file and PIL entry points."""
import io

import pytest
from PIL import Image

from orvane_anpr import orvane_anpr_sdk as sdk
from tests.support.pictures import (declared_jpeg, eps, ico_holding_png, junk_marked_jpeg,
                                   many_scans_jpeg, mpo_of_many_scans_second)

from .fakes import FakeDetector

SETTING = "ORVANE_MAX_IMAGE_PIXELS"



def test_declared_size_above_the_default_is_refused_undecoded(tmp_path, monkeypatch):
    monkeypatch.delenv(SETTING, raising=False)
    path = tmp_path / "bomb.jpg"
    path.write_bytes(declared_jpeg(8000, 7000))
    detector = FakeDetector()
    with pytest.raises(ValueError) as caught:
        sdk.orvane_anpr_from_image_file(detector, str(path))
    assert str(caught.value) == (
        "Failed to load image: image of 8000x7000 pixels (56000000) is above the limit of "
        "50000000 pixels (ORVANE_MAX_IMAGE_PIXELS)")
    assert caught.value.__suppress_context__ or caught.value.__context__ is None
    assert detector.images == []
    with Image.open(path) as picture, pytest.raises(ValueError, match="^image of 8000x7000 "):
        sdk.orvane_anpr_from_pil(detector, picture)
    assert detector.images == []


@pytest.mark.parametrize("limit, size, refused", [
    ("100", (10, 10), False),          # exactly the limit
    ("100", (11, 10), True),
    ("1_000", (40, 30), True),
    (" 5000 ", (40, 30), False),
    ("", (40, 30), False),             # empty: the default
])
def test_the_limit_is_a_setting(tmp_path, monkeypatch, limit, size, refused):
    monkeypatch.setenv(SETTING, limit)
    path = tmp_path / "x.png"
    Image.new("RGB", size, (255, 0, 0)).save(path)
    for call in (lambda d: sdk.orvane_anpr_from_image_file(d, str(path)),
                 lambda d: sdk.orvane_anpr_from_pil(d, Image.new("RGB", size))):
        detector = FakeDetector()
        if refused:
            with pytest.raises(ValueError, match=SETTING):
                call(detector)
            assert detector.images == []
        else:
            call(detector)
            assert detector.images[0].shape == (size[1], size[0], 3)


@pytest.mark.parametrize("value", ["0", "-5", "many", "1e6", "99999999999999999999999"])
def test_a_bad_setting_is_named(tmp_path, monkeypatch, value):
    monkeypatch.setenv(SETTING, value)
    path = tmp_path / "x.png"
    Image.new("RGB", (4, 4)).save(path)
    message = f"^{SETTING} must be a whole number of pixels above 0, not '{value}'$"
    with pytest.raises(ValueError, match=message):
        sdk.orvane_anpr_from_image_file(FakeDetector(), str(path))
    with pytest.raises(ValueError, match=message):
        sdk.orvane_anpr_from_pil(FakeDetector(), Image.new("RGB", (4, 4)))


@pytest.mark.parametrize("data", [ico_holding_png(12000, 12000), eps(640, 480)],
                         ids=["ico", "eps"])
def test_formats_outside_the_list_are_not_opened(tmp_path, data):
    path = tmp_path / "picture.png"
    path.write_bytes(data)
    detector = FakeDetector()
    with pytest.raises(ValueError, match="^Failed to load image$") as caught:
        sdk.orvane_anpr_from_image_file(detector, str(path))
    assert isinstance(caught.value.__context__, Image.UnidentifiedImageError)
    assert detector.images == []


SCANS_REFUSAL = ("JPEG image of more than 500 scans is not decoded "
                 "(each scan is one more pass over the whole image)")


# A segment whose length field says less than its own two bytes: libjpeg and
# Pillow skip just the field and read on.
SHORT_APP1 = b"\xff\xe1\x00\x00"
SHORT_COM = b"\xff\xfe\x00\x01"


@pytest.mark.parametrize("scans, comment_sos, lead, refused", [
    (10, 0, b"", False),      # an ordinary progressive JPEG
    (500, 0, b"", False),     # the most scans read
    (501, 0, b"", True),
    (5000, 0, b"", True),
    (10, 5000, b"", False),   # start-of-scan bytes inside a comment are no scans
    (2000, 0, SHORT_APP1, True),
    (2000, 0, SHORT_COM, True),
    (10, 0, SHORT_APP1, False),
], ids=["10", "500", "501", "5000", "comment", "short-app1", "short-comment", "short-app1-10"])
def test_a_jpeg_of_too_many_scans_is_refused_undecoded(tmp_path, scans, comment_sos, lead, refused):
    path = tmp_path / "scans.jpg"
    path.write_bytes(many_scans_jpeg(scans, comment_sos, lead))
    calls = [("Failed to load image: ", lambda d: sdk.orvane_anpr_from_image_file(d, str(path))),
             ("", lambda d: sdk.orvane_anpr_from_pil(d, Image.open(path)))]
    for prefix, call in calls:
        detector = FakeDetector()
        if refused:
            with pytest.raises(ValueError) as caught:
                call(detector)
            assert str(caught.value) == prefix + SCANS_REFUSAL
            assert detector.images == []
        else:
            call(detector)
            assert detector.images[0].shape == (24, 32, 3)
            assert list(detector.images[0][5, 5]) == pytest.approx([40, 40, 200], abs=3)


def test_the_scans_of_the_frame_given_are_counted(tmp_path):
    """A multi-picture file's frame is counted from its own start."""
    path = tmp_path / "two.mpo"
    path.write_bytes(mpo_of_many_scans_second(2000))
    detector = FakeDetector()
    with Image.open(path) as picture:
        sdk.orvane_anpr_from_pil(detector, picture)  # the first frame: ten scans
        assert list(detector.images[0][5, 5]) == pytest.approx([40, 40, 200], abs=3)
    with Image.open(path) as picture:
        picture.seek(1)
        with pytest.raises(ValueError) as caught:
            sdk.orvane_anpr_from_pil(detector, picture)
    assert str(caught.value) == SCANS_REFUSAL
    assert len(detector.images) == 1


@pytest.mark.parametrize("scans, refused", [(3000, True), (12, False)])
def test_codes_libjpeg_passes_over_in_coded_data_hide_no_scans(scans, refused):
    """A code below the frame markers inside coded data has no length: what
    follows it is still coded data and scans."""
    data = junk_marked_jpeg(scans)
    detector = FakeDetector()
    with Image.open(io.BytesIO(data)) as picture:
        if refused:
            with pytest.raises(ValueError) as caught:
                sdk.orvane_anpr_from_pil(detector, picture)
            assert str(caught.value) == SCANS_REFUSAL
            assert detector.images == []
        else:
            sdk.orvane_anpr_from_pil(detector, picture)
            assert list(detector.images[0][5, 5]) == pytest.approx([40, 40, 200], abs=3)


def test_the_setting_stops_at_pillows_own_limit(tmp_path, monkeypatch):
    """Above Pillow's limit Pillow refuses first, whatever the setting, and its
    process-wide limit is left as it is; a caller who lifts it leaves the setting
    alone in force."""
    monkeypatch.setenv(SETTING, str(10**9))
    path = tmp_path / "big.jpg"
    path.write_bytes(declared_jpeg(20000, 10000))
    pillow_limit = Image.MAX_IMAGE_PIXELS
    assert 20000 * 10000 > 2 * pillow_limit
    detector = FakeDetector()
    with pytest.raises(ValueError, match="^Failed to load image$") as caught:
        sdk.orvane_anpr_from_image_file(detector, str(path))
    assert isinstance(caught.value.__context__, Image.DecompressionBombError)
    assert Image.MAX_IMAGE_PIXELS == pillow_limit and detector.images == []

    monkeypatch.setattr(Image, "MAX_IMAGE_PIXELS", None)
    monkeypatch.setenv(SETTING, str(20000 * 10000 - 1))
    with pytest.raises(ValueError, match=r"^Failed to load image: image of 20000x10000 pixels "
                                         r"\(200000000\) is above the limit of 199999999 "):
        sdk.orvane_anpr_from_image_file(detector, str(path))
    assert detector.images == []

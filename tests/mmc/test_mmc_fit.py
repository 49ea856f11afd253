"""JPEG fitting: input kinds, first fit, quality search, last shrink."""
import io

import numpy as np
import pytest
from PIL import Image

from tests.support.pictures import eps, ico_holding_png

BUDGET = 204800


@pytest.fixture
def fit(client):
    return client._to_jpeg_bytes


@pytest.fixture
def encodes(mmc, monkeypatch):
    """Replaces the encoder: records (size, mode, quality, image) and answers
    bytes([quality]) * size_for(quality, image size)."""
    class Calls(list):
        rule = {"size": lambda q, wh: 1000}

    calls = Calls()
    rule = calls.rule

    def fake(self, pil_img, quality):
        calls.append((pil_img.size, pil_img.mode, quality, pil_img))
        return bytes([quality]) * rule["size"](quality, pil_img.size)

    monkeypatch.setattr(mmc.ov_anpr_mmc, "_jpeg_encode", fake)
    return calls


def _decode(data):
    return Image.open(io.BytesIO(data))


def _ppm(w, h):
    return f"P6 {w} {h} 255\n".encode() + bytes(range(256)) * (w * h * 3 // 256) + bytes(w * h * 3 % 256)


def test_constants(mmc):
    assert (mmc._MAX_SIDE, mmc._START_QUALITY, mmc._MIN_QUALITY) == (640, 70, 35)
    assert (mmc._TARGET_BYTES, mmc._RAW_PASS_LIMIT) == (204800, 5242880)


def test_raw_pass_up_to_the_limit(fit):
    data = b"\x00" * 5242880
    assert fit(data) is data
    assert fit(b"") == b""
    assert fit(b"not an image") == b"not an image"


def test_longer_bytes_are_decoded_and_fitted(fit):
    data = _ppm(1400, 1249)
    assert len(data) > 5242880
    out = fit(data)
    img = _decode(out)
    assert (img.format, img.size) == ("JPEG", (640, 570))


@pytest.mark.parametrize("picture", [ico_holding_png(4000, 4000), eps(640, 480)], ids=["ico", "eps"])
def test_formats_outside_the_list_are_not_opened(fit, picture):
    # past the raw-pass limit, so the bytes would be decoded and fitted
    assert fit(picture + b"\0" * 5242880) == b""


@pytest.mark.parametrize("value", [b"\x01" * 5242881, 5, [1, 2, 3], None, "picture.jpg"])
def test_unusable_input_gives_empty(fit, value):
    assert fit(value) == b""


@pytest.mark.parametrize(
    "size, fitted",
    [
        ((1920, 1080), (640, 360)),
        ((4000, 3000), (640, 480)),
        ((1000, 3000), (213, 640)),
        ((640, 480), (640, 480)),
        ((300, 200), (300, 200)),
        ((641, 480), (640, 479)),
        ((1077, 500), (639, 297)),
    ],
)
def test_first_fit_sizes(fit, size, fitted):
    assert _decode(fit(Image.new("RGB", size, (90, 120, 30)))).size == fitted


@pytest.mark.parametrize("size", [(700, 1), (1000, 1), (1, 1000)])
def test_first_fit_to_zero_gives_empty(fit, size):
    assert fit(Image.new("RGB", size)) == b""


def test_output_is_pillows_own_encoding(fit):
    rng = np.random.default_rng(1)
    img = Image.fromarray(rng.integers(0, 255, (1080, 1920, 3), dtype=np.uint8), "RGB")
    buf = io.BytesIO()
    img.resize((640, 360), Image.Resampling.LANCZOS).save(buf, "JPEG", quality=70)
    assert fit(img) == buf.getvalue()


def test_rgb_image_is_used_as_given(fit, encodes):
    img = Image.new("RGB", (64, 48))
    fit(img)
    assert encodes[0][3] is img and encodes[0][2] == 70


@pytest.mark.parametrize("mode", ["L", "P", "RGBA", "CMYK", "1", "I;16"])
def test_other_modes_are_converted_to_rgb(fit, encodes, mode):
    img = Image.new(mode, (40, 30))
    fit(img)
    (size, got_mode, quality, pil) = encodes[0]
    assert (size, got_mode, quality) == ((40, 30), "RGB", 70)
    assert pil.tobytes() == img.convert("RGB").tobytes()


def test_three_channel_array_is_bgr(fit, encodes):
    arr = np.zeros((3, 4, 3), np.uint8)
    arr[1, 2] = (10, 20, 200)
    fit(arr)
    assert encodes[0][3].getpixel((2, 1)) == (200, 20, 10)


@pytest.mark.parametrize(
    "arr",
    [
        np.arange(5 * 7 * 3, dtype=np.uint8).reshape(5, 7, 3),
        np.arange(6 * 14 * 3, dtype=np.uint8).reshape(6, 14, 3)[::2, ::2],  # strided view
        np.asfortranarray(np.arange(5 * 7 * 3, dtype=np.uint8).reshape(5, 7, 3)),
    ],
)
def test_array_matches_pillow_of_reversed_channels(fit, encodes, arr):
    fit(arr)
    expected = Image.fromarray(np.ascontiguousarray(arr[..., ::-1]))
    assert encodes[0][3].tobytes() == expected.tobytes()


def test_four_channel_and_grey_arrays_keep_their_order(fit, encodes):
    rgba = np.zeros((2, 2, 4), np.uint8)
    rgba[0, 1] = (10, 20, 200, 255)
    fit(rgba)
    assert encodes[-1][3].getpixel((1, 0)) == (10, 20, 200)
    grey = np.full((2, 3), 77, np.uint8)
    fit(grey)
    assert encodes[-1][1] == "RGB" and encodes[-1][3].getpixel((0, 0)) == (77, 77, 77)


def test_array_pillow_cannot_convert_gives_empty(fit):
    assert fit(np.zeros((4, 4, 3), np.complex64)) == b""


@pytest.mark.parametrize(
    "sizes, qualities, chosen",
    [
        # 70 fits at once, also at exactly the budget
        ({70: BUDGET}, [70], 70),
        # highest fitting quality is 54
        (lambda q: 150000 + q * 1000, [70, 35, 52, 61, 56, 54, 55], 54),
        # all but 70 fit: 70 is encoded a second time
        (lambda q: BUDGET + 1 if q == 70 else BUDGET, [70, 35, 52, 61, 66, 68, 69, 70], 69),
    ],
)
def test_quality_search(fit, encodes, sizes, qualities, chosen):
    if isinstance(sizes, dict):
        encodes.rule["size"] = lambda q, wh: sizes[q]
    else:
        encodes.rule["size"] = lambda q, wh: sizes(q)
    out = fit(Image.new("RGB", (64, 48)))
    assert [c[2] for c in encodes] == qualities
    assert out[:1] == bytes([chosen]) and len(out) <= BUDGET


@pytest.mark.parametrize(
    "size, best, shrunk",
    [
        ((640, 480), 409600, (407, 305)),
        ((640, 360), 409600, (407, 229)),
        ((640, 480), 819200, (288, 216)),
        ((1920, 1080), 409600, (407, 229)),
    ],
)
def test_last_shrink(fit, encodes, size, best, shrunk):
    # every encoding of the fitted image is too big; the shrunk one fits at 70
    encodes.rule["size"] = lambda q, wh: best if max(wh) == 640 else 1000
    out = fit(Image.new("RGB", size))
    assert [c[2] for c in encodes] == [70, 35, 52, 43, 38, 36, 35, 70]
    assert encodes[-1][0] == shrunk
    assert out == bytes([70]) * 1000


def test_last_shrink_falls_back_to_35_whatever_its_size(fit, encodes):
    encodes.rule["size"] = lambda q, wh: 300000
    out = fit(Image.new("RGB", (640, 480)))
    assert [c[2] for c in encodes[-2:]] == [70, 35]
    assert out == bytes([35]) * 300000


def test_last_shrink_keeps_one_pixel(fit, encodes):
    encodes.rule["size"] = lambda q, wh: 10**6 if max(wh) == 640 else 10
    fit(Image.new("RGB", (640, 2)))
    assert encodes[-1][0] == (260, 1)


def test_encoder_failure_gives_empty(fit, mmc, monkeypatch):
    def broken(self, pil_img, quality):
        raise OSError("encoder error")

    monkeypatch.setattr(mmc.ov_anpr_mmc, "_jpeg_encode", broken)
    assert fit(Image.new("RGB", (8, 8))) == b""


def test_interrupt_is_not_swallowed(fit, mmc, monkeypatch):
    def interrupted(self, pil_img, quality):
        raise KeyboardInterrupt

    monkeypatch.setattr(mmc.ov_anpr_mmc, "_jpeg_encode", interrupted)
    with pytest.raises(KeyboardInterrupt):
        fit(Image.new("RGB", (8, 8)))


def test_real_search_picks_highest_fitting_quality(client):
    rng = np.random.default_rng(7)
    img = Image.fromarray(rng.integers(0, 255, (640, 640, 3), dtype=np.uint8), "RGB")
    sizes = {q: len(client._jpeg_encode(img, q)) for q in range(35, 71)}
    assert sizes[70] > BUDGET  # noise is expensive: the search has work to do
    out = client._to_jpeg_bytes(img)
    fitting = [q for q in range(35, 71) if sizes[q] <= BUDGET]
    if fitting:
        assert out == client._jpeg_encode(img, max(fitting))
    else:
        assert _decode(out).size[0] < 640


def test_jpeg_encode_is_plain_pillow_save(client):
    img = Image.new("RGB", (32, 16), (1, 2, 3))
    buf = io.BytesIO()
    img.save(buf, format="JPEG", quality=50)
    assert client._jpeg_encode(img, 50) == buf.getvalue()
    assert client._jpeg_encode(pil_img=img, quality=50) == buf.getvalue()

"""draw_results and the label font."""
import numpy as np
import pytest
from PIL import ImageFont

from .cli_helpers import bgr, draw_reference

DEJAVU = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"


class RecordingFont:
    def __init__(self, font):
        self.font = font
        self.labels = []

    def getbbox(self, text, *args, **kwargs):
        self.labels.append(text)
        return self.font.getbbox(text, *args, **kwargs)

    def __getattr__(self, name):
        return getattr(self.font, name)


@pytest.fixture
def font(cli, monkeypatch):
    rec = RecordingFont(cli._get_cli_font(16))
    monkeypatch.setattr(cli, "_get_cli_font", lambda font_size=16: rec)
    return rec


RESULTS = [
    [],
    [{"bbox": [20, 60, 120, 90], "ocr_text": "ABC123", "ocr_conf": 0.947}],
    [{"bbox": [10.9, -0.5, 80.2, 40.7], "ocr_text": "", "ocr_conf": 0.87},
     {"bbox": [50, 50, 150, 110, 0.9]}],
    [{"bbox": [-30, 100, 400, 300], "ocr_text": "EDGE", "ocr_conf": 1}],
]


@pytest.mark.parametrize("results", RESULTS)
def test_matches_pillow_steps(cli, results):
    image = bgr(120, 160)
    before = image.copy()
    out = cli.draw_results(image, results)
    assert out.shape == image.shape and out.dtype == np.uint8 and out.flags.c_contiguous
    assert np.array_equal(image, before)
    expected = draw_reference(image, results, cli._get_cli_font(16))
    assert np.array_equal(out, expected)


def test_non_contiguous_input(cli):
    wide = bgr(120, 320)
    view = wide[:, ::2]
    results = [{"bbox": [5, 40, 60, 80], "ocr_text": "Q", "ocr_conf": 0.5}]
    assert np.array_equal(cli.draw_results(view, results),
                          draw_reference(np.ascontiguousarray(view), results, cli._get_cli_font(16)))


def test_labels(cli, font):
    cli.draw_results(bgr(), [{"bbox": [0, 0, 5, 5], "ocr_text": "ABC123", "ocr_conf": 0.947},
                             {"bbox": [0, 0, 5, 5], "ocr_text": "", "ocr_conf": 0.87},
                             {"bbox": [0, 0, 5, 5]},
                             {"bbox": [0, 0, 5, 5], "ocr_text": 42, "ocr_conf": 1},
                             {"bbox": [0, 0, 5, 5], "ocr_text": "Z", "ocr_conf": 0}])
    assert font.labels == ["ABC123 (0.95)", " (0.87)", "N/A (0.00)", "42 (1.00)", "Z (0.00)"]


def test_label_placement(cli):
    font = cli._get_cli_font(16)
    left, top, right, bottom = font.getbbox("P (0.50)")
    th = bottom - top
    image = np.zeros((200, 200, 3), np.uint8)
    for y1, above in ((th + 10, False), (th + 11, True)):
        out = cli.draw_results(image, [{"bbox": [50, y1, 150, 190], "ocr_text": "P",
                                        "ocr_conf": 0.5}])
        ly = y1 - 10 if above else y1 + th + 10
        green = (out[:, 60, 0] == 0) & (out[:, 60, 1] == 255) & (out[:, 60, 2] == 0)
        rows = set(np.flatnonzero(green))
        background = set(range(max(ly - th - 5, 0), ly + 6))
        box_edges = {y1, y1 + 1, 189, 190}  # outline width 2, inside the corners
        assert rows == background | box_edges


@pytest.mark.parametrize("bad, error", [
    ({"ocr_text": "X"}, KeyError),
    ({"bbox": [1, 2, 3]}, IndexError),
    ({"bbox": ["a", 2, 3, 4]}, ValueError),
    ({"bbox": [1, 2, 3, 4], "ocr_conf": "high"}, ValueError),
])
def test_bad_records_raise(cli, bad, error):
    with pytest.raises(error):
        cli.draw_results(bgr(), [bad])


def test_font_choice(cli, monkeypatch):
    font = cli._get_cli_font()
    assert isinstance(font, ImageFont.FreeTypeFont) and font.path == DEJAVU and font.size == 16
    assert cli._get_cli_font(30).size == 30
    import platform
    monkeypatch.setattr(platform, "system", lambda: "Windows")
    fallback = cli._get_cli_font(16)
    assert not (isinstance(fallback, ImageFont.FreeTypeFont)
                and getattr(fallback, "path", "") == DEJAVU)
    assert len(fallback.getbbox("AB")) == 4
    # the built-in font still draws a label
    out = cli.draw_results(bgr(), [{"bbox": [10, 40, 60, 80], "ocr_text": "W", "ocr_conf": 0.5}])
    assert out.shape == (120, 160, 3)


def _sample_plate_texts():
    """The plate texts of the samples that are not Latin (Japanese, Korean)."""
    import json
    from pathlib import Path

    expected = json.loads((Path(__file__).resolve().parents[2] / "samples" / "expected.json")
                          .read_text())
    texts = {p["text"] for plates in expected.values() for p in plates}
    return sorted(t for t in texts if any(ord(c) > 0x24F for c in t))


MISSING_GLYPH = "\U0010FFFD"  # no font has it: drawn as the missing-glyph box


@pytest.mark.parametrize("text", _sample_plate_texts() + ["서울12가3456"])
def test_cjk_plate_text_is_drawn_with_its_own_glyphs(cli, text):
    image = np.zeros((200, 400, 3), np.uint8)
    record = {"bbox": [20, 120, 380, 180], "ocr_text": text, "ocr_conf": 0.99}
    boxes = "".join(c if ord(c) < 0x80 else MISSING_GLYPH for c in text)
    drawn = cli.draw_results(image, [record])
    as_boxes = cli.draw_results(image, [dict(record, ocr_text=boxes)])
    assert not np.array_equal(drawn, as_boxes)
    font = cli._label_font(cli._get_cli_font(16), f"{text} (0.99)")
    assert "CJK" in font.path and font.size == 16


def test_latin_labels_keep_the_first_font(cli):
    font = cli._get_cli_font(16)
    assert cli._label_font(font, "ÄÖ-123 (0.99)") is font

"""ov-anpr read through the package's real factories and pipeline on tiny models
with fixed outputs (served from a local folder), so boxes and texts are exact."""
import io
import json
import sys

import numpy as np
import pytest
from PIL import Image

from tests.support.onnx_models import per_image_constant, reading_scores

from .cli_helpers import Terminal

VOCAB = ["<pad>", "<s>", "<unk>", "</s>", "A", "B", "7"]
ROWS = [[0.25, 0.5, 0.1, 0.05, 0.9], [0.75, 0.25, 0.2, 0.1, 0.8]]  # cx, cy, w, h, score
BOXES = [[40, 47, 60, 52], [130, 20, 170, 30]]                     # on a 200 x 100 image


@pytest.fixture
def tiny_model_folder(tmp_path, monkeypatch, cli):
    """The tiny models served from a local folder, not fetched yet."""
    import orvane_anpr
    for name in ("orvane_anpr_from_image_file", "ov_anpr_detector_v16", "ov_anpr_ocr_v16"):
        try:
            real = getattr(orvane_anpr, name)
        except AttributeError:
            pytest.skip(f"{name} is not built")
        monkeypatch.setattr(cli, name, real)
    root = tmp_path / "models"
    (root / "v16").mkdir(parents=True)
    (root / "v16" / "orvane_anpr_d_v16_640p_fp32.dat").write_bytes(per_image_constant(ROWS))
    config = {"vocab": VOCAB, "national_mappings": {"korea": [0, 1, 2, 3, 4, 5, 6]},
              "mean": [0.5, 0.5, 0.5], "std": [0.5, 0.5, 0.5], "input_size": [16, 48],
              "max_seq_length": 5}
    ocr = per_image_constant(reading_scores("AB7", VOCAB))
    (root / "v16" / "orvane_anpr_r_v16_fp32.dat").write_bytes(ocr)
    (root / "v16" / "orvane_anpr_r_v16_fp32_config.dat").write_text(json.dumps(config))
    monkeypatch.setenv("ORVANE_ANPR_MODEL_URL", root.as_uri() + "/")
    monkeypatch.setenv("ORVANE_ANPR_SKIP_UPDATE", "1")
    return root


@pytest.fixture
def tiny_models(tiny_model_folder):
    """The tiny models, already fetched into the data directory."""
    import orvane_anpr
    orvane_anpr.ov_anpr_detector_v16("640p_fp32", backend="cpu")
    orvane_anpr.ov_anpr_ocr_v16("fp32", "univ", backend="cpu")
    return tiny_model_folder


@pytest.mark.parametrize("terminal", [False, True])
def test_first_run_shows_its_downloads(cli, tiny_model_folder, tmp_path,
                                                          monkeypatch, terminal):
    from .cli_helpers import make_image, read_args
    car = make_image(tmp_path / "car.jpg", size=(200, 100))
    out = Terminal() if terminal else io.StringIO()
    monkeypatch.setattr(sys, "stdout", out)
    cli.cmd_read(read_args([car], region="kr"))
    text = out.getvalue()
    lines = text.split("\n")
    assert lines[0] == "Processing 1 images | 640p_fp32/fp32 | Conf: 0.5"
    assert "car.jpg: 2 plates: AB7 (1.00), AB7 (1.00)" in lines
    if terminal:  # the transfers' lines, each ended before the result
        assert "\rv16/orvane_anpr_d_v16_640p_fp32.dat: " in text
        assert all(line.startswith("\r") for line in lines[1:lines.index(
            "car.jpg: 2 plates: AB7 (1.00), AB7 (1.00)")])
    else:  # a file or a pipe: one line as each transfer starts and one as it ends
        assert "\r" not in text
        files = ["orvane_anpr_d_v16_640p_fp32.dat", "orvane_anpr_r_v16_fp32.dat",
                 "orvane_anpr_r_v16_fp32_config.dat"]
        end = lines.index("car.jpg: 2 plates: AB7 (1.00), AB7 (1.00)")
        transfers = lines[1:end]
        assert len(transfers) == 2 * len(files)
        for name in files:
            (start,) = [i for i, ln in enumerate(transfers)
                        if ln.startswith(f"v16/{name}: downloading")]
            assert transfers[start + 1].startswith(f"v16/{name}: done, ")
        assert lines[end:] == ["car.jpg: 2 plates: AB7 (1.00), AB7 (1.00)", "",
                               "Total: 2 plates from 1 images", ""]


def test_unreadable_images_say_why(cli, tiny_models, tmp_path, capsys, monkeypatch):
    from .cli_helpers import make_image, read_args
    (tmp_path / "text.jpg").write_text("not an image")
    big = make_image(tmp_path / "big.png", size=(200, 100))
    monkeypatch.setenv("ORVANE_MAX_IMAGE_PIXELS", "10000")
    with pytest.raises(SystemExit):
        cli.cmd_read(read_args([tmp_path / "text.jpg", big]))
    lines = capsys.readouterr().out.splitlines()
    assert lines[1] == ("text.jpg: Error: cannot read image: cannot identify image file "
                        f"'{tmp_path / 'text.jpg'}'")
    assert lines[2] == ("big.png: Error: cannot read image: image of 200x100 pixels (20000) is "
                        "above the limit of 10000 pixels (ORVANE_MAX_IMAGE_PIXELS)")


def test_formats_outside_the_list_are_not_opened(cli, tiny_models, tmp_path, capsys):
    from tests.support.pictures import eps, ico_holding_png
    from .cli_helpers import read_args
    (tmp_path / "icon.png").write_bytes(ico_holding_png(12000, 12000))
    (tmp_path / "drawing.jpg").write_bytes(eps(640, 480))
    with pytest.raises(SystemExit):
        cli.cmd_read(read_args([tmp_path / "icon.png", tmp_path / "drawing.jpg"]))
    lines = capsys.readouterr().out.splitlines()
    assert lines[1:3] == [f"{name}: Error: cannot read image: cannot identify image file "
                          f"'{tmp_path / name}'" for name in ("icon.png", "drawing.jpg")]


def test_bad_pixel_limit_is_named(cli, tiny_models, tmp_path, capsys, monkeypatch):
    from .cli_helpers import make_image, read_args
    monkeypatch.setenv("ORVANE_MAX_IMAGE_PIXELS", "abc")
    with pytest.raises(SystemExit):
        cli.cmd_read(read_args([make_image(tmp_path / "car.jpg")]))
    assert capsys.readouterr().out.splitlines()[1] == (
        "car.jpg: Error: Failed to process image. Check the model names, the region and the "
        "backend. Cause: ORVANE_MAX_IMAGE_PIXELS must be a whole number of pixels above 0, "
        "not 'abc'")


def test_read_with_package_models(cli, tiny_models, tmp_path, argv, capsys, monkeypatch):
    monkeypatch.chdir(tmp_path)
    capsys.readouterr()
    rng = np.random.default_rng(3)
    for name in ("one.jpg", "two.png"):
        Image.fromarray(rng.integers(0, 256, (100, 200, 3), dtype=np.uint8)).save(tmp_path / name)
    argv("one.jpg", "two.png", "--region", "kr", "--json", "out.json", "--output",
         str(tmp_path))
    assert cli.main() is None
    out = capsys.readouterr().out
    assert out.splitlines()[:3] == [
        "Processing 2 images | 640p_fp32/fp32 | Conf: 0.5",
        "one.jpg: 2 plates: AB7 (1.00), AB7 (1.00)",
        "  \u2192 Saved: detected_one.jpg",
    ]
    assert out.endswith("\nTotal: 4 plates from 2 images\n")
    records = json.loads((tmp_path / "out.json").read_text())
    assert [r["bbox"] for r in records[:2]] == BOXES
    assert [r["bbox_conf"] for r in records[:2]] == [0.89, 0.8]  # score x 100, truncated
    assert {r["filename"] for r in records} == {str(tmp_path / "one.jpg"),
                                                str(tmp_path / "two.png")}
    drawn = np.asarray(Image.open(tmp_path / "detected_two.png").convert("RGB"))
    assert tuple(drawn[49, 40]) == (0, 255, 0)


def test_missing_model_is_reported_per_image(cli, tiny_models, tmp_path, capsys):
    from .cli_helpers import make_image, read_args
    car = make_image(tmp_path / "car.jpg")
    with pytest.raises(SystemExit) as info:
        cli.cmd_read(read_args([car], detector_model="320p_fp32"))
    assert info.value.code == 1
    assert "car.jpg: Error: Model download failed." in capsys.readouterr().out

"""The read command and per-image recognition, with stand-in models."""
import io
import json
import os
import sys
from types import SimpleNamespace

import numpy as np
import pytest
from PIL import Image

from .cli_helpers import Terminal, plate, read_args


def run_read(cli, args, capsys):
    cli.cmd_read(args)
    return capsys.readouterr().out


# ------------------------------------------------------------------ process_image

@pytest.mark.parametrize("entry, expected", [
    (plate("12AB3456", 97, ltrb_conf=88),
     {"ocr_text": "12AB3456", "ocr_conf": 0.97, "bbox": [10, 20, 110, 60], "bbox_conf": 0.88}),
    (plate("X", 100, ltrb_conf=100), {"ocr_text": "X", "ocr_conf": 1.0, "bbox_conf": 1.0}),
    (plate("X", 1, ltrb_conf=0), {"ocr_conf": 1, "bbox_conf": 0}),
    (plate("X", 0.5), {"ocr_conf": 0.5}),
    ({}, {"ocr_text": "", "ocr_conf": 0, "bbox": [], "bbox_conf": 0}),
])
def test_process_image_records(cli, models, image, entry, expected):
    path = image("car.jpg")
    models.plates["car.jpg"] = [entry]
    records = cli.process_image(str(path), read_args([path]))
    assert len(records) == 1
    assert list(records[0]) == ["ocr_text", "ocr_conf", "bbox", "bbox_conf"]
    for key, value in expected.items():
        assert records[0][key] == value and type(records[0][key]) is type(value)


@pytest.mark.parametrize("result", [None, {}, {"ltrb_proc_sec": 0.1}, {"results": []}])
def test_process_image_without_results(cli, models, monkeypatch, result):
    monkeypatch.setattr(cli, "orvane_anpr_from_image_file", lambda d, o, p: result)
    assert cli.process_image("x.jpg", read_args([])) == []


def test_process_image_uses_defaults_for_missing_options(cli, models):
    cli.process_image("car.jpg", SimpleNamespace())
    assert models.calls[0] == ("ov_anpr_detector_v16", ("640p_fp32",), {"backend": "cpu"})
    assert models.calls[1] == ("ov_anpr_ocr_v16", ("fp32", "univ"), {"backend": "cpu"})
    assert models.calls[2][0] == "pipeline"


@pytest.mark.parametrize("det_version, ocr_version, det_factory, ocr_factory", [
    ("v16", "v16", "ov_anpr_detector_v16", "ov_anpr_ocr_v16"),
    ("v14", "v15", "ov_anpr_detector_v14", "ov_anpr_ocr_v15"),
    ("v14", "v14", "ov_anpr_detector_v14", "ov_anpr_ocr_v14"),
    ("v99", "v99", "ov_anpr_detector_v14", "ov_anpr_ocr_v14"),
])
def test_process_image_chooses_factories(cli, models, det_version, ocr_version, det_factory,
                                         ocr_factory):
    args = read_args([], detector_version=det_version, ocr_version=ocr_version,
                     backend="directml", region="germany", ocr_model="small_fp32")
    cli.process_image("car.jpg", args)
    assert models.calls[0] == (det_factory, ("640p_fp32",), {"backend": "directml"})
    assert models.calls[1] == (ocr_factory, ("small_fp32", "euplus"), {"backend": "directml"})


def test_unsupported_region_is_reported_before_any_model(cli, models):
    with pytest.raises(ValueError, match="^Unsupported region: 'atlantis'"):
        cli.process_image("car.jpg", read_args([], region="atlantis"))
    assert models.calls == []


def unreadable(reason):
    """The image-file entry point's error for a file it cannot read, with the
    error it replaced kept as its context."""
    err = ValueError("Failed to load image")
    err.__context__ = OSError(reason)
    return err


UNKNOWN = "(ov-anpr model-info lists the models)"


@pytest.mark.parametrize("failing, exc, message", [
    ("ov_anpr_detector_v16", RuntimeError("Model load failed (dv16)"), "Failed to process image."),
    ("ov_anpr_detector_v16", ValueError("Invalid model: 640p_fp32"),
     f"Unknown v16 detector model '640p_fp32' {UNKNOWN}"),
    ("ov_anpr_ocr_v16", ValueError("Invalid model: fp32"),
     f"Unknown v16 OCR model 'fp32' {UNKNOWN}"),
    ("orvane_anpr_from_image_file", unreadable("cannot identify image file 'car.jpg'"),
     "cannot read image: cannot identify image file 'car.jpg'"),
    ("orvane_anpr_from_image_file", ValueError("Failed to load image: image of 9x9 pixels"),
     "cannot read image: image of 9x9 pixels"),
    ("orvane_anpr_from_image_file", ValueError("Failed to load image"),
     "cannot read image: Failed to load image"),
    # the pipeline's own failures are not model names
    ("orvane_anpr_from_image_file", ValueError("Invalid model: x"), "Failed to process image."),
    ("ov_anpr_ocr_v16", RuntimeError("boom Unsupported region x"), "boom Unsupported region x"),
])
def test_process_image_failures(cli, models, monkeypatch, failing, exc, message):
    def fail(*args, **kwargs):
        raise exc
    monkeypatch.setattr(cli, failing, fail)
    with pytest.raises(ValueError) as info:
        cli.process_image("car.jpg", read_args([]))
    assert str(info.value).startswith(message)


GENERIC = "Failed to process image. Check the model names, the region and the backend."


def raised_during(outer, inner):
    """`outer` raised while `inner` was being handled."""
    try:
        try:
            raise inner
        except BaseException:
            raise outer
    except BaseException as e:
        return e


@pytest.mark.parametrize("failing, exc, cause", [
    ("ov_anpr_detector_v16",
     raised_during(RuntimeError("Model load failed (dv16)"),
                   raised_during(ImportError("initialization failed"),
                                 ModuleNotFoundError("No module named 'onnxruntime'"))),
     "No module named 'onnxruntime'"),
    ("ov_anpr_ocr_v16", RuntimeError("Model load failed (ocr)"), "Model load failed (ocr)"),
])
def test_generic_failure_names_its_cause(cli, models, monkeypatch, failing, exc, cause):
    def fail(*args, **kwargs):
        raise exc
    monkeypatch.setattr(cli, failing, fail)
    with pytest.raises(ValueError) as info:
        cli.process_image("car.jpg", read_args([]))
    assert str(info.value) == f"{GENERIC} Cause: {cause}"


@pytest.mark.parametrize("over, message", [
    (dict(detector_version="v14", detector_model="huge_640p"), "Unknown v14 detector model 'huge_640p'"),
    (dict(ocr_version="v15", ocr_model="tiny"), "Unknown v15 OCR model 'tiny'"),
    (dict(ocr_version="v14", ocr_model="fp16"), "Unknown v14 OCR model 'fp16'"),
])
def test_unknown_model_names_the_model(cli, models, monkeypatch, over, message):
    def reject(name, *args, **kwargs):
        raise ValueError(f"Invalid model: {name}")
    for factory in ("ov_anpr_detector_v14", "ov_anpr_ocr_v15", "ov_anpr_ocr_v14"):
        monkeypatch.setattr(cli, factory, reject)
    with pytest.raises(ValueError, match="^" + message):
        cli.process_image("car.jpg", read_args([], **over))


def test_failed_download_gets_its_own_message(cli, models, monkeypatch):
    def load(*args, **kwargs):
        try:
            raise ValueError("Download failed (dadmv16)")
        except ValueError:
            raise RuntimeError("Model load failed (dv16)")
    monkeypatch.setattr(cli, "ov_anpr_detector_v16", load)
    with pytest.raises(ValueError, match="^Model download failed."):
        cli.process_image("car.jpg", read_args([]))


def test_interrupt_is_not_converted(cli, models, monkeypatch):
    def interrupt(*args, **kwargs):
        raise KeyboardInterrupt
    monkeypatch.setattr(cli, "orvane_anpr_from_image_file", interrupt)
    with pytest.raises(KeyboardInterrupt):
        cli.process_image("car.jpg", read_args([]))


# ------------------------------------------------------------------ cmd_read

def test_read_two_images(cli, models, image, capsys):
    car, van = image("car.jpg"), image("van.jpg")
    models.plates["car.jpg"] = [plate("12AB3456", 97), plate("34CD5678", 81),
                                plate("LOW", 20)]
    out = run_read(cli, read_args([car, van]), capsys)
    assert out == ("Processing 2 images | 640p_fp32/fp32 | Conf: 0.5\n"
                   "car.jpg: 2 plates: 12AB3456 (0.97), 34CD5678 (0.81)\n"
                   "van.jpg: No plates\n"
                   "\n"
                   "Total: 2 plates from 2 images\n")


def test_models_are_built_once_per_run(cli, models, image, capsys):
    paths = [image(f"img{i}.jpg") for i in range(4)]
    run_read(cli, read_args(paths), capsys)
    assert len(models.built("ov_anpr_detector_v16")) == 1
    assert len(models.built("ov_anpr_ocr_v16")) == 1
    assert len(models.built("pipeline")) == 4


def test_read_calls_process_image_through_the_module(cli, models, image, capsys, monkeypatch):
    car = image("car.jpg")
    seen = []

    def replaced(path, args):
        seen.append(path)
        return [{"ocr_text": "REPL1", "ocr_conf": 0.9, "bbox": [1, 2, 3, 4], "bbox_conf": 0.8}]

    monkeypatch.setattr(cli, "process_image", replaced)
    out = run_read(cli, read_args([car]), capsys)
    assert seen == [str(car)]
    assert "car.jpg: 1 plates: REPL1 (0.90)\n" in out
    assert models.calls == []


def test_model_cache_lasts_one_run(cli, models, image, capsys):
    car = image("car.jpg")
    run_read(cli, read_args([car]), capsys)
    run_read(cli, read_args([car]), capsys)
    cli.process_image(str(car), read_args([car]))  # outside a run: built anew
    assert len(models.built("ov_anpr_detector_v16")) == 3


def test_single_plate_and_v14_processing_line(cli, models, image, capsys):
    car = image("car.jpg")
    models.plates["car.jpg"] = [plate("ABC", 90)]
    out = run_read(cli, read_args([car], detector_model="v14_small_640p_fp32",
                                  detector_version="v16", backend="cuda", confidence=1), capsys)
    lines = out.splitlines()
    assert lines[0] == "Processing 1 images | v14_small_640p_fp32 (cuda)/fp32 | Conf: 1"
    assert lines[1] == "car.jpg: No plates"


@pytest.mark.parametrize("threshold, kept", [(0.0, 3), (0.81, 2), (0.97, 1), (1.0, 0)])
def test_confidence_filter(cli, models, image, capsys, threshold, kept):
    car = image("car.jpg")
    models.plates["car.jpg"] = [plate("A", 97), plate("B", 81), plate("C", 0)]
    out = run_read(cli, read_args([car], confidence=threshold), capsys)
    assert out.splitlines()[-1] == f"Total: {kept} plates from 1 images"


ACCEPTED = "accepted: .jpg, .jpeg, .png, .bmp, .tiff, .tif, in any letter case"


def test_no_valid_files_says_why_each_is_skipped(cli, models, tmp_path, capsys):
    (tmp_path / "photo.gif").write_bytes(b"GIF89a")
    (tmp_path / "README").write_text("x")
    os.mkfifo(tmp_path / "pipe.jpg")
    args = read_args([tmp_path / "missing.jpg", tmp_path / "photo.gif", "*.jpg",
                      tmp_path / "README", tmp_path / "pipe.jpg"])
    with pytest.raises(SystemExit) as info:
        cli.cmd_read(args)
    assert info.value.code == 1
    assert capsys.readouterr().out == (
        f"Skip: {tmp_path / 'missing.jpg'} (no such file or folder)\n"
        f"Skip: {tmp_path / 'photo.gif'} (unsupported extension .gif; {ACCEPTED})\n"
        "Skip: *.jpg (no such file or folder)\n"
        f"Skip: {tmp_path / 'README'} (no image extension; {ACCEPTED})\n"
        f"Skip: {tmp_path / 'pipe.jpg'} (not a file or folder)\n"
        "No valid files\n")
    assert models.calls == []


def test_directory_scan_and_suffix_case(cli, models, tmp_path, image, capsys):
    shots = tmp_path / "shots"
    for name in ("a.jpg", "b.JPG", "c.Jpg", "d.png", "sub/f.jpg"):
        image(f"shots/{name}")
    (shots / "e.txt").write_text("x")
    named = image("PHOTO.JPG")
    run_read(cli, read_args([shots, named]), capsys)
    processed = [os.path.basename(c[1][2]) for c in models.built("pipeline")]
    assert sorted(processed) == ["PHOTO.JPG", "a.jpg", "b.JPG", "d.png"]
    assert processed[-1] == "PHOTO.JPG"


def test_directory_is_read_in_name_order(cli, models, tmp_path, image, capsys):
    # made in an order that is neither sorted nor grouped by suffix
    names = ["img_53.jpg", "img_06.PNG", "img_74.png", "img_10.JPG", "img_02.jpeg", "img_61.tif"]
    for name in names:
        image(f"shots/{name}")
    out = run_read(cli, read_args([tmp_path / "shots"]), capsys)
    processed = [os.path.basename(c[1][2]) for c in models.built("pipeline")]
    assert processed == sorted(names)
    assert [ln.split(":")[0] for ln in out.splitlines()[1:-2]] == sorted(names)


def test_directory_reads_only_regular_files(cli, models, tmp_path, image, capsys, monkeypatch):
    shots = tmp_path / "shots"
    image("shots/a.jpg")
    image("elsewhere/b.jpg")
    os.mkfifo(shots / "pipe.jpg")
    (shots / "sub.jpg").mkdir()
    os.symlink(tmp_path / "missing.jpg", shots / "broken.jpg")
    os.symlink(tmp_path / "elsewhere" / "b.jpg", shots / "link.jpg")
    monkeypatch.chdir(tmp_path)
    out = run_read(cli, read_args(["shots/"]), capsys)
    assert out.splitlines()[:4] == [
        "Skip: shots/broken.jpg (a link to nothing)",
        "Skip: shots/pipe.jpg (not a regular file)",
        "Skip: shots/sub.jpg (a folder)",
        "Processing 2 images | 640p_fp32/fp32 | Conf: 0.5",
    ]
    processed = [c[1][2] for c in models.built("pipeline")]
    assert processed == [str(shots / "a.jpg"), str(shots / "link.jpg")]


def test_each_file_is_processed_once(cli, models, tmp_path, image, capsys):
    car = image("dir/car.jpg")
    link = tmp_path / "same.jpg"
    os.link(car, link)
    out = run_read(cli, read_args([car, car, tmp_path / "dir", link]), capsys)
    assert len(models.built("pipeline")) == 1
    assert out.startswith("Processing 1 images |")


def test_failed_image_does_not_stop_the_run(cli, models, image, capsys):
    bad, good = image("bad.jpg"), image("good.jpg")
    models.fail["bad.jpg"] = unreadable("image file is truncated")
    models.plates["good.jpg"] = [plate("OK1", 90)]
    out = run_read(cli, read_args([bad, good]), capsys)
    lines = out.splitlines()
    assert lines[1] == "bad.jpg: Error: cannot read image: image file is truncated"
    assert lines[2] == "good.jpg: 1 plates: OK1 (0.90)"
    assert lines[-1] == "Total: 1 plates from 2 images"


def test_every_image_failing_exits_1(cli, models, image, capsys):
    bad = image("bad.jpg")
    models.fail["bad.jpg"] = ValueError("Failed to load image")
    with pytest.raises(SystemExit) as info:
        cli.cmd_read(read_args([bad]))
    assert info.value.code == 1
    assert capsys.readouterr().out.endswith("\nTotal: 0 plates from 1 images\n")


def test_json_file(cli, models, tmp_path, image, capsys):
    car, van = image("car.jpg"), image("van.jpg")
    models.plates["car.jpg"] = [plate("ÄB1", 97, ltrb=(1, 2, 3, 4), ltrb_conf=90),
                                plate("X", 10)]
    models.plates["van.jpg"] = [plate("V/2", 100, ltrb_conf=55)]
    target = tmp_path / "out" / ".." / "res.json"
    (tmp_path / "out").mkdir()
    out = run_read(cli, read_args([car, van], json=str(target)), capsys)
    resolved = tmp_path / "res.json"
    assert f"\nResults saved to: {resolved}\n" in out
    text = resolved.read_text()
    assert text == json.dumps(json.loads(text), indent=2)
    assert text.isascii() and "\\u00c4B1" in text and "V/2" in text and not text.endswith("\n")
    data = json.loads(text)
    assert data == [
        {"ocr_text": "ÄB1", "ocr_conf": 0.97, "bbox": [1, 2, 3, 4], "bbox_conf": 0.9,
         "filename": str(car)},
        {"ocr_text": "V/2", "ocr_conf": 1.0, "bbox": [10, 20, 110, 60], "bbox_conf": 0.55,
         "filename": str(van)},
    ]
    assert list(data[0]) == ["ocr_text", "ocr_conf", "bbox", "bbox_conf", "filename"]


def test_json_with_no_plates(cli, models, tmp_path, image, capsys):
    car = image("car.jpg")
    run_read(cli, read_args([car], json=str(tmp_path / "r.json")), capsys)
    assert (tmp_path / "r.json").read_text() == "[]"


@pytest.mark.parametrize("over, message", [
    ({"json": "{tmp}/nodir/r.json"},
     "Error: cannot write --json {tmp}/nodir/r.json: No such file or directory"),
    ({"json": "{tmp}"}, "Error: cannot write --json {tmp}: Is a directory"),
    ({"json": "{tmp}/car.jpg"}, "Error: --json {tmp}/car.jpg is one of the input images"),
    ({"output": "{tmp}/x.txt"},
     "Error: --output {tmp}/x.txt: cannot save an image as .txt; name a file ending in .jpg, "
     ".jpeg, .png, .bmp, .tiff, .tif, or a folder ending with /"),
    ({"output": "{tmp}/newdir"},
     "Error: --output {tmp}/newdir: no image extension; name a file ending in .jpg, .jpeg, "
     ".png, .bmp, .tiff, .tif, or a folder ending with /"),
    ({"output": "{tmp}/nodir/x.jpg"},
     "Error: cannot write --output {tmp}/nodir/x.jpg: No such file or directory"),
])
def test_unwritable_outputs_are_refused_before_the_first_image(cli, models, tmp_path, image,
                                                                capsys, over, message):
    car = image("car.jpg")
    before = car.read_bytes()
    entries = sorted(tmp_path.iterdir())
    args = read_args([car], **{k: v.format(tmp=tmp_path) for k, v in over.items()})
    with pytest.raises(SystemExit) as info:
        cli.cmd_read(args)
    assert info.value.code == 1
    assert capsys.readouterr().out == message.format(tmp=tmp_path) + "\n"
    assert models.calls == []
    assert car.read_bytes() == before
    assert sorted(tmp_path.iterdir()) == entries


def test_json_failing_at_the_end_exits_1(cli, models, tmp_path, image, capsys, monkeypatch):
    car = image("car.jpg")
    models.plates["car.jpg"] = [plate("AB12", 95)]

    def cannot_dump(*args, **kwargs):
        raise OSError(28, "No space left on device")
    monkeypatch.setattr(json, "dumps", cannot_dump)
    with pytest.raises(SystemExit) as info:
        cli.cmd_read(read_args([car], json=str(tmp_path / "r.json")))
    assert info.value.code == 1
    assert capsys.readouterr().out.endswith(
        "\nError: Failed to save JSON results ([Errno 28] No space left on device)\n"
        "\nTotal: 1 plates from 1 images\n")


# ------------------------------------------------------------------ annotated copies

def test_output_single_image(cli, models, tmp_path, image, capsys):
    car = image("car.jpg", size=(200, 150))
    models.plates["car.jpg"] = [plate("AB12", 95, ltrb=(40, 60, 160, 100)),
                                plate("LOW", 10, ltrb=(0, 0, 30, 30))]
    out_path = tmp_path / "annotated.png"
    out = run_read(cli, read_args([car], output=str(out_path)), capsys)
    assert "car.jpg: 1 plates: AB12 (0.95)\n  \u2192 Saved: annotated.png\n" in out
    drawn = np.asarray(Image.open(out_path).convert("RGB"))
    assert tuple(drawn[80, 40]) == (0, 255, 0)      # left edge of the kept box
    assert tuple(drawn[10, 10]) != (0, 255, 0)      # the filtered plate is not drawn


def test_output_for_several_images(cli, models, tmp_path, image, capsys):
    a, b = image("a.jpg"), image("b.jpg")
    res = tmp_path / "res"
    res.mkdir()
    out = run_read(cli, read_args([a, b], output=str(res)), capsys)
    assert "  \u2192 Saved: detected_a.jpg\n" in out and "  \u2192 Saved: detected_b.jpg\n" in out
    assert (res / "detected_a.jpg").is_file() and (res / "detected_b.jpg").is_file()
    # one file name for several images is refused before any image, naming the way out
    (tmp_path / "out").mkdir()
    target = tmp_path / "out" / "result.png"
    calls = len(models.calls)
    with pytest.raises(SystemExit) as exit_:
        run_read(cli, read_args([a, b], output=str(target)), capsys)
    assert exit_.value.code == 1
    assert capsys.readouterr().out == (
        f"Error: --output {target} names one file, but 2 images were given; give a folder "
        "instead (ending with /), one annotated copy per image\n")
    assert list((tmp_path / "out").iterdir()) == [] and len(models.calls) == calls


def test_output_failures_keep_the_plates(cli, models, tmp_path, image, capsys, monkeypatch):
    monkeypatch.chdir(tmp_path)
    a, b = image("a.jpg"), image("b.jpg")
    models.plates["a.jpg"] = [plate("P1", 90)]

    def cannot_draw(image, results):
        raise OSError("no space left on device")
    monkeypatch.setattr(cli, "draw_results", cannot_draw)
    with pytest.raises(SystemExit) as info:
        cli.cmd_read(read_args([a, b], output="newdir/"))
    assert info.value.code == 1
    lines = capsys.readouterr().out.splitlines()
    assert lines[1] == "a.jpg: 1 plates: P1 (0.90)"
    assert lines[2].startswith("Error: ") and lines[4].startswith("Error: ")
    assert lines[-1] == "Total: 1 plates from 2 images"


def test_output_never_overwrites_an_input(cli, models, tmp_path, image, capsys):
    car = image("car.jpg")
    before = car.read_bytes()
    with pytest.raises(SystemExit) as info:
        cli.cmd_read(read_args([car], output=str(car)))
    assert info.value.code == 1
    assert "Error: Not saved: car.jpg is one of the input images" in capsys.readouterr().out
    assert car.read_bytes() == before
    a, b = image("a.jpg"), image("detected_b.jpg")
    # detected_a.jpg of the first image would be fine; b's copy would hit the input.
    before = b.read_bytes()
    run_read(cli, read_args([a, tmp_path / "detected_b.jpg", tmp_path / "b.jpg"],
                            output=str(tmp_path)), capsys)
    assert b.read_bytes() == before


@pytest.mark.parametrize("count", [1, 2])
def test_output_folder_with_a_slash_is_created(cli, models, tmp_path, image, capsys, count,
                                                monkeypatch):
    monkeypatch.chdir(tmp_path)
    names = ["a.jpg", "b.png"][:count]
    for name in names:
        image(f"photos/{name}")
    # the README's example, as written
    out = run_read(cli, read_args(["photos/"], output="out/", json="plates.json"), capsys)
    for name in names:
        assert f"  \u2192 Saved: detected_{name}\n" in out
    assert sorted(p.name for p in (tmp_path / "out").iterdir()) == \
        sorted(f"detected_{n}" for n in names)
    assert (tmp_path / "plates.json").is_file()


def test_existing_folder_takes_a_single_copy(cli, models, tmp_path, image, capsys):
    car = image("car.jpg")
    (tmp_path / "res").mkdir()
    out = run_read(cli, read_args([car], output=str(tmp_path / "res")), capsys)
    assert "  \u2192 Saved: detected_car.jpg\n" in out
    assert (tmp_path / "res" / "detected_car.jpg").is_file()


def test_output_folder_that_cannot_be_made(cli, models, tmp_path, image, capsys):
    car = image("car.jpg")
    (tmp_path / "file.txt").write_text("x")
    with pytest.raises(SystemExit) as info:
        cli.cmd_read(read_args([car], output=str(tmp_path / "file.txt" / "out") + "/"))
    assert info.value.code == 1
    assert capsys.readouterr().out == (
        f"Error: cannot create the output folder {tmp_path / 'file.txt' / 'out'}/: "
        "Not a directory\n")
    assert models.calls == []


# ------------------------------------------------------------------ standard output


@pytest.fixture
def half_download(cli, monkeypatch):
    """A detector factory whose model transfer draws a quarter of its progress
    line and then fails, as a dropped connection does."""
    from orvane_anpr import orvane_anpr_p

    def build(*args, **kwargs):
        bar = orvane_anpr_p._ProgressBar(total=4 * 1048576, desc="v16/d.dat")
        bar.update(1048576)
        raise RuntimeError("Model load failed (dv16)")

    monkeypatch.setattr(cli, "ov_anpr_detector_v16", build)
    return orvane_anpr_p


@pytest.mark.parametrize("terminal", [True, False])
def test_progress_lines_only_on_a_terminal(cli, models, image, monkeypatch, half_download,
                                           terminal):
    store_bar = half_download._ProgressBar
    out = Terminal() if terminal else io.StringIO()
    monkeypatch.setattr(sys, "stdout", out)
    with pytest.raises(SystemExit):
        cli.cmd_read(read_args([image("car.jpg"), image("van.jpg")]))
    text = out.getvalue()
    lines = text.split("\n")
    for name in ("car.jpg", "van.jpg"):
        (line,) = [ln for ln in lines if name in ln]
        assert line.startswith(f"{name}: Error: Failed to process image.")
    if terminal:
        assert text.count("\rv16/d.dat: 1.0/4.0 MB (25%)\n") == 2
    else:  # each transfer's start line, on a line of its own
        assert "\r" not in text
        assert text.count("v16/d.dat: downloading 4.0 MB\n") == 2
    assert half_download._ProgressBar is store_bar  # the store's own bar is back


def test_closed_pipe_ends_quietly_in_process(cli, models, image, argv, monkeypatch, capsys):
    class ClosedPipe(io.StringIO):
        """Takes the Processing line, then its reader goes."""
        writes = 0

        def write(self, text):
            self.writes += 1
            if self.writes > 2:
                raise BrokenPipeError(32, "Broken pipe")
            return super().write(text)

    argv("read", str(image("car.jpg")), str(image("van.jpg")))
    monkeypatch.setattr(sys, "stdout", ClosedPipe())
    with pytest.raises(SystemExit) as info:
        cli.main()
    assert info.value.code == 1
    assert capsys.readouterr().err == ""
    # the first image's line fails: the run stops there, no "Error:" attempt follows
    assert len(models.built("pipeline")) == 1


# ------------------------------------------------------------------ options checked once

@pytest.mark.parametrize("over, message", [
    ({"region": "xx"}, "Error: Unsupported region: 'xx'. Use eup, na, kr, cn, jp, univ, a 2-letter "
                       "country code (de, us, au) or a country name (germany, korea)"),
    ({"confidence": 1.5}, "Error: --confidence must be between 0 and 1 (got 1.5)"),
    ({"confidence": -0.1}, "Error: --confidence must be between 0 and 1 (got -0.1)"),
    ({"confidence": float("nan")}, "Error: --confidence must be between 0 and 1 (got nan)"),
])
def test_bad_options_are_refused_once_before_the_first_image(cli, models, image, capsys, over,
                                                             message):
    paths = [image("a.jpg"), image("b.jpg"), image("c.jpg")]
    with pytest.raises(SystemExit) as exit_:
        run_read(cli, read_args(paths, **over), capsys)
    assert exit_.value.code == 1
    assert capsys.readouterr().out == message + "\n"
    assert models.calls == []


@pytest.mark.parametrize("confidence", [0, 0.0, 1, 1.0])
def test_confidence_bounds_are_accepted(cli, models, image, capsys, confidence):
    out = run_read(cli, read_args([image("a.jpg")], confidence=confidence), capsys)
    assert out.splitlines()[-1] == "Total: 0 plates from 1 images"


@pytest.mark.parametrize("backend, providers, note", [
    ("cuda", ["CPUExecutionProvider"],
     "Note: the CUDA backend is not available on this machine; running on the CPU.\n"),
    ("directml", ["CPUExecutionProvider"],
     "Note: the DirectML backend is not available on this machine; running on the CPU.\n"),
    ("cuda", ["CUDAExecutionProvider", "CPUExecutionProvider"], ""),
    ("cpu", ["CPUExecutionProvider"], ""),
])
def test_unavailable_gpu_backend_is_noted_once(cli, models, image, capsys, monkeypatch, backend,
                                               providers, note):
    import onnxruntime
    monkeypatch.setattr(onnxruntime, "get_available_providers", lambda: providers)
    paths = [image("a.jpg"), image("b.jpg")]
    cli.cmd_read(read_args(paths, backend=backend))
    captured = capsys.readouterr()
    assert captured.err == note
    assert captured.out.splitlines()[-1] == "Total: 0 plates from 2 images"

"""models/MANIFEST.tsv and models/NOTICE: every published file, its hash, the step that made it
and its training data."""

import os
import sys

import pytest

KIT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, KIT)
ROOT = os.path.dirname(os.path.dirname(KIT))
MODELS = os.path.join(ROOT, "models")

import manifest  # noqa: E402

OPEN_IMAGES = ("Trained in part on images from the Open Images Dataset (CC BY 2.0, by their authors) with "
               "Google's plate annotations (CC BY 4.0)")
MIT = "Copyright (c) 2020 Robert Lucian Chiriac"


def test_manifest_lists_every_published_file_with_the_hash_of_its_bytes():
    rows = manifest.load(MODELS)
    assert sorted(rows) == manifest.published_files(MODELS)
    for rel, r in rows.items():
        assert r["sha256"] == manifest.sha256(os.path.join(MODELS, rel)), rel
        assert int(r["bytes"]) == os.path.getsize(os.path.join(MODELS, rel)), rel
        assert r["step"] in set(manifest.STEPS) | {"transformers"}, (rel, r["step"])


@pytest.mark.parametrize("name", ["v16/orvane_anpr_r_v16_fp32.dat", "v15/orvane_anpr_r_v15_pico_fp32.dat",
                                  "v15/orvane_anpr_r_v15_medium_int8.dat",
                                  "orvane_anpr_r_univ_encoder_model.dat", "v16/orvane_anpr_d_v16_640p_fp32.dat"])
def test_notice_names_the_real_photos_a_file_was_trained_on(name):
    rows = manifest.load(MODELS)
    assert set(rows[name]["sources"].split(",")) == {"drawn", "dashcam", "open-images"}
    with open(os.path.join(MODELS, "NOTICE"), encoding="utf-8") as f:
        text = f.read()
    assert text == manifest.notice_text(rows)
    line = next(x for x in text.splitlines() if name in x)
    assert "Open Images" in line and "dashcam" in line
    assert OPEN_IMAGES in text and MIT in text and "Permission is hereby granted" in text


def test_small_detector_files_name_no_open_images_photos():
    rows = manifest.load(MODELS)
    assert rows["orvane_anpr_d_v14_pico_640p_fp32.dat"]["sources"] == "drawn,dashcam"


def _write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def test_a_step_takes_over_only_the_files_whose_bytes_it_changed(tmp_path):
    m = str(tmp_path)
    _write(os.path.join(m, "v16", "orvane_anpr_d_v16_640p_fp32.dat"), b"det")
    _write(os.path.join(m, "v16", "orvane_anpr_r_v16_fp32.dat"), b"reader")
    _write(os.path.join(m, "v16", "orvane_anpr_r_v16_fp32_config.dat"), b"{}")
    _write(os.path.join(m, "orvane_anpr_r_univ_encoder_model.dat"), b"enc")
    os.symlink("v16/orvane_anpr_d_v16_640p_fp32.dat", os.path.join(m, "orvane_anpr_d_v14_medium_640p_fp32.dat"))
    rows = manifest.record(m, "base")
    assert sorted(rows) == ["orvane_anpr_r_univ_encoder_model.dat", "v16/orvane_anpr_d_v16_640p_fp32.dat",
                            "v16/orvane_anpr_r_v16_fp32.dat", "v16/orvane_anpr_r_v16_fp32_config.dat"]
    assert rows["v16/orvane_anpr_r_v16_fp32.dat"]["sources"] == "drawn"
    assert rows["orvane_anpr_r_univ_encoder_model.dat"]["sources"] == "drawn"
    notice = open(os.path.join(m, "NOTICE"), encoding="utf-8").read()
    assert "Open Images" not in notice and MIT in notice
    # the reader retrained, the detector written again with the same bytes
    _write(os.path.join(m, "v16", "orvane_anpr_r_v16_fp32.dat"), b"reader, round four")
    _write(os.path.join(m, "v16", "orvane_anpr_d_v16_640p_fp32.dat"), b"det")
    rows = manifest.record(m, "round4")
    assert rows["v16/orvane_anpr_r_v16_fp32.dat"]["step"] == "round4"
    assert rows["v16/orvane_anpr_r_v16_fp32.dat"]["sources"] == "drawn,dashcam,open-images"
    assert rows["v16/orvane_anpr_d_v16_640p_fp32.dat"]["step"] == "base"
    assert rows["v16/orvane_anpr_r_v16_fp32.dat"]["sha256"] == manifest.sha256(
        os.path.join(m, "v16", "orvane_anpr_r_v16_fp32.dat"))
    # the transformer readers rebuilt on the new reader take its data over; a file gone is dropped
    _write(os.path.join(m, "orvane_anpr_r_univ_encoder_model.dat"), b"enc, again")
    os.remove(os.path.join(m, "v16", "orvane_anpr_r_v16_fp32_config.dat"))
    rows = manifest.record(m, "transformers")
    assert rows["orvane_anpr_r_univ_encoder_model.dat"]["sources"] == "drawn,dashcam,open-images"
    assert "v16/orvane_anpr_r_v16_fp32_config.dat" not in rows
    assert manifest.load(m) == rows
    notice = open(os.path.join(m, "NOTICE"), encoding="utf-8").read()
    assert OPEN_IMAGES in notice and notice == manifest.notice_text(rows)

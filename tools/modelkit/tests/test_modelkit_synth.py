"""The plate generator: reproducible for a seed, texts within the readers' vocabulary."""

import os
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import synth  # noqa: E402

needs_latin = pytest.mark.skipif(not synth.available_fonts("latin", "train"),
                                 reason="DejaVu/Liberation fonts are not installed")


@needs_latin
def test_scene_is_reproducible_for_a_seed():
    a = synth.make_scene(123, size=(640, 480), scripts=["latin"])
    b = synth.make_scene(123, size=(640, 480), scripts=["latin"])
    c = synth.make_scene(124, size=(640, 480), scripts=["latin"])
    assert a.plates == b.plates
    assert np.array_equal(np.asarray(a.image), np.asarray(b.image))
    assert not np.array_equal(np.asarray(a.image), np.asarray(c.image))


@needs_latin
@pytest.mark.parametrize("seed", [5, 6, 7])
def test_scene_boxes_lie_inside_the_image_and_texts_are_readable(seed):
    s = synth.make_scene(seed, size=(800, 600), n_plates=3, scripts=["latin"])
    W, H = s.image.size
    assert 1 <= len(s.plates) <= 3
    for p in s.plates:
        x1, y1, x2, y2 = p["box"]
        assert 0 <= x1 < x2 <= W and 0 <= y1 < y2 <= H
        assert p["region"] in ("euplus", "na")
        assert p["text"] and all(ch in synth.CHAR_ID for ch in p["text"])
        assert len(p["text"]) <= 11


@needs_latin
def test_crop_is_reproducible_for_a_seed():
    a = synth.make_crop(77, script="latin")
    b = synth.make_crop(77, script="latin")
    assert a[1:] == b[1:]
    assert np.array_equal(np.asarray(a[0]), np.asarray(b[0]))


@pytest.mark.parametrize("script", synth.SCRIPTS)
def test_every_style_writes_texts_of_its_region(script):
    fonts = synth.available_fonts(script, "train")
    if not fonts:
        pytest.skip("no font for " + script)
    rng = np.random.default_rng(3)
    for style in synth.STYLES[script]:
        for _ in range(5):
            p = synth.render_plate(style, rng)
            assert p.region == synth.STYLE_REGION[style]
            assert set(p.text) <= set(synth.SCRIPT_CHARS[script]), (style, p.text)


def test_vocabulary_starts_with_the_four_silent_ids_and_has_no_repeats():
    assert len(synth.VOCAB[:4]) == 4 and all(v.startswith("<") for v in synth.VOCAB[:4])
    assert len(set(synth.VOCAB)) == len(synth.VOCAB)
    assert all(len(v) == 1 for v in synth.VOCAB[4:])


@pytest.mark.parametrize("script", synth.SCRIPTS)
def test_held_out_fonts_never_draw_training_data(script):
    held = {p for p, _ in synth.FONTS[script]["heldout"]}
    for split in ("train", "train2"):
        assert not held & {p for p, _ in synth.FONTS[script][split]}, split
    assert set(synth.FONTS[script]["train"]) <= set(synth.FONTS[script]["train2"])


@needs_latin
def test_training_plates_vary_in_stroke_weight_and_held_out_plates_keep_their_fonts():
    spec = synth.available_fonts("latin", "train")[0]
    texts = [[["AB", str(100 + i)]] for i in range(200)]
    weights = [synth._stroke_weight("train2", "eu", spec, g) for g in texts]
    assert min(weights) < 0 < max(weights) and 0.0 in weights
    assert weights == [synth._stroke_weight("train2", "eu", spec, g) for g in texts]
    assert {synth._stroke_weight("heldout", "eu", spec, g) for g in texts} == {0.0}

    def ink(weight):
        img = synth.Image.new("RGBA", (300, 100), (0, 0, 0, 0))
        synth._draw_group(img, spec, "AB123", (0, 0, 300, 100), (255, 255, 255),
                          np.random.default_rng(0), stretch=False, weight=weight)
        return np.asarray(img)[:, :, 3].astype(np.int64).sum()

    assert ink(-1.0) < ink(0.0) < ink(0.04)


@needs_latin
def test_reader_crops_are_cached_once_and_memory_mapped(tmp_path, monkeypatch):
    import kitdata
    x, y, n = kitdata.reader_set(5, procs=1, work=str(tmp_path))
    assert isinstance(x, np.memmap) and x.shape == (5,) + kitdata.READER_HW + (3,) and x.dtype == np.uint8
    for i in range(5):
        arr, ids, length = kitdata._crop(kitdata.SEED_CROPS + i)
        assert np.array_equal(x[i], arr) and list(y[i]) == ids and n[i] == length
        text = synth.make_crop(kitdata.SEED_CROPS + i, split="train2", jitter=0.08)[1]
        assert "".join(synth.VOCAB[k] for k in y[i][:n[i]]) == text
    monkeypatch.setattr(kitdata, "_pool_map", lambda *a, **k: pytest.fail("crops made again"))
    x2, y2, n2 = kitdata.reader_set(5, procs=1, work=str(tmp_path))
    assert np.array_equal(x2, x) and np.array_equal(y2, y) and np.array_equal(n2, n)


def test_setup_installs_a_training_font_of_every_script():
    """The set-up's Debian packages hold a training font of every script, so the
    test above runs for every script in CI instead of skipping."""
    import re
    import shutil
    import subprocess

    if shutil.which("dpkg") is None:
        pytest.skip("no dpkg on this machine")
    makefile = os.path.join(os.path.dirname(__file__), "..", "..", "..", "Makefile")
    with open(makefile, encoding="utf-8") as f:
        text = f.read().replace("\\\n", " ")
    packages = set(re.search(r"^DEB_PKGS\s*:=(.*)$", text, re.M).group(1).split())
    for script in synth.SCRIPTS:
        owners = set()
        for path, _ in synth.FONTS[script]["train"]:
            found = subprocess.run(["dpkg", "-S", path], capture_output=True, text=True,
                                   timeout=60)
            if found.returncode == 0:
                owners.add(found.stdout.split(":", 1)[0])
        assert owners & packages, f"no package of DEB_PKGS holds a {script} training font"

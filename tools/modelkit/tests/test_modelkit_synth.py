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
    for split in ("train", "train2", "lettering"):
        assert not held & {p for p, _ in synth.FONTS[script].get(split, [])}, split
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


@needs_latin
@pytest.mark.parametrize("style, pattern", [("br", r"^[A-Z]{3}([0-9]{4}|[0-9][A-Z][0-9]{2})$"),
                                            ("brp", r"^[A-Z]{3}([0-9]{4}|[0-9][A-Z][0-9]{2})$"),
                                            ("eu2", r"^[A-Z0-9]{3,11}$"),
                                            ("us", r"^[A-Z0-9]{2,7}$")])
def test_real_look_crops_are_reproducible_and_write_plate_texts(style, pattern):
    import re
    for seed in range(6):
        a = synth.make_real_look_crop(seed, style=style)
        b = synth.make_real_look_crop(seed, style=style)
        assert a[1:] == b[1:] and np.array_equal(np.asarray(a[0]), np.asarray(b[0]))
        img, text, region, got_style = a
        assert got_style == style and region == ("na" if style == "us" else "euplus")
        assert re.match(pattern, text), text
        assert img.mode == "RGB" and img.width >= 8 and img.height >= 8
    # only the real-look crops draw these styles: the other sets keep their pixels
    assert not set(synth.REAL_LOOK_STYLES) & {s for st in synth.STYLES.values() for s in st}


def test_british_and_personalised_texts_keep_their_patterns():
    import re
    rng = np.random.default_rng(3)
    uk = [synth.text_of(synth._uk_groups(rng)) for _ in range(400)]
    assert not any(set(t) & set("IQ") for t in uk)  # British registrations use neither
    assert all(re.match(r"^([A-Z]{2}[0-9]{2}[A-Z]{3}|[A-Z][0-9]{1,3}[A-Z]{3}|[A-Z]{3}[0-9]{1,3}[A-Z]|"
                        r"[A-Z]{1,3}[0-9]{1,4})$", t) for t in uk)
    assert {len(t) for t in uk} > {7}  # earlier formats besides the current one
    vanity = [synth._vanity(rng) for _ in range(400)]
    assert all(2 <= len(t) <= 7 and all(c in synth.CHAR_ID for c in t) for t in vanity)
    letters = sum(c in synth.LATIN for t in vanity for c in t) / sum(len(t) for t in vanity)
    assert letters > 0.85


@needs_latin
def test_a_one_drawn_as_a_bar_keeps_its_text(monkeypatch):
    groups = [["AB1", "41C"]]
    plain = synth.render_plate("eu1", np.random.default_rng(9), text_groups=groups)
    monkeypatch.setattr(synth, "BAR_ONE_SHARE", 1.0)
    bar = synth.render_plate("eu1", np.random.default_rng(9), text_groups=groups)
    assert plain.text == bar.text == "AB141C"
    assert not np.array_equal(np.asarray(plain.image), np.asarray(bar.image))
    # a plate without a 1 is drawn as it was
    monkeypatch.setattr(synth, "BAR_ONE_SHARE", 0.0)
    a = synth.render_plate("eu1", np.random.default_rng(9), text_groups=[["AB7", "47C"]])
    monkeypatch.setattr(synth, "BAR_ONE_SHARE", 1.0)
    b = synth.render_plate("eu1", np.random.default_rng(9), text_groups=[["AB7", "47C"]])
    assert np.array_equal(np.asarray(a.image), np.asarray(b.image))

@needs_latin
def test_confusable_crops_keep_the_plate_pattern_and_draw_dark_european_plates():
    import re
    rng = np.random.default_rng(3)
    groups = [["ABC", "1234"], ["D5"]]
    swapped = synth.confusable_groups(groups, rng, p=1.0)
    for line, got in zip(groups, swapped):
        for g, h in zip(line, got):
            assert len(g) == len(h)
            for a, b in zip(g, h):  # letters stay letters, digits digits, each from the pairs
                assert (a.isdigit(), a.isalpha()) == (b.isdigit(), b.isalpha())
                assert b in synth.CONFUSABLE_LETTERS + synth.CONFUSABLE_DIGITS
    brazilian = r"^[A-Z]{3}([0-9]{4}|[0-9][A-Z][0-9]{2})$"
    dark = 0
    for seed in range(40):
        a = synth.make_real_look_crop(seed, confusable=True)
        b = synth.make_real_look_crop(seed, confusable=True)
        assert a[1:] == b[1:] and np.array_equal(np.asarray(a[0]), np.asarray(b[0]))
        img, text, _, style = a
        assert style in synth.CONFUSABLE_STYLES and all(ch in synth.CHAR_ID for ch in text)
        if style in ("br", "brp"):
            assert re.match(brazilian, text), text
        if style in ("eu1", "eu2"):  # a black plate: most of the crop's middle is dark
            mid = np.asarray(img.convert("L"))[img.height // 4:-img.height // 4, img.width // 4:-img.width // 4]
            dark += int(np.median(mid) < 90)
    assert dark >= 1


def test_brazilian_w_has_its_middle_apex_below_the_top():
    img = synth.Image.new("RGBA", (60, 100), (0, 0, 0, 0))
    for seed in range(5):
        img.paste((0, 0, 0, 0), (0, 0, 60, 100))
        synth._draw_plate_w(img, (0, 0, 60, 100), (10, 10, 10), np.random.default_rng(seed))
        ink = np.asarray(img)[:, :, 3] > 0
        assert ink[:15, :12].any() and ink[:15, -12:].any()  # outer strokes reach the top
        assert not ink[:20, 24:36].any()  # the middle stops well below it (an M's would not)
        assert ink[-15:, 10:25].any() and ink[-15:, 35:50].any()  # two feet


# (glyph, ink runs down the middle column, regions of a 60x100 box that carry ink, regions that stay empty)
SIDES = [(slice(45, 55), slice(0, 6)), (slice(45, 55), slice(-6, None))]  # straight: no waist
BOXY_GLYPHS = [
    ("8", 2, SIDES, []),
    ("0", 1, SIDES, [(slice(-3, None), slice(-8, None))]),
    ("O", 1, SIDES, [(slice(-3, None), slice(-8, None))]),
    ("Q", 3, [(slice(-3, None), slice(-8, None))], []),  # the tail crosses the counter and the corner
    ("D", 1, [(slice(0, 3), slice(0, 3)), (slice(-3, None), slice(0, 3))], [(slice(0, 3), slice(-3, None))]),
    ("6", 2, [(slice(60, 80), slice(-6, None)), (slice(22, 32), slice(0, 6))], [(slice(22, 32), slice(-6, None))]),
    ("9", 2, [(slice(20, 40), slice(0, 6)), (slice(68, 78), slice(-6, None))], [(slice(68, 78), slice(0, 6))]),
]


@pytest.mark.parametrize("ch, runs, inked, empty", BOXY_GLYPHS)
def test_brazilian_boxy_glyphs_are_heavy_and_differ_by_small_features(ch, runs, inked, empty):
    for seed in range(5):
        img = synth.Image.new("RGBA", (60, 100), (0, 0, 0, 0))
        synth._draw_plate_boxy(img, (0, 0, 60, 100), (10, 10, 10), np.random.default_rng(seed), ch)
        ink = np.asarray(img)[:, :, 3] > 0
        assert all(ink[r].any() for r in inked), (ch, seed)
        assert not any(ink[r].any() for r in empty), (ch, seed)
        assert (np.diff(ink[:, 30].astype(int)) == -1).sum() == runs  # ink that gives way below


def test_coat_of_arms_stays_within_its_shield():
    for seed in range(8):
        img = synth.Image.new("RGBA", (100, 100), (0, 0, 0, 0))
        rng = np.random.default_rng(seed)
        synth._coat_of_arms(synth.ImageDraw.Draw(img), rng, 50, 50, 30, lambda c, d=18: c)
        a = np.asarray(img)
        ys, xs = np.nonzero(a[:, :, 3])
        assert ys.min() >= 19 and ys.max() <= 81 and xs.min() >= 22 and xs.max() <= 78, seed


def _real_folder(tmp_path):
    """A real-plates folder in miniature: two frames of a training video, one of a held-out one."""
    import realdata
    (tmp_path / "scenes").mkdir()
    rows = ["file\tx\ty\tw\th\tgroup\timg_w\timg_h\tsource_repo\tsource_path"]
    frames = [("a1.jpg", "video-a", [(100, 300, 90, 26), (500, 300, 60, 18)]),
              ("a2.jpg", "video-a", [(300, 350, 120, 32)]),
              ("h1.jpg", realdata.HELD_VIDEOS[0], [(200, 200, 80, 24)])]
    rng = np.random.default_rng(0)
    for name, video, boxes in frames:
        arr = rng.integers(0, 255, (360, 640, 3), dtype=np.uint8)
        synth.Image.fromarray(arr).save(tmp_path / "scenes" / name)
        rows += ["scenes/%s\t%d\t%d\t%d\t%d\t%s\t640\t360\tr\tp" % ((name,) + b + (video,)) for b in boxes]
    (tmp_path / "scenes.tsv").write_text("\n".join(rows) + "\n")
    return str(tmp_path)


def test_held_out_videos_never_give_training_frames(tmp_path):
    import realdata
    folder = _real_folder(tmp_path)
    train = realdata.scenes(folder, held=False)
    held = realdata.scenes(folder, held=True)
    assert [os.path.basename(p) for p, _, _ in train] == ["a1.jpg", "a2.jpg"]
    assert [v for _, v, _ in held] == [realdata.HELD_VIDEOS[0]]
    assert train[0][2] == [[100.0, 300.0, 190.0, 326.0], [500.0, 300.0, 560.0, 318.0]]


@needs_latin
def test_changed_real_frames_keep_their_boxes_inside_and_are_reproducible(tmp_path):
    import kitdata
    import realdata
    frames = realdata.scenes(_real_folder(tmp_path), held=False)
    donors = [(p, b) for p, _, boxes in frames for b in boxes]
    for seed in range(8):
        item = (frames[0][0], frames[0][2], seed, donors)
        img, boxes = kitdata.real_frame(item)
        again, boxes2 = kitdata.real_frame(item)
        assert boxes == boxes2 and np.array_equal(np.asarray(img), np.asarray(again))
        for x1, y1, x2, y2 in boxes:
            assert 0 <= x1 < x2 <= img.width and 0 <= y1 < y2 <= img.height


def _open_images_folder(tmp_path, ids):
    (tmp_path / "images").mkdir()
    rows = ["file\twidth\theight\tx1\ty1\tx2\ty2\topen_images_id\tsource_repo"]
    for k, iid in enumerate(ids):
        arr = np.full((300, 400, 3), 40 + k, np.uint8)
        synth.Image.fromarray(arr).save(tmp_path / "images" / (iid + ".jpg"))
        rows += ["%s.jpg\t400\t300\t%d\t200\t%d\t224\t%s\tr" % (iid, 100 + j * 150, 180 + j * 150, iid)
                 for j in range(1 + k % 2)]
    (tmp_path / "boxes.tsv").write_text("\n".join(rows) + "\n")
    return str(tmp_path)


def test_open_images_split_is_by_image_id_and_keeps_every_box_of_a_photo(tmp_path):
    import realdata
    ids = ["%016x" % (k * 7919) for k in range(40)]
    folder = _open_images_folder(tmp_path, ids)
    train = realdata.open_images(folder, held=False)
    held = realdata.open_images(folder, held=True)
    assert sorted(i for _, i, _ in train + held) == sorted(ids)
    assert not {i for _, i, _ in train} & {i for _, i, _ in held}
    assert all(realdata.open_images_held(i) for _, i, _ in held) and held
    # the split follows the id alone, not the other photos present
    (tmp_path / "alone").mkdir()
    alone = _open_images_folder(tmp_path / "alone", [held[0][1]])
    assert [i for _, i, _ in realdata.open_images(alone, held=True)] == [held[0][1]]
    for _, i, boxes in train + held:
        assert len(boxes) == 1 + ids.index(i) % 2
    # the photos kept for the operating point come out of the training photos, never the held-out
    fit = realdata.open_images(folder, split="train")
    calib = realdata.open_images(folder, split="calib")
    assert calib and fit
    assert sorted(i for _, i, _ in fit + calib) == sorted(i for _, i, _ in train)
    assert [i for _, i, _ in realdata.open_images(folder, split="val")] == [i for _, i, _ in held]


@needs_latin
def test_changed_open_images_photos_keep_their_boxes_inside_and_are_reproducible(tmp_path):
    import kitdata
    import realdata
    folder = _open_images_folder(tmp_path, ["%016x" % k for k in range(3)])
    photos = realdata.open_images(folder, held=False) + realdata.open_images(folder, held=True)
    for seed in range(12):
        path, _, boxes = photos[seed % len(photos)]
        img, got = kitdata.photo_frame((path, boxes, seed))
        again, got2 = kitdata.photo_frame((path, boxes, seed))
        assert got == got2 and np.array_equal(np.asarray(img), np.asarray(again))
        for x1, y1, x2, y2 in got:
            assert 0 <= x1 < x2 <= img.width and 0 <= y1 < y2 <= img.height


@needs_latin
def test_world_scenes_hold_small_and_close_plates_of_the_real_designs():
    heights, widths, styles = [], [], set()
    for seed in range(40):
        s = synth.make_world_scene(seed)
        W, H = s.image.size
        for p in s.plates:
            x1, y1, x2, y2 = p["box"]
            assert 0 <= x1 < x2 <= W and 0 <= y1 < y2 <= H
            assert p["text"] and all(ch in synth.CHAR_ID for ch in p["text"])
            heights.append((y2 - y1) * 640 / H)
            widths.append((x2 - x1) / W)
            styles.add(p["style"])
    assert {"br", "eu2", "na"} <= styles
    assert min(heights) < 16 and max(widths) > 0.4



@needs_latin
def test_us_rear_scenes_hold_us_plates_at_the_missed_sizes_and_are_reproducible():
    heights, styles = [], set()
    for seed in range(30):
        s = synth.make_us_rear_scene(seed)
        again = synth.make_us_rear_scene(seed)
        assert s.plates == again.plates and np.array_equal(np.asarray(s.image), np.asarray(again.image))
        W, H = s.image.size
        assert s.plates, "every scene has a plate"
        for p in s.plates:
            x1, y1, x2, y2 = p["box"]
            assert 0 <= x1 < x2 <= W and 0 <= y1 < y2 <= H
            assert p["text"] and all(ch in synth.CHAR_ID for ch in p["text"])
            heights.append((y2 - y1) * 640 / H)
            styles.add(p["style"])
    assert styles == {"us", "na"}
    # 25-70 px high at the 640-px input for most, a few beyond
    assert min(heights) >= 18 and max(heights) <= 110
    assert np.mean([25 <= h <= 70 for h in heights]) >= 0.75


@needs_latin
@pytest.mark.parametrize("seed", [0, 1, 2])
def test_a_dealer_frame_keeps_the_plate_box_inside_the_frame(seed):
    plate = synth.render_plate("us", np.random.default_rng(seed))
    img, (fx0, fy0, fx1, fy1) = synth.framed_plate(plate.image, np.random.default_rng(seed), "train")
    assert 0 <= fx0 < fx1 <= 1 and 0 <= fy0 < fy1 <= 1
    # the frame is larger than the plate and its strip below carries a name
    assert img.height > plate.image.height and img.width >= plate.image.width
    below = np.asarray(img)[int(fy1 * img.height):, :, :3]
    assert below.size and below.std() > 5


@needs_latin
@pytest.mark.parametrize("draw", ["bumper_sticker", "oval_badge", "lamp"])
def test_rear_view_negatives_draw_inside_their_box_only(draw):
    from PIL import Image
    for seed in range(4):
        img = Image.new("RGB", (200, 120), (90, 120, 150))
        box = [40, 30, 160, 70]
        rng = np.random.default_rng(seed)
        if draw == "lamp":
            synth.lamp(img, rng, box)
        else:
            getattr(synth, draw)(img, rng, "train", box)
        a = np.asarray(img).astype(int)
        changed = np.argwhere(np.abs(a - [90, 120, 150]).sum(axis=2) > 0)
        assert len(changed) > 0.3 * 120 * 40
        assert changed[:, 1].min() >= 40 and changed[:, 1].max() <= 160
        assert changed[:, 0].min() >= 30 and changed[:, 0].max() <= 70

def test_real_plates_read_for_the_readers_come_from_training_photos_and_sure_readings(tmp_path, monkeypatch):
    import evaluate
    import kitdata
    import pseudo
    import realdata
    (tmp_path / "oi").mkdir()
    (tmp_path / "rp").mkdir()
    oi = _open_images_folder(tmp_path / "oi", ["%016x" % (k * 7919) for k in range(40)])
    frames = _real_folder(tmp_path / "rp")
    seen = []
    # by the crop's height: the photos' plates (24) and one frame's (26) read surely by both readers;
    # one read unsurely (18), one read otherwise by the second reader (32)
    readings = {24: ("AB123CD", 95, "AB123CD"), 26: ("CJ07ABC", 92, "CJ07ABC"),
                18: ("ABCD12", 60, "ABCD12"), 32: ("B123XYZ", 95, "B123XY2")}

    class Reader:
        def __init__(self, path, config, generation):
            self.teacher = path.endswith(pseudo.TEACHER[0])

        def __call__(self, crops):
            if self.teacher:
                seen.extend(c.shape[0] for c in crops)
            return [(r[0] if self.teacher else r[2], r[1]) for r in (readings[c.shape[0]] for c in crops)]

    monkeypatch.setattr(evaluate, "Reader", Reader)
    work = str(tmp_path / "work")
    x, y, lengths = pseudo.pseudo_set("models", work, oi_dir=oi, real_dir=frames)
    train_boxes = sum(len(b) for _, _, b in realdata.open_images(oi, split="train"))
    # the training photos' and training frames' boxes only: no calibration, validation or held-out
    assert train_boxes and len(seen) == train_boxes + 3 and sorted(set(seen)) == [18, 24, 26, 32]
    assert x.shape == (pseudo.JITTERS * (train_boxes + 1), kitdata.READER_HW[0], kitdata.READER_HW[1], 3)
    texts = ["".join(synth.VOCAB[i] for i in row[:n]) for row, n in zip(y, lengths)]
    assert sorted(set(texts)) == ["AB123CD", "CJ07ABC"] and texts.count("CJ07ABC") == pseudo.JITTERS
    seen.clear()  # cached: a second call reads nothing
    pseudo.pseudo_set("models", work, oi_dir=oi, real_dir=frames)
    assert not seen


def test_plates_read_by_eye_override_the_readers_and_unread_ones_are_left_out(tmp_path, monkeypatch):
    import evaluate
    import pseudo
    import realdata
    (tmp_path / "oi").mkdir()
    (tmp_path / "rp").mkdir()
    oi = _open_images_folder(tmp_path / "oi", ["%016x" % (k * 7919) for k in range(40)])
    frames = _real_folder(tmp_path / "rp")
    train = [(p, b) for p, _, boxes in realdata.open_images(oi, split="train") for b in boxes]
    val = [(i, b) for _, i, boxes in realdata.open_images(oi, held=True) for b in boxes]
    iid = lambda p: os.path.basename(p)[:-4]
    rows = ["open_images_id\tx1\ty1\tx2\ty2\ttext"]
    rows += ["%s\t%.1f\t%.1f\t%.1f\t%.1f\t%s" % ((iid(p),) + tuple(b) + (t,))
             for (p, b), t in zip(train[:3], ("PERS0N1", "-", "AB12CDE"))]
    rows += ["%s\t%.1f\t%.1f\t%.1f\t%.1f\tVAL1234" % ((val[0][0],) + tuple(val[0][1]))]
    (tmp_path / "texts.tsv").write_text("\n".join(rows) + "\n")
    texts = str(tmp_path / "texts.tsv")
    assert [t for _, _, t in realdata.open_images_texts("train", oi, texts)] == ["PERS0N1", "", "AB12CDE"]
    assert [t for _, _, t in realdata.open_images_texts("val", oi, texts)] == ["VAL1234"]
    read = []

    class Reader:  # every plate read surely as TEACH1
        def __init__(self, path, config, generation):
            self.teacher = path.endswith(pseudo.TEACHER[0])

        def __call__(self, crops):
            if self.teacher:
                read.extend(crops)
            return [("TEACH1", 95)] * len(crops)

    monkeypatch.setattr(evaluate, "Reader", Reader)
    x, y, lengths = pseudo.read_set("models", str(tmp_path / "work"), oi_dir=oi, real_dir=frames, texts=texts)
    got = ["".join(synth.VOCAB[i] for i in row[:n]) for row, n in zip(y, lengths)]
    # the readers read only the plates nobody looked at: the other training photos' and the frames'
    assert len(read) == len(train) - 3 + 3
    assert got.count("PERS0N1") == got.count("AB12CDE") == pseudo.JITTERS
    assert got.count("TEACH1") == pseudo.JITTERS * (len(train) - 3 + 3) and len(got) == len(x)
    assert "VAL1234" not in got


def test_shipped_plate_texts_name_boxed_plates_of_the_photos():
    import realdata
    if not os.path.exists(os.path.join(realdata.OPEN_IMAGES_DIR, "boxes.tsv")):
        pytest.skip("the Open Images photos are not here")
    with open(realdata.OPEN_IMAGES_TEXTS, encoding="utf-8") as f:
        n = sum(1 for _ in f) - 1
    looked = [r for s in ("train", "calib", "val") for r in realdata.open_images_texts(s)]
    assert len(looked) == n  # every row matches a box
    assert all(t == "" or (t.isalnum() and t.isupper() or t.isdigit()) for _, _, t in looked)
    assert sum(1 for _, _, t in looked if t) > 500


def test_pattern_registrations_follow_their_pattern_and_alphabet():
    rng = np.random.default_rng(0)
    for _ in range(50):
        (g,) = synth._pattern_groups(rng, "L2 N3 L1-2", synth._NO_VOWELS)
        assert [len(x) for x in g[:2]] == [2, 3] and 1 <= len(g[2]) <= 2
        assert all(c in synth._NO_VOWELS for c in g[0] + g[2]) and g[1].isdigit()
        (m,) = synth._pattern_groups(rng, "L3N1L1N2", synth.LATIN)
        assert [c.isdigit() for c in m[0]] == [False, False, False, True, False, True, True]


def test_shared_pairs_are_drawn_alike_and_the_label_keeps_the_registration():
    shared = 0
    for seed in range(200):
        (line,), any_shared = synth._shared_display([["O0I1"]], np.random.default_rng(seed))
        o, z, i, one = line[0]
        assert (o == z) == (o != "O" or z != "0") and (i == one) == (i != "I" or one != "1")
        shared += any_shared
    assert 150 < shared < 200


@needs_latin
@pytest.mark.parametrize("split", ["train", "heldout"])
def test_pattern_crops_keep_training_and_held_out_registrations_apart(split):
    for seed in range(12):
        crop, text, region, style = synth.make_pattern_crop(1000 + seed, split)
        assert style == "pg" and region in ("euplus", "na") and crop.width > 0 and crop.height > 0
        assert text and all(c in synth.CHAR_ID for c in text)
        assert synth.pattern_split(text) == split


@needs_latin
def test_pattern_crop_drawn_as_itself_keeps_the_registration():
    for seed in range(6):
        _, ta, ra, _ = synth.make_pattern_crop(2000 + seed, "heldout")
        _, tb, rb, _ = synth.make_pattern_crop(2000 + seed, "heldout", shared=False)
        assert (ta, ra) == (tb, rb)


def test_second_reading_keeps_both_readings_and_adds_only_the_texts_both_wrote(tmp_path, monkeypatch):
    import reading_sheets
    import realdata
    texts = tmp_path / "texts.tsv"
    texts.write_text("open_images_id\tx1\ty1\tx2\ty2\ttext\n"
                     "a\t1.0\t2.0\t3.0\t4.0\tKEPT12\n"
                     "b\t1.0\t2.0\t3.0\t4.0\t-\n"
                     "c\t1.0\t2.0\t3.0\t4.0\t-\n"
                     "d\t1.0\t2.0\t3.0\t4.0\t-\n")
    (tmp_path / "index.tsv").write_text("sheet\tcell\topen_images_id\tx1\ty1\tx2\ty2\tsplit\n"
                                        "1\t1\tb\t1.0\t2.0\t3.0\t4.0\ttrain\n"
                                        "1\t2\tc\t1.0\t2.0\t3.0\t4.0\tval\n"
                                        "1\t3\td\t1.0\t2.0\t3.0\t4.0\ttrain\n")
    # b: both read it (spaces and dashes are not part of the text); c: the readers differ; d: one only
    (tmp_path / "a.tsv").write_text("1\t1\tab-12 cd\n1\t2\tXY123\n1\t3\t-\n")
    (tmp_path / "b.tsv").write_text("1\t1\tAB12CD\n1\t2\tXY128\n1\t3\tZZ99\n")
    monkeypatch.setattr(realdata, "OPEN_IMAGES_TEXTS", str(texts))
    monkeypatch.setattr(reading_sheets, "READINGS", str(tmp_path / "readings.tsv"))
    reading_sheets.merge(str(tmp_path), str(tmp_path / "a.tsv"), str(tmp_path / "b.tsv"))
    assert [line.split("\t")[5] for line in texts.read_text().splitlines()[1:]] == ["KEPT12", "AB12CD", "-", "-"]
    rows = [line.split("\t") for line in (tmp_path / "readings.tsv").read_text().splitlines()]
    assert rows[0][-2:] == ["reader_a", "reader_b"]
    assert [(r[0], r[7], r[8]) for r in rows[1:]] == [("b", "AB12CD", "AB12CD"), ("c", "XY123", "XY128"),
                                                      ("d", "-", "ZZ99")]

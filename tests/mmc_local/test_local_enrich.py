"""enrich: crops sent per plate, the request, and the answer turned into fields."""
import json

import numpy as np
import pytest
from PIL import Image

from tests.support.llama_standin import LlamaStandin
from tests.support.mmc_service import closed_port

KEYS = [f"mmc_{f}{c}" for f in ("make", "model", "color", "type", "plate", "plate_nation", "vehicle_side")
        for c in ("", "_conf")]
DEFAULTS = {k: (0.0 if k.endswith("_conf") else "" if k == "mmc_plate" else "unknown") for k in KEYS}


@pytest.fixture
def server():
    with LlamaStandin() as s:
        yield s


@pytest.fixture
def engine(local, server):
    return local.ov_anpr_mmc_local(server_url=server.url + "/")


def _bgr(path):
    return np.ascontiguousarray(np.asarray(Image.open(path).convert("RGB"))[:, :, ::-1])


def _answer(**fields):
    return {"content": json.dumps(fields)}


@pytest.fixture(scope="module")
def samples(project_root):
    expected = json.loads((project_root / "samples" / "expected.json").read_text())
    out = []
    for name, plates in expected.items():
        img = _bgr(project_root / "samples" / name)
        h, w = img.shape[:2]
        out.append((name, img, [{"ocr": p["text"], "ltrb": [round(v / d, 4) for v, d in zip(p["box"], (w, h, w, h))]}
                                for p in plates]))
    return out


def test_samples_one_request_per_plate(engine, server, samples, local):
    full = {"make": "Toyota", "make_conf": 0.91, "model": "Prius", "model_conf": 0.5, "color": "white",
            "color_conf": 0.8, "type": "sedan", "type_conf": 0.7, "plate": "AB 12", "plate_conf": 0.66,
            "plate_nation": "JP", "plate_nation_conf": 0.9, "vehicle_side": "rear", "vehicle_side_conf": 0.77}
    server.answers = [_answer(**full)]
    for name, img, plates in samples:
        server.chats.clear()
        out = engine.enrich(img, plates)
        assert list(out) == ["results", "mmc_model_sec", "mmc_request_sec", "mmc_backend"]
        assert out["mmc_backend"] == "local" and out["mmc_request_sec"] >= out["mmc_model_sec"] > 0
        assert out["results"] == [{f"mmc_{k}": v for k, v in full.items()}] * len(plates)
        assert list(out["results"][0]) == KEYS
        assert len(server.chats) == len(plates), name
        for chat in server.chats:
            assert max(chat["size"]) == 1280  # every crop brought to the target long side
            assert chat["text"] == local._build_prompt() and chat["max_tokens"] == 160


@pytest.mark.parametrize("content, expected", [
    ('{"make": "BMW", "make_conf": 0.93}', {"mmc_make": "BMW", "mmc_make_conf": 0.93}),
    ('Sure! Here it is: {"color": "red", "color_conf": 0.5} Hope that helps.', {"mmc_color": "red", "mmc_color_conf": 0.5}),
    ('```json\n{"type": "suv", "plate": "X {1}"}\n```', {"mmc_type": "suv", "mmc_plate": "X {1}"}),
    ('{"make": "BMW", "make_conf": 0.9', {}),
    ('{"make": BMW}', {}),
    ("} no object {", {}),
    ("no braces at all", {}),
    ("", {}),
    (None, {}),
    (42, {}),
    ("{}", {}),
    ('{"make": "Mercedes\\r\\nBenz  ", "model": "\\nC 200\\r"}', {"mmc_make": "Mercedes  Benz", "mmc_model": "C 200"}),
    ('{"make": "", "plate": ""}', {"mmc_make": ""}),
    ('{"make_conf": 0.876, "model_conf": "0.876", "color_conf": 0.125, "type_conf": 0.135}',
     {"mmc_make_conf": 0.88, "mmc_model_conf": 0.88, "mmc_color_conf": 0.12, "mmc_type_conf": 0.14}),
    ('{"make": "Audi", "make_conf": "high", "model_conf": null, "color_conf": [1], "type_conf": true, "plate_conf": 95}',
     {"mmc_make": "Audi", "mmc_type_conf": 1.0, "mmc_plate_conf": 95.0}),
    # no number JSON can write back: the row of the history would not load
    ('{"make": "VW", "make_conf": NaN, "model_conf": Infinity, "color_conf": "-inf", "type_conf": 1e999, '
     '"plate_conf": "nan"}', {"mmc_make": "VW"}),
    ('{"make": null, "model": 7, "color": ["red", "blue"], "type": true}',
     {"mmc_make": "None", "mmc_model": "7", "mmc_color": "['red', 'blue']", "mmc_type": "True"}),
])
def test_answers_become_fields(engine, server, content, expected):
    server.answers = [{"content": content}]
    img = np.zeros((60, 80, 3), np.uint8)
    (fields,) = engine.enrich(img, [{"ocr": "", "ltrb": [0.4, 0.4, 0.6, 0.6]}])["results"]
    assert fields == {**DEFAULTS, **expected}
    assert all(type(fields[k]) is float for k in KEYS if k.endswith("_conf"))


def test_empty_plate_list_sends_nothing(engine, server):
    out = engine.enrich(np.zeros((10, 10, 3), np.uint8), [])
    assert out["results"] == [] and out["mmc_model_sec"] == 0.0 and server.chats == []


@pytest.mark.parametrize("plate", [{}, {"ltrb": None}, {"ltrb": []}, {"ocr": "X"}])
@pytest.mark.parametrize("size, sent", [((1920, 1080), [1280, 720]), ((640, 360), [640, 360])])
def test_plate_without_box_sends_the_whole_frame(engine, server, plate, size, sent):
    engine.enrich(np.zeros((size[1], size[0], 3), np.uint8), [plate])
    assert server.chats[0]["size"] == sent


def test_settings_shape_the_request(local, server):
    eng = local.ov_anpr_mmc_local(server_url=server.url, target_long=320, max_new_tokens=7, jpeg_quality=20)
    img = np.random.default_rng(0).integers(0, 255, (500, 1000, 3), np.uint8)
    eng.enrich(img, [{"ltrb": [0.4, 0.4, 0.5, 0.5]}])
    lo = server.chats[-1]
    eng._jpeg_q = 95
    eng.enrich(img, [{"ltrb": [0.4, 0.4, 0.5, 0.5]}])
    hi = server.chats[-1]
    assert lo["size"] == hi["size"] == [320, 160] and lo["max_tokens"] == 7
    assert lo["jpeg_bytes"] < hi["jpeg_bytes"]


def _gradient(w, h):
    x = np.arange(w, dtype=np.uint32)[None, :]
    y = np.arange(h, dtype=np.uint32)[:, None]
    rgb = np.stack([(x * 7) % 256 + 0 * y, (y * 5) % 256 + 0 * x, (x + y) % 256], -1)
    return Image.fromarray(rgb.astype(np.uint8))


@pytest.mark.parametrize("frame, ltrb, e, t, box, size", [
    ((1000, 500), [0.4, 0.4, 0.5, 0.5], 10, 1280, (300, 150, 600, 300), (1280, 640)),
    ((1920, 1080), [0.45, 0.80, 0.55, 0.85], 120, 1280, (0, 216, 1920, 1080), (1280, 576)),
    ((200, 100), [0.5, 0.5, 0.5, 0.5], 30, 60, (97, 47, 103, 53), (60, 60)),      # under a pixel: f pixels
    ((200, 100), [0.0, 0.0, 0.1, 0.2], 10, 40, (0, 0, 40, 40), (40, 40)),        # clipped at the edge
    ((200, 100), [0.45, 0.4, 0.55, 0.6], 0, 20, (90, 40, 110, 60), (20, 20)),    # no margin, no resampling
])
def test_expand_crop_geometry(local, frame, ltrb, e, t, box, size):
    img = _gradient(*frame)
    out = local._expand_crop(img, ltrb, e, t)
    assert out.size == size
    cut = img.crop(box)
    want = cut if cut.size == size else cut.resize(size, Image.Resampling.LANCZOS)
    assert np.array_equal(np.asarray(out), np.asarray(want))


def test_expand_crop_of_nothing_is_the_frame(local):
    img = _gradient(50, 40)
    assert local._expand_crop(img, [1.0, 0.2, 1.0, 0.5], 0, 64) is img
    with pytest.raises(IndexError):
        local._expand_crop(img, [0.1, 0.2], 10, 64)


@pytest.mark.parametrize("text, error", [(None, ValueError), ("", ValueError), ("}{", ValueError),
                                         ("{nope}", ValueError), (b"{1}", TypeError)])
def test_extract_json_errors(local, text, error):
    with pytest.raises(error):
        local._extract_json(text)


@pytest.mark.parametrize("answer, error, text", [
    ({"status": 500, "body": "boom"}, RuntimeError, "llama-server request failed: HTTP Error 500"),
    ({"status": 200, "body": "not json"}, ValueError, None),
    ({"json": {"choices": []}}, IndexError, None),
    ({"json": {"id": 1}}, KeyError, None),
])
def test_failed_request_fails_enrich_as_a_whole(engine, server, answer, error, text):
    server.answers = [_answer(make="A"), answer]
    plates = [{"ltrb": [0.1, 0.1, 0.2, 0.2]}, {"ltrb": [0.5, 0.5, 0.6, 0.6]}]
    with pytest.raises(error) as info:
        engine.enrich(np.zeros((40, 40, 3), np.uint8), plates)
    assert text is None or str(info.value).startswith(text)


def test_no_server_is_a_request_failure(local):
    eng = local.ov_anpr_mmc_local(server_url=f"http://127.0.0.1:{closed_port()}")
    with pytest.raises(RuntimeError, match="^llama-server request failed: "):
        eng.enrich(np.zeros((40, 40, 3), np.uint8), [{"ltrb": None}])


@pytest.mark.parametrize("img", [Image.new("RGB", (8, 8)), np.zeros((8, 8), np.uint8),
                                 np.zeros((8, 8, 4), np.uint8)])
def test_only_bgr_arrays_are_taken(engine, server, img):
    with pytest.raises(ValueError, match="img must be a height x width x 3 BGR array"):
        engine.enrich(img, [{}])
    assert server.chats == []


def test_pipeline_merges_the_fields(engine, server, local):
    from orvane_anpr import orvane_anpr_from_cv2
    from tests.sdk.fakes import FakeDetector, FakeOcrV16

    det = FakeDetector([{"bbox": [10, 10, 30, 20], "score": 0.9, "class": "license_plate"}])
    ocr = FakeOcrV16(read=lambda pic: ("", 0))
    server.answers = [_answer(make="Kia", make_conf=0.7, plate="KA 99", plate_conf=0.876)]
    out = orvane_anpr_from_cv2(det, ocr, np.zeros((100, 200, 3), np.uint8), engine)
    (plate,) = out["results"]
    assert (plate["mmc_make"], plate["ocr"], plate["ocr_conf"]) == ("Kia", "KA 99", 88.0)
    assert "mmc_backend" not in out and out["mmc_model_sec"] >= 0

    dead = local.ov_anpr_mmc_local(server_url=f"http://127.0.0.1:{closed_port()}")
    out = orvane_anpr_from_cv2(det, ocr, np.zeros((100, 200, 3), np.uint8), dead)
    assert out["mmc_error"].startswith("llama-server request failed: ")

"""process_image end to end on the sample images with the project's models,
and its bookkeeping steps driven by a stand-in pipeline."""
import io
import sqlite3
import threading
from contextlib import closing

import pytest
from fastapi import HTTPException
from PIL import Image, UnidentifiedImageError

from tests.support.mmc_service import MmcService, error as mmc_error
from tests.support.pictures import many_scans_jpeg
from tests.support.samples import SAMPLES, expected, iou

from .helpers import FakeReader, sample_bytes

EXPECTED = expected()


def _texts(results, name):
    """The expected texts of a sample, ordered like the results' boxes."""
    out = []
    for r in results:
        match = [p for p in EXPECTED[name] if iou(r["ltrb"], p["box"]) >= 0.5]
        out.append(match[0]["text"] if match else None)
    return out


def _padded(box, w, h):
    x1, y1, x2, y2 = (int(v) for v in box)
    pad = int(max(x2 - x1, y2 - y1) * 0.1)
    return [max(0, x1 - pad), max(0, y1 - pad), min(w, x2 + pad), min(h, y2 + pad)]


def _jpeg(w=640, h=480, colour=(120, 120, 120)):
    buf = io.BytesIO()
    Image.new("RGB", (w, h), colour).save(buf, "JPEG")
    return buf.getvalue()


def _plate(text, box=(100, 50, 300, 110), conf=90, det=80, **extra):
    return {"ocr": text, "ocr_conf": conf, "ltrb": list(box), "ltrb_conf": det, **extra}


# ------------------------------------------------------------ end to end

@pytest.mark.parametrize("name", sorted(EXPECTED))
def test_samples_end_to_end(server, real_models, history, logs, capsys, name):
    server.state.detector, server.state.ocr = real_models
    region = EXPECTED[name][0]["region"]
    before = server.state.request_count
    in_force = server.state.ocr.current_region

    out = server.process_image(sample_bytes(name), "10.0.0.7", region)

    assert list(out) == ["detection_id", "results", "processing_sec", "detector_sec", "ocr_sec",
                         "watchlist_hits", "image_paths"]
    results = out["results"]
    assert [r["ocr"] for r in results] == _texts(results, name)
    assert len(results) == len(EXPECTED[name])
    assert server.state.request_count == before + 1
    assert server.state.ocr.current_region == in_force  # the region stays with the request

    row = history.get_detection(out["detection_id"])
    assert row["plates"] == [r["ocr"] for r in results]
    assert row["confidences"] == [r["ocr_conf"] for r in results]
    assert row["bboxes"] == [r["ltrb"] for r in results]
    assert row["detection_confidences"] == [r["ltrb_conf"] for r in results]
    assert row["success"] == 1 and row["mmc_data"] is None
    assert row["processing_time"] == out["processing_sec"] > 0
    did = out["detection_id"]
    assert out["image_paths"] == {"full": f"{did}_full.jpg", "thumbnail": f"{did}_thumb.jpg",
                                  "crops": [f"{did}_crop_{i}.jpg" for i in range(len(results))]}
    assert (row["image_path"], row["thumbnail_path"]) == (f"{did}_full.jpg", f"{did}_thumb.jpg")

    images = server.state.results_dir / "images"
    original = Image.open(SAMPLES / name)
    w, h = original.size
    assert Image.open(images / f"{did}_full.jpg").size == (w, h)
    scale = 480 / max(w, h)
    assert Image.open(images / f"{did}_thumb.jpg").size == (round(w * scale), round(h * scale))
    for i, r in enumerate(results):
        x1, y1, x2, y2 = _padded(r["ltrb"], w, h)
        assert Image.open(images / f"{did}_crop_{i}.jpg").size == (x2 - x1, y2 - y1)

    level, message = logs()[-1]
    assert level == "success"
    assert message.startswith("10.0.0.7 - Detected: " + ", ".join(r["ocr"] for r in results) + " (")


def test_regions_of_concurrent_requests_stay_apart(server, real_models, history, capsys):
    """A request stopped between detection and reading while another switches
    the shared reader still reads in its own region."""
    detector, reader = real_models
    entered, release = threading.Event(), threading.Event()

    class HoldFirst:
        calls = 0

        def detector(self, image):
            boxes = detector.detector(image)
            HoldFirst.calls += 1
            if HoldFirst.calls == 1:
                entered.set()
                assert release.wait(30)
            return boxes

    server.state.detector, server.state.ocr = HoldFirst(), reader
    reader.set_region("univ")
    got = {}
    first = threading.Thread(target=lambda: got.update(
        japan=server.process_image(sample_bytes("car_1080p.jpg"), "a", "japan")))
    first.start()
    try:
        assert entered.wait(30)
        got["korea"] = server.process_image(sample_bytes("korea_768p.jpg"), "b", "korea")
        assert reader.current_region == "univ"  # neither request switched the shared reader
    finally:
        release.set()
        first.join(60)
    assert not first.is_alive()
    japan = got["japan"]["results"]
    assert [r["ocr"] for r in japan] == _texts(japan, "car_1080p.jpg")
    korea = got["korea"]["results"]
    assert [r["ocr"] for r in korea] == _texts(korea, "korea_768p.jpg")
    assert reader.current_region == "univ"


def test_a_request_without_region_reads_in_the_default_region(server, real_models, capsys):
    server.state.detector, server.state.ocr = real_models
    server.state.default_region = "univ"
    street = sample_bytes("street_720p.jpg")

    def read(region):
        return [r["ocr"] for r in server.process_image(street, "a", region)["results"]]

    univ = read(None)
    kr = read("kr")
    assert kr != univ
    assert read(None) == univ  # the region of the request before did not stay
    server.state.default_region = "kr"
    assert read(None) == kr and read("univ") == univ


def test_many_threads_many_regions(server, real_models, capsys):
    server.state.detector, server.state.ocr = real_models
    jobs = [("car_1080p.jpg", "japan"), ("korea_768p.jpg", "korea"), ("street_720p.jpg", "na")] * 3
    out = [None] * len(jobs)

    def run(i):
        name, region = jobs[i]
        out[i] = server.process_image(sample_bytes(name), "t", region)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(jobs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    for (name, _), result in zip(jobs, out):
        assert [r["ocr"] for r in result["results"]] == _texts(result["results"], name)


# ------------------------------------------------------------ gate and decoding

@pytest.mark.parametrize("missing", ["detector", "ocr", "both"])
def test_no_models_is_503(server, logs, missing):
    server.state.detector, server.state.ocr = object(), FakeReader()
    if missing in ("detector", "both"):
        server.state.detector = None
    if missing in ("ocr", "both"):
        server.state.ocr = None
    with pytest.raises(HTTPException) as info:
        server.process_image(_jpeg(), "x", "korea")
    assert info.value.status_code == 503
    assert logs() == [] and server.state.request_count == 0


@pytest.mark.parametrize("data", [b"not an image at all", b""])
def test_bytes_that_are_no_image(server, fake_pipeline, history, logs, data):
    with pytest.raises(UnidentifiedImageError) as info:
        server.process_image(data)
    # what is wrong, not the stream object Pillow was handed
    assert str(info.value) == ("not an image file in a format the server reads, such as JPEG, PNG, BMP or TIFF "
                               f"({len(data)} bytes)")
    assert "Pillow" not in str(info.value)
    assert server.state.request_count == 0 and logs() == [] and fake_pipeline.calls == []
    assert history.get_history() == []


def test_pixel_cap_stops_before_decoding(server, fake_pipeline, history, logs, monkeypatch):
    monkeypatch.setenv("ORVANE_MAX_IMAGE_PIXELS", str(640 * 480 - 1))
    with pytest.raises(ValueError) as info:
        server.process_image(_jpeg(640, 480))
    assert str(info.value) == ("image of 640x480 pixels (307200) is above the limit of 307199 "
                               "pixels (ORVANE_MAX_IMAGE_PIXELS)")
    assert fake_pipeline.calls == [] and server.state.request_count == 0 and logs() == []
    monkeypatch.setenv("ORVANE_MAX_IMAGE_PIXELS", str(640 * 480))
    server.process_image(_jpeg(640, 480))
    assert server.state.request_count == 1
    # the one limit of the library and the command line, not Pillow's own
    monkeypatch.delenv("ORVANE_MAX_IMAGE_PIXELS")
    monkeypatch.setattr(Image, "MAX_IMAGE_PIXELS", 640 * 480 - 1)
    with pytest.warns(Image.DecompressionBombWarning):
        server.process_image(_jpeg(640, 480))
    assert server.state.request_count == 2


def test_a_jpeg_of_too_many_scans_stops_before_decoding(server, fake_pipeline, history, logs):
    with pytest.raises(ValueError) as info:
        server.process_image(many_scans_jpeg(2000))
    assert str(info.value) == ("JPEG image of more than 500 scans is not decoded "
                               "(each scan is one more pass over the whole image)")
    assert fake_pipeline.calls == [] and server.state.request_count == 0
    server.process_image(many_scans_jpeg(12))
    assert fake_pipeline.calls[0][2].shape == (24, 32, 3)


def test_pipeline_gets_a_bgr_copy_and_the_loaded_pair(server, fake_pipeline):
    server.process_image(_jpeg(8, 4, (255, 0, 0)))
    detector, ocr, image, client = fake_pipeline.calls[0]
    assert detector is server.state.detector and ocr is server.state.ocr and client is None
    assert image.shape == (4, 8, 3) and image.flags["C_CONTIGUOUS"]
    b, g, r = image[2, 4]
    assert r > 200 and b < 50


# ------------------------------------------------------------ region switch

@pytest.mark.parametrize("in_force,asked,switched", [
    ("univ", None, []),
    ("univ", "", []),
    ("univ", "  UNIV ", []),
    ("korea", "kr", ["kr", "kr"]),  # an alias of the region in force switches every time
    ("korea", "Japan", ["Japan"]),  # then japan is in force
])
def test_region_switch_of_the_shared_reader(server, in_force, asked, switched):
    reader = FakeReader(in_force)
    server.state.ocr = reader
    assert server._get_ocr_for_region(asked) is reader
    assert server._get_ocr_for_region(asked) is reader
    assert reader.switches == switched


def test_region_in_force_falls_back_to_default_region(server):
    class Bare:
        current_region = ""

        def __init__(self):
            self.switches = []

        def set_region(self, region):
            self.switches.append(region)

    reader = Bare()
    server.state.ocr = reader
    server.state.default_region = "eu"
    server._get_ocr_for_region("EU")
    assert reader.switches == []
    server._get_ocr_for_region("na")
    assert reader.switches == ["na"]


def test_refused_region_releases_the_lock(server, fake_pipeline):
    class Strict(FakeReader):
        def set_region(self, region):
            raise ValueError(f"Invalid region: {region}. Valid: ['kr']")

    server.state.ocr = Strict("kr")
    with pytest.raises(ValueError, match="Invalid region: xx"):
        server.process_image(_jpeg(), "ip", "xx")
    assert server._ocr_cache_lock.acquire(timeout=1)
    server._ocr_cache_lock.release()
    assert fake_pipeline.calls == []


def test_real_reader_reads_through_a_pinned_view(server, real_models):
    _, reader = real_models
    reader.set_region("univ")
    view = reader._pinned()
    reader.set_region("korea")
    assert view.current_region == "univ" and reader.current_region == "korea"
    view.set_region("japan")
    assert reader.current_region == "korea"


# ------------------------------------------------------------ bookkeeping

def test_row_result_and_saved_crops(server, fake_pipeline, history, logs):
    fake_pipeline.answer = {
        "results": [_plate("ABC123", (100, 50, 300, 110), 91),
                    _plate("", (5, 8, 60, 40), 40, 70),
                    _plate("XYZ789", (99.7, 10, 200.2, 60), 88)],
        "ltrb_proc_sec": 0.0449, "ocr_proc_sec": 0.01,
    }
    out = server.process_image(_jpeg(640, 480), "1.1.1.1")
    did = out["detection_id"]
    assert out["detector_sec"] == 0.045 and out["ocr_sec"] == 0.01
    row = history.get_detection(did)
    assert row["plates"] == ["ABC123", "", "XYZ789"] and row["detector_time"] == 0.045
    images = server.state.results_dir / "images"
    assert Image.open(images / f"{did}_crop_0.jpg").size == (240, 100)  # [80, 30, 320, 130]
    assert Image.open(images / f"{did}_crop_1.jpg").size == (65, 42)    # [0, 3, 65, 45]
    assert Image.open(images / f"{did}_crop_2.jpg").size == (121, 70)   # [89, 0, 210, 70]
    assert Image.open(images / f"{did}_thumb.jpg").size == (480, 360)
    assert logs()[-1] == ("success", "1.1.1.1 - Detected: ABC123, ?, XYZ789 (" +
                          f"{out['processing_sec']:.2f}s)")


def test_image_without_plates(server, fake_pipeline, history, logs):
    out = server.process_image(_jpeg(400, 300))
    assert out["results"] == [] and out["watchlist_hits"] == []
    did = out["detection_id"]
    assert out["image_paths"] == {"full": f"{did}_full.jpg", "thumbnail": f"{did}_thumb.jpg", "crops": []}
    assert Image.open(server.state.results_dir / "images" / f"{did}_thumb.jpg").size == (400, 300)
    row = history.get_detection(did)
    assert row["success"] == 0 and row["plates"] == [] and row["num_plates"] == 0
    level, message = logs()[-1]
    assert level == "warning" and message.startswith("unknown - No plates (")


def test_a_bad_box_stops_the_crops_with_a_warning(server, fake_pipeline, history, logs):
    fake_pipeline.answer = {"results": [_plate("A1"), _plate("B2", (1, 2, 3, 4, 5))]}
    out = server.process_image(_jpeg())
    did = out["detection_id"]
    assert out["image_paths"] == {"full": f"{did}_full.jpg", "thumbnail": f"{did}_thumb.jpg"}
    assert (server.state.results_dir / "images" / f"{did}_crop_0.jpg").is_file()
    assert ("warning", "Image save error: a box needs 4 values, got 5") in logs()
    assert history.get_detection(did)["image_path"] == f"{did}_full.jpg"


@pytest.mark.parametrize("size", [(65501, 1), (1, 65501)], ids=["wide", "tall"])
def test_a_picture_too_large_for_jpeg_is_an_image_error(server, fake_pipeline, history, logs, size):
    # a side past JPEG's 65500 pixels: the recognition stands, its pictures do not
    buf = io.BytesIO()
    Image.new("RGB", size, (90, 90, 90)).save(buf, "PNG")
    fake_pipeline.answer = {"results": [_plate("AB1", (0, 0, 1, 1))]}
    out = server.process_image(buf.getvalue())
    did = out["detection_id"]
    error = "Image save error: Maximum supported image dimension is 65500 pixels"
    assert out["image_paths"] == {} and out["image_error"] == error
    assert ("warning", error) in logs()
    assert history.get_detection(did)["plates"] == ["AB1"]
    assert list((server.state.results_dir / "images").glob(f"{did}_*")) == []


def test_without_a_history_database(server, fake_pipeline, logs):
    fake_pipeline.answer = {"results": [_plate("AB1")], "mmc_error": "x"}
    server.state.db = None
    server.state.results_dir = None
    out = server.process_image(_jpeg())
    assert out["detection_id"] is None and out["image_paths"] == {} and out["mmc_error"] == "x"
    assert server.state.request_count == 1
    assert logs()[-1][1].startswith("unknown - Detected: AB1 (")


def test_watchlist_hits_alerts_and_events(server, fake_pipeline, history, logs):
    history.add_watchlist("AB-123", "stolen")
    history.add_watchlist("ZZZ999", "other")
    history.add_watchlist("B12", "near")
    # the same plate listed twice (a database from before adding merged them)
    with closing(sqlite3.connect(str(history.db_path))) as conn, conn:
        conn.execute("INSERT INTO watchlist (plate, label, created_at) VALUES "
                     "('ab123', 'stolen car', '2024-01-01T00:00:00')")
    # read twice in one picture: still one alert per listed plate
    fake_pipeline.answer = {"results": [_plate("AB123", conf=91), _plate("X1"), _plate("AB123", conf=55)]}
    q = server._subscribe()
    out = server.process_image(_jpeg())
    did = out["detection_id"]
    hits = out["watchlist_hits"]
    assert [list(h) for h in hits] == [["alert_id", "plate", "watchlist_plate", "label", "confidence"]] * 2
    assert [(h["plate"], h["watchlist_plate"], h["label"], h["confidence"]) for h in hits] == [
        ("AB123", "B12", "near", 91), ("AB123", "ab123", "stolen car", 91)]
    alerts = history.get_alerts()
    assert len(alerts) == 2 and {a["detection_id"] for a in alerts} == {did}
    assert sorted(h["alert_id"] for h in hits) == sorted(a["id"] for a in alerts)
    warned = [m for lvl, m in logs() if m.startswith("WATCHLIST ALERT")]
    assert warned == ["WATCHLIST ALERT: 'AB123' matches 'B12' [near]",
                      "WATCHLIST ALERT: 'AB123' matches 'ab123' [stolen car]"]
    events = [e for e in iter(lambda: q.get(0), None) if e["level"] == "alert"]
    assert [e["alert"] for e in events] == hits
    assert {e["detection_id"] for e in events} == {did}


# ------------------------------------------------------------ vehicle attributes

class FakeClient:
    def __init__(self):
        self.calls = 0

    def enrich(self, image, plates):
        self.calls += 1
        return {}


def _mmc_answer(**meta):
    return {"results": [_plate("AB1", mmc_make="Kia", mmc_make_conf=0.9), _plate("CD2")],
            "mmc_model_sec": 0.1, "mmc_request_sec": 0.2, **meta}


def test_mmc_data_of_the_row(server, fake_pipeline, history):
    client = FakeClient()
    server.state.mmc = client
    fake_pipeline.answer = _mmc_answer(mmc_request_id="r1", mmc_error="partial")
    out = server.process_image(_jpeg(), "ip", None, 1)
    assert fake_pipeline.calls[0][3] is client
    assert list(out)[7:] == ["mmc_model_sec", "mmc_request_sec", "mmc_request_id", "mmc_error"]
    data = history.get_detection(out["detection_id"])["mmc_data"]
    assert data == {"meta": {"mmc_model_sec": 0.1, "mmc_request_sec": 0.2, "mmc_request_id": "r1",
                             "mmc_error": "partial"},
                    "per_plate": [{"mmc_make": "Kia", "mmc_make_conf": 0.9}, {}]}


def test_no_client_asked_no_mmc(server, fake_pipeline, history):
    server.state.mmc = FakeClient()
    fake_pipeline.answer = {"results": [_plate("AB1")]}
    out = server.process_image(_jpeg(), "ip", None, 0)
    assert fake_pipeline.calls[0][3] is None
    assert not any(k.startswith("mmc_") for k in out)
    assert history.get_detection(out["detection_id"])["mmc_data"] is None


@pytest.mark.parametrize("exhausted", [False, True])
def test_notes_when_no_client_runs(server, fake_pipeline, history, logs, exhausted):
    server.state.mmc = None if not exhausted else FakeClient()
    server.state.mmc_quota_exhausted = exhausted
    fake_pipeline.answer = {"results": [_plate("AB1"), _plate("CD2")]}
    out = server.process_image(_jpeg(), "ip", None, 1)
    assert fake_pipeline.calls[0][3] is None
    note = out["mmc_error"]
    if exhausted:
        assert note == "MMC daily quota exhausted. Results returned without MMC. Quota resets daily."
    else:
        assert "quota" not in note.lower() and "limit" not in note.lower() and "not initialized" in note
    assert server.state.mmc_quota_exhausted == exhausted
    data = history.get_detection(out["detection_id"])["mmc_data"]
    assert data == {"meta": {"mmc_error": note}, "per_plate": [{}, {}]}
    # the quota note speaks of the quota, so the exhausted line comes again;
    # the other note names neither word and marks nothing
    exhausted_lines = [m for _, m in logs() if m.startswith("MMC quota exhausted")]
    assert exhausted_lines == ([f"MMC quota exhausted: {note}. /api/anpr/mmc calls will return "
                                "errors until quota resets."] if exhausted else [])


@pytest.mark.parametrize("calls,limit,line", [
    (95, 100, "MMC quota critical: 95/100 (95%) -- 5 remaining"),
    (90, 100, "MMC quota warning: 90/100 (90%) -- 10 remaining"),
    (89, 100, None),
    (105, 100, "MMC quota critical: 105/100 (105%) -- 0 remaining"),
    (3, 0, None),
])
def test_quota_figures(server, fake_pipeline, logs, calls, limit, line):
    server.state.mmc = FakeClient()
    fake_pipeline.answer = {"results": [_plate("AB1")], "mmc_calls_today": calls, "mmc_daily_limit": limit}
    server.process_image(_jpeg(), "ip", None, 1)
    assert (server.state.mmc_calls_today, server.state.mmc_daily_limit) == (calls, limit)
    quota = [(lvl, m) for lvl, m in logs() if m.startswith("MMC quota")]
    assert quota == ([("warning", line)] if line else [])
    assert logs()[-1][1].endswith(f"s) [MMC: {calls}/{limit}]")


def test_one_quota_figure_alone_changes_nothing(server, fake_pipeline, logs):
    server.state.mmc = FakeClient()
    fake_pipeline.answer = {"results": [_plate("AB1")], "mmc_calls_today": 99}
    server.process_image(_jpeg(), "ip", None, 1)
    assert server.state.mmc_calls_today == 0 and logs()[-1][1].endswith("s)")


@pytest.fixture
def cloud(server, monkeypatch):
    """The real cloud client against the local stand-in service."""
    with MmcService() as svc:
        monkeypatch.setenv("ORVANE_MMC_ENDPOINT", svc.endpoint)
        from orvane_anpr.orvane_anpr_mmc import ov_anpr_mmc
        server.state.mmc = ov_anpr_mmc("user-4711", "SIG-abcdef-123", "secret-abcdef")
        yield svc


@pytest.fixture
def one_plate(server, real_models, history):
    server.state.detector, server.state.ocr = real_models
    return sample_bytes("korea_768p.jpg")


def test_quota_flag_set_by_the_cloud_quota_answer(server, cloud, one_plate, logs):
    cloud.anpr = [mmc_error(429)]
    out = server.process_image(one_plate, "ip", "korea", 1)
    assert out["mmc_error"] == "Daily quota exceeded"
    assert server.state.mmc_quota_exhausted
    assert ("warning", "MMC quota exhausted: Daily quota exceeded. /api/anpr/mmc calls will return "
            "errors until quota resets.") in logs()
    # later requests run without the client until the day changes
    seen = len(cloud.requests)
    again = server.process_image(one_plate, "ip", "korea", 1)
    assert again["mmc_error"].startswith("MMC daily quota exhausted.") and len(cloud.requests) == seen
    server.state._mmc_quota_day = "2000-01-01"
    assert server.state.mmc_quota_exhausted is False


@pytest.mark.parametrize("message, spent", [
    ("Daily quota of 100 calls reached", True),
    ("Rate LIMIT of the proxy reached", True),
    ("QUOTA of the GPU queue", True),
    ("unlimited plan paused", True),
    ("MMC server error (500)", False),
    ("upstream timed out", False),
    ("Rate limit exceeded, retry in 1 s", True),
    ("Usage limit of the plan reached", True),
    ("Upstream time limit exceeded, retry in 1 s", False),   # a time-out, not a spent allowance
    ("Request timeout: limit of 30 s", False),
    ("Quota service timed out", False),
])
def test_quota_flag_set_by_any_text_of_quota_or_limit(server, cloud, one_plate, logs, message,
                                                      spent):
    cloud.anpr = [mmc_error(429, message)]
    out = server.process_image(one_plate, "ip", "korea", 1)
    assert out["mmc_error"] == message
    assert server.state.mmc_quota_exhausted is spent
    assert any(m.startswith(f"MMC quota exhausted: {message}.") for _, m in logs()) is spent
    # once spent, the service is not called again
    seen = len(cloud.requests)
    cloud.anpr = [mmc_error(500, "x")]
    server.process_image(one_plate, "ip", "korea", 1)
    assert (len(cloud.requests) == seen) is spent


def test_quota_text_of_any_client_counts(server, fake_pipeline):
    server.state.mmc = FakeClient()
    fake_pipeline.answer = {"results": [_plate("AB1")], "mmc_error": "Token limit of the model"}
    server.process_image(_jpeg(), "ip", None, 1)
    assert server.state.mmc_quota_exhausted is True


def test_secrets_stay_out_of_errors_and_logs(server, fake_pipeline, logs, capsys):
    server.state.mmc = FakeClient()
    server.state.mmc_user_id = "user-4711"
    fake_pipeline.answer = {"results": [_plate("AB1")], "mmc_error": "denied for user-4711"}
    out = server.process_image(_jpeg(), "ip", None, 1)
    assert out["mmc_error"] == "denied for ***"
    assert "user-4711" not in capsys.readouterr().out


@pytest.mark.parametrize("size", [(1920, 1080), (1000, 1333), (500, 300), (300, 200)])
def test_saved_pictures_look_like_pillows(server, fake_pipeline, history, size):
    """The full image, the Lanczos thumbnail and the crops, encoded in C++,
    differ from Pillow's own thumbnail and crops by little more than JPEG's
    loss (a smooth picture keeps that loss small)."""
    import numpy as np
    w, h = size
    yy, xx = np.mgrid[0:h, 0:w]
    pixels = np.stack([xx * 255 // w, yy * 255 // h, (xx + yy) * 127 // (w + h) + 64], -1)
    picture = Image.fromarray(pixels.astype(np.uint8), "RGB")
    box = (w // 4, h // 4, w // 2, h // 2)
    fake_pipeline.answer = {"results": [_plate("AB1", box)]}
    buf = io.BytesIO()
    picture.save(buf, "PNG")
    did = server.process_image(buf.getvalue())["detection_id"]
    images = server.state.results_dir / "images"

    def differs(name, reference):
        saved = np.asarray(Image.open(images / name).convert("RGB"), dtype=np.int16)
        assert saved.shape == np.asarray(reference).shape
        return np.abs(saved - np.asarray(reference, dtype=np.int16)).mean()

    thumb = picture.copy()
    thumb.thumbnail((480, 480), Image.LANCZOS)
    assert differs(f"{did}_thumb.jpg", thumb) < 2.0
    assert differs(f"{did}_full.jpg", picture) < 2.0
    pad = max(box[2] - box[0], box[3] - box[1]) // 10
    crop = picture.crop((box[0] - pad, box[1] - pad, box[2] + pad, box[3] + pad))
    assert differs(f"{did}_crop_0.jpg", crop) < 2.0

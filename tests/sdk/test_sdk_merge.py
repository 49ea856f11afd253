"""Vehicle-attribute merge: plates sent to the client, rows merged, failures as mmc_error."""
import numpy as np
import pytest

from orvane_anpr import orvane_anpr_sdk as sdk

from .fakes import FakeClient, FakeDetector, FakeOcrV14, det

USAGE = ["mmc_model_sec", "mmc_request_sec", "mmc_daily_limit", "mmc_calls_today", "mmc_request_id"]


def row(make="Skoda", plate="", plate_conf=None):
    r = {"mmc_make": make, "mmc_make_conf": 0.91, "mmc_model": "Octavia", "mmc_model_conf": 0.5,
         "mmc_plate": plate}
    if plate_conf is not None:
        r["mmc_plate_conf"] = plate_conf
    return r


def plate(ocr="", conf=0.0, ltrb=(0, 0, 10, 10)):
    return {"ocr": ocr, "ocr_conf": conf, "ltrb": list(ltrb), "ltrb_conf": 90}


def merge(answer=None, plates=None, img=None, error=None):
    img = np.zeros((480, 640, 3), np.uint8) if img is None else img
    plates = [plate()] if plates is None else plates
    output = {"results": plates, "ltrb_proc_sec": 0.01, "ocr_proc_sec": 0.02}
    client = FakeClient(answer, error)
    assert sdk._enrich_mmc(client, img, plates, output) is None
    return client, output


def test_plates_sent_to_the_client():
    img = np.zeros((480, 640, 3), np.uint8)
    plates = [plate("", ltrb=(100, 50, 300, 90)), plate("AB123", 97, (0, 0, 640, 480))]
    client, _ = merge(plates=plates, img=img)
    (image, sent), = client.calls
    assert image is img
    assert sent == [{"ocr": "", "ltrb": [0.1562, 0.1042, 0.4688, 0.1875]},
                    {"ocr": "AB123", "ltrb": [0.0, 0.0, 1.0, 1.0]}]
    assert [list(p) for p in sent] == [["ocr", "ltrb"]] * 2


def test_plate_without_text_key_is_sent_with_empty_text():
    p = {"ltrb": [0, 0, 64, 48]}
    client, _ = merge(plates=[p])
    assert client.calls[0][1] == [{"ocr": "", "ltrb": [0.0, 0.0, 0.1, 0.1]}]


def test_rows_merge_by_position_and_usage_keys_are_copied():
    answer = {"results": [row("Skoda"), row("Audi")], "mmc_request_id": "r-1", "mmc_daily_limit": None,
              "mmc_model_sec": 0.4, "mmc_backend": "local", "_client_sec": 0.5, "mmc_remaining": 9,
              "mmc_error": "ignored", "mmc_calls_today": 3}
    plates = [plate("A1", 90), plate("B2", 80), plate("C3", 70)]
    _, out = merge(answer, plates)
    assert plates[0]["mmc_make"] == "Skoda" and plates[1]["mmc_make"] == "Audi"
    assert plates[2] == plate("C3", 70)
    assert list(plates[0]) == ["ocr", "ocr_conf", "ltrb", "ltrb_conf", "mmc_make", "mmc_make_conf",
                               "mmc_model", "mmc_model_conf", "mmc_plate"]
    # present keys only, in the fixed order, values unchanged; nothing else copied
    assert list(out) == ["results", "ltrb_proc_sec", "ocr_proc_sec", "mmc_model_sec",
                         "mmc_daily_limit", "mmc_calls_today", "mmc_request_id"]
    assert out["mmc_daily_limit"] is None and out["mmc_request_id"] == "r-1"


def test_row_keys_overwrite_in_place():
    plates = [plate("A1", 90)]
    merge({"results": [{"ltrb_conf": 5, "extra": 1}, row()]}, plates)
    assert list(plates[0]) == ["ocr", "ocr_conf", "ltrb", "ltrb_conf", "extra"]
    assert plates[0]["ltrb_conf"] == 5


def test_answer_without_results_still_copies_usage():
    plates = [plate("A1", 90)]
    _, out = merge({"mmc_request_sec": 1.25}, plates)
    assert plates == [plate("A1", 90)]
    assert out["mmc_request_sec"] == 1.25 and "mmc_error" not in out


@pytest.mark.parametrize(
    "ocr, conf, mmc_plate, mmc_conf, want_ocr, want_conf",
    [
        ("", 0.0, "B AB 123", 0.87, "B AB 123", 87.0),
        ("", 0.0, "B AB 123", None, "B AB 123", 0),
        ("", 0.0, "B AB 123", 0.12345, "B AB 123", 12.3),
        ("", 0.0, "", 0.87, "", 0.0),
        (None, 0.0, "X1", 0.5, "X1", 50.0),
        ("T 1", 95, "OTHER", 0.99, "T 1", 95),
    ],
)
def test_fill_rule(ocr, conf, mmc_plate, mmc_conf, want_ocr, want_conf):
    plates = [plate(ocr, conf)]
    merge({"results": [row(plate=mmc_plate, plate_conf=mmc_conf)]}, plates)
    assert plates[0]["ocr"] == want_ocr
    assert plates[0]["ocr_conf"] == want_conf and type(plates[0]["ocr_conf"]) is type(want_conf)


class QuotaError(RuntimeError):
    pass


@pytest.mark.parametrize(
    "error, text",
    [
        (RuntimeError("Daily quota exceeded"), "Daily quota exceeded"),
        (ValueError("Invalid image"), "ValueError: Invalid image"),
        (QuotaError("limit"), "QuotaError: limit"),
        (ConnectionRefusedError(111, "Connection refused"), "ConnectionRefusedError: [Errno 111] Connection refused"),
        (KeyError("x"), "KeyError: 'x'"),
    ],
)
def test_client_failure_becomes_mmc_error(error, text):
    plates = [plate("A1", 90)]
    _, out = merge(error=error, plates=plates)
    assert out["mmc_error"] == text
    assert plates == [plate("A1", 90)]
    assert not set(USAGE) & set(out)


@pytest.mark.parametrize(
    "answer, text",
    [
        ({"results": [row(), None], "mmc_model_sec": 1.0}, "AttributeError: 'NoneType' object has no attribute 'items'"),
        ({"results": [row(), row(plate="P", plate_conf="x")], "mmc_model_sec": 1.0}, "TypeError"),
        (None, "AttributeError"),
        ({"results": 5}, "TypeError"),
    ],
)
def test_merge_failure_keeps_what_was_merged(answer, text):
    if answer is None:
        answer = "not a dict"
    plates = [plate("A1", 90), plate("", 0.0)]
    _, out = merge(answer, plates)
    assert out["mmc_error"].startswith(text)
    assert not set(USAGE) & set(out)
    if isinstance(answer, dict) and isinstance(answer["results"], list):
        assert plates[0]["mmc_make"] == "Skoda"


def test_interrupts_are_not_swallowed():
    with pytest.raises(KeyboardInterrupt):
        merge(error=KeyboardInterrupt())


def test_plate_without_ltrb_is_an_mmc_error():
    _, out = merge(plates=[{"ocr": "A"}])
    assert out["mmc_error"] == "KeyError: 'ltrb'"


def test_through_the_entry_point_with_extra_argument():
    img = np.zeros((40, 60, 3), np.uint8)
    answer = {"results": [row("Kia", plate="P-77", plate_conf=0.66)], "mmc_request_sec": 0.3}
    client = FakeClient(answer)
    out = sdk.orvane_anpr_from_cv2(FakeDetector([det([0, 0, 30, 20], 0.5)]), img, client, "ignored")
    assert len(client.calls) == 1
    assert out["results"] == [{"ocr": "P-77", "ocr_conf": 66.0, "ltrb": [0, 0, 30, 20], "ltrb_conf": 50,
                               **{k: v for k, v in row("Kia", "P-77", 0.66).items()}}]
    assert list(out) == ["results", "ltrb_proc_sec", "ocr_proc_sec", "mmc_request_sec"]


def test_pipeline_reports_client_failure():
    img = np.zeros((40, 60, 3), np.uint8)
    client = FakeClient(error=RuntimeError("Daily quota exceeded"))
    out = sdk.orvane_anpr_from_cv2(FakeOcrV14(), img, client)
    assert out["mmc_error"] == "Daily quota exceeded"
    assert list(out) == ["results", "ltrb_proc_sec", "ocr_proc_sec", "mmc_error"]
    assert all(not k.startswith("mmc_") for k in out["results"][0])

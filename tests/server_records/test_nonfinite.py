"""History rows holding numbers JSON has no form for (NaN and the infinities):
every listing, export, figure and tool built from them still answers, with
such a number written as null and every other value as before."""
import asyncio
import csv
import io
import json
import math

import pytest

from orvane_anpr import orvane_anpr_server_app as app_mod
from orvane_anpr import orvane_anpr_server_mcp as mcp_mod
from tests.support.mmc_service import MmcService, fields, ok
from tests.support.samples import SAMPLES

NAN, INF = math.nan, math.inf


def strict(text):
    """JSON as a strict reader takes it: NaN and Infinity are refused."""
    def refuse(word):
        raise ValueError(f"{word} is not JSON")
    return json.loads(text, parse_constant=refuse)


def answer(records, path, **params):
    r = records.client.get(path, params={"pretty": "false", **params})
    assert r.status_code == 200, r.text
    return r


def tool(name, arguments):
    """The one text item of a tool call, read strictly."""
    async def call():
        return await mcp_mod._call_tool_handler(name, arguments)
    [item] = asyncio.run(call())
    return strict(item.text)


def row(records, plates=("AB123",), confidences=(90,), boxes=((10, 20, 110, 60),),
        times=(0.1, 0.05, 0.05), detection_confidences=None, mmc=None):
    """One history row by direct insert, as a library caller may write it."""
    rid = records.db.add_detection(list(plates), list(confidences), [list(b) for b in boxes],
                                   *times, detection_confidences=detection_confidences)
    if mmc is not None:
        records.db.update_mmc_data(rid, mmc)
    return rid


# Each float column of a row on its own, and where the listing shows it.
FIELDS = {
    "confidences": (dict(confidences=[NAN]), lambda r: r["confidences"] == [None]),
    "bboxes": (dict(boxes=[(10, 20, INF, 60)]), lambda r: r["bboxes"] == [[10, 20, None, 60]]),
    "processing_time": (dict(times=(INF, 0.05, 0.05)),
                        lambda r: r["processing_time"] is None and r["processing_sec"] is None),
    "detector_time": (dict(times=(0.1, -INF, 0.05)),
                      lambda r: r["detector_time"] is None and r["detector_sec"] is None),
    "ocr_time": (dict(times=(0.1, 0.05, INF)),
                 lambda r: r["ocr_time"] is None and r["ocr_sec"] is None),
    "detection_confidences": (dict(detection_confidences=[-INF]),
                              lambda r: r["detection_confidences"] == [None]),
    "vehicle confidence": (
        dict(mmc={"meta": {}, "per_plate": [{"mmc_make": "Kia", "mmc_make_conf": NAN}]}),
        lambda r: r["mmc_data"]["per_plate"] == [{"mmc_make": "Kia", "mmc_make_conf": None}]),
    "vehicle timing": (dict(mmc={"meta": {"mmc_model_sec": INF}, "per_plate": [{}]}),
                       lambda r: r["mmc_data"]["meta"] == {"mmc_model_sec": None}),
}


@pytest.mark.parametrize("path", ["/api/history", "/api/history/search", "/api/history/{id}"])
@pytest.mark.parametrize("name", list(FIELDS))
def test_each_float_column_of_a_listed_row(records, name, path):
    kwargs, shown = FIELDS[name]
    good = row(records, plates=["XY987"])
    odd = row(records, **kwargs)
    r = answer(records, path.format(id=odd))
    listed = strict(r.text)
    rows = listed if isinstance(listed, list) else [listed]
    assert rows[0]["id"] == odd and shown(rows[0])
    if path != "/api/history/{id}":
        assert [x["id"] for x in rows] == [odd, good]
        assert rows[1]["confidences"] == [90] and rows[1]["processing_sec"] == 0.1
    # pretty-printed, the same values
    pretty = records.client.get(path.format(id=odd))
    assert pretty.status_code == 200 and strict(pretty.text) == listed


@pytest.fixture
def odd_row(records):
    """A row whose every float column holds a number JSON has no form for,
    beside a plain row, and an alert of each."""
    plain = row(records, plates=["XY987"], mmc={"meta": {}, "per_plate": [
        {"mmc_make": "Fiat", "mmc_model": "Uno", "mmc_color": "red", "mmc_make_conf": 0.5}]})
    odd = row(records, confidences=[NAN], boxes=[(10, 20, INF, 60)], times=(INF, -INF, INF),
              detection_confidences=[NAN],
              mmc={"meta": {"mmc_model_sec": NAN}, "per_plate": [
                  {"mmc_make": "Kia", "mmc_model": NAN, "mmc_color": INF, "mmc_type": -INF,
                   "mmc_plate_nation": [NAN], "mmc_make_conf": NAN}]})
    records.db.add_alert(plate="XY987", label="plain", detection_id=plain, confidence=87.5)
    records.db.add_alert(plate="AB123", label="odd", detection_id=odd, confidence=INF)
    return plain, odd


def test_history_listing_search_and_record(records, odd_row):
    plain, odd = odd_row
    listed = strict(answer(records, "/api/history").text)
    assert strict(answer(records, "/api/history/search", q="AB").text) == [listed[0]]
    one = strict(answer(records, f"/api/history/{odd}").text)
    assert one == listed[0]
    assert one["confidences"] == [None] and one["bboxes"] == [[10, 20, None, 60]]
    assert [one[k] for k in ("processing_time", "detector_time", "ocr_time",
                             "processing_sec", "detector_sec", "ocr_sec")] == [None] * 6
    assert one["mmc_data"] == {"meta": {"mmc_model_sec": None}, "per_plate": [
        {"mmc_make": "Kia", "mmc_model": None, "mmc_color": None, "mmc_type": None,
         "mmc_plate_nation": [None], "mmc_make_conf": None}]}
    assert one["detection_confidences"] == [None]
    # keys and their order as in a row without such numbers
    assert list(one) == list(listed[1])
    assert list(one["mmc_data"]["per_plate"][0]) == [
        "mmc_make", "mmc_model", "mmc_color", "mmc_type", "mmc_plate_nation", "mmc_make_conf"]
    assert listed[1]["id"] == plain and listed[1]["mmc_data"]["per_plate"][0]["mmc_make_conf"] == 0.5


def test_export_json(records, odd_row):
    plain, odd = odd_row
    rows = strict(answer(records, "/api/history/export/json").text)
    assert [r["detection_id"] for r in rows] == [odd, plain]
    assert {k: rows[0][k] for k in ("confidence", "bbox", "processing_sec", "detector_sec",
                                    "ocr_sec", "mmc_make", "mmc_model", "mmc_color", "mmc_type",
                                    "mmc_plate_nation")} == {
        "confidence": None, "bbox": [10, 20, None, 60], "processing_sec": None,
        "detector_sec": None, "ocr_sec": None, "mmc_make": "Kia", "mmc_model": None,
        "mmc_color": None, "mmc_type": None, "mmc_plate_nation": [None]}
    assert rows[1]["mmc_model"] == "Uno" and rows[1]["confidence"] == 90


def test_export_csv(records, odd_row):
    plain, odd = odd_row
    text = answer(records, "/api/history/export/csv").text
    assert "NaN" not in text and "Infinity" not in text
    lines = list(csv.DictReader(io.StringIO(text)))
    assert [(x["detection_id"], x["mmc_make"], x["mmc_model"], x["mmc_color"], x["mmc_type"],
             x["mmc_plate_nation"]) for x in lines] == [
        (str(odd), "Kia", "", "", "", "[null]"), (str(plain), "Fiat", "Uno", "red", "", "")]
    assert lines[0]["bbox"] == "10|20|null|60" and lines[0]["confidence"] == ""


def test_statistics(records, odd_row):
    stats = strict(answer(records, "/api/stats").text)
    assert stats["total_detections"] == 2 and stats["avg_processing_sec"] is None
    chart = strict(answer(records, "/api/stats/chart").text)
    assert chart["success_rate"] == 100.0 and chart["top_plates"]


def test_alerts(records, odd_row):
    plain, odd = odd_row
    alerts = strict(answer(records, "/api/alerts").text)
    assert [(a["detection_id"], a["confidence"]) for a in alerts] == [(odd, None), (plain, 87.5)]
    assert [alerts[0][k] for k in ("mmc_color", "mmc_make", "mmc_model")] == [None, "Kia", None]
    assert [alerts[1][k] for k in ("mmc_color", "mmc_make", "mmc_model")] == ["red", "Fiat", "Uno"]


def test_tool_history(records, odd_row):
    plain, odd = odd_row
    rows = tool("get_history", {})
    assert [r["id"] for r in rows] == [odd, plain]
    assert rows[0]["confidences"] == [None] and rows[0]["processing_time"] is None
    assert rows[0]["mmc_data"]["per_plate"][0]["mmc_make_conf"] is None
    assert rows[1]["confidences"] == [90]


@pytest.fixture
def cloud(records, real_models, monkeypatch):
    """The real models and the real cloud client against the local stand-in."""
    monkeypatch.setattr(app_mod.state, "detector", real_models[0])
    monkeypatch.setattr(app_mod.state, "ocr", real_models[1])
    with MmcService() as svc:
        monkeypatch.setenv("ORVANE_MMC_ENDPOINT", svc.endpoint)
        from orvane_anpr.orvane_anpr_mmc import ov_anpr_mmc
        monkeypatch.setattr(app_mod.state, "mmc", ov_anpr_mmc("user-4711", "SIG-1", ""))
        yield svc


def test_cloud_answer_with_nan_reaches_the_history(records, cloud):
    # A service written in Python writes NaN and Infinity by default.
    cloud.anpr = [ok({"results": [fields(make="Kia", make_conf=NAN, model_conf=INF,
                                         color_conf=-INF)],
                      "mmc_model_sec": NAN, "mmc_request_sec": 0.07})]
    image = (SAMPLES / "korea_768p.jpg").read_bytes()
    r = records.client.post("/api/anpr/mmc", files={"image": ("k.jpg", image)},
                            params={"pretty": "false"})
    assert r.status_code == 200, r.text
    body = strict(r.text)
    assert body["success"] and body["results"][0]["mmc_make"] == "Kia"
    rid = body["detection_id"]
    listed = strict(answer(records, "/api/history").text)
    assert [x["id"] for x in listed] == [rid]
    plate = listed[0]["mmc_data"]["per_plate"][0]
    assert plate["mmc_make"] == "Kia" and plate["mmc_make_conf"] is None
    assert plate["mmc_model_conf"] is None and plate["mmc_color_conf"] is None
    assert plate["mmc_type_conf"] == 0.0
    assert listed[0]["mmc_data"]["meta"]["mmc_model_sec"] is None
    assert listed[0]["mmc_data"]["meta"]["mmc_request_sec"] == 0.07
    assert strict(answer(records, f"/api/history/{rid}").text) == listed[0]
    assert tool("get_history", {})[0]["mmc_data"] == listed[0]["mmc_data"]


def test_cloud_answer_with_nan_in_a_batch(records, cloud):
    cloud.anpr = [ok({"results": [fields(make="Kia", make_conf=NAN)], "mmc_model_sec": INF,
                      "mmc_request_sec": 0.07})]
    image = (SAMPLES / "korea_768p.jpg").read_bytes()
    single = records.client.post("/api/anpr/mmc", files={"image": ("k.jpg", image)},
                                 params={"pretty": "false"})
    batch = records.client.post("/api/anpr/mmc/batch", files=[("images", ("k.jpg", image))],
                                params={"pretty": "false"})
    assert (single.status_code, batch.status_code) == (200, 200), batch.text
    one, [item] = strict(single.text), strict(batch.text)["results"]
    assert item["success"] and item["detection_id"] == one["detection_id"] + 1
    for body in (one, item):
        assert body["results"][0]["mmc_make"] == "Kia" and body["results"][0]["mmc_make_conf"] is None
        assert body["mmc_model_sec"] is None and body["mmc_request_sec"] == 0.07

"""_build_response and _error_response, called directly."""
import datetime

import pytest

from orvane_anpr import orvane_anpr_server_app as app_mod

MMC = {"mmc_make": "Toyota", "mmc_make_conf": 0.91, "mmc_model": "Prius", "mmc_model_conf": 0.5,
       "mmc_color": "white", "mmc_color_conf": 0.88, "mmc_type": "sedan", "mmc_type_conf": 0.7,
       "mmc_plate": "", "mmc_plate_conf": 0.0, "mmc_plate_nation": "JP",
       "mmc_plate_nation_conf": 0.99, "mmc_vehicle_side": "front", "mmc_vehicle_side_conf": 0.8}


def _result(**extra):
    plate = {"ocr": "品川300あ1234", "ocr_conf": 97, "ltrb": [10, 20, 110, 60], "ltrb_conf": 88}
    return {"results": [plate], "processing_sec": 0.1234, "detector_sec": 0.05, "ocr_sec": 0,
            "detection_id": 7, "watchlist_hits": [], "image_paths": {}, **extra}


def test_build_response_maps_the_plate_and_rounds_the_timings():
    r = app_mod._build_response(_result())
    d = r.model_dump()
    assert d["success"] is True and d["detection_id"] == 7 and d["error"] is None
    assert (d["processing_sec"], d["detector_sec"], d["ocr_sec"]) == (0.123, 0.05, 0)
    assert type(d["ocr_sec"]) is int
    plate = d["results"][0]
    assert (plate["plate_text"], plate["confidence"], plate["bbox"], plate["detection_confidence"]) == \
        ("品川300あ1234", 97, [10, 20, 110, 60], 88)
    assert all(plate[k] is None for k in MMC)
    assert all(d[k] is None for k in ("mmc_model_sec", "mmc_request_sec", "mmc_daily_limit",
                                      "mmc_calls_today", "mmc_request_id", "mmc_error"))
    assert "watchlist_hits" not in d and "image_paths" not in d
    stamp = datetime.datetime.fromisoformat(d["timestamp"])
    assert abs((datetime.datetime.now() - stamp).total_seconds()) < 60 and stamp.tzinfo is None


def test_build_response_carries_vehicle_attributes():
    result = _result(mmc_error="quota", mmc_calls_today=3)
    result["results"][0].update(MMC, mmc_unknown="dropped")
    d = app_mod._build_response(result).model_dump()
    assert {k: d["results"][0][k] for k in MMC} == MMC and "mmc_unknown" not in d["results"][0]
    assert d["mmc_error"] == "quota" and d["mmc_calls_today"] == 3 and d["mmc_model_sec"] is None


def test_build_response_without_plates_or_history():
    result = _result(results=[])
    del result["detection_id"]
    d = app_mod._build_response(result).model_dump()
    assert d["results"] == [] and d["detection_id"] is None and d["success"] is True


@pytest.mark.parametrize("change, error", [
    (lambda r: r.pop("ocr_sec"), KeyError),
    (lambda r: r.pop("results"), KeyError),
    (lambda r: r["results"][0].pop("ltrb_conf"), KeyError),
    (lambda r: r["results"].append("not a plate"), TypeError),
])
def test_build_response_needs_its_keys(change, error):
    result = _result()
    change(result)
    with pytest.raises(error):
        app_mod._build_response(result)


def test_error_response():
    d = app_mod._error_response("went wrong").model_dump()
    assert d["success"] is False and d["error"] == "went wrong" and d["results"] == []
    assert (d["processing_sec"], d["detector_sec"], d["ocr_sec"]) == (0, 0, 0)
    assert all(type(d[k]) is int for k in ("processing_sec", "detector_sec", "ocr_sec"))
    assert d["detection_id"] is None and d["mmc_error"] is None

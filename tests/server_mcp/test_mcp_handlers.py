"""The call handler and the dispatch called directly, with stand-ins for the
server's recognition road, database and zone tables: result formatting and
its JSON text, the failures that the SDK's schema check would stop before
the handler, the history bounds and the regions and status fallbacks."""
import asyncio
import json
import sys
import threading
from concurrent.futures import ThreadPoolExecutor
from datetime import datetime

import pytest

from orvane_anpr import orvane_anpr_server_app as app_mod
from orvane_anpr import orvane_anpr_server_mcp as mcp_mod
from orvane_anpr import orvane_anpr_r_v16 as r_v16

from .conftest import TIMEOUT, run


def handle(name, arguments):
    """The call handler's one text item, decoded; also the raw text."""
    async def go():
        return await mcp_mod._call_tool_handler(name, arguments)
    [item] = run(go())
    assert item.type == "text"
    return json.loads(item.text), item.text


class Road(list):
    """A process_image that records its calls and answers `result`."""
    result = {}

    def __call__(self, image_bytes, **kwargs):
        self.append((image_bytes, kwargs))
        return self.result


@pytest.fixture
def pool(monkeypatch):
    """A worker pool of the test's own in place of the server's."""
    with ThreadPoolExecutor(2) as own:
        monkeypatch.setattr(app_mod, "executor", own)
        yield own


@pytest.fixture
def road(monkeypatch, pool):
    """The stand-in road, run on the test's worker pool."""
    fake = Road()
    monkeypatch.setattr(app_mod, "process_image", fake)
    return fake


class FakeDb:
    def __init__(self, rows):
        self.rows, self.limits, self.threads = rows, [], []

    def get_history(self, **kwargs):
        self.limits.append(kwargs)
        self.threads.append(threading.current_thread())
        return self.rows[:kwargs["limit"]]


def test_the_module_and_its_server():
    assert mcp_mod.MCP_AVAILABLE is True and mcp_mod._mcp_import_error is None
    assert mcp_mod._logger.name == "orvane_anpr.orvane_anpr_server_mcp"
    first, second = mcp_mod.create_mcp_server(), mcp_mod.create_mcp_server()
    assert first is not second and first.name == second.name == "orvane-anpr"


def test_no_server_without_the_sdk(monkeypatch):
    monkeypatch.setattr(mcp_mod, "MCP_AVAILABLE", False)
    assert mcp_mod.create_mcp_server() is None


def test_summary_and_its_json_text(road):
    road.result = {
        "results": [{"ocr": "서울12가3456", "ocr_conf": 87, "ltrb": [10.26, 20, 30.34, 40.0], "ltrb_conf": 91.456},
                    {"ocr": "AB123", "ocr_conf": 99, "ltrb": [1, 2, 3, 4], "ltrb_conf": 50}],
        "processing_sec": 0.123, "detector_sec": 0.1, "ocr_sec": 0.0234, "detection_id": 7,
    }
    summary, text = handle("detect_plate", {"image_base64": "QUJD", "region": "kr"})
    assert road == [(b"ABC", {"client_ip": "mcp-agent", "region": "kr"})]
    assert text == (
        '{"plates": [{"plate_text": "\\uc11c\\uc6b812\\uac003456", "confidence": 87, '
        '"detection_confidence": 91.46, "bbox": [10.3, 20, 30.3, 40.0]}, '
        '{"plate_text": "AB123", "confidence": 99, "detection_confidence": 50, "bbox": [1, 2, 3, 4]}], '
        '"count": 2, "processing_time_ms": 123.0, "detector_time_ms": 100.0, "ocr_time_ms": 23.4}')
    assert summary["plates"][0]["plate_text"] == "서울12가3456"


@pytest.mark.parametrize("result, expected", [
    ({}, {"plates": [], "count": 0, "processing_time_ms": 0, "detector_time_ms": 0, "ocr_time_ms": 0}),
    ({"results": [], "processing_sec": 0.0005}, {"plates": [], "count": 0, "processing_time_ms": 0.5,
                                                 "detector_time_ms": 0, "ocr_time_ms": 0}),
])
def test_format_detection_without_plates_or_times(result, expected):
    summary = mcp_mod._format_detection(result)
    assert summary == expected and [type(v) for v in summary.values()] == [type(v) for v in expected.values()]


@pytest.mark.parametrize("missing", ["ocr", "ocr_conf", "ltrb_conf", "ltrb"])
def test_a_plate_without_a_field_fails_the_call(road, missing):
    plate = {"ocr": "AB1", "ocr_conf": 90, "ltrb": [1, 2, 3, 4], "ltrb_conf": 80}
    del plate[missing]
    road.result = {"results": [plate]}
    assert handle("detect_plate", {"image_base64": "QUJD"})[0] == {"error": repr(missing)}


@pytest.mark.parametrize("name, arguments, error", [
    # what the SDK's schema check refuses before a client's call reaches the handler
    ("detect_plate", {}, "'image_base64'"),
    ("detect_plate", {"region": "univ"}, "'image_base64'"),
    ("detect_plate_url", {}, "'image_url'"),
    ("detect_plate", {"image_base64": 42}, "'image_base64' must be a string, not int"),
    ("detect_plate_url", {"image_url": ["http://a"]}, "'image_url' must be a string, not list"),
    ("detect_plate", {"image_base64": "QUJDé"}, "string argument should contain only ASCII characters"),
    ("get_history", {"limit": "5"}, "'limit' must be an integer, not str"),
    ("get_history", {"limit": True}, "'limit' must be an integer, not bool"),
    ("get_history", {"limit": 2.5}, "'limit' must be an integer, not float"),
])
def test_failures_on_the_handler_directly(road, monkeypatch, tool_log, name, arguments, error):
    db = FakeDb([])
    monkeypatch.setattr(app_mod.state, "db", db)
    assert handle(name, arguments)[0] == {"error": error}
    assert road == [] and db.limits == []
    assert tool_log()[-1] == ("ERROR", "MCP tool error: " + error, True)


@pytest.mark.parametrize("arguments, limit", [
    ({}, 20), ({"limit": 7}, 7), ({"limit": 0}, 1), ({"limit": -3}, 1), ({"limit": 1000}, 1000),
    ({"limit": 5000}, 1000), ({"limit": 10 ** 30}, 1000), ({"limit": -10 ** 30}, 1), ({"limit": 3.0}, 3),
])
def test_history_limit_is_bounded(monkeypatch, arguments, limit):
    db = FakeDb([{"id": i} for i in range(1500)])
    monkeypatch.setattr(app_mod.state, "db", db)
    rows, _ = handle("get_history", arguments)
    assert db.limits == [{"limit": limit}] and len(rows) == limit


def test_history_is_read_off_the_event_loop(monkeypatch):
    db = FakeDb([{"id": 1}])
    monkeypatch.setattr(app_mod.state, "db", db)
    assert handle("get_history", {"limit": 5})[0] == [{"id": 1}]
    assert db.threads and db.threads[0] is not threading.current_thread()  # the loop's thread


def test_history_without_a_database_and_values_without_json_form(monkeypatch):
    monkeypatch.setattr(app_mod.state, "db", None)
    assert handle("get_history", {})[0] == []
    monkeypatch.setattr(app_mod.state, "db", FakeDb([{"id": 1, "seen": datetime(2024, 1, 2, 3, 4, 5)}]))
    assert handle("get_history", {})[1] == '[{"id": 1, "seen": "2024-01-02 03:04:05"}]'


@pytest.mark.parametrize("tables, expected_keys", [
    ("missing module", ["major_regions"]),
    ("not mappings", ["major_regions", "country_codes", "region_groups"]),
    ("real", ["major_regions", "country_codes", "region_groups"]),
])
def test_list_regions_fallbacks(monkeypatch, tables, expected_keys):
    if tables == "missing module":
        monkeypatch.setitem(sys.modules, "orvane_anpr.orvane_anpr_r_v16", None)
    elif tables == "not mappings":
        monkeypatch.setattr(r_v16, "REGION_MAPPING", 5)
    regions, _ = handle("list_regions", {})
    assert list(regions) == expected_keys
    if tables == "not mappings":
        assert regions["country_codes"] == {} and regions["region_groups"] == {}


@pytest.mark.parametrize("config, expected", [
    (None, ["?", "?", "?"]),
    ({"server": {}}, ["?", "?", "?"]),
    ({"models": {"detector_version": "v14", "region": "kr"}}, ["v14", "?", "kr"]),
])
def test_server_status_reads_the_configured_models(monkeypatch, config, expected):
    monkeypatch.setattr(app_mod.state, "config", config)
    monkeypatch.setattr(app_mod.state, "detector", None)
    monkeypatch.setattr(app_mod, "health_monitor", None)
    status, _ = handle("server_status", {})
    assert [status[k] for k in ("detector_version", "ocr_version", "region")] == expected
    assert status["status"] == "degraded" and "health" not in status


def test_a_cancelled_call_is_not_turned_into_an_answer(monkeypatch, pool, tool_log):
    entered, release = threading.Event(), threading.Event()

    def held(image_bytes, **kwargs):
        entered.set()
        release.wait(TIMEOUT)
        return {}
    monkeypatch.setattr(app_mod, "process_image", held)

    async def go():
        async def call():
            return await mcp_mod._call_tool_handler("detect_plate", {"image_base64": "QUJD"})
        task = asyncio.ensure_future(call())
        try:
            while not entered.is_set():
                await asyncio.sleep(0.01)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
        finally:
            release.set()

    run(go())
    assert not any(level == "ERROR" for level, _, _ in tool_log())

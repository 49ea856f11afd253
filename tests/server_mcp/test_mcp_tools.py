"""The five tools through the SDK's own client against the running server:
initialise, the catalogue, each tool on the sample images, the error
answers, and the event loop serving other work while a detection runs."""
import asyncio
import base64
import threading

import httpx
import pytest

import orvane_anpr
from orvane_anpr import orvane_anpr_server_app as app_mod
from orvane_anpr.orvane_anpr_r_v16 import REGION_MAPPING
from tests.support.samples import expected

from .conftest import TIMEOUT, answer, call, mcp_session, run, sample

REFUSED = "URLs pointing to private/internal networks are not allowed"
REGION = {"type": "string", "description": "Region hint: euplus, na, korea, china, japan, univ",
          "default": "univ"}
CATALOGUE = [
    ("detect_plate",
     "Detect license plates in an image. Provide the image as a base64-encoded string. Returns "
     "plate text, confidence, and bounding box for each detection.",
     {"type": "object",
      "properties": {"image_base64": {"type": "string",
                                      "description": "Base64-encoded image data (JPEG or PNG)"},
                     "region": REGION},
      "required": ["image_base64"]}),
    ("detect_plate_url",
     "Detect license plates from an image URL. The server will download the image and run "
     "detection.",
     {"type": "object",
      "properties": {"image_url": {"type": "string", "description": "URL of the image to process"},
                     "region": REGION},
      "required": ["image_url"]}),
    ("list_regions", "List all supported regions and country aliases for ANPR recognition.",
     {"type": "object", "properties": {}}),
    ("server_status",
     "Get the current ANPR server status including model info, uptime, and health.",
     {"type": "object", "properties": {}}),
    ("get_history", "Get recent ANPR detection history.",
     {"type": "object",
      "properties": {"limit": {"type": "integer", "description": "Maximum number of results (default 20)",
                               "default": 20}}}),
]


def key_orders(value):
    """Every object's key order, depth first (== on dicts ignores order)."""
    if isinstance(value, dict):
        return [list(value)] + [o for v in value.values() for o in key_orders(v)]
    if isinstance(value, list):
        return [o for v in value for o in key_orders(v)]
    return []


def b64(name):
    return base64.b64encode(sample(name)).decode()


def test_initialise_and_list_the_catalogue(served):
    async def go():
        async with mcp_session(served.url) as (session, init):
            return init, await session.list_tools(), await session.list_tools()
    init, first, second = run(go())
    assert init.serverInfo.name == "orvane-anpr"
    # The product's version, not the SDK's.
    assert init.serverInfo.version == orvane_anpr.__version__
    assert init.capabilities.tools is not None
    listed = [(t.name, t.description, t.inputSchema) for t in first.tools]
    assert listed == CATALOGUE
    assert [key_orders(t.inputSchema) for t in first.tools] == [key_orders(s) for *_, s in CATALOGUE]
    assert [t.model_dump() for t in second.tools] == [t.model_dump() for t in first.tools]


def check_summary(summary, entry, name):
    """The summary of one recognition against what process_image returned."""
    result = entry["result"]
    assert list(summary) == ["plates", "count", "processing_time_ms", "detector_time_ms", "ocr_time_ms"]
    assert sorted(p["plate_text"] for p in summary["plates"]) == sorted(p["text"] for p in expected()[name])
    assert summary["count"] == len(summary["plates"]) == len(result["results"]) > 0
    for plate, raw in zip(summary["plates"], result["results"]):
        assert list(plate) == ["plate_text", "confidence", "detection_confidence", "bbox"]
        assert plate["plate_text"] == raw["ocr"]
        assert plate["confidence"] == raw["ocr_conf"] and type(plate["confidence"]) is type(raw["ocr_conf"])
        assert plate["detection_confidence"] == raw["ltrb_conf"]
        assert plate["bbox"] == [round(v, 1) for v in raw["ltrb"]]
        assert all(round(v, 1) == v for v in plate["bbox"])
    for key in ("processing", "detector", "ocr"):
        assert summary[f"{key}_time_ms"] == round(result[f"{key}_sec"] * 1000, 1)
        assert isinstance(summary[f"{key}_time_ms"], float)


@pytest.mark.parametrize("arguments, region", [
    ({}, None),
    ({"region": "univ"}, "univ"),
])
def test_detect_plate_runs_on_the_worker_pool(served, recorded, arguments, region):
    text = b64("car_1080p.jpg")
    # line breaks inside the Base64 text are skipped
    text = "\n".join(text[i:i + 76] for i in range(0, len(text), 76))
    summary = answer(call(served, "detect_plate", {"image_base64": text, **arguments}))
    [entry] = recorded
    assert entry["image"] == sample("car_1080p.jpg")
    assert entry["kwargs"] == ({"client_ip": "mcp-agent"} if region is None
                               else {"client_ip": "mcp-agent", "region": region})
    # a thread of the recognition pool, not the event loop's thread
    assert entry["thread"].startswith("ThreadPoolExecutor") and entry["thread"] != "live-server"
    check_summary(summary, entry, "car_1080p.jpg")


def test_detect_plate_takes_a_data_url(served, recorded):
    answer(call(served, "detect_plate", {"image_base64": "data:image/jpeg;base64," + b64("car_1080p.jpg")}))
    [entry] = recorded
    assert entry["image"] == sample("car_1080p.jpg")


def test_detect_plate_url(served, recorded, images):
    summary = answer(call(served, "detect_plate_url", {"image_url": images.base + "car.jpg"}))
    [entry] = recorded
    assert entry["image"] == sample("car_1080p.jpg") and entry["kwargs"] == {"client_ip": "mcp-agent"}
    check_summary(summary, entry, "car_1080p.jpg")
    assert [req[1] for req in images.requests] == ["/car.jpg"]


def test_detection_without_plates(served, recorded):
    from PIL import Image
    import io
    blank = io.BytesIO()
    Image.new("RGB", (320, 240), (128, 128, 128)).save(blank, "PNG")
    summary = answer(call(served, "detect_plate", {"image_base64": base64.b64encode(blank.getvalue()).decode()}))
    assert summary["plates"] == [] and summary["count"] == 0
    assert all(isinstance(summary[k], float) for k in ("processing_time_ms", "detector_time_ms", "ocr_time_ms"))


def test_list_regions_is_the_table_the_server_reads_with(served, client):
    regions = answer(call(served, "list_regions"))
    assert list(regions) == ["major_regions", "country_codes", "region_groups"]
    assert regions["major_regions"] == ["euplus", "na", "korea", "china", "japan", "univ"]
    codes = regions["country_codes"]
    assert codes == client.get("/api/regions").json()["country_codes"] == REGION_MAPPING
    assert (codes["de"], codes["br"], codes["us"], codes["kr"]) == \
        ("eude", "southamericabr", "northamericaus", "korea")
    groups = regions["region_groups"]
    assert list(groups) == ["eu", "exussr", "asia", "africa", "oceania", "southamerica", "uk"]
    assert "de" in groups["eu"] and "ru" in groups["exussr"] and "br" in groups["southamerica"]
    for group, members in groups.items():
        assert members == sorted(members) and all(len(m) == 2 for m in members)
        assert all(codes[m].startswith(group) and codes[m] != group for m in members)


class FakeMonitor:
    def check(self):
        return {"model_loaded": True, "healthy": True}


@pytest.mark.parametrize("monitor", [None, FakeMonitor()])
def test_server_status(served, monkeypatch, monitor):
    monkeypatch.setattr(app_mod, "health_monitor", monitor)
    status = answer(call(served, "server_status"))
    keys = ["status", "sdk_version", "models_loaded", "uptime_seconds", "requests_served", "errors",
            "detector_version", "ocr_version", "region"]
    assert list(status) == keys + (["health"] if monitor else [])
    models = app_mod.state.config["models"]
    assert status["status"] == "online" and status["models_loaded"] is True
    assert status["sdk_version"] == orvane_anpr.__version__
    assert 0 < status["uptime_seconds"] == round(status["uptime_seconds"], 2)
    assert status["requests_served"] == app_mod.state.request_count
    assert status["errors"] == app_mod.state.error_count
    assert [status[k] for k in ("detector_version", "ocr_version", "region")] == \
        [models["detector_version"], models["ocr_version"], models["region"]]
    if monitor:
        assert status["health"] == {"model_loaded": True, "healthy": True}


def test_server_status_before_the_models_load(served, no_models):
    status = answer(call(served, "server_status"))
    assert status["status"] == "degraded" and status["models_loaded"] is False


def test_get_history_newest_first(served, recorded):
    answer(call(served, "detect_plate", {"image_base64": b64("korea_768p.jpg")}))
    answer(call(served, "detect_plate", {"image_base64": b64("car_1080p.jpg")}))
    history = answer(call(served, "get_history", {"limit": 2}))
    ids = [entry["result"]["detection_id"] for entry in recorded]
    assert [row["id"] for row in history] == ids[::-1]
    assert len(answer(call(served, "get_history"))) <= 20


@pytest.mark.parametrize("name, arguments, message, recognised", [
    ("no_such_tool", {}, "Unknown tool: no_such_tool", False),
    ("detect_plate", {"image_base64": "QUJDRA"}, "Incorrect padding", False),
    ("detect_plate", {"image_base64": "QUJDR"},
     "Invalid base64-encoded string: number of data characters (5) cannot be 1 more than a multiple of 4",
     False),
    ("detect_plate", {"image_base64": "bm90IGFuIGltYWdl"},
     "not an image file in a format the server reads, such as JPEG, PNG, BMP or TIFF (12 bytes)", True),
    ("detect_plate_url", {"image_url": "http://127.0.0.1:9/a.jpg"}, REFUSED, False),
    ("detect_plate_url", {"image_url": "http://169.254.169.254/latest/meta-data/"}, REFUSED, False),
    ("detect_plate_url", {"image_url": "http://[::1]/a.jpg"}, REFUSED, False),
    ("detect_plate_url", {"image_url": "file:///etc/passwd"}, "Unsupported URL scheme 'file'", False),
])
def test_error_answers(served, recorded, tool_log, log_since, name, arguments, message, recognised):
    before = app_mod.state.error_count
    error = answer(call(served, name, arguments))
    assert list(error) == ["error"] and message in error["error"]
    assert len(recorded) == recognised
    # logged with its traceback in the tool server's logger, never in the ring, never counted
    assert ("INFO", "MCP: Tool call: " + name, False) in tool_log()
    assert ("ERROR", "MCP tool error: " + error["error"], True) in tool_log()
    assert not any("MCP" in m for _, m in log_since())
    assert app_mod.state.error_count == before


def test_error_status_of_a_fetched_url(served, recorded, images):
    error = answer(call(served, "detect_plate_url", {"image_url": images.base + "missing.jpg"}))
    assert error == {"error": f"Client error '404 Not Found' for url '{images.base}missing.jpg'"}
    assert recorded == []


def test_models_not_loaded(served, no_models):
    error = answer(call(served, "detect_plate", {"image_base64": b64("car_1080p.jpg")}))
    assert list(error) == ["error"] and error["error"].startswith("503: ")


def test_the_loop_serves_while_a_detection_runs(served, monkeypatch):
    # The recognition is held until the other requests have been answered: if
    # it ran on the event loop, nothing below could be answered meanwhile.
    entered, release = threading.Event(), threading.Event()
    real = app_mod.process_image

    def held(image_bytes, **kwargs):
        entered.set()
        release.wait(TIMEOUT)
        return real(image_bytes, **kwargs)

    monkeypatch.setattr(app_mod, "process_image", held)

    async def go():
        async with mcp_session(served.url) as (busy, _), mcp_session(served.url) as (other, _):
            detection = asyncio.ensure_future(
                busy.call_tool("detect_plate", {"image_base64": b64("car_1080p.jpg")}))
            try:
                for _ in range(TIMEOUT * 20):
                    if entered.is_set():
                        break
                    await asyncio.sleep(0.05)
                assert entered.is_set(), "the detection did not start"
                async with httpx.AsyncClient(base_url=served.url, timeout=10) as http:
                    page = await http.get("/openapi.json")
                    async with http.stream("GET", "/api/events") as events:
                        greeting = await asyncio.wait_for(events.aiter_lines().__anext__(), 10)
                status = await asyncio.wait_for(other.call_tool("server_status", {}), 10)
                assert not detection.done()
            finally:
                release.set()
            return page, greeting, status, await detection

    page, greeting, status, detection = run(go())
    assert page.status_code == 200 and "/api/anpr" in page.json()["paths"]
    assert greeting == "event: connected"  # the event stream answers too
    assert answer(status)["status"] == "online"
    assert answer(detection)["count"] > 0

"""One pixel limit (ORVANE_MAX_IMAGE_PIXELS) and clear decoder texts on every
recognition road of the server, HTTP routes and tools alike; the body caps
of the URL routes and of the tools' Base64."""
import base64
import io
import json

import pytest
from PIL import Image

from orvane_anpr import orvane_anpr_server_app as app_mod
from orvane_anpr import orvane_anpr_server_mcp as mcp_mod
from tests.support.pictures import declared_jpeg, eps, ico_holding_png

from .conftest import mcp_session, run, sample

SETTING = "ORVANE_MAX_IMAGE_PIXELS"



def flat_png(width, height):
    """A PNG of one colour: a few kB however many pixels it has."""
    buf = io.BytesIO()
    Image.new("1", (width, height)).save(buf, "PNG", optimize=True)
    return buf.getvalue()


def errors_on_every_road(client, url, data):
    """The error text of each road for one image: the four HTTP forms, a
    batch item and the detection tool."""
    out = {}
    r = client.post("/api/anpr", files={"image": ("x.jpg", data, "image/jpeg")})
    out["upload"] = r.json()
    out["base64"] = client.post("/api/anpr/base64", json={"image": base64.b64encode(data).decode()}).json()
    out["binary"] = client.post("/api/anpr/mmc/binary", content=data).json()
    batch = client.post("/api/anpr/batch", files=[("images", ("x.jpg", data, "image/jpeg"))]).json()
    out["batch"] = batch["results"][0]

    async def tool():
        async with mcp_session(url) as (session, _):
            return await session.call_tool("detect_plate",
                                           {"image_base64": base64.b64encode(data).decode()})

    result = run(tool())
    out["tool"] = json.loads(result.content[0].text)
    for road, answer in out.items():
        assert answer.get("success", False) is False, (road, answer)
    return {road: answer["error"] for road, answer in out.items()}


@pytest.mark.parametrize("limit, data, text", [
    (None, declared_jpeg(8000, 7000),
     "image of 8000x7000 pixels (56000000) is above the limit of 50000000 pixels "
     "(ORVANE_MAX_IMAGE_PIXELS)"),
    ("1000000", flat_png(1500, 1000),
     "image of 1500x1000 pixels (1500000) is above the limit of 1000000 pixels "
     "(ORVANE_MAX_IMAGE_PIXELS)"),
])
def test_the_pixel_limit_holds_on_every_road(served, client, monkeypatch, limit, data, text):
    if limit is None:
        monkeypatch.delenv(SETTING, raising=False)
    else:
        monkeypatch.setenv(SETTING, limit)
    before = len(app_mod.state.db.get_history(limit=1000))
    errors = errors_on_every_road(client, served.url, data)
    assert errors == dict.fromkeys(errors, text)
    assert len(app_mod.state.db.get_history(limit=1000)) == before


def test_bytes_that_are_no_image_are_named_without_object_reprs(served, client):
    data = b"GIF89 but not really"
    errors = errors_on_every_road(client, served.url, data)
    assert errors == dict.fromkeys(errors, ("not an image file in a format the server reads, such as JPEG, PNG, BMP or TIFF "
                                               f"({len(data)} bytes)"))


@pytest.mark.parametrize("data", [ico_holding_png(12000, 12000), eps(640, 480)],
                         ids=["ico", "eps"])
def test_formats_outside_the_list_are_refused_unopened(served, client, data):
    # An icon decodes its picture to learn its size; EPS would run Ghostscript.
    errors = errors_on_every_road(client, served.url, data)
    assert errors == dict.fromkeys(errors, ("not an image file in a format the server reads, such "
                                            f"as JPEG, PNG, BMP or TIFF ({len(data)} bytes)"))


@pytest.mark.parametrize("fmt", ["JPEG", "MPO", "PNG", "WEBP", "BMP", "TIFF", "GIF", "PPM"])
def test_the_listed_formats_are_read(served, client, fmt):
    buf = io.BytesIO()
    car = Image.open(io.BytesIO(sample("car_1080p.jpg")))
    # MPO: a JPEG followed by further pictures, as cameras write them
    extra = {"save_all": True, "append_images": [car.resize((64, 36))]} if fmt == "MPO" else {}
    car.save(buf, fmt, **extra)
    assert Image.open(io.BytesIO(buf.getvalue())).format == fmt
    r = client.post("/api/anpr/binary", content=buf.getvalue())
    assert r.json()["success"] is True, r.json()


def test_an_image_within_the_limit_is_read(served, client, monkeypatch):
    monkeypatch.setenv(SETTING, str(1280 * 720))
    r = client.post("/api/anpr", files={"image": ("s.jpg", sample("street_720p.jpg"), "image/jpeg")})
    assert r.json()["success"] is True and r.json()["results"]


@pytest.mark.parametrize("path", ["/api/anpr/url", "/api/anpr/mmc/url"])
def test_url_routes_refuse_a_large_body_before_reading_it(client, calls, path):
    body = b'{"url": "http://example.com/a.jpg", "pad": "' + b"x" * (2 * 1024 * 1024) + b'"}'
    r = client.post(path, content=body, headers={"Content-Type": "application/json"})
    assert r.status_code == 413
    assert calls == []


def test_tool_base64_past_20_mb_is_refused(served, calls):
    text = "A" * (28 * 1024 * 1024)  # 21 MB once decoded
    with pytest.raises(ValueError, match=r"^A decoded Base64 image larger than 20 MB \(20971520 "
                                         r"bytes\) is not accepted$"):
        mcp_mod._dispatch_tool("detect_plate", {"image_base64": text})
    assert calls == []


@pytest.mark.parametrize("size, refused", [(5 * 1024 * 1024, False), (20 * 1024 * 1024 + 1, True)])
def test_the_tool_endpoint_takes_bodies_up_to_the_base64_cap(served, size, refused):
    # Bytes after a JPEG's end are no part of its picture.
    data = sample("car_1080p.jpg")
    data += b"\0" * (size - len(data))

    async def tool():
        async with mcp_session(served.url) as (session, _):
            return await session.call_tool("detect_plate",
                                           {"image_base64": base64.b64encode(data).decode()})

    body = json.loads(run(tool()).content[0].text)
    if refused:
        assert body == {"error": "A decoded Base64 image larger than 20 MB (20971520 bytes) "
                                 "is not accepted"}
    else:
        assert body["count"] == len(body["plates"]) > 0

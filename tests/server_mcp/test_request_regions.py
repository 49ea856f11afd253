"""Every request is read in the region it names, or in the server's default
region when it names none, whatever other requests (HTTP routes and tool
calls, at the same time) asked for."""
import base64
import json
from concurrent.futures import ThreadPoolExecutor

import pytest

from orvane_anpr import orvane_anpr_server_app as app_mod
from orvane_anpr import orvane_anpr_server_mcp as mcp_mod

from .conftest import answer, mcp_session, run, sample

STREET = "street_720p.jpg"
KOREA = "korea_768p.jpg"


def texts(results, key="plate_text"):
    return [r[key] for r in results]


def read_http(client, kind, name, region):
    data = sample(name)
    if kind == "upload":
        r = client.post("/api/anpr", files={"image": (name, data, "image/jpeg")},
                        data={"region": region} if region else None)
    elif kind == "base64":
        body = {"image": base64.b64encode(data).decode()}
        if region:
            body["region"] = region
        r = client.post("/api/anpr/base64", json=body)
    else:
        r = client.post("/api/anpr/binary", content=data,
                        params={"region": region} if region else None)
    body = r.json()
    assert r.status_code == 200 and body["success"], body
    return texts(body["results"])


def read_tool(url, name, region):
    arguments = {"image_base64": base64.b64encode(sample(name)).decode()}
    if region:
        arguments["region"] = region

    async def go():
        async with mcp_session(url) as (session, _):
            return await session.call_tool("detect_plate", arguments)

    return texts(answer(run(go()))["plates"])


def read(served, client, kind, name, region):
    if kind == "tool":
        return read_tool(served.url, name, region)
    return read_http(client, kind, name, region)


REGIONS = (None, "kr", "jp")


@pytest.fixture
def references(served, client):
    """Each sample read alone in the default region (univ), "kr" and "jp"."""
    refs = {(name, region): read_http(client, "upload", name, region)
            for name in (STREET, KOREA) for region in REGIONS}
    # The fixture shows a fault only where the regions read differently.
    assert len({tuple(refs[(STREET, r)]) for r in REGIONS}) == 3
    assert refs[(KOREA, None)] != refs[(KOREA, "jp")]
    return refs


def test_mixed_regions_at_the_same_time(served, client, references):
    jobs = [(kind, name, region)
            for kind in ("upload", "base64", "binary", "tool")
            for name in (STREET, KOREA)
            for region in ("kr", None, "jp")]
    with ThreadPoolExecutor(6) as pool:
        readings = list(pool.map(lambda job: read(served, client, *job), jobs))
    wrong = [(job, got, references[job[1:]]) for job, got in zip(jobs, readings)
             if got != references[job[1:]]]
    assert wrong == []
    # Nothing of the requests' regions stayed behind.
    assert client.get("/api/region").json() == {"default_region": "univ", "active_region": "univ"}
    assert client.get("/api/health").json()["region"] == "univ"


def test_requests_without_a_region_follow_the_default_region(served, client, references):
    assert client.put("/api/region", json={"region": "kr"}).status_code == 200
    try:
        for kind in ("upload", "base64", "binary", "tool"):
            assert read(served, client, kind, STREET, None) == references[(STREET, "kr")], kind
            assert read(served, client, kind, STREET, "univ") == references[(STREET, None)], kind
    finally:
        assert client.put("/api/region", json={"region": "univ"}).status_code == 200
    assert read(served, client, "tool", STREET, None) == references[(STREET, None)]


# ------------------------------------------------- regions the reader lacks

UNKNOWN = ["zz", "atlantis", "x" * 10_000]


def post_http(client, kind, region, name=STREET):
    """The raw answer of one HTTP recognition request naming `region`."""
    data = sample(name)
    if kind == "upload":
        return client.post("/api/anpr", files={"image": (name, data, "image/jpeg")},
                           data={"region": region})
    if kind == "mmc upload":
        return client.post("/api/anpr/mmc", files={"image": (name, data, "image/jpeg")},
                           data={"region": region})
    if kind == "base64":
        return client.post("/api/anpr/base64",
                           json={"image": base64.b64encode(data).decode(), "region": region})
    if kind == "binary":
        return client.post("/api/anpr/binary", content=data, params={"region": region})
    if kind == "url":  # refused before anything is fetched
        return client.post("/api/anpr/url", json={"url": "http://images.test/a.jpg", "region": region})
    if kind == "batch":
        return client.post("/api/anpr/batch", files=[("images", (name, data, "image/jpeg"))] * 2,
                           data={"region": region})
    raise AssertionError(kind)


def call_tool(url, name, arguments):
    """The one text item of a tool call, decoded, and whether it was a failure."""
    async def go():
        async with mcp_session(url) as (session, _):
            return await session.call_tool(name, arguments)
    result = run(go())
    return json.loads(result.content[0].text)


@pytest.mark.parametrize("region", UNKNOWN)
@pytest.mark.parametrize("kind", ["upload", "mmc upload", "base64", "binary", "url", "batch"])
def test_a_region_the_reader_lacks_is_refused_on_the_routes(served, client, kind, region):
    before = app_mod.state.request_count, app_mod.state.error_count
    r = post_http(client, kind, region)
    assert r.status_code == 400, r.text
    detail = r.json()["detail"]
    assert detail.startswith(f"Region '{region}' (resolved: '{region}') not available in this model.")
    assert "'korea'" in detail and "'univ'" in detail  # the regions it offers
    assert (app_mod.state.request_count, app_mod.state.error_count) == before
    # as PUT /api/region refuses it
    put = client.put("/api/region", json={"region": region})
    assert put.status_code == 400 and detail in put.json()["detail"]


@pytest.mark.parametrize("tool, arguments", [
    ("detect_plate", {"image_base64": base64.b64encode(sample(STREET)).decode()}),
    ("detect_plate_url", {"image_url": "http://images.test/a.jpg"}),
])
@pytest.mark.parametrize("region", UNKNOWN[:2])
def test_a_region_the_reader_lacks_fails_the_tools(served, tool, arguments, region):
    before = app_mod.state.request_count
    error = call_tool(served.url, tool, dict(arguments, region=region))["error"]
    assert error.startswith(f"Region '{region}' (resolved: '{region}') not available in this model.")
    assert "'korea'" in error
    assert app_mod.state.request_count == before


@pytest.mark.parametrize("kind", ["upload", "base64", "binary", "batch", "tool"])
@pytest.mark.parametrize("region, used", [("kr", "korea"), (" Korea ", "korea"), ("DE", "eude"),
                                          ("korea", None), ("univ", None)])
def test_the_answer_names_the_region_read_where_it_differs(served, client, kind, region, used):
    if kind == "tool":
        answers = [call_tool(served.url, "detect_plate",
                             {"image_base64": base64.b64encode(sample(KOREA)).decode(),
                              "region": region})]
    else:
        r = post_http(client, kind, region, KOREA)
        assert r.status_code == 200, r.text
        body = r.json()
        answers = body["results"] if kind == "batch" else [body]
        assert all(a["success"] for a in answers)
    for a in answers:
        assert a.get("region_used") == used
    assert client.get("/api/region").json()["active_region"] == "univ"


# ------------------------------------------------- text no conversion takes

NOT_UNICODE = "Text is not valid Unicode: it holds a lone surrogate"


@pytest.mark.parametrize("path", ["/api/anpr/url", "/api/anpr/mmc/url"])
@pytest.mark.parametrize("body, where", [
    (b'{"url": "http://images.test/\\ud800.jpg"}', " (\\ud800 at position 19)"),
    (b'{"url": "http://images.test/\\udcff"}', " (\\udcff at position 19)"),   # a byte not UTF-8
])
def test_a_url_that_is_not_unicode_answers_400(served, client, path, body, where):
    before = app_mod.state.error_count
    r = client.post(path, content=body, headers={"Content-Type": "application/json"})
    assert r.status_code == 400, r.text
    assert r.json() == {"detail": NOT_UNICODE + where}
    assert app_mod.state.error_count == before


@pytest.mark.parametrize("path", ["/api/anpr/base64", "/api/anpr/mmc/base64", "/api/anpr/url"])
def test_a_region_that_is_not_unicode_answers_400(served, client, path):
    image = base64.b64encode(sample(STREET)).decode()
    body = (f'{{"image": "{image}", "url": "http://images.test/a.jpg", '
            f'"region": "k\\udfffr"}}').encode()
    r = client.post(path, content=body, headers={"Content-Type": "application/json"})
    assert r.status_code == 400, r.text
    assert r.json() == {"detail": NOT_UNICODE + " (\\udfff at position 1)"}


@pytest.mark.parametrize("tool, arguments, where", [
    ("detect_plate_url", {"image_url": "http://images.test/\ud800"}, " (\\ud800 at position 19)"),
    ("detect_plate_url", {"image_url": "http://images.test/a.jpg", "region": "\udcff"},
     " (\\udcff at position 0)"),
    ("detect_plate", {"image_base64": "QUJD", "region": "kr\ud83d"}, " (\\ud83d at position 2)"),
])
def test_tool_text_that_is_not_unicode_fails_in_plain_words(served, tool, arguments, where):
    async def go():
        return await mcp_mod._call_tool_handler(tool, arguments)
    [item] = run(go())
    assert json.loads(item.text) == {"error": NOT_UNICODE + where}

"""Every request is read in the region it names, or in the server's default
region when it names none, whatever other requests (HTTP routes and tool
calls, at the same time) asked for."""
import base64
from concurrent.futures import ThreadPoolExecutor

import pytest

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

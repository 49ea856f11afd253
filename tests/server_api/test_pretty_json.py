"""PrettyJSONMiddleware on a small application served by a real Uvicorn:
JSON answers re-indented, everything else (and pretty=false) untouched."""
import json
import threading

import httpx
import pytest
from fastapi import FastAPI, HTTPException
from fastapi.middleware.cors import CORSMiddleware
from fastapi.responses import JSONResponse, PlainTextResponse, Response, StreamingResponse

from orvane_anpr import orvane_anpr_server_app as app_mod
from tests.support.live_server import LiveServer

VALUE = {"plate": "名古屋51す945", "confidence": 98, "time": 0.123, "zero": 0, "nested": {"a": [1, 2]},
         "empty_list": [], "empty_map": {}, "none": None}

release = threading.Event()


def _app(pretty):
    app = FastAPI()

    @app.get("/json")
    def plain():
        return VALUE

    @app.get("/charset")
    def charset():
        return Response(b'{"b": 1, "a": [true]}', media_type="application/json; charset=utf-8")

    @app.get("/empty")
    def empty():
        return Response(b"", status_code=202, media_type="application/json", headers={"x-kept": "1"})

    @app.get("/broken")
    def broken():
        return Response(b"{not json", media_type="application/json", headers={"x-kept": "1"})

    @app.get("/headers")
    def headers():
        return JSONResponse({"a": 1}, headers={"x-kept": "yes", "Mcp-Session-Id": "s1"})

    @app.get("/error")
    def error():
        raise HTTPException(400, "bad request, ünïcode")

    @app.get("/text")
    def text():
        return PlainTextResponse("a  {\"x\": 1}")

    @app.get("/stream")
    def stream():
        def frames():
            yield "data: first\n\n"
            release.wait(10)
            yield "data: second\n\n"
        return StreamingResponse(frames(), media_type="text/event-stream")

    app.add_middleware(CORSMiddleware, allow_origins=["*"], expose_headers=["Mcp-Session-Id"])
    if pretty:
        app.add_middleware(app_mod.PrettyJSONMiddleware)
    return app


@pytest.fixture(scope="module")
def servers():
    with LiveServer(_app(True)) as pretty, LiveServer(_app(False)) as plain:
        yield pretty.url, plain.url


def _get(base, path, **kw):
    return httpx.get(base + path, timeout=20, **kw)


def _headers(r):
    return {k: v for k, v in r.headers.items() if k not in ("date", "server")}


@pytest.mark.parametrize("query", ["", "?pretty=true", "?pretty=False", "?pretty=0", "?pretty=", "?x=1"])
def test_json_is_indented(servers, query):
    r = _get(servers[0], "/json" + query)
    text = json.dumps(VALUE, indent=2, ensure_ascii=False)
    assert r.status_code == 200 and r.content == text.encode("utf-8")
    assert r.headers["content-type"] == "application/json"
    assert int(r.headers["content-length"]) == len(r.content)
    assert '"zero": 0,' in r.text and '"empty_list": [],' in r.text and "名古屋" in r.text


@pytest.mark.parametrize("path", ["/json", "/charset", "/empty", "/error", "/headers", "/text"])
def test_pretty_false_is_the_inner_answer_byte_for_byte(servers, path):
    pretty = _get(servers[0], path + "?pretty=false")
    inner = _get(servers[1], path)
    assert pretty.status_code == inner.status_code
    assert pretty.content == inner.content and _headers(pretty) == _headers(inner)


def test_last_pretty_parameter_counts(servers):
    assert "\n" not in _get(servers[0], "/json?pretty=true&pretty=false").text
    assert "\n" in _get(servers[0], "/json?pretty=false&pretty=true").text


def test_json_with_a_charset_and_errors_are_rewritten(servers):
    r = _get(servers[0], "/charset")
    assert r.text == '{\n  "b": 1,\n  "a": [\n    true\n  ]\n}'
    assert r.headers["content-type"] == "application/json"
    r = _get(servers[0], "/error")
    assert r.status_code == 400 and r.text == '{\n  "detail": "bad request, ünïcode"\n}'


@pytest.mark.parametrize("path", ["/empty", "/broken"])
def test_json_that_does_not_parse_goes_out_unchanged(servers, path):
    pretty, inner = _get(servers[0], path), _get(servers[1], path)
    assert pretty.status_code == inner.status_code and pretty.content == inner.content
    assert _headers(pretty) == _headers(inner)


def test_inner_headers_are_kept_and_length_recomputed(servers):
    r = _get(servers[0], "/headers", headers={"Origin": "http://app.example"})
    assert r.text == '{\n  "a": 1\n}' and r.headers["content-length"] == str(len(r.content))
    assert r.headers["x-kept"] == "yes" and r.headers["mcp-session-id"] == "s1"
    assert r.headers["access-control-allow-origin"] == "*"
    assert r.headers["access-control-expose-headers"] == "Mcp-Session-Id"


def test_other_types_pass_untouched(servers):
    pretty, inner = _get(servers[0], "/text"), _get(servers[1], "/text")
    assert pretty.content == inner.content and _headers(pretty) == _headers(inner)


def test_event_stream_passes_chunk_by_chunk(servers):
    release.clear()
    with httpx.stream("GET", servers[0] + "/stream", timeout=20) as r:
        chunks = r.iter_text()
        assert next(chunks) == "data: first\n\n"  # arrives while the handler still waits
        release.set()
        assert "".join(chunks) == "data: second\n\n"

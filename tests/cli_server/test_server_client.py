"""_server_base_url and _server_api: the address, the three forms of request,
and the errors a caller can tell apart."""
import json
import re
import urllib.error
from types import SimpleNamespace

import pytest

from tests.support.scripted_http import closed_port, ok


@pytest.mark.parametrize("options, base", [
    ({}, "http://127.0.0.1:8000"),
    ({"host": None, "port": None}, "http://127.0.0.1:8000"),
    ({"host": "", "port": 0}, "http://127.0.0.1:8000"),
    ({"host": "10.0.0.5", "port": 9000}, "http://10.0.0.5:9000"),
    ({"host": "anpr-box.local"}, "http://anpr-box.local:8000"),
    ({"host": "::1", "port": 8001}, "http://[::1]:8001"),
    ({"host": "[::1]"}, "http://[::1]:8000"),
    ({"host": "fe80::1%eth0"}, "http://[fe80::1%25eth0]:8000"),
])
def test_base_url(cli, options, base):
    assert cli._server_base_url(SimpleNamespace(**options)) == base


HOSTS = ["evil.com/x", "user@host", "my host", "host:8001", "[::1", "::g", "a\nb", "h?x=1",
         "h#frag", "[127.0.0.1]"]


@pytest.mark.parametrize("action", [["health"], ["region", "kr"], ["mmc"], ["detect", "a.jpg"]])
@pytest.mark.parametrize("host", HOSTS)
def test_host_that_cannot_be_part_of_an_address(cli, run, monkeypatch, action, host):
    sent = []
    monkeypatch.setattr(cli, "_server_api", lambda *a, **k: sent.append(a))
    out = run("server", *action, "--host", host)
    assert out.status == 1
    assert out.out.startswith(f"Error: Invalid --host value {host!r}: ")
    assert sent == []


@pytest.mark.parametrize("port", ["70000", "-1"])
def test_port_outside_the_range(run, port):
    out = run("server", "health", "--port", port)
    assert out.status == 1
    assert out.lines == [f"Error: Invalid --port value {port}: a port is a number from 1 to 65535"]


def test_parser_errors(run, capsys):
    for args in (["health", "--port", "x"], ["region", "a", "b"], ["mmc", "--region", "kr"]):
        out = run("server", *args)
        assert out.status == 2


# ------------------------------------------------------------------ requests

def head(req):
    return req.method, req.headers.get("content-type"), req.body


FORMS = [
    # files win over the method: a multipart POST
    (dict(method="GET", files={"image": ("a.jpg", b"x", "image/jpeg")}), "POST", "multipart"),
    # data goes with POST and PUT only, as JSON
    (dict(method="GET", data={"region": "kr"}), "GET", None),
    (dict(method="DELETE", data={"region": "kr"}), "DELETE", None),
    (dict(method="PUT", data={}), "PUT", None),
    (dict(method="PATCH", data={"a": 1}), "PATCH", None),
    (dict(method="POST", files={}, data={"a": 1}), "POST", "json"),
    (dict(method="PUT", data={"region": "kr"}), "PUT", "json"),
]


@pytest.mark.parametrize("kwargs, method, form", FORMS)
def test_request_forms(cli, scripted, kwargs, method, form):
    scripted.script(method, "/x", ok({"done": True}))
    assert cli._server_api(scripted.base + "/x", **kwargs) == {"done": True}
    [req] = scripted.requests
    assert req.method == method
    if form is None:
        assert (req.headers.get("content-type"), req.body) == (None, b"")
    elif form == "json":
        assert req.headers["content-type"] == "application/json"
        assert req.body == json.dumps(kwargs["data"]).encode()
    else:
        assert req.headers["content-type"].startswith("multipart/form-data; boundary=")


def test_json_body_is_ascii_in_the_interpreter_s_layout(cli, scripted):
    scripted.script("PUT", "/api/region", ok({}))
    cli._server_api(scripted.base + "/api/region", "PUT", {"region": "서울", "n": [1, 2.5]})
    assert scripted.requests[0].body == b'{"region": "\\uc11c\\uc6b8", "n": [1, 2.5]}'


def test_multipart_body(cli, scripted):
    scripted.script("POST", "/up", ok({}))
    cli._server_api(scripted.base + "/up", files={"image": ("car.jpg", b"\xff\xd8JPEG", "image/jpeg")},
                    data={"region": "kr", "n": 5})
    req = scripted.requests[0]
    boundary = req.headers["content-type"].split("boundary=")[1]
    b = boundary.encode()
    assert req.body == (b"--" + b + b'\r\nContent-Disposition: form-data; name="image"; '
                        b'filename="car.jpg"\r\nContent-Type: image/jpeg\r\n\r\n\xff\xd8JPEG\r\n'
                        b"--" + b + b'\r\nContent-Disposition: form-data; name="region"\r\n\r\n'
                        b"kr\r\n--" + b + b'\r\nContent-Disposition: form-data; name="n"\r\n\r\n'
                        b"5\r\n--" + b + b"--\r\n")
    assert req.headers["content-length"] == str(len(req.body))


def test_boundary_is_random_and_fresh_for_every_request(cli, scripted):
    scripted.script("POST", "/up", ok({}))
    for _ in range(3):
        cli._server_api(scripted.base + "/up", files={"f": ("a", b"", "t/t")})
    bounds = [r.headers["content-type"].split("boundary=")[1] for r in scripted.requests]
    assert all(re.fullmatch(r"----Boundary[0-9a-f]{32}", b) for b in bounds)
    assert len(set(bounds)) == 3


@pytest.mark.parametrize("filename, quoted", [
    ('a"b.jpg', "a%22b.jpg"),
    ('x.jpg"\r\nContent-Type: text/html\r\n\r\nboo', "x.jpg%22%0D%0AContent-Type: text/html%0D%0A%0D%0Aboo"),
    ("smile\u263a.jpg", "smile\u263a.jpg"),
])
def test_file_names_cannot_break_out_of_their_quotes(cli, scripted, filename, quoted):
    scripted.script("POST", "/up", ok({}))
    cli._server_api(scripted.base + "/up", files={"image": (filename, b"data", "image/jpeg")},
                    data={"region": "kr"})
    req = scripted.requests[0]
    delim = b"--" + req.headers["content-type"].split("boundary=")[1].encode()
    lines = req.body.split(b"\r\n")
    assert lines[1].decode() == f'Content-Disposition: form-data; name="image"; filename="{quoted}"'
    assert lines[2:5] == [b"Content-Type: image/jpeg", b"", b"data"]
    assert req.body.count(delim + b"\r\n") == 2 and req.body.endswith(b"kr\r\n" + delim + b"--\r\n")


def test_the_server_reads_the_parts_back(cli, tmp_path):
    """A real multipart parser (the server's) sees one file and one field."""
    from starlette.applications import Starlette
    from starlette.responses import JSONResponse
    from starlette.routing import Route

    from tests.support.live_server import LiveServer

    async def echo(request):
        form = await request.form()
        image = form["image"]
        return JSONResponse({"keys": list(form.keys()), "filename": image.filename,
                             "size": len(await image.read()), "region": form.get("region")})

    with LiveServer(Starlette(routes=[Route("/echo", echo, methods=["POST"])])) as server:
        got = cli._server_api(server.url + "/echo",
                              files={"image": ('car"\r\n.jpg', b"\0" * 1000, "image/jpeg")},
                              data={"region": "kr"})
    # one file and one field: the name's quote and line break stay inside its quotes
    assert got == {"keys": ["image", "region"], "filename": "car%22%0D%0A.jpg", "size": 1000,
                   "region": "kr"}


# ------------------------------------------------------------------ errors

def test_unreachable_server(cli):
    with pytest.raises(urllib.error.URLError) as info:
        cli._server_api(f"http://127.0.0.1:{closed_port()}/api/health")
    assert not isinstance(info.value, urllib.error.HTTPError)
    assert isinstance(info.value.reason, str) and info.value.reason
    assert str(info.value) == f"<urlopen error {info.value.reason}>"


@pytest.mark.parametrize("status, reason", [(503, "Service Unavailable"), (404, "Not Found"),
                                            (302, "Found"), (418, "I'm a Teapot")])
def test_error_status(cli, scripted, status, reason):
    scripted.script("GET", "/x", {"status": status, "body": b"<not json>",
                                  "headers": {"Location": "/y"}})
    with pytest.raises(urllib.error.HTTPError) as info:
        cli._server_api(scripted.base + "/x")
    assert (info.value.code, info.value.reason) == (status, reason)
    assert str(info.value) == f"HTTP Error {status}: {reason}"
    assert [r.path for r in scripted.requests] == ["/x"]


def test_reason_phrase_as_the_server_words_it(cli, scripted):
    scripted.script("GET", "/x", {"status": 503, "reason": "Models Loading"})
    with pytest.raises(urllib.error.HTTPError) as info:
        cli._server_api(scripted.base + "/x")
    assert info.value.reason == "Models Loading"


@pytest.mark.parametrize("answer, error", [
    ({"body": b""}, json.JSONDecodeError),
    ({"body": b"<html>"}, json.JSONDecodeError),
    ({"stall": 2.0, "json": {}}, TimeoutError),
    ({"close": True}, ConnectionError),
    ({"cut": 3, "json": {"results": []}}, ConnectionError),
])
def test_failures_after_the_connection_are_not_url_errors(cli, scripted, answer, error):
    scripted.script("GET", "/x", answer)
    with pytest.raises(error) as info:
        cli._server_api(scripted.base + "/x", timeout=0.5)
    assert not isinstance(info.value, urllib.error.URLError)


def test_answers_of_any_json_value(cli, scripted):
    scripted.script("GET", "/x", ok([1, "a", None]))
    assert cli._server_api(scripted.base + "/x") == [1, "a", None]


@pytest.mark.parametrize("kwargs, error", [
    (dict(files={"image": ("a.jpg", b"x")}), ValueError),
    (dict(files={"image": "a.jpg"}), TypeError),
    (dict(files={"image": ("a.jpg", "text", "image/jpeg")}), TypeError),
    (dict(files=[("image", ("a.jpg", b"x", "t/t"))]), TypeError),
    (dict(files={"image": ("a.jpg", b"x", "t/t")}, data=["region"]), TypeError),
    (dict(files={"image": ("a.jpg", b"x", "t/t\r\nX-Evil: 1")}), ValueError),
    (dict(method="PUT", data={"when": object()}), TypeError),
    (dict(timeout=0), ValueError),
])
def test_argument_faults_are_raised_before_sending(cli, scripted, kwargs, error):
    with pytest.raises(error):
        cli._server_api(scripted.base + "/x", **kwargs)
    assert scripted.requests == []


@pytest.mark.parametrize("url", ["not a url", "ftp://127.0.0.1/x", "file:///etc/passwd"])
def test_addresses_the_client_does_not_take(cli, url):
    with pytest.raises(ValueError):
        cli._server_api(url)

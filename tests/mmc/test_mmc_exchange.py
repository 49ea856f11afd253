"""The request to the cloud service, its answer and the failure mapping."""
import base64
import json
import re
import time
import urllib.parse

import pytest

from tests.mmc.conftest import PLATES, SECRET, SIG, USER
from tests.support.mmc_service import MmcService, answer_for, closed_port, error, ok, redirect

IMG = b"\xff\xd8fake-jpeg\x00\r\n--not-a-boundary\xff\xd9"


def _expected_body(boundary, user_json, image, plates_json):
    crlf = b"\r\n"
    b = boundary.encode()
    return b"".join(
        [
            b"--" + b + crlf,
            b'Content-Disposition: form-data; name="user"' + crlf,
            b"Content-Type: application/json" + crlf,
            crlf,
            user_json + crlf,
            b"--" + b + crlf,
            b'Content-Disposition: form-data; name="image"; filename="i.jpg"' + crlf,
            b"Content-Type: image/jpeg" + crlf,
            crlf,
            image + crlf,
            b"--" + b + crlf,
            b'Content-Disposition: form-data; name="anpr_results"' + crlf,
            b"Content-Type: application/json" + crlf,
            crlf,
            plates_json + crlf,
            b"--" + b + b"--" + crlf,
        ]
    )


def test_request_is_byte_exact(client, service):
    before = int(time.time() * 1000)
    client._post_mmc_anpr(IMG, PLATES, 5)
    after = int(time.time() * 1000)
    (req,) = service.requests
    assert (req.method, req.path) == ("POST", "/v1/mmc/anpr")
    ctype = req.headers["content-type"]
    m = re.fullmatch(r"multipart/form-data; boundary=(----B(\d+))", ctype)
    assert m and before <= int(m.group(2)) <= after
    boundary = m.group(1)
    assert len(boundary) == 18
    user_json = json.dumps({"user_id": USER, "signature": SIG}).encode()
    plates_json = json.dumps({"results": PLATES}).encode()
    assert req.body == _expected_body(boundary, user_json, IMG, plates_json)
    assert len(req.body) - len(IMG) - len(user_json) - len(plates_json) == 354
    names = [k.lower() for k, _ in req.raw_headers]
    assert "x-mmc-secret" not in names and "expect" not in names


def test_non_ascii_plate_text_is_escaped(client, service):
    plates = [{"ocr": "ÄÖ 𝔸", "ltrb": [0.1, 0.25, 0.3333, 1.0]}]
    client._post_mmc_anpr(IMG, plates, 5)
    body = service.requests[0].body.replace(IMG, b"")
    body.decode("ascii")
    parts = service.requests[0].multipart()
    assert parts[2][1] == b'{"results": [{"ocr": "\\u00c4\\u00d6 \\ud835\\udd38", "ltrb": [0.1, 0.25, 0.3333, 1.0]}]}'
    assert json.loads(parts[0][1]) == {"user_id": USER, "signature": SIG}


def test_no_plate_list_is_sent_as_null(client, service):
    client._post_mmc_anpr(IMG, None, 5)
    assert service.requests[0].multipart()[2][1] == b'{"results": null}'


def test_secret_header(mmc, service, monkeypatch):
    mmc.ov_anpr_mmc(USER, SIG, SECRET)._post_mmc_anpr(IMG, PLATES, 5)
    monkeypatch.setenv("ORVANE_MMC_SECRET_HEADER", "X-Account-Key")
    mmc.ov_anpr_mmc(USER, SIG, SECRET)._post_mmc_anpr(IMG, PLATES, 5)
    monkeypatch.setenv("ORVANE_MMC_SECRET_HEADER", "")
    mmc.ov_anpr_mmc(USER, SIG, SECRET)._post_mmc_anpr(IMG, PLATES, 5)
    first, second, third = service.requests
    assert [k for k, _ in first.raw_headers if k.lower() in ("content-type", "x-mmc-secret")] == [
        "Content-Type",
        "X-MMC-Secret",
    ]
    assert first.headers["x-mmc-secret"] == SECRET
    assert second.headers["x-account-key"] == SECRET and "x-mmc-secret" not in second.headers
    assert not any(v == SECRET for v in third.headers.values())


@pytest.mark.parametrize(
    "answer",
    [
        {"results": [{"mmc_make": "Skoda"}], "mmc_request_id": "r9", "zeta": [1, {"b": 2}], "alpha": None},
        {"results": [], "error": ""},
        {"results": [], "error": 0},
        {"results": [], "error": []},
        {"mmc_request_id": "r1"},  # neither error nor results
    ],
)
def test_answer_comes_back_as_sent(client, service, answer):
    service.anpr = [ok(answer)]
    got = client._post_mmc_anpr(IMG, PLATES, 5)
    assert got == answer and list(got) == list(answer)


def test_error_beside_results_becomes_mmc_error(client, service):
    answer = answer_for(PLATES, error="model busy")
    service.anpr = [ok(answer)]
    got = client._post_mmc_anpr(IMG, PLATES, 5)
    assert list(got) == list(answer) + ["mmc_error"]
    assert got["mmc_error"] == "model busy"


ERRORS = [
    (ok({"error": "bad plate list"}), "MMC cloud error: bad plate list"),
    (ok({"error": ""}), "MMC cloud error: "),
    (ok({"error": None, "mmc_request_id": 3}), "MMC cloud error: None"),
    (error(429, "Limit of 1000 calls reached"), "Limit of 1000 calls reached"),
    (error(429), "Daily quota exceeded"),
    (error(429, body=b"<html>too many</html>"), "Daily quota exceeded"),
    ({"status": 429, "json": {"detail": "x"}}, "Daily quota exceeded"),
    ({"status": 429, "json": ["message"]}, "Daily quota exceeded"),
    (error(403, "Account suspended"), "Account suspended"),
    (error(403), "Access denied - the MMC service refused this account"),
    (error(401, ""), "Unauthorized - check MMC secret"),
    (error(401, body=b"\xff\xfe{"), "Unauthorized - check MMC secret"),
    (error(500), "MMC server error (500)"),
    ({"status": 502, "json": {"message": 0}}, "MMC server error (502)"),
    (error(503, "Maintenance until 10:00"), "Maintenance until 10:00"),
    ({"status": 418, "json": {"message": 42}}, "42"),
    ({"status": 200, "body": b"not json"}, "Request failed: Expecting value: line 1 column 1 (char 0)"),
    ({"status": 200, "body": b""}, "Request failed: Expecting value: line 1 column 1 (char 0)"),
    (
        {"status": 200, "body": b'{"results": "\xff"}'},
        "Request failed: 'utf-8' codec can't decode byte 0xff in position 13: invalid start byte",
    ),
    ({"status": 200, "json": [1, 2]}, "Request failed: the answer is not a JSON object but list"),
    ({"status": 200, "json": "text"}, "Request failed: the answer is not a JSON object but str"),
    (redirect("/elsewhere", status=304), "MMC server error (304)"),
]


@pytest.mark.parametrize("answer, message", ERRORS)
def test_failure_messages(client, service, answer, message):
    service.anpr = [answer]
    with pytest.raises(RuntimeError) as info:
        client._post_mmc_anpr(IMG, PLATES, 5)
    assert str(info.value) == message
    assert type(info.value) is RuntimeError


def test_refused_connection(mmc, monkeypatch):
    port = closed_port()
    monkeypatch.setenv("ORVANE_MMC_ENDPOINT", f"http://127.0.0.1:{port}/v1/mmc/anpr")
    with pytest.raises(RuntimeError, match=rf"^Connection failed: .*{port}"):
        mmc.ov_anpr_mmc(USER, SIG)._post_mmc_anpr(IMG, PLATES, 5)


@pytest.mark.parametrize(
    "answer",
    [
        {"stall": 3, "json": {"results": []}},  # no answer at all in time
        {"json": {"results": ["x" * 400]}, "drip": (8, 0.3)},  # each chunk quick, the whole too slow
    ],
)
def test_time_out_bounds_the_whole_exchange(client, service, answer):
    service.anpr = [answer]
    start = time.monotonic()
    with pytest.raises(RuntimeError, match=r"^Request failed: .*timed out"):
        client._post_mmc_anpr(IMG, PLATES, 1)
    assert time.monotonic() - start < 2.5


@pytest.mark.parametrize("script", [
    [{"close": True}],
    [redirect("/v1/mmc/anpr?again=1", status=307), {"close": True}],  # after a followed redirect
])
def test_connection_dropped_before_any_answer(client, service, script):
    service.anpr = script
    with pytest.raises(RuntimeError, match=r"^Connection failed: \S"):
        client._post_mmc_anpr(IMG, PLATES, 5)


def test_connection_dropped_in_the_answer(client, service):
    service.anpr = [{"json": {"results": ["x" * 4000]}, "cut": 100}]
    with pytest.raises(RuntimeError, match=r"^Request failed: "):
        client._post_mmc_anpr(IMG, PLATES, 5)


CAP = 1048576


def padded_answer(size):
    """A JSON object of exactly `size` bytes as the stand-in sends it."""
    bare = len(json.dumps({"results": [], "pad": ""}))
    return {"results": [], "pad": "x" * (size - bare)}


@pytest.mark.parametrize("answer", [
    ok(padded_answer(CAP + 1)),
    error(500, "y" * CAP),
])
def test_answers_past_one_megabyte_are_refused(client, service, answer):
    service.anpr = [answer]
    with pytest.raises(RuntimeError) as info:
        client._post_mmc_anpr(IMG, PLATES, 5)
    assert str(info.value) == "Request failed: the answer is larger than 1 MB"
    service.usage = [answer]
    assert client.status() == {"error": "the answer is larger than 1 MB"}


def test_an_answer_of_one_megabyte_is_read(client, service):
    service.anpr = [ok(padded_answer(CAP))]
    assert len(client._post_mmc_anpr(IMG, PLATES, 5)["pad"]) > CAP - 100


def test_unusable_endpoint(mmc, monkeypatch):
    monkeypatch.setenv("ORVANE_MMC_ENDPOINT", "ftp://127.0.0.1/v1/mmc/anpr")
    with pytest.raises(RuntimeError, match=r"^Request failed: "):
        mmc.ov_anpr_mmc(USER, SIG)._post_mmc_anpr(IMG, PLATES, 5)


@pytest.mark.parametrize(
    "args, kind",
    [
        (("jpeg text", PLATES, 5), TypeError),
        ((bytearray(IMG), PLATES, 5), TypeError),
        ((IMG, tuple(PLATES), 5), TypeError),
        ((IMG, PLATES, "5"), TypeError),
        ((IMG, [{"ocr": {1, 2}}], 5), TypeError),  # the JSON writer's own error
    ],
)
def test_bad_arguments_send_nothing(client, service, args, kind):
    with pytest.raises(kind):
        client._post_mmc_anpr(*args)
    assert service.requests == []


def test_json_writer_error_is_unchanged(client):
    with pytest.raises(TypeError, match="Object of type set is not JSON serializable"):
        client._post_mmc_anpr(IMG, [{"ocr": {1}}], 5)


# --- the secret -------------------------------------------------------------


def _forms(text):
    """The ways a credential can come back: as given, percent-encoded in two
    styles and either hex case, Base64 (standard, URL-safe, unpadded) and
    Base64 inside a longer text."""
    raw = text.encode()
    quoted = urllib.parse.quote(text, safe="")
    return {
        "raw": text,
        "form": urllib.parse.quote_plus(text),
        "percent": quoted,
        "percent-lower": re.sub(r"%[0-9A-F]{2}", lambda m: m.group(0).lower(), quoted),
        "base64": base64.b64encode(raw).decode(),
        "base64-url-unpadded": base64.urlsafe_b64encode(raw).decode().rstrip("="),
        "base64-basic-auth": base64.b64encode(b"user-1:" + raw).decode(),
        "base64-after-two": base64.b64encode(b"ab" + raw + b"!").decode(),
    }


@pytest.mark.parametrize("secret", ["Q", "k9z", "p/q +?", "secret-abcdef123456"])
def test_credentials_are_redacted_in_every_form(mmc, service, secret):
    """Whatever their length and however encoded, the secret and the signature
    never reach a message."""
    sig = "S1g" + secret
    c = mmc.ov_anpr_mmc(USER, sig, secret)
    for value in (secret, sig):
        for form, shown in _forms(value).items():
            if form in ("base64-basic-auth", "base64-after-two") and len(value) < 4:
                continue  # a core of under four characters inside other text is left alone
            service.anpr = [error(401, f"echo <{shown}>")]
            with pytest.raises(RuntimeError) as info:
                c._post_mmc_anpr(IMG, PLATES, 5)
            message = str(info.value)
            assert shown not in message and "***" in message, (form, message)
            if not form.startswith("base64-") or form == "base64-url-unpadded":
                assert message == "echo <***>", form
            service.usage = [error(500, f"echo <{shown}>")]
            assert shown not in c.status()["error"], form


def test_fixed_texts_are_not_redacted(mmc, service):
    """A one-letter secret blots out its letter in what the service says, not
    in the client's own words."""
    c = mmc.ov_anpr_mmc(USER, SIG, "e")
    service.anpr = [{"status": 200, "body": b"the end"}]
    with pytest.raises(RuntimeError) as info:
        c._post_mmc_anpr(IMG, PLATES, 5)
    assert str(info.value) == "Request failed: Expecting value: line 1 column 1 (char 0)"
    service.anpr = [error(429)]
    with pytest.raises(RuntimeError, match="^Daily quota exceeded$"):
        c._post_mmc_anpr(IMG, PLATES, 5)
    service.anpr = [ok({"error": "see the log"})]
    with pytest.raises(RuntimeError) as info:
        c._post_mmc_anpr(IMG, PLATES, 5)
    assert str(info.value) == "MMC cloud error: s****** th*** log"


def test_secret_and_signature_never_in_messages(secret_client, service):
    service.anpr = [error(401, f"bad secret {SECRET} for signature {SIG}")]
    with pytest.raises(RuntimeError) as info:
        secret_client._post_mmc_anpr(IMG, PLATES, 5)
    assert str(info.value) == "bad secret *** for signature ***"
    service.anpr = [ok({"error": f"echo {SECRET}"})]
    with pytest.raises(RuntimeError) as info:
        secret_client._post_mmc_anpr(IMG, PLATES, 5)
    assert SECRET not in str(info.value)
    assert SECRET not in repr(secret_client) and SIG not in repr(secret_client)


@pytest.mark.parametrize("host", ["mmc.example.invalid", "127.0.0.1.example.invalid", "localhost.invalid"])
def test_secret_never_goes_over_plain_http_to_another_machine(mmc, monkeypatch, host):
    monkeypatch.setenv("ORVANE_MMC_ENDPOINT", f"http://{host}:1/v1/mmc/anpr")
    with pytest.raises(RuntimeError) as info:
        mmc.ov_anpr_mmc(USER, SIG, SECRET)._post_mmc_anpr(IMG, PLATES, 5)
    assert str(info.value) == (
        "Request failed: the MMC secret is only sent over https (or to this machine)"
    )


def test_no_redirect_to_another_host(secret_client, service):
    with MmcService() as other:
        service.anpr = [redirect(other.endpoint, status=307)]
        with pytest.raises(RuntimeError, match=r"^Request failed: Redirect to another host refused"):
            secret_client._post_mmc_anpr(IMG, PLATES, 5)
        assert other.requests == []


def test_redirect_on_the_same_host_is_followed(secret_client, service):
    service.anpr = [redirect(service.endpoint + "?moved=1", status=307), ok({"results": []})]
    assert secret_client._post_mmc_anpr(IMG, PLATES, 5) == {"results": []}
    first, second = service.requests
    assert second.body == first.body and second.headers["x-mmc-secret"] == SECRET


@pytest.mark.parametrize("bad", ["X Bad", "X-Bad:", "X-Bad\r\nInjected"])
def test_invalid_secret_header_name_is_refused(mmc, service, monkeypatch, bad):
    monkeypatch.setenv("ORVANE_MMC_SECRET_HEADER", bad)
    with pytest.raises(RuntimeError, match=r"^Request failed: .*not a valid header name$"):
        mmc.ov_anpr_mmc(USER, SIG, SECRET)._post_mmc_anpr(IMG, PLATES, 5)
    assert service.requests == []


def test_secret_that_would_break_the_headers_is_refused(mmc, service):
    secret = "abc\r\nX-Injected: 1"
    with pytest.raises(RuntimeError) as info:
        mmc.ov_anpr_mmc(USER, SIG, secret)._post_mmc_anpr(IMG, PLATES, 5)
    assert "Injected" not in str(info.value)
    assert service.requests == []


def test_timeout_below_one_second_fails_at_once(client, service):
    with pytest.raises(RuntimeError, match="^Connection failed: timed out$"):
        client._post_mmc_anpr(IMG, PLATES, 0.5)
    assert client.status(timeout=0) == {"error": "timed out"}
    assert service.requests == []


def test_package_root_exports_the_client(service):
    import orvane_anpr

    assert orvane_anpr.ov_anpr_mmc(USER, SIG)._url == service.endpoint

"""The client: construction, enrich, and the usage query."""
import io
import threading

import numpy as np
import pytest
from PIL import Image

from tests.mmc.conftest import PLATES, SECRET, SIG, USER
from tests.support.mmc_service import MmcService, answer_for, closed_port, error, ok

# --- construction -------------------------------------------------------------


def test_fields(mmc, service):
    c = mmc.ov_anpr_mmc(user_name=USER, signature=SIG, mmc_secret=SECRET)
    assert (c._user, c._sig, c._mmc_secret) == (USER, SIG, SECRET)
    assert (c._url, c._hdr) == (service.endpoint, "X-MMC-Secret")
    assert mmc.ov_anpr_mmc(USER, SIG)._mmc_secret == ""
    with pytest.raises(AttributeError):
        c._url = "http://elsewhere/"


def test_missing_endpoint(mmc, monkeypatch):
    monkeypatch.delenv("ORVANE_MMC_ENDPOINT", raising=False)
    with pytest.raises(RuntimeError, match="^MMC endpoint unavailable$"):
        mmc.ov_anpr_mmc(USER, SIG)
    monkeypatch.setenv("ORVANE_MMC_ENDPOINT", "")
    with pytest.raises(RuntimeError, match="^MMC endpoint unavailable$"):
        mmc.ov_anpr_mmc(USER, SIG)


@pytest.mark.parametrize("args", [(1, SIG), (USER, b"sig"), (USER, SIG, 5)])
def test_arguments_must_be_text(mmc, service, args):
    with pytest.raises(TypeError):
        mmc.ov_anpr_mmc(*args)


def test_no_close_and_plain_repr(secret_client):
    """Nothing to release, and no text form that could carry the credentials:
    repr and str are the interpreter's plain object form, and there is no
    instance dictionary to list them."""
    assert not hasattr(secret_client, "close")
    plain = f"<orvane_anpr.orvane_anpr_mmc.ov_anpr_mmc object at {id(secret_client):#x}>"
    assert repr(secret_client) == plain and str(secret_client) == plain
    assert not hasattr(secret_client, "__dict__")


# --- enrich -------------------------------------------------------------------


def _jpeg(size=(320, 240)):
    buf = io.BytesIO()
    Image.new("RGB", size, (20, 40, 60)).save(buf, "JPEG")
    return buf.getvalue()


def test_enrich_with_bgr_array(client, service):
    service.anpr = [ok(answer_for(PLATES, _client_sec=99))]
    frame = np.zeros((1080, 1920, 3), np.uint8)
    frame[..., 2] = 200  # red in BGR
    got = client.enrich(frame, PLATES)
    assert [r["mmc_plate"] for r in got["results"]] == ["AB123CD", ""]
    assert isinstance(got["_client_sec"], float) and got["_client_sec"] != 99
    assert got["_client_sec"] == round(got["_client_sec"], 3) and 0 <= got["_client_sec"] < 5
    assert list(got).index("_client_sec") == len(answer_for(PLATES))  # replaced in place
    img = Image.open(io.BytesIO(service.requests[0].multipart()[1][1]))
    assert img.size == (640, 360)
    r, g, b = img.getpixel((10, 10))
    assert r > 180 and g < 30 and b < 30


def test_enrich_sends_small_bytes_unchanged(client, service):
    service.anpr = [ok({"results": [{}]})]
    data = _jpeg()
    client.enrich(data, PLATES[:1])
    assert service.requests[0].multipart()[1][1] == data


@pytest.mark.parametrize("plates", [[], None])
def test_enrich_without_plates(client, service, plates):
    with pytest.raises(ValueError, match="^Empty ANPR results$"):
        client.enrich(_jpeg(), plates)
    assert service.requests == []


@pytest.mark.parametrize("plates", [tuple(PLATES), {"ocr": "A"}, "AB123"])
def test_enrich_plates_must_be_a_list(client, service, plates):
    with pytest.raises(TypeError):
        client.enrich(_jpeg(), plates)
    assert service.requests == []


@pytest.mark.parametrize("image", [b"", 42, None, Image.new("RGB", (700, 1)), b"\x00" * 5242881])
def test_enrich_with_unusable_image(client, service, image):
    with pytest.raises(ValueError, match="^Invalid image$"):
        client.enrich(image, PLATES)
    assert service.requests == []


@pytest.mark.parametrize("timeout, passed", [(2.9, 2), (7, 7), (True, 1)])
def test_enrich_timeout_is_whole_seconds(client, mmc, monkeypatch, timeout, passed):
    seen = []

    def fake_post(self, img_bytes, anpr_results, timeout):
        seen.append(timeout)
        return {"results": []}

    monkeypatch.setattr(mmc.ov_anpr_mmc, "_post_mmc_anpr", fake_post)
    client.enrich(_jpeg(), PLATES, timeout=timeout)
    assert seen == [passed] and type(seen[0]) is int


def test_enrich_timeout_must_be_a_number(client, service):
    with pytest.raises(TypeError):
        client.enrich(_jpeg(), PLATES, timeout="10")
    assert service.requests == []


def test_enrich_failures_pass_unchanged_and_client_stays_usable(client, service):
    service.anpr = [error(429), ok(answer_for(PLATES))]
    with pytest.raises(RuntimeError, match="^Daily quota exceeded$"):
        client.enrich(_jpeg(), PLATES)
    assert client.enrich(_jpeg(), PLATES)["mmc_request_id"] == "req-1"


def test_enrich_runs_in_parallel_on_one_client(client, service):
    service.anpr = [{"stall": 0.4, "json": answer_for(PLATES)}]
    frame = np.zeros((480, 640, 3), np.uint8)
    results, errors = [], []

    def work():
        try:
            results.append(client.enrich(frame, PLATES))
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == [] and len(results) == 4
    assert service.max_in_flight > 1  # the exchanges overlapped: the GIL was released


# --- status -------------------------------------------------------------------


@pytest.mark.parametrize(
    "prefix, tail",
    [
        ("", "/v1/mmc/anpr"),
        ("", "/v1/mmc/anpr/v1/other"),
        ("/api", ""),
        ("/gw", "/v1/"),
    ],
)
def test_usage_address(mmc, monkeypatch, prefix, tail):
    with MmcService(prefix=prefix) as svc:
        monkeypatch.setenv("ORVANE_MMC_ENDPOINT", svc.base + tail)
        got = mmc.ov_anpr_mmc(USER, SIG, SECRET).status()
        assert got == {"mmc_daily_limit": 1000, "mmc_calls_today": 3, "mmc_remaining": 997}
        (req,) = svc.requests
        assert (req.method, req.path) == ("GET", prefix + "/v1/mmc/usage")
        assert req.body == b"" and "x-mmc-secret" not in req.headers


def test_usage_query_encoding(mmc, service):
    mmc.ov_anpr_mmc("a b&c/é~_.-", "s+g=1").status()
    assert service.requests[0].raw_query == "user_id=a+b%26c%2F%C3%A9~_.-&signature=s%2Bg%3D1"


@pytest.mark.parametrize(
    "answer, result",
    [
        (ok({}), {"mmc_daily_limit": 0, "mmc_calls_today": 0, "mmc_remaining": 0}),
        (
            ok({"mmc_remaining": 5, "error": "x", "mmc_calls_today": "7", "mmc_daily_limit": None}),
            {"mmc_daily_limit": None, "mmc_calls_today": "7", "mmc_remaining": 5},
        ),
        (ok([1, 2]), {"error": "the usage answer is not a JSON object but list"}),
        ({"status": 200, "body": b"{oops"}, {"error": "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"}),
        (error(500, "Database down"), {"error": "Database down"}),
        (error(500), {"error": "Usage check failed (500)"}),
        (error(429, body=b"slow down"), {"error": "Usage check failed (429)"}),
        (error(404, ""), {"error": "Usage check failed (404)"}),
        (error(403, "Unknown account"), {"error": "Unknown account"}),
        (error(403, None), {"error": "Access denied - the MMC service refused this account"}),
        (error(403, False), {"error": "Access denied - the MMC service refused this account"}),
    ],
)
def test_usage_answers(client, service, answer, result):
    service.usage = [answer]
    got = client.status()
    assert got == result and list(got) == list(result)


def test_usage_stall_is_an_error_entry(client, service):
    service.usage = [{"stall": 2.5, "json": {}}]
    got = client.status(timeout=1)
    assert list(got) == ["error"] and "timed out" in got["error"]


def test_usage_refused_connection(mmc, monkeypatch):
    monkeypatch.setenv("ORVANE_MMC_ENDPOINT", f"http://127.0.0.1:{closed_port()}/v1/mmc/anpr")
    got = mmc.ov_anpr_mmc(USER, SIG).status()
    assert list(got) == ["error"] and got["error"]


def test_usage_error_hides_the_signature(client, service):
    service.usage = [error(401, f"signature {SIG} expired")]
    assert client.status() == {"error": "signature *** expired"}

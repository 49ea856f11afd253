"""The recognition endpoints end to end through a real server."""
import asyncio
import base64
import io

import pytest
from fastapi import UploadFile

from orvane_anpr import orvane_anpr_server_app as app_mod

from .conftest import expected_texts, sample

CAR = "car_1080p.jpg"


def _no_nulls(value):
    if isinstance(value, dict):
        return all(v is not None and _no_nulls(v) for v in value.values())
    if isinstance(value, list):
        return all(_no_nulls(v) for v in value)
    return True


def _check_recognition(body, name=CAR, mmc=False):
    """A recognition of the sample; a twin without a vehicle-attribute client
    says so in mmc_error."""
    assert body["success"] is True
    assert sorted(p["plate_text"] for p in body["results"]) == expected_texts(name)
    for plate in body["results"]:
        # whole percents and pixel boxes stay integers
        assert type(plate["confidence"]) is int and type(plate["detection_confidence"]) is int
        assert all(type(v) is int for v in plate["bbox"]) and len(plate["bbox"]) == 4
    assert _no_nulls(body) and "error" not in body
    assert ("mmc_error" in body) == mmc
    row = app_mod.state.db.get_detection(body["detection_id"])
    assert row is not None and sorted(row["plates"]) == expected_texts(name)


def _b64(data, wrap=None):
    text = base64.b64encode(data).decode()
    if wrap:
        text = "\n".join(text[i:i + wrap] for i in range(0, len(text), wrap))
    return text


@pytest.mark.parametrize("mmc", [False, True])
def test_upload(client, calls, mmc):
    data = sample(CAR)
    path = "/api/anpr/mmc" if mmc else "/api/anpr"
    r = client.post(path, files={"image": ("car.jpg", data, "image/jpeg")})
    assert r.status_code == 200
    _check_recognition(r.json(), mmc=mmc)
    assert calls == [(data, "127.0.0.1", None, 1 if mmc else 0)]
    assert r.headers["content-type"] == "application/json"
    # pretty UTF-8: the sample's non-ASCII plate texts stand as they are
    assert any(t in r.text for t in expected_texts(CAR) if not t.isascii())
    assert '\n  "success": true' in r.text


@pytest.mark.parametrize("mmc", [False, True])
def test_base64_broken_into_lines(client, calls, mmc):
    data = sample(CAR)
    path = "/api/anpr/mmc/base64" if mmc else "/api/anpr/base64"
    r = client.post(path, json={"image": _b64(data, wrap=76), "region": "univ"})
    assert r.status_code == 200
    _check_recognition(r.json(), mmc=mmc)
    assert calls == [(data, "127.0.0.1", "univ", 1 if mmc else 0)]


@pytest.mark.parametrize("mmc", [False, True])
@pytest.mark.parametrize("query, region", [("", None), ("?region=univ", "univ")])
def test_binary(client, calls, mmc, query, region):
    data = sample(CAR)
    path = ("/api/anpr/mmc/binary" if mmc else "/api/anpr/binary") + query
    r = client.post(path, content=data, headers={"content-type": "image/jpeg"})
    assert r.status_code == 200
    _check_recognition(r.json(), mmc=mmc)
    assert calls == [(data, "127.0.0.1", region, 1 if mmc else 0)]


def test_binary_without_length_is_read_in_pieces(client, calls):
    data = sample(CAR)
    r = client.post("/api/anpr/binary", content=(data[i:i + 65536] for i in range(0, len(data), 65536)))
    assert r.status_code == 200 and r.json()["success"] is True
    assert calls[0][0] == data


@pytest.mark.parametrize("path", ["/api/anpr/base64", "/api/anpr/mmc/base64"])
@pytest.mark.parametrize("prefix", ["data:image/jpeg;base64,", "DATA:image/png;name=car.jpg;base64,",
                                    " data:image/webp;base64,"])
def test_base64_in_a_data_url_is_read(client, calls, path, prefix):
    data = sample(CAR)
    r = client.post(path, json={"image": prefix + _b64(data)})
    assert r.status_code == 200 and r.json()["success"] is True
    assert calls[0][0] == data


@pytest.mark.parametrize("text", ["data:text/plain;base64,aGVsbG8=", "data:image/jpeg,aGVsbG8=",
                                  "data:image/jpeg;base64"])
def test_a_data_url_of_no_base64_image_is_named(client, calls, text):
    body = client.post("/api/anpr/base64", json={"image": text}).json()
    assert body["success"] is False and calls == []
    assert body["error"] == "a data URL must hold an image in Base64 (data:image/...;base64,...)"


@pytest.mark.parametrize("text, expected", [
    ("aGVsbG8=trailing garbage", b"hello"),      # a complete padding ends the input
    ("aGVs bG8=", b"hello"),                      # blanks are skipped
    ("aG-V_sbG8=", b"hello"),                     # URL-safe characters are skipped
    ("aGVsbA=x=", b"hell\x0c"),                  # a pad that completes no group is skipped
    ("", b""),
])
def test_base64_is_decoded_leniently(client, calls, text, expected):
    client.post("/api/anpr/base64", json={"image": text})
    assert calls[0][0] == expected == base64.b64decode(text)


@pytest.mark.parametrize("text, message", [
    ("aGVsbG8", "Incorrect padding"),
    ("aGVsbG8xa", "number of data characters (9) cannot be 1 more than a multiple of 4"),
    ("aGVsbG8=é", "only ASCII"),
])
def test_invalid_base64_is_a_handled_failure(client, calls, log_since, text, message):
    before = app_mod.state.error_count
    r = client.post("/api/anpr/base64", json={"image": text})
    body = r.json()
    assert r.status_code == 200 and body["success"] is False and message in body["error"]
    assert calls == [] and app_mod.state.error_count == before + 1
    assert log_since() == [("error", "ANPR base64 error: " + body["error"])]


@pytest.mark.parametrize("path, kwargs, prefix", [
    ("/api/anpr", {"files": {"image": ("e.jpg", b"")}}, "ANPR error: "),
    ("/api/anpr/mmc", {"files": {"image": ("e.jpg", b"not an image")}}, "ANPR+MMC error: "),
    ("/api/anpr/binary", {"content": b""}, "ANPR binary error: "),
    ("/api/anpr/mmc/binary", {"content": b"<html>"}, "ANPR+MMC binary error: "),
    ("/api/anpr/base64", {"json": {"image": ""}}, "ANPR base64 error: "),
    ("/api/anpr/mmc/base64",
     {"json": {"image": "data:image/jpeg;base64," + base64.b64encode(b"x" * 30).decode()}},
     "ANPR+MMC base64 error: "),
])
def test_failures_answer_success_false_counted_and_logged(client, log_since, path, kwargs, prefix):
    before = app_mod.state.error_count
    r = client.post(path, **kwargs)
    body = r.json()
    assert r.status_code == 200 and body["success"] is False and body["error"]
    assert body["results"] == [] and body["processing_sec"] == 0 and '"ocr_sec": 0,\n' in r.text
    assert app_mod.state.error_count == before + 1
    assert log_since() == [("error", prefix + body["error"])]
    assert " object at 0x" not in body["error"]  # message text, no Python reprs


@pytest.mark.parametrize("path, kwargs", [
    ("/api/anpr", {"files": {"image": ("e.jpg", b"")}}),
    ("/api/anpr/binary", {"content": b""}),
    ("/api/anpr/mmc/base64", {"json": {"image": ""}}),
])
def test_models_not_loaded_is_503_uncounted(client, no_models, log_since, path, kwargs):
    before = app_mod.state.error_count
    r = client.post(path, **kwargs)
    assert r.status_code == 503 and "not loaded" in r.json()["detail"]
    assert app_mod.state.error_count == before and log_since() == []


@pytest.mark.parametrize("method, path, kwargs", [
    ("POST", "/api/anpr", {"data": {"region": "univ"}}),
    ("POST", "/api/anpr/mmc", {}),
    ("POST", "/api/anpr/base64", {"json": {"region": "univ"}}),
    ("POST", "/api/anpr/base64", {"json": {"image": 5}}),
    ("POST", "/api/anpr/base64", {"content": b"not json", "headers": {"content-type": "application/json"}}),
    ("POST", "/api/anpr/batch", {"data": {"region": "univ"}}),
    ("GET", "/api/history/abc", {}),
    ("PUT", "/api/threads", {}),
    ("GET", "/api/stats/chart?period=x", {}),
    ("DELETE", "/api/watchlist/x", {}),
])
def test_validation_errors_422(client, calls, method, path, kwargs):
    before = app_mod.state.error_count
    r = client.request(method, path, **kwargs)
    assert r.status_code == 422 and isinstance(r.json()["detail"], list)
    assert calls == [] and app_mod.state.error_count == before


def test_upload_without_region_hands_none_and_the_region_unchanged(client, calls):
    client.post("/api/anpr", files={"image": ("c.jpg", sample(CAR))})
    client.post("/api/anpr", files={"image": ("c.jpg", sample(CAR))}, data={"region": " UNIV "})
    assert [c[2] for c in calls] == [None, " UNIV "]


@pytest.mark.parametrize("name, kwargs", [
    ("anpr_file", lambda: {"image": UploadFile(io.BytesIO(sample(CAR)), filename="c.jpg"), "region": None}),
    ("anpr_mmc_base64", lambda: {"data": app_mod.Base64ImageRequest(image=_b64(sample(CAR)))}),
])
def test_handlers_called_without_a_request_name_the_client_unknown(served, calls, name, kwargs):
    handler = next(r.endpoint for r in served.app.routes if getattr(r, "name", "") == name)

    async def call():  # the handler awaits its job on the running loop
        return await handler(**kwargs())

    answer = asyncio.run(call())
    assert answer.success is True and calls[0][1:] == ("unknown", None, int("mmc" in name))


# ------------------------------------------------------------------ limits

BIG = 20 * 1024 * 1024


@pytest.mark.parametrize("path, kwargs", [
    ("/api/anpr", {"files": {"image": ("big.jpg", b"\xff" * (BIG + 1))}}),
    ("/api/anpr/binary", {"content": b"\xff" * (BIG + 1)}),
    ("/api/anpr/binary", {"content": (b"\xff" * 1048576 for _ in range(21))}),  # no length
    ("/api/anpr/base64", {"json": {"image": base64.b64encode(b"\xff" * (BIG + 3)).decode()}}),
])
def test_images_past_20_mb_are_refused(client, calls, path, kwargs):
    before = app_mod.state.error_count
    r = client.post(path, **kwargs)
    assert r.status_code == 413 and "20 MB" in r.json()["detail"]
    assert calls == [] and app_mod.state.error_count == before


def test_an_image_of_exactly_20_mb_is_accepted(client, calls):
    r = client.post("/api/anpr/binary", content=b"\xff" * BIG)
    assert r.status_code == 200 and r.json()["success"] is False  # not an image, but read
    assert len(calls[0][0]) == BIG


def test_upload_far_past_the_cap_is_refused_before_parsing(client, calls):
    r = client.post("/api/anpr", files={"image": ("big.jpg", b"\0" * (BIG + 2 * 1048576))})
    assert r.status_code == 413 and calls == []


# ------------------------------------------------------------------ batch

@pytest.mark.parametrize("mmc", [False, True])
def test_batch_success_and_partial_failure(client, calls, mmc):
    before = app_mod.state.error_count
    files = [("images", ("car.jpg", sample(CAR))),
             ("images", ("bad.jpg", b"not an image")),
             ("images", ("street.jpg", sample("street_720p.jpg")))]
    path = "/api/anpr/mmc/batch" if mmc else "/api/anpr/batch"
    r = client.post(path, files=files, data={"region": "univ"})
    body = r.json()
    assert r.status_code == 200 and list(body) == ["total_images", "total_plates", "results"]
    assert body["total_images"] == 3
    first, bad, third = body["results"]
    assert [i["index"] for i in body["results"]] == [0, 1, 2]
    assert [i["filename"] for i in body["results"]] == ["car.jpg", "bad.jpg", "street.jpg"]
    assert list(first)[:4] == ["index", "filename", "success", "detection_id"]
    assert first["success"] is True and sorted(p["plate_text"] for p in first["results"]) == expected_texts(CAR)
    assert first["error"] is None and first["mmc_model_sec"] is None  # batch items keep nulls
    assert all(p["mmc_make"] is None for p in first["results"])
    assert list(bad) == ["index", "filename", "success", "error"] and bad["success"] is False
    assert third["success"] is True
    assert body["total_plates"] == len(first["results"]) + len(third["results"])
    assert app_mod.state.error_count == before + 1
    assert sorted(c[3] for c in calls) == [int(mmc)] * 3 and {c[2] for c in calls} == {"univ"}


def test_batch_before_models_load(client, no_models):
    before = app_mod.state.error_count
    files = [("images", ("a.jpg", sample(CAR))), ("images", ("b.jpg", b""))]
    r = client.post("/api/anpr/batch", files=files)
    body = r.json()
    assert r.status_code == 200 and body["total_plates"] == 0 and body["total_images"] == 2
    assert all(i["success"] is False and "503" in i["error"] for i in body["results"])
    assert app_mod.state.error_count == before + 2


def test_batch_upload_without_file_name(client):
    boundary = "b0undary"
    part = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"images\"; filename=\"\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n").encode() + b"xx\r\n"
    body = part + f"--{boundary}--\r\n".encode()
    r = client.post("/api/anpr/batch", content=body,
                    headers={"content-type": f"multipart/form-data; boundary={boundary}"})
    assert r.status_code == 200 and r.json()["results"][0]["filename"] == "image_0"


def test_batch_of_more_than_64_images_is_refused(client, calls):
    files = [("images", (f"{i}.jpg", b"x")) for i in range(65)]
    r = client.post("/api/anpr/batch", files=files)
    assert r.status_code in (400, 413) and "64" in r.json()["detail"]
    assert calls == []


def test_batch_items_keep_upload_order_and_history_grows_by_one_row_each(client):
    names = ["street_720p.jpg", CAR, "korea_768p.jpg"] * 2
    before = len(app_mod.state.db.get_history(limit=100000))
    r = client.post("/api/anpr/batch", files=[("images", (n, sample(n))) for n in names])
    items = r.json()["results"]
    assert [i["filename"] for i in items] == names and all(i["success"] for i in items)
    assert len({i["detection_id"] for i in items}) == len(names)
    assert len(app_mod.state.db.get_history(limit=100000)) == before + len(names)

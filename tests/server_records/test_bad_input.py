"""Bad input gets a clear 4xx answer, never a server error: text with a lone
surrogate escape, bodies that are not UTF-8, a search text no plate holds."""
import pytest

JSON = {"Content-Type": "application/json"}
SURROGATE = "Request body holds text that is not valid Unicode (a lone surrogate escape)"


@pytest.mark.parametrize("method, path, body", [
    ("PUT", "/api/region", b'{"region": "\\ud800"}'),
    ("PUT", "/api/models", b'{"detector_model": "640p_fp32", "ocr_model": "\\udfff"}'),
    ("POST", "/api/history/batch-delete", b'{"ids": ["\\ud800"]}'),
    ("POST", "/api/history/batch-delete", b'{"ids": [1], "note": "\\ud800"}'),
    ("POST", "/api/watchlist", b'{"plate": "AB\\ud800", "label": "x"}'),
    ("POST", "/api/watchlist", b'{"plate": "AB1", "label": "\\ud83d"}'),
    ("PUT", "/api/mmc/backend", b'{"backend": "\\ud800"}'),
])
def test_lone_surrogates_are_refused_with_400(records, method, path, body):
    row = records.add()
    r = records.client.request(method, path, content=body, headers=JSON)
    assert r.status_code == 400, r.text
    assert r.json() == {"detail": SURROGATE}
    assert records.db.get_detection(row) is not None
    assert records.db.get_watchlist() == []


@pytest.mark.parametrize("body", [
    b'{"label": "\\ud800"}',             # no plate: the framework's own refusal
    b'{"plate": ["\\ud800"]}',
])
def test_a_refused_body_with_a_lone_surrogate_is_named_in_the_422(records, body):
    r = records.client.post("/api/watchlist", content=body, headers=JSON)
    assert r.status_code == 422
    assert r.json()["detail"][0]["loc"][0] == "body"


@pytest.mark.parametrize("path", ["/api/watchlist", "/api/anpr/base64", "/api/anpr/mmc/base64"])
@pytest.mark.parametrize("body", [b"\xff\xfe", b'{"plate": "\xff", "image": "\xfe"}'])
def test_bodies_that_are_not_utf8_get_a_4xx(records, path, body):
    r = records.client.post(path, content=body, headers=JSON)
    assert r.status_code in (400, 422), r.text
    assert r.json()["detail"]
    # without a JSON type the body is refused before it is read
    r = records.client.post(path, content=body,
                            headers={"Content-Type": "application/x-www-form-urlencoded"})
    assert r.status_code == 415
    assert records.db.get_watchlist() == []


@pytest.mark.parametrize("params", [
    {"q": "\x00"}, {"q": "AB\x00"}, {"mmc_make": "\x00"}, {"mmc_color": "%\x00%"},
])
def test_a_search_text_no_plate_holds_matches_nothing(records, params):
    records.add(["AB123"], mmc=[{"mmc_make": "Volvo", "mmc_color": "red"}])
    records.add(["XY987"], mmc=[{"mmc_make": "Fiat", "mmc_color": "blue"}])
    assert len(records.get("/api/history/search")) == 2
    assert records.get("/api/history/search", **params) == []
    assert records.db.search_plates(**{"query" if k == "q" else k: v for k, v in params.items()}) == []


DEEP = "Request body nests JSON deeper than 64 levels"


@pytest.mark.parametrize("method, path", [
    ("PUT", "/api/region"),
    ("PUT", "/api/models"),
    ("PUT", "/api/mmc/backend"),
    ("POST", "/api/history/batch-delete"),
])
@pytest.mark.parametrize("body", [
    b"[" * 1000 + b"]" * 1000,                                  # 2 kB
    b'{"ids": ' + b"[" * 65 + b"1" + b"]" * 65 + b"}",
    b'{"a": ' + b'{"a": ' * 64 + b"1" + b"}" * 65,
])
def test_deeply_nested_json_is_refused_with_400(records, method, path, body):
    row = records.add()
    r = records.client.request(method, path, content=body, headers=JSON)
    assert r.status_code == 400, r.text
    assert r.json() == {"detail": DEEP}
    assert records.db.get_detection(row) is not None


def test_brackets_inside_texts_and_nesting_within_the_limit_pass(records):
    row = records.add()
    nested = "[" * 63 + "]" * 63
    body = f'{{"ids": [{row}], "note": "{"[" * 5000}", "n": {nested}}}'
    r = records.client.post("/api/history/batch-delete", content=body, headers=JSON)
    assert r.status_code == 200 and r.json() == {"deleted": 1}


@pytest.mark.parametrize("field", ["q", "mmc_make", "mmc_model", "mmc_color", "mmc_type",
                                   "mmc_nation", "mmc_side"])
def test_a_search_text_past_the_limit_is_refused_with_400(records, field):
    records.add(["AB123"], mmc=[{"mmc_make": "Volvo"}])
    r = records.client.get("/api/history/search", params={field: "A" * 50_001})
    assert r.status_code == 400, r.text
    assert r.json() == {"detail": f"Search text too long: '{field}' may hold at most 256 characters"}
    # up to the limit a text is searched (and here finds nothing)
    assert records.get("/api/history/search", **{field: "Z" * 256}) == []
    # also when each character is escaped in the pattern and takes four bytes
    assert records.get("/api/history/search", **{field: "%\U0001F697" * 128}) == []

"""Images fetched by URL: the guard's classification as a table (no
connection), and the two URL endpoints against a loopback stand-in reached
through the fetcher's test switch."""
import threading
import time

import httpx
import pytest

from orvane_anpr import orvane_anpr_server_app as app_mod

from .conftest import expected_texts, sample

REFUSED = "URLs pointing to private/internal networks are not allowed"


@pytest.fixture
def switch():
    """Turns the fetcher's test switch on with the given names; off afterwards."""
    def on(hosts=None, **limits):
        app_mod._fetch_test_switch(hosts or {}, **limits)
    yield on
    app_mod._fetch_test_switch()


@pytest.fixture
def images(file_server, switch):
    """The stand-in, reachable as http://images.test:PORT/ (a name no resolver knows)."""
    file_server.put("car.jpg", sample("car_1080p.jpg"))
    file_server.put("page.html", b"<html><body>no image</body></html>")
    switch({"images.test": "127.0.0.1"})
    file_server.base = f"http://images.test:{file_server.port}/"
    return file_server


# ------------------------------------------------------------------ the guard

@pytest.mark.parametrize("url", [
    # IPv4 literals outside the global range
    "http://127.0.0.1/a.jpg", "http://127.8.9.10:8080/a.jpg", "http://10.1.2.3/a.jpg",
    "http://172.16.0.1/a.jpg", "http://192.168.1.5/a.jpg", "http://user:pw@192.168.1.5:8443/a.jpg",
    "http://169.254.169.254/latest/meta-data/", "http://100.64.0.1/a.jpg", "http://0.0.0.0/a.jpg",
    "http://192.0.0.8/a.jpg", "http://192.0.2.1/a.jpg", "http://198.18.0.1/a.jpg",
    "http://198.51.100.7/a.jpg", "http://203.0.113.9/a.jpg", "http://224.0.0.1/a.jpg",
    "http://239.255.255.250/a.jpg", "http://240.0.0.1/a.jpg", "http://255.255.255.255/a.jpg",
    # other spellings of loopback that resolvers accept
    "http://2130706433/a.jpg", "http://0x7f000001/a.jpg", "http://127.1/a.jpg", "http://017700000001/a.jpg",
    "http://localhost/a.jpg", "http://LOCALHOST:8000/a.jpg",
    # IPv6 literals and the forms that carry an IPv4 address
    "http://[::1]/a.jpg", "http://[::]/a.jpg", "http://[fe80::1]/a.jpg", "http://[fe80::1%25eth0]/a.jpg",
    "http://[fc00::1]/a.jpg", "http://[fd00:ec2::254]/a.jpg", "http://[fec0::1]/a.jpg",
    "http://[ff02::1]/a.jpg", "http://[2001:db8::1]/a.jpg", "http://[3fff::1]/a.jpg",
    "http://[2001::1]/a.jpg", "http://[100::1]/a.jpg", "http://[::ffff:127.0.0.1]/a.jpg",
    "http://[::ffff:10.0.0.1]/a.jpg", "http://[::ffff:7f00:1]/a.jpg", "http://[::127.0.0.1]/a.jpg",
    "http://[64:ff9b::7f00:1]/a.jpg", "http://[64:ff9b::a9fe:a9fe]/a.jpg", "http://[64:ff9b:1::1]/a.jpg",
    "http://[2002:7f00:1::1]/a.jpg", "http://[2002:c0a8:105::1]/a.jpg",
    # a refused literal is refused whatever the scheme
    "ftp://127.0.0.1/a.jpg",
])
def test_guard_refuses(url):
    with pytest.raises(app_mod.FetchRefused, match=REFUSED):
        app_mod._check_fetch_url(url)


@pytest.mark.parametrize("url, addresses", [
    ("http://93.184.216.34/a.jpg", ["93.184.216.34"]),
    ("https://8.8.8.8:8443/a.jpg?x=1", ["8.8.8.8"]),
    ("http://[2606:4700:4700::1111]/a.jpg", ["2606:4700:4700::1111"]),
    ("http://[::ffff:8.8.8.8]/a.jpg", ["::ffff:8.8.8.8"]),
    ("http://[64:ff9b::808:808]/a.jpg", ["64:ff9b::808:808"]),
    ("http://[2002:808:808::1]/a.jpg", ["2002:808:808::1"]),
    ("http://100.63.255.255/a.jpg", ["100.63.255.255"]),
    ("http://172.32.0.1/a.jpg", ["172.32.0.1"]),
])
def test_guard_passes_global_addresses(url, addresses):
    assert app_mod._check_fetch_url(url) == addresses


@pytest.mark.parametrize("hosts, ok", [
    ({"pics.test": ["93.184.216.34"]}, True),
    ({"pics.test": ["93.184.216.34", "2606:4700:4700::1111"]}, True),
    ({"pics.test": ["93.184.216.34", "10.0.0.7"]}, False),    # one inward address is enough
    ({"pics.test": ["::ffff:192.168.0.1"]}, False),
    ({"pics.test": ["169.254.169.254"]}, False),
])
def test_guard_checks_every_address_of_a_name(switch, hosts, ok):
    switch(hosts)
    if ok:
        assert app_mod._check_fetch_url("http://pics.test/a.jpg") == hosts["pics.test"]
    else:
        with pytest.raises(app_mod.FetchRefused):
            app_mod._check_fetch_url("http://pics.test/a.jpg")


@pytest.mark.parametrize("url, message", [
    ("ftp://93.184.216.34/a.jpg", "Unsupported URL scheme 'ftp'"),
    ("file:///etc/passwd", "Unsupported URL scheme 'file'"),
    ("gopher://93.184.216.34/", "Unsupported URL scheme 'gopher'"),
    ("93.184.216.34/a.jpg", "no scheme"),
    ("http://", "Invalid URL"),
])
def test_guard_fetches_only_http_and_https(url, message):
    with pytest.raises(app_mod.FetchFailed, match=message):
        app_mod._check_fetch_url(url)


def test_loopback_needs_the_test_switch(switch):
    with pytest.raises(app_mod.FetchRefused):
        app_mod._check_fetch_url("http://127.0.0.1:9/a.jpg")
    switch({})
    assert app_mod._check_fetch_url("http://127.0.0.1:9/a.jpg") == ["127.0.0.1"]
    with pytest.raises(app_mod.FetchRefused):
        app_mod._check_fetch_url("http://10.0.0.1:9/a.jpg")


# ------------------------------------------------------------------ the endpoints

@pytest.mark.parametrize("mmc", [False, True])
def test_url_recognition(client, calls, images, mmc):
    path = "/api/anpr/mmc/url" if mmc else "/api/anpr/url"
    r = client.post(path, json={"url": images.base + "car.jpg", "region": "univ"})
    body = r.json()
    assert r.status_code == 200 and body["success"] is True
    assert sorted(p["plate_text"] for p in body["results"]) == expected_texts("car_1080p.jpg")
    assert calls == [(sample("car_1080p.jpg"), "127.0.0.1", "univ", int(mmc))]
    # connected to the checked address: no resolver knows images.test
    assert [req[1] for req in images.requests] == ["/car.jpg"]


@pytest.mark.parametrize("body", [{}, {"url": None}, {"url": ""}, {"url": 0}, {"region": "univ"}])
@pytest.mark.parametrize("path", ["/api/anpr/url", "/api/anpr/mmc/url"])
def test_missing_url(client, path, body):
    r = client.post(path, json=body)
    assert r.status_code == 400 and r.json() == {"detail": "Missing 'url' field"}


@pytest.mark.parametrize("url", [
    "http://127.0.0.1/a.jpg", "http://10.1.2.3/a.jpg", "http://192.168.1.5/a.jpg",
    "http://user:pw@192.168.1.5:8080/a.jpg", "http://[::1]/a.jpg", "http://169.254.169.254/",
    "http://LOCALHOST/a.jpg", "http://localhost:8000/a.jpg", "http://localhost.example.com/a.jpg",
    "http://0.0.0.0.example.com/a.jpg", "http://metadata.google.internal/computeMetadata/v1/",
    "http://100.64.0.1/a.jpg", "ftp://10.0.0.1/a.jpg",
])
def test_url_route_refuses_private_hosts_without_a_download(client, images, log_since, url):
    before = app_mod.state.error_count
    r = client.post("/api/anpr/url", json={"url": url})
    assert r.status_code == 400 and r.json() == {"detail": REFUSED}
    assert images.requests == [] and app_mod.state.error_count == before and log_since() == []


@pytest.mark.parametrize("url", [
    "http://127.0.0.1/a.jpg", "http://[::1]/a.jpg", "http://169.254.169.254/",
    "http://localhost:8000/a.jpg", "http://[::ffff:10.0.0.1]/a.jpg",
])
def test_vehicle_attribute_url_route_is_guarded_too(client, url):
    r = client.post("/api/anpr/mmc/url", json={"url": url})
    assert r.status_code == 400 and r.json() == {"detail": REFUSED}


def test_a_name_pointing_inward_is_refused_on_both_routes(client, switch):
    switch({"inward.test": ["93.184.216.34", "192.168.0.10"]})
    for path in ("/api/anpr/url", "/api/anpr/mmc/url"):
        r = client.post(path, json={"url": "http://inward.test/a.jpg"})
        assert r.status_code == 400 and r.json() == {"detail": REFUSED}


def _failure(client, log_since, url, prefix="ANPR URL error: ", path="/api/anpr/url"):
    before = app_mod.state.error_count
    r = client.post(path, json={"url": url})
    body = r.json()
    assert r.status_code == 200 and body["success"] is False
    assert app_mod.state.error_count == before + 1
    assert log_since() == [("error", prefix + body["error"])]
    return body["error"]


def test_redirect_is_not_followed(client, images, log_since):
    images.redirect = {"old.jpg": images.base + "car.jpg"}
    error = _failure(client, log_since, images.base + "old.jpg")
    assert error == f"Redirect response '302 Found' for url '{images.base}old.jpg'"
    assert [req[1] for req in images.requests] == ["/old.jpg"]


def test_error_status_and_secrets_kept_out_of_texts(client, images, log_since):
    url = f"http://alice:s3cret@images.test:{images.port}/missing.jpg?token=t0ken#frag"
    error = _failure(client, log_since, url, "ANPR+MMC URL error: ", "/api/anpr/mmc/url")
    assert error == f"Client error '404 Not Found' for url '{images.base}missing.jpg'"
    logged = " ".join(m for _, m in log_since())
    for secret in ("alice", "s3cret", "t0ken", "frag"):
        assert secret not in error and secret not in logged


def test_web_page_instead_of_image(client, images, log_since):
    error = _failure(client, log_since, images.base + "page.html")
    assert error.startswith("not an image file in a format the server reads, such as JPEG, PNG, BMP or TIFF (") and "0x" not in error


@pytest.mark.parametrize("no_length", [False, True])
def test_size_limit(client, images, switch, log_since, no_length):
    switch({"images.test": "127.0.0.1"}, max_bytes=100_000)
    images.no_length = no_length
    error = _failure(client, log_since, images.base + "car.jpg")
    assert error == f"Image at '{images.base}car.jpg' is larger than 100000 bytes"


@pytest.mark.parametrize("no_length", [False, True])
def test_error_status_with_a_body_past_the_size_limit(client, images, switch, log_since, no_length):
    switch({"images.test": "127.0.0.1"}, max_bytes=100_000)
    images.status, images.error_body, images.no_length = 500, bytes(300_000), no_length
    error = _failure(client, log_since, images.base + "car.jpg")
    assert error == f"Server error '500 Internal Server Error' for url '{images.base}car.jpg'"


@pytest.mark.parametrize("delay, drip", [(3.0, 0.0), (0.0, 0.1)])
def test_time_limit_covers_the_whole_exchange(client, images, switch, log_since, delay, drip):
    # drip: every piece arrives quickly, the whole body does not (20+ pieces)
    switch({"images.test": "127.0.0.1"}, seconds=1.0)
    images.delay, images.drip = delay, drip
    error = _failure(client, log_since, images.base + "car.jpg")
    assert error == f"Timed out fetching '{images.base}car.jpg' (limit 1 s)"


def test_slow_image_servers_hold_no_recognition_worker(served, client, images, switch):
    # Four downloads at 1 byte a second, more than the workers (2): each ends
    # at its deadline, and an upload meanwhile is recognised at once.
    switch({"images.test": "127.0.0.1"}, seconds=6.0)
    images.drip, images.drip_size = 1.0, 1
    done = []

    def by_url():
        with httpx.Client(base_url=served.url, timeout=60) as c:
            done.append(c.post("/api/anpr/url", json={"url": images.base + "car.jpg"}).json())

    slow = [threading.Thread(target=by_url) for _ in range(4)]
    for t in slow:
        t.start()
    try:
        end = time.monotonic() + 30
        while len(images.requests) < 4 and time.monotonic() < end:
            time.sleep(0.05)
        assert len(images.requests) == 4  # every download has started
        r = client.post("/api/anpr", files={"image": ("car.jpg", sample("car_1080p.jpg"))})
        assert r.json()["success"] is True and done == []
    finally:
        for t in slow:
            t.join(60)
    assert [d["error"] for d in done] == [f"Timed out fetching '{images.base}car.jpg' (limit 6 s)"] * 4


def test_connection_refused(client, switch, log_since):
    switch({"gone.test": "127.0.0.1"})
    error = _failure(client, log_since, "http://gone.test:9/a.jpg")
    assert error.startswith("Cannot connect to 'http://gone.test:9/a.jpg'")


@pytest.mark.parametrize("content", [b"not json", b"[1, 2]", b'"text"'])
def test_body_not_a_json_object(client, images, log_since, content):
    before = app_mod.state.error_count
    r = client.post("/api/anpr/url", content=content, headers={"content-type": "application/json"})
    assert r.status_code == 200 and r.json()["success"] is False
    assert app_mod.state.error_count == before + 1 and images.requests == []


def test_models_not_loaded_after_the_download(client, images, no_models, log_since):
    before = app_mod.state.error_count
    r = client.post("/api/anpr/url", json={"url": images.base + "car.jpg"})
    assert r.status_code == 503
    assert [req[1] for req in images.requests] == ["/car.jpg"]
    assert app_mod.state.error_count == before and log_since() == []


@pytest.mark.parametrize("url, shown", [
    ("http://user:s3cret#x@pics.test/a b.jpg", "http://pics.test/a b.jpg"),
    ("http://user:s3cret?x@pics.test/a b.jpg", "http://pics.test/a b.jpg"),
    ("http://user:s3/cret@pics.test:99999/a.jpg", "http://pics.test:99999/a.jpg"),
    ("http://user:s3cret@pics.test/a b.jpg?token=t0ken#frag", "http://pics.test/a b.jpg"),
])
def test_unreadable_url_keeps_its_secrets_out(client, log_since, url, shown):
    with pytest.raises(app_mod.FetchFailed) as e:
        app_mod._check_fetch_url(url)
    assert str(e.value) == f"Invalid URL '{shown}'"
    error = _failure(client, log_since, url)
    logged = " ".join(m for _, m in log_since())
    for secret in ("user", "s3", "cret", "t0ken", "frag"):
        assert secret not in error and secret not in logged

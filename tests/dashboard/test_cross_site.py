"""What pages of other sites can do to the server in a real browser: a page
of another origin cannot delete a row or post an image, a page under a DNS
name rebound to this machine cannot even read; the dashboard itself can."""
import threading
from functools import partial
from http.server import SimpleHTTPRequestHandler, ThreadingHTTPServer

import pytest

from tools.dashkit import SAMPLES, chromium, free_port, upload

STREET = "street_720p.jpg"

# Sends what a hostile page can send without a preflight: a text/plain JSON
# body and a multipart upload, both with mode "no-cors" (the answer stays
# hidden, the request still goes out).
ATTACK = """
const [api, row, done] = arguments;
(async () => {
  const sent = [];
  try {
    await fetch(api + "/api/history/batch-delete", {method: "POST", mode: "no-cors",
      headers: {"Content-Type": "text/plain"}, body: JSON.stringify({ids: [row]})});
    sent.push("delete");
  } catch (e) { sent.push("delete: " + e); }
  try {
    const image = await (await fetch("/street.jpg")).blob();
    const form = new FormData();
    form.append("image", image, "street.jpg");
    await fetch(api + "/api/anpr", {method: "POST", mode: "no-cors", body: form});
    sent.push("upload");
  } catch (e) { sent.push("upload: " + e); }
  done(sent);
})();
"""

SAME_ORIGIN = """
const [path, init, done] = arguments;
fetch(path, init).then(r => done(r.status), e => done(String(e)));
"""


class Files(SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


@pytest.fixture(scope="module")
def other_site(tmp_path_factory):
    """A page of another site: http://evil.example:<port>/ (the browser maps
    the name to 127.0.0.1), with the street sample beside it."""
    root = tmp_path_factory.mktemp("other-site")
    (root / "index.html").write_text("<!doctype html><title>another site</title><p>hello</p>")
    (root / "street.jpg").write_bytes((SAMPLES / STREET).read_bytes())
    httpd = ThreadingHTTPServer(("127.0.0.1", free_port()), partial(Files, directory=str(root)))
    thread = threading.Thread(target=httpd.serve_forever, daemon=True)
    thread.start()
    yield f"http://evil.example:{httpd.server_address[1]}"
    httpd.shutdown()
    thread.join(10)


@pytest.fixture(scope="module")
def browser(server):
    with chromium(resolve=("evil.example", "rebind.example")) as d:
        yield d


def history_ids(api):
    return [row["id"] for row in api.get("/api/history", params={"limit": 1000}).json()]


def test_a_page_of_another_site_cannot_delete_or_upload(browser, other_site, server, api):
    row = upload(server.url, STREET)["detection_id"]
    before = history_ids(api)
    browser.get(other_site + "/")
    sent = browser.execute_async_script(ATTACK, server.url, row)
    assert sent == ["delete", "upload"]  # the browser sent both
    assert history_ids(api) == before    # nothing deleted, nothing written
    assert row in before


def test_a_page_under_a_rebound_name_cannot_read_or_delete(browser, server, api):
    row = upload(server.url, STREET)["detection_id"]
    rebound = f"http://rebind.example:{server.port}"
    browser.get(rebound + "/api/history")
    assert "Misdirected request" in browser.page_source
    assert "plates" not in browser.page_source
    status = browser.execute_async_script(SAME_ORIGIN, f"/api/history/{row}", {"method": "DELETE"})
    assert status == 421
    assert row in history_ids(api)


def test_the_dashboard_itself_still_can(browser, server, api):
    row = upload(server.url, STREET)["detection_id"]
    browser.get(server.url + "/")
    status = browser.execute_async_script(SAME_ORIGIN, "/api/history/batch-delete", {
        "method": "POST", "headers": {"Content-Type": "application/json"},
        "body": f'{{"ids": [{row}]}}'})
    assert status == 200
    assert row not in history_ids(api)
    # and an upload of its own (a blank picture drawn on the page)
    answer = browser.execute_async_script("""
    const done = arguments[0];
    const canvas = document.createElement("canvas");
    canvas.width = 64; canvas.height = 48;
    canvas.toBlob(async blob => {
      const form = new FormData();
      form.append("image", blob, "blank.jpg");
      const r = await fetch("/api/anpr", {method: "POST", body: form});
      done([r.status, (await r.json()).detection_id]);
    }, "image/jpeg");
    """)
    assert answer[0] == 200 and answer[1] in history_ids(api)

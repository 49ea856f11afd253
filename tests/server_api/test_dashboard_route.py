"""GET /: the dashboard template beside the server module, looked up and read
at every request and answered unchanged; a one-line page without one."""
import pytest

from orvane_anpr import orvane_anpr_server_app as app_mod

from .conftest import ROOT

FALLBACK = ("<h1>Orvane ANPR Server</h1><p>Dashboard template not found. API available at "
            "<a href='/docs'>/docs</a></p>")


@pytest.fixture
def package(tmp_path, monkeypatch):
    """A package folder of the test's own: the server module's file is taken
    to lie there, so the templates are looked up below it."""
    folder = tmp_path / "orvane_anpr"
    folder.mkdir()
    monkeypatch.setattr(app_mod, "__file__", str(folder / "orvane_anpr_server_app.so"))
    return folder


def put(folder, rel, body):
    path = folder / rel
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(body.encode("utf-8"))
    return path


def test_installed_template_is_served_unchanged(client):
    r = client.get("/")
    assert r.status_code == 200
    assert r.headers["content-type"] == "text/html; charset=utf-8"
    assert r.content == (ROOT / "orvane_anpr" / "server" / "templates" / "dashboard.html").read_bytes()


@pytest.mark.parametrize("places, chosen", [
    (("server/templates", "templates"), "server/templates"),
    (("templates",), "templates"),
])
def test_template_under_server_comes_first(client, package, places, chosen):
    for place in places:
        put(package, f"{place}/dashboard.html", f"<p>{place}</p>")
    assert client.get("/").text == f"<p>{chosen}</p>"


def test_fallback_page_without_template(client, package):
    r = client.get("/")
    assert r.status_code == 200 and r.text == FALLBACK
    assert r.headers["content-type"] == "text/html; charset=utf-8"


def test_template_is_read_at_every_request(client, package):
    assert client.get("/").text == FALLBACK
    page = put(package, "templates/dashboard.html", "<p>Ünïcode 名古屋 ✓</p>\n")
    first = client.get("/")
    assert first.content == page.read_bytes()  # UTF-8 through, not re-indented
    put(package, "server/templates/dashboard.html", "<p>newer</p>")
    assert client.get("/").text == "<p>newer</p>"


@pytest.mark.parametrize("spoil", ["directory", "not utf-8"])
def test_unreadable_template_is_a_server_error(client, package, spoil):
    target = package / "server" / "templates" / "dashboard.html"
    if spoil == "directory":
        target.mkdir(parents=True)
    else:
        target.parent.mkdir(parents=True)
        target.write_bytes(b"<p>\xff\xfe</p>")
    assert client.get("/").status_code == 500

"""GET /api/images/{filename} serves only the server's own saved pictures;
GET /api/config hides secrets at every depth."""
import copy
import os

import httpx
import pytest

from orvane_anpr import orvane_anpr_server_app as app_mod


def test_saved_pictures_are_served(records):
    records.pictures(7, "thumb", "crop_12")
    (records.images / "8_full.jpg").write_bytes(b"GIF89a not a jpeg")
    for name, body in [("7_thumb.jpg", b"7 thumb"), ("7_crop_12.jpg", b"7 crop_12"),
                       ("8_full.jpg", b"GIF89a not a jpeg")]:
        r = records.client.get(f"/api/images/{name}")
        assert (r.status_code, r.headers["content-type"], r.content) == (200, "image/jpeg", body)


@pytest.fixture
def planted(records, tmp_path):
    """Things in and around the images folder that must never be served."""
    secret = tmp_path / "secret.jpg"
    secret.write_bytes(b"secret")
    records.pictures(7, "full")
    (records.images / "1_full.jpg").symlink_to(secret)
    (records.images / "2_thumb.jpg").symlink_to(records.images / "7_full.jpg")
    (records.images / "3_full.jpg").mkdir()
    os.mkfifo(records.images / "4_full.jpg")
    (records.images / "notes.txt").write_bytes(b"x")
    (records.images / "07_full.jpg").write_bytes(b"x")
    (records.images / "7_full.jpg.bak").write_bytes(b"x")
    return secret


@pytest.mark.parametrize("name", [
    "1_full.jpg",            # link out of the folder
    "2_thumb.jpg",           # link inside it
    "3_full.jpg",            # a directory
    "4_full.jpg",            # a pipe: refused without waiting for a writer
    "5_full.jpg",            # nothing there
    "notes.txt", "07_full.jpg", "7_full.jpg.bak", "7_FULL.jpg", "7_full.JPG", "7_crop_.jpg",
    "7_crop_01.jpg", "7_crop_x.jpg", "_full.jpg", "7_full.jpg%00", "%2E%2E", ".",
    "%2E%2E%2Fserver_history.db", "..%2F..%2Fhome", "%2Fetc%2Fpasswd",
    "..%5Cserver_history.db", "x%5C7_full.jpg", "7%0A_full.jpg",
])
def test_other_names_are_refused(live, planted, name):
    r = httpx.get(f"{live.url}/api/images/{name}", timeout=10)
    assert r.status_code == 404
    assert r.json()["detail"] in ("Image not found", "Not Found")
    assert b"secret" not in r.content


def test_no_results_directory(records, monkeypatch):
    records.pictures(7, "thumb")
    monkeypatch.setattr(app_mod.state, "results_dir", None)
    r = records.client.get("/api/images/7_thumb.jpg")
    assert (r.status_code, r.json()) == (404, {"detail": "Image storage not configured"})


def test_default_configuration_view(records):
    app_mod.state.config["mmc"]["api_secret"] = "s3cr3t-value"
    view = records.get("/api/config")
    assert view["mmc"]["api_secret"] == "***"
    assert view["mmc"]["enabled"] is False and view["mmc"]["backend"] == "cloud"
    assert view["mmc"]["local"] == app_mod.state.config["mmc"]["local"]
    assert list(view) == list(app_mod.state.config)
    assert app_mod.state.config["mmc"]["api_secret"] == "s3cr3t-value"


def test_secrets_masked_at_every_depth(records, monkeypatch):
    tree = {
        "server": {"host": "127.0.0.1", "API_KEY": "k1", "cors_origins": ["*"]},
        "mmc": {"api_secret": "s", "backend": "cloud",
                "local": {"hf_token": "t", "keyboard": "masked too", "model_path": "/m",
                          "servers": [{"url": "http://x", "Password": "p"}, "plain"]}},
        "storage": {"database": "/db", "signature": {"nested": "whole value hidden"}},
        "monkey": 1,
        5: {"token_file": "/t"},
        "notes": ("a", {"secretive": "x"}),
    }
    original = copy.deepcopy(tree)
    monkeypatch.setattr(app_mod.state, "config", tree)
    assert records.get("/api/config") == {
        "server": {"host": "127.0.0.1", "API_KEY": "***", "cors_origins": ["*"]},
        "mmc": {"api_secret": "***", "backend": "cloud",
                "local": {"hf_token": "***", "keyboard": "***", "model_path": "/m",
                          "servers": [{"url": "http://x", "Password": "***"}, "plain"]}},
        "storage": {"database": "/db", "signature": "***"},
        "monkey": "***",
        "5": {"token_file": "***"},
        "notes": ["a", {"secretive": "***"}],
    }
    assert tree == original


def test_a_configuration_that_holds_itself(records, monkeypatch):
    # YAML aliases in the file can make containers that contain themselves.
    cycle = {"token": "t"}
    cycle["me"] = cycle
    loop = [1]
    loop.append(loop)
    tree = {"extra": cycle, "loop": loop, "pair": (cycle, "x")}
    monkeypatch.setattr(app_mod.state, "config", tree)
    assert records.get("/api/config") == {
        "extra": {"token": "***", "me": "{...}"},
        "loop": [1, "[...]"],
        "pair": [{"token": "***", "me": "{...}"}, "x"],
    }

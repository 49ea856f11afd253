"""Vehicle-attribute status with the cloud usage query (against a loopback
stand-in of the cloud service) and the backend switch (the on-device engine
attached to the llama-server stand-in)."""
import os
import stat
import threading

import pytest
import yaml

from orvane_anpr import orvane_anpr_server_app as app_mod
from tests.support.llama_standin import LlamaStandin
from tests.support.mmc_service import USAGE_PATH, MmcService, error, ok, redirect

from .conftest import wait_until

USER = "fleet user 7"
SIG = "s1g/n+ture=="
ENCODED = ("fleet+user+7", "s1g%2Fn%2Bture%3D%3D")
STILL = " -- MMC inference will still be attempted per-request"
USAGE_TEXT = "Use /api/anpr/mmc endpoints for MMC enrichment, /api/anpr for local-only detection."
CLOUD_KEYS = ["available", "backend", "usage", "quota_exhausted", "mmc_calls_today", "mmc_daily_limit",
              "mmc_remaining"]
LOCAL_KEYS = ["available", "backend", "usage", "local_server_url", "local_model"]


@pytest.fixture
def cloud(default_state):
    """The stand-in of the cloud service, with the server's usage address and
    account pointing at it; counters at 40 of 100."""
    with MmcService() as svc:
        s = default_state
        s.mmc_backend = "cloud"
        s.mmc_usage_url = svc.base + USAGE_PATH
        s.mmc_user_id, s.mmc_signature = USER, SIG
        s.mmc_calls_today, s.mmc_daily_limit = 40, 100
        yield svc


def no_credentials(*texts):
    secrets = (USER, SIG) + ENCODED
    return not any(secret in text for text in texts for secret in secrets)


def test_status_refreshes_the_counters(client, cloud):
    cloud.usage = [ok({"mmc_daily_limit": 1000, "mmc_calls_today": 3, "mmc_remaining": 997, "plan": "x"})]
    r = client.get("/api/mmc/status")
    assert r.status_code == 200
    assert list(r.json()) == CLOUD_KEYS
    assert r.json() == {"available": False, "backend": "cloud", "usage": USAGE_TEXT, "quota_exhausted": False,
                        "mmc_calls_today": 3, "mmc_daily_limit": 1000, "mmc_remaining": 997}
    (req,) = cloud.requests
    assert (req.method, req.path, req.body) == ("GET", USAGE_PATH, b"")
    assert req.raw_query == f"user_id={ENCODED[0]}&signature={ENCODED[1]}"
    health = client.get("/api/health").json()
    assert (health["mmc_calls_today"], health["mmc_daily_limit"], health["mmc_remaining"]) == (3, 1000, 997)


def test_usage_query_result(served, cloud):
    cloud.usage = [ok({"mmc_calls_today": 5, "mmc_remaining": 9})]
    result = app_mod._query_mmc_usage()
    assert list(result) == ["mmc_daily_limit", "mmc_calls_today", "mmc_remaining"]
    assert result == {"mmc_daily_limit": 0, "mmc_calls_today": 5, "mmc_remaining": 9}
    assert (app_mod.state.mmc_calls_today, app_mod.state.mmc_daily_limit) == (5, 0)


def test_remaining_is_never_negative_and_the_quota_message(client, cloud, default_state):
    cloud.usage = [ok({"mmc_daily_limit": 100, "mmc_calls_today": 120})]
    default_state.mmc_quota_exhausted = True
    body = client.get("/api/mmc/status").json()
    assert list(body) == CLOUD_KEYS + ["message"]
    assert body["mmc_remaining"] == 0 and body["quota_exhausted"] is True
    assert body["message"] == "MMC daily quota exhausted. Quota resets daily."


@pytest.mark.parametrize("answer, level, message", [
    (error(401, "bad signature for fleet user 7"), "error", "rejected"),
    (error(403), "error", "denied"),
    (error(500, body=b"oops"), "warning", "MMC usage query failed: HTTP 500" + STILL),
    (redirect("http://127.0.0.1:9/elsewhere"), "warning", "MMC usage query failed: HTTP 302" + STILL),
    ({"status": 200, "body": b"<html>quota</html>"}, "warning", "MMC usage query failed: Expecting value"),
    ({"status": 200, "body": b"\xff\xfe"}, "warning", "MMC usage query failed: 'utf-8' codec can't decode"),
    (ok([1, 2]), "warning", "MMC usage query failed: the answer is not a JSON object" + STILL),
    (ok({"mmc_calls_today": "7"}), "warning",
     "MMC usage query failed: 'mmc_calls_today' of the answer is not a whole number" + STILL),
    ({"close": True}, "warning", "MMC usage query failed: "),
    ({"stall": 4.5}, "warning", "timed out"),  # no answer within 3 s
])
def test_failed_queries_keep_the_last_counters(client, cloud, log_since, answer, level, message):
    cloud.usage = [answer]
    body = client.get("/api/mmc/status").json()
    assert (body["mmc_calls_today"], body["mmc_daily_limit"], body["mmc_remaining"]) == (40, 100, 60)
    logged = log_since()
    assert len(logged) == 1 and logged[0][0] == level
    assert message in logged[0][1] and logged[0][1].startswith("MMC usage query")
    assert logged[0][1].endswith(STILL) or level == "error"
    assert len(cloud.requests) == 1  # a redirect is not followed
    assert no_credentials(logged[0][1], str(body))


@pytest.mark.parametrize("missing", ["mmc_usage_url", "mmc_user_id", "mmc_signature"])
def test_nothing_to_ask_makes_no_request(client, cloud, log_since, missing):
    setattr(app_mod.state, missing, "")
    body = client.get("/api/mmc/status").json()
    assert cloud.requests == [] and log_since() == []
    assert body["mmc_remaining"] == 60 and app_mod._query_mmc_usage() == {}


def test_status_of_a_fresh_server(client):
    """Vehicle attributes disabled at start: no client, the initial backend."""
    body = client.get("/api/mmc/status").json()
    assert body == {"available": False, "backend": "cloud", "usage": USAGE_TEXT, "quota_exhausted": False,
                    "mmc_calls_today": 0, "mmc_daily_limit": 0, "mmc_remaining": 0}


class Engine:
    server_url = "http://127.0.0.1:8081"


@pytest.mark.parametrize("client_obj, url", [(None, ""), (Engine(), "http://127.0.0.1:8081"), (object(), "")])
def test_local_status_asks_no_cloud(client, cloud, default_state, client_obj, url):
    default_state.mmc_backend = "local"
    default_state.mmc = client_obj
    body = client.get("/api/mmc/status").json()
    assert list(body) == LOCAL_KEYS
    assert body == {"available": client_obj is not None, "backend": "local", "usage": USAGE_TEXT,
                    "local_server_url": url, "local_model": "qwen3-vl-2b"}
    assert cloud.requests == []


def test_status_answers_while_the_query_waits(client, cloud):
    """The usage query does not hold up the event loop."""
    cloud.usage = [{"stall": 2, **ok({"mmc_calls_today": 1, "mmc_daily_limit": 2})}]
    out = {}
    t = threading.Thread(target=lambda: out.update(r=client.get("/api/mmc/status")), daemon=True)
    t.start()
    assert wait_until(lambda: cloud.in_flight == 1)
    assert client.get("/api/health").status_code == 200 and t.is_alive()
    t.join(30)
    assert out["r"].json()["mmc_calls_today"] == 1


# ------------------------------------------------------------------ backend switch

@pytest.fixture
def config_file(tmp_path, monkeypatch, default_state):
    """The file the server was started with; the engine of a switch closed afterwards."""
    path = tmp_path / "srv" / "server_config.yaml"
    path.parent.mkdir()
    on_disk = {"server": {"host": "0.0.0.0", "port": 8123},
               "models": {"region": "eu"},
               "mmc": {"enabled": False, "backend": "cloud", "api_secret": "from-the-file"}}
    path.write_text(yaml.safe_dump(on_disk, sort_keys=False))
    monkeypatch.setattr(app_mod, "_config_path", path)
    yield path
    app_mod._release_mmc()


@pytest.fixture
def standin():
    with LlamaStandin() as s:
        yield s


def test_switch_to_the_on_device_engine(client, config_file, standin, monkeypatch, log_since):
    # values that came from the environment are not written
    monkeypatch.setenv("ANPR_MMC_SECRET", "env-secret-4711")
    os.chmod(config_file, 0o644)
    mmc = app_mod.state.config["mmc"]
    mmc["api_secret"] = "env-secret-4711"
    mmc["local"]["server_url"] = standin.url + "/"
    r = client.put("/api/mmc/backend", json={"backend": "LOCAL"})
    assert r.status_code == 200
    assert r.json() == {"success": True, "backend": "local", "available": True, "saved": True}
    assert app_mod.state.mmc.server_url == standin.url
    status = client.get("/api/mmc/status").json()
    assert list(status) == LOCAL_KEYS and status["local_server_url"] == standin.url
    assert ("success", "MMC local (on-device VLM) enrichment enabled") in log_since()

    saved = yaml.safe_load(config_file.read_text())
    assert saved["server"] == {"host": "0.0.0.0", "port": 8123} and saved["models"] == {"region": "eu"}
    assert saved["mmc"]["backend"] == "local" and saved["mmc"]["enabled"] is True
    assert saved["mmc"]["api_secret"] == "from-the-file"
    assert "local" not in saved["mmc"]  # only what the switch changed is written
    assert "env-secret-4711" not in config_file.read_text()
    assert stat.S_IMODE(os.stat(config_file).st_mode) == 0o640  # nothing for others


@pytest.mark.parametrize("edit", [
    lambda text: text.replace("from-the-file", "typed-since"),
    lambda text: text + "custom:\n  mine: 1\n",
    lambda text: text.replace("port: 8123", "port: 8124"),
], ids=["secret", "new-section", "other-section"])
def test_a_switch_keeps_what_was_edited_in_the_file_since_the_start(client, config_file, edit):
    """The server's tree was loaded at its start; the file may have changed since
    (by hand, or by `ov-anpr mmc-backend` just before its live switch)."""
    config_file.write_text(edit(config_file.read_text()))
    expected = yaml.safe_load(config_file.read_text())
    expected["mmc"].update(backend="cloud", enabled=True)
    assert client.put("/api/mmc/backend", json={"backend": "cloud"}).json()["saved"] is True
    assert yaml.safe_load(config_file.read_text()) == expected


def test_an_engine_that_cannot_start(client, config_file, log_since):
    app_mod.state.config["mmc"]["local"]["server_url"] = "ftp://example.invalid"
    r = client.put("/api/mmc/backend", json={"backend": "local"})
    body = r.json()
    # the answer says why, as the log does
    assert list(body) == ["success", "backend", "available", "error", "saved"]
    assert body["error"].startswith("server_url must be")
    assert {k: body[k] for k in ("success", "backend", "available", "saved")} == {
        "success": False, "backend": "local", "available": False, "saved": True}
    assert ("error", "Local MMC init failed: " + body["error"]) in log_since()
    saved = yaml.safe_load(config_file.read_text())["mmc"]
    assert (saved["backend"], saved["enabled"]) == ("local", True)


def test_switch_to_the_cloud_then_its_usage(client, config_file, cloud, monkeypatch):
    monkeypatch.setenv("ORVANE_MMC_ENDPOINT", cloud.endpoint)
    app_mod.state.mmc_usage_url = ""
    r = client.put("/api/mmc/backend", json={"backend": "Cloud"})
    assert r.json() == {"success": True, "backend": "cloud", "available": True, "saved": True}
    assert app_mod.state.mmc_usage_url == cloud.base + USAGE_PATH
    cloud.usage = [ok({"mmc_daily_limit": 50, "mmc_calls_today": 8})]
    body = client.get("/api/mmc/status").json()
    assert body["available"] is True and (body["mmc_calls_today"], body["mmc_remaining"]) == (8, 42)


@pytest.mark.parametrize("body", [{}, {"backend": ""}, {"backend": "local "}, {"backend": "gpu"},
                                  {"backend": None}, ["local"], b"backend=local"])
def test_switch_refusals(client, config_file, body):
    before = config_file.read_text()
    mmc = dict(app_mod.state.config["mmc"])
    kwargs = {"content": body, "headers": {"Content-Type": "application/json"}} \
        if isinstance(body, bytes) else {"json": body}
    r = client.put("/api/mmc/backend", **kwargs)
    assert r.status_code == 400
    detail = r.json()["detail"]
    assert detail in ("backend must be 'cloud' or 'local'", "Request body must be a JSON object")
    assert app_mod.state.config["mmc"] == mmc and config_file.read_text() == before


@pytest.mark.parametrize("spoil, reason", [
    (lambda p: p.write_text("server: [1, 2\nmmc: {api_secret: from-the-file}\n"), "is not valid YAML; not changed"),
    (lambda p: p.write_text("- just\n- a list\n"), "does not hold a YAML mapping; not changed"),
])
def test_a_failed_save_is_reported(client, config_file, log_since, spoil, reason):
    spoil(config_file)
    before = config_file.read_text()
    r = client.put("/api/mmc/backend", json={"backend": "cloud"})
    body = r.json()
    assert r.status_code == 200 and body["backend"] == "cloud" and body["saved"] is False
    assert body["save_error"] == f"{config_file} {reason}"
    assert config_file.read_text() == before
    assert ("warning", "MMC backend not saved to the configuration file: " + body["save_error"]) in log_since()


def test_a_save_into_a_missing_folder_that_cannot_be_made(client, config_file, monkeypatch, tmp_path):
    blocker = tmp_path / "a-file"
    blocker.write_text("")
    monkeypatch.setattr(app_mod, "_config_path", blocker / "server_config.yaml")
    body = client.put("/api/mmc/backend", json={"backend": "cloud"}).json()
    assert body["saved"] is False and "Not a directory" in body["save_error"]


def test_default_file_when_started_without_one(client, config_file, monkeypatch):
    monkeypatch.setattr(app_mod, "_config_path", None)
    assert client.put("/api/mmc/backend", json={"backend": "cloud"}).json()["saved"] is True
    written = yaml.safe_load((app_mod.get_config_dir() / "server_config.yaml").read_text())
    assert list(written) == ["mmc"] and written["mmc"]["backend"] == "cloud"


def test_the_server_answers_during_a_switch(client, config_file, monkeypatch):
    release, entered = threading.Event(), threading.Event()
    real = app_mod._init_mmc

    def slow_init(config):
        entered.set()
        assert release.wait(60)
        real(config)

    monkeypatch.setattr(app_mod, "_init_mmc", slow_init)
    out = {}
    t = threading.Thread(target=lambda: out.update(r=client.put("/api/mmc/backend", json={"backend": "cloud"})),
                         daemon=True)
    t.start()
    try:
        assert entered.wait(30)
        assert client.get("/api/health").status_code == 200
        assert client.get("/api/mmc/status").status_code == 200
    finally:
        release.set()
        t.join(30)
    assert out["r"].json()["saved"] is True

"""The region routes: the lists, the region in force, and switching the
server's default region."""
import builtins
import sys

import pytest

from orvane_anpr import orvane_anpr_server_app as app_mod
from orvane_anpr.orvane_anpr_r_v16 import REGION_MAPPING

from .conftest import sample

GROUPS = ["univ", "euplus", "eu", "exussr", "asia", "africa", "oceania", "na", "korea", "china", "japan"]


def test_regions_report(client):
    r = client.get("/api/regions")
    assert r.status_code == 200
    body = r.json()
    assert list(body) == ["internal_groups", "model_regions", "country_codes"]
    assert body["internal_groups"] == GROUPS
    assert body["model_regions"] == app_mod.state.ocr.available_regions
    assert body["model_regions"][-1] == "univ" and "korea" in body["model_regions"]
    assert body["country_codes"] == REGION_MAPPING
    assert list(body["country_codes"]) == list(REGION_MAPPING)  # in the table's order


def test_regions_without_a_reader(client, no_models):
    body = client.get("/api/regions").json()
    assert body["internal_groups"] == GROUPS and body["model_regions"] == []
    assert body["country_codes"] == REGION_MAPPING


def test_regions_without_the_v16_module(client, monkeypatch):
    real_import = builtins.__import__

    def no_v16(name, *args, **kwargs):
        if name == "orvane_anpr.orvane_anpr_r_v16":
            raise ImportError("not built")
        return real_import(name, *args, **kwargs)

    monkeypatch.delitem(sys.modules, "orvane_anpr.orvane_anpr_r_v16")
    monkeypatch.setattr(builtins, "__import__", no_v16)
    body = client.get("/api/regions").json()
    assert body["country_codes"] == {} and body["internal_groups"] == GROUPS and body["model_regions"]


class BareReader:
    """A reader without regions of its own (available_regions fails)."""
    current_region = ""

    @property
    def available_regions(self):
        raise AttributeError("national_mappings")


def test_region_views_of_a_bare_reader(client, monkeypatch):
    monkeypatch.setattr(app_mod.state, "ocr", BareReader())
    assert client.get("/api/regions").json()["model_regions"] == []
    assert client.get("/api/region").json() == {"default_region": "univ", "active_region": "univ"}


def test_region_view(client, no_models):
    assert client.get("/api/region").json() == {"default_region": "univ", "active_region": "univ"}


def test_a_recognition_with_a_region_moves_no_region(client):
    r = client.post("/api/anpr", files={"image": ("k.jpg", sample("korea_768p.jpg"))}, data={"region": "KR"})
    assert r.status_code == 200 and r.json()["success"] is True
    assert client.get("/api/region").json() == {"default_region": "univ", "active_region": "univ"}
    assert client.get("/api/health").json()["region"] == "univ"


# ------------------------------------------------------------------ switching

def test_switch_to_a_canonical_code_and_again(client, default_state, log_since):
    r = client.put("/api/region", json={"region": "  KR "})
    assert r.status_code == 200
    assert list(r.json()) == ["success", "previous_region", "current_region"]
    assert r.json() == {"success": True, "previous_region": "univ", "current_region": "korea"}
    assert app_mod.state.default_region == "korea" and app_mod.state.ocr.current_region == "korea"
    assert client.get("/api/region").json() == {"default_region": "korea", "active_region": "korea"}
    assert client.get("/api/health").json()["region"] == "korea"
    second = client.put("/api/region", json={"region": "japan"}).json()
    assert second["previous_region"] == "korea" and second["current_region"] == "japan"
    assert [e for e in log_since() if e[1].startswith("Default region")] == [
        ("success", "Default region changed: univ -> korea"),
        ("success", "Default region changed: korea -> japan")]


def test_a_region_the_model_lacks_is_refused(client, default_state, log_since):
    """The reader would fall back to "univ"; the route refuses instead and
    keeps the region in force."""
    client.put("/api/region", json={"region": "korea"})
    r = client.put("/api/region", json={"region": "atlantis"})
    assert r.status_code == 400
    detail = r.json()["detail"]
    assert detail.startswith("Failed to set region 'atlantis': Region 'atlantis' (resolved: 'atlantis') "
                             "not available in this model. Available: ['africa', ")
    assert app_mod.state.default_region == "korea" and app_mod.state.ocr.current_region == "korea"
    assert not any(m.startswith("Default region changed: korea") for _, m in log_since())


@pytest.mark.parametrize("body, status, detail", [
    ({}, 400, "Missing 'region' field"),
    ({"region": ""}, 400, "Missing 'region' field"),
    ({"region": None}, 400, "Missing 'region' field"),
    ({"zone": "kr"}, 400, "Missing 'region' field"),
    ([1, 2], 400, "Request body must be a JSON object"),
    (b"region=kr", 400, "Request body must be a JSON object"),
])
def test_switch_refusals(client, default_state, body, status, detail):
    kwargs = {"content": body, "headers": {"Content-Type": "application/json"}} \
        if isinstance(body, bytes) else {"json": body}
    r = client.put("/api/region", **kwargs)
    assert (r.status_code, r.json()) == (status, {"detail": detail})
    assert app_mod.state.default_region == "univ"


def test_switch_without_a_reader(client, no_models, log_since):
    r = client.put("/api/region", json={"region": "korea"})
    assert r.status_code == 503 and "not loaded" in r.json()["detail"]
    assert log_since() == []


class LockCheckingReader:
    """Records whether the region lock was held while it was switched."""

    def __init__(self):
        self.current_region = "univ"
        self.held = []

    def set_region(self, region):
        self.held.append(app_mod._ocr_cache_lock.locked())
        if region == "mars":
            raise ValueError("Invalid region: mars. Valid: ['univ']")
        self.current_region = region.lower()


def test_switch_holds_the_region_lock(client, default_state, monkeypatch):
    reader = LockCheckingReader()
    monkeypatch.setattr(app_mod.state, "ocr", reader)
    assert client.put("/api/region", json={"region": "EU"}).json()["current_region"] == "eu"
    r = client.put("/api/region", json={"region": "mars"})
    assert r.json() == {"detail": "Failed to set region 'mars': Invalid region: mars. Valid: ['univ']"}
    assert reader.held == [True, True] and not app_mod._ocr_cache_lock.locked()

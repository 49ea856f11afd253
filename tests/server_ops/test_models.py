"""PUT /api/models: switching to other real models and back, refusals before
any load, failed loads that keep the models in service, and the reload off
the event loop and one at a time with the health monitor's."""
import threading

import pytest

import orvane_anpr
from orvane_anpr import orvane_anpr_server_app as app_mod

from .conftest import Recognitions, sample, wait_until

FAILED = "Model reload failed -- reverted to previous models"


def names():
    models = app_mod.state.config["models"]
    return models["detector_model"], models["ocr_model"]


class GatedFactory:
    """Wraps a factory of the package root: every call waits for `release`
    and counts how many calls run at once."""

    def __init__(self, monkeypatch, name):
        self.real = getattr(orvane_anpr, name)
        self.release = threading.Event()
        self.entered = threading.Event()
        self.calls, self.running, self.most = [], 0, 0
        self._lock = threading.Lock()
        monkeypatch.setattr(orvane_anpr, name, self)

    def __call__(self, model, *args, **kwargs):
        with self._lock:
            self.calls.append(model)
            self.running += 1
            self.most = max(self.most, self.running)
        self.entered.set()
        try:
            assert self.release.wait(60)
            return self.real(model, *args, **kwargs)
        finally:
            with self._lock:
                self.running -= 1


def put_in_thread(client, body):
    out = {}
    t = threading.Thread(target=lambda: out.update(r=client.put("/api/models", json=body)), daemon=True)
    t.start()
    return t, out


def test_switch_to_other_models_and_back_under_load(served, client, log_since):
    detector, reader = app_mod.state.detector, app_mod.state.ocr
    with Recognitions(served.url, sample("car_1080p.jpg")) as load:
        assert wait_until(lambda: load.count() >= 2, timeout=60)
        r = client.put("/api/models", json={"detector_model": "320p_fp32", "ocr_model": "int8"})
        assert r.status_code == 200
        assert list(r.json()) == ["success", "detector_model", "ocr_model"]
        assert r.json() == {"success": True, "detector_model": "320p_fp32", "ocr_model": "int8"}
        assert app_mod.state.detector is not detector and app_mod.state.ocr is not reader
        assert names() == ("320p_fp32", "int8")
        seen = load.count()
        assert wait_until(lambda: load.count() > seen + 1, timeout=60)
        back = client.put("/api/models", json={"detector_model": "640p_fp32", "ocr_model": "fp32"})
        assert back.json() == {"success": True, "detector_model": "640p_fp32", "ocr_model": "fp32"}
        seen = load.count()
        assert wait_until(lambda: load.count() > seen + 1, timeout=60)
    assert load.failures() == []
    logged = [m for _, m in log_since()]
    assert "Reloading models: det=320p_fp32, ocr=int8..." in logged
    assert "Reloading models: det=640p_fp32, ocr=fp32..." in logged
    assert logged.count("Models loaded successfully!") == 2


def test_one_name_keeps_the_other(client):
    r = client.put("/api/models", json={"ocr_model": "v16_int8"})
    assert r.json() == {"success": True, "detector_model": "640p_fp32", "ocr_model": "v16_int8"}


@pytest.mark.parametrize("body, detail", [
    ({}, "Provide 'detector_model' and/or 'ocr_model'"),
    ({"detector_model": "", "ocr_model": None}, "Provide 'detector_model' and/or 'ocr_model'"),
    ({"detector_model": "999p_fp32"}, "Unknown detector model '999p_fp32' for v16 (known: 320p_fp32, 640p_fp32)"),
    ({"detector_model": "640p_fp32", "ocr_model": "large_fp32"},
     "Unknown OCR model 'large_fp32' for v16 (known: fp32, int8)"),
    ({"detector_model": "v14_640p_fp32"}, "Unknown detector model 'v14_640p_fp32' for v16 (known: 320p_fp32, 640p_fp32)"),
    ({"ocr_model": 5}, "'ocr_model' must be a text"),
    (["640p_fp32"], "Request body must be a JSON object"),
    (b"not json", "Request body must be a JSON object"),
])
def test_refused_before_anything_loads(client, monkeypatch, log_since, body, detail):
    calls = []
    monkeypatch.setattr(app_mod, "init_models", lambda config: calls.append(config))
    detector = app_mod.state.detector
    kwargs = {"content": body, "headers": {"Content-Type": "application/json"}} \
        if isinstance(body, bytes) else {"json": body}
    r = client.put("/api/models", **kwargs)
    assert (r.status_code, r.json()) == (400, {"detail": detail})
    assert calls == [] and log_since() == [] and names() == ("640p_fp32", "fp32")
    assert app_mod.state.detector is detector


def test_names_of_the_configured_generation(client, monkeypatch):
    """A v15 reader configured: its names are the ones checked."""
    monkeypatch.setattr(app_mod, "init_models", lambda config: True)
    app_mod.state.config["models"]["ocr_version"] = "v15"
    assert client.put("/api/models", json={"ocr_model": "fp32"}).json()["detail"].startswith(
        "Unknown OCR model 'fp32' for v15 (known: pico_fp32, pico_int8, ")
    assert client.put("/api/models", json={"ocr_model": "pico_int8"}).status_code == 200


@pytest.mark.parametrize("ocr_version, ocr_names", [
    ("v16", ["fp32", "int8"]),
    ("v15", None),  # the v15 generation's own list
])
def test_known_names_are_offered(client, monkeypatch, ocr_version, ocr_names):
    monkeypatch.setitem(app_mod.state.config["models"], "ocr_version", ocr_version)
    r = client.get("/api/models", params={"pretty": "false"})
    assert r.status_code == 200
    answer = r.json()
    assert list(answer) == ["detector_version", "detector_model", "detector_models",
                            "ocr_version", "ocr_model", "ocr_models"]
    assert answer["detector_models"] == ["320p_fp32", "640p_fp32"]
    assert (answer["detector_version"], answer["detector_model"]) == ("v16", "640p_fp32")
    assert (answer["ocr_version"], answer["ocr_model"]) == (ocr_version, "fp32")
    if ocr_names is None:
        from orvane_anpr import orvane_anpr_r_v15
        ocr_names = list(orvane_anpr_r_v15._MODEL_NAMES)
        assert "pico_int8" in ocr_names
    assert answer["ocr_models"] == ocr_names


def test_a_failed_load_keeps_the_models_in_service(served, client, monkeypatch, log_since):
    def broken(*args, **kwargs):
        raise RuntimeError("Model load failed (dv16)")

    detector, reader = app_mod.state.detector, app_mod.state.ocr
    with Recognitions(served.url, sample("car_1080p.jpg")) as load:
        assert wait_until(lambda: load.count() >= 2, timeout=60)
        monkeypatch.setattr(orvane_anpr, "ov_anpr_detector_v16", broken)
        r = client.put("/api/models", json={"detector_model": "320p_fp32", "ocr_model": "int8"})
        assert (r.status_code, r.json()) == (500, {"detail": FAILED})
        assert app_mod.state.detector is detector and app_mod.state.ocr is reader
        assert names() == ("640p_fp32", "fp32")
        seen = load.count()
        assert wait_until(lambda: load.count() > seen + 1, timeout=60)
    assert load.failures() == []
    logged = log_since()
    assert ("info", "Reloading models: det=320p_fp32, ocr=int8...") in logged
    assert ("error", "Failed to load models: Model load failed (dv16)") in logged
    assert sum(m.startswith("Loading detector") for _, m in logged) == 1  # no second load needed
    assert client.get("/api/health").json()["models_loaded"] is True


def test_a_failed_load_without_models_before_loads_the_previous_names(client, monkeypatch, no_models):
    loads = []

    def fake_init(config):
        loads.append(names())
        return False

    monkeypatch.setattr(app_mod, "init_models", fake_init)
    r = client.put("/api/models", json={"detector_model": "320p_fp32"})
    assert (r.status_code, r.json()) == (500, {"detail": FAILED})
    assert loads == [("320p_fp32", "fp32"), ("640p_fp32", "fp32")]


def test_an_error_of_the_load_itself(client, monkeypatch):
    def boom(config):
        raise OSError("disk gone")

    monkeypatch.setattr(app_mod, "init_models", boom)
    r = client.put("/api/models", json={"ocr_model": "int8"})
    assert (r.status_code, r.json()) == (500, {"detail": "Model reload error: disk gone"})
    assert names() == ("640p_fp32", "fp32")


def test_the_server_answers_while_models_load(client, monkeypatch):
    """The reload runs off the event loop, and the old models serve until
    the new ones are built."""
    gate = GatedFactory(monkeypatch, "ov_anpr_detector_v16")
    detector = app_mod.state.detector
    t, out = put_in_thread(client, {"detector_model": "320p_fp32"})
    try:
        assert gate.entered.wait(60)
        health = client.get("/api/health")
        assert health.status_code == 200 and health.json()["models_loaded"] is True
        r = client.post("/api/anpr", files={"image": ("car.jpg", sample("car_1080p.jpg"))})
        assert r.json()["success"] is True and app_mod.state.detector is detector
        assert client.get("/api/threads").status_code == 200
    finally:
        gate.release.set()
        t.join(120)
    assert out["r"].json()["detector_model"] == "320p_fp32" and app_mod.state.detector is not detector


def test_one_load_at_a_time_with_the_health_monitor(client, monkeypatch):
    gate = GatedFactory(monkeypatch, "ov_anpr_detector_v16")
    monitor = app_mod.HealthMonitor(app_mod.state.config, 30, 1)
    t, out = put_in_thread(client, {"detector_model": "320p_fp32"})
    reload = threading.Thread(target=monitor._reload_models, daemon=True)
    try:
        assert gate.entered.wait(60)
        reload.start()
        # the monitor's reload waits for the switch's load to end
        assert not wait_until(lambda: len(gate.calls) > 1, timeout=0.5)
    finally:
        gate.release.set()
        t.join(120)
        reload.join(120)
    assert out["r"].status_code == 200 and gate.most == 1
    assert gate.calls == ["320p_fp32", "320p_fp32"]  # the monitor loaded the switched names

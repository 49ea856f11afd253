"""init_models, the vehicle-attribute client choice and its release."""
import threading

import pytest

import orvane_anpr

from .helpers import Built, default_config
from tests.support.ort_sessions import session_options  # noqa: F401 (fixture)


def _models(**over):
    models = {"detector_version": "v16", "detector_model": "640p_fp32", "ocr_version": "v16",
              "ocr_model": "fp32", "region": "univ", "backend": "cpu", "confidence": 0.25}
    models.update(over)
    return {k: v for k, v in models.items() if v is not None}


def _config(models=None, mmc=None):
    return {"models": models or _models(), "mmc": mmc or {"enabled": False}}


@pytest.mark.parametrize("det,ocr,det_factory,ocr_factory", [
    ("v16", "v16", "ov_anpr_detector_v16", "ov_anpr_ocr_v16"),
    ("v14", "v15", "ov_anpr_detector_v14", "ov_anpr_ocr_v15"),
    ("V16", "v14", "ov_anpr_detector_v14", "ov_anpr_ocr_v14"),
    ("", "V16", "ov_anpr_detector_v14", "ov_anpr_ocr_v14"),
])
def test_versions_choose_the_factories(server, factories, logs, det, ocr, det_factory, ocr_factory):
    config = _config(_models(detector_version=det, ocr_version=ocr, region="korea", confidence=0.4))
    assert server.init_models(config) is True
    assert factories.calls == [
        (det_factory, ("640p_fp32",), {"backend": "cpu", "conf_thres": 0.4, "iou_thres": 0.5}),
        (ocr_factory, ("fp32", "korea"), {"backend": "cpu"}),
    ]
    s = server.state
    assert s.detector.factory == det_factory and s.ocr.factory == ocr_factory
    assert s.default_region == "korea" and s.ocr_cache == {"korea": s.ocr}
    assert logs() == [
        ("info", f"Loading detector {det} (640p_fp32, backend=cpu)..."),
        ("info", f"Loading OCR {ocr} (fp32, region=korea, backend=cpu)..."),
        ("success", "Models loaded successfully!"),
        ("info", "MMC disabled by config"),
    ]


@pytest.mark.parametrize("server_section,workers", [
    ({"threads": 1}, 1), ({"threads": 4}, 4), ({"threads": 10**6}, 10**6), (None, 4)])
@pytest.mark.parametrize("fails", [False, True])
def test_models_are_built_for_the_worker_pool(server, monkeypatch, session_options, server_section, workers,
                                              fails):
    """Both sessions are made while the choice gives each worker its share of
    the processors (at least one thread, spinning only while a run lasts); the
    choice ends with the load, also a failed one."""
    import os

    from tests.support.ort_sessions import assert_default_threads, config_entry, spinning_entry

    made = session_options
    monkeypatch.delenv("ORVANE_ANPR_MODEL_URL", raising=False)
    monkeypatch.setenv("ORVANE_ANPR_SKIP_UPDATE", "1")
    config = _config(_models(ocr_model="no_such_model" if fails else "fp32"))
    if server_section is not None:
        config["server"] = server_section
    assert server.init_models(config) is not fails
    share = max(1, len(os.sched_getaffinity(0)) // workers)
    assert len(made) == (1 if fails else 2)
    for options in made:
        assert options.intra_op_num_threads == share
        assert config_entry(options, "session.force_spinning_stop") == "1"
        assert spinning_entry(options) is None
    orvane_anpr.ov_anpr_detector_v16("640p_fp32", "cpu")
    assert_default_threads(made[-1])


def test_backend_defaults_to_cpu(server, factories, logs):
    assert server.init_models(_config(_models(backend=None)))
    assert all(c[2]["backend"] == "cpu" for c in factories.calls)
    assert logs()[0][1].endswith("backend=cpu)...")


def test_two_loads_keep_two_cache_entries(server, factories):
    server.init_models(_config(_models(region="univ")))
    server.init_models(_config(_models(region="korea")))
    assert sorted(server.state.ocr_cache) == ["korea", "univ"]
    assert server.state.default_region == "korea"


@pytest.mark.parametrize("failing", ["ov_anpr_detector_v16", "ov_anpr_ocr_v16"])
def test_a_failed_load_changes_nothing(server, factories, logs, failing):
    old_det, old_ocr, client = object(), object(), object()
    s = server.state
    s.detector, s.ocr, s.mmc = old_det, old_ocr, client
    factories.fail.add(failing)
    assert server.init_models(_config()) is False
    assert logs()[-1] == ("error", "Failed to load models: Invalid model: " +
                          ("640p_fp32" if "detector" in failing else "fp32"))
    # neither model of a half-finished load is installed
    assert s.detector is old_det and s.ocr is old_ocr and s.mmc is client
    assert s.default_region == "univ" and s.ocr_cache == {}


def test_missing_confidence_fails_inside(server, factories, logs):
    assert server.init_models(_config(_models(confidence=None))) is False
    assert [m for _, m in logs()][-1] == "Failed to load models: 'confidence'"
    assert factories.calls == []


@pytest.mark.parametrize("config,logged", [
    ({}, 0),
    ({"models": _models(detector_model=None)}, 0),
    ({"models": _models(region=None)}, 1),
])
def test_missing_keys_raise_to_the_caller(server, factories, logs, config, logged):
    with pytest.raises(KeyError):
        server.init_models(config)
    assert len(logs()) == logged and factories.calls == []


def test_loads_are_serialised_and_pairs_stay_whole(server, factories):
    factories.gate = threading.Event()
    configs = [_config(_models(region=f"r{i}")) for i in range(3)]
    threads = [threading.Thread(target=server.init_models, args=(c,)) for c in configs]
    for t in threads:
        t.start()
    try:
        _wait_for(lambda: factories.building == 1)
        threading.Event().wait(0.2)  # room for the other loads to (wrongly) start building
    finally:
        factories.gate.set()
        for t in threads:
            t.join(30)
    assert factories.max_building == 1
    names = [m.factory for m in factories.built]
    assert names == ["ov_anpr_detector_v16", "ov_anpr_ocr_v16"] * 3
    s = server.state
    pairs = [tuple(factories.built[i:i + 2]) for i in range(0, 6, 2)]
    assert (s.detector, s.ocr) in pairs
    assert s.ocr.current_region == s.default_region


def _wait_for(condition, seconds=10):
    for _ in range(int(seconds / 0.01)):
        if condition():
            return
        threading.Event().wait(0.01)
    raise AssertionError("condition not reached")


def test_requests_keep_the_old_pair_while_a_reload_builds(server, factories):
    old = (Built("old", (), {}), Built("old", ("x", "univ"), {}))
    server.state.detector, server.state.ocr = old
    factories.gate = threading.Event()
    loader = threading.Thread(target=server.init_models, args=(_config(),))
    loader.start()
    try:
        # while the new models are being built the old ones stay in place
        _wait_for(lambda: factories.building == 1)
        assert (server.state.detector, server.state.ocr) == old
    finally:
        factories.gate.set()
        loader.join(30)
    assert server.state.detector.factory == "ov_anpr_detector_v16"


# ------------------------------------------------------------ vehicle attributes

class FakeEngine:
    """Stands in for the on-device engine class; records construction and close."""

    events = []

    def __init__(self, **kwargs):
        self.kwargs = kwargs
        FakeEngine.events.append(("start", id(self)))
        if kwargs.get("model_path") == "boom":
            raise RuntimeError("engine failed for SIG-abcdef-123")

    def close(self):
        FakeEngine.events.append(("close", id(self)))


@pytest.fixture
def engine(monkeypatch):
    FakeEngine.events = []
    monkeypatch.setattr(orvane_anpr, "ov_anpr_mmc_local", FakeEngine, raising=False)
    return FakeEngine


@pytest.fixture
def endpoint(monkeypatch):
    def set_to(url):
        monkeypatch.setenv("ORVANE_MMC_ENDPOINT", url)
    set_to("https://mmc.example.test/v1/mmc/anpr")
    return set_to


def test_disabled_closes_and_builds_nothing(server, engine, logs):
    old = FakeEngine()
    server.state.mmc = old
    server.state.mmc_backend = "local"
    server._init_mmc({"mmc": {"enabled": 0, "backend": "cloud"}})
    assert server.state.mmc is None and server.state.mmc_backend == "local"
    assert engine.events == [("start", id(old)), ("close", id(old))]
    assert logs() == [("info", "MMC disabled by config")]


@pytest.mark.parametrize("local,expected", [
    (None, dict(model_path=None, mmproj_path=None, server_url=None, n_gpu_layers=99, ctx=4096,
                mmc_expand=12.0, target_long=1280, hf_endpoint=None, allow_download=True)),
    ({"model_path": "", "mmproj_path": "", "server_url": "", "hf_endpoint": "", "ctx": "2048",
      "allow_download": False},
     dict(model_path=None, mmproj_path=None, server_url=None, n_gpu_layers=99, ctx="2048",
          mmc_expand=12.0, target_long=1280, hf_endpoint=None, allow_download=False)),
    ({"model_path": "/m.gguf", "server_url": "http://127.0.0.1:9", "n_gpu_layers": 0},
     dict(model_path="/m.gguf", mmproj_path=None, server_url="http://127.0.0.1:9", n_gpu_layers=0,
          ctx=4096, mmc_expand=12.0, target_long=1280, hf_endpoint=None, allow_download=True)),
])
def test_local_engine_arguments(server, engine, logs, local, expected):
    server._init_mmc({"mmc": {"backend": "LoCaL", "local": local}})
    client = server.state.mmc
    assert isinstance(client, FakeEngine) and client.kwargs == expected
    assert list(client.kwargs) == list(expected)
    assert server.state.mmc_backend == "local"
    assert logs() == [("info", "Loading local MMC model (Qwen3-VL)... this may take a moment"),
                      ("success", "MMC local (on-device VLM) enrichment enabled")]


def test_engine_missing_from_the_package(server, monkeypatch, logs):
    monkeypatch.setattr(orvane_anpr, "ov_anpr_mmc_local", None, raising=False)
    server._init_mmc({"mmc": {"backend": "local"}})
    assert server.state.mmc is None and server.state.mmc_backend == "local"
    assert logs() == [("error", "Local MMC init failed: local MMC module unavailable "
                                "(run: ov-anpr mmc-setup)")]


def test_engine_failure_is_logged_without_secrets(server, engine, logs):
    server.state.mmc_signature = "SIG-abcdef-123"
    server._init_mmc({"mmc": {"backend": "local", "local": {"model_path": "boom"}}})
    assert server.state.mmc is None
    assert logs()[-1] == ("error", "Local MMC init failed: engine failed for ***")


def test_second_engine_starts_after_the_first_stopped(server, engine):
    config = {"mmc": {"backend": "local"}}
    server._init_mmc(config)
    first = server.state.mmc
    server._init_mmc(config)
    second = server.state.mmc
    assert engine.events == [("start", id(first)), ("close", id(first)), ("start", id(second))]


def test_concurrent_switches_leave_one_engine(server, engine):
    config = {"mmc": {"backend": "local"}}
    threads = [threading.Thread(target=server._init_mmc, args=(config,)) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    started = [i for e, i in engine.events if e == "start"]
    closed = [i for e, i in engine.events if e == "close"]
    assert len(started) == 4 and closed == started[:3]
    assert id(server.state.mmc) == started[3]
    # strictly alternating: an engine never starts while another runs
    assert [e for e, _ in engine.events] == ["start", "close"] * 3 + ["start"]


@pytest.mark.parametrize("url,usage", [
    ("https://mmc.example.test/v1/mmc/anpr", "https://mmc.example.test/v1/mmc/usage"),
    ("https://h.test/a/v1/b/v1/c", "https://h.test/a/v1/mmc/usage"),
    ("https://h.test/recognise", "https://h.test/recognise/v1/mmc/usage"),
])
def test_cloud_client_and_usage_address(server, endpoint, logs, url, usage):
    endpoint(url)
    server.state.mmc_user_id, server.state.mmc_signature = "user-4711", "SIG-abcdef-123"
    server._init_mmc({"mmc": {"backend": "Cloud ", "api_secret": "secret-xyz1"}})
    client = server.state.mmc
    assert type(client).__name__ == "ov_anpr_mmc"
    assert (client._user, client._sig, client._mmc_secret) == ("user-4711", "SIG-abcdef-123", "secret-xyz1")
    assert server.state.mmc_usage_url == usage and server.state.mmc_backend == "cloud "
    assert logs() == [("success", "MMC cloud enrichment enabled")]


@pytest.mark.parametrize("section", [None, {"backend": None}, {"backend": ""}])
def test_cloud_is_the_default(server, endpoint, section):
    server._init_mmc({} if section is None else {"mmc": section})
    assert type(server.state.mmc).__name__ == "ov_anpr_mmc"
    assert server.state.mmc_backend == "cloud" and server.state.mmc._mmc_secret == ""


def test_cloud_failure_is_a_warning_and_keeps_the_usage_address(server, monkeypatch, logs):
    monkeypatch.delenv("ORVANE_MMC_ENDPOINT", raising=False)
    server.state.mmc_usage_url = "https://old.test/v1/mmc/usage"
    server._init_mmc({"mmc": {}})
    assert server.state.mmc is None
    assert server.state.mmc_usage_url == "https://old.test/v1/mmc/usage"
    assert logs() == [("warning", "MMC client init failed: MMC endpoint unavailable")]


def test_malformed_section_raises_after_the_release(server, engine):
    server.state.mmc = FakeEngine()
    with pytest.raises(AttributeError):
        server._init_mmc({"mmc": None})
    assert server.state.mmc is None


def test_release_swallows_close_errors(server):
    class Bad:
        def close(self):
            raise OSError("gone")

    server.state.mmc = Bad()
    server._release_mmc()
    assert server.state.mmc is None
    server._release_mmc()
    assert server.state.mmc is None


def test_a_load_rebuilds_the_client_and_still_succeeds_when_it_fails(server, factories, logs,
                                                                    monkeypatch):
    monkeypatch.delenv("ORVANE_MMC_ENDPOINT", raising=False)
    config = default_config()
    assert server.init_models(config) is True
    assert [m for _, m in logs()][-2:] == ["Models loaded successfully!",
                                          "MMC client init failed: MMC endpoint unavailable"]

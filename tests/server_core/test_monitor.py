"""The health monitor: its record, its thread, and reloads after failed checks."""
import os
import threading
import time

import pytest

from .test_models import _config, _wait_for


def test_check_record(server):
    s = server.state
    s.detector, s.ocr = object(), object()
    s.request_count, s.error_count = 5, 2
    monitor = server.HealthMonitor({})
    record = monitor.check()
    assert list(record) == ["model_loaded", "consecutive_failures", "uptime", "requests_served",
                            "errors", "pid", "memory_mb", "healthy"]
    assert record["model_loaded"] is True and record["healthy"] is True
    assert (record["requests_served"], record["errors"], record["pid"]) == (5, 2, os.getpid())
    assert record["uptime"] == round(record["uptime"], 2) >= 0
    assert isinstance(record["memory_mb"], float) and record["memory_mb"] == round(record["memory_mb"], 1) > 0
    s.ocr = None
    assert monitor.check()["healthy"] is False and monitor.check()["model_loaded"] is False


def test_uptime_counts_from_the_state(server):
    server.state.start_time = time.time() - 10
    assert server.HealthMonitor({}).check()["uptime"] >= 10


@pytest.mark.parametrize("given,held", [(30, 30), (2.5, 2.5), (1, 1), (0, 1), (-5, 1), (0.2, 1)])
def test_interval_is_at_least_a_second(server, given, held):
    monitor = server.HealthMonitor({}, interval=given, max_failures=3)
    assert monitor.interval == held and monitor.max_failures == 3
    assert monitor.consecutive_failures == 0 and monitor._thread is None


def test_thread_starts_named_and_stops_at_once(server, logs):
    monitor = server.HealthMonitor({}, 30, 3)
    monitor.start()
    thread = monitor._thread
    assert thread.name == "health-monitor" and thread.daemon and thread in threading.enumerate()
    assert logs() == [("info", "Health monitor started (interval=30s, max_failures=3)")]
    monitor.stop()  # ends the pending wait
    thread.join(2)
    assert not thread.is_alive() and monitor._stop_event.is_set()


def test_stop_before_start_only_sets_the_event(server):
    monitor = server.HealthMonitor({})
    monitor.stop()
    assert monitor._stop_event.is_set() and monitor._thread is None


def test_reloads_after_the_failures_it_counts(server, factories, logs):
    """No models, max_failures 2, a first reload that fails on purpose."""
    s = server.state
    factories.fail.add("ov_anpr_ocr_v16")
    monitor = server.HealthMonitor(_config(), interval=1, max_failures=2)
    monitor.start()
    try:
        _wait_for(lambda: ("error", "Model reload failed -- will retry next interval") in logs(), 20)
        factories.fail.clear()
        _wait_for(lambda: ("success", "Model reload successful") in logs(), 20)
    finally:
        monitor.stop()
    assert not monitor._thread.is_alive()
    own = [m for _, m in logs() if not m.startswith(("Loading", "MMC", "Failed to load", "Models loaded"))]
    assert own == [
        "Health monitor started (interval=1s, max_failures=2)",
        "Health check failed (1/2): model=MISSING",
        "Health check failed (2/2): model=MISSING",
        "Max failures reached -- attempting model reload...",
        "Model reload failed -- will retry next interval",
        "Health check failed (3/2): model=MISSING",
        "Max failures reached -- attempting model reload...",
        "Model reload successful",
    ]
    assert monitor.consecutive_failures == 0
    assert s.detector is not None and s.ocr is not None


def test_recovery_by_another_road_is_logged_once(server, logs):
    monitor = server.HealthMonitor({}, 1, 5)
    monitor.consecutive_failures = 2
    server.state.detector, server.state.ocr = object(), object()
    monitor.start()
    try:
        _wait_for(lambda: ("success", "Health recovered") in logs(), 10)
    finally:
        monitor.stop()
    assert monitor.consecutive_failures == 0
    assert [m for _, m in logs()].count("Health recovered") == 1


def test_never_busy_loops(server, logs):
    """An interval of 0 still waits a second between checks."""
    monitor = server.HealthMonitor({"models": {}}, interval=0, max_failures=1000)
    monitor.start()
    threading.Event().wait(1.5)
    monitor.stop()
    checks = [m for _, m in logs() if m.startswith("Health check failed")]
    assert len(checks) <= 2


def test_reload_exception_is_logged_and_keeps_the_count(server, logs):
    monitor = server.HealthMonitor({}, 1, 1)  # no models section: init_models raises
    monitor.consecutive_failures = 4
    monitor._reload_models()
    assert logs()[-1] == ("error", "Model reload exception: 'models'")
    assert monitor.consecutive_failures == 4


def test_reload_builds_before_it_swaps(server, factories):
    old = (object(), object())
    server.state.detector, server.state.ocr = old
    factories.gate = threading.Event()
    monitor = server.HealthMonitor(_config(), 1, 1)
    t = threading.Thread(target=monitor._reload_models)
    t.start()
    try:
        _wait_for(lambda: factories.building == 1)
        assert (server.state.detector, server.state.ocr) == old
        assert monitor.check()["healthy"]
    finally:
        factories.gate.set()
        t.join(30)
    assert server.state.detector is factories.built[0]

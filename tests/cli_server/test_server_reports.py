"""server health, mmc and region against a scripted stand-in server: every
printed line for each shape of answer, and the failure lines."""
import pytest

from tests.support.scripted_http import closed_port, ok

# ------------------------------------------------------------------ health

HEALTH = {"status": "ok", "version": "1.2.3", "sdk_version": "1.2.4", "detector_version": "v16",
          "ocr_version": "v15", "region": "korea", "threads": 4, "requests_served": 12,
          "errors": 0, "uptime": 150, "mmc_available": False,
          "health_check": {"healthy": True, "memory_mb": 245.36}}
TOP = ["Status:    ok", "Version:   1.2.3", "SDK:       1.2.4", "Detector:  v16", "OCR:       v15",
       "Region:    korea", "Threads:   4", "Requests:  12", "Errors:    0"]
EMPTY = ["Status:    ?", "Version:   ?", "SDK:       ?", "Detector:  ?", "OCR:       ?",
         "Region:    ?", "Threads:   ?", "Requests:  0", "Errors:    0", "Uptime:    0s",
         "MMC:       Unavailable"]


def test_health_report(run, scripted, at):
    scripted.script("GET", "/api/health", ok(HEALTH))
    out = run("server", "health", *at)
    assert out.lines == TOP + ["Uptime:    2m", "Healthy:   Yes", "Memory:    245 MB",
                               "MMC:       Unavailable"]
    [req] = scripted.requests
    assert (req.method, req.path, req.raw_query, req.body) == ("GET", "/api/health",
                                                               "detailed=true", b"")
    assert "content-type" not in req.headers


def test_health_of_an_empty_answer(run, scripted, at):
    scripted.script("GET", "/api/health", ok({}))
    assert run("server", "health", *at).lines == EMPTY


@pytest.mark.parametrize("change, middle", [
    ({"health_check": {}}, []),
    ({"health_check": {"memory_mb": 0}}, ["Healthy:   No"]),
    ({"health_check": {"healthy": True, "memory_mb": 0.4}}, ["Healthy:   Yes", "Memory:    0 MB"]),
    ({"health_check": {"healthy": False, "memory_mb": 2.5}}, ["Healthy:   No", "Memory:    2 MB"]),
])
def test_health_check_lines(run, scripted, at, change, middle):
    scripted.script("GET", "/api/health", ok(dict(HEALTH, **change)))
    assert run("server", "health", *at).lines[10:-1] == middle


@pytest.mark.parametrize("flags, word", [
    ({"mmc_available": True}, "Available"),
    ({"mmc_available": False, "mmc_enabled": True}, "Unavailable"),
    ({"mmc_enabled": True}, "Available"),
    ({"mmc_available": None, "mmc_enabled": True}, "Unavailable"),
])
def test_health_mmc_line(run, scripted, at, flags, word):
    answer = {k: v for k, v in HEALTH.items() if k != "mmc_available"}
    scripted.script("GET", "/api/health", ok(dict(answer, **flags)))
    assert run("server", "health", *at).lines[-1] == f"MMC:       {word}"


@pytest.mark.parametrize("uptime, shown", [(59.4, "59s"), (59.6, "60s"), (60, "1m"), (90, "2m"),
                                           (3599, "60m"), (3600, "1.0h"), (86400, "24.0h")])
def test_health_uptime(run, scripted, at, uptime, shown):
    scripted.script("GET", "/api/health", ok({"uptime": uptime}))
    assert run("server", "health", *at).lines[9] == f"Uptime:    {shown}"


@pytest.mark.parametrize("answer, kept, reason", [
    (ok(dict(HEALTH, uptime=None)), TOP, "'<' not supported between instances of 'NoneType' and 'int'"),
    (ok(dict(HEALTH, health_check=[1])), TOP + ["Uptime:    2m"],
     "a health check in the server's answer is not a JSON object"),
    (ok([HEALTH]), [], "the server's answer is not a JSON object"),
    ({"status": 503, "json": {"detail": "Models not loaded"}}, [],
     "HTTP Error 503: Service Unavailable"),
    ({"status": 200, "body": b""}, [], "Expecting value: line 1 column 1 (char 0)"),
])
def test_health_failures(run, scripted, at, answer, kept, reason):
    scripted.script("GET", "/api/health", answer)
    out = run("server", "health", *at)
    assert out.status == 1
    assert out.lines == kept + [f"Error: Could not reach server at {scripted.base} ({reason})"]


def test_health_of_no_server(run):
    port = closed_port()
    out = run("server", "health", "--port", str(port))
    assert out.status == 1 and len(out.lines) == 1
    line = out.lines[0]
    assert line.startswith(f"Error: Could not reach server at http://127.0.0.1:{port} (<urlopen error ")
    assert line.endswith(">)")


# ------------------------------------------------------------------ mmc

@pytest.mark.parametrize("answer, lines", [
    ({"available": True, "mmc_calls_today": 12, "mmc_daily_limit": 100, "mmc_remaining": 88},
     ["MMC:       Available", "Usage:     12/100 today (88 remaining)",
      "Detect:    ov-anpr server detect car.jpg --mmc"]),
    ({"available": False, "mmc_calls_today": 100, "mmc_daily_limit": 100, "mmc_remaining": 0},
     ["MMC:       Unavailable", "Usage:     100/100 today (0 remaining)",
      "Note:      MMC requires internet. Restart server when online."]),
    ({"available": True, "backend": "local", "local_model": "qwen3-vl-2b"},
     ["MMC:       Available", "Detect:    ov-anpr server detect car.jpg --mmc"]),
    ({"mmc_calls_today": 1},
     ["MMC:       Unavailable", "Usage:     1/0 today (0 remaining)",
      "Note:      MMC requires internet. Restart server when online."]),
])
def test_mmc(run, scripted, at, answer, lines):
    scripted.script("GET", "/api/mmc/status", ok(answer))
    out = run("server", "mmc", *at)
    assert (out.status, out.lines) == (0, lines)
    assert [(r.method, r.path) for r in scripted.requests] == [("GET", "/api/mmc/status")]


@pytest.mark.parametrize("answer, reason", [
    ({"status": 404, "json": {"detail": "Not Found"}}, "HTTP Error 404: Not Found"),
    (ok([{"available": True}]), "the server's answer is not a JSON object"),
])
def test_mmc_failures(run, scripted, at, answer, reason):
    scripted.script("GET", "/api/mmc/status", answer)
    out = run("server", "mmc", *at)
    assert (out.status, out.lines) == (1, [f"Error: Could not reach server at {scripted.base} ({reason})"])


# ------------------------------------------------------------------ region

GROUPS = ["univ", "euplus", "eu", "exussr", "asia", "africa", "oceania", "na", "korea", "china",
          "japan"]
AVAILABLE = "Available: " + ", ".join(GROUPS) + ", + 80 country codes"
FALLBACK = ("Available: univ, euplus, eu, asia, africa, oceania, exussr, na, korea, china, japan, "
            "+ country codes")


@pytest.mark.parametrize("answer, line, status", [
    ({"success": True, "previous_region": "univ", "current_region": "korea"},
     "Region changed: univ \u2192 korea", 0),
    ({"success": True}, "Region changed: None \u2192 None", 0),
    ({"success": False, "error": "bad"}, "Failed: {'success': False, 'error': 'bad'}", 1),
    ({"previous_region": "univ"}, "Failed: {'previous_region': 'univ'}", 1),
])
def test_region_change(run, scripted, at, answer, line, status):
    scripted.script("PUT", "/api/region", ok(answer))
    out = run("server", "region", "kr", *at)
    assert (out.status, out.lines) == (status, [line])
    [req] = scripted.requests
    assert (req.method, req.path, req.headers["content-type"], req.body) == (
        "PUT", "/api/region", "application/json", b'{"region": "kr"}')


@pytest.mark.parametrize("answer, lines", [
    # the server's own reason follows the status line
    ({"status": 400, "json": {"detail": "Failed to set region 'xx': unknown"}},
     ["Error: HTTP Error 400: Bad Request", "  Failed to set region 'xx': unknown"]),
    ({"status": 503, "json": {"detail": "OCR not loaded"}},
     ["Error: HTTP Error 503: Service Unavailable", "  OCR not loaded"]),
    ({"status": 422, "json": {"detail": [{"loc": ["body", "region"], "msg": "Field required"},
                                         {"msg": "Input should be text"}]}},
     ["Error: HTTP Error 422: Unprocessable Entity", "  Field required; Input should be text"]),
    ({"status": 500, "body": b"Internal Server Error\ntrace"},
     ["Error: HTTP Error 500: Internal Server Error", "  Internal Server Error"]),
    ({"status": 400, "body": b""}, ["Error: HTTP Error 400: Bad Request"]),
    ({"body": b"not json"}, ["Error: Expecting value: line 1 column 1 (char 0)"]),
])
def test_region_change_failures(run, scripted, at, answer, lines):
    scripted.script("PUT", "/api/region", answer)
    out = run("server", "region", "xx", *at)
    assert (out.status, out.lines) == (1, lines)


def test_region_change_without_a_server_names_no_address(run):
    out = run("server", "region", "korea", "--port", str(closed_port()))
    assert out.status == 1
    [line] = out.lines
    assert line.startswith("Error: <urlopen error ") and "127.0.0.1:" not in line.split("(")[0]


@pytest.mark.parametrize("view, groups, lines", [
    ({"default_region": "univ", "active_region": "univ"}, ok({"internal_groups": GROUPS}),
     ["Region:    univ", AVAILABLE]),
    ({"default_region": "univ", "active_region": "korea"}, ok({"internal_groups": GROUPS}),
     ["Region:    univ", "Active:    korea", AVAILABLE]),
    ({"active_region": "korea"}, ok({"internal_groups": ["univ"]}),
     ["Region:    ?", "Active:    korea", "Available: univ, + 80 country codes"]),
    ({"default_region": "univ"}, ok({"internal_groups": []}), ["Region:    univ"]),
    ({"default_region": "univ"}, ok({}), ["Region:    univ"]),
    ({"default_region": "univ", "active_region": ""}, {"status": 404}, ["Region:    univ", FALLBACK]),
    ({"default_region": "univ"}, ok({"internal_groups": ["univ", 7]}), ["Region:    univ", FALLBACK]),
    ({"default_region": "univ"}, ok(["univ"]), ["Region:    univ", FALLBACK]),
])
def test_region_show(run, scripted, at, view, groups, lines):
    scripted.script("GET", "/api/region", ok(view))
    scripted.script("GET", "/api/regions", groups)
    out = run("server", "region", *at)
    assert (out.status, out.lines) == (0, lines)
    assert [(r.method, r.path) for r in scripted.requests] == [("GET", "/api/region"),
                                                               ("GET", "/api/regions")]


def test_empty_region_name_shows_the_region(run, scripted, at):
    scripted.script("GET", "/api/region", ok({"default_region": "eu"}))
    assert run("server", "region", "", *at).lines == ["Region:    eu", FALLBACK]


@pytest.mark.parametrize("answer, reason", [
    ({"status": 501, "json": {"detail": "Not implemented yet"}}, "HTTP Error 501: Not Implemented"),
    (ok("univ"), "the server's answer is not a JSON object"),
])
def test_region_show_failures(run, scripted, at, answer, reason):
    scripted.script("GET", "/api/region", answer)
    out = run("server", "region", *at)
    assert (out.status, out.lines) == (1, [f"Error: Could not reach server at {scripted.base} ({reason})"])
    assert [r.path for r in scripted.requests] == ["/api/region"]

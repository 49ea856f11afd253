"""cmd_test_api against a stand-in of the cloud recognition endpoint."""
import json
import socket
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from types import SimpleNamespace

import pytest


class Endpoint:
    """POST /Prod/orvane_anpr on 127.0.0.1: records requests, answers `replies`
    in turn (status, body) and then `reply`; a status of None drops the
    connection without an answer."""

    def __init__(self):
        self.requests = []
        self.reply = (200, {"results": []})
        self.replies = []
        endpoint = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                endpoint.requests.append((self.path, list(self.headers.items()), body))
                status, payload = endpoint.replies.pop(0) if endpoint.replies else endpoint.reply
                if status is None:  # drop the connection without an answer
                    self.close_connection = True
                    self.connection.shutdown(socket.SHUT_RDWR)
                    return
                data = payload if isinstance(payload, bytes) else json.dumps(payload).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.httpd.serve_forever, args=(0.05,),
                                       daemon=True)
        self.thread.start()
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}/Prod/orvane_anpr"

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


@pytest.fixture
def endpoint(monkeypatch):
    server = Endpoint()
    monkeypatch.setenv("ORVANE_TEST_API_URL", server.url)
    monkeypatch.setenv("ORVANE_TEST_API_KEY", "test-key-from-env")
    monkeypatch.setenv("ORVANE_TEST_API_USER", "tester")
    yield server
    server.stop()


def ns(inputs, **over):
    values = dict(input=[str(i) for i in inputs], detector="v14_small_640p_fp32",
                  ocr="v15_small_fp32", region="kr", json=None)
    values.update(over)
    return SimpleNamespace(**values)


def run(cli, args, capsys):
    assert cli.cmd_test_api(args) is None
    return capsys.readouterr().out


def test_model_table_wins(cli, endpoint, capsys):
    out = run(cli, SimpleNamespace(list_models=True, input=[], detector="bad"), capsys)
    lines = out.splitlines()
    assert lines[0] == "Orvane ANPR SDK - Available Models"
    assert lines[1] == "=" * 70
    assert "    \u2022 v14_pico_640p_fp32           (test-api: \u2705)" in lines
    assert "    \u2022 v14_pico_320p_fp16           (test-api: \u274c)" in lines
    assert "    \u2022 v15_large_int8               (test-api: \u274c)" in lines
    assert lines[-1] == "   ov-anpr test-api image.jpg --detector v14_small_640p_fp32 --region kr"
    assert sum(1 for line in lines if "(test-api:" in line) == 35
    assert endpoint.requests == []


@pytest.mark.parametrize("inputs", [[], None, ""])
def test_no_input(cli, endpoint, capsys, inputs):
    out = run(cli, SimpleNamespace(input=inputs, detector="x", ocr="y"), capsys)
    assert out == ("Error: No input files specified.\n"
                   "Usage: ov-anpr test-api image.jpg [--detector MODEL] [--ocr MODEL]\n"
                   "       ov-anpr test-api --list-models\n")


def test_refusals(cli, endpoint, image, capsys):
    car = image("car.jpg")
    out = run(cli, ns([car], detector="v16_640p_fp32", ocr="fp32"), capsys)
    lines = out.splitlines()
    assert lines[0] == "\u274c Error: test-api doesn't support 'v16_640p_fp32'"
    assert lines[2] == "test-api is limited to 640p_fp32 models (cloud API restriction)"
    assert lines[5:10] == [f"   \u2022 v14_{s}_640p_fp32" for s in
                           ("pico", "micro", "small", "medium", "large")]
    assert "320p models are 2\u00d7 faster" in out
    out = run(cli, ns([car], ocr="v15_small_int8"), capsys)
    assert out.splitlines()[0] == "\u274c Error: test-api doesn't support 'v15_small_int8'"
    assert "limited to fp32 OCR models" in out and "320p" not in out
    assert len(out.splitlines()) == 5 + 10 + 2 + 1
    assert endpoint.requests == []


def test_answer_printing_and_request(cli, endpoint, tmp_path, image, capsys):
    car = image("car.png")
    endpoint.reply = (200, {"results": [{"ocr": "AB123CD", "ocr_conf": 96},
                                        {"ocr_conf": 80.5}, {}],
                            "ltrb_proc_sec": 0.3, "ocr_proc_sec": 0.12,
                            "usage": 41, "day_max": "1000"})
    out = run(cli, ns([car], json=str(tmp_path / "r.json")), capsys)
    assert out == ("car.png: AB123CD (96%) N/A (80.5%) N/A (0%) [0.42s]\n"
                   "  API: 42/1000\n"
                   f"\nResults saved to: {tmp_path / 'r.json'}\n")
    path, headers, body = endpoint.requests[0]
    assert path == "/Prod/orvane_anpr" and body == car.read_bytes()
    named = [(k, v) for k, v in headers if k.lower() not in ("host", "content-length",
                                                              "accept", "user-agent")]
    assert named == [("Content-Type", "image/jpeg"), ("x-api-key", "test-key-from-env"),
                     ("user-id", "tester"), ("detector_model_version", "v14_small_640p_fp32"),
                     ("ocr_model_version", "v15_small_fp32"), ("region", "kr")]
    saved = json.loads((tmp_path / "r.json").read_text())
    assert saved == [{"file": str(car), "detector_model": "v14_small_640p_fp32",
                      "ocr_model": "v15_small_fp32", "result": endpoint.reply[1]}]


def test_answer_without_plates(cli, endpoint, image, capsys):
    car = image("car.jpg")
    endpoint.reply = (200, {"results": [], "ltrb_proc_sec": 0.1, "ocr_proc_sec": 0.2,
                            "usage": 1, "day_max": 10})
    assert run(cli, ns([car]), capsys) == "car.jpg: \n[0.30s]\n  API: 2/10\n"
    endpoint.reply = (200, {"results": []})
    assert run(cli, ns([car]), capsys) == "car.jpg: \n"


def test_error_statuses(cli, endpoint, tmp_path, image, capsys):
    car = image("car.jpg")
    endpoint.replies = [(403, {"message": "Usage limit exceeded", "usage": 1000,
                               "day_max": 1000}),
                        (500, b"<html>oops</html>")]
    out = run(cli, ns([car, car], json=str(tmp_path / "r.json")), capsys)
    assert out == ("car.jpg: Error: 403\n"
                   " (Daily limit reached)\n"
                   "\nAPI Usage: 1000/1000 requests today (0 remaining)\n"
                   "car.jpg: Error: 500\n")
    assert not (tmp_path / "r.json").exists()


def test_invalid_inputs_and_size_limit(cli, endpoint, tmp_path, image, capsys):
    (tmp_path / "d").mkdir()
    (tmp_path / "a.gif").write_bytes(b"x")
    exact = tmp_path / "exact.jpg"
    exact.write_bytes(b"\0" * (5 * 1024 * 1024))
    big = tmp_path / "big.jpg"
    big.write_bytes(b"\0" * (5 * 1024 * 1024 + 1))
    out = run(cli, ns([tmp_path / "d", tmp_path / "a.gif", big, exact]), capsys)
    assert out == (f"Error: {tmp_path / 'd'} is not a valid image file\n"
                   f"Error: {tmp_path / 'a.gif'} is not a valid image file\n"
                   "big.jpg: Error: File big.jpg is too large (5.0MB). Maximum size is 5MB.\n"
                   "exact.jpg: \n")
    assert len(endpoint.requests) == 1 and len(endpoint.requests[0][2]) == 5 * 1024 * 1024


def test_bad_region_and_bad_answer(cli, endpoint, image, capsys):
    car = image("car.jpg")
    out = run(cli, ns([car], region="atlantis"), capsys)
    assert out.startswith("car.jpg: Error: Unsupported region: 'atlantis'")
    assert endpoint.requests == []
    endpoint.reply = (200, b"not json")
    assert run(cli, ns([car]), capsys).startswith("car.jpg: Error: Expecting value")


def test_unreachable_endpoint(cli, endpoint, image, capsys, monkeypatch):
    car = image("car.jpg")
    endpoint.reply = (None, None)  # accepted, then dropped before any answer
    out = run(cli, ns([car]), capsys)
    assert out.startswith("car.jpg: Error: Failed to connect to API (")
    endpoint.stop()
    out = run(cli, ns([car]), capsys)
    assert out.startswith("car.jpg: Error: Failed to connect to API (")


@pytest.mark.parametrize("url, key, message", [
    (None, None, "Error: The cloud test endpoint is not configured."),
    ("http://127.0.0.1:9/Prod/orvane_anpr", None, "not configured"),
    ("http://example.com/Prod/orvane_anpr", "k", "must be an https:// address"),
    ("http://127.attacker.example/Prod/orvane_anpr", "k", "must be an https:// address"),
    ("file:///etc/passwd", "k", "must be an https:// address"),
])
def test_settings_come_from_the_environment(cli, image, capsys, monkeypatch, url, key,
                                            message):
    for var, value in (("ORVANE_TEST_API_URL", url), ("ORVANE_TEST_API_KEY", key)):
        if value is None:
            monkeypatch.delenv(var, raising=False)
        else:
            monkeypatch.setenv(var, value)
    out = run(cli, ns([image("car.jpg")]), capsys)
    assert message in out and "car.jpg" not in out

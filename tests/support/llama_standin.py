"""A stand-in of llama.cpp's `llama-server`, listening on 127.0.0.1 only.

Run as a program (tests write a launcher named `llama-server` that execs this
file, see `write_launcher`), it takes the options the engine passes
(-m, --mmproj, -ngl, -c, --host, --port, --parallel) and `--version`. Its
behaviour comes from the JSON file named by LLAMA_STANDIN_SCENARIO:

  load_seconds   /health answers 503 until this long after the start (default 0)
  exit_code      exit with this status at once, before binding
  ignore_term    ignore SIGTERM (SIGKILL still ends it)
  grandchild     start a `sleep` in the same process group; its pid is logged
  answers        chat answers used in turn, the last one repeated (see below)
  version_exit, version_text   for --version (default 0 and a version line)

Everything it does is appended as one JSON object per line to the file named by
LLAMA_STANDIN_LOG ("start", "bind_failed", "listening", "grandchild", "health",
"chat", "bad_chat", "term" events).

Used in the test process instead, `LlamaStandin(answers=[...])` serves the same
routes on a free port (`url`), keeping its requests in `chats`.

An answer is {"content": text} (the assistant's message), or any of
{"status": code, "body": raw text, "stall": seconds, "json": whole answer}.
/v1/chat/completions checks the request's shape and answers 400 with the
reason when it is wrong.
"""
import base64
import io
import json
import os
import signal
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler
from pathlib import Path

HERE = Path(__file__).resolve()
if __name__ == "__main__":  # run as the program: the checkout's packages on the path
    sys.path.insert(0, str(HERE.parents[2]))

from tests.support.loopback import LoopbackServer  # noqa: E402


def write_launcher(folder, name="llama-server"):
    """An executable `name` in `folder` that runs this stand-in with the test's Python."""
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    path = folder / name
    path.write_text(f'#!/bin/sh\nexec "{sys.executable}" "{HERE}" "$@"\n')
    path.chmod(0o755)
    return path


def check_chat(headers, body):
    """The request shape the engine must send; returns (reason or None, facts)."""
    if headers.get("Content-Type") != "application/json":
        return "content type is not application/json", {}
    try:
        data = json.loads(body)
    except ValueError as exc:
        return f"body is not JSON: {exc}", {}
    if list(data) != ["messages", "temperature", "max_tokens"]:
        return f"members {list(data)}", {}
    if data["temperature"] != 0 or type(data["temperature"]) is not int:
        return "temperature is not the integer 0", {}
    if type(data["max_tokens"]) is not int:
        return "max_tokens is not an integer", {}
    msgs = data["messages"]
    if len(msgs) != 1 or list(msgs[0]) != ["role", "content"] or msgs[0]["role"] != "user":
        return "messages is not one user message", {}
    parts = msgs[0]["content"]
    if len(parts) != 2 or parts[0].get("type") != "image_url" or parts[1].get("type") != "text":
        return "content is not an image part and a text part", {}
    url = parts[0]["image_url"]["url"]
    prefix = "data:image/jpeg;base64,"
    if list(parts[0]["image_url"]) != ["url"] or not url.startswith(prefix):
        return "image is not a JPEG data URL", {}
    try:
        jpeg = base64.b64decode(url[len(prefix):], validate=True)
    except ValueError:
        return "image is not Base64", {}
    if not jpeg.startswith(b"\xff\xd8"):
        return "image is not a JPEG", {}
    facts = {"jpeg_bytes": len(jpeg), "text": parts[1]["text"], "max_tokens": data["max_tokens"]}
    try:
        from PIL import Image

        img = Image.open(io.BytesIO(jpeg))
        facts["size"] = list(img.size)
    except Exception as exc:  # noqa: BLE001 - reported to the test
        return f"JPEG does not decode: {exc}", {}
    return None, facts


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    owner = None  # set per server class

    def log_message(self, *args):
        pass

    def _send(self, status, payload=None, raw=None):
        data = raw if raw is not None else json.dumps(payload).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        try:
            self.wfile.write(data)
        except OSError:
            pass

    def do_GET(self):
        if self.path != "/health":
            return self._send(404, {"error": "not found"})
        status = 503 if self.owner.loading() else 200
        self.owner.record({"event": "health", "status": status})
        if status == 503:
            return self._send(503, {"error": {"code": 503, "message": "Loading model"}})
        self._send(200, {"status": "ok"})

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length)
        if self.path != "/v1/chat/completions":
            return self._send(404, {"error": "not found"})
        reason, facts = check_chat(self.headers, body)
        if reason:
            self.owner.record({"event": "bad_chat", "reason": reason})
            return self._send(400, {"error": reason})
        answer = self.owner.next_answer()
        self.owner.record({"event": "chat", **facts})
        if answer.get("stall"):
            time.sleep(answer["stall"])
        if "status" in answer or "body" in answer:
            return self._send(answer.get("status", 200), raw=answer.get("body", "").encode())
        if "json" in answer:
            return self._send(200, answer["json"])
        message = {"role": "assistant", "content": answer.get("content")}
        self._send(200, {"choices": [{"index": 0, "message": message, "finish_reason": "stop"}]})


class LlamaStandin(LoopbackServer):
    """The routes of the stand-in, served in this process on 127.0.0.1."""

    def __init__(self, answers=None, load_seconds=0.0, port=0, log=None):
        self.answers = list(answers or [{"content": "{}"}])
        self.load_seconds = load_seconds
        self.port = port
        self.log = log
        self.chats = []
        self._lock = threading.Lock()
        self._started = time.monotonic()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def loading(self):
        return time.monotonic() - self._started < self.load_seconds

    def next_answer(self):
        with self._lock:
            return self.answers.pop(0) if len(self.answers) > 1 else self.answers[0]

    def record(self, event):
        with self._lock:
            if event.get("event") == "chat":
                self.chats.append(event)
            if self.log:
                with open(self.log, "a") as f:
                    f.write(json.dumps(event) + "\n")

    def bind(self, host="127.0.0.1"):
        return self._bind(type("Handler", (_Handler,), {"owner": self}), self.port, host)

    def start(self):
        if self._httpd is None:
            self.bind()
        return self._run()


def _options(argv):
    opts, i = {}, 0
    while i < len(argv):
        key = argv[i]
        if not key.startswith("-") or i + 1 >= len(argv):
            raise SystemExit(f"bad option {key!r}")
        opts[key] = argv[i + 1]
        i += 2
    return opts


def main(argv):
    scenario = {}
    if os.environ.get("LLAMA_STANDIN_SCENARIO"):
        scenario = json.loads(Path(os.environ["LLAMA_STANDIN_SCENARIO"]).read_text())
    log = os.environ.get("LLAMA_STANDIN_LOG")

    def record(event):
        if log:
            with open(log, "a") as f:
                f.write(json.dumps(event) + "\n")

    if argv == ["--version"]:
        print(scenario.get("version_text", "version: 1 (stand-in)"), file=sys.stderr)
        return scenario.get("version_exit", 0)

    record({"event": "start", "pid": os.getpid(), "pgid": os.getpgid(0), "sid": os.getsid(0),
            "argv": argv})
    opts = _options(argv)
    required = ["-m", "--mmproj", "-ngl", "-c", "--host", "--port", "--parallel"]
    if list(opts) != required or not Path(opts["-m"]).is_file() or not Path(opts["--mmproj"]).is_file():
        record({"event": "bad_args"})
        return 2
    if "exit_code" in scenario:
        return scenario["exit_code"]
    if scenario.get("ignore_term"):
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    else:
        signal.signal(signal.SIGTERM, lambda *a: (record({"event": "term"}), os._exit(0)))
    if scenario.get("grandchild"):
        child = subprocess.Popen(["sleep", "300"])
        record({"event": "grandchild", "pid": child.pid})

    server = LlamaStandin(answers=scenario.get("answers"), load_seconds=scenario.get("load_seconds", 0),
                          port=int(opts["--port"]), log=log)
    try:
        server.bind(opts["--host"])
    except OSError as exc:
        record({"event": "bind_failed", "error": str(exc)})
        return 1
    record({"event": "listening", "port": server.port})
    server._httpd.serve_forever(poll_interval=0.05)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

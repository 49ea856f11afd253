"""An HTTP stand-in on 127.0.0.1 that answers from scripts and records requests.

    server = ScriptedServer().start()
    server.script("GET", "/api/health", ok({"status": "ok"}))
    ...
    server.requests[0].method, .path, .query, .headers, .body

A script is a list of answers used in turn; the last one is repeated once the
list runs out. Requests without a script get 404 with {"detail": "Not Found"}.
An answer is a dict with any of:
  status     HTTP status (default 200)
  reason     the status line's reason phrase (default: the standard one)
  json       value sent as a JSON body (Content-Type: application/json)
  body       raw bytes sent as the body (default empty)
  headers    extra headers {name: value}
  stall      seconds to wait before answering
  drip       (chunks, seconds): send the body in that many chunks, pausing between them
  close      True: drop the connection without any answer
  cut        n: send the status, the headers and n bytes of the body, then drop
Subclasses choose the script of a request by overriding `script_for`.
"""
import json
import socket
import threading
import time
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler
from urllib.parse import parse_qsl, urlsplit

from tests.support.loopback import LoopbackServer, discovery_probe
from tests.support.ports import free_port

NOT_FOUND = {"status": 404, "json": {"detail": "Not Found"}}


def ok(data, **extra):
    return {"status": 200, "json": data, **extra}


def error(status, message=None, body=None, **extra):
    """An error answer: with `message` a JSON body {"message": message}, else `body` raw."""
    answer = {"status": status, **extra}
    if message is not None:
        answer["json"] = {"message": message}
    elif body is not None:
        answer["body"] = body
    return answer


def redirect(location, status=302):
    return {"status": status, "headers": {"Location": location}}


def closed_port():
    """A loopback port with nothing listening on it."""
    return free_port()


@dataclass
class Request:
    method: str
    path: str
    query: list
    raw_query: str
    headers: dict
    body: bytes = b""
    raw_headers: list = field(default_factory=list)

    def multipart(self):
        """The body's parts as a list of (head lines, content bytes), split on the boundary."""
        ctype = self.headers.get("content-type", "")
        boundary = ctype.split("boundary=", 1)[1].encode()
        delim = b"--" + boundary
        assert self.body.endswith(delim + b"--\r\n"), self.body[-60:]
        parts = []
        for chunk in self.body[: -len(delim + b"--\r\n")].split(delim + b"\r\n")[1:]:
            head, _, content = chunk.partition(b"\r\n\r\n")
            assert content.endswith(b"\r\n")
            parts.append((head.decode("ascii").split("\r\n"), content[:-2]))
        return parts


class ScriptedServer(LoopbackServer):
    def __init__(self):
        self.scripts = {}
        self.requests = []
        self.in_flight = 0
        self.max_in_flight = 0
        self._lock = threading.Lock()

    @property
    def base(self):
        return f"http://127.0.0.1:{self.port}"

    def script(self, method, path, *answers):
        """Answers for `method path` (path without query), used in turn."""
        self.scripts[(method, path)] = list(answers)
        return self

    def script_for(self, request):
        """The script that answers `request`, or None for 404."""
        return self.scripts.get((request.method, request.path))

    def _next(self, script):
        with self._lock:
            return script.pop(0) if len(script) > 1 else script[0]

    def start(self):
        service = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _handle(self):
                parts = urlsplit(self.path)
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                req = Request(
                    method=self.command,
                    path=parts.path,
                    query=parse_qsl(parts.query, keep_blank_values=True),
                    raw_query=parts.query,
                    headers={k.lower(): v for k, v in self.headers.items()},
                    body=body,
                    raw_headers=list(self.headers.items()),
                )
                if discovery_probe(req.method, req.path) and \
                        (req.method, req.path) not in service.scripts:
                    self._send(NOT_FOUND)
                    return
                with service._lock:
                    service.requests.append(req)
                    service.in_flight += 1
                    service.max_in_flight = max(service.max_in_flight, service.in_flight)
                script = service.script_for(req)
                answer = service._next(script) if script else NOT_FOUND
                try:
                    self._send(answer)
                finally:
                    with service._lock:
                        service.in_flight -= 1

            def _send(self, answer):
                if answer.get("stall"):
                    time.sleep(answer["stall"])
                if answer.get("close"):
                    self.close_connection = True
                    try:
                        self.connection.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass
                    return
                if "json" in answer:
                    data = json.dumps(answer["json"]).encode()
                    ctype = "application/json"
                else:
                    data = answer.get("body", b"")
                    ctype = "text/plain"
                self.send_response(answer.get("status", 200), answer.get("reason"))
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(data)))
                for name, value in answer.get("headers", {}).items():
                    self.send_header(name, value)
                self.end_headers()
                drip = answer.get("drip")
                try:
                    if "cut" in answer:
                        self.wfile.write(data[:answer["cut"]])
                        self.wfile.flush()
                        self.close_connection = True
                        self.connection.shutdown(socket.SHUT_RDWR)
                    elif drip:
                        chunks, pause = drip
                        step = max(1, -(-len(data) // chunks))
                        for i in range(0, len(data), step):
                            self.wfile.write(data[i:i + step])
                            self.wfile.flush()
                            time.sleep(pause)
                    else:
                        self.wfile.write(data)
                except OSError:
                    self.close_connection = True

            do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = _handle

        return self._serve(Handler)

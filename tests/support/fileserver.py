"""A small HTTP file server on 127.0.0.1 standing in for the model server.

HEAD and GET of the files under `root`, with Content-Length and Last-Modified.
Switches (attributes, changeable while running):
  no_length, no_last_modified   leave those headers out
  status                        answer every request with this status code
  status_for                    {path: status} for single files
  error_body                    body of an error answer (b"error"); sent without
                                Content-Length when no_length is on too
  delay                         seconds to wait before answering
  drip                          seconds between pieces of a body
  drip_size                     bytes of each piece (8 KiB)
  cut_after                     close the connection after this many body bytes
  lengths                       {path: n}: announce n bytes (HEAD and GET) and send
                                no more than that
  head_lengths                  {path: n}: announce n bytes to HEAD only
  last_modified                 {path: epoch seconds} overriding the file's mtime
  redirect                      {path: location} answered with 302
  endless                       seconds: a GET is answered without Content-Length, the
                                file's bytes then zero bytes (about 6 MB a second) until the
                                client hangs up or the time is over
Every request is recorded in `requests` as (method, path, headers).
"""
import email.utils
import time
from http.server import BaseHTTPRequestHandler
from pathlib import Path
from urllib.parse import unquote

from tests.support.loopback import LoopbackServer, discovery_probe


class FileServer(LoopbackServer):
    def __init__(self, root):
        self.root = Path(root)
        self.no_length = False
        self.no_last_modified = False
        self.status = None
        self.status_for = {}
        self.delay = 0.0
        self.drip = 0.0
        self.drip_size = 8192
        self.cut_after = None
        self.lengths = {}
        self.head_lengths = {}
        self.last_modified = {}
        self.redirect = {}
        self.endless = 0.0
        self.error_body = None
        self.requests = []

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}/"

    def put(self, name, data, mtime=None):
        path = self.root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
        if mtime is not None:
            import os
            os.utime(path, (mtime, mtime))
        return path

    def start(self):
        server = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _answer(self, body):
                path = unquote(self.path.split("?", 1)[0]).lstrip("/")
                if not discovery_probe(self.command, "/" + path):
                    server.requests.append((self.command, "/" + path, dict(self.headers)))
                if server.delay:
                    time.sleep(server.delay)
                if path in server.redirect:
                    self.send_response(302)
                    self.send_header("Location", server.redirect[path])
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                status = server.status_for.get(path, server.status)
                file = (server.root / path).resolve()
                if status is None and (server.root.resolve() not in file.parents or not file.is_file()):
                    status = 404
                if status is not None and status >= 300:
                    msg = b"error" if server.error_body is None else server.error_body
                    self.send_response(status)
                    if server.no_length and server.error_body is not None:
                        self.send_header("Connection", "close")
                        self.close_connection = True
                    else:
                        self.send_header("Content-Length", str(len(msg)))
                    self.end_headers()
                    if body:
                        self.wfile.write(msg)
                    return
                data = file.read_bytes()
                if path in server.lengths:
                    data = data[:server.lengths[path]]
                length = len(data) if body else server.head_lengths.get(path, len(data))
                self.send_response(200)
                if body and server.endless:
                    self.send_header("Connection", "close")
                    self.end_headers()
                    self._stream_endless(data)
                    return
                if not server.no_length:
                    self.send_header("Content-Length", str(length))
                if not server.no_last_modified:
                    mtime = server.last_modified.get(path, file.stat().st_mtime)
                    self.send_header("Last-Modified", email.utils.formatdate(mtime, usegmt=True))
                if server.no_length:
                    self.send_header("Connection", "close")
                    self.close_connection = True
                self.end_headers()
                if not body:
                    return
                limit = len(data) if server.cut_after is None else min(server.cut_after, len(data))
                sent = 0
                while sent < limit:
                    piece = data[sent:min(limit, sent + (server.drip_size if server.drip else 8192))]
                    try:
                        self.wfile.write(piece)
                        self.wfile.flush()
                    except OSError:
                        return
                    sent += len(piece)
                    if server.drip:
                        time.sleep(server.drip)
                if server.cut_after is not None:
                    self.close_connection = True

            def _stream_endless(self, data):
                self.close_connection = True
                end = time.monotonic() + server.endless
                try:
                    self.wfile.write(data)
                    while time.monotonic() < end:
                        self.wfile.write(bytes(65536))
                        self.wfile.flush()
                        time.sleep(0.01)
                except OSError:
                    pass

            def do_HEAD(self):
                self._answer(False)

            def do_GET(self):
                self._answer(True)

        return self._serve(Handler)

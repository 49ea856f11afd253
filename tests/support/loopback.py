"""The serving part shared by the HTTP stand-ins: a ThreadingHTTPServer on
127.0.0.1 run from a daemon thread, stopped by `stop` or the end of a `with`."""
import sys
import threading
from http.server import ThreadingHTTPServer


def discovery_probe(method, path):
    """A GET /api/health that another test's process manager sends to every
    listening port of the machine while it looks for servers: stand-ins leave
    it out of what they record."""
    return method == "GET" and path == "/api/health"


class _Quiet(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # A client that hangs up mid-exchange is part of the tests, not an error.
        if not isinstance(sys.exc_info()[1], (ConnectionError, TimeoutError)):
            super().handle_error(request, client_address)


class LoopbackServer:
    _httpd = None
    port = None

    def _bind(self, handler, port=0, host="127.0.0.1"):
        self._httpd = _Quiet((host, port), handler)
        self.port = self._httpd.server_address[1]
        return self

    def _run(self):
        threading.Thread(target=self._httpd.serve_forever, kwargs={"poll_interval": 0.05},
                         daemon=True).start()
        return self

    def _serve(self, handler):
        return self._bind(handler)._run()

    def stop(self):
        if self._httpd:
            self._httpd.shutdown()
            self._httpd.server_close()
            self._httpd = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

"""A real Uvicorn serving an ASGI application on 127.0.0.1 from a thread.

    with LiveServer(app) as server:
        httpx.get(server.url + "/openapi.json")

The port is chosen by the system; start-up (the application's lifespan
included, unless lifespan="off") and shutdown are each waited for a bounded
time.
"""
import threading
import time

import uvicorn


class LiveServer:
    def __init__(self, app, start_timeout=180.0, stop_timeout=30.0, lifespan="on"):
        self.app = app
        self.lifespan = lifespan
        self.start_timeout = start_timeout
        self.stop_timeout = stop_timeout
        self.port = None
        self._server = None
        self._thread = None

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def start(self):
        config = uvicorn.Config(self.app, host="127.0.0.1", port=0, log_level="warning",
                                access_log=False, lifespan=self.lifespan)
        self._server = uvicorn.Server(config)
        self._thread = threading.Thread(target=self._server.run, name="live-server", daemon=True)
        self._thread.start()
        deadline = time.monotonic() + self.start_timeout
        while not self._server.started:
            if not self._thread.is_alive():
                raise RuntimeError("the server stopped during start-up")
            if time.monotonic() > deadline:
                self.stop()
                raise TimeoutError("the server did not start in time")
            time.sleep(0.02)
        self.port = self._server.servers[0].sockets[0].getsockname()[1]
        return self

    def stop(self):
        if self._server is not None:
            self._server.should_exit = True
        if self._thread is not None:
            self._thread.join(self.stop_timeout)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

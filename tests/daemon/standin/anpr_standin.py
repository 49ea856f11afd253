"""Stand-in for the server's launch module, answering GET /api/health and /api/logs.

    python -m anpr_standin --host H --port P [--config C]

It parses its options like the real launch module and answers the health report
with the keys the process manager reads (server_id, version, uptime,
models_loaded, mmc_available, ...), plus `standin_argv` and `standin_pid`.
Like the server it logs "[HH:MM:SS] [x] message" lines to standard output, one
write each, keeps them for /api/logs and logs "Server ready on H:P" once it serves.
Switches, read from the environment:
  STANDIN_LOAD_SECONDS  models_loaded stays false this long after start
  STANDIN_DIE_AFTER     exit with status 4 this many seconds after start
  STANDIN_EXIT          exit at once with status 3 and a message on stderr
  STANDIN_IGNORE_TERM   ignore SIGTERM
  STANDIN_MMC           report mmc_available true
  STANDIN_HANDOFF       serve from a child process of its own; this one waits
  STANDIN_VERSION       the version reported (default: orvane_anpr._version)
  STANDIN_MODELS_FAIL   log "Failed to load models: <this text>" and answer models_loaded false
  STANDIN_RELOAD_FAILS  once this port answers, log "Failed to load models: Load failed (rv16)"
                        every 0.5 s and serve on, as a failing model reload of the health monitor
Like the launch module it serves on the sockets ORVANE_ANPR_LISTEN_FD names ("3" or
"3,4"), when set, and takes --threads (reported as `threads`).
"""
import argparse
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time
from datetime import datetime
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def _version():
    if os.environ.get("STANDIN_VERSION"):
        return os.environ["STANDIN_VERSION"]
    try:
        from orvane_anpr._version import __version__
        return __version__
    except Exception:
        return "unknown"


def _handoff():
    env = dict(os.environ)
    env.pop("STANDIN_HANDOFF")
    passed = [int(fd) for fd in env.get("ORVANE_ANPR_LISTEN_FD", "").split(",") if fd]
    child = subprocess.Popen([sys.executable, "-u", "-m", __spec__.name] + sys.argv[1:], env=env,
                             pass_fds=passed)
    signal.signal(signal.SIGTERM, lambda *_: child.terminate())
    sys.exit(child.wait())


_logged = []
_logged_lock = threading.Lock()


def log(message, symbol="+", level="info"):
    now = datetime.now()
    with _logged_lock:
        _logged.append({"timestamp": now.strftime("%H:%M:%S"), "full_timestamp": now.isoformat(),
                        "message": message, "level": level})
        sys.stdout.write(f"[{now:%H:%M:%S}] [{symbol}] {message}\n")
        sys.stdout.flush()


def _fail_reloads_once_up(port):
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            break
        except OSError:
            time.sleep(0.1)
    while True:
        log("Failed to load models: Load failed (rv16)", "x", "error")
        time.sleep(0.5)


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python -m anpr_standin")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8000)
    parser.add_argument("--threads", type=int, default=None)
    parser.add_argument("--config", default=None)
    args = parser.parse_args(argv)
    print(f"stand-in starting on {args.host}:{args.port}", flush=True)
    if os.environ.get("STANDIN_EXIT"):
        print("stand-in: told to exit at once", file=sys.stderr)
        sys.exit(3)
    if os.environ.get("STANDIN_HANDOFF"):
        _handoff()
    if os.environ.get("STANDIN_IGNORE_TERM"):
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    if os.environ.get("STANDIN_DIE_AFTER"):
        threading.Timer(float(os.environ["STANDIN_DIE_AFTER"]), lambda: os._exit(4)).start()

    started = time.time()
    load_seconds = float(os.environ.get("STANDIN_LOAD_SECONDS", "0"))
    models_fail = os.environ.get("STANDIN_MODELS_FAIL")
    if models_fail:
        log(f"Failed to load models: {models_fail}", "x", "error")

    def report():
        loaded = time.time() - started >= load_seconds and not models_fail
        return {
            "server_id": "orvane-anpr",
            "status": "ok" if loaded else "degraded",
            "version": _version(),
            "sdk_version": _version(),
            "models_loaded": loaded,
            "uptime": round(time.time() - started, 2),
            "host": args.host,
            "port": args.port,
            "config_dir": os.path.join(os.path.expanduser("~"), ".orvane"),
            "db_path": os.path.join(os.path.expanduser("~"), ".orvane", "server_history.db"),
            "started_by": os.environ.get("ORVANE_ANPR_STARTED_BY", "unknown"),
            "detector_version": "v16",
            "ocr_version": "v16",
            "backend_requested": "cpu",
            "backend_active": None,
            "region": "univ",
            "requests_served": 0,
            "errors": 0,
            "threads": args.threads or 4,
            "mmc_available": bool(os.environ.get("STANDIN_MMC")),
            "mmc_quota_exhausted": False,
            "mmc_calls_today": 0,
            "mmc_daily_limit": 0,
            "mmc_remaining": 0,
            "standin_argv": sys.argv[1:],
            "standin_pid": os.getpid(),
        }

    class Handler(BaseHTTPRequestHandler):
        def log_message(self, *a):
            pass

        def do_GET(self):
            path, _, query = self.path.partition("?")
            if path == "/api/health":
                body = json.dumps(report()).encode()
            elif path == "/api/logs":
                limit = int(dict(p.split("=", 1) for p in query.split("&") if "=" in p)
                            .get("limit", 100))
                with _logged_lock:
                    body = json.dumps(_logged[-max(1, min(limit, 500)):]).encode()
            else:
                self.send_error(404)
                return
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    class Server(ThreadingHTTPServer):
        address_family = socket.AF_INET6 if ":" in args.host else socket.AF_INET
        daemon_threads = False  # a stop answers the requests already taken in

    listen_fds = os.environ.pop("ORVANE_ANPR_LISTEN_FD", None)
    if listen_fds is None:
        servers = [Server((args.host, args.port), Handler)]
    else:  # the sockets the process manager bound for us
        servers = []
        for fd in listen_fds.split(","):
            httpd = Server((args.host, args.port), Handler, bind_and_activate=False)
            httpd.socket.close()
            httpd.socket = socket.socket(fileno=int(fd))
            httpd.server_activate()
            servers.append(httpd)
    log(f"Server ready on {args.host}:{args.port}")
    if os.environ.get("STANDIN_RELOAD_FAILS"):
        threading.Thread(target=_fail_reloads_once_up,
                         args=(int(os.environ["STANDIN_RELOAD_FAILS"]),), daemon=True).start()
    print(f"stand-in serving on {args.host}:{args.port}", flush=True)
    terminated = threading.Event()
    if not os.environ.get("STANDIN_IGNORE_TERM"):
        # Like Uvicorn: SIGTERM stops accepting, answers what was taken in, then exits.
        def on_term(*_):
            terminated.set()
            threading.Thread(target=lambda: [httpd.shutdown() for httpd in servers],
                             daemon=True).start()
        signal.signal(signal.SIGTERM, on_term)
    for httpd in servers[1:]:
        threading.Thread(target=httpd.serve_forever, daemon=True).start()
    servers[0].serve_forever()
    for httpd in servers:
        httpd.server_close()
    if terminated.is_set():  # ended by the signal, as its parent sees it
        signal.signal(signal.SIGTERM, signal.SIG_DFL)
        os.kill(os.getpid(), signal.SIGTERM)


if __name__ == "__main__":
    main()

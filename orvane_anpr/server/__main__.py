"""The server process:
`python -m orvane_anpr.server --host H --port P [--threads N] [--config C]`.

Serves the application of that configuration file (the default configuration
when none is given) with Uvicorn on that host and port; when
ORVANE_ANPR_LISTEN_FD names sockets already listening on that address (the
process manager's, "3" or "3,4"), on those sockets. Otherwise it binds every
address of the host before the models load, so a taken port or a foreign
address fails at once; connections are refused until Uvicorn listens, right
after the start-up steps that log "Server ready". The
process manager starts detached servers this way; diagnostics go to
standard output and error.
The host and port it listens on are written into the configuration the
server runs with, so its ready line, /api/health and the dashboard show them
(port 0: a free port, chosen before the application starts).
"""
import argparse
import os
import socket
import stat
import sys
from pathlib import Path


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="python -m orvane_anpr.server",
        description="Run the Orvane ANPR server.",
    )
    parser.add_argument("--host", default=None,
                        help="address to listen on (default: server.host, else 127.0.0.1)")
    parser.add_argument("--port", type=int, default=None,
                        help="port to listen on, 0 for a free one (default: server.port, else 8000)")
    parser.add_argument("--threads", type=int, default=None,
                        help="recognition workers (default: server.threads)")
    parser.add_argument("--config", default=None, help="path of a server_config.yaml")
    args = parser.parse_args(argv)
    if args.config:
        # A named configuration file must be there: serving the defaults instead
        # would also save a backend switch into a new file at that path.
        try:
            is_file = stat.S_ISREG(os.stat(args.config).st_mode)
        except OSError as e:
            sys.exit(f"Error: cannot read --config {args.config}: {e.strerror}")
        if not is_file:
            sys.exit(f"Error: cannot read --config {args.config}: not a file")

    from orvane_anpr import orvane_anpr_server_app as server_app

    # Before the server's threads start: their freed memory stays in the C
    # allocator's arenas, one per thread unless capped (MALLOC_ARENA_MAX holds).
    server_app._cap_malloc_arenas()

    import uvicorn

    from orvane_anpr.orvane_anpr_server_config import load_config
    from orvane_anpr.orvane_anpr_server_daemon import _listen_sockets

    config_path = Path(args.config) if args.config else None
    config = load_config(config_path)
    server = config.setdefault("server", {})
    host = args.host or server.get("host") or "127.0.0.1"
    port = args.port if args.port is not None else server.get("port", 8000)
    if args.threads:
        server["threads"] = args.threads

    # The Uvicorn settings first: a free port is bound before the application
    # is made. lifespan "on": a failed start-up ends the process instead of serving without it.
    # Connections still open 3 s into a stop (a dashboard's event stream) are cut,
    # so the shutdown steps run before the process manager's forced kill.
    settings = uvicorn.Config(None, host=host, port=port, log_level="warning", access_log=False,
                              lifespan="on", timeout_graceful_shutdown=3)
    listen_fds = os.environ.pop("ORVANE_ANPR_LISTEN_FD", None)
    if listen_fds is not None:
        # The process manager bound the address and handed the sockets over;
        # Uvicorn takes connections from them once the start-up steps are done.
        sockets = [socket.socket(fileno=int(fd)) for fd in listen_fds.split(",")]
    elif port == 0:
        sockets = [settings.bind_socket()]
    else:
        try:
            sockets = [socket.socket(fileno=fd)
                       for fd in _listen_sockets(host, port, listen=False)]
        except OSError as e:
            sys.exit(f"Error: {e.strerror}")
    port = sockets[0].getsockname()[1]
    server["host"] = host
    server["port"] = port

    # Changes the server saves (the vehicle-attribute backend) go to this file.
    server_app._config_path = config_path
    settings.app = server_app.create_app(config)
    # Requests past what the open-file limit allows get 503 at once instead
    # of failing half-way for want of a file.
    settings.limit_concurrency = server_app._connection_limit()
    runner = uvicorn.Server(settings)
    try:
        runner.run(sockets=sockets)
    except KeyboardInterrupt:
        pass
    if not runner.started:
        sys.exit(3)  # Uvicorn's start-up failure status


if __name__ == "__main__":
    main()

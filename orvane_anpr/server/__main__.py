"""The server process: `python -m orvane_anpr.server --host H --port P [--config C]`.

Serves the application of that configuration file (the default configuration
when none is given) with Uvicorn on that host and port; when
ORVANE_ANPR_LISTEN_FD names a socket already bound to that address (the
process manager's), on that socket. The process manager
starts detached servers this way; diagnostics go to standard output and error.
"""
import argparse
import os
import socket
from pathlib import Path


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="python -m orvane_anpr.server",
        description="Run the Orvane ANPR server.",
    )
    parser.add_argument("--host", default="127.0.0.1", help="address to listen on")
    parser.add_argument("--port", type=int, default=8000, help="port to listen on")
    parser.add_argument("--config", default=None, help="path of a server_config.yaml")
    args = parser.parse_args(argv)

    import uvicorn

    from orvane_anpr import orvane_anpr_server_app as server_app
    from orvane_anpr.orvane_anpr_server_config import load_config

    config_path = Path(args.config) if args.config else None
    # Changes the server saves (the vehicle-attribute backend) go to this file.
    server_app._config_path = config_path
    app = server_app.create_app(load_config(config_path))
    # lifespan "on": a failed start-up ends the process instead of serving without it.
    # Connections still open 3 s into a stop (a dashboard's event stream) are cut,
    # so the shutdown steps run before the process manager's forced kill.
    options = dict(host=args.host, port=args.port, log_level="warning", access_log=False,
                   lifespan="on", timeout_graceful_shutdown=3)
    listen_fd = os.environ.pop("ORVANE_ANPR_LISTEN_FD", None)
    if listen_fd is None:
        uvicorn.run(app, **options)
        return
    # The process manager bound the address and handed the socket over; it
    # starts listening once the start-up steps are done.
    sock = socket.socket(fileno=int(listen_fd))
    uvicorn.Server(uvicorn.Config(app, **options)).run(sockets=[sock])


if __name__ == "__main__":
    main()

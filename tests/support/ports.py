"""Free loopback ports that nothing else will take before the test's server binds them.

A port the kernel hands out for bind(("127.0.0.1", 0)) comes from the ephemeral range, where
other workers' servers and every outgoing connection draw theirs too, so it can be gone by the
time a server started later binds it. These come from below that range, from a slice of its own
for each test worker."""

import os
import random
import socket

_LOW, _HIGH = 20000, 32000  # below the kernel's ephemeral ports (32768 and up)
_SLICES = 16


def _slice():
    worker = os.environ.get("PYTEST_XDIST_WORKER", "gw0")
    n = int(worker[2:]) if worker[2:].isdigit() else 0
    size = (_HIGH - _LOW) // _SLICES
    lo = _LOW + (n % _SLICES) * size
    return lo, lo + size


def port_free(port):
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
    return True


def free_port(pair=False, taken=()):
    """A free port (with port + 1 free too when pair) not in taken."""
    lo, hi = _slice()
    for _ in range(500):
        port = random.randrange(lo, hi - 1)
        if port in taken or (pair and port + 1 in taken):
            continue
        if port_free(port) and (not pair or port_free(port + 1)):
            return port
    raise RuntimeError("no free port%s" % (" pair" if pair else ""))

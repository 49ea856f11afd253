"""Server with event-stream clients: uploads/s with and without 500 clients
of GET /api/events, in one run.

Starts `python -m orvane_anpr.server` (4 workers, private HOME) and sends
bursts of uploads of the 1080p sample at concurrency 4 and 16 under three
conditions, taking turns (the order rotated every round, so drift of a
shared machine falls on all three):
  - none: no event client;
  - reading: 500 event clients that read every frame;
  - stalled: 500 event clients that send their request and never read.
The event clients are held by a helper process of their own (this script
with --clients), so their reading costs the load generator nothing.
Meanwhile GET /api/health is asked in a loop on a connection of its own.

Reports per condition and concurrency: median images/s, the server's CPU ms
per upload, health p50/p99, and the ratio of images/s with clients over
without (target >= 90%); for the reading clients also the frames they got
over the frames the uploads' log lines made (every client should get all).

Usage: .venv/bin/python benchmarks/bench_server_events.py [--clients 500]
       [--requests 160] [--rounds 2] [--image PATH]
"""
import argparse
import asyncio
import os
import selectors
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import httpx

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_server_load import ROOT, cpu_seconds, free_port, start_server, stop_server  # noqa: E402

CONDITIONS = ("none", "reading", "stalled")


# ---- the helper process holding the event clients ------------------------------

def hold_clients(port, count, mode):
    """Opens `count` event streams; 'reading' reads and counts frames,
    'stalled' never reads. Prints "ready" once all are open, then holds them
    until a line arrives on stdin, and prints the frames read (one count per
    client, space-separated) before it closes them."""
    request = (f"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
               f"Accept: text/event-stream\r\n\r\n").encode()
    socks = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port))
        if mode == "stalled":
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.sendall(request)
        socks.append(s)
    frames = [0] * count
    sel = selectors.DefaultSelector()
    if mode == "reading":
        for i, s in enumerate(socks):
            s.setblocking(False)
            sel.register(s, selectors.EVENT_READ, i)
    sel.register(sys.stdin, selectors.EVENT_READ, -1)
    print("ready", flush=True)
    tails = [b""] * count
    while True:
        for key, _ in sel.select():
            i = key.data
            if i < 0:
                sys.stdin.readline()
                print(" ".join(map(str, frames)), flush=True)
                print(time.process_time(), flush=True)
                for s in socks:
                    s.close()
                return
            try:
                data = key.fileobj.recv(1 << 16)
            except BlockingIOError:
                continue
            if not data:
                sel.unregister(key.fileobj)
                continue
            # "data: " starts each event frame (split across reads: keep a tail)
            chunk = tails[i] + data
            frames[i] += chunk.count(b"\ndata: ") + (chunk.startswith(b"data: ") and not tails[i])
            tails[i] = chunk[-8:]


class Clients:
    """The helper process with `count` event clients of one mode."""

    def __init__(self, port, count, mode):
        self.proc = subprocess.Popen(
            [sys.executable, __file__, "--clients", str(count), "--port", str(port), "--mode", mode],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().strip()
        if line != "ready":
            raise RuntimeError(f"the event clients did not connect: {line!r}")
        time.sleep(1.0)  # every stream registered and greeted

    def close(self):
        self.proc.stdin.write("stop\n")
        self.proc.stdin.flush()
        counts = [int(x) for x in self.proc.stdout.readline().split()]
        self.cpu = float(self.proc.stdout.readline())
        self.proc.wait(30)
        return counts


# ---- the load ----------------------------------------------------------------------

async def burst(base, image, requests, concurrency):
    """(images/s, failed uploads, health latencies) of one burst."""
    gate = asyncio.Semaphore(concurrency)
    failed = 0
    health = []
    done = asyncio.Event()
    limits = httpx.Limits(max_connections=concurrency, max_keepalive_connections=concurrency)
    async with httpx.AsyncClient(timeout=300, limits=limits) as client, \
            httpx.AsyncClient(timeout=300) as probe:
        async def poll():
            while not done.is_set():
                t0 = time.perf_counter()
                r = await probe.get(base + "/api/health")
                health.append(time.perf_counter() - t0)
                assert r.status_code == 200
                await asyncio.sleep(0.05)

        async def one():
            nonlocal failed
            async with gate:
                r = await client.post(base + "/api/anpr",
                                      files={"image": ("car.jpg", image, "image/jpeg")})
                if r.status_code != 200 or not r.json().get("success"):
                    failed += 1

        poller = asyncio.create_task(poll())
        t0 = time.perf_counter()
        await asyncio.gather(*(one() for _ in range(requests)))
        elapsed = time.perf_counter() - t0
        done.set()
        await poller
    return requests / elapsed, failed, health


def percentile(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, max(0, int(round(q * len(values))) - 1))]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--clients", type=int, default=500)
    parser.add_argument("--requests", type=int, default=160, help="uploads per burst")
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--image", default=str(ROOT / "samples" / "car_1080p.jpg"))
    parser.add_argument("--port", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--mode", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.mode:
        hold_clients(args.port, args.clients, args.mode)
        return
    image = Path(args.image).read_bytes()
    levels = (4, 16)
    rates = {(c, n): [] for c in CONDITIONS for n in levels}
    cpu = {(c, n): [] for c in CONDITIONS for n in levels}
    health = {(c, n): [] for c in CONDITIONS for n in levels}
    failed = {c: 0 for c in CONDITIONS}
    delivered = []  # (frames a reading client got: min, median), frames expected

    with tempfile.TemporaryDirectory() as home:
        port = free_port()
        proc = start_server(home, Path(home) / "events.db", port)
        base = f"http://127.0.0.1:{port}"
        try:
            asyncio.run(burst(base, image, 8, 4))  # warm-up
            for r in range(args.rounds):
                order = CONDITIONS[r % 3:] + CONDITIONS[:r % 3]
                for condition in order:
                    clients = None if condition == "none" else Clients(port, args.clients, condition)
                    try:
                        for n in levels:
                            c0 = cpu_seconds(proc.pid)
                            rate, bad, lat = asyncio.run(burst(base, image, args.requests, n))
                            cpu[condition, n].append((cpu_seconds(proc.pid) - c0) / args.requests)
                            rates[condition, n].append(rate)
                            health[condition, n].extend(lat)
                            failed[condition] += bad
                        time.sleep(1.0)  # the last frames reach the clients
                    finally:
                        counts = clients.close() if clients else None
                    if condition == "reading":
                        # one log line per upload of both bursts
                        delivered.append((min(counts), statistics.median(counts),
                                          args.requests * len(levels)))
        finally:
            stop_server(proc)

    print(f"{args.clients} event clients, {args.requests} uploads per burst, {args.rounds} rounds, "
          f"{len(os.sched_getaffinity(0))} processors, load average {os.getloadavg()[0]:.1f}")
    print(f"{'condition':>9} {'conc':>5} {'images/s':>9} {'CPU ms/img':>11} "
          f"{'health p50':>11} {'p99 ms':>8} {'failed':>7}")
    for condition in CONDITIONS:
        for n in levels:
            lat = health[condition, n]
            print(f"{condition:>9} {n:>5} {statistics.median(rates[condition, n]):9.2f} "
                  f"{statistics.median(cpu[condition, n]) * 1000:11.1f} "
                  f"{statistics.median(lat) * 1000:11.1f} {percentile(lat, 0.99) * 1000:8.1f} "
                  f"{failed[condition]:>7}")
    for condition in CONDITIONS[1:]:
        for n in levels:
            ratio = statistics.median(rates[condition, n]) / statistics.median(rates["none", n])
            print(f"{condition} clients / none, concurrency {n:>2}: {ratio:.0%} images/s (target >= 90%)")
    for low, mid, expected in delivered:
        print(f"frames per reading client: least {low}, median {mid:.0f}, of at least {expected} "
              f"log lines")


if __name__ == "__main__":
    main()

"""The server's resident memory and speed with the C allocator's arenas as
glibc sets them up and as the server caps them, side by side in one run.

Each side is `python -m orvane_anpr.server` (4 workers, private HOME) started
with its own environment:
  - glibc: MALLOC_ARENA_MAX set to glibc's own limit for this machine (eight
    arenas per processor), which the server keeps as its user's choice;
  - server: no MALLOC_ARENA_MAX nor GLIBC_TUNABLES: the server caps its
    arenas itself.
For each side, on a fresh server each time:
  - changes: --phases phases of --seconds s of the chaos run's uploads
    (bench_server_chaos: every upload route, bad and truncated pictures) with
    model switches and pool resizes beside them;
  - steady: the same uploads alone;
and the resident memory where the server settles after each phase (the
last sample of --idle s of idling). Then every side's server at once, idle
but one: --requests uploads of the 1080p sample at concurrency 4 and 16,
the sides taking turns (--rounds rounds, the order reversed every round):
images/s, p50/p99 latency and the server's CPU per image, and each side
over the first (also as the median of the rounds' ratios, "paired", which
a burst of other work on the machine during one round moves less).

--parts leaves out measurements. --side NAME:VAR=VALUE,VAR,... replaces the sides (VAR alone: removed from the
environment), e.g. --side glibc:MALLOC_ARENA_MAX=64 --side two:MALLOC_ARENA_MAX=2.

Usage: .venv/bin/python benchmarks/bench_server_arenas.py [--seconds 30]
       [--phases 3] [--idle 20] [--concurrency 8] [--requests 200] [--rounds 2]
       [--parts changes,steady,speed] [--side ...]
"""
import argparse
import asyncio
import os
import statistics
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_server_chaos import SAMPLES, Run, phases  # noqa: E402
from bench_server_load import ROOT, cpu_seconds, free_port, load, start_server, stop_server  # noqa: E402


def parse_side(text):
    name, _, rest = text.partition(":")
    changes = {}
    for item in filter(None, rest.split(",")):
        var, eq, value = item.partition("=")
        changes[var] = value if eq else None
    return name, changes


def settled_memory(changes, activity, args, images):
    """(MB where the server settled after each phase, recognitions/s of each phase)."""
    with tempfile.TemporaryDirectory() as home:
        port = free_port()
        proc = start_server(home, Path(home) / "arenas.db", port, changes)
        run = Run(f"http://127.0.0.1:{port}", port, proc.pid, images)
        settled = []
        try:
            for _ in phases(run, args.phases, args.seconds, args.concurrency, args.seed, activity,
                            lambda p: args.idle):
                settled.append(run.samples[-1][2] / 1024)
        finally:
            stop_server(proc, 60)
    return settled, [n / secs for n, secs in run.rates]


def speeds(sides, args):
    """Per side and concurrency: (images/s, p50 s, p99 s, CPU s per image, errors, images/s
    of each round) over the rounds."""
    image = (ROOT / "samples" / "car_1080p.jpg").read_bytes()
    homes = [tempfile.TemporaryDirectory() for _ in sides]
    servers = []
    try:
        for (name, changes), home in zip(sides, homes):
            port = free_port()
            servers.append((start_server(home.name, Path(home.name) / "load.db", port, changes),
                            f"http://127.0.0.1:{port}/api/anpr"))
        for _, url in servers:
            asyncio.run(load(url, image, 8, 4))  # warm-up
        runs = {(s, c): [] for s in range(len(sides)) for c in (4, 16)}
        for r in range(args.rounds):
            order = list(range(len(sides)))
            if r % 2:
                order.reverse()
            for concurrency in (4, 16):
                for s in order:
                    proc, url = servers[s]
                    c0 = cpu_seconds(proc.pid)
                    rate, p50, p99, errors = asyncio.run(load(url, image, args.requests, concurrency))
                    cpu = (cpu_seconds(proc.pid) - c0) / args.requests
                    runs[(s, concurrency)].append((rate, p50, p99, cpu, errors))
    finally:
        for proc, _ in servers:
            stop_server(proc)
        for home in homes:
            home.cleanup()
    return {key: (statistics.mean(x[0] for x in v), statistics.median(x[1] for x in v),
                  statistics.median(x[2] for x in v), statistics.mean(x[3] for x in v),
                  sum(x[4] for x in v), [x[0] for x in v])
            for key, v in runs.items()}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=30)
    parser.add_argument("--phases", type=int, default=3)
    parser.add_argument("--idle", type=float, default=20)
    parser.add_argument("--concurrency", type=int, default=8)
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--requests", type=int, default=200)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--parts", default="changes,steady,speed",
                        help="what to measure (comma-separated): changes, steady, speed")
    parser.add_argument("--side", action="append", default=[],
                        help="NAME:VAR=VALUE,VAR,... (VAR alone: removed); repeat for each side")
    args = parser.parse_args()
    sides = [parse_side(s) for s in args.side] or [
        ("glibc", {"MALLOC_ARENA_MAX": str(8 * os.cpu_count()), "GLIBC_TUNABLES": None}),
        ("server", {"MALLOC_ARENA_MAX": None, "GLIBC_TUNABLES": None})]
    parts = set(args.parts.split(","))
    images = {n: (ROOT / "samples" / n).read_bytes() for n in SAMPLES}

    memory = {}
    for kind, activity in (("changes", {"models", "threads"}), ("steady", set())):
        for name, changes in sides:
            if kind in parts:
                memory[(name, kind)] = settled_memory(changes, activity, args, images)
    speed = speeds(sides, args) if "speed" in parts else {}

    print(f"{len(os.sched_getaffinity(0))} processors, load average {os.getloadavg()[0]:.1f}; "
          f"{args.phases} phases of {args.seconds:.0f} s at concurrency {args.concurrency}, "
          f"{args.idle:.0f} s idle after each")
    for name, changes in sides:
        print(f"side {name}: {changes}")
    first = sides[0][0]
    for kind, what in (("changes", "with model switches and pool resizes"), ("steady", "uploads alone")):
        if kind not in parts:
            continue
        print(f"resident MB where the server settled after each phase, {what}:")
        for name, _ in sides:
            settled, rates = memory[(name, kind)]
            ratio = ""
            if name != first:
                ratio = "  (x" + " / ".join(f"{a / b:.2f}" for a, b in
                                            zip(settled, memory[(first, kind)][0])) + f" of {first})"
            print(f"  {name:>8}: " + " / ".join(f"{mb:,.0f}" for mb in settled) + ratio +
                  "   recognitions/s " + " / ".join(f"{r:.1f}" for r in rates))
    if not speed:
        return
    print(f"uploads of car_1080p.jpg, {args.requests} per turn, {args.rounds} rounds:")
    print(f"{'side':>8} {'conc.':>5} {'img/s':>7} {'p50 ms':>8} {'p99 ms':>8} {'CPU ms/img':>10} "
          f"{'errors':>6} {'img/s vs ' + first:>14} {'paired':>7} {'p50 vs ' + first:>12}  img/s of each round")
    for concurrency in (4, 16):
        base = speed[(0, concurrency)]
        for s, (name, _) in enumerate(sides):
            rate, p50, p99, cpu, errors, rounds = speed[(s, concurrency)]
            paired = statistics.median(a / b for a, b in zip(rounds, base[5]))
            print(f"{name:>8} {concurrency:>5} {rate:7.2f} {p50 * 1000:8.1f} {p99 * 1000:8.1f} "
                  f"{cpu * 1000:10.1f} {errors:>6} {rate / base[0]:14.3f} {paired:7.3f} {p50 / base[1]:12.3f}  "
                  + " / ".join(f"{r:.1f}" for r in rounds))


if __name__ == "__main__":
    main()

"""Server load: POST /api/anpr with the 1080p sample against a real server.

Starts `python -m orvane_anpr.server` (4 workers, health monitor and vehicle
attributes off, private HOME), sends 500 uploads at concurrency 1, 4 and 16
from an async HTTP client, and reports per level: requests/s, p50/p99 latency,
server errors and the server process's CPU seconds per image. Then 360
uploads with 120 pending at any time, while GET /api/health is asked in a
loop on a connection of its own: its p50/p99 (goal: p99 under 100 ms). In the same run,
with the server idle, it measures on 4 threads:
  - the library: orvane_anpr_from_image_file with one detector and one reader,
    with the runtime's default sessions, with the sessions the library makes
    (one thread per processor, spinning only while a run lasts), and with the
    sessions the server makes (its processors shared among its workers);
  - the server's road without HTTP: process_image (decode, recognition,
    history row, saved images) with the server's sessions.
Then: the server's requests/s over the library's with the same sessions at
concurrency 4 and 16 (target >= 85%), CPU per image over the library's
(target <= 1.2x), the same over the library with default sessions, and
whether the history holds exactly one row per request.

Usage: .venv/bin/python benchmarks/bench_server_load.py [--requests N] [--image PATH]
"""
import argparse
import asyncio
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import httpx
import yaml

ROOT = Path(__file__).resolve().parent.parent
if str(ROOT) not in sys.path:
    sys.path.insert(0, str(ROOT))

WORKERS = 4


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_server(home, db_path, port, env_changes=None):
    """The server on `port`; `env_changes` sets variables of its environment (None: removed)."""
    config = {"server": {"host": "127.0.0.1", "port": port, "threads": WORKERS},
              "health": {"enabled": False}, "mmc": {"enabled": False},
              "storage": {"database": str(db_path)}}
    path = Path(home) / "bench_config.yaml"
    path.write_text(yaml.safe_dump(config))
    env = {k: v for k, v in os.environ.items() if not k.startswith(("ORVANE_", "ANPR_"))}
    env.update(HOME=str(home), ORVANE_ANPR_SKIP_UPDATE="1")
    for name, value in (env_changes or {}).items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value
    proc = subprocess.Popen([sys.executable, "-m", "orvane_anpr.server", "--host", "127.0.0.1",
                             "--port", str(port), "--config", str(path)],
                            env=env, cwd=str(ROOT), stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 180
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError("the server exited during start-up")
        try:
            if httpx.get(f"http://127.0.0.1:{port}/openapi.json", timeout=2).status_code == 200:
                return proc
        except httpx.HTTPError:
            pass
        time.sleep(0.2)
    proc.kill()
    raise RuntimeError("the server did not start")


def stop_server(proc, wait=30):
    """Ends a server from start_server: asked first, killed when it does not go within `wait` s."""
    proc.terminate()
    try:
        proc.wait(wait)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(10)

def cpu_seconds(pid):
    """User + system CPU seconds of a process (Linux)."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


async def health_under_load(base, image, uploads, rounds):
    """Health latencies while `uploads` recognitions are pending at any time
    (uploads * rounds in all)."""
    latencies = []
    done = asyncio.Event()
    limits = httpx.Limits(max_connections=uploads, max_keepalive_connections=uploads)
    async with httpx.AsyncClient(timeout=600, limits=limits) as client, \
            httpx.AsyncClient(timeout=600) as probe:
        async def poll():
            while not done.is_set():
                t0 = time.perf_counter()
                r = await probe.get(base + "/api/health")
                latencies.append(time.perf_counter() - t0)
                assert r.status_code == 200
                await asyncio.sleep(0.02)

        gate = asyncio.Semaphore(uploads)

        async def one():
            async with gate:
                r = await client.post(base + "/api/anpr",
                                      files={"image": ("car.jpg", image, "image/jpeg")})
                return r.status_code == 200 and r.json().get("success")

        poller = asyncio.create_task(poll())
        ok = sum(await asyncio.gather(*(one() for _ in range(uploads * rounds))))
        done.set()
        await poller
    latencies.sort()
    p99 = latencies[min(len(latencies) - 1, int(round(0.99 * len(latencies))) - 1)]
    return statistics.median(latencies), p99, len(latencies), uploads * rounds - ok


async def load(url, image, requests, concurrency):
    gate = asyncio.Semaphore(concurrency)
    latencies, errors = [], 0
    limits = httpx.Limits(max_connections=concurrency, max_keepalive_connections=concurrency)
    async with httpx.AsyncClient(timeout=300, limits=limits) as client:
        async def one():
            nonlocal errors
            async with gate:
                t0 = time.perf_counter()
                r = await client.post(url, files={"image": ("car.jpg", image, "image/jpeg")})
                latencies.append(time.perf_counter() - t0)
                if r.status_code != 200 or not r.json().get("success"):
                    errors += 1
        t0 = time.perf_counter()
        await asyncio.gather(*(one() for _ in range(requests)))
        elapsed = time.perf_counter() - t0
    latencies.sort()
    p99 = latencies[min(len(latencies) - 1, int(round(0.99 * len(latencies))) - 1)]
    return requests / elapsed, statistics.median(latencies), p99, errors


def per_second(fn, count, threads):
    """(images/s, CPU seconds per image) of fn on `threads` threads."""
    with ThreadPoolExecutor(threads) as pool:
        list(pool.map(lambda _: fn(), range(threads * 2)))  # warm-up
        c0 = cpu_seconds(os.getpid())
        t0 = time.perf_counter()
        list(pool.map(lambda _: fn(), range(count)))
        elapsed = time.perf_counter() - t0
        return count / elapsed, (cpu_seconds(os.getpid()) - c0) / count


def server_sessions():
    """The inference threads the server gives each of its models' sessions:
    the processors this process may use shared among the workers."""
    return max(1, len(os.sched_getaffinity(0)) // WORKERS)


def library_rates(home, image_path, count):
    """(library with the runtime's default sessions, library as it makes its
    sessions, library with the server's sessions, the server's road with the
    server's sessions), each (images/s, CPU seconds per image) on WORKERS
    threads."""
    os.environ["HOME"] = str(home)
    os.environ["ORVANE_ANPR_SKIP_UPDATE"] = "1"
    import onnxruntime as ort

    import orvane_anpr
    from orvane_anpr import orvane_anpr_server_app as app_mod
    from orvane_anpr.orvane_anpr_server_db import ANPRDatabase

    class DefaultSession(ort.InferenceSession):
        def __init__(self, model, sess_options=None, providers=None, **kwargs):
            super().__init__(model, providers=providers, **kwargs)

    def models():
        return (orvane_anpr.ov_anpr_detector_v16("640p_fp32", "cpu"),
                orvane_anpr.ov_anpr_ocr_v16("fp32", "univ", "cpu"))

    def library(detector, reader):
        return per_second(
            lambda: orvane_anpr.orvane_anpr_from_image_file(detector, reader, str(image_path)),
            count, WORKERS)

    real = ort.InferenceSession
    ort.InferenceSession = DefaultSession
    try:
        default = library(*models())
    finally:
        ort.InferenceSession = real
    package = library(*models())
    # the server's own load, for its worker count
    config = {"models": {"detector_version": "v16", "detector_model": "640p_fp32", "ocr_version": "v16",
                         "ocr_model": "fp32", "region": "univ", "backend": "cpu", "confidence": 0.25},
              "server": {"threads": WORKERS}, "mmc": {"enabled": False}}
    if not app_mod.init_models(config):
        raise RuntimeError("the server's models did not load")
    detector, reader = app_mod.state.detector, app_mod.state.ocr
    same = library(detector, reader)

    state = app_mod.state
    state.detector, state.ocr = detector, reader
    state.db = ANPRDatabase(str(Path(home) / "road.db"))
    state.results_dir = Path(home) / "road-results"
    state.results_dir.mkdir()
    data = image_path.read_bytes()
    import contextlib
    import io
    with contextlib.redirect_stdout(io.StringIO()):
        road = per_second(lambda: app_mod.process_image(data, "bench"), count, WORKERS)
    return default, package, same, road


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--requests", type=int, default=500)
    parser.add_argument("--image", default=str(ROOT / "samples" / "car_1080p.jpg"))
    parser.add_argument("--pending", type=int, default=120, help="uploads at once for the health probe")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    image_path = Path(args.image)
    image = image_path.read_bytes()

    with tempfile.TemporaryDirectory() as home:
        db_path = Path(home) / "load.db"
        port = free_port()
        proc = start_server(home, db_path, port)
        url = f"http://127.0.0.1:{port}/api/anpr"
        results, cpu = {}, {}
        try:
            asyncio.run(load(url, image, 8, 4))  # warm-up
            for concurrency in (1, 4, 16):
                c0 = cpu_seconds(proc.pid)
                results[concurrency] = asyncio.run(load(url, image, args.requests, concurrency))
                cpu[concurrency] = (cpu_seconds(proc.pid) - c0) / args.requests
            health = asyncio.run(health_under_load(f"http://127.0.0.1:{port}", image,
                                                   args.pending, args.rounds))
        finally:
            stop_server(proc)

        from orvane_anpr.orvane_anpr_server_db import ANPRDatabase
        rows = len(ANPRDatabase(str(db_path)).get_history(limit=10**9))
        sent = 8 + 3 * args.requests + args.pending * args.rounds

        default, package, library, road = library_rates(home, image_path, min(args.requests, 200))

    (default, default_cpu), (package, package_cpu) = default, package
    (library, library_cpu), (road, road_cpu) = library, road
    threads = server_sessions()
    print(f"image {image_path.name}, {WORKERS} workers, {args.requests} requests per level, "
          f"{len(os.sched_getaffinity(0))} processors, load average {os.getloadavg()[0]:.1f}")
    print(f"server sessions: {threads} inference thread(s) each, spinning only while a run lasts")
    print(f"{'concurrency':>11} {'req/s':>8} {'p50 ms':>8} {'p99 ms':>8} {'errors':>7} {'CPU ms/img':>11}")
    for concurrency, (rate, p50, p99, errors) in results.items():
        print(f"{concurrency:>11} {rate:8.2f} {p50 * 1000:8.1f} {p99 * 1000:8.1f} {errors:>7} "
              f"{cpu[concurrency] * 1000:11.1f}")
    print(f"library (orvane_anpr_from_image_file), {WORKERS} threads, default sessions: "
          f"{default:.2f} images/s, {default_cpu * 1000:.1f} CPU ms/image")
    print(f"library (orvane_anpr_from_image_file), {WORKERS} threads, the library's sessions: "
          f"{package:.2f} images/s, {package_cpu * 1000:.1f} CPU ms/image")
    print(f"library (orvane_anpr_from_image_file), {WORKERS} threads, the server's sessions: "
          f"{library:.2f} images/s, {library_cpu * 1000:.1f} CPU ms/image")
    print(f"server road (process_image), {WORKERS} threads, the server's sessions: "
          f"{road:.2f} images/s, {road_cpu * 1000:.1f} CPU ms/image")
    for c in (4, 16):
        print(f"server at concurrency {c:>2} / library with the same sessions: "
              f"{results[c][0] / library:.0%} images/s (target >= 85%), "
              f"{cpu[c] / library_cpu:.2f}x CPU per image (target <= 1.2x)")
    for c in (4, 16):
        print(f"server at concurrency {c:>2} / library with the library's sessions: "
              f"{results[c][0] / package:.0%} images/s, {cpu[c] / package_cpu:.2f}x CPU per image")
    for c in (4, 16):
        print(f"server at concurrency {c:>2} / library with default sessions: "
              f"{results[c][0] / default:.0%} images/s, {cpu[c] / default_cpu:.2f}x CPU per image")
    h50, h99, probes, failed = health
    print(f"GET /api/health under {args.pending} pending uploads ({args.pending * args.rounds} uploads, {probes} probes, "
          f"{failed} failed uploads): p50 {h50 * 1000:.1f} ms, p99 {h99 * 1000:.1f} ms (goal < 100 ms)")
    print(f"history rows {rows} for {sent} requests: {'exact' if rows == sent else 'MISMATCH'}")


if __name__ == "__main__":
    main()

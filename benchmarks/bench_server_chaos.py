"""Server under load while its users change what it holds, then a check of
rows, pictures, counters and the process's memory, files and threads.

Starts `python -m orvane_anpr.server` (4 workers, private HOME) and, for each
of --phases phases of --seconds seconds, drives it from one asyncio client:
  - uploaders (--concurrency) posting the samples to /api/anpr (some with a
    region), /api/anpr/base64, /api/anpr/binary and /api/anpr/batch, plus
    truncated JPEGs and bytes that are no picture at all;
  - PUT /api/models (detector 320p/640p, reader fp32/int8) and PUT /api/region;
  - PUT /api/threads with 1 to 8 workers;
  - watchlist entries for the samples' plates added and removed;
  - event-stream clients that connect, read a little and drop, plus two that
    read the whole phase and count the alerts they see;
  - deletes of answered rows (single and batch) and history exports;
  - raw connections that send part of an upload and hang up.
Between phases and after the last one the server idles while its resident
memory, open descriptors and threads are sampled from /proc.

Reports: answers by route and outcome, recognitions per second of each
phase, answers slower than 60 s and client time-outs (hangs), 5xx answers
other than 503, the server's counters against what was answered, rows lost
or unexplained, stored alerts that no whole-phase stream reader saw,
pictures without a row or rows without their pictures, and the resource
samples (the last one of each idle spell is where the process settled).

--sides leaves out what runs beside the uploads, and --uploads anpr keeps
to plain uploads, so that a growth can be traced to one activity.

Usage: .venv/bin/python benchmarks/bench_server_chaos.py [--seconds 120]
       [--phases 2] [--idle 120] [--concurrency 12] [--sides models,threads,...]
       [--uploads all|anpr]
"""
import argparse
import asyncio
import base64
import collections
import csv
import io
import json
import os
import random
import re
import sqlite3
import sys
import tempfile
import time
from pathlib import Path

import httpx

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_server_load import ROOT, free_port, start_server, stop_server  # noqa: E402

SAMPLES = ["car_1080p.jpg", "korea_768p.jpg", "street_720p.jpg"]
PICTURE = re.compile(r"^(\d+)_(full|thumb|crop_\d+)\.jpg$")
SIDES = ("models", "threads", "watchlist", "deletes", "exports", "events", "truncated")
PLAIN = False
WATCH = ["品川400り8", "대전94부1426", "EY48SU", "ZZ999ZZ"]


def sample_proc(pid):
    status = Path(f"/proc/{pid}/status").read_text()
    rss = int(re.search(r"VmRSS:\s+(\d+)", status).group(1))
    threads = int(re.search(r"Threads:\s+(\d+)", status).group(1))
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    return rss, fds, threads


class Run:
    def __init__(self, base, port, pid, images):
        self.base, self.port, self.pid, self.images = base, port, pid, images
        self.answered = {}  # detection_id -> watchlist hits answered (None: not said)
        self.kinds = {}
        self.deleted = set()
        self.outcomes = collections.Counter()
        self.server_errors = []
        self.hangs = []
        self.slow = 0
        self.success_false = 0  # single answers success false + failed batch items
        self.sent_ok = 0
        self.samples = []  # (t, phase, rss kB, fds, threads, answers so far)
        self.sse_alerts = []
        self.exports = collections.Counter()
        self.t0 = time.monotonic()
        self.phase = ""
        self.rates = []  # (answers, seconds) of each load phase

    def note(self, route, r):
        if r.status_code >= 500 and r.status_code != 503:
            self.server_errors.append((route, r.status_code, r.text[:300]))


async def uploader(run, client, stop, rng):
    while not stop.is_set():
        name = rng.choice(SAMPLES)
        data = run.images[name]
        kind = "anpr" if PLAIN else rng.choices(
            ["anpr", "region", "base64", "binary", "batch", "truncated", "junk"], [50, 10, 10, 10, 8, 6, 6])[0]
        t0 = time.monotonic()
        try:
            if kind in ("anpr", "region", "truncated", "junk"):
                body = data
                if kind == "truncated":
                    body = data[: rng.randint(200, len(data) // 2)]
                elif kind == "junk":
                    body = os.urandom(rng.randint(10, 5000))
                params = {"pretty": "false"}
                if kind == "region":
                    params["region"] = rng.choice(["kr", "jp", "univ", "eu"])
                r = await client.post("/api/anpr", params=params,
                                      files={"image": ("car.jpg", body, "image/jpeg")})
            elif kind == "base64":
                r = await client.post("/api/anpr/base64", params={"pretty": "false"},
                                      json={"image": base64.b64encode(data).decode()})
            elif kind == "binary":
                r = await client.post("/api/anpr/binary", params={"pretty": "false"}, content=data,
                                      headers={"content-type": "application/octet-stream"})
            else:
                files = [("images", (f"{i}.jpg", run.images[rng.choice(SAMPLES)], "image/jpeg"))
                         for i in range(rng.randint(2, 4))]
                if rng.random() < 0.5:
                    files.append(("images", ("bad.jpg", b"not a picture", "image/jpeg")))
                r = await client.post("/api/anpr/batch", params={"pretty": "false"}, files=files)
        except httpx.TimeoutException:
            run.hangs.append((kind, time.monotonic() - t0))
            continue
        except httpx.HTTPError as e:
            run.outcomes[(kind, "transport " + type(e).__name__)] += 1
            continue
        if time.monotonic() - t0 > 60:
            run.slow += 1
        run.note(kind, r)
        if r.status_code != 200:
            run.outcomes[(kind, r.status_code)] += 1
            continue
        body = r.json()
        if kind == "batch":
            for item in body["results"]:
                answered(run, kind, item, "item ")
        elif not answered(run, kind, body) and kind not in ("truncated", "junk"):
            run.outcomes[(kind, "failed: " + str(body.get("error"))[:80])] += 1


def answered(run, kind, answer, prefix=""):
    """Counts one recognition's answer (a batch item or a whole answer); True when it succeeded."""
    if answer.get("success"):
        run.answered[answer["detection_id"]] = answer.get("watchlist_hits")
        run.kinds[answer["detection_id"]] = kind
        run.sent_ok += 1
        run.outcomes[(kind, prefix + "ok")] += 1
        return True
    run.success_false += 1
    run.outcomes[(kind, prefix + "failed")] += 1
    return False


async def switcher(run, client, stop, rng):
    n = 0
    while not stop.is_set():
        await asyncio.sleep(rng.uniform(1.0, 3.0))
        n += 1
        if n % 2:
            body = {"detector_model": rng.choice(["320p_fp32", "640p_fp32"]),
                    "ocr_model": rng.choice(["fp32", "int8"])}
            r = await client.put("/api/models", json=body)
            run.outcomes[("models", r.status_code)] += 1
        else:
            r = await client.put("/api/region", json={"region": rng.choice(["univ", "kr", "jp", "eu"])})
            run.outcomes[("region", r.status_code)] += 1
        run.note("switch", r)


async def resizer(run, client, stop, rng):
    while not stop.is_set():
        await asyncio.sleep(rng.uniform(1.0, 4.0))
        r = await client.put("/api/threads", params={"count": rng.randint(1, 8)})
        run.outcomes[("threads", r.status_code)] += 1
        run.note("threads", r)
        r = await client.get("/api/threads")
        run.note("threads", r)


async def watcher(run, client, stop, rng):
    while not stop.is_set():
        await asyncio.sleep(rng.uniform(0.3, 1.2))
        r = await client.get("/api/watchlist")
        run.note("watchlist", r)
        listed = r.json() if r.status_code == 200 else []
        if listed and rng.random() < 0.5:
            entry = rng.choice(listed)
            r = await client.delete(f"/api/watchlist/{entry['id']}")
            run.outcomes[("watch-del", r.status_code)] += 1
        else:
            r = await client.post("/api/watchlist", json={"plate": rng.choice(WATCH), "label": "soak"})
            run.outcomes[("watch-add", r.status_code)] += 1
        run.note("watchlist", r)
        for path in ("/api/alerts", "/api/alerts/count", "/api/stats", "/api/stats/chart"):
            r = await client.get(path)
            run.note(path, r)


async def sse_dropper(run, stop, rng):
    """Connects, reads a few frames or bytes, and drops the connection."""
    while not stop.is_set():
        await asyncio.sleep(rng.uniform(0.05, 0.5))
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", run.port)
            writer.write(f"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                         f"Accept: text/event-stream\r\n\r\n".encode())
            await writer.drain()
            mode = rng.random()
            if mode < 0.3:
                pass  # drop at once
            elif mode < 0.8:
                want = rng.randint(1, 4000)
                got = 0
                end = time.monotonic() + rng.uniform(0.1, 3.0)
                while got < want and time.monotonic() < end:
                    try:
                        chunk = await asyncio.wait_for(reader.read(want - got), 0.5)
                    except asyncio.TimeoutError:
                        continue
                    if not chunk:
                        break
                    got += len(chunk)
            else:
                await asyncio.sleep(rng.uniform(0.5, 4.0))  # open, never read
            run.outcomes[("sse", "dropped")] += 1
            if rng.random() < 0.5:
                writer.transport.abort()  # reset
            else:
                writer.close()
        except OSError as e:
            run.outcomes[("sse", "connect " + type(e).__name__)] += 1


async def sse_reader(run, stop, seen):
    """Reads the whole phase; counts alert frames."""
    async with httpx.AsyncClient(base_url=run.base, timeout=None) as client:
        async with client.stream("GET", "/api/events") as r:
            buf = ""
            async for text in r.aiter_text():
                buf += text
                while "\n\n" in buf:
                    frame, buf = buf.split("\n\n", 1)
                    if frame.startswith("data: "):
                        event = json.loads(frame[6:])
                        if event.get("level") == "alert":
                            seen.append(event["detection_id"])
                if stop.is_set():
                    return


async def deleter(run, client, stop, rng):
    n = 0
    while not stop.is_set():
        await asyncio.sleep(rng.uniform(0.3, 0.8))
        alive = sorted(set(run.answered) - run.deleted)
        if not alive:
            continue
        n += 1
        if n % 4 == 0:  # a row probably still saving its pictures
            ids = [max(run.answered) + rng.randint(1, 3)]
        else:
            ids = rng.sample(alive, min(len(alive), 3 if n % 5 == 0 else 1))
        if len(ids) > 1:
            r = await client.post("/api/history/batch-delete", json={"ids": ids})
        else:
            r = await client.delete(f"/api/history/{ids[0]}")
        run.note("delete", r)
        run.outcomes[("delete", r.status_code)] += 1
        if r.status_code == 200:
            run.deleted.update(ids)


async def exporter(run, client, stop, rng):
    n = 0
    while not stop.is_set():
        await asyncio.sleep(rng.uniform(1.0, 2.5))
        n += 1
        fmt = "json" if n % 2 else "csv"
        r = await client.get(f"/api/history/export/{fmt}", params={"limit": 0})
        run.note("export", r)
        if r.status_code != 200:
            run.exports[(fmt, r.status_code)] += 1
            continue
        try:
            if fmt == "json":
                rows = json.loads(r.text)
                bad = [x for x in rows if not isinstance(x, dict) or "detection_id" not in x]
            else:
                rows = list(csv.reader(io.StringIO(r.text)))
                bad = [x for x in rows[1:] if len(x) != len(rows[0])]
            run.exports[(fmt, "ok")] += 1
            if bad:
                run.exports[(fmt, "incomplete rows")] += len(bad)
        except ValueError:
            run.exports[(fmt, "unparsable")] += 1
        r = await client.get("/api/history", params={"limit": 50})
        run.note("history", r)
        r = await client.get("/api/history/search", params={"q": "EY"})
        run.note("search", r)


async def truncator(run, stop, rng):
    """Raw uploads that stop part way and hang up (or reset)."""
    data = run.images["car_1080p.jpg"]
    boundary = "soakboundary"
    head = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"image\"; filename=\"c.jpg\"\r\n"
            f"Content-Type: image/jpeg\r\n\r\n").encode()
    body = head + data + f"\r\n--{boundary}--\r\n".encode()
    while not stop.is_set():
        await asyncio.sleep(rng.uniform(0.1, 0.6))
        route = rng.choice(["/api/anpr", "/api/anpr/binary", "/api/anpr/base64", "/api/anpr/batch"])
        if route in ("/api/anpr", "/api/anpr/batch"):
            payload = body if route == "/api/anpr" else body.replace(b'name="image"', b'name="images"')
            ctype = f"multipart/form-data; boundary={boundary}"
        elif route == "/api/anpr/binary":
            payload, ctype = data, "application/octet-stream"
        else:
            payload = json.dumps({"image": base64.b64encode(data).decode()}).encode()
            ctype = "application/json"
        chunked = rng.random() < 0.25
        hdr = f"POST {route} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: {ctype}\r\n"
        hdr += "Transfer-Encoding: chunked\r\n\r\n" if chunked else f"Content-Length: {len(payload)}\r\n\r\n"
        cut = rng.randint(0, len(payload) - 1)
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", run.port)
            writer.write(hdr.encode())
            part = payload[:cut]
            if chunked and part:
                part = f"{len(part):x}\r\n".encode() + part + b"\r\n"
            for i in range(0, len(part), 65536):
                writer.write(part[i:i + 65536])
                await writer.drain()
            await asyncio.sleep(rng.uniform(0, 1.0))
            if rng.random() < 0.5:
                writer.transport.abort()
            else:
                writer.close()
            run.outcomes[("truncated upload", route)] += 1
        except OSError as e:
            run.outcomes[("truncated upload", "connect " + type(e).__name__)] += 1


async def monitor(run, stop):
    while not stop.is_set():
        rss, fds, threads = sample_proc(run.pid)
        run.samples.append((time.monotonic() - run.t0, run.phase, rss, fds, threads,
                            len(run.answered) + run.success_false))
        try:
            await asyncio.wait_for(stop.wait(), 5.0)
        except asyncio.TimeoutError:
            pass


async def phase(run, seconds, concurrency, seed, sides):
    rng = random.Random(seed)
    stop = asyncio.Event()
    limits = httpx.Limits(max_connections=concurrency + 16, max_keepalive_connections=concurrency + 16)
    seen = [[], []]
    async with httpx.AsyncClient(base_url=run.base, timeout=120, limits=limits) as client:
        tasks = [asyncio.create_task(uploader(run, client, stop, random.Random(rng.random())))
                 for _ in range(concurrency)]
        chosen = {"models": [switcher], "threads": [resizer], "watchlist": [watcher],
                  "deletes": [deleter, deleter], "exports": [exporter]}
        for name, fns in chosen.items():
            if name in sides:
                tasks += [asyncio.create_task(f(run, client, stop, random.Random(rng.random())))
                          for f in fns]
        if "events" in sides:
            tasks += [asyncio.create_task(sse_dropper(run, stop, random.Random(rng.random())))
                      for _ in range(3)]
        if "truncated" in sides:
            tasks += [asyncio.create_task(truncator(run, stop, random.Random(rng.random())))
                      for _ in range(2)]
        readers = [asyncio.create_task(sse_reader(run, stop, s)) for s in seen]
        mon = asyncio.create_task(monitor(run, stop))
        n0, t0 = run.sent_ok + run.success_false, time.monotonic()
        await asyncio.sleep(seconds)
        stop.set()
        await asyncio.gather(*tasks)
        run.rates.append((run.sent_ok + run.success_false - n0, time.monotonic() - t0))
        # the readers stop at their next frame: make one
        await client.get("/api/threads")
        await asyncio.sleep(1.5)
        await client.post("/api/watchlist", json={"plate": "QQ000QQ", "label": "tick"})
        for t in readers:
            try:
                await asyncio.wait_for(t, 10)
            except asyncio.TimeoutError:
                t.cancel()
        await mon
    run.sse_alerts.append(seen)


async def idle(run, seconds):
    stop = asyncio.Event()
    mon = asyncio.create_task(monitor(run, stop))
    await asyncio.sleep(seconds)
    stop.set()
    await mon


def phases(run, count, seconds, concurrency, seed, sides, idle_seconds):
    """Runs a start idle, then `count` load phases each followed by an idle of
    idle_seconds(p) seconds; yields each phase's index once its idle ended."""
    run.phase = "start"
    asyncio.run(idle(run, 6))
    for p in range(count):
        run.phase = f"load {p + 1}"
        asyncio.run(phase(run, seconds, concurrency, seed + p, sides))
        run.phase = f"idle {p + 1}"
        asyncio.run(idle(run, idle_seconds(p)))
        yield p


def check(home, db_path, run):
    con = sqlite3.connect(str(db_path))
    integrity = con.execute("PRAGMA integrity_check").fetchone()[0]
    rows = {r[0]: (r[1] or "", r[2] or "") for r in
            con.execute("SELECT id, image_path, thumbnail_path FROM detections")}
    alerts = collections.Counter(r[0] for r in con.execute("SELECT detection_id FROM alerts"))
    n_alerts = sum(alerts.values())
    con.close()
    expected = set(run.answered) - run.deleted
    lost = sorted(expected - set(rows))
    extra = sorted(set(rows) - expected)
    images = next(Path(home).rglob("results/images"))
    orphans, parts = [], []
    for p in images.iterdir():
        if p.name.endswith(".part"):
            parts.append(p.name)
            continue
        m = PICTURE.match(p.name)
        if m and int(m.group(1)) not in rows:
            orphans.append(p.name)
    missing = [n for full, thumb in rows.values() for n in (full, thumb)
               if n and not (images / n).is_file()]
    without = [i for i, (full, thumb) in rows.items() if not full or not thumb]
    seen = set(i for phase in run.sse_alerts for reader in phase for i in reader)
    alert_unseen = [i for i in alerts if i in rows and i not in seen]
    stray_alerts = [i for i in alerts if i not in rows]
    return dict(integrity=integrity, rows=len(rows), lost=lost[:20], n_lost=len(lost),
                extra=extra[:20], n_extra=len(extra), orphans=len(orphans), parts=len(parts),
                missing=len(missing), without_pictures=len(without),
                alert_unseen=alert_unseen[:20], n_alert_unseen=len(alert_unseen), n_alerts=n_alerts,
                stray_alerts=len(stray_alerts))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=120)
    parser.add_argument("--phases", type=int, default=2)
    parser.add_argument("--idle", type=float, default=120)
    parser.add_argument("--concurrency", type=int, default=12)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--sides", default=",".join(SIDES),
                        help="what runs beside the uploads (comma-separated): " + ", ".join(SIDES))
    parser.add_argument("--uploads", default="all", choices=["all", "anpr"],
                        help="all routes and bad pictures, or plain /api/anpr uploads only")
    args = parser.parse_args()
    sides = set(filter(None, args.sides.split(",")))
    global PLAIN
    PLAIN = args.uploads == "anpr"
    images = {n: (ROOT / "samples" / n).read_bytes() for n in SAMPLES}

    with tempfile.TemporaryDirectory() as home:
        db_path = Path(home) / "chaos.db"
        port = free_port()
        proc = start_server(home, db_path, port)
        base = f"http://127.0.0.1:{port}"
        run = Run(base, port, proc.pid, images)
        counters = {}
        try:
            last = args.phases - 1
            for _ in phases(run, args.phases, args.seconds, args.concurrency, args.seed, sides,
                            lambda p: args.idle if p == last else max(30, args.idle / 4)):
                pass
            counters = httpx.get(base + "/api/health", params={"pretty": "false"}).json()
            counters["stats"] = httpx.get(base + "/api/stats", params={"pretty": "false"}).json()
            counters["alerts"] = httpx.get(base + "/api/alerts/count").json()
        finally:
            alive = proc.poll() is None
            stop_server(proc, 60)
        result = check(home, db_path, run)

    print(f"server alive at the end: {alive}; exit status {proc.returncode}")
    print("answers by route and outcome:")
    for key, n in sorted(run.outcomes.items(), key=lambda kv: str(kv[0])):
        print(f"  {key}: {n}")
    print(f"exports: {dict(run.exports)}")
    print(f"5xx other than 503: {len(run.server_errors)} {run.server_errors[:5]}")
    print(f"hangs (client time-out 120 s): {len(run.hangs)}; answers over 60 s: {run.slow}")
    print(f"answered ok: {run.sent_ok} ({len(run.answered)} ids); failed answers/items: {run.success_false}; "
          f"deleted: {len(run.deleted)}")
    if counters:
        print(f"server counters: requests_served {counters.get('requests_served')} (sent ok {run.sent_ok}), "
              f"errors {counters.get('errors')} (failed answers {run.success_false})")
        print(f"stats: {counters['stats']}; alerts count {counters['alerts']}")
    print(f"rows: {result['rows']} kept, {result['n_lost']} lost {result['lost']}, "
          f"{result['n_extra']} unexplained {result['extra']}")
    print(f"pictures: {result['orphans']} without a row, {result['missing']} recorded but missing, "
          f"{result['parts']} part files, {result['without_pictures']} rows without pictures")
    print(f"alerts stored: {result['n_alerts']}; {result['stray_alerts']} name a deleted row; "
          f"{result['n_alert_unseen']} of kept rows seen by no whole-phase stream reader "
          f"{result['alert_unseen']}")
    for i, phase_seen in enumerate(run.sse_alerts):
        print(f"phase {i + 1}: alert frames seen by the whole-phase readers: "
              f"{[len(s) for s in phase_seen]}")
    print(f"integrity_check: {result['integrity']}")
    for i, (n, secs) in enumerate(run.rates):
        print(f"phase {i + 1}: {n} recognitions answered in {secs:.0f} s ({n / secs:.1f}/s)")
    settled = [s for s, nxt in zip(run.samples, run.samples[1:] + [None])
               if s[1].startswith("idle") and (nxt is None or nxt[1] != s[1])]
    print("settled after each phase (RSS MB, fds, threads): " +
          "; ".join(f"{s[1]}: {s[2] / 1024:.0f}, {s[3]}, {s[4]}" for s in settled))
    print(f"{'t s':>6} {'phase':>7} {'RSS MB':>8} {'fds':>5} {'threads':>7} {'answers':>8}")
    for t, ph, rss, fds, threads, n in run.samples:
        print(f"{t:6.0f} {ph:>7} {rss / 1024:8.1f} {fds:5d} {threads:7d} {n:8d}")


if __name__ == "__main__":
    main()

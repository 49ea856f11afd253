"""Server soak: many uploads with deletes and exports racing, then a check
that rows and pictures agree.

Starts `python -m orvane_anpr.server` (4 workers, private HOME) and sends
10,000 uploads of the 1080p sample at concurrency 32. Meanwhile two tasks
delete rows (answered ones, and ids just past the newest answered one, which
are usually still saving their pictures; one delete in ten is a batch), and
one task exports the whole history as JSON and CSV in turn. Everything stops
at the deadline (default 45 minutes) if the uploads have not finished.

After the server has stopped, it reports: server errors (5xx, or an upload
answered success false), rows lost (answered, not deleted, not in the
history) and rows doubled or unexplained (in the history, not answered or
deleted), pictures without a row, rows whose recorded pictures are missing,
part files left behind, and SQLite's integrity check.

Usage: .venv/bin/python benchmarks/bench_server_soak.py [--uploads N]
       [--concurrency N] [--deadline SECONDS] [--image PATH]
"""
import argparse
import asyncio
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

PICTURE = re.compile(r"^(\d+)_(full|thumb|crop_\d+)\.jpg$")


async def soak(base, image, uploads, concurrency, deadline):
    answered, deleted = set(), set()
    counts = {"uploads": 0, "upload_failed": 0, "server_errors": 0, "deletes": 0,
              "racing_deletes": 0, "exports": 0}
    done = asyncio.Event()
    limits = httpx.Limits(max_connections=concurrency + 8, max_keepalive_connections=concurrency + 8)
    async with httpx.AsyncClient(base_url=base, timeout=600, limits=limits) as client:
        queue = iter(range(uploads))

        async def uploader():
            for _ in queue:
                if time.monotonic() > deadline:
                    return
                r = await client.post("/api/anpr", files={"image": ("car.jpg", image, "image/jpeg")})
                counts["uploads"] += 1
                if r.status_code >= 500:
                    counts["server_errors"] += 1
                    continue
                body = r.json()
                if r.status_code != 200 or not body.get("success"):
                    counts["upload_failed"] += 1
                    continue
                answered.add(body["detection_id"])

        async def deleter(seed):
            rng = random.Random(seed)
            n = 0
            while not done.is_set():
                await asyncio.sleep(0.5)
                if not answered:
                    continue
                n += 1
                newest = max(answered)
                racing = n % 3 == 0
                if racing:  # a row that is probably still saving its pictures
                    ids = [newest + rng.randint(1, 4)]
                else:
                    ids = rng.sample(sorted(answered - deleted), min(3 if n % 10 == 0 else 1,
                                                                     len(answered - deleted)))
                    if not ids:
                        continue
                if len(ids) > 1:
                    r = await client.post("/api/history/batch-delete", json={"ids": ids})
                    ok = r.status_code == 200
                else:
                    r = await client.delete(f"/api/history/{ids[0]}")
                    ok = r.status_code == 200
                if r.status_code >= 500:
                    counts["server_errors"] += 1
                elif ok:
                    counts["deletes"] += 1
                    counts["racing_deletes"] += racing
                    deleted.update(ids)

        async def exporter():
            n = 0
            while not done.is_set():
                await asyncio.sleep(2.0)
                fmt = "json" if n % 2 == 0 else "csv"
                n += 1
                r = await client.get(f"/api/history/export/{fmt}", params={"limit": 0})
                if r.status_code >= 500:
                    counts["server_errors"] += 1
                else:
                    counts["exports"] += 1

        side = [asyncio.create_task(deleter(1)), asyncio.create_task(deleter(2)),
                asyncio.create_task(exporter())]
        await asyncio.gather(*(uploader() for _ in range(concurrency)))
        done.set()
        await asyncio.gather(*side)
    return answered, deleted, counts


def check(home, db_path, answered, deleted):
    con = sqlite3.connect(str(db_path))
    integrity = con.execute("PRAGMA integrity_check").fetchone()[0]
    rows = {r[0]: (r[1] or "", r[2] or "") for r in
            con.execute("SELECT id, image_path, thumbnail_path FROM detections")}
    con.close()
    # A racing delete of an id never answered may have hit a row whose
    # request then failed; answered ids are what the client knows of.
    expected = answered - deleted
    lost = expected - set(rows)
    extra = set(rows) - expected
    images = Path(home) / ".config" / "orvane_anpr" / "results" / "images"
    if not images.is_dir():
        images = next(Path(home).rglob("results/images"))
    orphans, parts, pictured = [], [], set()
    for p in images.iterdir():
        if p.name.endswith(".part"):
            parts.append(p.name)
            continue
        m = PICTURE.match(p.name)
        if not m:
            continue
        if int(m.group(1)) not in rows:
            orphans.append(p.name)
    missing = []
    for row_id, (full, thumb) in rows.items():
        for name in (full, thumb):
            if name and not (images / name).is_file():
                missing.append(name)
        if full:
            pictured.add(row_id)
    return {"integrity": integrity, "rows": len(rows), "lost": len(lost), "extra": len(extra),
            "orphans": len(orphans), "missing": len(missing), "parts": len(parts),
            "without_pictures": len(rows) - len(pictured)}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--uploads", type=int, default=10000)
    parser.add_argument("--concurrency", type=int, default=32)
    parser.add_argument("--deadline", type=float, default=45 * 60, help="seconds")
    parser.add_argument("--image", default=str(ROOT / "samples" / "car_1080p.jpg"))
    args = parser.parse_args()
    image = Path(args.image).read_bytes()

    with tempfile.TemporaryDirectory() as home:
        db_path = Path(home) / "soak.db"
        port = free_port()
        proc = start_server(home, db_path, port)
        t0 = time.monotonic()
        try:
            answered, deleted, counts = asyncio.run(
                soak(f"http://127.0.0.1:{port}", image, args.uploads, args.concurrency,
                     t0 + args.deadline))
        finally:
            elapsed = time.monotonic() - t0
            stop_server(proc, 60)
        result = check(home, db_path, answered, deleted)

    print(f"{counts['uploads']} uploads at concurrency {args.concurrency} in {elapsed:.0f} s "
          f"({counts['uploads'] / elapsed:.1f}/s); {counts['deletes']} deletes "
          f"({counts['racing_deletes']} of rows not yet answered), {counts['exports']} exports")
    print(f"server errors: {counts['server_errors']}   uploads answered failed: {counts['upload_failed']}")
    print(f"rows: {result['rows']} kept, {result['lost']} lost, {result['extra']} doubled or unexplained; "
          f"{result['without_pictures']} without pictures")
    print(f"pictures: {result['orphans']} without a row, {result['missing']} recorded but missing, "
          f"{result['parts']} part files left")
    print(f"integrity_check: {result['integrity']}")
    clean = (counts["server_errors"] == 0 and result["lost"] == 0 and result["extra"] == 0
             and result["orphans"] == 0 and result["missing"] == 0 and result["integrity"] == "ok")
    print("soak: " + ("clean" if clean else "FAULTS FOUND"))
    if counts["uploads"] < args.uploads:
        print(f"deadline reached after {counts['uploads']} of {args.uploads} uploads")


if __name__ == "__main__":
    main()

"""Records routes on a 100,000-row history: listing, search, statistics, export.

Fills a history database (rows 30 s apart up to now, six in ten of those with
plates carrying vehicle data, 50 watchlist entries), starts `python -m orvane_anpr.server` on
it (private HOME, health monitor and vehicle attributes off) and measures over
HTTP:
  - the p50 latency of 20 calls of GET /api/history, /api/history/search with
    a plate query and with vehicle filters, /api/stats and /api/stats/chart
    (target: each below 100 ms);
  - the CSV export (limit 10,000 and all rows): rows per second and the
    server's peak resident memory above its level before the export (target:
    flat in the number of rows);
and, in the same run, a plain in-memory export of the same rows in Python
(sqlite3, json, csv into one string, the watchlist read per record) with its
rows per second and peak memory, and the ratios.

Usage: .venv/bin/python benchmarks/bench_records.py [--rows 100000]
"""
import argparse
import csv
import io
import json
import os
import random
import sqlite3
import statistics
import sys
import tempfile
import threading
import time
from datetime import datetime, timedelta
from pathlib import Path

import httpx

ROOT = Path(__file__).resolve().parent.parent
for p in (ROOT, ROOT / "benchmarks"):
    if str(p) not in sys.path:
        sys.path.insert(0, str(p))

from bench_history import fill as fill_history  # noqa: E402
from bench_server_load import free_port, start_server, stop_server  # noqa: E402

from orvane_anpr.orvane_anpr_server_db import ANPRDatabase  # noqa: E402

def fill(path, rows, rng):
    """`rows` detections 30 s apart up to now, and 50 watchlist entries."""
    ANPRDatabase(path)  # schema
    fill_history(path, rows, rng, start=datetime.now() - timedelta(seconds=30 * rows))
    with sqlite3.connect(str(path)) as conn:
        plates = [json.loads(p)[0] for (p,) in conn.execute(
            "SELECT plates FROM detections WHERE num_plates > 0 ORDER BY id LIMIT 50")]
        conn.executemany("INSERT INTO watchlist (plate, label, created_at) VALUES (?, ?, ?)",
                         [(p, f"w{k}", datetime.now().isoformat()) for k, p in enumerate(plates)])
    conn.close()


def rss_bytes(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


class PeakRss:
    """Samples a process's resident memory every 5 ms while in the block."""

    def __init__(self, pid):
        self.pid, self.peak, self._stop = pid, 0, threading.Event()

    def __enter__(self):
        self.base = rss_bytes(self.pid)
        self.peak = self.base
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        return self

    def _run(self):
        while not self._stop.wait(0.005):
            self.peak = max(self.peak, rss_bytes(self.pid))

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(5)
        self.peak = max(self.peak, rss_bytes(self.pid))

    @property
    def growth_mb(self):
        return (self.peak - self.base) / 2**20


def p50_ms(client, path, calls=20):
    client.get(path).raise_for_status()  # warm-up
    times = []
    for _ in range(calls):
        t0 = time.perf_counter()
        r = client.get(path)
        times.append(time.perf_counter() - t0)
        r.raise_for_status()
    return statistics.median(times) * 1e3, len(r.json()) if r.text.startswith("[") else None


def server_export(base, pid, limit):
    """Rows per second and memory growth of one streamed CSV export."""
    t0 = time.perf_counter()
    with PeakRss(pid) as mem, httpx.stream("GET", f"{base}/api/history/export/csv",
                                           params={"limit": limit}, timeout=600) as r:
        r.raise_for_status()
        lines = sum(chunk.count(b"\n") for chunk in r.iter_bytes())  # every line ends "\r\n"
        elapsed = time.perf_counter() - t0
    return (lines - 1) / elapsed, lines - 1, mem.growth_mb


def plain_export(path, limit):
    """The export built whole in memory, as a plain Python server would."""
    conn = sqlite3.connect(str(path))
    conn.row_factory = sqlite3.Row
    records = [dict(r) for r in conn.execute(
        "SELECT * FROM detections ORDER BY timestamp DESC LIMIT ?", (limit,))]
    for rec in records:
        for key in ("plates", "confidences", "bboxes", "mmc_data"):
            if rec[key]:
                rec[key] = json.loads(rec[key])
        alerts = []
        if rec["plates"]:
            watch = conn.execute("SELECT * FROM watchlist").fetchall()
            norm = [w["plate"].upper().replace(" ", "").replace("-", "") for w in watch]
            for p in rec["plates"]:
                q = p.upper().replace(" ", "").replace("-", "")
                alerts += [{"plate": p, "label": w["label"]} for w, n in zip(watch, norm) if n == q]
        rec["watchlist_alerts"] = alerts
    rows = []
    for rec in records:
        plates, confs, boxes = rec["plates"] or [], rec["confidences"] or [], rec["bboxes"] or []
        per = (rec["mmc_data"] or {}).get("per_plate", [])
        for i in range(max(len(plates), 1)):
            v = per[i] if i < len(per) else {}
            plate = plates[i] if i < len(plates) else ""
            label = next((a["label"] for a in rec["watchlist_alerts"] if a["plate"] == plate), "")
            rows.append({
                "detection_id": rec["id"], "timestamp": rec["timestamp"], "plate": plate,
                "confidence": confs[i] if i < len(confs) else 0,
                "bbox": "|".join(str(x) for x in (boxes[i] if i < len(boxes) else [])),
                "processing_sec": round(rec["processing_time"] or 0, 3),
                "detector_sec": round(rec["detector_time"] or 0, 3),
                "ocr_sec": round(rec["ocr_time"] or 0, 3),
                **{k: v.get(k, "") for k in ("mmc_make", "mmc_model", "mmc_color", "mmc_type",
                                             "mmc_plate_nation", "mmc_vehicle_side")},
                "watchlist_label": label})
    out = io.StringIO()
    writer = csv.DictWriter(out, fieldnames=list(rows[0]))
    writer.writeheader()
    writer.writerows(rows)
    body = out.getvalue().encode()
    conn.close()
    return len(rows), body


def measure_plain(path, limit):
    with PeakRss(os.getpid()) as mem:
        t0 = time.perf_counter()
        n, body = plain_export(path, limit)
        elapsed = time.perf_counter() - t0
        del body
    return n / elapsed, n, mem.growth_mb


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rows", type=int, default=100_000)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="bench_records_") as home:
        db_path = Path(home) / "history.db"
        t0 = time.perf_counter()
        fill(db_path, args.rows, random.Random(11))
        print(f"history of {args.rows:,} rows written in {time.perf_counter() - t0:.1f} s")
        port = free_port()
        proc = start_server(home, db_path, port)
        base = f"http://127.0.0.1:{port}"
        try:
            with httpx.Client(base_url=base, timeout=120) as client:
                assert client.get("/api/history?limit=1&pretty=false").json(), "empty history"
                cases = [
                    ("GET /api/history", "/api/history"),
                    ("search q=AB", "/api/history/search?q=AB"),
                    ("search make+colour", "/api/history/search?mmc_make=Kia&mmc_color=white"),
                    ("search q=7 make min_conf=50",
                     "/api/history/search?q=7&mmc_make=kia&min_confidence=50"),
                    ("search, no match (whole table)", "/api/history/search?q=QQQQQQQ"),
                    ("GET /api/stats", "/api/stats"),
                    ("GET /api/stats/chart", "/api/stats/chart"),
                    ("chart, period 840 h (all rows)", "/api/stats/chart?period=840"),
                ]
                print("\nLatency over HTTP, p50 of 20 calls (target < 100 ms)")
                print(f"{'call':34} {'p50 ms':>8} {'rows':>6}  verdict")
                for name, path in cases:
                    ms, n = p50_ms(client, path)
                    print(f"{name:34} {ms:8.1f} {'' if n is None else n:>6}  "
                          f"{'ok' if ms < 100 else 'ABOVE TARGET'}")

            print("\nCSV export: streamed by the server against a plain in-memory build")
            print(f"{'limit':>8} {'rows':>8} {'server rows/s':>14} {'server +MB':>11} "
                  f"{'plain rows/s':>13} {'plain +MB':>10} {'speed':>7} {'memory':>8}")
            for limit in (10_000, args.rows):
                a_rate, a_rows, a_mem = server_export(base, proc.pid, limit)
                b_rate, b_rows, b_mem = measure_plain(db_path, limit)
                assert a_rows == b_rows, (a_rows, b_rows)
                print(f"{limit:8,} {a_rows:8,} {a_rate:14,.0f} {a_mem:11.1f} {b_rate:13,.0f} "
                      f"{b_mem:10.1f} {a_rate / b_rate:6.2f}x {b_mem / max(a_mem, 1.0):7.1f}x")
            print("\nspeed = server rows/s over plain rows/s (the server's figure includes"
                  "\nHTTP); memory = plain growth over server growth (resident memory above"
                  "\nthe level before the export, sampled every 5 ms; a growth below 1 MB\ncounts as 1 MB in the ratio).")
        finally:
            stop_server(proc)


if __name__ == "__main__":
    main()

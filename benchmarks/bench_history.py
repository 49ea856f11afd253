"""Detection history: recording speed and plate-search latency.

Runs ANPRDatabase (C++ over SQLite's C library) side by side with a plain
Python sqlite3 path doing the same steps (a connection per call with the same
5 s busy time-out, the same write-ahead-log journal, json.dumps / json.loads,
statements that select the same rows), in one run, and prints the ratios.
The sides take turns; figures are medians; inserts that fail ("database is
locked") are counted on both sides, and a search case stops the run unless
both sides return the same rows.

    .venv/bin/python benchmarks/bench_history.py [--rows 100000] [--inserts 2000]

Everything is written to a temporary folder that is removed at the end.
"""
import argparse
import contextlib
import json
import random
import shutil
import sqlite3
import statistics
import sys
import tempfile
import threading
import time
from datetime import datetime, timedelta
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from orvane_anpr.orvane_anpr_server_db import ANPRDatabase  # noqa: E402
from benchkit import interleaved  # noqa: E402


class PlainHistory:
    """The same operations written directly on Python's sqlite3."""

    def __init__(self, db_path):
        self.db_path = Path(db_path)

    def _conn(self):
        conn = sqlite3.connect(str(self.db_path), timeout=5.0)
        conn.row_factory = sqlite3.Row
        return conn

    @staticmethod
    def _row(row):
        d = dict(row)
        for key in ("plates", "confidences", "bboxes", "mmc_data", "detection_confidences"):
            if d.get(key):
                try:
                    d[key] = json.loads(d[key])
                except (json.JSONDecodeError, TypeError):
                    pass
        return d

    def add_detection(self, plates, confidences, bboxes, processing_time, detector_time,
                      ocr_time, image_path=None, thumbnail_path=None, success=True,
                      detection_confidences=None):
        with contextlib.closing(self._conn()) as conn, conn:
            cur = conn.execute(
                "INSERT INTO detections (timestamp, num_plates, plates, confidences, bboxes, "
                "processing_time, detector_time, ocr_time, image_path, thumbnail_path, success, "
                "detection_confidences) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                (datetime.now().isoformat(), len(plates), json.dumps(plates),
                 json.dumps(confidences), json.dumps(bboxes), processing_time, detector_time,
                 ocr_time, image_path, thumbnail_path, 1 if success else 0,
                 json.dumps(detection_confidences) if detection_confidences else None))
            return cur.lastrowid

    def search_plates(self, query="", date_from=None, date_to=None, min_confidence=0,
                      mmc_make="", limit=100, offset=0):
        """Plate texts matched one by one (json_each), the confidence filter in
        the statement so that pages count only rows that pass."""
        sql, params, cond = "SELECT * FROM detections", [], []
        if query:
            cond.append("EXISTS (SELECT 1 FROM json_each(plates) WHERE value LIKE ?)")
            params.append(f"%{query}%")
        if date_from:
            cond.append("timestamp >= ?")
            params.append(date_from)
        if date_to:
            cond.append("timestamp <= ?")
            params.append(date_to)
        if min_confidence > 0:
            cond.append("EXISTS (SELECT 1 FROM json_each(confidences) WHERE value >= ?)")
            params.append(min_confidence)
        if mmc_make:
            cond.append("mmc_data LIKE ?")
            params.append(f'%"mmc_make"%{mmc_make}%')
        if cond:
            sql += " WHERE " + " AND ".join(cond)
        sql += " ORDER BY timestamp DESC LIMIT ? OFFSET ?"
        params += [limit, offset]
        with contextlib.closing(self._conn()) as conn:
            return [self._row(r) for r in conn.execute(sql, params).fetchall()]


def sample_detection(rng):
    n = rng.choice((0, 1, 1, 1, 2, 2, 3))
    plates = ["".join(rng.choice("ABCDEFGHJKLMNPRSTUVWXYZ0123456789") for _ in range(7))
              for _ in range(n)]
    return dict(
        plates=plates,
        confidences=[round(rng.uniform(20, 99), 1) for _ in plates],
        bboxes=[[round(rng.random(), 4) for _ in range(4)] for _ in plates],
        processing_time=rng.uniform(0.02, 0.3),
        detector_time=rng.uniform(0.01, 0.1),
        ocr_time=rng.uniform(0.01, 0.1),
        detection_confidences=[round(rng.random(), 3) for _ in plates],
    )


def fill(path, rows, rng, start=datetime(2024, 1, 1)):
    """Writes `rows` detections in bulk, 30 s apart from `start` (set-up, not
    measured)."""
    conn = sqlite3.connect(str(path))
    makes = ["Kia", "Hyundai", "Toyota", "Ford", "BMW", "Audi"]
    colours = ["white", "black", "silver", "red", "blue"]
    data = []
    for i in range(rows):
        d = sample_detection(rng)
        mmc = None
        if d["plates"] and rng.random() < 0.6:
            mmc = json.dumps({"meta": {"mmc_model_sec": 0.01},
                              "per_plate": [{"mmc_make": rng.choice(makes),
                                             "mmc_color": rng.choice(colours)}
                                            for _ in d["plates"]]})
        ts = (start + timedelta(seconds=30 * i, microseconds=rng.randrange(1, 10**6))).isoformat()
        data.append((ts, len(d["plates"]), json.dumps(d["plates"]), json.dumps(d["confidences"]),
                     json.dumps(d["bboxes"]), d["processing_time"], d["detector_time"],
                     d["ocr_time"], 1, json.dumps(d["detection_confidences"]) or None, mmc))
    with conn:
        conn.executemany(
            "INSERT INTO detections (timestamp, num_plates, plates, confidences, bboxes, "
            "processing_time, detector_time, ocr_time, success, detection_confidences, mmc_data) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", data)
    conn.close()


def insert_rate(db, items, threads):
    """(inserts per second, failed inserts, first failure text) with `threads`
    threads sharing the items."""
    per = len(items) // threads
    failed, first = [0], [""]
    lock = threading.Lock()

    def work(chunk):
        for d in chunk:
            try:
                db.add_detection(**d)
            except Exception as exc:  # noqa: BLE001 - "database is locked" and the like
                with lock:
                    failed[0] += 1
                    first[0] = first[0] or f"{type(exc).__name__}: {exc}"

    t0 = time.perf_counter()
    ts = [threading.Thread(target=work, args=(items[k * per:(k + 1) * per],))
          for k in range(threads)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    return (per * threads - failed[0]) / (time.perf_counter() - t0), failed[0], first[0]


def journal_mode(path):
    with contextlib.closing(sqlite3.connect(str(path))) as c:
        return c.execute("PRAGMA journal_mode").fetchone()[0]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rows", type=int, default=100_000)
    ap.add_argument("--inserts", type=int, default=2000)
    ap.add_argument("--repeat", type=int, default=15)
    ap.add_argument("--insert-rounds", type=int, default=3)
    args = ap.parse_args()
    rng = random.Random(7)
    tmp = Path(tempfile.mkdtemp(prefix="bench_history_"))
    try:
        print(f"SQLite {sqlite3.sqlite_version}; temporary folder {tmp}")
        print(f"\nRecording (add_detection, one connection and transaction per call), "
              f"median of {args.insert_rounds} rounds, the sides taking turns")
        print(f"{'case':30} {'C++ /s':>9} {'Python /s':>10} {'ratio':>7} {'failed C++/Python':>18}")
        single = None
        for threads in (1, 8):
            rates = {"ours": [], "plain": []}
            failed = {"ours": 0, "plain": 0}
            first = ""
            for r in range(args.insert_rounds):
                round_rng = random.Random(r)
                items = [sample_detection(round_rng) for _ in range(args.inserts)]
                for side in (("ours", "plain") if r % 2 == 0 else ("plain", "ours")):
                    path = tmp / f"ins_{side}_{threads}_{r}.db"
                    ANPRDatabase(path)  # the schema, and the write-ahead log, for both
                    assert journal_mode(path) == "wal"
                    db = ANPRDatabase(path) if side == "ours" else PlainHistory(path)
                    rate, bad, text = insert_rate(db, items, threads)
                    rates[side].append(rate)
                    failed[side] += bad
                    first = first or text
            a, b = statistics.median(rates["ours"]), statistics.median(rates["plain"])
            single = a / b if threads == 1 else single
            note = "" if threads == 1 else f"   (1 thread: {single:.2f}x)"
            case = f"{args.inserts} inserts, {threads} thread(s)"
            print(f"{case:30} {a:9.0f} {b:10.0f} {a / b:6.2f}x {failed['ours']:>9}/{failed['plain']:<8}"
                  f"{note}")
            if first:
                print(f"    first failure: {first}")

        print(f"\nSearch on a {args.rows:,}-row history (median of {args.repeat}, ms, "
              "the sides taking turns; both return the same rows)")
        base = tmp / "hist.db"
        ANPRDatabase(base)
        fill(base, args.rows, rng)
        ours = ANPRDatabase(base)
        plain = PlainHistory(base)
        cases = [
            ("first page, no filter", {}),
            ("query 'AB'", {"query": "AB"}),
            ("query 'A', page 51 (offset 5000)", {"query": "A", "offset": 5000}),
            ("min_confidence 90", {"min_confidence": 90}),
            ("mmc_make kia", {"mmc_make": "kia"}),
            ("date range (one day)", {"date_from": "2024-01-10", "date_to": "2024-01-11"}),
            ("query + make + confidence", {"query": "7", "mmc_make": "kia",
                                           "min_confidence": 50}),
            ("no match (full scan)", {"query": "QQQQQQ"}),
        ]
        print(f"{'case':34} {'C++':>9} {'Python':>9} {'ratio':>7}  rows  failed")
        for name, kw in cases:
            ids_ours = [r["id"] for r in ours.search_plates(**kw)]
            ids_plain = [r["id"] for r in plain.search_plates(**kw)]
            if ids_ours != ids_plain:
                sys.exit(f"{name}: the sides return different rows "
                         f"({len(ids_ours)} / {len(ids_plain)})")
            t = interleaved({"ours": lambda: ours.search_plates(**kw),
                             "plain": lambda: plain.search_plates(**kw)}, args.repeat)
            a, b = t["ours"].median, t["plain"].median
            print(f"{name:34} {a * 1e3:9.2f} {b * 1e3:9.2f} {b / a:6.2f}x  {len(ids_ours):4}"
                  f"  {t['ours'].failures + t['plain'].failures:6}")
        print("\nratio = Python time / C++ time (above 1: C++ faster).")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()

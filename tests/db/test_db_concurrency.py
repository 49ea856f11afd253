"""Several writers and readers at once: nothing lost, no lock error escapes."""
import sqlite3
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from orvane_anpr.orvane_anpr_server_db import ANPRDatabase

from .dbhelp import detection, new_db, raw, sql

ROOT = Path(__file__).resolve().parents[2]

OTHER_PROCESS = """
import sys
from orvane_anpr.orvane_anpr_server_db import ANPRDatabase
db = ANPRDatabase(sys.argv[1])
for i in range(int(sys.argv[2])):
    db.add_detection([f"PROC-{i}"], [50.0], [[0, 0, 1, 1]], 0.1, 0.05, 0.05)
"""


def test_eight_writers_with_readers_lose_nothing(tmp_path):
    db = new_db(tmp_path)
    twin = ANPRDatabase(db.db_path)  # a second object on the same file
    db.add_watchlist("T3-1")
    threads_n, per_thread, proc_n = 8, 200, 150
    errors, ids = [], [[] for _ in range(threads_n)]
    done = threading.Event()

    def writer(k):
        target = db if k % 2 else twin
        try:
            for i in range(per_thread):
                row_id = target.add_detection([f"T{k}-{i}"], [float(i % 100)], [[0, 0, 1, 1]],
                                              0.1, 0.05, 0.05)
                ids[k].append(row_id)
                if i % 20 == 0:
                    target.update_image_paths(row_id, f"img/{row_id}.jpg", f"th/{row_id}.jpg")
                for match in target.check_watchlist([f"T{k}-{i}"]):
                    target.add_alert(match["detected_plate"], match["label"], row_id, 1.0)
        except BaseException as exc:  # noqa: BLE001 - reported below
            errors.append(exc)

    def reader():
        try:
            while not done.is_set():
                db.get_history(limit=50)
                db.search_plates(query="T", min_confidence=50, limit=20)
                db.get_statistics()
                db.get_top_plates()
                twin.get_alert_count()
        except BaseException as exc:  # noqa: BLE001
            errors.append(exc)

    other = subprocess.Popen([sys.executable, "-c", OTHER_PROCESS, str(db.db_path), str(proc_n)],
                             cwd=ROOT, stderr=subprocess.PIPE, text=True)
    readers = [threading.Thread(target=reader) for _ in range(3)]
    writers = [threading.Thread(target=writer, args=(k,)) for k in range(threads_n)]
    for t in readers + writers:
        t.start()
    for t in writers:
        t.join()
    done.set()
    for t in readers:
        t.join()
    _, err = other.communicate(timeout=120)
    assert other.returncode == 0, err
    assert errors == []

    written = [i for chunk in ids for i in chunk]
    assert len(written) == len(set(written)) == threads_n * per_thread
    stored = dict(sql(db, "SELECT id, plates FROM detections"))
    assert len(stored) == threads_n * per_thread + proc_n
    for k in range(threads_n):
        assert [stored[i] for i in ids[k]] == [f'["T{k}-{i}"]' for i in range(per_thread)]
    # T3-1, T3-10..T3-19 and T3-100..T3-199 hold the watched text.
    assert db.get_alert_count() == 1 + 10 + 100
    assert db.get_statistics()["total_detections"] == threads_n * per_thread + proc_n


@pytest.mark.parametrize("hold_s, succeeds", [(0.5, True), (6.0, False)])
def test_waiting_writers_each_wait_five_seconds_at_most(tmp_path, hold_s, succeeds):
    """Several writers of this process wait together while another connection
    holds the lock: none waits longer than five seconds, however many queue."""
    db = new_db(tmp_path)
    twin = ANPRDatabase(db.db_path)
    blocker = raw(db)
    blocker.isolation_level = None
    blocker.execute("BEGIN IMMEDIATE")
    outcomes = [{} for _ in range(4)]

    def write(k):
        start = time.monotonic()
        try:
            outcomes[k]["id"] = detection(db if k % 2 else twin)
        except Exception as exc:  # noqa: BLE001
            outcomes[k]["error"] = exc
        outcomes[k]["waited"] = time.monotonic() - start

    threads = [threading.Thread(target=write, args=(k,)) for k in range(len(outcomes))]
    for t in threads:
        t.start()
    ticks, end = 0, time.monotonic() + hold_s
    while time.monotonic() < end:  # the interpreter keeps running while SQLite waits
        ticks += 1
        time.sleep(0.01)
    blocker.execute("COMMIT")
    blocker.close()
    for t in threads:
        t.join(timeout=30)
    assert not any(t.is_alive() for t in threads)
    assert ticks > 20
    if succeeds:
        assert all("error" not in o and db.get_detection(o["id"]) for o in outcomes)
    else:
        for o in outcomes:
            err = o["error"]
            assert type(err).__name__ == "OperationalError" and str(err) == "database is locked"
            assert 4.5 < o["waited"] < 6.0
        assert db.get_history() == []


def test_setting_up_a_new_file_waits_for_another_writer(tmp_path):
    """A process that sets the file up while another one writes to it waits for
    the lock instead of failing at once."""
    path = tmp_path / "new.db"
    blocker = sqlite3.connect(str(path), isolation_level=None)
    blocker.execute("BEGIN IMMEDIATE")  # the file exists, in no journal mode of ours yet
    outcome = {}

    def construct():
        try:
            outcome["db"] = ANPRDatabase(path)
        except Exception as exc:  # noqa: BLE001
            outcome["error"] = exc

    t = threading.Thread(target=construct)
    t.start()
    t.join(timeout=0.5)
    still_waiting = t.is_alive()
    blocker.execute("COMMIT")
    blocker.close()
    t.join(timeout=10)
    assert outcome.keys() == {"db"} and still_waiting
    detection(outcome["db"])
    assert len(outcome["db"].get_history()) == 1

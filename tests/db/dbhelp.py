"""Small helpers shared by the history tests."""
import sqlite3
from contextlib import closing

from orvane_anpr.orvane_anpr_server_db import ANPRDatabase


def raw(db):
    """A plain sqlite3 connection to the history file, rows by column name."""
    conn = sqlite3.connect(str(db.db_path), timeout=5.0)
    conn.row_factory = sqlite3.Row
    return conn


def sql(db, statement, params=()):
    """Runs one statement on the file and returns all rows as tuples."""
    with closing(raw(db)) as conn, conn:
        return [tuple(r) for r in conn.execute(statement, params).fetchall()]


def columns(db, table):
    return [r[1] for r in sql(db, f"PRAGMA table_info({table})")]


def set_time(db, table, row_id, text, column="timestamp"):
    sql(db, f"UPDATE {table} SET {column} = ? WHERE id = ?", (text, row_id))


def detection(db, plates=("AB123",), confidences=None, **kw):
    """Records one detection with sensible defaults and returns its id."""
    plates = list(plates)
    if confidences is None:
        confidences = [90.0] * len(plates)
    kw.setdefault("bboxes", [[0.1, 0.2, 0.3, 0.4] for _ in plates])
    kw.setdefault("processing_time", 0.1)
    kw.setdefault("detector_time", 0.05)
    kw.setdefault("ocr_time", 0.05)
    return db.add_detection(plates, list(confidences), **kw)


def new_db(tmp_path, name="history.db"):
    return ANPRDatabase(tmp_path / name)

"""Which writes wait for the disk: a new row does, its picture names do not
(the next row's commit carries them to the disk)."""
import re
import shutil
import subprocess
import sys
import textwrap

import pytest

SCRIPT = textwrap.dedent("""
    import sys
    from orvane_anpr.orvane_anpr_server_db import ANPRDatabase
    db = ANPRDatabase(sys.argv[1])
    rows, names = int(sys.argv[2]), int(sys.argv[3])
    for _ in range(rows):
        row = db.add_detection(["AB1"], [90.0], [[1, 2, 3, 4]], 0.1, 0.05, 0.05)
        for _ in range(names):
            db.update_image_paths(row, image_path=f"{row}_full.jpg", thumbnail_path=f"{row}_thumb.jpg")
    print(len(db.get_history()), db.get_history(limit=1)[0]["image_path"])
""")


def disk_waits(tmp_path, rows, names):
    """fsync/fdatasync calls of a process that writes `rows` rows and sets
    their picture names `names` times each, and what it read back."""
    db = tmp_path / f"{rows}-{names}.db"
    trace = tmp_path / f"{rows}-{names}.trace"
    out = subprocess.run(["strace", "-f", "-qq", "-e", "trace=fsync,fdatasync", "-o", str(trace),
                          sys.executable, "-c", SCRIPT, str(db), str(rows), str(names)],
                         capture_output=True, text=True, timeout=120, check=True).stdout
    return len(re.findall(r"\b(fsync|fdatasync)\(", trace.read_text())), out.split()


@pytest.mark.skipif(shutil.which("strace") is None, reason="needs strace")
def test_picture_names_do_not_wait_for_the_disk(tmp_path):
    one, read = disk_waits(tmp_path, 1, 0)
    assert read == ["1", "None"]
    two, _ = disk_waits(tmp_path, 2, 0)
    assert two > one  # each new row waits for the disk
    named, read = disk_waits(tmp_path, 1, 3)
    assert read == ["1", "1_full.jpg"]
    assert named == one

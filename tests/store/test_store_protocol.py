"""The download protocol: cache check, update check, transfer, fallbacks."""
import email.utils
import os
import re
from pathlib import Path

import pytest

from tests.support.onnx_models import sized_model
from tests.support.ports import free_port

from .conftest import V14, download_lines, gets, heads, keys, leftovers

NEW = sized_model(16384)  # two pieces
OLD = b"old copy " * 1000
DATE = 1_700_000_000
HTTP_DATE = email.utils.formatdate(DATE, usegmt=True)
OLD_DATE = "Mon, 01 Jan 2001 00:00:00 GMT"


def closed_port_url():
    return f"http://127.0.0.1:{free_port()}/"


def put_cache(data_dir, data, sidecar=None):
    data_dir.mkdir(parents=True, exist_ok=True)
    (data_dir / V14).write_bytes(data)
    if sidecar is not None:
        (data_dir / (V14 + ".last_modified")).write_text(sidecar)


# id, setup(server, data_dir, monkeypatch), expected keys after P1,
# expected data file content (None: call fails), expected sidecar (None: absent),
# (HEAD count, GET count)
CASES = [
    ("current-by-sidecar",
     lambda s, d, mp: put_cache(d, OLD, HTTP_DATE + " \n"),
     ["C1", "U1", "U2", "U3", "U4", "U5"], OLD, HTTP_DATE + " \n", (1, 0)),
    ("current-by-size",
     lambda s, d, mp: put_cache(d, b"x" * len(NEW)),
     ["C1", "U1", "U2", "U3", "U7", "U8"], b"x" * len(NEW), HTTP_DATE, (1, 0)),
    ("current-by-size-no-date",
     lambda s, d, mp: (put_cache(d, b"x" * len(NEW)), setattr(s, "no_last_modified", True)),
     ["C1", "U1", "U2", "U3", "U7", "U8"], b"x" * len(NEW), None, (1, 0)),
    ("newer-version",
     lambda s, d, mp: put_cache(d, OLD, OLD_DATE),
     ["C1", "U1", "U2", "U3", "U4", "U6", "D1", "D2", "D3"], NEW, HTTP_DATE, (1, 1)),
    ("older-server-copy",  # another copy, not only a newer one, is fetched again
     lambda s, d, mp: put_cache(d, OLD, email.utils.formatdate(DATE + 86400, usegmt=True)),
     ["C1", "U1", "U2", "U3", "U4", "U6", "D1", "D2", "D3"], NEW, HTTP_DATE, (1, 1)),
    ("sidecar-but-no-server-date",
     lambda s, d, mp: (put_cache(d, OLD, OLD_DATE), setattr(s, "no_last_modified", True)),
     ["C1", "U1", "U2", "U3", "U4", "U6", "D1", "D2", "D3"], NEW, OLD_DATE, (1, 1)),
    ("size-mismatch",
     lambda s, d, mp: put_cache(d, OLD),
     ["C1", "U1", "U2", "U3", "U7", "U9", "D1", "D2", "D3"], NEW, HTTP_DATE, (1, 1)),
    ("unreachable-with-cache",
     lambda s, d, mp: (put_cache(d, OLD), mp.setenv("ORVANE_ANPR_MODEL_URL", closed_port_url())),
     ["C1", "U1", "U10", "U11"], OLD, None, (0, 0)),
    ("unreachable-without-cache",
     lambda s, d, mp: mp.setenv("ORVANE_ANPR_MODEL_URL", closed_port_url()),
     ["C4", "N1", "N3"], None, None, (0, 0)),
    ("error-status-with-cache",
     lambda s, d, mp: (put_cache(d, OLD, OLD_DATE), setattr(s, "status", 503)),
     ["C1", "U1", "U10", "U11"], OLD, OLD_DATE, (1, 0)),
    ("error-status-without-cache",
     lambda s, d, mp: setattr(s, "status", 403),
     ["C4", "N1", "N3"], None, None, (1, 0)),
    ("missing-headers",
     lambda s, d, mp: (setattr(s, "no_length", True), setattr(s, "no_last_modified", True)),
     ["C4", "N1", "N2", "D1", "D2", "D3"], NEW, None, (1, 1)),
    ("body-cut-short-first-download",
     lambda s, d, mp: setattr(s, "cut_after", 10000),
     ["C4", "N1", "N2", "D1", "D4"], None, None, (1, 1)),
    ("body-cut-short-update-keeps-old-copy",
     lambda s, d, mp: (put_cache(d, OLD, OLD_DATE), setattr(s, "cut_after", 10000)),
     ["C1", "U1", "U2", "U3", "U4", "U6", "D1", "D4", "D5"], OLD, OLD_DATE, (1, 1)),
    ("redirect-followed",
     lambda s, d, mp: (s.put("moved/" + V14, NEW, mtime=DATE), s.root.joinpath(V14).unlink(),
                       s.redirect.update({V14: "/moved/" + V14})),
     ["C4", "N1", "N2", "D1", "D2", "D3"], NEW, HTTP_DATE, (2, 2)),
    ("skip-update",
     lambda s, d, mp: (put_cache(d, OLD, OLD_DATE), mp.setenv("ORVANE_ANPR_SKIP_UPDATE", "1")),
     ["C1", "S1"], OLD, OLD_DATE, (0, 0)),
    ("skip-update-negative",
     lambda s, d, mp: (put_cache(d, OLD), mp.setenv("ORVANE_ANPR_SKIP_UPDATE", " -3 ")),
     ["C1", "S1"], OLD, None, (0, 0)),
    ("skip-update-without-cache",
     lambda s, d, mp: mp.setenv("ORVANE_ANPR_SKIP_UPDATE", "1"),
     ["C4", "N1", "N2", "D1", "D2", "D3"], NEW, HTTP_DATE, (1, 1)),
    ("skip-update-not-a-number",
     lambda s, d, mp: (put_cache(d, OLD, HTTP_DATE), mp.setenv("ORVANE_ANPR_SKIP_UPDATE", "yes")),
     ["C1", "U1", "U2", "U3", "U4", "U5"], OLD, HTTP_DATE, (1, 0)),
    ("empty-cached-file",
     lambda s, d, mp: put_cache(d, b"", OLD_DATE),
     ["C2", "N1", "N2", "D1", "D2", "D3"], NEW, HTTP_DATE, (1, 1)),
]


@pytest.mark.parametrize("setup, expected, content, sidecar, counts",
                         [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_results_of_one_call(store, served, data_dir, monkeypatch, capsys,
                             setup, expected, content, sidecar, counts):
    served.put(V14, NEW, mtime=DATE)
    setup(served, data_dir, monkeypatch)
    capsys.readouterr()
    if content is None:
        with pytest.raises(ValueError, match=r"^Download failed \(dadmv14\)$"):
            store.download_anpr_detector_v14_model("pico_640p_fp32")
    else:
        path = store.download_anpr_detector_v14_model("pico_640p_fp32")
        assert path == str(data_dir / V14)
    out = capsys.readouterr().out
    assert keys(out) == ["P1"] + expected
    local = data_dir / V14
    if content is None:
        assert not local.exists()
    else:
        assert local.read_bytes() == content
    side = data_dir / (V14 + ".last_modified")
    assert (side.read_text() if side.exists() else None) == sidecar
    assert (len(heads(served)), len(gets(served))) == counts
    assert leftovers(data_dir) == []


def test_messages_exact_text(store, served, data_dir, capsys):
    """Whole-MiB figures, the cut Last-Modified values and the speed lines."""
    mib = 1048576
    served.put(V14, sized_model(int(12.9 * mib)), mtime=DATE)
    put_cache(data_dir, b"c" * int(12.7 * mib), OLD_DATE)
    store.download_anpr_detector_v14_model("v14_pico_640p_fp32.dat")
    lines = download_lines(capsys.readouterr().out)
    assert lines[:3] == [
        "Processing: " + V14,
        "Found cached file: " + V14 + " (12.0 MB)",
        "Checking server for updates...",
    ]
    assert lines[4] == "Server: size=12.0 MB, last-modified=" + HTTP_DATE[:20] + "..."
    assert lines[5] == "Local: last-modified=" + OLD_DATE[:20] + "..."
    assert lines[6:8] == ["⚠ Server has newer version, will download", "Downloading from server..."]
    assert lines[8].startswith("✓ Download complete: 12.9 MB in ")
    assert lines[9].startswith("Speed: ") and lines[9].endswith(" MB/s")


def test_size_mismatch_below_one_mib_prints_equal_figures(store, served, data_dir, capsys):
    served.put(V14, sized_model(2_000_000), mtime=DATE)
    put_cache(data_dir, b"c" * 1_990_000)
    store.download_anpr_detector_v14_model("pico_640p_fp32")
    lines = download_lines(capsys.readouterr().out)
    assert "⚠ Size mismatch (local: 1.0 MB, server: 1.0 MB)" in lines
    assert (data_dir / V14).stat().st_size == 2_000_000


def test_failure_descriptions_are_cut(store, served, data_dir, monkeypatch, capsys):
    url = closed_port_url()
    monkeypatch.setenv("ORVANE_ANPR_MODEL_URL", url)
    put_cache(data_dir, OLD)
    store.download_anpr_detector_v14_model("pico_640p_fp32")
    line = download_lines(capsys.readouterr().out)[3]
    reason = line[len("Server unreachable: "):]
    assert len(reason) == 50 and reason.startswith("Failed to connect to 127.0.0.1 port")

    monkeypatch.setenv("ORVANE_ANPR_MODEL_URL", served.url)
    served.status = 500
    (data_dir / V14).unlink()
    with pytest.raises(ValueError):
        store.download_anpr_detector_v14_model("pico_640p_fp32")
    assert download_lines(capsys.readouterr().out)[-1] == \
        "Can't reach server: HTTP Error 500: Internal Server Error"


def test_sidecar_is_written_after_the_data_file(store, served, data_dir, monkeypatch):
    """While the body arrives the old copy and old sidecar stay; the new file is
    in place before the sidecar changes."""
    served.put(V14, NEW, mtime=DATE)
    put_cache(data_dir, OLD, OLD_DATE)
    seen = []

    class Recorder:
        def __init__(self, total=0, unit="B", unit_scale=True, desc=""):
            seen.append(("init", total, desc))

        def snapshot(self, what):
            seen.append((what, (data_dir / V14).read_bytes() == OLD,
                         (data_dir / (V14 + ".last_modified")).read_text()))

        def update(self, n):
            self.snapshot(n)

        def close(self):
            self.snapshot("close")

    monkeypatch.setattr(store, "_ProgressBar", Recorder)
    store.download_anpr_detector_v14_model("pico_640p_fp32")
    assert seen[0] == ("init", len(NEW), V14)
    updates = seen[1:-1]
    assert sum(n for n, _, _ in updates) == len(NEW)
    assert all(old and side == OLD_DATE for _, old, side in updates)
    assert seen[-1] == ("close", False, OLD_DATE)
    assert (data_dir / (V14 + ".last_modified")).read_text() == HTTP_DATE


def test_failed_progress_line_is_a_failed_transfer(store, served, data_dir, monkeypatch, capsys):
    served.put(V14, NEW, mtime=DATE)
    put_cache(data_dir, OLD, OLD_DATE)

    class Broken:
        def __init__(self, **kw):
            pass

        def update(self, n):
            raise OSError("console gone")

    monkeypatch.setattr(store, "_ProgressBar", Broken)
    assert store.download_anpr_detector_v14_model("pico_640p_fp32") == str(data_dir / V14)
    lines = download_lines(capsys.readouterr().out)
    assert lines[-2:] == ["Download error: console gone", "Using cached file instead"]
    assert (data_dir / V14).read_bytes() == OLD
    assert leftovers(data_dir) == []


def test_interrupt_passes_through_and_keeps_old_copy(store, served, data_dir, monkeypatch, capsys):
    served.put(V14, NEW, mtime=DATE)
    put_cache(data_dir, OLD, OLD_DATE)

    class Interrupting:
        def __init__(self, **kw):
            pass

        def update(self, n):
            raise KeyboardInterrupt

    monkeypatch.setattr(store, "_ProgressBar", Interrupting)
    with pytest.raises(KeyboardInterrupt):
        store.download_anpr_detector_v14_model("pico_640p_fp32")
    assert "Download error" not in capsys.readouterr().out
    assert (data_dir / V14).read_bytes() == OLD
    assert (data_dir / (V14 + ".last_modified")).read_text() == OLD_DATE
    assert leftovers(data_dir) == []


def test_first_download_with_unwritable_sidecar(store, served, data_dir, capsys):
    """The complete file stays, the call fails, the next call finds it cached."""
    served.put(V14, NEW, mtime=DATE)
    (data_dir / (V14 + ".last_modified")).mkdir(parents=True)
    with pytest.raises(ValueError, match="dadmv14"):
        store.download_anpr_detector_v14_model("pico_640p_fp32")
    assert keys(capsys.readouterr().out)[-2:] == ["D1", "D4"]
    assert (data_dir / V14).read_bytes() == NEW
    assert store.download_anpr_detector_v14_model("pico_640p_fp32") == str(data_dir / V14)
    # no sidecar: compared by size, and the sidecar write fails again -> offline path
    assert keys(capsys.readouterr().out)[-2:] == ["U10", "U11"]


@pytest.mark.parametrize("cached", [False, True], ids=["first-download", "update"])
def test_whole_file_stays_when_its_sidecar_cannot_be_written(store, served, data_dir, monkeypatch,
                                                             capsys, cached):
    """A body without Content-Length that ended cleanly is the whole file: a
    sidecar that cannot be written after it must not take that file away."""
    served.put(V14, NEW, mtime=DATE)
    served.no_length = True
    if cached:
        put_cache(data_dir, OLD)  # no sidecar, other size: fetched again
    sidecar = data_dir / (V14 + ".last_modified")

    class BlocksTheSidecar:
        def __init__(self, **kw):
            pass

        def update(self, n):
            pass

        def close(self):  # after the file is in place, before its sidecar
            sidecar.mkdir()

    monkeypatch.setattr(store, "_ProgressBar", BlocksTheSidecar)
    if cached:
        assert store.download_anpr_detector_v14_model("pico_640p_fp32") == str(data_dir / V14)
        assert keys(capsys.readouterr().out)[-3:] == ["D1", "D4", "D5"]
    else:
        with pytest.raises(ValueError, match=r"^Download failed \(dadmv14\)$"):
            store.download_anpr_detector_v14_model("pico_640p_fp32")
        assert keys(capsys.readouterr().out)[-2:] == ["D1", "D4"]
    assert (data_dir / V14).read_bytes() == NEW
    assert leftovers(data_dir) == []


def test_unusable_data_directory(store, served, _isolated_home, monkeypatch):
    blocker = Path(_isolated_home) / ".orvane"
    blocker.write_text("not a folder")
    served.put(V14, NEW)
    with pytest.raises(ValueError, match=r"^Download failed \(dadmv14\)$") as info:
        store.download_anpr_detector_v14_model("pico_640p_fp32")
    assert info.value.__cause__ is None and info.value.__suppress_context__
    assert served.requests == []


@pytest.mark.parametrize("value", [None, "0", "-1", "abc", ""])
def test_quiet_unless_verbose_but_progress_always_drawn(store, served, data_dir, monkeypatch,
                                                         capsys, value):
    if value is None:
        monkeypatch.delenv("ORVANE_VERBOSE")
    else:
        monkeypatch.setenv("ORVANE_VERBOSE", value)
    served.put(V14, NEW, mtime=DATE)
    # off a terminal: one line when the transfer starts, one when it ends
    store.download_anpr_detector_v14_model("pico_640p_fp32")
    out = capsys.readouterr().out
    assert out == f"{V14}: downloading 0.0 MB\n{V14}: done, 0.0 MB\n"
    # on a terminal: the bar, redrawn in place
    from _pytest.capture import CaptureIO
    monkeypatch.setattr(CaptureIO, "isatty", lambda self: True)
    (data_dir / V14).unlink()
    store.download_anpr_detector_v14_model("pico_640p_fp32")
    out = capsys.readouterr().out
    assert "[DOWNLOAD]" not in out
    assert out.endswith(f"\r{V14}: 0.0/0.0 MB (100%)\n")
    for piece in out[1:-1].split("\r"):
        assert re.fullmatch(re.escape(V14) + r": 0\.0/0\.0 MB \(\d+%\)", piece)


def test_verbose_value_out_of_range_fails_the_call(store, served, monkeypatch):
    monkeypatch.setenv("ORVANE_VERBOSE", "2147483648")
    served.put(V14, NEW)
    with pytest.raises(ValueError, match="dadmv14"):
        store.download_anpr_detector_v14_model("pico_640p_fp32")
    assert served.requests == []


def test_head_time_out_falls_back_to_cache(store, served, data_dir, capsys):
    served.put(V14, NEW, mtime=DATE)
    put_cache(data_dir, OLD)
    served.delay = 7
    assert store.download_anpr_detector_v14_model("pico_640p_fp32") == str(data_dir / V14)
    assert keys(capsys.readouterr().out) == ["P1", "C1", "U1", "U10", "U11"]


def test_file_address(store, tmp_path, data_dir, monkeypatch, capsys):
    folder = tmp_path / "model set"
    folder.mkdir()
    (folder / V14).write_bytes(NEW)
    os.utime(folder / V14, (DATE, DATE))
    monkeypatch.setenv("ORVANE_ANPR_MODEL_URL", folder.as_uri() + "/")
    monkeypatch.setenv("ORVANE_VERBOSE", "1")
    path = store.download_anpr_detector_v14_model("pico_640p_fp32")
    assert Path(path).read_bytes() == NEW
    assert (data_dir / (V14 + ".last_modified")).read_text() == HTTP_DATE
    store.download_anpr_detector_v14_model("pico_640p_fp32")
    assert keys(capsys.readouterr().out)[-1] == "U5"


# entry point, its name, the file it fetches, its coded error
FOLDER_CASES = [
    ("download_anpr_detector_v14_model", "pico_640p_fp32", V14, "Download failed (dadmv14)"),
    ("download_anpr_detector_model", "v10_nano", "orvane_anpr_d_v10_nano.dat",
     "Operation failed (dadm)"),
]


@pytest.mark.parametrize("entry, name, remote, message", FOLDER_CASES)
@pytest.mark.parametrize("skip_update", ["0", "1"])
def test_folder_where_the_model_belongs(store, served, data_dir, monkeypatch, capsys,
                                        skip_update, entry, name, remote, message):
    """A folder in the model's place is no cached copy: the coded error, without a
    transfer, and the folder is kept as it is."""
    served.put(remote, NEW, mtime=DATE)
    monkeypatch.setenv("ORVANE_ANPR_SKIP_UPDATE", skip_update)
    folder = data_dir / remote
    (folder / "notes").mkdir(parents=True)
    capsys.readouterr()
    for _ in range(2):
        with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
            getattr(store, entry)(name)
        out = capsys.readouterr().out
        assert keys(out) == ["P1", "C3", "N1", "N2", "D4"]
        assert download_lines(out)[-1] == f"Download error: [Errno 21] Is a directory: '{folder}'"[:116]
    assert gets(served) == []
    assert (folder / "notes").is_dir() and leftovers(data_dir) == []

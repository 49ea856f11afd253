"""Model store download speed and memory: a 64 MiB model over loopback HTTP through the
store, next to a plain urllib loop doing the same steps (HEAD, GET, 8 KiB reads,
progress line, file write, rename). Each run is a fresh process so its peak
memory can be read; a run that only imports gives the baseline. The two sides
take turns; figures are medians of the runs; both must deliver the whole file
with the same bytes, and failed runs are counted.

    python benchmarks/bench_store.py [--mib 64] [--repeat 3]
"""
import argparse
import hashlib
import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))
NAME = "orvane_anpr_d_v14_pico_640p_fp32.dat"


def run_store(url, home):
    os.environ["ORVANE_ANPR_MODEL_URL"] = url
    os.environ["HOME"] = home
    from orvane_anpr import orvane_anpr_p

    t0 = time.perf_counter()
    path = orvane_anpr_p.download_anpr_detector_v14_model("pico_640p_fp32")
    return time.perf_counter() - t0, os.path.getsize(path)


def run_urllib(url, home):
    import urllib.request

    folder = Path(home) / "plain"
    folder.mkdir(parents=True, exist_ok=True)
    target = folder / NAME
    t0 = time.perf_counter()
    head = urllib.request.Request(url + NAME, method="HEAD")
    with urllib.request.urlopen(head, timeout=5) as r:
        r.headers.get("content-length")
    with urllib.request.urlopen(url + NAME, timeout=30) as r:
        total = int(r.headers.get("content-length") or 0)
        current = 0
        tmp = folder / (NAME + ".part")
        with open(tmp, "wb") as f:
            while True:
                piece = r.read(8192)
                if not piece:
                    break
                current += len(piece)
                sys.stdout.write(f"\r{NAME}: {current / 1048576:.1f}/{total / 1048576:.1f} MB "
                                 f"({current * 100 // total}%)")
                sys.stdout.flush()
                f.write(piece)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, target)
        sys.stdout.write("\n")
        sys.stdout.flush()
    return time.perf_counter() - t0, target.stat().st_size


def peak_rss_mib():
    # VmHWM belongs to this process image (ru_maxrss may carry the parent's peak
    # across fork + exec).
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) / 1024
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def child(kind, url, home):
    real_stdout = sys.stdout
    sys.stdout = open(os.devnull, "w")  # the progress line goes nowhere
    # the same imports in every run, so peaks compare
    import urllib.request  # noqa: F401

    from orvane_anpr import orvane_anpr_p  # noqa: F401
    if kind == "baseline":
        secs, size = 0.0, 0
    elif kind == "store":
        secs, size = run_store(url, home)
    else:
        secs, size = run_urllib(url, home)
    peak_mib = peak_rss_mib()
    digest = ""
    if kind != "baseline":
        found = Path(home) / ("plain" if kind == "urllib" else ".orvane/orvane_anpr_data")
        digest = hashlib.sha256(next(found.rglob(NAME)).read_bytes()).hexdigest()
    real_stdout.write(json.dumps({"secs": secs, "size": size, "peak_mib": peak_mib,
                                  "digest": digest}) + "\n")


def one_run(kind, url):
    with tempfile.TemporaryDirectory() as home:
        proc = subprocess.run([sys.executable, __file__, "--child", kind, url, home],
                              capture_output=True, text=True)
    if proc.returncode != 0:
        return None
    return json.loads(proc.stdout.strip().splitlines()[-1])


def measure_pair(url, repeat):
    """{kind: (median seconds, median peak MiB, failed runs, sizes)} for the
    store and the urllib loop, run in turns."""
    runs = {"store": [], "urllib": []}
    failed = {"store": 0, "urllib": 0}
    for r in range(repeat):
        for kind in (("store", "urllib") if r % 2 == 0 else ("urllib", "store")):
            got = one_run(kind, url)
            if got is None:
                failed[kind] += 1
            else:
                runs[kind].append(got)
    return {kind: (statistics.median(x["secs"] for x in rs) if rs else float("nan"),
                   statistics.median(x["peak_mib"] for x in rs) if rs else float("nan"),
                   failed[kind], {(x["size"], x["digest"]) for x in rs})
            for kind, rs in runs.items()}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mib", type=int, default=64)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--child", nargs=3)
    args = ap.parse_args()
    if args.child:
        child(*args.child)
        return

    import numpy as np

    from tests.support import onnx_models
    from tests.support.fileserver import FileServer

    with tempfile.TemporaryDirectory() as served:
        server = FileServer(served)
        # A usable model of the promised size (a store may check what it fetched).
        weights = np.random.default_rng(1).standard_normal(args.mib * 262144).astype(np.float32)
        payload = onnx_models.constant_output([1, 3, 640, 640], weights)
        size = len(payload)
        digest = hashlib.sha256(payload).hexdigest()
        server.put(NAME, payload)
        server.start()
        try:
            base = one_run("baseline", server.url)
            for title, url in (("loopback HTTP (Python stand-in server)", server.url),
                               ("file:// address (no server in the way)",
                                Path(served).as_uri() + "/")):
                got = measure_pair(url, args.repeat)
                for kind in got:
                    if got[kind][3] - {(size, digest)}:
                        sys.exit(f"{kind}: the downloaded file differs from the served one")
                print(f"download of {args.mib} MiB, {title}, median of {args.repeat} runs each")
                for label, kind in (("store (C++/libcurl)", "store"), ("urllib loop", "urllib")):
                    secs, peak, failed, _ = got[kind]
                    print(f"  {label:20s} {secs:7.3f} s  {args.mib / secs:7.1f} MiB/s  "
                          f"peak RSS {peak:6.1f} MiB (+{peak - base['peak_mib']:.1f} over imports)"
                          f"  failed runs {failed}")
                print(f"  speed ratio store/urllib: {got['urllib'][0] / got['store'][0]:.2f}x")
        finally:
            server.stop()


if __name__ == "__main__":
    main()

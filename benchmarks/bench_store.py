"""Model store download speed and memory: 64 MiB over loopback HTTP through the
store, next to a plain urllib loop doing the same steps (HEAD, GET, 8 KiB reads,
progress line, file write, rename). Each run is a fresh process so its peak
memory can be read; a run that only imports gives the baseline.

    python benchmarks/bench_store.py [--mib 64] [--repeat 3]
"""
import argparse
import json
import os
import resource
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
    real_stdout.write(json.dumps({"secs": secs, "size": size, "peak_mib": peak_mib}) + "\n")


def measure(kind, url, repeat):
    best = None
    for _ in range(repeat):
        with tempfile.TemporaryDirectory() as home:
            out = subprocess.run([sys.executable, __file__, "--child", kind, url, home],
                                 check=True, capture_output=True, text=True).stdout
        r = json.loads(out.strip().splitlines()[-1])
        if best is None or r["secs"] < best["secs"]:
            best = r
    return best


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mib", type=int, default=64)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--child", nargs=3)
    args = ap.parse_args()
    if args.child:
        child(*args.child)
        return

    from tests.support.fileserver import FileServer

    size = args.mib * 1048576
    with tempfile.TemporaryDirectory() as served:
        server = FileServer(served)
        server.put(NAME, os.urandom(1 << 20) * args.mib)
        server.start()
        try:
            base = measure("baseline", server.url, 1)
            for title, url in (("loopback HTTP (Python stand-in server)", server.url),
                               ("file:// address (no server in the way)",
                                Path(served).as_uri() + "/")):
                store = measure("store", url, args.repeat)
                plain = measure("urllib", url, args.repeat)
                assert store["size"] == size and plain["size"] == size
                print(f"download of {args.mib} MiB, {title}, best of {args.repeat}")
                for label, r in (("store (C++/libcurl)", store), ("urllib loop", plain)):
                    print(f"  {label:20s} {r['secs']:7.3f} s  {args.mib / r['secs']:7.1f} MiB/s  "
                          f"peak RSS {r['peak_mib']:6.1f} MiB "
                          f"(+{r['peak_mib'] - base['peak_mib']:.1f} over imports)")
                print(f"  speed ratio store/urllib: {plain['secs'] / store['secs']:.2f}x")
        finally:
            server.stop()


if __name__ == "__main__":
    main()

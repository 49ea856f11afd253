"""On-device vehicle attributes: the native module beside a plain Python road
doing the same steps, in one run.

1. Digest of a model-sized file: `_sha256` beside hashlib in 1 MiB reads.
2. A checked download from a loopback file server: `_dl_s3` with a digest
   beside urllib streaming into a temporary file with hashlib, then rename.
3. enrich of a 1920x1080 image with three plates against the llama-server
   stand-in in this process: the engine beside NumPy/Pillow/base64/json/urllib.

Prints milliseconds (median, the sides taking turns), Python-heap peaks
(tracemalloc), the ratio plain / native and the failed calls.

    .venv/bin/python benchmarks/bench_mmc_local.py [--mib N] [--rounds N]
"""
import argparse
import base64
import hashlib
import io
import json
import os
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

import numpy as np
from PIL import Image

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))

from orvane_anpr import orvane_anpr_mmc_local as local  # noqa: E402
from benchkit import FAILED, heap_peak_bytes, timed_pair  # noqa: E402
from tests.support.llama_standin import LlamaStandin  # noqa: E402


def row(name, native, plain, rounds):
    """One line: the two sides timed in turns, then each one's heap peak."""
    native_ms, plain_ms = timed_pair(native, plain, rounds)
    native_peak, plain_peak = heap_peak_bytes(native), heap_peak_bytes(plain)
    print(f"{name:<28} native {native_ms:9.1f} ms  plain {plain_ms:9.1f} ms  "
          f"ratio {plain_ms / native_ms:5.2f}   heap peak native {native_peak / 1024:8.0f} KiB  "
          f"plain {plain_peak / 1024:8.0f} KiB")


# ---- plain road ------------------------------------------------------------------

def plain_sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(1 << 20):
            h.update(chunk)
    return h.hexdigest()


def plain_download(url, target, want):
    tmp = target + ".part"
    h = hashlib.sha256()
    with urllib.request.urlopen(url, timeout=60) as r, open(tmp, "wb") as out:
        while chunk := r.read(1 << 16):
            h.update(chunk)
            out.write(chunk)
        out.flush()
        os.fsync(out.fileno())  # as the native road: on disk before it is renamed into place
    if h.hexdigest() != want:
        os.unlink(tmp)
        return False
    os.replace(tmp, target)
    return True


def plain_enrich(url, prompt, img, plates, target=1280, quality=90):
    t0 = time.perf_counter()
    frame = Image.fromarray(np.ascontiguousarray(img[:, :, ::-1]))
    w, h = frame.size
    out = []
    for p in plates:
        x1, y1, x2, y2 = (v * d for v, d in zip(p["ltrb"], (w, h, w, h)))
        mx, my = (x2 - x1) * 12.0, (y2 - y1) * 12.0
        crop = frame.crop((int(max(0, x1 - mx)), int(max(0, y1 - my)), int(min(w, x2 + mx)), int(min(h, y2 + my))))
        s = target / max(crop.size)
        crop = crop.resize((max(1, int(crop.size[0] * s)), max(1, int(crop.size[1] * s))), Image.Resampling.LANCZOS)
        buf = io.BytesIO()
        crop.save(buf, "JPEG", quality=quality)
        body = json.dumps({"messages": [{"role": "user", "content": [
            {"type": "image_url", "image_url": {"url": "data:image/jpeg;base64," + base64.b64encode(buf.getvalue()).decode()}},
            {"type": "text", "text": prompt}]}], "temperature": 0, "max_tokens": 160}).encode()
        rq = urllib.request.Request(url + "/v1/chat/completions", body, {"Content-Type": "application/json"})
        with urllib.request.urlopen(rq, timeout=180) as r:
            content = json.loads(r.read())["choices"][0]["message"]["content"]
        d = json.loads(content[content.find("{"):content.rfind("}") + 1])
        out.append({f"mmc_{k}": d.get(k, "unknown") for k in ("make", "model")})
    return out, time.perf_counter() - t0


# ---- main ---------------------------------------------------------------------------

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mib", type=int, default=256, help="size of the hashed file")
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        big = tmp / "model.gguf"
        with open(big, "wb") as f:
            block = os.urandom(1 << 20)
            for _ in range(args.mib):
                f.write(block)
        want = plain_sha256(big)
        assert local._sha256(str(big)) == want
        row(f"sha256 {args.mib} MiB",
            lambda: local._sha256(str(big)), lambda: plain_sha256(big), args.rounds)

        served = tmp / "served"
        served.mkdir()
        size = min(args.mib, 64)
        data = os.urandom(size << 20)
        (served / "m.gguf").write_bytes(data)
        digest = hashlib.sha256(data).hexdigest()
        del data
        # The file server runs in a process of its own, so the heap peaks are the client's.
        srv = subprocess.Popen([sys.executable, "-u", "-m", "http.server", "0", "--bind", "127.0.0.1",
                                "--directory", str(served)], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                               text=True)
        try:
            url = f"http://127.0.0.1:{srv.stdout.readline().split(' port ')[1].split()[0]}/"
            target = str(tmp / "m.gguf")
            local._S3_BASE = url
            assert local._dl_s3("m.gguf", target, digest) and plain_download(url + "m.gguf", target, digest)
            row(f"checked download {size} MiB",
                lambda: local._dl_s3("m.gguf", target, digest),
                lambda: plain_download(url + "m.gguf", target, digest), args.rounds)
        finally:
            srv.kill()
            srv.wait(timeout=10)

    img = np.random.default_rng(1).integers(0, 255, (1080, 1920, 3), np.uint8)
    plates = [{"ocr": "", "ltrb": [0.45, 0.80, 0.55, 0.85]}, {"ocr": "", "ltrb": [0.1, 0.1, 0.15, 0.13]},
              {"ocr": "", "ltrb": [0.7, 0.4, 0.76, 0.44]}]
    answer = {"content": 'Here: {"make": "Kia", "make_conf": 0.8, "model": "Rio", "model_conf": 0.6}'}
    with LlamaStandin(answers=[answer]) as server:
        eng = local.ov_anpr_mmc_local(server_url=server.url)
        assert [r["mmc_make"] for r in eng.enrich(img, plates)["results"]] == ["Kia"] * 3
        assert [r["mmc_make"] for r in plain_enrich(server.url, eng._prompt, img, plates)[0]] == ["Kia"] * 3
        row("enrich 1080p, 3 plates",
            lambda: eng.enrich(img, plates),
            lambda: plain_enrich(server.url, eng._prompt, img, plates), args.rounds)
    print(f"failed calls: {FAILED[0]}")


if __name__ == "__main__":
    main()
